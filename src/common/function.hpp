// A function object implemented in C++ that looks and binds like a function
// written in Python: it carries __name__, __qualname__, __module__, __doc__,
// __defaults__ and __annotations__, and binds to the instance when stored in
// a class. Calls go through vectorcall; a bound call allocates nothing.
#pragma once

#include <initializer_list>
#include <utility>
#include "args.hpp"

namespace dizi {

struct Function;
// `args` holds the positional arguments (self first for a method), followed
// by the keyword values named by `kwnames`.
using FunctionImpl = PyObject* (*)(Function* fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    FunctionImpl impl;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* defaults;     // tuple or None
    PyObject* annotations;  // dict
    PyObject* dict;         // lazily created __dict__
    PyObject* closure;      // state the implementation carries, or nullptr

    // Binds like a Python function: parameters left unbound take the values of
    // __defaults__, aligned to the last parameters. `out` gets borrowed references.
    bool bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
              PyObject** out) const;
};

extern PyTypeObject FunctionType;

// The instance a method's function object was called on (args[0]), checked
// against the type the method belongs to; nullptr with TypeError otherwise.
PyObject* method_self(const Function* fn, PyTypeObject* type, PyObject* const* args, Py_ssize_t nargs);

// Readies the type; call once from each module's exec step.
bool ready_function_type();

using Annotations = std::initializer_list<std::pair<const char*, const char*>>;

struct FunctionSpec {
    const char* name;
    const char* qualname;
    FunctionImpl impl;
    const char* doc = nullptr;  // nullptr: None
    Annotations annotations = {};
};

// A new function object of module `module_name`; `defaults` (tuple) and
// `closure` may be nullptr.
Ref new_function(const FunctionSpec& spec, PyObject* module_name, PyObject* defaults = nullptr,
                 PyObject* closure = nullptr);

// Sets an attribute of one of the module's own static types while the module
// starts (e.g. a function object replacing the method of the same name).
bool set_type_attribute(PyTypeObject* type, const char* name, PyObject* value);

}  // namespace dizi
