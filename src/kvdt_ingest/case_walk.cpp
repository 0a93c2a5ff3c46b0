// The walk over a case record: the order of the fields carries the structure.
// A diagnosis field opens an ICD that the following detail fields complete, a
// service-day field opens a GNR, a fee-number field opens a Sub on the current
// day, and the fee-entry fields after it fill that Sub.
#include "case_walk.hpp"

#include <datetime.h>

#include <utility>

#include "convert.hpp"
#include "model_classes.hpp"
#include "module_support.hpp"
#include "record_handlers.hpp"
#include "semantics.hpp"

namespace kvdt {

namespace {

// An empty Ref counts as None because the current objects of a Walk start out empty.
bool is_none(const Ref& r) { return !r || r.get() == Py_None; }

namespace model = dizi::model;

// An attribute the walk sets on the current model object, and how to store
// it straight into an object of exactly the model's type: what its
// attribute would do, without the generic attribute protocol.
struct ModelField {
    PyObject* const& attribute;  // interned at start-up
    const char* name;
    PyTypeObject* dizi::ModelApi::*type;
    bool (*store)(PyObject* self, PyObject* value);
};

template <std::size_t Offset>
bool store_sub_number(PyObject* sub, PyObject* value) {
    return model::set_sub_number(sub, Offset, value);
}

template <PyObject* model::ICD::*Field>
bool store_icd_text(PyObject* icd, PyObject* value) {
    return model::set_icd_text(icd, Field, value);
}

const ModelField icd_confidence{names.confidence, "confidence", &dizi::ModelApi::icd_type,
                                store_icd_text<&model::ICD::confidence>};
const ModelField icd_location{names.location, "location", &dizi::ModelApi::icd_type,
                              store_icd_text<&model::ICD::location>};
const ModelField sub_op_date{names.OP_date, "OP_date", &dizi::ModelApi::sub_type, [](PyObject* o, PyObject* v) {
                                 model::set_sub_op_date(o, v);
                                 return true;
                             }};
const ModelField sub_time{names.time, "time", &dizi::ModelApi::sub_type, [](PyObject* o, PyObject* v) {
                              model::set_sub_time(o, v);
                              return true;
                          }};
const ModelField sub_asv{names.asv, "asv", &dizi::ModelApi::sub_type, store_sub_number<model::sub_layout::asv>};
const ModelField sub_multiplicator{names.multiplicator, "multiplicator", &dizi::ModelApi::sub_type,
                                   store_sub_number<model::sub_layout::multiplicator>};
const ModelField sub_location{names.location, "location", &dizi::ModelApi::sub_type,
                              store_sub_number<model::sub_layout::location>};
const ModelField sub_doctor{names.doctor, "doctor", &dizi::ModelApi::sub_type,
                            store_sub_number<model::sub_layout::doctor>};

// True when `o` is exactly the model's type that `type` names.
bool is_exactly(PyObject* o, PyTypeObject* dizi::ModelApi::*type) {
    return model_api && Py_IS_TYPE(o, model_api->*type);
}

// True when the class found in the namespace is the model's own type.
bool is_model_class(const Ref& cls, PyTypeObject* dizi::ModelApi::*type) {
    return model_api && cls.get() == reinterpret_cast<PyObject*>(model_api->*type);
}

// current.<field> = value, where `current` is known not to be None.
bool store_on(const Ref& current, const ModelField& field, PyObject* value) {
    if (is_exactly(current.get(), field.type)) return field.store(current.get(), value);
    return PyObject_SetAttr(current.get(), field.attribute, value) == 0;
}

// The model object a field applies to; None until its opening field came.
bool set_on_current(const Ref& current, const ModelField& field, PyObject* value) {
    if (is_none(current)) {
        raise_none_attribute(field.name);
        return false;
    }
    return store_on(current, field, value);
}

// A field that needs the current fee entry came before any: the error of
// setting `attribute` on None, carrying `note`. The note is made before the
// error is raised: making it may run the collector (formatting an int checks
// for signals), and nothing may run while an exception is pending.
bool fail_without_fee_entry(const char* attribute, Ref note) {
    if (!note) return false;
    raise_none_attribute(attribute);
    dizi::add_note_to_pending(std::move(note));
    return false;
}

// A pending exception of the Exception family is taken (and returned) so a
// fallback can run; anything else stays pending and an empty Ref comes back.
Ref take_exception_family() {
    // KeyboardInterrupt and SystemExit do not derive from Exception, so an interrupt is not
    // swallowed by a fallback.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return Ref();
    // Taking the exception also clears the error indicator, which must be clear before the
    // fallback makes further Python calls.
    return Ref::steal(PyErr_GetRaisedException());
}

class Walk {
public:
    // The four pointers are borrowed, so the caller keeps these objects alive for as long as the
    // Walk is used.
    Walk(PyObject* globals, DataManager* manager, PyObject* icds, PyObject* gnrs)
        : globals_(globals), manager_(manager), icds_(icds), gnrs_(gnrs) {}

