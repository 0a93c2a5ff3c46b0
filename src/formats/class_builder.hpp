// Builds a class the way a class statement with one base does, so that the
// runtime's own typing machinery (NamedTuple, TypedDict) makes it.
#pragma once

#include <initializer_list>
#include <utility>
#include "function.hpp"
#include "state.hpp"

namespace formats {

struct Member {
    const char* name;
    PyObject* value;  // borrowed
};

// class <name>(<base>):
//     __module__ = "dizivovududo.formats"; __qualname__ = <name>
//     <annotations as texts>
//     <members in order>
Ref build_class(PyObject* base, const char* name, dizi::Annotations annotations,
                std::initializer_list<Member> members = {});

// Wrappers a class body applies with decorators.
Ref make_property(PyObject* getter);
Ref make_staticmethod(PyObject* fn);

}  // namespace formats
