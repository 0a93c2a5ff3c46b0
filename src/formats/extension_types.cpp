// Start-up of the four extension types: readying and binding them, the
// function objects that take the place of their methods, and the module's
// unpickling functions for GNR and ICD.
#include "model_types.hpp"
#include "module_support.hpp"

namespace formats {

PyObject* model_globals = nullptr;
bool assertions_enabled = true;

namespace {

// Whether `assert` statements would run: fixed by the interpreter's
// __debug__ as the module starts.
bool read_assertions_flag() {
    Ref name = dizi::intern("__debug__");
    if (!name) return false;
    // __debug__ is a constant of the builtins, False when Python runs with -O, so it is looked up
    // there and not in the module's dict.
    Ref debug = dizi::lookup_global(PyEval_GetBuiltins(), name.get());
    if (!debug) return false;
    int enabled = PyObject_IsTrue(debug.get());
    if (enabled < 0) return false;
    assertions_enabled = enabled != 0;
    return true;
}

// The && makes the order binding: the type's name appears in the module only after `ready` has
// succeeded.
bool bind_type(PyObject* m, const char* name, PyTypeObject* type, bool (*ready)()) {
    return ready() && dizi::bind_global(m, name, reinterpret_cast<PyObject*>(type));
}

// spec.name serves both as the function's name and as the attribute it is stored under, so the two
// cannot drift apart. The qualname is given separately.
bool install(PyTypeObject* type, const dizi::FunctionSpec& spec) {
    Ref fn = dizi::new_function(spec, module_name);
    return fn && dizi::set_type_attribute(type, spec.name, fn.get());
}

// Hands its arguments on unopened; gnr_pickle is what tells the shared unpickling code which type
// to rebuild. unpickle_icd differs only in that descriptor.
PyObject* unpickle_gnr(dizi::Function*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return dizi::pickle_unpickle(gnr_pickle, args, nargs, kwnames);
}

PyObject* unpickle_icd(dizi::Function*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return dizi::pickle_unpickle(icd_pickle, args, nargs, kwnames);
}

const dizi::ModelApi model_api = {
    .size = sizeof(dizi::ModelApi),
    .version = dizi::model_api_version,
    .sub_type = &SubType,
    .gnr_type = &GNRType,
    .icd_type = &ICDType,
    .bill_type = &BillType,
    .new_sub = new_sub,
    .new_gnr = new_gnr,
    .new_icd = new_icd,
    .new_bill = new_bill,
    .bill_defaults = bill_init_defaults,
};

bool bind_function(PyObject* m, const dizi::FunctionSpec& spec) {
    return dizi::bind_global(m, spec.name, dizi::new_function(spec, module_name));
}

}  // namespace

bool ready_extension_types(PyObject* m) {
    if (!read_assertions_flag()) return false;
    dizi::assign_field(model_globals, PyModule_GetDict(m));
    // The pickling set-up needs nothing at run time: Sub and Bill keep
    // object's reduction and their own state methods, and the method tables
    // of GNR and ICD already hold their __reduce__/__setstate__ pair.
    return bind_type(m, "Sub", &SubType, ready_sub_type) && bind_type(m, "GNR", &GNRType, ready_gnr_type) &&
           bind_type(m, "ICD", &ICDType, ready_icd_type) && bind_type(m, "Bill", &BillType, ready_bill_type);
}

// Works on the type objects directly and does not use the module argument. Installation ends at
// the first failure, and the attributes set before it stay in place.
bool install_type_functions(PyObject*) {
    const dizi::Annotations asdict_annotations = {{"return", "dict[str, Any]"}};
    if (!install(&SubType, {.name = "__getstate__",
                            .qualname = "Sub.__getstate__",
                            .impl = method_function<&SubType, sub_getstate>}) ||
        !install(&SubType, {.name = "__setstate__",
                            .qualname = "Sub.__setstate__",
                            .impl = method_function<&SubType, sub_setstate>}) ||
        !install(&SubType, {.name = "asdict",
                            .qualname = "Sub.asdict",
                            .impl = method_function<&SubType, sub_asdict>,
                            .annotations = asdict_annotations}) ||
        !install(&GNRType, {.name = "asdict",
                            .qualname = "GNR.asdict",
                            .impl = method_function<&GNRType, gnr_asdict>,
                            .annotations = asdict_annotations}) ||
        !install(&ICDType, {.name = "asdict",
                            .qualname = "ICD.asdict",
                            .impl = method_function<&ICDType, icd_asdict>,
                            .annotations = asdict_annotations})) {
        return false;
    }
    // Set on a type that already exists, so __slots__ is only descriptive here: Python creates
    // slot descriptors from it solely while a class statement makes the class.
    Ref slots = bill_slots();
    if (!slots || !dizi::set_type_attribute(&BillType, "__slots__", slots.get())) return false;
    // For is_tsvg_with_special_codes the annotation dict[str, int] is narrower than what the code
    // uses: it wants a dict and tests only whether an entry's nr is among the keys, never reading
    // the values.
    return install(&BillType, {.name = "__getstate__",
                               .qualname = "Bill.__getstate__",
                               .impl = method_function<&BillType, bill_getstate>}) &&
           install(&BillType, {.name = "__setstate__",
                               .qualname = "Bill.__setstate__",
                               .impl = method_function<&BillType, bill_setstate>}) &&
           install(&BillType, {.name = "is_tsvg_with_special_codes",
                               .qualname = "Bill.is_tsvg_with_special_codes",
                               .impl = method_function<&BillType, bill_is_tsvg_with_special_codes>,
                               .annotations = {{"current_region_special_codes", "dict[str, int]"},
                                               {"return", "bool"}}}) &&
           install(&BillType, {.name = "asdict",
                               .qualname = "Bill.asdict",
                               .impl = method_function<&BillType, bill_asdict>,
                               .annotations = asdict_annotations});
}

// Pickle stores a function as its module and qualified name, so these names are part of the data
// format. Renaming either one would keep pickles that refer to it from loading.
bool bind_unpickle_functions(PyObject* m) {
    return bind_function(m, {.name = "__pyx_unpickle_GNR", .qualname = "__pyx_unpickle_GNR", .impl = unpickle_gnr}) &&
           bind_function(m, {.name = "__pyx_unpickle_ICD", .qualname = "__pyx_unpickle_ICD", .impl = unpickle_icd});
}

// The last step of the start-up, so a failed one leaves no table behind.
bool publish_model_api(PyObject*) {
    PyObject* interp = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
    // Without a dict nothing can be stored; the reader then calls the types.
    if (interp == nullptr) return true;
    Ref capsule = Ref::steal(
        PyCapsule_New(const_cast<dizi::ModelApi*>(&model_api), dizi::model_api_key, nullptr));
    return capsule && PyDict_SetItemString(interp, dizi::model_api_key, capsule.get()) == 0;
}

}  // namespace formats
