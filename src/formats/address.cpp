// Address: a postal address as a named tuple, its country an entry of the
// host's country lookup.
#include "args.hpp"
#include "class_builder.hpp"
#include "named_tuples.hpp"

namespace formats {

namespace {

using dizi::Function;

const char* const data_params[] = {"data"};
// The two property getters are plain function objects, so the instance arrives as their first
// positional argument and is bound like any other parameter.
const char* const self_params[] = {"self"};
const dizi::Signature sasc_sig("get_sasc_from_potential_short_text", data_params, 1);
const dizi::Signature full_street_sig("full_street", self_params, 1);
const dizi::Signature full_address_sig("full_address", self_params, 1);

PyObject* get_sasc_from_potential_short_text(Function* fn, PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames) {
    PyObject* a[1];
    if (!fn->bind(sasc_sig, args, nargs, kwnames, a)) return nullptr;
    Ref data = Ref::borrow(a[0]);
    // Only a plain str is read as a number; subclasses are keys as they are.
    if (PyUnicode_CheckExact(data.get())) {
        Ref numeric = Ref::steal(PyObject_CallMethodNoArgs(data.get(), model_names.isnumeric));
        if (!numeric) return nullptr;
        int is_numeric = PyObject_IsTrue(numeric.get());
        if (is_numeric < 0) return nullptr;
        if (is_numeric) {
            data = Ref::steal(PyLong_FromUnicodeObject(data.get(), 10));
            if (!data) return nullptr;
        }
    }
    // In the order of cache_sasc.merged_lookup.get(data, cache_sasc.code_index[999]):
    // the fallback entry is looked up even when the key is found.
    PyObject* globals = globals_of(fn);
    Ref lookup = dizi::lookup_global(globals, model_names.cache_sasc);
    if (!lookup) return nullptr;
    Ref merged = get_attr(lookup.get(), model_names.merged_lookup);
    if (!merged) return nullptr;
    Ref get = get_attr(merged.get(), model_names.get);
    if (!get) return nullptr;
    lookup = dizi::lookup_global(globals, model_names.cache_sasc);
    if (!lookup) return nullptr;
    Ref index = get_attr(lookup.get(), model_names.code_index);
    if (!index) return nullptr;
    Ref unknown = Ref::steal(PyObject_GetItem(index.get(), model_names.unknown_country));
    if (!unknown) return nullptr;
    PyObject* argv[] = {data.get(), unknown.get()};
    return PyObject_Vectorcall(get.get(), argv, 2, nullptr);
}

// Each piece is a literal str or an attribute of `self` (by name); every
// value is formatted with an empty format in turn, as an f-string does.
struct Piece {
    // Used only when `attr` is null; format_pieces looks at `attr` first.
    PyObject* text;
    PyObject* attr;
};

PyObject* format_pieces(PyObject* self, std::initializer_list<Piece> pieces) {
    Ref parts = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(pieces.size())));
    if (!parts) return nullptr;
    Py_ssize_t i = 0;
    for (const Piece& piece : pieces) {
        Ref value = piece.attr ? get_attr(self, piece.attr) : Ref::borrow(piece.text);
        if (!value) return nullptr;
        PyObject* formatted = PyObject_Format(value.get(), model_names.empty_str);
        if (!formatted) return nullptr;
        PyTuple_SET_ITEM(parts.get(), i++, formatted);
    }
    return PyUnicode_Join(model_names.empty_str, parts.get());
}

PyObject* full_street(Function* fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!fn->bind(full_street_sig, args, nargs, kwnames, a)) return nullptr;
    return format_pieces(a[0], {{nullptr, model_names.street}, {model_names.blank, nullptr}, {nullptr, model_names.street_number}});
}

PyObject* full_address(Function* fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!fn->bind(full_address_sig, args, nargs, kwnames, a)) return nullptr;
    PyObject* self = a[0];
    Ref sasc = get_attr(self, model_names.sasc);
    if (!sasc) return nullptr;
    Ref code = get_attr(sasc.get(), model_names.code);
    if (!code) return nullptr;
    int with_country = PyObject_IsTrue(code.get());
    if (with_country < 0) return nullptr;
    if (!with_country) {
        return format_pieces(self, {{nullptr, model_names.postal_code},
                                    {model_names.blank, nullptr},
                                    {nullptr, model_names.location_name},
                                    {model_names.dash, nullptr},
                                    {nullptr, model_names.street},
                                    {model_names.blank, nullptr},
                                    {nullptr, model_names.street_number}});
    }
    Ref country = get_attr(sasc.get(), model_names.name);
    if (!country) return nullptr;
    Ref country_text = Ref::steal(PyObject_Format(country.get(), model_names.empty_str));
    if (!country_text) return nullptr;
    Ref rest = Ref::steal(format_pieces(self, {{model_names.dash, nullptr},
                                               {nullptr, model_names.postal_code},
                                               {model_names.blank, nullptr},
                                               {nullptr, model_names.location_name},
                                               {model_names.dash, nullptr},
                                               {nullptr, model_names.street},
                                               {model_names.blank, nullptr},
                                               {nullptr, model_names.street_number}}));
    if (!rest) return nullptr;
    return PyUnicode_Concat(country_text.get(), rest.get());
}

}  // namespace

bool make_address(PyObject* m) {
    Ref named_tuple = dizi::module_global(m, "NamedTuple");
    if (!named_tuple) return false;

    Ref lookup = new_member(m, {.name = "get_sasc_from_potential_short_text",
                                .qualname = "Address.get_sasc_from_potential_short_text",
                                .impl = get_sasc_from_potential_short_text,
                                .doc = "Input: 0 or \"D\" or \"0\" -> SASC.",
                                .annotations = {{"data", "int | str"}, {"return", "cache_sasc.SASC"}}});
    if (!lookup) return false;
    Ref lookup_static = make_staticmethod(lookup.get());
    if (!lookup_static) return false;
    Ref street = new_member(m, {.name = "full_street",
                                .qualname = "Address.full_street",
                                .impl = full_street,
                                .annotations = {{"return", "str"}}});
    if (!street) return false;
    Ref street_property = make_property(street.get());
    if (!street_property) return false;
    Ref address = new_member(m, {.name = "full_address",
                                 .qualname = "Address.full_address",
                                 .impl = full_address,
                                 .annotations = {{"return", "str"}}});
    if (!address) return false;
    Ref address_property = make_property(address.get());
    if (!address_property) return false;

    Ref cls = build_class(named_tuple.get(), "Address",
                          {{"sasc", "cache_sasc.SASC"},
                           {"postal_code", "int"},
                           {"location_name", "str"},
                           {"street", "str"},
                           {"street_number", "str"}},
                          {{"get_sasc_from_potential_short_text", lookup_static.get()},
                           {"full_street", street_property.get()},
                           {"full_address", address_property.get()}});
    return dizi::bind_global(m, "Address", cls);
}

}  // namespace formats
