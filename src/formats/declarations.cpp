// The typed declarations of the model: OptionalTexts (the optional text keys
// of a Sub) and the declarations that describe the result of a read. Each is
// made by the typing machinery itself, as a class statement would make it.
#include "class_builder.hpp"
#include "model_types.hpp"
#include "module_support.hpp"

namespace formats {

namespace {

const char* const date_params[] = {"self"};
const dizi::Signature date_sig("date", date_params, 1);

// PatientRecord.date: the date part of the record's datetime, unchecked.
PyObject* patient_record_date(dizi::Function* fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* self;
    if (!fn->bind(date_sig, args, nargs, kwnames, &self)) return nullptr;
    Ref when = Ref::steal(PyObject_GetAttr(self, model_names.datetime));
    if (!when) return nullptr;
    return PyObject_CallMethodNoArgs(when.get(), model_names.date);
}

// Calling a typed dictionary class runs its metaclass's __call__, which the
// typing machinery sets to `dict`: OptionalTexts() is dict(). While the global
// is still the class made at start-up, its metaclass unchanged and that
// __call__ still `dict`, Sub.__init__ makes the dict itself. A type watcher on
// the metaclass drops the shortcut at the first change and for good.
struct OptionalTextsShortcut {
    PyObject* cls = nullptr;        // owned, so its identity cannot be reused
    PyObject* metaclass = nullptr;  // owned
    int watcher = -1;  // registered once per process
    bool valid = false;
} shortcut;

int metaclass_changed(PyTypeObject*) {
    shortcut.valid = false;
    return 0;
}

// Whether type(cls) has `dict` as its own __call__, read without running any
// descriptor.
bool calls_dict(PyTypeObject* metaclass, bool& result) {
    result = false;
    if (!PyType_HasFeature(metaclass, Py_TPFLAGS_HEAPTYPE)) return true;
    Ref own = Ref::steal(PyType_GetDict(metaclass));
    PyObject* found = nullptr;
    if (!own || PyDict_GetItemStringRef(own.get(), "__call__", &found) < 0) return false;
    Ref call = Ref::steal(found);
    result = call.get() == reinterpret_cast<PyObject*>(&PyDict_Type);
    return true;
}

// Without a free watcher or a version tag (a change would go unreported) the
// class is simply always called.
bool watch_optional_texts(PyObject* cls) {
    shortcut.valid = false;
    PyTypeObject* metaclass = Py_TYPE(cls);
    dizi::assign_field(shortcut.cls, cls);
    dizi::assign_field(shortcut.metaclass, reinterpret_cast<PyObject*>(metaclass));
    bool plain;
    if (!calls_dict(metaclass, plain)) return false;
    if (!plain) return true;
    if (shortcut.watcher < 0) {
        shortcut.watcher = PyType_AddWatcher(metaclass_changed);
        if (shortcut.watcher < 0) {
            if (!PyErr_ExceptionMatches(PyExc_RuntimeError)) return false;
            PyErr_Clear();
            return true;
        }
    }
    if (PyType_Watch(shortcut.watcher, shortcut.metaclass) < 0) return false;
    shortcut.valid = PyUnstable_Type_AssignVersionTag(metaclass) != 0;
    return true;
}

}  // namespace

Ref call_optional_texts(PyObject* cls) {
    if (shortcut.valid && cls == shortcut.cls && reinterpret_cast<PyObject*>(Py_TYPE(cls)) == shortcut.metaclass) {
        return Ref::steal(PyDict_New());
    }
    return Ref::steal(PyObject_CallNoArgs(cls));
}

bool make_optional_texts(PyObject* m) {
    Ref typed_dict = dizi::module_global(m, "TypedDict");
    if (!typed_dict) return false;
    constexpr const char* optional = "NotRequired[str]";
    Ref cls = build_class(typed_dict.get(), "OptionalTexts",
                          {{"OP_key", optional},
                           {"OP_reason", optional},
                           {"OP_complication", optional},
                           {"GSNZ", optional},
                           {"diagnosetype", optional},
                           {"text", optional},
                           {"omim", optional},
                           {"organ", optional},
                           {"corona", optional},
                           {"other_doctor_name", optional},
                           {"transfer_doc_bsnr", optional}});
    return cls && watch_optional_texts(cls.get()) && dizi::bind_global(m, "OptionalTexts", cls);
}

bool make_declarations(PyObject* m) {
    Ref named_tuple = dizi::module_global(m, "NamedTuple");
    if (!named_tuple) return false;
    Ref typed_dict = dizi::module_global(m, "TypedDict");
    if (!typed_dict) return false;

    Ref date = dizi::new_function({.name = "date", .qualname = "PatientRecord.date", .impl = patient_record_date},
                                  module_name);
    if (!date) return false;
    Ref date_property = make_property(date.get());
    if (!date_property) return false;
    Ref record = build_class(named_tuple.get(), "PatientRecord",
                             {{"category", "str"},
                              {"text", "str"},
                              {"doctor", "int"},
                              {"datetime", "datetime.datetime"},
                              {"bill", "Optional[Bill]"}},
                             {{"date", date_property.get()}});
    if (!dizi::bind_global(m, "PatientRecord", record)) return false;

    if (!dizi::bind_global(m, "Doctor", build_class(typed_dict.get(), "Doctor", {{"name", "str"}, {"raw_name", "str"}}))) {
        return false;
    }
    return dizi::bind_global(
        m, "DataContainer",
        build_class(typed_dict.get(), "DataContainer",
                    {{"doctors", "dict[int, Doctor]"},
                     {"locations", "dict[int, str]"},
                     {"quarters", "list[Quarter]"},
                     {"read_quarters", "set[Quarter]"},
                     {"patients", "dict[patient_ref, Patient]"},
                     {"payers", "dict[int, str]"},
                     {"patient_records", "dict[patient_ref, list[PatientRecord]]"},
                     {"meta", "dict"},
                     {"bills", "list[Bill]"},
                     {"patient_numeric_id_mapping", "Optional[dict[Bill, str]]"},
                     {"insuree_id_mapping", "Optional[dict[Bill, str]]"},
                     {"patient_quarterly_bills", "dict[patient_ref, dict[Quarter, list[Bill]]]"},
                     {"patient_bills", "dict[patient_ref, list[Bill]]"},
                     {"quarterly_bills", "dict[Quarter, list[Bill]]"},
                     {"quarterly_patient_bills", "dict[Quarter, dict[patient_ref, list[Bill]]]"}}));
}

}  // namespace formats
