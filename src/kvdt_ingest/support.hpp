// Bits of Python semantics that several parts of the module share.
#pragma once

#include "ref.hpp"

namespace kvdt {

using dizi::Ref;

// `a, b = item`: exactly two items, with the runtime's unpacking messages.
bool unpack_pair(PyObject* item, Ref& first, Ref& second);

// While `original` is being handled, another exception was raised: like the
// runtime, make the new one carry the original as its __context__.
void chain_to(Ref original);

// format(value, "") as str.format fills "{}".
Ref format_plain(PyObject* value);

}  // namespace kvdt