    // One field; `number` is field_number(key).
    bool pair(PyObject* key, PyObject* value, int number);

private:
    Ref global(CachedGlobal& name) const { return name.get(globals_); }

    bool optional_text(PyObject* key, PyObject* value);
    bool diagnosis(PyObject* code, bool acute);
    bool service_day(PyObject* value);
    Ref timerange(bool& plain);
    bool widen(PyObject* date);
    bool fee_entry(PyObject* nr);
    bool fee_time(PyObject* value);
    bool multiplicator(PyObject* value);
    bool site_or_doctor(PyObject* value, bool site);

    PyObject* globals_;
    DataManager* manager_;
    PyObject* icds_;
    PyObject* gnrs_;
    // Owned references to the current objects. A new service day replaces gnr_ only; subgnr_ stays
    // as it is until the next 5001.
    Ref icd_, gnr_, subgnr_;
};

bool Walk::pair(PyObject* key, PyObject* value, int number) {
    // A field without an id names nothing; only a caller-built Container can
    // hold one.
    if (key == Py_None) return true;

    Ref hints = global(case_globals.text_datahints);
    if (!hints) return false;
    int is_text = PySet_CheckExact(hints.get()) ? PySet_Contains(hints.get(), key)
                                                : PySequence_Contains(hints.get(), key);
    if (is_text < 0) return false;
    if (is_text) return optional_text(key, value);

    switch (number) {
        case 6001: return diagnosis(value, true);
        case 3673: return diagnosis(value, false);
        case 6003:
        case 3674: return set_on_current(icd_, icd_confidence, value);
        case 6004:
        case 3675: return set_on_current(icd_, icd_location, value);
        default: break;
    }
    if (PyUnicode_GET_LENGTH(key) == 0) {
        PyErr_SetString(PyExc_IndexError, "string index out of range");
        return false;
    }
    if (PyUnicode_READ_CHAR(key, 0) != '5') return true;
    switch (number) {
        case 5000: return service_day(value);
        case 5001: return fee_entry(value);
        case 5006: return fee_time(value);
        case 5034: {
            Ref convert = global(case_globals.convert_date);
            if (!convert) return false;
            Ref date = call_one(convert.get(), value);
            return date && set_on_current(subgnr_, sub_op_date, date.get());
        }
        case 5005: return multiplicator(value);
        case 5098: return site_or_doctor(value, true);
        case 5099: return site_or_doctor(value, false);
        case 5100: {
            Ref asv = int_of(value);
            return asv && set_on_current(subgnr_, sub_asv, asv.get());
        }
        default: return true;
    }
}

bool Walk::optional_text(PyObject* key, PyObject* value) {
    const Names& n = names;
    if (value == Py_None || PyUnicode_GET_LENGTH(value) == 0) return true;
    if (is_none(subgnr_)) {
        raise_none_attribute("optional_texts");
        return false;
    }
    Ref texts = is_exactly(subgnr_.get(), &dizi::ModelApi::sub_type)
                    ? Ref::borrow(model::sub_optional_texts(subgnr_.get()))
                    : Ref::steal(PyObject_GetAttr(subgnr_.get(), n.optional_texts));
    if (!texts) return false;
    Ref table = global(case_globals.datahint_to_text_key);
    if (!table) return false;
    Ref text_key = Ref::steal(PyObject_GetItem(table.get(), key));
    return text_key && PyObject_SetItem(texts.get(), text_key.get(), value) == 0;
}

bool Walk::diagnosis(PyObject* code, bool acute) {
    const Names& n = names;
    Ref cls = global(case_globals.icd);
    if (!cls) return false;
    PyObject* args[] = {nullptr, code, acute ? Py_True : Py_False, n.confidence_sure, n.empty};
    icd_ = is_model_class(cls, &dizi::ModelApi::icd_type)
               ? Ref::steal(model_api->new_icd(args + 1))
               : Ref::steal(PyObject_Vectorcall(cls.get(), args + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, keywords.icd));
    return icd_ && PyList_Append(icds_, icd_.get()) == 0;
}

// meta["timerange"][bound] becomes the stored date if it compares `op` to
// `date`, else `date`.
// meta["timerange"] as read now; `plain` tells whether it and "meta" are
// exact dicts, whose lookups run no code.
Ref Walk::timerange(bool& plain) {
    Ref meta = result_entry(manager_, names.meta);
    if (!meta) return Ref();
    Ref range = Ref::steal(PyObject_GetItem(meta.get(), names.timerange));
    plain = range && PyDict_CheckExact(meta.get()) && PyDict_CheckExact(range.get());
    return range;
}

// Each bound of the covered range becomes the stored date if it compares
// `op` to `date`, else `date`: "newest" first, then "oldest". The range is
// looked up again before each use, except where nothing since the last
// lookup can have run code (exact dicts holding exact dates): then it is
// still the same object.
bool Walk::widen(PyObject* date) {
    const Names& n = names;
    const std::pair<PyObject*, int> bounds[] = {{n.newest, Py_GT}, {n.oldest, Py_LT}};
    // `fresh`: nothing since the range was read can have run code.
    bool fresh = false;
    Ref range;
    for (const auto& [bound, op] : bounds) {
        bool plain = fresh;
        if (!fresh) range = timerange(plain);
        if (!range) return false;
        Ref stored = Ref::steal(PyObject_GetItem(range.get(), bound));
        if (!stored) return false;
        int keep = PyObject_RichCompareBool(stored.get(), date, op);
        if (keep < 0) return false;
        // Comparing exact dates, and replacing one by another in an exact
        // dict, runs no code.
        fresh = plain && PyDate_CheckExact(stored.get()) && PyDate_CheckExact(date);
        if (!fresh) range = timerange(plain);
        if (!range || PyObject_SetItem(range.get(), bound, keep ? stored.get() : date) < 0) return false;
    }
    return true;
}

bool Walk::service_day(PyObject* value) {
    Ref convert = global(case_globals.convert_date);
    if (!convert) return false;
    Ref billdate = call_one(convert.get(), value);
    if (!billdate || !widen(billdate.get())) return false;
    Ref cls = global(case_globals.gnr);
    if (!cls) return false;
    Ref subs = Ref::steal(PyList_New(0));
    if (!subs) return false;
    PyObject* args[] = {nullptr, billdate.get(), subs.get()};
    gnr_ = is_model_class(cls, &dizi::ModelApi::gnr_type)
               ? Ref::steal(model_api->new_gnr(args + 1))
               : Ref::steal(PyObject_Vectorcall(cls.get(), args + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, keywords.gnr));
    return gnr_ && PyList_Append(gnrs_, gnr_.get()) == 0;
}

bool Walk::fee_entry(PyObject* nr) {
    const Names& n = names;
    Ref cls = global(case_globals.sub);
    if (!cls) return false;
    // The keywords leave optional_texts to its default, None.
    PyObject* args[] = {nullptr, nr, n.no_doctor, n.no_location, n.int_1, Py_None, n.int_0, Py_None, Py_None};
    subgnr_ = is_model_class(cls, &dizi::ModelApi::sub_type)
                  ? Ref::steal(model_api->new_sub(args + 1))
                  : Ref::steal(
                        PyObject_Vectorcall(cls.get(), args + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, keywords.sub));
    if (!subgnr_) return false;
    if (is_none(gnr_)) {
        raise_none_attribute("subs");
        return false;
    }
    Ref subs = is_exactly(gnr_.get(), &dizi::ModelApi::gnr_type) ? Ref::borrow(model::gnr_subs(gnr_.get()))
                                                                 : Ref::steal(PyObject_GetAttr(gnr_.get(), n.subs));
    return subs && append_to(subs.get(), subgnr_.get());
}

// time(int(value[:2]), int(value[2:4])); an empty Ref with the error pending.
Ref parse_time(PyObject* globals, PyObject* value) {
    if (value == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
        return Ref();
    }
    const Py_ssize_t length = PyUnicode_GET_LENGTH(value);
    auto clamp = [length](Py_ssize_t i) { return i < length ? i : length; };
    Ref hour_text = Ref::steal(PyUnicode_Substring(value, 0, clamp(2)));
    if (!hour_text) return Ref();
    Ref hour = int_of(hour_text.get());
    if (!hour) return Ref();
    Ref minute_text = Ref::steal(PyUnicode_Substring(value, clamp(2), clamp(4)));
    if (!minute_text) return Ref();
    Ref minute = int_of(minute_text.get());
    if (!minute) return Ref();
    Ref cls = case_globals.time.get(globals);
    if (!cls) return Ref();
    if (cls.get() == reinterpret_cast<PyObject*>(PyDateTimeAPI->TimeType)) {
        // Two characters at most each: the values are small; the constructor
        // checks the ranges with the class's own messages.
        long h = PyLong_AsLong(hour.get());
        long m = PyLong_AsLong(minute.get());
        if ((h == -1 || m == -1) && PyErr_Occurred()) return Ref();
        return Ref::steal(PyTime_FromTime(static_cast<int>(h), static_cast<int>(m), 0, 0));
    }
    PyObject* args[] = {nullptr, hour.get(), minute.get()};
    return Ref::steal(PyObject_Vectorcall(cls.get(), args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

bool Walk::fee_time(PyObject* value) {
    Ref time = parse_time(globals_, value);
    if (time) return set_on_current(subgnr_, sub_time, time.get());
    // Only the parsing is guarded: an unreadable time is logged and the fee
    // entry keeps its time.
    Ref dropped = take_exception_family();
    if (!dropped) return false;
    Ref text = Ref::steal(PyUnicode_FromFormat(
        "Could not parse time literal for tag 5006: Expected 'HHMM' got '%S' instead", value));
    if (!text || !log_warning(globals_, text.get())) {
        dizi::chain_to(std::move(dropped));
        return false;
    }
    return true;
}

bool Walk::multiplicator(PyObject* value) {
    Ref number = int_of(value);
    if (!number) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) return false;
        // "x2" reads as 2: the digits alone, unguarded this time.
        Ref first = Ref::steal(PyErr_GetRaisedException());
        Ref digits = kept_characters(value, false);
        if (digits) number = int_of(digits.get());
        if (!number) {
            dizi::chain_to(std::move(first));
            return false;
        }
    }
    if (is_none(subgnr_)) {
        return fail_without_fee_entry("multiplicator",
                                      Ref::steal(PyUnicode_FromString("Multiplicator before or without GNR.")));
    }
    return store_on(subgnr_, sub_multiplicator, number.get());
}

// "5098" (site) and "5099" (doctor): the number goes to the fee entry, and a
// number that no header named gets a placeholder entry and a warning.
bool Walk::site_or_doctor(PyObject* value, bool site) {
    const Names& n = names;
    Ref number = int_base10(value);
    if (!number) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) return false;
        PyErr_Clear();
        number = Ref::borrow(site ? n.no_location : n.no_doctor);
    }
    if (is_none(subgnr_)) {
        return fail_without_fee_entry(
            site ? "location" : "doctor",
            Ref::steal(PyUnicode_FromFormat(site ? "Location %S attachment, before subgnr."
                                                 : "Doctor %S attachment, before subgnr.",
                                            number.get())));
    }
    if (!store_on(subgnr_, site ? sub_location : sub_doctor, number.get())) return false;

