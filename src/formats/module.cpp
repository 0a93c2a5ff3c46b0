// dizivovududo.formats: the billing record model. The exec step builds the
// module namespace in a fixed order; each part lives in its own file.
#include "function.hpp"
#include "module_support.hpp"
#include "state.hpp"

namespace formats {

PyObject* module = nullptr;
PyObject* module_dict = nullptr;
PyObject* module_name = nullptr;
ModelNames model_names;

// FORMATS_NAMES expands here into pairs of member pointer and value, and inside ModelNames into
// the slots themselves, so one list keeps both in step: X(zero, 0) becomes {&ModelNames::zero, 0}.
bool make_model_names() {
#define ENTRY(field, value) {&ModelNames::field, value},
    static const dizi::Constant<ModelNames> entries[] = {FORMATS_NAMES(ENTRY)};
#undef ENTRY
    return dizi::make_constants(model_names, entries);
}

namespace {

using dizi::Ref;

dizi::ModuleSingleton singleton{"formats"};

bool bind_slots_set(PyObject* m) {
    Ref names = Ref::steal(PySet_New(nullptr));
    if (!names) return false;
    for (const char* name : {"Quarter", "Patient", "Bill", "GNR", "Sub", "ICD", "Address"}) {
        Ref s = Ref::steal(PyUnicode_FromString(name));
        if (!s || PySet_Add(names.get(), s.get()) < 0) return false;
    }
    return dizi::bind_global(m, "__slots__", names);
}

// Evaluates Union[str, tuple]. A subscript with several arguments takes them as one tuple key,
// hence the pack. Union must already be in the module namespace, so the typing import has to come
// first.
bool bind_patient_ref(PyObject* m) {
    Ref union_ = Ref::steal(PyObject_GetAttrString(m, "Union"));
    if (!union_) return false;
    Ref members = Ref::steal(PyTuple_Pack(2, reinterpret_cast<PyObject*>(&PyUnicode_Type),
                                          reinterpret_cast<PyObject*>(&PyTuple_Type)));
    if (!members) return false;
    return dizi::bind_global(m, "patient_ref", Ref::steal(PyObject_GetItem(union_.get(), members.get())));
}

// The first step that fails ends the chain. The order carries dependencies: model_names is filled
// before the code that reads it, NamedTuple is imported before Quarter and Patient are built from
// it, and Address exists before Patient, whose default address is made by calling it.
bool startup(PyObject* m) {
    module = m;
    module_dict = PyModule_GetDict(m);
    // A start-up run again after a failed one keeps the string it already holds. It must be set
    // before the make_ steps, because new_member passes it to each function object.
    if (!module_name) {
        module_name = PyUnicode_InternFromString("dizivovududo.formats");
        if (!module_name) return false;
    }
    return dizi::register_module(m, "dizivovududo.formats") &&
           make_model_names() &&
           dizi::ready_function_type() &&
           ready_extension_types(m) &&
           dizi::bind_global(m, "datetime", dizi::import_module("datetime")) &&
           dizi::import_names(m, "typing", {"Union", "NamedTuple", "Optional", "TypedDict", "NotRequired", "Any"}) &&
           dizi::import_names(m, "dateutil.relativedelta", {"relativedelta"}) &&
           dizi::import_names(m, "lookup_setup", {"cache_sasc"}) &&
           dizi::import_names(m, "refdata", {"skt_indicating_iknr", "HZV_types"}) &&
           bind_slots_set(m) &&
           bind_patient_ref(m) &&
           make_quarter(m) &&
           make_address(m) &&
           make_patient(m) &&
           make_optional_texts(m) &&
           install_type_functions(m) &&
           make_declarations(m) &&
           bind_unpickle_functions(m) &&
           publish_model_api(m);
}

}  // namespace

}  // namespace formats

PyMODINIT_FUNC PyInit_formats() { return dizi::SingletonModule<formats::singleton, formats::startup>::init(); }
