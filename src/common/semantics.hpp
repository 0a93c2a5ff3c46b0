// Bits of the runtime's own semantics that both modules reproduce.
#pragma once

#include "ref.hpp"

namespace dizi {

// `first, second = item`, by iteration, with the runtime's unpacking
// messages ("too many values to unpack (expected 2)", "need more than %zd
// value%.1s to unpack").
bool unpack_pair(PyObject* item, Ref& first, Ref& second);

// format(value, ""), as str.format fills "{}".
Ref format_plain(PyObject* value);

// AttributeError "'NoneType' object has no attribute '<name>'": the runtime's
// message for a field that is None where an object was expected.
void raise_none_attribute(const char* name);

// While `original` was being handled another exception was raised: like the
// runtime, the new one carries the original as its __context__.
void chain_to(Ref original);

// Adds `note` (made while the exception was pending) to the pending
// exception with its add_note and leaves it pending; when add_note fails, its
// failure is pending instead, chained to the original.
void add_note_to_pending(Ref note);

}  // namespace dizi
