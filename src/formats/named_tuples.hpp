// Shared frame of the named-tuple classes Quarter, Address and Patient: their
// members are function objects whose closure is the module namespace, so
// each call reads the module globals as they are bound at that moment.
#pragma once

#include <initializer_list>
#include <utility>
#include "function.hpp"
#include "module_support.hpp"
#include "state.hpp"

namespace formats {

// A class-body member of module `m`, reading its globals from `m`'s namespace.
inline Ref new_member(PyObject* m, const dizi::FunctionSpec& spec, PyObject* defaults = nullptr) {
    return dizi::new_function(spec, module_name, defaults, PyModule_GetDict(m));
}

// The namespace a member was made in.
inline PyObject* globals_of(const dizi::Function* fn) { return fn->closure; }

inline Ref get_attr(PyObject* o, PyObject* name) { return Ref::steal(PyObject_GetAttr(o, name)); }

}  // namespace formats
