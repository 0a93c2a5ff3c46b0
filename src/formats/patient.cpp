// Patient: one insured person as a billing file names them, a named tuple
// whose address defaults to the shared unknown address.
#include "args.hpp"
#include "class_builder.hpp"
#include "convert.hpp"
#include "named_tuples.hpp"

namespace formats {

namespace {

using dizi::Function;

const char* const self_params[] = {"self"};
const char* const get_age_params[] = {"self", "relativedate"};
const dizi::Signature formatted_sig("formatted", self_params, 1);
// Only self is required. When relativedate is left out, its value comes from the defaults tuple
// that make_patient attaches to the function object.
const dizi::Signature get_age_sig("get_age", get_age_params, 1);
const dizi::Signature asdict_sig("asdict", self_params, 1);

// Joins lastname, the comma text and firstname: "Muster" and "Eva" give "Muster, Eva". The parts
// are added with the operands' own +, so a lastname of None raises a TypeError instead of
// appearing in the text.
PyObject* formatted(Function* fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!fn->bind(formatted_sig, args, nargs, kwnames, a)) return nullptr;
    Ref lastname = get_attr(a[0], model_names.lastname);
    if (!lastname) return nullptr;
    Ref head = Ref::steal(PyNumber_Add(lastname.get(), model_names.comma));
    if (!head) return nullptr;
    Ref firstname = get_attr(a[0], model_names.firstname);
    if (!firstname) return nullptr;
    Ref result = Ref::steal(PyNumber_Add(head.get(), firstname.get()));
    if (!result || !dizi::check_attribute(result.get(), &PyUnicode_Type)) return nullptr;
    return result.release();
}

// Takes the years of relativedelta(relativedate, birthday), which counts completed years: for a
// birthday of 2000-06-15, the date 2024-06-14 gives 23 and 2024-06-15 gives 24.
PyObject* get_age(Function* fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    if (!fn->bind(get_age_sig, args, nargs, kwnames, a)) return nullptr;
    Ref relativedelta = dizi::lookup_global(globals_of(fn), model_names.relativedelta);
    if (!relativedelta) return nullptr;
    Ref birthday = get_attr(a[0], model_names.birthday);
    if (!birthday) return nullptr;
    // The reference date goes first and the birthday second; swapped, the age would come out
    // negative.
    PyObject* argv[] = {a[1], birthday.get()};
    Ref delta = Ref::steal(PyObject_Vectorcall(relativedelta.get(), argv, 2, nullptr));
    if (!delta) return nullptr;
    Ref years = get_attr(delta.get(), model_names.years);
    if (!years) return nullptr;
    // None and plain ints pass through unchanged. Other numbers are converted, so 23.0 becomes 23,
    // and anything that is not a number raises a type error.
    if (years.get() == Py_None || PyLong_CheckExact(years.get())) return years.release();
    if (PyNumber_Check(years.get())) return PyNumber_Long(years.get());
    dizi::raise_attribute_type("int", years.get());
    return nullptr;
}

// Turns the patient into a dict with a nested dict for the address. The named tuple's _asdict
// converts one level only, so without the second call the address entry would still be a tuple.
PyObject* asdict(Function* fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!fn->bind(asdict_sig, args, nargs, kwnames, a)) return nullptr;
    PyObject* self = a[0];
    // _asdict builds a new dict, so replacing the address entry below leaves the patient itself
    // unchanged.
    Ref data = Ref::steal(PyObject_CallMethodNoArgs(self, model_names.tuple_asdict));
    if (!data) return nullptr;
    Ref address = get_attr(self, model_names.address);
    if (!address) return nullptr;
    Ref nested = Ref::steal(PyObject_CallMethodNoArgs(address.get(), model_names.tuple_asdict));
    if (!nested || PyObject_SetItem(data.get(), model_names.address, nested.get()) < 0) return nullptr;
    // The country entry stays out of the plain-data view.
    Ref stored = Ref::steal(PyObject_GetItem(data.get(), model_names.address));
    // Deletes from the nested dict, not from the Address. An address whose dict has no sasc key
    // makes the whole call fail with a KeyError.
    if (!stored || PyObject_DelItem(stored.get(), model_names.sasc) < 0) return nullptr;
    if (!dizi::check_attribute(data.get(), &PyDict_Type)) return nullptr;
    return data.release();
}

