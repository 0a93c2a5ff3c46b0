/*
 * Carries an extension module through start-up and serves its global lookups afterwards.
 * create_module builds a bare module from the import spec or hands back the one already
 * initialised; begin_exec then claims the ModuleSingleton they share, and abandon_exec gives it up
 * if the rest of start-up fails. The import, binding and interning helpers fill the module's
 * attributes and the constant slots in between. Failures come back as null, false, -1 or an empty
 * Ref with a Python exception set, so callers only pass them on.
 */
#include "module_support.hpp"

namespace dizi {

namespace {

// The current interpreter's id, or -1 with ImportError set when another
// interpreter holds the module.
std::int64_t current_interpreter(const ModuleSingleton& singleton) {
    std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (current == -1) return -1;
    // A stored -1 means that no start-up holds the module, so whichever interpreter asks passes.
    // With 0 stored, interpreter 0 passes and interpreter 1 gets the ImportError.
    if (singleton.interpreter != -1 && singleton.interpreter != current) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per "
                        "process.");
        return -1;
    }
    return current;
}

// False means that the warning became an exception, as under a warnings filter set to "error", and
// start-up has to stop. A warning that is merely shown counts as success.
bool warn_if_runtime_differs(const char* short_name) {
    constexpr int built_major = 3, built_minor = 13;
    // Py_Version holds one part per byte from the top: 0x030D01F0 gives 3 here and 0x0D, which is
    // 13, on the next line.
    int major = static_cast<int>((Py_Version >> 24) & 0xff);
    int minor = static_cast<int>((Py_Version >> 16) & 0xff);
    if (major == built_major && minor == built_minor) return true;
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "compile time version %d.%d of module '%.100s' does not match runtime version %d.%d",
                            built_major, built_minor, short_name, major, minor) == 0;
}

// Copies spec.<attr> to module.<target> where the import spec gives it.
bool copy_spec_attribute(PyObject* spec, PyObject* moddict, const char* attr, const char* target,
                         bool allow_none) {
    Ref value;
    {
        PyObject* v = nullptr;
        if (PyObject_GetOptionalAttrString(spec, attr, &v) < 0) return false;
        value = Ref::steal(v);
    }
    if (!value || (!allow_none && value.get() == Py_None)) return true;
    return PyDict_SetItemString(moddict, target, value.get()) == 0;
}

}  // namespace

PyObject* create_module(PyObject* spec, ModuleSingleton& singleton) {
    if (current_interpreter(singleton) == -1) return nullptr;
    // A repeated import gets the same object with a reference of its own, so begin_exec recognises
    // it and skips start-up.
    if (singleton.module) return Py_NewRef(singleton.module);
    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    PyObject* moddict = PyModule_GetDict(module.get());
    // None is skipped for __path__ alone, because the mere presence of that attribute makes the
    // import system treat a module as a package.
    if (!copy_spec_attribute(spec, moddict, "loader", "__loader__", true) ||
        !copy_spec_attribute(spec, moddict, "origin", "__file__", true) ||
        !copy_spec_attribute(spec, moddict, "parent", "__package__", true) ||
        !copy_spec_attribute(spec, moddict, "submodule_search_locations", "__path__", false)) {
        return nullptr;
    }
    return module.release();
}

int begin_exec(PyObject* module, ModuleSingleton& singleton) {
    if (singleton.module) {
        if (singleton.module == module) return 1;
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.",
                     singleton.short_name);
        return -1;
    }
    // Both checks come before the singleton is written, so a refusal here leaves it unclaimed and
    // needs no abandon_exec.
    std::int64_t current = current_interpreter(singleton);
    if (current == -1 || !warn_if_runtime_differs(singleton.short_name)) return -1;
    singleton.interpreter = current;
    singleton.module = Py_NewRef(module);
    return 0;
}

void abandon_exec(ModuleSingleton& singleton) {
    Py_CLEAR(singleton.module);
    singleton.interpreter = -1;
}

