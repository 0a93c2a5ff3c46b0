// What the record handlers share: their names, made once, and the few
// conversions and messages that header and case records have in common.
#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <utility>

#include "convert.hpp"
#include "module_support.hpp"
#include "record_handlers.hpp"
#include "semantics.hpp"

namespace kvdt {

HandlerNames handler_names{};

namespace {

constexpr const char* field_texts[] = {
    "0103", "9204", "3000", "3101", "3102", "3103", "3107", "3109", "3110", "3112", "3113", "3114", "3119",
    "4103", "4106", "4109", "4111", "4115", "4131", "4132", "4134", "4207", "4218", "4239", "4242",
};
static_assert(std::size(field_texts) == static_cast<std::size_t>(FieldId::count));
PyObject* field_strs[std::size(field_texts)] = {};

// Field number to FieldId, -1 elsewhere; filled with the names.
signed char slots_by_number[10000];

bool make_keywords(PyObject*& slot, std::initializer_list<const char*> words) {
    if (slot) return true;
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(words.size())));
    if (!tuple) return false;
    Py_ssize_t i = 0;
    for (const char* word : words) {
        PyObject* name = PyUnicode_InternFromString(word);
        if (!name) return false;
        PyTuple_SET_ITEM(tuple.get(), i++, name);
    }
    slot = tuple.release();
    return true;
}

}  // namespace

bool make_handler_names() {
    HandlerNames& n = handler_names;
    if (!dizi::intern_once({
        {&n.Quarter, "Quarter"},
        {&n.Address, "Address"},
        {&n.Patient, "Patient"},
        {&n.Bill, "Bill"},
        {&n.ICD, "ICD"},
        {&n.GNR, "GNR"},
        {&n.Sub, "Sub"},
        {&n.address_defaults, "address_defaults"},
        {&n.gender_matrix, "gender_matrix"},
        {&n.skt_indicating_iknr, "skt_indicating_iknr"},
        {&n.convert_date, "convert_date"},
        {&n.date, "date"},
        {&n.time, "time"},
        {&n.datahint_to_text_key, "datahint_to_text_key"},
        {&n.text_datahints, "text_datahints"},
        {&n.parsinglogger, "parsinglogger"},
        {&n.handle_010_, "handle_010_"},
        {&n.get_sasc, "get_sasc_from_potential_short_text"},
        {&n.sasc, "sasc"},
        {&n.postal_code, "postal_code"},
        {&n.location_name, "location_name"},
        {&n.street, "street"},
        {&n.street_number, "street_number"},
        {&n.isnumeric, "isnumeric"},
        {&n.today, "today"},
        {&n.firstname, "firstname"},
        {&n.lastname, "lastname"},
        {&n.birthday, "birthday"},
        {&n.confidence, "confidence"},
        {&n.location, "location"},
        {&n.subs, "subs"},
        {&n.optional_texts, "optional_texts"},
        {&n.time_attr, "time"},
        {&n.OP_date, "OP_date"},
        {&n.multiplicator, "multiplicator"},
        {&n.doctor, "doctor"},
        {&n.asv, "asv"},
        {&n.warning, "warning"},
        {&n.add, "add"},
        {&n.update, "update"},
        {&n.append, "append"},
        {&n.read_quarters, "read_quarters"},
        {&n.meta, "meta"},
        {&n.software, "software"},
        {&n.doctors, "doctors"},
        {&n.locations, "locations"},
        {&n.patients, "patients"},
        {&n.payers, "payers"},
        {&n.bills, "bills"},
        {&n.patient_numeric_id_mapping, "patient_numeric_id_mapping"},
        {&n.insuree_id_mapping, "insuree_id_mapping"},
        {&n.timerange, "timerange"},
        {&n.newest, "newest"},
        {&n.oldest, "oldest"},
        {&n.name, "name"},
        {&n.empty, ""},
        {&n.unknown, "Unbekannt"},
        {&n.unknown_payer, "Unbekannte Kasse"},
        {&n.gender_unknown, "U"},
        {&n.zero_text, "0"},
        {&n.skt_marker, "07"},
        {&n.confidence_sure, "G"},
        {&n.source_error, "Fehler in Datenquelle"},
        })) {
        return false;
    }
    std::fill(std::begin(slots_by_number), std::end(slots_by_number), static_cast<signed char>(-1));
    for (std::size_t i = 0; i < std::size(field_texts); ++i) {
        if (field_strs[i] == nullptr && (field_strs[i] = PyUnicode_InternFromString(field_texts[i])) == nullptr) {
            return false;
        }
        slots_by_number[field_number(field_strs[i])] = static_cast<signed char>(i);
    }
    struct Number {
        PyObject** slot;
        long value;
    };
    const Number numbers[] = {
        {&n.int_0, 0},
        {&n.int_1, 1},
        {&n.int_minus_1, -1},
        {&n.no_payer, 999999999},
        {&n.no_doctor, 999999900},
        {&n.no_location, 179999900},
        {&n.skt_cost_object, 99},
    };
    for (const Number& number : numbers) {
        if (*number.slot == nullptr && (*number.slot = PyLong_FromLong(number.value)) == nullptr) return false;
    }
    return make_keywords(n.kw_bill, {"icds", "patient", "payer", "cost_object", "quarter", "gnrs", "adt_code",
                                     "subtype", "diagtext", "transfer_doctor", "transfer_location", "rlv_relevant",
                                     "tsvg_code", "appointment_date", "dmp_marking", "skt"}) &&
           make_keywords(n.kw_icd, {"code", "acute", "confidence", "location"}) &&
           make_keywords(n.kw_gnr, {"date", "subs"}) &&
           make_keywords(n.kw_sub, {"nr", "doctor", "location", "multiplicator", "time", "asv", "OP_date"}) &&
           make_keywords(n.kw_adt_code, {"adt_code"});
}