// Address(cache_sasc.code_index[999], 0, "Unbekannter Ort", "Unbekannte Straße", "0")
Ref make_default_address(PyObject* m) {
    // Address is called at the end of this function, so make_address must have bound it before.
    Ref address_cls = dizi::module_global(m, "Address");
    if (!address_cls) return Ref();
    Ref lookup = dizi::lookup_global(PyModule_GetDict(m), model_names.cache_sasc);
    if (!lookup) return Ref();
    Ref index = get_attr(lookup.get(), model_names.code_index);
    if (!index) return Ref();
    // The key is the int 999, not a text. If this lookup raises, make_patient returns false and
    // the import fails.
    Ref unknown = Ref::steal(PyObject_GetItem(index.get(), model_names.unknown_country));
    if (!unknown) return Ref();
    Ref postal_code = Ref::steal(PyLong_FromLong(0));
    Ref location = Ref::steal(PyUnicode_FromString("Unbekannter Ort"));
    // The literal is split because a hex escape takes in every hex digit that follows: written in
    // one piece, \x9f and the e would be read as the single escape \x9fe.
    Ref street = Ref::steal(PyUnicode_FromString("Unbekannte Stra\xc3\x9f"
                                                 "e"));
    Ref number = Ref::steal(PyUnicode_FromString("0"));
    if (!postal_code || !location || !street || !number) return Ref();
    PyObject* argv[] = {unknown.get(), postal_code.get(), location.get(), street.get(), number.get()};
    return Ref::steal(PyObject_Vectorcall(address_cls.get(), argv, 5, nullptr));
}

// datetime.date.today(), taken once: ages default to the day of the import.
Ref import_day(PyObject* m) {
    Ref datetime = dizi::module_global(m, "datetime");
    if (!datetime) return Ref();
    Ref date = get_attr(datetime.get(), model_names.date);
    if (!date) return Ref();
    return Ref::steal(PyObject_CallMethodNoArgs(date.get(), model_names.today));
}

}  // namespace

// Prepares the defaults and members first, since the class body handed to NamedTuple must be
// complete. Patients created without an address all refer to the one default made here, which is a
// tuple and so cannot be changed through one of them.
bool make_patient(PyObject* m) {
    Ref named_tuple = dizi::module_global(m, "NamedTuple");
    if (!named_tuple) return false;
    Ref default_address = make_default_address(m);
    if (!default_address) return false;
    Ref no_insuree_id = Ref::steal(PyUnicode_New(0, 0));
    if (!no_insuree_id) return false;

    Ref name = new_member(m, {.name = "formatted",
                              .qualname = "Patient.formatted",
                              .impl = formatted,
                              .annotations = {{"return", "str"}}});
    if (!name) return false;
    // Wrapped as a property, so callers read patient.formatted without calling it, while get_age
    // and asdict remain methods.
    Ref name_property = make_property(name.get());
    if (!name_property) return false;
    Ref today = import_day(m);
    if (!today) return false;
    // Holds the default for the last parameter, relativedate. It is evaluated here once, not at
    // each call, so code that needs the age on another day must pass that day.
    Ref age_defaults = Ref::steal(PyTuple_Pack(1, today.get()));
    if (!age_defaults) return false;
    Ref age = new_member(m,
                         {.name = "get_age",
                          .qualname = "Patient.get_age",
                          .impl = get_age,
                          .annotations = {{"relativedate", "datetime.date"}, {"return", "int"}}},
                         age_defaults.get());
    Ref as_dict = new_member(m, {.name = "asdict",
                                 .qualname = "Patient.asdict",
                                 .impl = asdict,
                                 .annotations = {{"return", "dict[str, Any]"}}});
    if (!age || !as_dict) return false;

    // The first list gives the tuple's field order, the second the class body with defaults and
    // members. Fields with defaults must come last, so a new required field belongs before
    // address. carddate may be None but has no default: a call must pass at least the five values
    // from firstname to carddate.
    Ref cls = build_class(named_tuple.get(), "Patient",
                          {{"firstname", "str"},
                           {"lastname", "str"},
                           {"birthday", "datetime.date"},
                           {"gender", "int"},
                           {"carddate", "Optional[datetime.date]"},
                           {"address", "Address"},
                           {"insuree_id", "str"}},
                          {{"address", default_address.get()},
                           {"insuree_id", no_insuree_id.get()},
                           {"formatted", name_property.get()},
                           {"get_age", age.get()},
                           {"asdict", as_dict.get()}});
    return dizi::bind_global(m, "Patient", cls);
}

}  // namespace formats
