/*
 * Implements a callable object that behaves like a Python function but runs a C++ implementation.
 * new_function fills the object from a spec, and a call enters through the vectorcall pointer,
 * which hands the arguments to impl together with the function object itself. The implementation
 * can then use Function::bind to sort the arguments into parameters and method_self to check the
 * instance. The type has to be readied before the first function is created. The objects take part
 * in garbage collection, so a new PyObject field also needs its place in traverse, clear, dealloc
 * and new_function.
 */
#include "function.hpp"

#include <cstddef>

#include "convert.hpp"

namespace dizi {

namespace {

Function* as_function(PyObject* o) { return reinterpret_cast<Function*>(o); }

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    Function* fn = as_function(self);
    // nargsf may carry the PY_VECTORCALL_ARGUMENTS_OFFSET flag in its top bit; the macro removes
    // it, so impl gets the plain count.
    return fn->impl(fn, args, PyVectorcall_NARGS(nargsf), kwnames);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    Function* fn = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(fn->module);
    Py_VISIT(fn->doc);
    Py_VISIT(fn->defaults);
    Py_VISIT(fn->annotations);
    Py_VISIT(fn->dict);
    Py_VISIT(fn->closure);
    return 0;
}

// name and qualname are left for the deallocator, because the repr, the pickling method and the
// error text of method_self use them without a null check.
int function_clear(PyObject* self) {
    Function* fn = as_function(self);
    Py_CLEAR(fn->module);
    Py_CLEAR(fn->doc);
    Py_CLEAR(fn->defaults);
    Py_CLEAR(fn->annotations);
    Py_CLEAR(fn->dict);
    Py_CLEAR(fn->closure);
    return 0;
}

void function_dealloc(PyObject* self) {
    // Untracking comes first, so that a collection started by the releases below does not traverse
    // a half-cleared object.
    PyObject_GC_UnTrack(self);
    Function* fn = as_function(self);
    function_clear(self);
    Py_CLEAR(fn->name);
    Py_CLEAR(fn->qualname);
    PyObject_GC_Del(self);
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    // Access through the class passes no instance and gives the function itself; access through an
    // instance gives a bound method that puts obj in front of the arguments.
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

PyObject* get_str(PyObject* field) { return Py_NewRef(field); }

int set_str(PyObject*& field, PyObject* value, const char* what) {
    // A null value means the attribute is being deleted, which gets the same error as a wrong
    // type. Subclasses of str are accepted.
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    assign_field(field, value);
    return 0;
}

PyObject* fn_get_name(PyObject* self, void*) { return get_str(as_function(self)->name); }
int fn_set_name(PyObject* self, PyObject* v, void*) { return set_str(as_function(self)->name, v, "__name__"); }
PyObject* fn_get_qualname(PyObject* self, void*) { return get_str(as_function(self)->qualname); }
int fn_set_qualname(PyObject* self, PyObject* v, void*) {
    return set_str(as_function(self)->qualname, v, "__qualname__");
}

PyObject* fn_get_doc(PyObject* self, void*) { return Py_NewRef(as_function(self)->doc); }
int fn_set_doc(PyObject* self, PyObject* v, void*) {
    // Deleting the attribute stores None, so the field does not become null and the getter can
    // return it unchecked.
    assign_field(as_function(self)->doc, v ? v : Py_None);
    return 0;
}

PyObject* fn_get_module(PyObject* self, void*) { return Py_NewRef(as_function(self)->module); }
int fn_set_module(PyObject* self, PyObject* v, void*) {
    assign_field(as_function(self)->module, v ? v : Py_None);
    return 0;
}

PyObject* fn_get_defaults(PyObject* self, void*) { return Py_NewRef(as_function(self)->defaults); }
// No function of these modules has keyword-only parameters.
PyObject* fn_get_kwdefaults(PyObject*, void*) { Py_RETURN_NONE; }

PyObject* fn_get_annotations(PyObject* self, void*) { return Py_NewRef(as_function(self)->annotations); }
int fn_set_annotations(PyObject* self, PyObject* v, void*) {
    // Deletion is refused like a wrong type, while subclasses of dict pass.
    if (v == nullptr || !PyDict_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    assign_field(as_function(self)->annotations, v);
    return 0;
}

// Pickles by reference, like a Python function: the pickler looks the
// qualified name up in __module__.
PyObject* function_reduce(PyObject* self, PyObject*) { return Py_NewRef(as_function(self)->qualname); }

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// An entry without a setter is read-only. For __defaults__ this matters: Function::bind reads the
// field with unchecked tuple macros and relies on it being None or the tuple given at creation.
PyGetSetDef function_getset[] = {
    {"__name__", fn_get_name, fn_set_name, nullptr, nullptr},
    {"__qualname__", fn_get_qualname, fn_set_qualname, nullptr, nullptr},
    {"__doc__", fn_get_doc, fn_set_doc, nullptr, nullptr},
    {"__module__", fn_get_module, fn_set_module, nullptr, nullptr},
    {"__defaults__", fn_get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", fn_get_kwdefaults, nullptr, nullptr, nullptr},
    {"__annotations__", fn_get_annotations, fn_set_annotations, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// PyVarObject_HEAD_INIT ends in its own comma, hence none after it. The METHOD_DESCRIPTOR flag
// lets the interpreter call obj.m(x) with obj as args[0] without creating a bound method; this is
// valid only because function_descr_get binds in just that way. tp_dictoffset lets the generic
// __dict__ accessors find the dict field and create the dict on first use.
PyTypeObject FunctionType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "binding_function",
    .tp_basicsize = sizeof(Function),
    .tp_dealloc = function_dealloc,
    .tp_vectorcall_offset = offsetof(Function, vectorcall),
    .tp_repr = function_repr,
    .tp_call = PyVectorcall_Call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE,
    .tp_traverse = function_traverse,
    .tp_clear = function_clear,
    .tp_methods = function_methods,
    .tp_getset = function_getset,
    .tp_descr_get = function_descr_get,
    .tp_dictoffset = offsetof(Function, dict),
};

PyObject* method_self(const Function* fn, PyTypeObject* type, PyObject* const* args, Py_ssize_t nargs) {
    // The function can also be called through its class, with no argument or with an object of
    // another type, so neither is taken for granted. The result is borrowed from args.
    if (nargs < 1) {
        PyErr_Format(PyExc_TypeError, "unbound method %U() needs an argument", fn->qualname);
        return nullptr;
    }
    if (!check_instance_arg(args[0], type, "self")) return nullptr;
    return args[0];
}

bool ready_function_type() { return PyType_Ready(&FunctionType) == 0; }

// Values from __defaults__ are borrowed from the function object, so they stay valid while it
// keeps its tuple. An optional parameter that no default covers remains nullptr, and the
// implementation has to handle that.
bool Function::bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** out) const {
    if (!sig.bind(args, nargs, kwnames, out)) return false;
    if (defaults == Py_None) return true;
    Py_ssize_t ndef = PyTuple_GET_SIZE(defaults);
    // Defaults belong to the last parameters: with 4 parameters and 2 defaults first is 2, so
    // out[2] takes entry 0 and out[3] entry 1. If the tuple is longer than the parameter list
    // first is negative, and the surplus entries at its front are skipped: 3 parameters and 5
    // defaults give -2, so out[0] takes entry 2.
    Py_ssize_t first = sig.count() - ndef;
    for (Py_ssize_t i = first < 0 ? 0 : first; i < sig.count(); ++i) {
        if (out[i] == nullptr) out[i] = PyTuple_GET_ITEM(defaults, i - first);
    }
    return true;
}

Ref new_function(const FunctionSpec& spec, PyObject* module_name, PyObject* defaults, PyObject* closure) {
    Ref annotations = Ref::steal(PyDict_New());
    if (!annotations) return Ref();
    // Annotations are stored as strings, as Python does under "from __future__ import
    // annotations"; nothing evaluates them here.
    for (const auto& [param, text] : spec.annotations) {
        Ref value = Ref::steal(PyUnicode_FromString(text));
        if (!value || PyDict_SetItemString(annotations.get(), param, value.get()) < 0) return Ref();
    }
    Ref name = Ref::steal(PyUnicode_InternFromString(spec.name));
    Ref qualname = Ref::steal(PyUnicode_FromString(spec.qualname));
    Ref doc = spec.doc ? Ref::steal(PyUnicode_FromString(spec.doc)) : none();
    // The steps that can fail come before the allocation, so a partly filled function never
    // reaches function_dealloc.
    if (!name || !qualname || !doc) return Ref();

    // PyObject_GC_New sets up only the object header. The other fields hold garbage until
    // assigned, so each one must be written below, the null ones included.
    Function* fn = PyObject_GC_New(Function, &FunctionType);
    if (fn == nullptr) return Ref();
    fn->vectorcall = function_vectorcall;
    fn->impl = spec.impl;
    fn->name = name.release();
    fn->qualname = qualname.release();
    fn->module = Py_NewRef(module_name);
    fn->doc = doc.release();
    fn->defaults = Py_NewRef(defaults ? defaults : Py_None);
    fn->annotations = annotations.release();
    fn->dict = nullptr;
    fn->closure = Py_XNewRef(closure);
    // Tracking comes last, since from here on the collector may traverse the object and read its
    // fields.
    PyObject_GC_Track(fn);
    return Ref::steal(reinterpret_cast<PyObject*>(fn));
}

bool set_type_attribute(PyTypeObject* type, const char* name, PyObject* value) {
    // Static types are immutable to Python code; the module changes its own
    // types while it starts and then tells the runtime about it.
    Ref dict = Ref::steal(PyType_GetDict(type));
    // Writing to the dict goes around the type's own setattr, which refuses static types. It also
    // leaves the C slots alone: a "__repr__" stored this way would not change what repr() calls.
    if (!dict || PyDict_SetItemString(dict.get(), name, value) < 0) return false;
    // Drops the attribute lookups cached for the type and its subclasses; without it a lookup
    // could still return the replaced value.
    PyType_Modified(type);
    return true;
}

}  // namespace dizi
