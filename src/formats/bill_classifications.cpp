// The derived answers of a Bill. is_hzv_pseudo_gnr, has_asv and is_skt are
// cached in the flag byte of the packed record and never cleared; the others
// are computed at every read. Service days and fee entries are read through
// their attributes, so any objects with those attributes serve; plain GNR
// and Sub objects, whose attributes cannot be overridden, are read directly.
#include "model_types.hpp"
#include "module_support.hpp"

namespace formats {

namespace {

unsigned char& flag_byte(PyObject* self) { return as_bill(self)->data[bill_layout::flags]; }

// Stores an answer and its known bit, keeping the other bits.
void cache_answer(PyObject* self, unsigned char value_bit, unsigned char known_bit, bool value) {
    unsigned char& flags = flag_byte(self);
    flags = static_cast<unsigned char>((flags & ~(value_bit | known_bit)) | known_bit | (value ? value_bit : 0));
}

// One of the bill's own numbers, as `self.<name>` gives it.
Ref own_number(PyObject* self, BillNumber n, PyObject* name) {
    if (Py_IS_TYPE(self, &BillType)) return Ref::steal(PyLong_FromLongLong(load_packed(self, bill_numbers[n])));
    return Ref::steal(PyObject_GetAttr(self, name));
}

Ref attr(PyObject* o, PyObject* name) { return Ref::steal(PyObject_GetAttr(o, name)); }

// `a <op> b` by the runtime's comparison and truth value.
int compare(PyObject* a, PyObject* b, int op) { return PyObject_RichCompareBool(a, b, op); }

// The `subs` of a service day.
Ref day_subs(PyObject* day) {
    if (Py_IS_TYPE(day, &GNRType)) return Ref::borrow(or_none(as_gnr(day)->subs));
    return attr(day, model_names.subs);
}

// Calls visit(entry) for the fee entries of one day until it gives non-zero.
// Lists and tuples go by index (a list's length re-read at every step), other
// iterables through the iteration protocol.
template <class Visit>
int walk_subs(PyObject* subs, Visit& visit) {
    if (PyList_CheckExact(subs) || PyTuple_CheckExact(subs)) {
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(subs); ++i) {
            Ref entry = Ref::borrow(PySequence_Fast_GET_ITEM(subs, i));
            int r = visit(entry.get());
            if (r) return r;
        }
        return 0;
    }
    Ref it = Ref::steal(PyObject_GetIter(subs));
    if (!it) return -1;
    while (Ref entry = Ref::steal(PyIter_Next(it.get()))) {
        int r = visit(entry.get());
        if (r) return r;
    }
    return PyErr_Occurred() ? -1 : 0;
}

// Walks every fee entry of every service day in `gnrs`: 1 as soon as
// visit(entry) gives 1, 0 when none does, -1 with an exception set.
template <class Visit>
int any_entry(PyObject* self, Visit visit) {
    // Held: an attribute read may replace the field while we walk it.
    Ref gnrs = Ref::borrow(or_none(as_bill(self)->gnrs));
    if (gnrs.get() == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
        return -1;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(gnrs.get()); ++i) {
        Ref day = Ref::borrow(PyList_GET_ITEM(gnrs.get(), i));
        Ref subs = day_subs(day.get());
        if (!subs) return -1;
        int r = walk_subs(subs.get(), visit);
        if (r) return r;
    }
    return 0;
}

bool is_nr(PyObject* nr, const char* text) { return PyUnicode_CheckExact(nr) && PyUnicode_EqualToUTF8(nr, text); }

int is_pseudo_entry(PyObject* entry) {
    if (Py_IS_TYPE(entry, &SubType)) {
        // nr is a str or None, location a plain number: nothing here runs Python code.
        Sub* s = as_sub(entry);
        PyObject* nr = or_none(s->nr);
        if (is_nr(nr, "88192") || is_nr(nr, "88194")) return 1;
        std::uint32_t location = dizi::load_le32(s->data + sub_layout::location);
        return location > 390000000u && location < 470000000u && is_nr(nr, "99980");
    }
    Ref nr = attr(entry, model_names.nr);
    if (!nr) return -1;
    int r = compare(nr.get(), model_names.nr_88192, Py_EQ);
    if (r) return r;
    r = compare(nr.get(), model_names.nr_88194, Py_EQ);
    if (r) return r;
    // Each test reads its attribute anew and the first that fails ends it.
    Ref location = attr(entry, model_names.location);
    if (!location) return -1;
    r = compare(location.get(), model_names.location_low, Py_GT);
    if (r <= 0) return r;
    location = attr(entry, model_names.location);
    if (!location) return -1;
    r = compare(location.get(), model_names.location_high, Py_LT);
    if (r <= 0) return r;
    nr = attr(entry, model_names.nr);
    if (!nr) return -1;
    return compare(nr.get(), model_names.nr_99980, Py_EQ);
}

int has_asv_entry(PyObject* entry) {
    if (Py_IS_TYPE(entry, &SubType)) {
        return dizi::load_le32(as_sub(entry)->data + sub_layout::asv) != 0;
    }
    Ref asv = attr(entry, model_names.asv);
    if (!asv) return -1;
    return PyObject_IsTrue(asv.get());
}

// A cached answer: returned when known, else determined by `determine` over
// the fee entries and stored. A failed determination stores nothing.
PyObject* cached_answer(PyObject* self, unsigned char value_bit, unsigned char known_bit, int (*determine)(PyObject*)) {
    unsigned char flags = flag_byte(self);
    if (flags & known_bit) return dizi::boolean(flags & value_bit).release();
    int answer = any_entry(self, determine);
    if (answer < 0) return nullptr;
    cache_answer(self, value_bit, known_bit, answer != 0);
    return dizi::boolean(answer != 0).release();
}

}  // namespace

