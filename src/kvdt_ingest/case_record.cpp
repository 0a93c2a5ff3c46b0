// The case-record handler handle_010_: one Address, one Patient, a payer
// entry and one Bill per record "0101" to "0104", with the diagnoses and
// service days of the walk in case_walk.cpp. wrap_adt makes the handlers that
// fix the record's adt_code.
#include <new>
#include <utility>

#include "case_walk.hpp"
#include "convert.hpp"
#include "function.hpp"
#include "model_classes.hpp"
#include "module_support.hpp"
#include "record_handlers.hpp"

namespace kvdt {

namespace {

using dizi::Function;

// The last argument of each Signature below is the number of parameters a caller has to give. For
// handle_010_ that is 2 of 3: adt_code comes from the one-element defaults tuple made in
// bind_case_handlers.
constexpr const char* case_params[] = {"manager", "container", "adt_code"};
const dizi::Signature case_signature("handle_010_", case_params, 2);
constexpr const char* wrap_params[] = {"adt_code"};
const dizi::Signature wrap_signature("wrap_adt", wrap_params, 1);
constexpr const char* wrapper_params[] = {"manager", "container"};
const dizi::Signature wrapper_signature("wrapper", wrapper_params, 2);

// One conversion of a case record, with its record as a dictionary.
class CaseRecord {
public:
    // The pointers are kept without taking references, so the caller has to hold all four objects
    // for as long as the CaseRecord lives. handle_010_ does this with its own Ref for adt_code.
    CaseRecord(PyObject* globals, DataManager* manager, Container* container, PyObject* adt_code)
        : globals_(globals), manager_(manager), container_(container), adt_code_(adt_code) {}

    // Returns false with a Python exception pending. Entries that were already stored in the
    // manager's result by then stay there.
    bool convert();

private:
    Ref global(CachedGlobal& name) const { return name.get(globals_); }
    // The defaults object is looked up in the module dictionary at each call, so a replaced global
    // takes effect at once. An empty Ref means an error is pending.
    Ref defaults_attribute(PyObject* name) const {
        Ref defaults = global(case_globals.address_defaults);
        if (!defaults) return Ref();
        return Ref::steal(PyObject_GetAttr(defaults.get(), name));
    }
    bool read_fields();
    // The value of a field: 1 found, 0 absent, -1 on error.
    int find(FieldId id, Ref& value) const {
        // An empty fields_ means that read_fields could use the slots, where an absent field is an
        // empty Ref. A field that is present with the value None still counts as found, so callers
        // get None and not their fallback.
        if (!fields_) {
            value = slots_[static_cast<int>(id)].copy();
            return value ? 1 : 0;
        }
        PyObject* found = nullptr;
        int state = PyDict_GetItemRef(fields_.get(), field_id(id), &found);
        value = Ref::steal(found);
        return state;
    }
    // The value of a field, or `fallback` when the record lacks it.
    Ref value_or(FieldId id, PyObject* fallback) const {
        Ref value;
        int state = find(id, value);
        if (state < 0) return Ref();
        return state ? std::move(value) : Ref::borrow(fallback);
    }
    // int of the field's value; `fallback` when it is absent or no number
    // (an error of the Exception family is dropped).
    Ref int_or(FieldId id, PyObject* fallback, bool& converted) const;
    Ref convert_date(PyObject* text) const {
        Ref function = global(case_globals.convert_date);
        if (!function) return Ref();
        return call_one(function.get(), text);
    }

    Ref address();
    Ref postal_code();
    Ref patient(PyObject* address, PyObject* insuree_id);
    bool register_card_date(PyObject* patient_id);
    bool payer(Ref& payer_id, Ref& cost_object);
    Ref bill(PyObject* patient_id, PyObject* payer_id, PyObject* cost_object, PyObject* transfer_doctor,
             PyObject* transfer_location, PyObject* tsvg_code, PyObject* appointment_date, PyObject* diag,
             PyObject* icds, PyObject* gnrs);
    // Looks the table up in the manager's result anew for each store, so no table reference is
    // held across code that might replace it.
    bool store_in(PyObject* table_key, PyObject* key, PyObject* value) const {
        Ref table = result_entry(manager_, table_key);
        return table && PyObject_SetItem(table.get(), key, value) == 0;
    }

