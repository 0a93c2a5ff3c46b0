// A decoding failure of the runtime's UTF-8 codec carries the whole input as
// a fresh copy. On a large legacy file that the host tries as UTF-8 first,
// that copy costs more than the attempt itself. Here the first bad sequence is
// found by a scan, and only a few bytes from it are handed to the codec: its
// exception then gets the original bytes object and the offsets in it.
#include "utf8_check.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "module_support.hpp"
#include "state.hpp"

namespace kvdt {

namespace {

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Index of the first byte in memory order that has a bit of `mask` set.
unsigned first_byte(std::uint64_t mask) {
    if constexpr (std::endian::native == std::endian::little)
        return static_cast<unsigned>(std::countr_zero(mask)) / 8;
    else
        return static_cast<unsigned>(std::countl_zero(mask)) / 8;
}

// The longest sequence, and all that the decoder looks at to judge the
// sequence that starts at the first byte: with this many bytes from the lead
// byte (or all up to the end) it reports the same reason and end offset as
// on the whole input.
constexpr std::size_t window_size = 4;

// Calls the module's decode as read() always has.
Ref call_decode(PyObject* decode, PyObject* data, PyObject* encoding) {
    PyObject* args[] = {nullptr, data, encoding, names.strict};
    return Ref::steal(PyObject_Vectorcall(decode, args + 1, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// The runtime's own road from codecs.decode to its UTF-8 decoder, as the
// module found it at start-up: `decode` (_codecs.decode) calls the registry's
// decoder for the name, encodings.utf_8.decode, whose code calls the
// `utf_8_decode` of its global `codecs`, _codecs.utf_8_decode. A window of
// the input says how all of it fails only on that road; nothing reports a
// change along it, so each read compares every step. Owned for the life of
// the process; `decoder` stays nullptr when the road was not found.
struct Utf8Road {
    PyObject* decode = nullptr;
    PyObject* decoder = nullptr;
    PyObject* decoder_code = nullptr;
    PyObject* utf_8_decode = nullptr;
} road;

// module.__dict__[name] for an exact module: what its attribute is, read
// without running code; nullptr (no error) when it is not there.
Ref module_entry(PyObject* module, const char* name) {
    if (!module || !PyModule_CheckExact(module)) return Ref();
    PyObject* found = nullptr;
    if (PyDict_GetItemStringRef(PyModule_GetDict(module), name, &found) < 0) PyErr_Clear();
    return Ref::steal(found);
}

// Whether the decoder's global `codecs` still leads to the runtime's
// utf_8_decode.
bool calls_runtime_utf8(PyObject* decoder) {
    PyObject* found = nullptr;
    if (PyDict_GetItemStringRef(PyFunction_GetGlobals(decoder), "codecs", &found) < 0) PyErr_Clear();
    Ref codecs_module = Ref::steal(found);
    return module_entry(codecs_module.get(), "utf_8_decode").get() == road.utf_8_decode;
}

// The decoder the registry gave is still the one start-up found, unchanged.
bool on_road(PyObject* decoder) {
    return decoder == road.decoder && PyFunction_GetCode(decoder) == road.decoder_code &&
           calls_runtime_utf8(decoder);
}

enum class Probe {
    not_utf8,  // decode as usual
    utf8,      // the name leads to the runtime's UTF-8 decoder
    error,     // the lookup failed, exactly as in the usual call
};

Probe probe_codec(PyObject* encoding) {
    // _codecs.decode refuses these itself, with its own messages.
    if (!PyUnicode_CheckExact(encoding)) return Probe::not_utf8;
    Py_ssize_t length = 0;
    const char* name = PyUnicode_AsUTF8AndSize(encoding, &length);
    if (!name || std::strlen(name) != static_cast<std::size_t>(length)) {
        PyErr_Clear();
        return Probe::not_utf8;
    }
    // The same lookup that the usual call starts with; its failure is
    // raised here, so that a search function is not asked twice.
    Ref decoder = Ref::steal(PyCodec_Decoder(name));
    if (!decoder) return Probe::error;
    return on_road(decoder.get()) ? Probe::utf8 : Probe::not_utf8;
}

enum class Outcome {
    usual,   // nothing learnt: decode as usual
    failed,  // the exception of the full decode is set
    error,   // an error is set that ends read() as the usual call's would
};

// Raises the exception of decoding the few bytes at `offset`, moved onto the
// whole input: the bytes object itself (no copy), the offsets in it, and the
// arguments to match. The codec itself makes it, so the reason, the encoding,
// the note and the traceback are its own.
Outcome fail_at(PyObject* decode, PyObject* data, PyObject* encoding, std::size_t offset) {
    const std::size_t size = static_cast<std::size_t>(PyBytes_GET_SIZE(data));
    const std::size_t taken = std::min(window_size, size - offset);
    Ref window = Ref::steal(PyBytes_FromStringAndSize(PyBytes_AS_STRING(data) + offset,
                                                      static_cast<Py_ssize_t>(taken)));
    if (!window) return Outcome::error;
    Ref text = call_decode(decode, window.get(), encoding);
    if (text) return Outcome::usual;
    // Anything else (an interrupt, say) would have met the full decode too.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return Outcome::error;
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    Ref args = Ref::steal(PyException_GetArgs(exc.get()));
    Py_ssize_t start = 0, end = 0;
    // Where the codec disagrees with the scan, the scan is not trusted.
    if (!Py_IS_TYPE(exc.get(), reinterpret_cast<PyTypeObject*>(PyExc_UnicodeDecodeError)) || !args ||
        !PyTuple_CheckExact(args.get()) || PyTuple_GET_SIZE(args.get()) != 5 ||
        PyUnicodeDecodeError_GetStart(exc.get(), &start) < 0 || PyUnicodeDecodeError_GetEnd(exc.get(), &end) < 0 ||
        start != 0 || end <= 0 || static_cast<std::size_t>(end) > taken) {
        PyErr_Clear();
        return Outcome::usual;
    }
    start = static_cast<Py_ssize_t>(offset);
    end += start;
    Ref start_obj = Ref::steal(PyLong_FromSsize_t(start));
    if (!start_obj) return Outcome::error;
    Ref end_obj = Ref::steal(PyLong_FromSsize_t(end));
    if (!end_obj) return Outcome::error;
    Ref moved = Ref::steal(PyTuple_Pack(5, PyTuple_GET_ITEM(args.get(), 0), data, start_obj.get(), end_obj.get(),
                                        PyTuple_GET_ITEM(args.get(), 4)));
    if (!moved || PyObject_SetAttrString(exc.get(), "object", data) < 0 ||
        PyUnicodeDecodeError_SetStart(exc.get(), start) < 0 || PyUnicodeDecodeError_SetEnd(exc.get(), end) < 0)
        return Outcome::error;
    PyException_SetArgs(exc.get(), moved.get());
    PyErr_SetRaisedException(exc.release());
    return Outcome::failed;
}

Outcome attempt_utf8(PyObject* decode, PyObject* data, PyObject* encoding) {
    if (!PyBytes_CheckExact(data) || !road.decoder || decode != road.decode) return Outcome::usual;
    switch (probe_codec(encoding)) {
        case Probe::error: return Outcome::error;
        case Probe::not_utf8: return Outcome::usual;
        case Probe::utf8: break;
    }
    const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(data));
    const std::size_t offset =
        utf8_valid_prefix(reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(data)), size);
    // Valid input is decoded by the usual call, so the text is its own.
    if (offset == size) return Outcome::usual;
    return fail_at(decode, data, encoding, offset);
}

}  // namespace

void learn_utf8_road() {
    dizi::assign_field(road.decoder, nullptr);  // until the whole road is found again
    Ref codecs = Ref::steal(PyImport_ImportModule("_codecs"));
    Ref decoder = codecs ? Ref::steal(PyCodec_Decoder("utf-8")) : Ref();
    PyErr_Clear();  // without any of it, every read takes the usual road
    if (!codecs || !decoder || !PyFunction_Check(decoder.get())) return;
    dizi::assign_field(road.decode, module_entry(codecs.get(), "decode"));
    dizi::assign_field(road.utf_8_decode, module_entry(codecs.get(), "utf_8_decode"));
    if (!road.decode || !road.utf_8_decode || !calls_runtime_utf8(decoder.get())) return;
    dizi::assign_field(road.decoder_code, PyFunction_GetCode(decoder.get()));
    dizi::assign_field(road.decoder, std::move(decoder));
}

std::size_t utf8_valid_prefix(const unsigned char* data, std::size_t size) {
    constexpr std::uint64_t high_bits = 0x8080808080808080u;
    std::size_t i = 0;
    while (i < size) {
        const unsigned char lead = data[i];
        if (lead < 0x80) {
            // Text is mostly ASCII: eight bytes at a time, up to the first
            // byte with its high bit set.
            while (i + 8 <= size) {
                std::uint64_t word;
                std::memcpy(&word, data + i, 8);
                const std::uint64_t marked = word & high_bits;
                if (marked) {
                    i += first_byte(marked);
                    break;
                }
                i += 8;
            }
            while (i < size && data[i] < 0x80) ++i;
            continue;
        }
        const std::size_t left = size - i;
        if (lead < 0xC2) return i;  // continuation byte, or overlong two-byte form
        if (lead < 0xE0) {
            if (left < 2 || !continuation(data[i + 1])) return i;
            i += 2;
            continue;
        }
        if (lead < 0xF0) {
            // E0 needs A0.. (no overlong forms), ED at most 9F (no surrogates).
            const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
            const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
            if (left < 3 || data[i + 1] < low || data[i + 1] > high || !continuation(data[i + 2])) return i;
            i += 3;
            continue;
        }
        if (lead < 0xF5) {
            // F0 needs 90.. (no overlong forms), F4 at most 8F (up to U+10FFFF).
            const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
            const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
            if (left < 4 || data[i + 1] < low || data[i + 1] > high || !continuation(data[i + 2]) ||
                !continuation(data[i + 3]))
                return i;
            i += 4;
            continue;
        }
        return i;
    }
    return size;
}

Ref decode_strict(PyObject* decode, PyObject* data, PyObject* encoding) {
    switch (attempt_utf8(decode, data, encoding)) {
        case Outcome::failed:
        case Outcome::error: return Ref();
        case Outcome::usual: break;
    }
    return call_decode(decode, data, encoding);
}

}  // namespace kvdt
