/*
 * Performs the steps of a class statement by hand through the helpers of the `types` module. The
 * base is resolved, the metaclass prepares a namespace, annotations and members go into it, and
 * the metaclass is then called to make the class. A failed step ends the work with an empty Ref
 * and the Python exception left set.
 */
#include "class_builder.hpp"

#include "module_support.hpp"
#include "state.hpp"

namespace formats {

using dizi::Ref;

Ref build_class(PyObject* base, const char* name, dizi::Annotations annotations,
                std::initializer_list<Member> members) {
    Ref types = dizi::import_module("types");
    if (!types) return Ref();
    Ref bases = Ref::steal(PyTuple_Pack(1, base));
    if (!bases) return Ref();
    // __mro_entries__ of NamedTuple and TypedDict replace the base, and the
    // original goes to __orig_bases__, as a class statement does it.
    Ref resolved = Ref::steal(PyObject_CallMethod(types.get(), "resolve_bases", "(O)", bases.get()));
    if (!resolved) return Ref();
    Ref prepared = Ref::steal(PyObject_CallMethod(types.get(), "prepare_class", "sO", name, resolved.get()));
    if (!prepared) return Ref();
    if (!PyTuple_Check(prepared.get()) || PyTuple_GET_SIZE(prepared.get()) != 3) {
        PyErr_SetString(PyExc_SystemError, "types.prepare_class() gave an unexpected result");
        return Ref();
    }
    // Borrowed from `prepared`, which has to live until the metaclass has been called.
    PyObject* meta = PyTuple_GET_ITEM(prepared.get(), 0);
    PyObject* ns = PyTuple_GET_ITEM(prepared.get(), 1);
    PyObject* kwds = PyTuple_GET_ITEM(prepared.get(), 2);

    Ref qualname = Ref::steal(PyUnicode_FromString(name));
    if (!qualname) return Ref();
    if (PyMapping_SetItemString(ns, "__module__", module_name) < 0 ||
        PyMapping_SetItemString(ns, "__qualname__", qualname.get()) < 0) {
        return Ref();
    }
    // Annotations stay texts, so a type such as Quarter need not exist yet when the class is made.
    if (annotations.size()) {
        Ref ann = Ref::steal(PyDict_New());
        if (!ann) return Ref();
        for (const auto& [field, text] : annotations) {
            Ref value = Ref::steal(PyUnicode_FromString(text));
            if (!value || PyDict_SetItemString(ann.get(), field, value.get()) < 0) return Ref();
        }
        if (PyMapping_SetItemString(ns, "__annotations__", ann.get()) < 0) return Ref();
    }
    for (const Member& m : members) {
        if (PyMapping_SetItemString(ns, m.name, m.value) < 0) return Ref();
    }
    // The comparison gives 1 for equal, 0 for different and -1 for an error. Both 0 and -1 come in
    // here, and PyErr_Occurred tells them apart. A base that resolves to itself gets no
    // __orig_bases__.
    if (PyObject_RichCompareBool(resolved.get(), bases.get(), Py_EQ) != 1) {
        if (PyErr_Occurred() || PyMapping_SetItemString(ns, "__orig_bases__", bases.get()) < 0) {
            return Ref();
        }
    }
    Ref args = Ref::steal(PyTuple_Pack(3, qualname.get(), resolved.get(), ns));
    if (!args) return Ref();
    return Ref::steal(PyObject_Call(meta, args.get(), kwds));
}

Ref make_property(PyObject* getter) {
    return Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyProperty_Type), getter));
}

Ref make_staticmethod(PyObject* fn) { return Ref::steal(PyStaticMethod_New(fn)); }

}  // namespace formats