PyObject* field_id(FieldId id) { return field_strs[static_cast<int>(id)]; }

int field_slot(int number) noexcept { return number < 0 ? -1 : slots_by_number[number]; }

int field_number(PyObject* key) noexcept {
    if (!PyUnicode_CheckExact(key) || PyUnicode_GET_LENGTH(key) != 4 || !PyUnicode_IS_ASCII(key)) return -1;
    const Py_UCS1* s = PyUnicode_1BYTE_DATA(key);
    int number = 0;
    for (int i = 0; i < 4; ++i) {
        if (s[i] < '0' || s[i] > '9') return -1;
        number = number * 10 + (s[i] - '0');
    }
    return number;
}

bool typed_pair(PyObject* item, Ref& key, Ref& value) {
    return dizi::unpack_pair(item, key, value) && dizi::check_attribute(key.get(), &PyUnicode_Type) &&
           dizi::check_attribute(value.get(), &PyUnicode_Type);
}

Ref record_dict(PyObject* data, bool typed) {
    if (data == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
        return Ref();
    }
    Ref list = Ref::borrow(data);
    Ref result = Ref::steal(PyDict_New());
    if (!result) return Ref();
    // By index with the length read anew, as a list iterator does: unpacking
    // a pair can run code that changes the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
        Ref item = Ref::steal(PyList_GetItemRef(list.get(), i));
        if (!item) return Ref();
        Ref key, value;
        if (!(typed ? typed_pair(item.get(), key, value) : dizi::unpack_pair(item.get(), key, value))) return Ref();
        if (PyDict_SetItem(result.get(), key.get(), value.get()) < 0) return Ref();
    }
    return result;
}

namespace {

// Plain ASCII digits, short enough for a 64-bit value.
bool plain_number(PyObject* text, long long& out) {
    if (!PyUnicode_CheckExact(text) || !PyUnicode_IS_ASCII(text)) return false;
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    if (n == 0 || n > 18) return false;
    const Py_UCS1* s = PyUnicode_1BYTE_DATA(text);
    long long v = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

}  // namespace

Ref int_of(PyObject* value) {
    long long v;
    if (plain_number(value, v)) return Ref::steal(PyLong_FromLongLong(v));
    return Ref::steal(PyNumber_Long(value));
}

Ref int_base10(PyObject* value) {
    long long v;
    if (plain_number(value, v)) return Ref::steal(PyLong_FromLongLong(v));
    if (PyUnicode_Check(value)) return Ref::steal(PyLong_FromUnicodeObject(value, 10));
    // Anything else as int() itself takes it with an explicit base.
    return Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyLong_Type), "Oi", value, 10));
}

Ref kept_characters(PyObject* text, bool numeric) {
    auto keep = [numeric](Py_UCS4 ch) { return numeric ? Py_UNICODE_ISNUMERIC(ch) : Py_UNICODE_ISDIGIT(ch); };
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    Py_ssize_t count = 0;
    Py_UCS4 maxchar = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (keep(ch)) {
            ++count;
            if (ch > maxchar) maxchar = ch;
        }
    }
    Ref result = Ref::steal(PyUnicode_New(count, maxchar));
    if (!result) return Ref();
    const int out_kind = PyUnicode_KIND(result.get());
    void* out = PyUnicode_DATA(result.get());
    for (Py_ssize_t i = 0, j = 0; i < n; ++i) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (keep(ch)) PyUnicode_WRITE(out_kind, out, j++, ch);
    }
    return result;
}

Ref call_one(PyObject* callable, PyObject* argument) {
    PyObject* args[] = {nullptr, argument};
    return Ref::steal(PyObject_Vectorcall(callable, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

bool append_to(PyObject* target, PyObject* item) {
    if (PyList_CheckExact(target)) return PyList_Append(target, item) == 0;
    return static_cast<bool>(Ref::steal(PyObject_CallMethodOneArg(target, handler_names.append, item)));
}

Ref result_dict(DataManager* manager) {
    Ref result = Ref::borrow(or_none(manager->datacontainer));
    if (result.get() == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
        return Ref();
    }
    return result;
}

Ref result_entry(DataManager* manager, PyObject* key) {
    Ref result = result_dict(manager);
    if (!result) return Ref();
    return Ref::steal(PyObject_GetItem(result.get(), key));
}

void raise_none_attribute(const char* name) { dizi::raise_none_attribute(name); }

bool log_warning(PyObject* globals, PyObject* text) {
    Ref logger = dizi::lookup_global(globals, handler_names.parsinglogger);
    if (!logger) return false;
    return static_cast<bool>(Ref::steal(PyObject_CallMethodOneArg(logger.get(), handler_names.warning, text)));
}

bool check_handler_args(PyObject* manager, PyObject* container) {
    return dizi::check_instance_arg(manager, &DataManagerType, "manager") &&
           dizi::check_instance_arg(container, &ContainerType, "container");
}

}  // namespace kvdt