bool register_module(PyObject* module, const char* dotted_name) {
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    PyObject* existing = nullptr;
    int found = PyDict_GetItemStringRef(modules, dotted_name, &existing);
    Ref existing_ref = Ref::steal(existing);
    if (found < 0) return false;
    if (found > 0) return true;
    return PyDict_SetItemString(modules, dotted_name, module) == 0;
}

bool bind_global(PyObject* module, const char* name, PyObject* value) {
    return PyObject_SetAttrString(module, name, value) == 0;
}

Ref import_module(const char* name) {
    Ref n = Ref::steal(PyUnicode_FromString(name));
    if (!n) return Ref();
    // Level 0 makes the import absolute. Without a from-list, a dotted name yields its top
    // package: "json.decoder" returns json.
    return Ref::steal(PyImport_ImportModuleLevelObject(n.get(), nullptr, nullptr, nullptr, 0));
}

bool import_names(PyObject* module, const char* module_name, std::initializer_list<const char*> names) {
    Ref modname = Ref::steal(PyUnicode_FromString(module_name));
    Ref fromlist = Ref::steal(PyList_New(0));
    if (!modname || !fromlist) return false;
    for (const char* name : names) {
        Ref n = Ref::steal(PyUnicode_FromString(name));
        if (!n || PyList_Append(fromlist.get(), n.get()) < 0) return false;
    }
    // With names in the from-list the import returns the module that was asked for, not its top
    // package, and also tries to load missing names as submodules of a package.
    Ref imported = Ref::steal(
        PyImport_ImportModuleLevelObject(modname.get(), PyModule_GetDict(module), nullptr, fromlist.get(), 0));
    if (!imported) return false;
    for (const char* name : names) {
        Ref n = Ref::steal(PyUnicode_FromString(name));
        if (!n) return false;
        PyObject* value = nullptr;
        if (PyObject_GetOptionalAttr(imported.get(), n.get(), &value) < 0) return false;
        Ref value_ref = Ref::steal(value);
        if (!value_ref) {
            // An already imported submodule of that name serves as well.
            Ref full = Ref::steal(PyUnicode_FromFormat("%s.%s", module_name, name));
            if (!full) return false;
            PyObject* sub = nullptr;
            if (PyDict_GetItemRef(PyImport_GetModuleDict(), full.get(), &sub) < 0) return false;
            value_ref = Ref::steal(sub);
            if (!value_ref) {
                PyErr_Format(PyExc_ImportError, "cannot import name %S", n.get());
                return false;
            }
        }
        // Names are bound one at a time, so a failure on the third leaves the first two set in the
        // module.
        if (PyObject_SetAttr(module, n.get(), value_ref.get()) < 0) return false;
    }
    return true;
}

bool intern_once(std::initializer_list<InternedName> names) {
    for (const InternedName& n : names) {
        // The slot keeps the new reference. After a failure the slots already filled stay filled,
        // and a second run skips them.
        if (*n.slot == nullptr && (*n.slot = PyUnicode_InternFromString(n.text)) == nullptr) return false;
    }
    return true;
}

bool intern_once(PyObject** slots, const char* const* texts, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (slots[i] == nullptr && (slots[i] = PyUnicode_InternFromString(texts[i])) == nullptr) return false;
    }
    return true;
}

Ref lookup_global(PyObject* module_dict, PyObject* name) {
    PyObject* value = nullptr;
    if (PyDict_GetItemRef(module_dict, name, &value) < 0) return Ref();
    // A module global hides a built-in of the same name; the built-ins are asked only when the
    // dict has no such key.
    if (value) return Ref::steal(value);
    return lookup_builtin(name);
}

Ref lookup_builtin(PyObject* name) {
    PyObject* value = nullptr;
    PyObject* builtins = PyEval_GetBuiltins();  // borrowed
    if (builtins && PyDict_GetItemRef(builtins, name, &value) < 0) return Ref();
    if (value) return Ref::steal(value);
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return Ref();
}

Ref module_global(PyObject* module, const char* name) {
    Ref key = intern(name);
    if (!key) return Ref();
    return lookup_global(PyModule_GetDict(module), key.get());
}

}  // namespace dizi
