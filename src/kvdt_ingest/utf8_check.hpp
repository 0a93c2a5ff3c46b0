// Decoding for DataManager.read, without the copy of the whole input that a
// failed attempt of the runtime's UTF-8 codec would otherwise cost.
#pragma once

#include <cstddef>
#include "ref.hpp"

namespace kvdt {

using dizi::Ref;

// Offset of the first byte of the first sequence that the runtime's strict
// UTF-8 decoder refuses (surrogates, overlong forms, code points past
// U+10FFFF, stray or missing continuation bytes, data ending inside a
// sequence), or `size` when it accepts all of `data`. Needs no interpreter.
std::size_t utf8_valid_prefix(const unsigned char* data, std::size_t size);

// Start-up: finds the runtime's road from codecs.decode to its UTF-8
// decoder. Never fails: without it every read decodes as usual.
void learn_utf8_road();

// The outcome of `decode(data, encoding, "strict")`: the result, or empty
// with the exception set. When `decode` is the runtime's codecs.decode and
// `encoding` names the runtime's UTF-8 codec, a decoding failure is found and
// raised without decoding (and copying) all of `data`; the exception is the
// one the full call would raise.
Ref decode_strict(PyObject* decode, PyObject* data, PyObject* encoding);

}  // namespace kvdt
