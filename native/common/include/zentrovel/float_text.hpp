// Floats written as the host writes them: float.__repr__ (and so str() and
// the JSON encoder), the shortest text that reads back to the same double,
// with ".0" added to whole numbers and "inf", "-inf", "nan" for the rest.
#pragma once

#include <string>

namespace zn {

// Appends repr(float(value)) to `out`.
void append_float_repr(std::string& out, double value);

}  // namespace zn
