// Module start-up pieces shared by both modules: the create step, the
// generic checks, absolute imports and module-global lookups.
#pragma once

#include <concepts>
#include <cstddef>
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
    // The interpreter whose start-up is running or has succeeded; -1 while
    // none is. Only a start-up claims it, so an interpreter whose import
    // failed leaves the module free for another one.
    std::int64_t interpreter = -1;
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

// The definition of a module without per-module state or module-level
// methods, whose exec step runs `Startup` once per process:
//     PyMODINIT_FUNC PyInit_x() { return SingletonModule<singleton, startup>::init(); }
template <ModuleSingleton& S, bool (*Startup)(PyObject*)>
class SingletonModule {
public:
    static PyObject* init() { return PyModuleDef_Init(&definition); }

private:
    static PyObject* create(PyObject* spec, PyModuleDef*) { return create_module(spec, S); }

    static int exec(PyObject* m) {
        int state = begin_exec(m, S);
        if (state != 0) return state < 0 ? -1 : 0;
        if (!Startup(m)) {
            abandon_exec(S);
            return -1;
        }
        return 0;
    }

    static inline PyModuleDef_Slot slots[] = {
        {Py_mod_create, reinterpret_cast<void*>(&create)},
        {Py_mod_exec, reinterpret_cast<void*>(&exec)},
        // The create step refuses a second interpreter with its own message.
        {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_SUPPORTED},
        {Py_mod_gil, Py_MOD_GIL_USED},
        {0, nullptr},
    };

    static inline PyModuleDef definition = {
        .m_base = PyModuleDef_HEAD_INIT,
        .m_name = S.short_name,
        .m_doc = nullptr,
        .m_size = 0,
        .m_methods = nullptr,
        .m_slots = slots,
    };
};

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
// The second half of that lookup: the built-ins, else NameError.
Ref lookup_builtin(PyObject* name);
// module.<name> as a global lookup sees it (the module's dict, then the
// built-ins), for start-up code that names the global by its text.
Ref module_global(PyObject* module, const char* name);

// A table of process-global constants (interned names and a few ints) is one
// struct declared from one X-macro list, so its slots, their values and the
// step that fills them cannot drift apart:
//
//     #define MY_NAMES(X) X(code_index, "code_index") X(unknown_code, 999)
//     struct MyNames { MY_NAMES(DIZI_CONSTANT_SLOT) };
//     MyNames my_names;
//
//     bool make_my_names() {  // at start-up
//     #define ENTRY(field, value) {&MyNames::field, value},
//         static const dizi::Constant<MyNames> entries[] = {MY_NAMES(ENTRY)};
//     #undef ENTRY
//         return dizi::make_constants(my_names, entries);
//     }
//
// A string value becomes an interned str, an integer an int. make_constants
// refuses at compile time a struct with slots the list does not name, and
// fills only empty slots, so a start-up run again after a failed one keeps
// what the first made.
#define DIZI_CONSTANT_SLOT(field, value) PyObject* field = nullptr;

template <class Table>
struct Constant {
    PyObject* Table::* slot;
    const char* text;  // nullptr for an int
    long long number;

    constexpr Constant(PyObject* Table::* s, const char* t) noexcept : slot(s), text(t), number(0) {}
    // A template, so that a literal 0 is an int and not a null pointer.
    template <std::integral N>
    constexpr Constant(PyObject* Table::* s, N n) noexcept : slot(s), text(nullptr), number(n) {}
};

template <class Table, std::size_t N>
bool make_constants(Table& table, const Constant<Table> (&entries)[N]) {
    static_assert(sizeof(Table) == N * sizeof(PyObject*), "every slot of the table comes from its list");
    for (const Constant<Table>& c : entries) {
        PyObject*& slot = table.*c.slot;
        if (slot != nullptr) continue;
        slot = c.text ? PyUnicode_InternFromString(c.text) : PyLong_FromLongLong(c.number);
        if (slot == nullptr) return false;
    }
    return true;
}

// Fills each empty slot with the interned str of its text, once per process.
struct InternedName {
    PyObject** slot;
    const char* text;
};
bool intern_once(std::initializer_list<InternedName> names);
bool intern_once(PyObject** slots, const char* const* texts, std::size_t count);

// Interned str for a name known at compile time (empty on failure).
inline Ref intern(const char* text) { return Ref::steal(PyUnicode_InternFromString(text)); }

}  // namespace dizi