void bill_store_is_skt(PyObject* self, bool value) noexcept {
    cache_answer(self, bill_flags::skt, bill_flags::skt_known, value);
}

PyObject* bill_get_is_tsvg(PyObject* self, void*) {
    return own_number(self, n_tsvg_code, model_names.tsvg_code).release();
}

PyObject* bill_get_is_hzv(PyObject* self, void*) {
    Ref adt_code = own_number(self, n_adt_code, model_names.adt_code);
    if (!adt_code) return nullptr;
    Ref hzv_types = dizi::lookup_global(model_globals, model_names.hzv_types);
    if (!hzv_types) return nullptr;
    int member = PySequence_Contains(hzv_types.get(), adt_code.get());
    if (member < 0) return nullptr;
    return dizi::boolean(member != 0).release();
}

PyObject* bill_get_is_hzv_pseudo_gnr(PyObject* self, void*) {
    return cached_answer(self, bill_flags::pseudo_gnr, bill_flags::pseudo_gnr_known, is_pseudo_entry);
}

PyObject* bill_get_has_asv(PyObject* self, void*) {
    return cached_answer(self, bill_flags::asv, bill_flags::asv_known, has_asv_entry);
}

PyObject* bill_get_is_skt(PyObject* self, void*) {
    unsigned char flags = flag_byte(self);
    if (flags & bill_flags::skt_known) return dizi::boolean(flags & bill_flags::skt).release();
    Ref cost_object = own_number(self, n_cost_object, model_names.cost_object);
    if (!cost_object) return nullptr;
    Ref iknr = dizi::lookup_global(model_globals, model_names.skt_indicating_iknr);
    if (!iknr) return nullptr;
    int member = PySequence_Contains(iknr.get(), cost_object.get());
    if (member < 0) return nullptr;
    bill_store_is_skt(self, member != 0);
    return dizi::boolean(member != 0).release();
}

int bill_set_is_skt(PyObject* self, PyObject* value, void*) {
    if (value == nullptr) return dizi::raise_cannot_delete();
    int truth = PyObject_IsTrue(value);
    if (truth < 0) return -1;
    bill_store_is_skt(self, truth != 0);
    return 0;
}

PyObject* bill_is_tsvg_with_special_codes(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) {
    PyObject* codes;
    if (!dizi::bind_one_argument("is_tsvg_with_special_codes", "current_region_special_codes", args, nargs, kwnames,
                                 codes)) {
        return nullptr;
    }
    if (!dizi::check_exact_arg(codes, &PyDict_Type, "current_region_special_codes", false)) return nullptr;
    Ref tsvg_code = own_number(self, n_tsvg_code, model_names.tsvg_code);
    if (!tsvg_code) return nullptr;
    int tsvg = PyObject_IsTrue(tsvg_code.get());
    if (tsvg < 0) return nullptr;
    if (tsvg) Py_RETURN_TRUE;
    int found = any_entry(self, [codes](PyObject* entry) {
        Ref nr = Py_IS_TYPE(entry, &SubType) ? Ref::borrow(or_none(as_sub(entry)->nr))
                                             : attr(entry, model_names.nr);
        if (!nr) return -1;
        return PyDict_Contains(codes, nr.get());
    });
    if (found < 0) return nullptr;
    return dizi::boolean(found != 0).release();
}

}  // namespace formats
