// The typed declarations of the model: OptionalTexts (the optional text keys
// of a Sub) and the declarations that describe the result of a read. Each is
// made by the typing machinery itself, as a class statement would make it.
#include "class_builder.hpp"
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

}  // namespace

bool make_optional_texts(PyObject* m) {
    Ref typed_dict = dizi::module_global(m, "TypedDict");
    if (!typed_dict) return false;
    constexpr const char* optional = "NotRequired[str]";
    return dizi::bind_global(m, "OptionalTexts",
                             build_class(typed_dict.get(), "OptionalTexts",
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
                                          {"transfer_doc_bsnr", optional}}));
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