    PyObject* table_key = site ? n.locations : n.doctors;
    Ref table = result_entry(manager_, table_key);
    if (!table) return false;
    int known = PySequence_Contains(table.get(), number.get());
    if (known < 0) return false;
    if (known) return true;
    Ref placeholder = site ? Ref::borrow(n.source_error) : Ref::steal(PyDict_New());
    if (!placeholder || (!site && PyDict_SetItem(placeholder.get(), n.name, n.source_error) < 0)) return false;
    table = result_entry(manager_, table_key);
    if (!table || PyObject_SetItem(table.get(), number.get(), placeholder.get()) < 0) return false;

    Ref digits = Ref::steal(PyObject_Str(number.get()));
    if (!digits) return false;
    Ref head = Ref::steal(PyUnicode_Concat(site ? n.site_prefix : n.doctor_prefix, digits.get()));
    if (!head) return false;
    Ref text = Ref::steal(PyUnicode_Concat(head.get(), n.unknown_suffix));
    return text && log_warning(globals_, text.get());
}

}  // namespace

bool ready_case_walk() {
    if (PyDateTimeAPI == nullptr) {
        PyDateTime_IMPORT;
        if (PyDateTimeAPI == nullptr) return false;
    }
    return true;
}

bool walk_case_record(PyObject* globals, DataManager* manager, Container* container, PyObject* icds,
                      PyObject* gnrs, const KnownPairs& known) {
    Ref data = Ref::borrow(or_none(container->data));
    if (data.get() == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
        return false;
    }
    Walk walk(globals, manager, icds, gnrs);
    // By index with the length read anew: the walk may run code that changes
    // the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(data.get()); ++i) {
        Ref item = Ref::steal(PyList_GetItemRef(data.get(), i));
        if (!item) return false;
        const std::size_t at = static_cast<std::size_t>(i);
        if (at < known.size() && known[at].item.get() == item.get() && known[at].typed) {
            // The same tuple: its items are what the first pass checked.
            if (!walk.pair(PyTuple_GET_ITEM(item.get(), 0), PyTuple_GET_ITEM(item.get(), 1), known[at].number)) {
                return false;
            }
            continue;
        }
        Ref key, value;
        if (!typed_pair(item.get(), key, value) || !walk.pair(key.get(), value.get(), field_number(key.get()))) {
            return false;
        }
    }
    return true;
}

}  // namespace kvdt
