// Temporary: lets the module build before Quarter, Address and Patient exist.
#include "state.hpp"
namespace formats {
bool make_quarter(PyObject*) { return true; }
bool make_address(PyObject*) { return true; }
bool make_patient(PyObject*) { return true; }
}  // namespace formats
