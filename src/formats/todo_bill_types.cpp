// Temporary: lets the module build before the extension types exist.
#include "state.hpp"
namespace formats {
bool ready_extension_types(PyObject*) { return true; }
bool make_optional_texts(PyObject*) { return true; }
bool install_type_functions(PyObject*) { return true; }
bool make_declarations(PyObject*) { return true; }
bool bind_unpickle_functions(PyObject*) { return true; }
}  // namespace formats
