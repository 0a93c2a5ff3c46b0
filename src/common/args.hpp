// Argument binding for fast calls, with the call-boundary messages that every
// function, method and constructor of both modules shares.
#pragma once

#include <cstddef>
#include <type_traits>
#include "ref.hpp"

namespace dizi {

class Signature {
public:
    static constexpr std::size_t max_params = 20;

    // `required` leading parameters have no default; all may be passed by
    // position or keyword.
    template <std::size_t N>
    constexpr Signature(const char* name, const char* const (&params)[N], Py_ssize_t required) noexcept
        : name_(name), params_(params), count_(static_cast<Py_ssize_t>(N)), required_(required) {
        static_assert(N <= max_params);
    }
    // A function without parameters.
    constexpr explicit Signature(const char* name) noexcept
        : name_(name), params_(nullptr), count_(0), required_(0) {}

    const char* name() const noexcept { return name_; }
    Py_ssize_t count() const noexcept { return count_; }
    Py_ssize_t required() const noexcept { return required_; }

    // Binds a vectorcall argument vector into out[0..count()). Optional
    // parameters that were not given are left as nullptr. The references in
    // `out` are borrowed from the caller's vector.
    bool bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) const;

private:
    bool intern_names() const;

    const char* name_;
    const char* const* params_;
    Py_ssize_t count_;
    Py_ssize_t required_;
    mutable PyObject* interned_[max_params] = {};
    mutable bool ready_ = false;
};

// The binding of a method that takes no arguments, and of one that takes a
// single required argument `param` (by position or keyword); the names are
// those of the messages.
bool bind_no_arguments(const char* name, Py_ssize_t nargs, PyObject* kwnames);
bool bind_one_argument(const char* name, const char* param, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames, PyObject*& out);

// "%.200s() takes %.8s %zd positional argument%.1s (%zd given)"
void raise_positional_count(const char* name, Py_ssize_t min, Py_ssize_t max, Py_ssize_t given);

// Converts a tuple-and-dict call (tp_init, tp_call) into a vector call of
// `f(args, nargs, kwnames)`. The values are copied into a tuple we own, so
// code run during the call cannot free them by mutating the caller's dict.
template <class F>
auto with_vector_args(PyObject* args, PyObject* kwargs, F&& f) -> decltype(f(nullptr, 0, nullptr)) {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0) {
        return f(nargs ? &PyTuple_GET_ITEM(args, 0) : nullptr, nargs, nullptr);
    }
    Py_ssize_t nkw = PyDict_GET_SIZE(kwargs);
    Ref stack = Ref::steal(PyTuple_New(nargs + nkw));
    Ref names = Ref::steal(PyTuple_New(nkw));
    if (!stack || !names) {
        // The callable's own failure value: -1 for an int slot result
        // (tp_init), false or nullptr otherwise.
        using Result = decltype(f(nullptr, 0, nullptr));
        if constexpr (std::is_same_v<Result, int>) {
            return -1;
        } else {
            return Result();
        }
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        PyTuple_SET_ITEM(stack.get(), i, Py_NewRef(PyTuple_GET_ITEM(args, i)));
    }
    Py_ssize_t pos = 0, j = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value) && j < nkw) {
        PyTuple_SET_ITEM(names.get(), j, Py_NewRef(key));
        PyTuple_SET_ITEM(stack.get(), nargs + j, Py_NewRef(value));
        ++j;
    }
    return f(&PyTuple_GET_ITEM(stack.get(), 0), nargs, names.get());
}

}  // namespace dizi