    // Borrowed, as are the next three.
    PyObject* globals_;
    DataManager* manager_;
    Container* container_;
    PyObject* adt_code_;
    // The record's fields by id: the last value of each field this handler
    // reads, or, for a record that is not all (str, value) tuples, the
    // dictionary of every pair.
    Ref slots_[static_cast<int>(FieldId::count)];
    Ref fields_;
    // The elements of the record's list as the first pass found them.
    KnownPairs known_;
};

// Fills slots_ and known_ in one pass if every element has the expected shape, otherwise falls
// back to a dictionary in fields_. Exactly one of the two forms is in use afterwards, and find()
// chooses by whether fields_ is set.
bool CaseRecord::read_fields() {
    PyObject* data = or_none(container_->data);
    if (data != Py_None) {
        // Exact tuples with exact str ids hash and compare without running
        // any code, so keeping the last value per id is what the dictionary
        // would give.
        Py_ssize_t i = 0;
        const Py_ssize_t n = PyList_GET_SIZE(data);
        // Reserved at once, so that the loop below cannot throw.
        try {
            // The handlers are noexcept, so a C++ exception that got out of here would end the
            // process. It becomes a MemoryError instead.
            known_.reserve(static_cast<std::size_t>(n));
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            return false;
        }
        for (; i < n; ++i) {
            PyObject* item = PyList_GET_ITEM(data, i);
            // Leaves the loop with i < n, which marks the pass as failed. For [("3101", "A"),
            // ["3102", "B"]] it stops at i = 1, and the whole list is read again by record_dict.
            if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) != 2) break;
            PyObject* key = PyTuple_GET_ITEM(item, 0);
            if (!PyUnicode_CheckExact(key)) break;
            PyObject* value = PyTuple_GET_ITEM(item, 1);
            const int number = field_number(key);
            int slot = field_slot(number);
            // A repeated field overwrites its slot, so the last one wins. The value replaced is
            // still held by its tuple in the list, so nothing is destroyed here. Fields without a
            // slot give a negative number and matter only to the walk.
            if (slot >= 0) slots_[slot] = Ref::borrow(value);
            // The reference to the tuple keeps its address from being reused, so walk_case_record
            // can compare by identity to see that an element is unchanged. The flag says that the
            // value is an exact str or None, which lets the walk skip typed_pair.
            known_.push_back({Ref::borrow(item), PyUnicode_CheckExact(value) || value == Py_None, number});
        }
        // Also the way out for an empty list: all slots stay empty and each field reads as absent.
        if (i == n) return true;
        // What the broken-off pass collected has to go. With known_ empty, the walk checks each
        // element itself through typed_pair.
        for (Ref& slot : slots_) slot = Ref();
        known_.clear();
    }
    fields_ = record_dict(data, false);
    return static_cast<bool>(fields_);
}

// `converted` is true only if the number came from the field itself. payer() needs this to tell a
// real number from a fallback that may have the same value.
Ref CaseRecord::int_or(FieldId id, PyObject* fallback, bool& converted) const {
    converted = false;
    Ref value;
    int state = find(id, value);
    if (state < 0) return Ref();
    if (state) {
        Ref number = int_of(value.get());
        if (number) {
            converted = true;
            return number;
        }
        // Errors outside the Exception family, such as KeyboardInterrupt, stay pending and end the
        // conversion.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return Ref();
        PyErr_Clear();
    }
    return Ref::borrow(fallback);
}

