// The header-record handlers: "besa" and "rvsa" collect the practice header
// fields in the manager's header cache, "adt0" takes the file's quarter and
// software from its own fields and the doctors and sites from that cache.
#include <utility>

#include "convert.hpp"
#include "function.hpp"
#include "module_support.hpp"
#include "record_handlers.hpp"
#include "semantics.hpp"

namespace kvdt {

namespace {

using dizi::Function;

// All three signatures share this array, and its order decides what bind_args finds in bound[0]
// and bound[1].
constexpr const char* params[] = {"manager", "container"};
// The handler names here and those in the specs of bind_header_handlers are separate literals, so
// a rename has to touch both.
const dizi::Signature besa_signature("handle_besa", params, 2);
const dizi::Signature rvsa_signature("handle_rvsa", params, 2);
const dizi::Signature adt0_signature("handle_adt0", params, 2);

// Plain pointers that own no reference; a handler that needs a field of either object to outlive a
// change takes its own Ref.
struct Args {
    DataManager* manager;
    Container* container;
};

// The casts are reached only after check_handler_args has accepted both objects. On false, out is
// left unset and the handlers return nullptr at once.
bool bind_args(Function* fn, const dizi::Signature& sig, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames, Args& out) {
    PyObject* bound[2];
    if (!fn->bind(sig, args, nargs, kwnames, bound) || !check_handler_args(bound[0], bound[1])) return false;
    out = {reinterpret_cast<DataManager*>(bound[0]), reinterpret_cast<Container*>(bound[1])};
    return true;
}

// Replaces the cache instead of adding to it, so a second such record drops what was collected
// before.
PyObject* handle_besa(Function* fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    Args a;
    if (!bind_args(fn, besa_signature, args, nargs, kwnames, a)) return nullptr;
    // The record's own list: later "rvsa" records extend both.
    dizi::assign_field(a.manager->headercache, or_none(a.container->data));
    Py_RETURN_NONE;
}

// Extends the cached list in place, so a list must already be there, normally from handle_besa;
// with None in its place the call fails. The container's own list is only read, unless it is the
// cached one.
PyObject* handle_rvsa(Function* fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    Args a;
    if (!bind_args(fn, rvsa_signature, args, nargs, kwnames, a)) return nullptr;
    Ref cache = Ref::borrow(or_none(a.manager->headercache));
    if (cache.get() == Py_None) {
        raise_none_attribute("extend");
        return nullptr;
    }
    Ref data = Ref::borrow(or_none(a.container->data));
    if (PyList_Extend(cache.get(), data.get()) < 0) return nullptr;
    Py_RETURN_NONE;
}

// The first character of the "9204" value is the quarter, the rest the year.
bool read_quarter_field(PyObject* value, int32_t& year, int32_t& quarter) {
    if (value == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
        return false;
    }
    Py_ssize_t n = PyUnicode_GET_LENGTH(value);
    if (n == 0) {
        PyErr_SetString(PyExc_IndexError, "string index out of range");
        return false;
    }
    // For "12024" the first character "1" gives quarter 1 and the rest "2024" gives year 2024. The
    // quarter is written before the year is converted, so the caller may use the outputs only when
    // the result is true.
    Ref first = Ref::steal(PyUnicode_Substring(value, 0, 1));
    if (!first) return false;
    Ref number = int_of(first.get());
    if (!number || !dizi::to_int32(number.get(), quarter)) return false;
    Ref rest = Ref::steal(PyUnicode_Substring(value, 1, n));
    if (!rest) return false;
    number = int_of(rest.get());
    return number && dizi::to_int32(number.get(), year);
}

// {"name": text}
Ref doctor_entry(PyObject* text) {
    Ref entry = Ref::steal(PyDict_New());
    if (!entry || PyDict_SetItem(entry.get(), names.name, text) < 0) return Ref();
    return entry;
}

// The doctors and sites of the header cache as it stands now.
bool walk_header_cache(DataManager* manager, PyObject* doctors, PyObject* locations) {
    // The owned reference keeps this list alive for the whole walk, even if manager->headercache
    // is assigned anew meanwhile.
    Ref cache = Ref::borrow(or_none(manager->headercache));
    if (cache.get() == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
        return false;
    }
    // What the walk carries from field to field, which makes the order of the fields matter: 212
    // and 219 act on a later 211, and 201 on a later 203. The fields 212 "123", 219 "Dr.", 211 "X"
    // file {"name": "Dr. X"} under the number 123. A name that comes before its number is filed
    // under None.
    Ref curdoc = dizi::none(), curloc = dizi::none(), curtitle = dizi::none();
    Ref blank = Ref::steal(PyUnicode_FromString(" "));
    if (!blank) return false;
    // The size is read anew on each pass and each item is owned, so the index stays in bounds if
    // the list changes while a field is handled.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(cache.get()); ++i) {
        Ref item = Ref::steal(PyList_GetItemRef(cache.get(), i));
        if (!item) return false;
        Ref key, value;
        if (!typed_pair(item.get(), key, value)) return false;
        // The labels are written without a leading zero, because C++ would read 0212 as octal,
        // which is 138.
        switch (field_number(key.get())) {
            case 212:
                curdoc = int_of(value.get());
                if (!curdoc) return false;
                break;
            case 211: {
                Ref name;
                // None has to be ruled out first, as the length macro may only be used on a str.
                bool titled = curtitle.get() != Py_None && PyUnicode_GET_LENGTH(curtitle.get()) > 0;
                if (titled) {
                    Ref head = Ref::steal(PyUnicode_Concat(curtitle.get(), blank.get()));
                    if (!head) return false;
                    name = Ref::steal(PyUnicode_Concat(head.get(), value.get()));
                } else {
                    name = value.copy();
                }
                if (!name) return false;
                Ref entry = doctor_entry(name.get());
                // The number stays current after the name, so a second 211 without a new 212
                // replaces the entry just made.
                if (!entry || PyDict_SetItem(doctors, curdoc.get(), entry.get()) < 0) return false;
                // An empty title counts as none and stays pending.
                if (titled) curtitle = dizi::none();
                break;
            }
            case 219:
                // A new 212 does not clear the title; it waits for the next 211, and another 219
                // before that replaces it.
                curtitle = std::move(value);
                break;
            case 201:
                curloc = int_of(value.get());
                if (!curloc) return false;
                break;
            case 203:
                // Sites map straight to the text, unlike doctors, whose text is wrapped in a dict.
                if (PyDict_SetItem(locations, curloc.get(), value.get()) < 0) return false;
                break;
            default:
                break;
        }
    }
    return true;
}

// result[key].<method>(argument)
bool call_on_entry(DataManager* manager, PyObject* key, PyObject* method, PyObject* argument) {
    Ref entry = result_entry(manager, key);
    if (!entry) return false;
    // The method's return value is released at once; only whether the call raised counts.
    return static_cast<bool>(Ref::steal(PyObject_CallMethodOneArg(entry.get(), method, argument)));
}

// Reads the cache once, so header records handled later do not reach the result through this call.
// Nothing is rolled back on failure: a failing "0103" lookup leaves the new quarter and
// read_quarters in place, but doctors and locations untouched, since they are merged last.
PyObject* handle_adt0(Function* fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    Args a;
    if (!bind_args(fn, adt0_signature, args, nargs, kwnames, a)) return nullptr;
    const Names& n = names;
    DataManager* manager = a.manager;

    Ref data = record_dict(or_none(a.container->data), true);
    if (!data) return nullptr;
    Ref period = Ref::steal(PyObject_GetItem(data.get(), field_id(FieldId::f9204)));
    if (!period) return nullptr;
    int32_t year, quarter;
    if (!read_quarter_field(period.get(), year, quarter)) return nullptr;

    // Looked up by name on each call, so a rebound Quarter takes effect with the next record.
    Ref quarter_class = dizi::lookup_global(fn->closure, n.Quarter);
    if (!quarter_class) return nullptr;
    Ref year_number = Ref::steal(PyLong_FromLong(year));
    Ref quarter_number = Ref::steal(PyLong_FromLong(quarter));
    if (!year_number || !quarter_number) return nullptr;
    // The empty first slot belongs to PY_VECTORCALL_ARGUMENTS_OFFSET, which lets the callee
    // overwrite the element before the arguments for a while. The year goes first, although the
    // quarter leads in the text: "12024" becomes Quarter(2024, 1).
    PyObject* quarter_args[] = {nullptr, year_number.get(), quarter_number.get()};
    Ref quarter_obj = Ref::steal(
        PyObject_Vectorcall(quarter_class.get(), quarter_args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!quarter_obj) return nullptr;
    dizi::assign_field(manager->quarter, quarter_obj.get());

    // A fresh set replaces the stored one, so after several such records it holds the last quarter
    // only. Adding to it requires Quarter objects to be hashable.
    Ref read_quarters = Ref::steal(PySet_New(nullptr));
    if (!read_quarters || PySet_Add(read_quarters.get(), quarter_obj.get()) < 0) return nullptr;
    Ref result = result_dict(manager);
    if (!result || PyObject_SetItem(result.get(), n.read_quarters, read_quarters.get()) < 0) return nullptr;

    // Collected in separate dicts, so a bad field halfway through the cache leaves the doctors and
    // locations of the result as they were.
    Ref doctors = Ref::steal(PyDict_New());
    Ref locations = Ref::steal(PyDict_New());
    if (!doctors || !locations || !walk_header_cache(manager, doctors.get(), locations.get())) return nullptr;

    // meta["software"] and its add are found before the record's "0103".
    Ref meta = result_entry(manager, n.meta);
    if (!meta) return nullptr;
    Ref software = Ref::steal(PyObject_GetItem(meta.get(), n.software));
    if (!software) return nullptr;
    Ref add = Ref::steal(PyObject_GetAttr(software.get(), n.add));
    if (!add) return nullptr;
    Ref name = Ref::steal(PyObject_GetItem(data.get(), field_id(FieldId::f0103)));
    if (!name || !Ref::steal(PyObject_CallOneArg(add.get(), name.get()))) return nullptr;

    // The second update runs only if the first succeeded, so a failure there leaves the doctors
    // already merged.
    if (!call_on_entry(manager, n.doctors, n.update, doctors.get()) ||
        !call_on_entry(manager, n.locations, n.update, locations.get())) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

}  // namespace

bool bind_header_handlers(PyObject* m) {
        PyObject* globals = PyModule_GetDict(m);
    const dizi::Annotations annotations = {{"manager", "DataManager"}, {"container", "Container"}};
    const dizi::FunctionSpec specs[] = {
        {.name = "handle_besa",
         .qualname = "handle_besa",
         .impl = handle_besa,
         .doc = "handle_besa(DataManager manager: DataManager, Container container: Container)",
         .annotations = annotations},
        {.name = "handle_rvsa",
         .qualname = "handle_rvsa",
         .impl = handle_rvsa,
         .doc = "handle_rvsa(DataManager manager: DataManager, Container container: Container)",
         .annotations = annotations},
        {.name = "handle_adt0",
         .qualname = "handle_adt0",
         .impl = handle_adt0,
         .doc = "handle_adt0(DataManager manager: DataManager, Container container: Container)",
         .annotations = annotations},
    };
    // Stops at the first failure; handlers bound before it are not removed again.
    for (const dizi::FunctionSpec& spec : specs) {
        if (!dizi::bind_global(m, spec.name, dizi::new_function(spec, module_name, nullptr, globals))) return false;
    }
    return true;
}

}  // namespace kvdt
