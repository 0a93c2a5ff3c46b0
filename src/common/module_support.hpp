// Module start-up pieces shared by both modules: the create step, the
// generic checks, absolute imports and module-global lookups.
#pragma once

#include <cstdint>
#include <initializer_list>
#include "ref.hpp"

namespace dizi {

// The one module object of a process. The module refuses a second
// interpreter and re-initialisation, and hands out the same object on a
// second import.
struct ModuleSingleton {
    const char* short_name;  // for messages
    PyObject* module = nullptr;
};

// Py_mod_create: the module object from the import spec.
PyObject* create_module(PyObject* spec, ModuleSingleton& singleton);

// Start of Py_mod_exec. Returns 1 when `module` is already initialised (the
// exec step has nothing to do), 0 to go on, -1 with an exception set.
int begin_exec(PyObject* module, ModuleSingleton& singleton);
// After a failed start-up: a later import starts over.
void abandon_exec(ModuleSingleton& singleton);

// Registers `module` under `dotted_name` in sys.modules unless a module is
// registered there already.
bool register_module(PyObject* module, const char* dotted_name);

// module.name = value
bool bind_global(PyObject* module, const char* name, PyObject* value);
inline bool bind_global(PyObject* module, const char* name, const Ref& value) {
    return value && bind_global(module, name, value.get());
}

// Absolute import of a module, bound under its own name when `bind` is set.
Ref import_module(const char* name);
// from <module_name> import <names...>, each bound in `module` under its own
// name; a missing name raises ImportError "cannot import name %S".
bool import_names(PyObject* module, const char* module_name, std::initializer_list<const char*> names);

// Looks a module global up at call time: the module's dict, then the
// built-ins, else NameError.
Ref lookup_global(PyObject* module_dict, PyObject* name);

// Interned str for a name known at compile time (empty on failure).
inline Ref intern(const char* text) { return Ref::steal(PyUnicode_InternFromString(text)); }

}  // namespace dizi