// Keeps the numeric characters of "3112" and reads them as one number. The default applies if the
// field is absent, is false (an empty string or None), or has no numeric character. For the list
// ["D", "1", "2"], "D" is dropped and "12" gives 12.
Ref CaseRecord::postal_code() {
    Ref value;
    int state = find(FieldId::f3112, value);
    if (state < 0) return Ref();
    int given = state ? PyObject_IsTrue(value.get()) : 0;
    if (given < 0) return Ref();
    if (given) {
        Ref filtered;
        if (PyUnicode_CheckExact(value.get())) {
            filtered = kept_characters(value.get(), true);
        } else {
            // Anything else is asked element by element, as "".join would.
            Ref kept = Ref::steal(PyList_New(0));
            if (!kept) return Ref();
            Ref it = Ref::steal(PyObject_GetIter(value.get()));
            if (!it) return Ref();
            // PyIter_Next returns null both at the end and on an error, so the loop cannot tell
            // them apart. The PyErr_Occurred test after it does.
            while (Ref element = Ref::steal(PyIter_Next(it.get()))) {
                Ref answer = Ref::steal(PyObject_CallMethodNoArgs(element.get(), names.isnumeric));
                int numeric = answer ? PyObject_IsTrue(answer.get()) : -1;
                if (numeric < 0 || (numeric && PyList_Append(kept.get(), element.get()) < 0)) return Ref();
            }
            if (PyErr_Occurred()) return Ref();
            filtered = Ref::steal(PyUnicode_Join(names.empty, kept.get()));
        }
        if (!filtered) return Ref();
        // A failure of int_of is passed on here and does not lead to the default.
        if (PyUnicode_GET_LENGTH(filtered.get()) > 0) return int_of(filtered.get());
    }
    return defaults_attribute(names.postal_code);
}

Ref CaseRecord::address() {
    const Names& n = names;
    Ref cls = global(case_globals.address);
    if (!cls) return Ref();
    Ref lookup = Ref::steal(PyObject_GetAttr(cls.get(), n.get_sasc));
    if (!lookup) return Ref();
    Ref default_sasc = defaults_attribute(n.sasc);
    if (!default_sasc) return Ref();
    // The default is fetched before the field is looked at, so defaults without this attribute
    // fail the record even if "3114" is present. The loop over the parts below works the same way.
    Ref country_key = value_or(FieldId::f3114, default_sasc.get());
    if (!country_key) return Ref();
    Ref country = call_one(lookup.get(), country_key.get());
    if (!country) return Ref();
    Ref postal = postal_code();
    if (!postal) return Ref();

    // The class is read a second time because get_sasc and the postal code may have run Python
    // code that rebound the global.
    cls = global(case_globals.address);
    if (!cls) return Ref();
    const std::pair<FieldId, PyObject*> parts[] = {
        {FieldId::f3113, n.location_name}, {FieldId::f3107, n.street}, {FieldId::f3109, n.street_number}};
    Ref values[3];
    for (int i = 0; i < 3; ++i) {
        Ref fallback = defaults_attribute(parts[i].second);
        if (!fallback) return Ref();
        values[i] = value_or(parts[i].first, fallback.get());
        if (!values[i]) return Ref();
    }
    // Positional, in the order make_address expects: country, postal code, location name, street,
    // street number. The pointers are borrowed from the Refs above, which have to outlive the
    // call.
    PyObject* items[] = {country.get(), postal.get(), values[0].get(), values[1].get(), values[2].get()};
    return make_address(cls.get(), items);
}

// Absent names become the `unknown` text, an absent birthday becomes today's date and an absent
// gender the key for unknown. A field that is present but cannot be converted fails the record;
// there is no fallback for it.
Ref CaseRecord::patient(PyObject* address, PyObject* insuree_id) {
    const Names& n = names;
    Ref cls = global(case_globals.patient);
    if (!cls) return Ref();
    Ref firstname = value_or(FieldId::f3102, n.unknown);
    if (!firstname) return Ref();
    Ref lastname = value_or(FieldId::f3101, n.unknown);
    if (!lastname) return Ref();
    Ref birthday;
    {
        Ref text;
        int state = find(FieldId::f3103, text);
        if (state < 0) return Ref();
        if (state) {
            birthday = convert_date(text.get());
        } else {
            Ref date = global(case_globals.date);
            if (!date) return Ref();
            birthday = Ref::steal(PyObject_CallMethodNoArgs(date.get(), n.today));
        }
    }
    if (!birthday) return Ref();
    Ref matrix = global(case_globals.gender_matrix);
    if (!matrix) return Ref();
    Ref gender_key = value_or(FieldId::f3110, n.gender_unknown);
    if (!gender_key) return Ref();
    // A key for which the matrix lookup raises ends the conversion, since the unknown key stands
    // in only for an absent field.
    Ref gender = Ref::steal(PyObject_GetItem(matrix.get(), gender_key.get()));
    if (!gender) return Ref();
    // The fifth item is None for every patient made here.
    PyObject* items[] = {firstname.get(), lastname.get(), birthday.get(), gender.get(), Py_None, address, insuree_id};
    return make_patient(cls.get(), items);
}

