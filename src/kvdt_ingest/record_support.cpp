// What the record handlers share: their names, made once, and the few
// conversions and messages that header and case records have in common.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <utility>

#include "convert.hpp"
#include "module_support.hpp"
#include "record_handlers.hpp"
#include "semantics.hpp"

namespace kvdt {

Names names{};
Keywords keywords{};
CaseGlobals case_globals;

namespace {

// Order must match FieldId, since the enum value is the index here: f3101 is 3 and so is "3101".
constexpr const char* field_texts[] = {
    "0103", "9204", "3000", "3101", "3102", "3103", "3107", "3109", "3110", "3112", "3113", "3114", "3119",
    "4103", "4106", "4109", "4111", "4115", "4131", "4132", "4134", "4207", "4218", "4239", "4242",
};
// Catches a differing count only; two swapped entries would still compile and give handlers the
// wrong field.
static_assert(std::size(field_texts) == static_cast<std::size_t>(FieldId::count));
// Indexed by FieldId; each entry is an owned reference, null until make_handler_names has run.
PyObject* field_strs[std::size(field_texts)] = {};

// Field number to FieldId, -1 elsewhere; filled with the names.
signed char slots_by_number[10000];

// A filled slot is kept, so a repeated start-up does not build a second tuple. The slot is set
// only once the tuple is complete; after a failure it stays null and the partly filled tuple is
// released.
bool make_keywords(PyObject*& slot, std::initializer_list<const char*> words) {
    if (slot) return true;
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(words.size())));
    if (!tuple) return false;
    Py_ssize_t i = 0;
    for (const char* word : words) {
        PyObject* name = PyUnicode_InternFromString(word);
        if (!name) return false;
        // The tuple takes over the reference to the name, so it is not released here.
        PyTuple_SET_ITEM(tuple.get(), i++, name);
    }
    slot = tuple.release();
    return true;
}

}  // namespace

bool make_names() {
#define KVDT_NAME_ENTRY(field, value) {&Names::field, value},
    static const dizi::Constant<Names> entries[] = {KVDT_NAMES(KVDT_NAME_ENTRY)};
#undef KVDT_NAME_ENTRY
    if (!dizi::make_constants(names, entries)) return false;
#define KVDT_MAKE_KEYWORDS(field, ...) make_keywords(keywords.field, {__VA_ARGS__}) &&
    if (!(KVDT_KEYWORDS(KVDT_MAKE_KEYWORDS) true)) return false;
#undef KVDT_MAKE_KEYWORDS
    std::fill(std::begin(slots_by_number), std::end(slots_by_number), static_cast<signed char>(-1));
    for (std::size_t i = 0; i < std::size(field_texts); ++i) {
        if (field_strs[i] == nullptr && (field_strs[i] = PyUnicode_InternFromString(field_texts[i])) == nullptr) {
            return false;
        }
        slots_by_number[field_number(field_strs[i])] = static_cast<signed char>(i);
    }
    return true;
}

// The result is null before make_handler_names, and FieldId::count must not be passed, as it lies
// one past the end.
PyObject* field_id(FieldId id) { return field_strs[static_cast<int>(id)]; }

// Accepts field_number's result unchecked: -1 is passed on instead of indexing before the table,
// and 0 to 9999 fit its 10000 entries. Larger numbers must not be passed.
int field_slot(int number) noexcept { return number < 0 ? -1 : slots_by_number[number]; }

// Sets no exception, so -1 is an ordinary answer. "0103" builds up as 0, 1, 10, 103; the fixed
// length of four keeps numbers unique although the leading zero is lost.
int field_number(PyObject* key) noexcept {
    // The ASCII test also guarantees one byte per character, which the direct read below depends
    // on.
    if (!PyUnicode_CheckExact(key) || PyUnicode_GET_LENGTH(key) != 4 || !PyUnicode_IS_ASCII(key)) return -1;
    const Py_UCS1* s = PyUnicode_1BYTE_DATA(key);
    int number = 0;
    for (int i = 0; i < 4; ++i) {
        if (s[i] < '0' || s[i] > '9') return -1;
        number = number * 10 + (s[i] - '0');
    }
    return number;
}

// The types are checked only after unpacking succeeds. If a check fails, key and value already
// hold the items, so callers must use them only on true.
bool typed_pair(PyObject* item, Ref& key, Ref& value) {
    return dizi::unpack_pair(item, key, value) && dizi::check_attribute(key.get(), &PyUnicode_Type) &&
           dizi::check_attribute(value.get(), &PyUnicode_Type);
}

// Data must be a list or None, because the size macro in the loop does not check the type. An
// empty list gives an empty dict.
Ref record_dict(PyObject* data, bool typed) {
    if (data == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
        return Ref();
    }
    // Keeps the list alive while unpacking runs foreign code that might drop the last other
    // reference to it.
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
        // Fails with TypeError for an unhashable key, possible when pairs are untyped. A repeated
        // id keeps its first position: 3101=A, 3102=B, 3101=C gives 3101=C, 3102=B.
        if (PyDict_SetItem(result.get(), key.get(), value.get()) < 0) return Ref();
    }
    return result;
}

