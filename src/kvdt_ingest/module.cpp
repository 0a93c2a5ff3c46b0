// kvdt_ingest: reads KVDT billing files into the model of
// dizivovududo.formats. The exec step builds the module namespace in a fixed
// order; the classes live in their own files.
#include <initializer_list>
#include <utility>

#include "convert_date.hpp"
#include "function.hpp"
#include "model_classes.hpp"
#include "module_support.hpp"
#include "record_handlers.hpp"
#include "state.hpp"
#include "utf8_check.hpp"

namespace kvdt {

// The namespace start-up is filling. CachedGlobal::get compares the dict it is given with this one
// and keeps a value only on a match, so it has to be set before any handler looks up a global.
PyObject* module_dict = nullptr;
// Interned once. reference_class passes it as the `module` keyword to namedtuple, so it must be
// filled before watch_model_classes runs.
PyObject* module_name = nullptr;
PyObject* builtin_open = nullptr;
const dizi::ModelApi* model_api = nullptr;

namespace {

// An object with static storage, because PyInit_kvdt_ingest passes it as a template argument.
dizi::ModuleSingleton singleton{"kvdt_ingest"};

// Gives a new reference, or an empty Ref with the Python exception left set when the import or the
// attribute lookup fails.
Ref builtin(const char* name) {
    Ref builtins = dizi::import_module("builtins");
    if (!builtins) return Ref();
    return Ref::steal(PyObject_GetAttrString(builtins.get(), name));
}

// `open` is taken once, before anything else, and not looked up again.
bool take_builtins() {
    Ref open = builtin("open");
    if (!open) return false;
    dizi::assign_field(builtin_open, std::move(open));
    return true;
}

// The classes first, then the function type their methods and the module
// functions use.
bool ready_types(PyObject* m) {
    return ready_container(m) && ready_data_manager(m) && dizi::ready_function_type();
}

// The standard modules and the datetime classes.
bool import_standard_modules(PyObject* m) {
    // A failed import passes its empty Ref straight to bind_global. The steps below do the same
    // with their last call and count on bind_global to answer false for it.
    for (const char* name : {"codecs", "hashlib", "logging", "typing"}) {
        if (!dizi::bind_global(m, name, dizi::import_module(name))) return false;
    }
    learn_utf8_road();
    return dizi::import_names(m, "datetime", {"date", "time", "datetime"});
}

// The model and the host's code tables.
bool import_model_names(PyObject* m) {
    // These are bound in `m` before watch_model_classes, which reads `Address` and `Patient` back
    // from there by name.
    if (!dizi::import_names(m, "dizivovududo.formats",
                            {"Address", "Patient", "Bill", "ICD", "GNR", "Sub", "Quarter", "patient_ref"})) {
        return false;
    }
    // Looked up only once dizivovududo.formats has been imported by the step above.
    model_api = dizi::find_model_api();
    return dizi::import_names(m, "refdata", {"skt_indicating_iknr", "gender_matrix"});
}

// The logger the record handlers warn on.
bool bind_parsing_logger(PyObject* m) {
    Ref logging = Ref::steal(PyObject_GetAttrString(m, "logging"));
    if (!logging) return false;
    return dizi::bind_global(m, "parsinglogger",
                             Ref::steal(PyObject_CallMethod(logging.get(), "getLogger", "s", "Parser")));
}

// The default address of a Patient, the object itself.
bool bind_address_defaults(PyObject* m) {
    Ref patient = Ref::steal(PyObject_GetAttrString(m, "Patient"));
    if (!patient) return false;
    // `_field_defaults` is the dict a named tuple class keeps of its defaulted fields. If
    // `address` had no default, the PyObject_GetItem below would raise KeyError and start-up would
    // fail.
    Ref defaults = Ref::steal(PyObject_GetAttrString(patient.get(), "_field_defaults"));
    if (!defaults) return false;
    Ref key = dizi::intern("address");
    if (!key) return false;
    return dizi::bind_global(m, "address_defaults", Ref::steal(PyObject_GetItem(defaults.get(), key.get())));
}

Ref str_set(std::initializer_list<const char*> members) {
    Ref set = Ref::steal(PySet_New(nullptr));
    if (!set) return Ref();
    for (const char* text : members) {
        Ref s = Ref::steal(PyUnicode_FromString(text));
        if (!s || PySet_Add(set.get(), s.get()) < 0) return Ref();
    }
    return set;
}

// {base + suffix for base in bases}
Ref suffixed_set(PyObject* bases, const char* suffix) {
    // `bases` must be a list, since the GET macros below check nothing. With the suffix "0", "con"
    // gives "con0".
    Ref set = Ref::steal(PySet_New(nullptr));
    Ref tail = Ref::steal(PyUnicode_FromString(suffix));
    if (!set || !tail) return Ref();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(bases); ++i) {
        Ref s = Ref::steal(PyUnicode_Concat(PyList_GET_ITEM(bases, i), tail.get()));
        if (!s || PySet_Add(set.get(), s.get()) < 0) return Ref();
    }
    return set;
}

// The accepted record types and the kept field identifiers.
bool make_record_tables(PyObject* m) {
    Ref bases = Ref::steal(PyList_New(0));
    if (!bases) return false;
    for (const char* base : {"con", "adt", "kad", "sad"}) {
        Ref s = Ref::steal(PyUnicode_FromString(base));
        if (!s || PyList_Append(bases.get(), s.get()) < 0) return false;
    }
    // Gives con0, adt0, kad0 and sad0; the next line gives the same four bases with a 9.
    Ref starts = suffixed_set(bases.get(), "0");
    Ref ends = suffixed_set(bases.get(), "9");
    if (!dizi::bind_global(m, "packet_bases", bases) || !dizi::bind_global(m, "packet_starts", starts) ||
        !dizi::bind_global(m, "packet_ends", ends)) {
        return false;
    }

    Ref headers = Ref::steal(PySet_New(nullptr));
    if (!headers) return false;
    // Gives 0101 to 0109 and sad1 to sad9, 18 members. sad9 is in `packet_ends` as well.
    for (int n = 1; n <= 9; ++n) {
        for (const char* prefix : {"010", "sad"}) {
            Ref s = Ref::steal(PyUnicode_FromFormat("%s%d", prefix, n));
            if (!s || PySet_Add(headers.get(), s.get()) < 0) return false;
        }
    }
    Ref other = str_set({"besa", "rvsa"});
    if (!dizi::bind_global(m, "sentence_headers", headers) || !dizi::bind_global(m, "other_headers", other)) {
        return false;
    }

    // Each | makes a new set, so the sets already bound stay as they are, and a later change to
    // one of them does not reach `sentences`. The guards keep a failed union from being passed on
    // as a null operand. 4 starts, 4 ends, 2 others and 18 headers give 27 members, as sad9 counts
    // once.
    Ref sentences = Ref::steal(PyNumber_Or(starts.get(), ends.get()));
    if (sentences) sentences = Ref::steal(PyNumber_Or(sentences.get(), other.get()));
    if (sentences) sentences = Ref::steal(PyNumber_Or(sentences.get(), headers.get()));
    if (!dizi::bind_global(m, "sentences", sentences)) return false;

    // Identifiers are kept as text, so the leading zero of "0201" counts. The field of each row in
    // text_link_rows is listed here too; a row added there needs its field here to be among the
    // kept ones.
    Ref significant = str_set({
        "0103", "9102", "9204", "4109", "0201", "0203", "0212", "0211", "0219", "3110", "4131", "3000",
        "3119", "3101", "3102", "3103", "3107", "3109", "3112", "3113", "3114", "4101", "4111", "4134",
        "5000", "5001", "5005", "5098", "5099", "6001", "6003", "6004", "3673", "3674", "3675", "4239",
        "4207", "5002", "5003", "5016", "5006", "5009", "5070", "5015", "5100", "5010", "0222", "5034",
        "5035", "5036", "5037", "5038", "4242", "4218", "4115", "4106", "4103", "4132",
    });
    return dizi::bind_global(m, "significant", significant);
}

// The DataManager methods, then the header-record handlers.
bool install_methods(PyObject* m) { return install_data_manager_methods() && bind_header_handlers(m); }

// One row feeds all four text tables: key to field, key to label, field back to key, and the set
// of fields. The strings are decoded as UTF-8 by PyUnicode_FromString, so the umlauts in the
// labels need UTF-8 literals.
struct TextLink {
    const char* key;
    const char* field;
    const char* label;
};

// Keys and fields must both be unique. Two rows with the same field would leave only the later key
// in `datahint_to_text_key`.
constexpr TextLink text_link_rows[] = {
    {"OP_key", "5035", "OP-Schlüssel"},
    {"OP_reason", "5036", "GNR als Begründung"},
    {"GSNZ", "5037", "Gesamt-Schnitt-Naht-Zeit"},
    {"OP_complication", "5038", "Komplikation"},
    {"corona", "5010", "Chargennummer"},
    {"diagnosetype", "5002", "Art der Untersuchung"},
    {"text", "5009", "Begründungstext"},
    {"omim", "5070", "OMIM"},
    {"organ", "5015", "Organ"},
    {"other_doctor_name", "5016", "Name des Arztes"},
    {"transfer_doc_bsnr", "5003", "(N)BSNR des vermittelten Facharztes"},
};

// The return value tells only whether the lookup worked; the answer is in `enabled`. `__debug__`
// is false when Python runs with -O.
bool debug_enabled(int& enabled) {
    Ref flag = builtin("__debug__");
    if (!flag) return false;
    enabled = PyObject_IsTrue(flag.get());
    return enabled >= 0;
}

// The optional texts of fee entries.
bool make_text_tables(PyObject* m) {
    Ref links = Ref::steal(PyDict_New());
    Ref labels = Ref::steal(PyDict_New());
    if (!links || !labels) return false;
    for (const TextLink& row : text_link_rows) {
        Ref field = Ref::steal(PyUnicode_FromString(row.field));
        if (!field || PyDict_SetItemString(links.get(), row.key, field.get()) < 0) return false;
    }
    if (!dizi::bind_global(m, "text_links", links)) return false;
    for (const TextLink& row : text_link_rows) {
        Ref label = Ref::steal(PyUnicode_FromString(row.label));
        if (!label || PyDict_SetItemString(labels.get(), row.key, label.get()) < 0) return false;
    }
    if (!dizi::bind_global(m, "text_links_german_names", labels)) return false;

    int debug = 0;
    if (!debug_enabled(debug)) return false;
    // Acts as a Python assert would: skipped under -O, otherwise raising a bare AssertionError.
    // Key views compare like sets, so the order of the entries does not matter.
    if (debug) {
        Ref a = Ref::steal(PyObject_CallMethod(links.get(), "keys", nullptr));
        Ref b = Ref::steal(PyObject_CallMethod(labels.get(), "keys", nullptr));
        if (!a || !b) return false;
        int equal = PyObject_RichCompareBool(a.get(), b.get(), Py_EQ);
        if (equal < 0) return false;
        if (!equal) {
            PyErr_SetNone(PyExc_AssertionError);
            return false;
        }
    }

    Ref inverse = Ref::steal(PyDict_New());
    Ref hints = Ref::steal(PySet_New(nullptr));
    if (!inverse || !hints) return false;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    // PyDict_Next hands out borrowed references and needs `links` unchanged during the loop; only
    // `inverse` is written. The row for "OP_key" becomes {"5035": "OP_key"}.
    while (PyDict_Next(links.get(), &pos, &key, &value)) {
        if (PyDict_SetItem(inverse.get(), value, key) < 0) return false;
    }
    if (!dizi::bind_global(m, "datahint_to_text_key", inverse)) return false;
    // PyDict_Next keeps its place in `pos`, so a second pass has to start from 0 again.
    pos = 0;
    while (PyDict_Next(links.get(), &pos, &key, &value)) {
        if (PySet_Add(hints.get(), value) < 0) return false;
    }
    return dizi::bind_global(m, "text_datahints", hints);
}

// handle_010_ and wrap_adt, then the four case-record handlers that the
// namespace's wrap_adt makes.
bool bind_case_record_handlers(PyObject* m) { return bind_case_handlers(m) && bind_adt_handlers(m); }

// Record type to handler, each the function bound under its name now.
bool make_handler_table(PyObject* m) {
    Ref table = Ref::steal(PyDict_New());
    if (!table) return false;
    constexpr std::pair<const char*, const char*> entries[] = {
        {"adt0", "handle_adt0"}, {"besa", "handle_besa"}, {"rvsa", "handle_rvsa"}, {"0101", "handle_0101"},
        {"0102", "handle_0102"}, {"0103", "handle_0103"}, {"0104", "handle_0104"},
    };
    for (const auto& [record_type, name] : entries) {
        // Finds a handler only if the header and case-record steps have already bound it; a
        // missing name raises AttributeError and ends start-up. The table holds the function
        // itself, so rebinding the name in the module later does not change which handler the
        // table gives.
        Ref handler = Ref::steal(PyObject_GetAttrString(m, name));
        if (!handler || PyDict_SetItemString(table.get(), record_type, handler.get()) < 0) return false;
    }
    return dizi::bind_global(m, "container_handlers", table);
}

// The module functions, last.
bool bind_functions(PyObject* m) {
    return dizi::bind_global(m, "convert_date", make_convert_date(m)) &&
           dizi::bind_global(m, "__pyx_unpickle_Container", make_container_unpickler()) &&
           dizi::bind_global(m, "__pyx_unpickle_DataManager", make_data_manager_unpickler());
}

// Runs the steps in order and stops at the first that fails. make_names comes first because later
// steps use the interned names, as watch_model_classes does with `names.func`. Once that step
// watches the namespace, every later binding that changes it raises the version, so no
// CachedGlobal keeps a value from before it.
bool startup(PyObject* m) {
    // PyModule_GetDict lends its reference, so an owned one is stored. It is set anew at each
    // start-up, while `module_name` is kept from an earlier attempt.
    dizi::assign_field(module_dict, PyModule_GetDict(m));
    if (module_name == nullptr && (module_name = PyUnicode_InternFromString("kvdt_ingest")) == nullptr) {
        return false;
    }
    return make_names() &&
           take_builtins() &&
           ready_types(m) &&
           import_standard_modules(m) &&
           import_model_names(m) &&
           watch_model_classes(m) &&
           bind_parsing_logger(m) &&
           bind_address_defaults(m) &&
           make_record_tables(m) &&
           install_methods(m) &&
           make_text_tables(m) &&
           bind_case_record_handlers(m) &&
           make_handler_table(m) &&
           bind_functions(m);
}

}  // namespace

}  // namespace kvdt

// The import system finds this function by name: what follows `PyInit_` must be the module's name.
PyMODINIT_FUNC PyInit_kvdt_ingest() { return dizi::SingletonModule<kvdt::singleton, kvdt::startup>::init(); }