// The register keeps the latest card read date of each patient key.
bool CaseRecord::register_card_date(PyObject* patient_id) {
    Ref carddate;
    // The result 0 for an absent field is not tested apart: the Ref is then empty, and the next
    // line returns with nothing registered.
    if (find(FieldId::f4109, carddate) < 0) return false;
    if (!carddate) return true;
    int given = PyObject_IsTrue(carddate.get());
    // Folds two cases together: an empty date (0) is a success with nothing to do, an error (-1)
    // is a failure.
    if (given <= 0) return given == 0;
    carddate = convert_date(carddate.get());
    if (!carddate) return false;
    Ref register_ = Ref::borrow(or_none(manager_->carddateregister));
    if (register_.get() == Py_None) {
        raise_none_attribute("get");
        return false;
    }
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(register_.get(), patient_id, &found) < 0) return false;
    // For a new patient the stored date is the card date itself, which is not later than itself,
    // so the card date gets written. With 1 March stored, a card date of 15 January leaves 1
    // March, and one of 2 May replaces it.
    Ref stored = found ? Ref::steal(found) : carddate.copy();
    int later = PyObject_RichCompareBool(stored.get(), carddate.get(), Py_GT);
    if (later < 0) return false;
    // Read again because the comparison may have run code that replaced the register. The Ref
    // keeps the register alive while it is written to.
    register_ = Ref::borrow(or_none(manager_->carddateregister));
    if (register_.get() == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
        return false;
    }
    return PyObject_SetItem(register_.get(), patient_id, later ? stored.get() : carddate.get()) == 0;
}

// The payer entry and the SKT rule, only for a "4111" that reads as a number.
bool CaseRecord::payer(Ref& payer_id, Ref& cost_object) {
    const Names& n = names;
    bool converted;
    payer_id = int_or(FieldId::f4111, n.no_payer, converted);
    if (!payer_id) return false;
    // Without a readable number the bill gets no_payer, no payer entry is made and the cost object
    // stays as it is.
    if (!converted) return true;

    Ref name;
    int named = find(FieldId::f4134, name);
    if (named < 0) return false;
    if (named) {
        // A name in the record replaces whatever the table holds for this payer. The branch below
        // writes the placeholder only for a payer not yet in the table, so a later record without
        // "4134" cannot wipe out a known name.
        if (!store_in(n.payers, payer_id.get(), name.get())) return false;
    } else {
        Ref payers = result_entry(manager_, n.payers);
        int known = payers ? PySequence_Contains(payers.get(), payer_id.get()) : -1;
        if (known < 0 || (!known && !store_in(n.payers, payer_id.get(), n.unknown_payer))) return false;
    }
    Ref skt = global(case_globals.skt_indicating_iknr);
    int member = skt ? PySequence_Contains(skt.get(), payer_id.get()) : -1;
    if (member < 0) return false;
    if (member) {
        // Only a cost object of 0 is replaced; one stated in the record stays. convert() has
        // turned -1 into 0 by now, so -1 is replaced too.
        int cost = PyObject_IsTrue(cost_object.get());
        if (cost < 0) return false;
        if (!cost) cost_object = Ref::borrow(n.skt_cost_object);
    }
    return true;
}

