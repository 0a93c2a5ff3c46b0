// Container: one record of a KVDT file, its record type, the line that opened
// it and the (field identifier, content) pairs it keeps.
#include <cstddef>
#include <utility>

#include "args.hpp"
#include "convert.hpp"
#include "fields.hpp"
#include "function.hpp"
#include "module_support.hpp"
#include "pickle_form.hpp"
#include "state.hpp"
#include "semantics.hpp"

namespace kvdt {

namespace {

// An unchecked cast: the object must be a Container or an instance of a subclass.
Container* as_container(PyObject* o) { return reinterpret_cast<Container*>(o); }

// These descriptors tie each Python name to its kind and place in the struct. The properties and
// the pickle form share them, so a changed member needs a change only here.
const dizi::Field start_line_field{"start_line", dizi::Kind::Int32, offsetof(Container, start_line)};
const dizi::Field start_hint_field{"start_hint", dizi::Kind::Str, offsetof(Container, start_hint)};
const dizi::Field data_field{"data", dizi::Kind::List, offsetof(Container, data)};

// The pickled state lists the fields by name.
const dizi::Field* const state_fields[] = {&data_field, &start_hint_field, &start_line_field};

// count must equal the length of state_fields, and field_list names the same fields in the same
// order. The written number is also among the accepted ones, so newly written pickles can be read
// back.
const dizi::PickleForm pickle_form{
    .type = &ContainerType,
    .fields = state_fields,
    .count = 3,
    .written = 0x240af23,
    .accepted = {0x240af23, 0xc1a89b7, 0x4ac7d6},
    .field_list = "data, start_hint, start_line",
    .unpickle_name = "__pyx_unpickle_Container",
    .module_dict = &module_dict,
};

constexpr const char* init_params[] = {"starterhint", "start_line"};
// Only the first parameter is required; an omitted start_line arrives in init_fields as a null
// pointer.
dizi::Signature init_signature("__init__", init_params, 1);

// The steps of __init__ after binding, in their order: the number first, then
// the record type, then the assignments; an out-of-range number fails last,
// after start_hint and data have been replaced.
bool init_fields(Container* self, PyObject* starterhint, PyObject* start_line) {
    // Stays empty when start_line was omitted, which the end of the function reads as 0.
    Ref number;
    if (start_line) {
        number = dizi::coerce_int_param(start_line, "start_line");
        if (!number) return false;
    }
    if (!dizi::check_exact_arg(starterhint, &PyUnicode_Type, "starterhint", false)) return false;
    dizi::assign_field(self->start_hint, starterhint);
    // A fresh list on every run, so calling __init__ again on an existing object drops its earlier
    // pairs.
    Ref data = Ref::steal(PyList_New(0));
    if (!data) return false;
    dizi::assign_field(self->data, std::move(data));
    if (!number) {
        self->start_line = 0;
        return true;
    }
    // 3000000000 is a valid Python int and passes the first step, but does not fit 32 bits and
    // fails only here.
    return dizi::to_int32(number.get(), self->start_line);
}

// Allocation without __init__: start_line 0, start_hint and data None.
PyObject* container_new(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    Container* c = as_container(self);
    c->start_line = 0;
    c->start_hint = Py_NewRef(Py_None);
    c->data = Py_NewRef(Py_None);
    return self;
}

int container_init(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    // tp_init receives a tuple and a dict; turning them into a vector lets this path share the
    // signature and init_fields with the vectorcall path.
    return dizi::with_vector_args(args, kwargs, [self](PyObject* const* a, Py_ssize_t n, PyObject* kw) -> int {
        PyObject* bound[2];
        if (!init_signature.bind(a, n, kw, bound)) return -1;
        return init_fields(as_container(self), bound[0], bound[1]) ? 0 : -1;
    });
}

// Untracked until it is complete; nothing outside can see it before.
Container* allocate() {
    // PyObject_GC_New does not zero the memory, so every member needs a value before the object
    // can be released.
    Container* c = PyObject_GC_New(Container, &ContainerType);
    if (c == nullptr) return nullptr;
    c->start_line = 0;
    c->start_hint = Py_NewRef(Py_None);
    c->data = Py_NewRef(Py_None);
    return c;
}

// Calling the class itself (subclasses go through tp_new and tp_init, since
// tp_vectorcall is not inherited): allocation and __init__ in one step.
PyObject* container_vectorcall(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    PyObject* bound[2];
    // Arguments are bound before anything is allocated, so a wrong call creates no object.
    if (!init_signature.bind(args, PyVectorcall_NARGS(nargsf), kwnames, bound)) return nullptr;
    Ref self = Ref::steal(reinterpret_cast<PyObject*>(allocate()));
    // If init_fields fails, the Ref drops the half-built object; container_dealloc copes because
    // untracking an untracked object does nothing.
    if (!self || !init_fields(as_container(self.get()), bound[0], bound[1])) return nullptr;
    PyObject_GC_Track(self.get());
    return self.release();
}

int container_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    // Only the list can be part of a reference cycle; start_hint is a str and refers to no other
    // object.
    Py_VISIT(as_container(self)->data);
    return 0;
}

int container_clear(PyObject* self) noexcept {
    // Leaves data null rather than None, which is why readers go through or_none.
    Py_CLEAR(as_container(self)->data);
    return 0;
}

void container_dealloc(PyObject* self) noexcept {
    // Must come before the members are cleared, or a collection started meanwhile could visit an
    // object that is half torn down.
    PyObject_GC_UnTrack(self);
    // Containers nested through their data lists are freed without deep recursion.
    Py_TRASHCAN_BEGIN(self, container_dealloc)
    Container* c = as_container(self);
    Py_CLEAR(c->start_hint);
    Py_CLEAR(c->data);
    // Freed through the actual type, which may be a subclass with its own tp_free.
    Py_TYPE(self)->tp_free(self);
    Py_TRASHCAN_END
}

// Builds the text from a list of pieces joined once at the end. A start_hint of "0101" with the
// pair ("3000", "12") gives "DataContainer(0101):", a line break and "3000 : 12"; with no pairs
// only the head remains.
PyObject* container_repr_impl(Container* self) {
    Ref newline = Ref::steal(PyUnicode_FromString("\n"));
    Ref separator = Ref::steal(PyUnicode_FromString(" : "));
    Ref parts = Ref::steal(PyList_New(0));
    if (!newline || !separator || !parts) return nullptr;
    // The pairs come first: a faulty data list fails before start_hint is read.
    Ref it = Ref::steal(PyObject_GetIter(or_none(self->data)));
    if (!it) return nullptr;
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        Ref key, value;
        if (!dizi::unpack_pair(item.get(), key, value)) return nullptr;
        Ref key_text = dizi::format_plain(key.get());
        if (!key_text) return nullptr;
        Ref value_text = dizi::format_plain(value.get());
        if (!value_text) return nullptr;
        if (PyList_Append(parts.get(), newline.get()) < 0 || PyList_Append(parts.get(), key_text.get()) < 0 ||
            PyList_Append(parts.get(), separator.get()) < 0 || PyList_Append(parts.get(), value_text.get()) < 0) {
            return nullptr;
        }
    }
    // PyIter_Next returns null both at the end and on an error, so only the error indicator shows
    // whether the loop finished.
    if (PyErr_Occurred()) return nullptr;
    Ref empty = Ref::steal(PyUnicode_New(0, 0));
    if (!empty) return nullptr;
    Ref body = Ref::steal(PyUnicode_Join(empty.get(), parts.get()));
    if (!body) return nullptr;
    Ref hint = Ref::borrow(or_none(self->start_hint));
    Ref hint_text = dizi::format_plain(hint.get());
    if (!hint_text) return nullptr;
    Ref head = Ref::steal(PyUnicode_FromFormat("DataContainer(%U):", hint_text.get()));
    if (!head) return nullptr;
    return PyUnicode_Concat(head.get(), body.get());
}

