// The line numbers that the join module's load failures carry in their
// traceback entries ("init vardex._libs.join"). They are fixed, not taken from
// this C++ source: callers read them in tracebacks (and tests compare them),
// so they must stay the same however this code is laid out. The first lines
// of the public functions are in families.hpp.
#pragma once

namespace vardex::join::trace_lines {

constexpr int load = 1;                   // the rest of the load, the constants included
constexpr int numpy_import = 4;           // `import numpy as np`
constexpr int numpy_array_interface = 9;  // NumPy's array interface
constexpr int brenta_import = 11;         // the import of brenta and each name read from it
constexpr int brenta_store = 12;          // the from-list of brenta's names and each store

}  // namespace vardex::join::trace_lines