Ref CaseRecord::bill(PyObject* patient_id, PyObject* payer_id, PyObject* cost_object, PyObject* transfer_doctor,
                     PyObject* transfer_location, PyObject* tsvg_code, PyObject* appointment_date, PyObject* diag,
                     PyObject* icds, PyObject* gnrs) {
    const Names& n = names;
    Ref subtype_text = value_or(FieldId::f4239, n.int_minus_1);
    if (!subtype_text) return Ref();
    Ref subtype = int_of(subtype_text.get());
    if (!subtype) return Ref();
    // A new set for each bill, so that no two bills share one.
    Ref rlv_relevant = Ref::steal(PySet_New(nullptr));
    if (!rlv_relevant) return Ref();
    Ref dmp_text = value_or(FieldId::f4132, n.int_0);
    if (!dmp_text) return Ref();
    Ref dmp_marking = int_of(dmp_text.get());
    if (!dmp_marking) return Ref();
    Ref skt_text = value_or(FieldId::f4131, n.int_0);
    if (!skt_text) return Ref();
    // The field is compared as it stands, without conversion to a number. The result of == is kept
    // as an object and passed on to the bill.
    Ref skt = Ref::steal(PyObject_RichCompare(skt_text.get(), n.skt_marker, Py_EQ));
    if (!skt) return Ref();
    Ref cls = global(case_globals.bill);
    if (!cls) return Ref();
    // Held by a Ref because the manager's quarter could be replaced while the constructor runs.
    Ref quarter = Ref::borrow(or_none(manager_->quarter));
    // The empty first element is the spare slot that PY_VECTORCALL_ARGUMENTS_OFFSET lets the
    // callee use. The other 16 are all passed by keyword, so their order has to match the names in
    // keywords.bill.
    PyObject* args[] = {nullptr,
                        icds,
                        patient_id,
                        payer_id,
                        cost_object,
                        quarter.get(),
                        gnrs,
                        adt_code_,
                        subtype.get(),
                        diag,
                        transfer_doctor,
                        transfer_location,
                        rlv_relevant.get(),
                        tsvg_code,
                        appointment_date,
                        dmp_marking.get(),
                        skt.get()};
    // Taken if the model is not available or the global names another class. Both paths have to
    // pass the same values, so a change to one belongs in the other as well.
    if (!model_api || cls.get() != reinterpret_cast<PyObject*>(model_api->bill_type)) {
        return Ref::steal(PyObject_Vectorcall(cls.get(), args + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, keywords.bill));
    }
    // The model's own Bill: the same values in its parameter order, the
    // others at their defaults.
    namespace param = dizi::model::bill_param;
    PyObject* params[param::count];
    // Every parameter starts at its default, so one that is not assigned below still holds a valid
    // value.
    for (std::size_t i = 0; i < param::count; ++i) params[i] = model_api->bill_defaults[i];
    params[param::icds] = icds;
    params[param::patient] = patient_id;
    params[param::payer] = payer_id;
    params[param::cost_object] = cost_object;
    params[param::quarter] = quarter.get();
    params[param::gnrs] = gnrs;
    params[param::adt_code] = adt_code_;
    params[param::subtype] = subtype.get();
    params[param::diagtext] = diag;
    params[param::transfer_doctor] = transfer_doctor;
    params[param::transfer_location] = transfer_location;
    params[param::rlv_relevant] = rlv_relevant.get();
    params[param::tsvg_code] = tsvg_code;
    params[param::appointment_date] = appointment_date;
    params[param::dmp_marking] = dmp_marking.get();
    params[param::skt] = skt.get();
    return Ref::steal(model_api->new_bill(params));
}