PyObject* container_repr(PyObject* self) noexcept { return container_repr_impl(as_container(self)); }

PyMethodDef container_methods[] = {
    dizi::reduce_def<pickle_form>(),
    dizi::setstate_def<pickle_form>(),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef container_getset[] = {
    dizi::getset(start_line_field, "start_line: 'long'"),
    dizi::getset(start_hint_field, "start_hint: str"),
    dizi::getset(data_field, "data: list"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// A function implementation receives no pickle form, so this shim supplies the one for Container.
PyObject* unpickle_shim(dizi::Function*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return dizi::pickle_unpickle(pickle_form, args, nargs, kwnames);
}

}  // namespace

// The immutable flag stops Python code from changing class attributes, while subclassing stays
// allowed. Plain calls use tp_vectorcall and subclasses tp_new with tp_init, so a change to
// construction has to be made on both paths.
PyTypeObject ContainerType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "kvdt_ingest.Container",
    .tp_basicsize = sizeof(Container),
    .tp_dealloc = container_dealloc,
    .tp_repr = container_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    .tp_doc = "Container(str starterhint: str, int start_line: int = 0)",
    .tp_traverse = container_traverse,
    .tp_clear = container_clear,
    .tp_methods = container_methods,
    .tp_getset = container_getset,
    .tp_init = container_init,
    .tp_new = container_new,
    .tp_vectorcall = container_vectorcall,
};

Ref new_container(PyObject* start_hint, Py_ssize_t start_line) {
    // Construction from C++ skips the argument binding, so the upper limit is tested here:
    // 2147483647 passes, 2147483648 raises OverflowError. start_hint must not be null.
    if (start_line > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C long");
        return Ref();
    }
    Ref data = Ref::steal(PyList_New(0));
    if (!data) return Ref();
    Container* c = PyObject_GC_New(Container, &ContainerType);
    if (c == nullptr) return Ref();
    c->start_line = static_cast<std::int32_t>(start_line);
    c->start_hint = Py_NewRef(start_hint);
    // Ownership of the list moves only after the allocation succeeded; until then the Ref frees it
    // on an early return.
    c->data = data.release();
    PyObject_GC_Track(c);
    return Ref::steal(reinterpret_cast<PyObject*>(c));
}

bool ready_container(PyObject* m) {
    // Readying fills in the type's own type and its inherited slots, so it has to happen before
    // any Container is created.
    if (PyType_Ready(&ContainerType) < 0) return false;
    return dizi::bind_global(m, "Container", reinterpret_cast<PyObject*>(&ContainerType));
}

Ref make_container_unpickler() {
    // The name must stay equal to unpickle_name in pickle_form, since pickles find this function
    // by its name.
    return dizi::new_function({.name = "__pyx_unpickle_Container", .qualname = "__pyx_unpickle_Container",
                               .impl = unpickle_shim},
                              module_name);
}

}  // namespace kvdt
