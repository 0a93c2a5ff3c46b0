#pragma once

#include "ref.hpp"

namespace kvdt {

// The module function convert_date; it finds `datetime` and `date` in the
// namespace of `module` at each call.
dizi::Ref make_convert_date(PyObject* module);

}  // namespace kvdt