// The order carries dependencies: the patient contains the address, the patient key is read from
// the finished patient, and payer() may change the cost object before the bill takes it. The walk
// has to fill icds and gnrs before the bill is made, and the bill has to exist before it can serve
// as a key in the two mappings.
bool CaseRecord::convert() {
    const Names& n = names;
    if (!read_fields()) return false;

    Ref address_obj = address();
    if (!address_obj) return false;
    Ref insuree_id = value_or(FieldId::f3119, n.empty);
    if (!insuree_id) return false;
    Ref patient_data = patient(address_obj.get(), insuree_id.get());
    if (!patient_data) return false;

    Ref cost_text = value_or(FieldId::f4106, n.int_0);
    if (!cost_text) return false;
    Ref cost_object = int_of(cost_text.get());
    if (!cost_object) return false;
    // A "4106" of "-1" is treated like an absent one: both give 0.
    int minus_one = PyObject_RichCompareBool(cost_object.get(), n.int_minus_1, Py_EQ);
    if (minus_one < 0) return false;
    if (minus_one) cost_object = Ref::borrow(n.int_0);
    Ref tsvg_text = value_or(FieldId::f4103, n.zero_text);
    if (!tsvg_text) return false;
    Ref tsvg_code = int_of(tsvg_text.get());
    if (!tsvg_code) return false;
    Ref appointment_date;
    {
        Ref text;
        int state = find(FieldId::f4115, text);
        if (state < 0) return false;
        appointment_date = state ? convert_date(text.get()) : dizi::none();
        if (!appointment_date) return false;
    }

    // The patient key: the patient number only with grab_ids alone.
    Ref number;
    int numbered = find(FieldId::f3000, number);
    if (numbered < 0) return false;
    Ref patient_numeric_id = dizi::none();
    if (numbered && manager_->use_latest_patient_id) {
        // Ensures a str, because the length test near the end uses PyUnicode_GET_LENGTH, which may
        // be applied to nothing else.
        if (!dizi::check_attribute(number.get(), &PyUnicode_Type)) return false;
        patient_numeric_id = number.copy();
    }
    Ref patient_id;
    // With "3000" present and grab_ids alone set, the key is the number. If use_latest_patient_id
    // is set too, or the field is absent, it is the tuple (firstname, lastname, birthday). In the
    // first of those cases the number is linked to the bill further down.
    if (numbered && manager_->grab_ids && !manager_->use_latest_patient_id) {
        patient_id = number.copy();
    } else {
        Ref first = Ref::steal(PyObject_GetAttr(patient_data.get(), n.firstname));
        if (!first) return false;
        Ref last = Ref::steal(PyObject_GetAttr(patient_data.get(), n.lastname));
        if (!last) return false;
        Ref birthday = Ref::steal(PyObject_GetAttr(patient_data.get(), n.birthday));
        if (!birthday) return false;
        patient_id = Ref::steal(PyTuple_Pack(3, first.get(), last.get(), birthday.get()));
        if (!patient_id) return false;
    }

    // The register and the patients table use the same key. A later record with an equal key
    // replaces the patient.
    if (!register_card_date(patient_id.get()) || !store_in(n.patients, patient_id.get(), patient_data.get())) {
        return false;
    }
    Ref payer_id;
    if (!payer(payer_id, cost_object)) return false;
    bool converted;
    // `converted` is not looked at here or below: a fallback is as good as a number for both
    // values.
    Ref transfer_doctor = int_or(FieldId::f4242, n.no_doctor, converted);
    if (!transfer_doctor) return false;
    Ref transfer_location = int_or(FieldId::f4218, n.no_location, converted);
    if (!transfer_location) return false;
    Ref icds = Ref::steal(PyList_New(0));
    if (!icds) return false;
    Ref gnrs = Ref::steal(PyList_New(0));
    if (!gnrs) return false;
    Ref diag = value_or(FieldId::f4207, n.empty);
    if (!diag || !walk_case_record(globals_, manager_, container_, icds.get(), gnrs.get(), known_)) return false;

    Ref bill_obj = bill(patient_id.get(), payer_id.get(), cost_object.get(), transfer_doctor.get(),
                        transfer_location.get(), tsvg_code.get(), appointment_date.get(), diag.get(), icds.get(),
                        gnrs.get());
    if (!bill_obj) return false;
    // patient_numeric_id is a str or None: its truth needs no call.
    if (patient_numeric_id.get() != Py_None && PyUnicode_GET_LENGTH(patient_numeric_id.get()) > 0 &&
        !store_in(n.patient_numeric_id_mapping, bill_obj.get(), patient_numeric_id.get())) {
        return false;
    }
    // An absent insuree id is the empty string, which is false, so the bill gets no entry in this
    // mapping.
    int insured = PyObject_IsTrue(insuree_id.get());
    if (insured < 0 || (insured && !store_in(n.insuree_id_mapping, bill_obj.get(), insuree_id.get()))) return false;
    // Appending comes last, so a record that fails at an earlier step adds no bill to the list.
    Ref bills = result_entry(manager_, n.bills);
    return bills && append_to(bills.get(), bill_obj.get());
}

PyObject* handle_010_(Function* fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* bound[3];
    if (!fn->bind(case_signature, args, nargs, kwnames, bound)) return nullptr;
    // adt_code is converted before the two type tests.
    Ref adt_code = dizi::coerce_int_param(bound[2], "adt_code");
    if (!adt_code || !check_handler_args(bound[0], bound[1])) return nullptr;
    // The casts depend on check_handler_args having accepted both objects. The closure is the
    // module dictionary, in which the record looks up its globals.
    CaseRecord record(fn->closure, reinterpret_cast<DataManager*>(bound[0]), reinterpret_cast<Container*>(bound[1]),
                      adt_code.get());
    if (!record.convert()) return nullptr;
    Py_RETURN_NONE;
}