namespace {

// Plain ASCII digits, short enough for a 64-bit value.
bool plain_number(PyObject* text, long long& out) {
    if (!PyUnicode_CheckExact(text) || !PyUnicode_IS_ASCII(text)) return false;
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    // Eighteen digits reach at most 10^18 - 1, below the 64-bit limit of about 9.22 * 10^18, so
    // the loop cannot overflow. Empty text is refused so that the runtime raises its own
    // ValueError.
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

// Field texts repeat (site and doctor numbers, counts, codes), and a read
// shares the equal texts of a file, so the int of a plain number is kept per
// str object: a text met again makes no new int. Each slot owns its text, so
// a pointer in it is never that of another object.
class PlainNumbers {
public:
    // Sets `number` to the int of `text`, or leaves it empty when `text` is
    // no plain number; false with an error set.
    bool get(PyObject* text, Ref& number) {
        std::size_t slot = (reinterpret_cast<std::uintptr_t>(text) >> 4) % slots;
        if (texts_[slot] == text) {
            number = Ref::borrow(numbers_[slot]);
            return true;
        }
        long long v;
        if (!plain_number(text, v)) return true;
        number = Ref::steal(PyLong_FromLongLong(v));
        if (!number) return false;
        dizi::assign_field(texts_[slot], text);
        dizi::assign_field(numbers_[slot], number.get());
        return true;
    }

private:
    static constexpr std::size_t slots = 256;
    // Owned for the life of the process (plain pointers: no destructor may
    // run after the interpreter is gone).
    PyObject* texts_[slots] = {};
    PyObject* numbers_[slots] = {};
};

PlainNumbers plain_numbers;

}  // namespace

Ref int_of(PyObject* value) {
    Ref number;
    if (!plain_numbers.get(value, number) || number) return number;
    return Ref::steal(PyNumber_Long(value));
}

Ref int_base10(PyObject* value) {
    Ref number;
    if (!plain_numbers.get(value, number) || number) return number;
    if (PyUnicode_Check(value)) return Ref::steal(PyLong_FromUnicodeObject(value, 10));
    // Anything else as int() itself takes it with an explicit base.
    return Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyLong_Type), "Oi", value, 10));
}

// Works in two passes, since a new str needs its length and widest character up front. Text must
// be a str, as the macros do not check. "a1b2" gives "12"; "½" is kept only with numeric set.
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
    // With nothing kept, both arguments are 0 and the result is the empty str.
    Ref result = Ref::steal(PyUnicode_New(count, maxchar));
    if (!result) return Ref();
    // The result can be narrower than the source: "€1" is stored in two bytes per character, the
    // kept "1" in one, so writing needs its own kind.
    const int out_kind = PyUnicode_KIND(result.get());
    void* out = PyUnicode_DATA(result.get());
    for (Py_ssize_t i = 0, j = 0; i < n; ++i) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (keep(ch)) PyUnicode_WRITE(out_kind, out, j++, ch);
    }
    return result;
}

Ref call_one(PyObject* callable, PyObject* argument) {
    // The spare first element backs the offset flag, which lets the callee overwrite it for a
    // moment, for instance to put self in front without copying the arguments.
    PyObject* args[] = {nullptr, argument};
    return Ref::steal(PyObject_Vectorcall(callable, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

bool append_to(PyObject* target, PyObject* item) {
    if (PyList_CheckExact(target)) return PyList_Append(target, item) == 0;
    return static_cast<bool>(Ref::steal(PyObject_CallMethodOneArg(target, names.append, item)));
}

Ref result_dict(DataManager* manager) {
    // Holds its own reference, so the dictionary outlives a change of the manager's attribute
    // during the caller's work.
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
    // Looked up at each use: the result may be any exact dict, an object's
    // __dict__ among them, whose changes the runtime does not always report.
    PyObject* found = nullptr;
    const int present = PyDict_GetItemRef(result.get(), key, &found);
    if (present == 0) PyErr_SetObject(PyExc_KeyError, key);
    return Ref::steal(found);
}

void raise_none_attribute(const char* name) { dizi::raise_none_attribute(name); }

bool log_warning(PyObject* globals, PyObject* text) {
    Ref logger = dizi::lookup_global(globals, names.parsinglogger);
    if (!logger) return false;
    return static_cast<bool>(Ref::steal(PyObject_CallMethodOneArg(logger.get(), names.warning, text)));
}

// Has to pass before the arguments are cast to their structs. A wrong manager is reported first,
// and the container is then not looked at.
bool check_handler_args(PyObject* manager, PyObject* container) {
    return dizi::check_instance_arg(manager, &DataManagerType, "manager") &&
           dizi::check_instance_arg(container, &ContainerType, "container");
}

}  // namespace kvdt