// The closure of a wrapper is (module dict, adt_code).
PyObject* wrapper(Function* fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* bound[2];
    if (!fn->bind(wrapper_signature, args, nargs, kwnames, bound) || !check_handler_args(bound[0], bound[1])) {
        return nullptr;
    }
    // Keeps the tuple and the adt_code in it alive during the call, even if the called code drops
    // this function.
    Ref closure = Ref::borrow(fn->closure);
    // The handler is looked up by name at each call, so a replaced handle_010_ is also used by
    // wrappers made earlier.
    Ref handler = case_globals.handle_010_.get(PyTuple_GET_ITEM(closure.get(), 0));
    if (!handler) return nullptr;
    // After the spare slot come two positional arguments and adt_code, which is named by
    // keywords.adt_code. The count below is therefore 2 and not 3.
    PyObject* call_args[] = {nullptr, bound[0], bound[1], PyTuple_GET_ITEM(closure.get(), 1)};
    Ref done = Ref::steal(PyObject_Vectorcall(handler.get(), call_args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                              keywords.adt_code));
    if (!done) return nullptr;
    Py_RETURN_NONE;
}

PyObject* wrap_adt(Function* fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* bound[1];
    if (!fn->bind(wrap_signature, args, nargs, kwnames, bound)) return nullptr;
    // The conversion happens once, when the wrapper is made, so a bad code fails here and not at
    // the first record.
    Ref adt_code = dizi::coerce_int_param(bound[0], "adt_code");
    if (!adt_code) return nullptr;
    Ref closure = Ref::steal(PyTuple_Pack(2, fn->closure, adt_code.get()));
    if (!closure) return nullptr;
    return dizi::new_function({.name = "wrapper",
                               .qualname = "wrap_adt.<locals>.wrapper",
                               .impl = wrapper,
                               .doc = nullptr,
                               .annotations = {{"manager", "DataManager"}, {"container", "Container"}}},
                              module_name, nullptr, closure.get())
        .release();
}

}  // namespace

bool bind_case_handlers(PyObject* m) {
    // Loads the datetime C API first, because the walk uses its type checks and constructors
    // without testing for it.
    if (!ready_case_walk()) return false;
    PyObject* globals = PyModule_GetDict(m);
    Ref defaults = Ref::steal(PyTuple_Pack(1, names.int_1));
    if (!defaults) return false;
    // The module dictionary becomes the closure of both functions. handle_010_ uses it for its
    // lookups, and wrap_adt passes it on in the closure of each wrapper.
    Ref case_handler = dizi::new_function(
        {.name = "handle_010_",
         .qualname = "handle_010_",
         .impl = handle_010_,
         .doc = "handle_010_(DataManager manager: DataManager, Container container: Container, int adt_code: int = 1)",
         .annotations = {{"manager", "DataManager"}, {"container", "Container"}, {"adt_code", "int"}}},
        module_name, defaults.get(), globals);
    if (!dizi::bind_global(m, "handle_010_", case_handler)) return false;
    return dizi::bind_global(m, "wrap_adt",
                             dizi::new_function({.name = "wrap_adt",
                                                 .qualname = "wrap_adt",
                                                 .impl = wrap_adt,
                                                 .doc = "wrap_adt(int adt_code: int)",
                                                 .annotations = {{"adt_code", "int"}}},
                                                module_name, nullptr, globals));
}

// Needs wrap_adt in the module, so bind_case_handlers has to run first.
bool bind_adt_handlers(PyObject* m) {
    Ref wrap = Ref::steal(PyObject_GetAttrString(m, "wrap_adt"));
    if (!wrap) return false;
    constexpr const char* handler_names_by_code[] = {"handle_0101", "handle_0102", "handle_0103", "handle_0104"};
    for (long code = 1; code <= 4; ++code) {
        Ref number = Ref::steal(PyLong_FromLong(code));
        if (!number) return false;
        Ref handler = call_one(wrap.get(), number.get());
        // Codes start at 1 and the array at 0: code 3 takes element 2, "handle_0103". This is the
        // name in the module; the function itself is still called "wrapper".
        if (!dizi::bind_global(m, handler_names_by_code[code - 1], handler)) return false;
    }
    return true;
}

}  // namespace kvdt
