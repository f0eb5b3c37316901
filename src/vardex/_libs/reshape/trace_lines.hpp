// What the reshape module's tracebacks and code objects show, all in one
// place: the lines its traceback entries carry and the names of unstack's
// code object. They are fixed, not taken from this C++ source: callers read
// them in tracebacks and by introspection (and tests compare them), so they
// must stay the same however this code is laid out.
#pragma once

namespace vardex::reshape::trace_lines {

// Loading the module (entries "init vardex._libs.reshape").
constexpr int load = 1;
constexpr int numpy_import = 7;
constexpr int numpy_array_interface = 9;

// unstack
constexpr int unstack = 27;          // its definition, its arguments, the values and mask views
constexpr int unstack_sizes = 28;    // stride, length and width
constexpr int unstack_results = 29;  // the new_values and new_mask views
constexpr int unstack_extents = 30;  // the arrays' extents against the sizes

// explode: the counting pass over the values, then the filling pass
constexpr int explode = 88;                      // its definition and the values view
constexpr int explode_length = 108;              // the number of values
constexpr int explode_counts = 109;              // the counts array from np.zeros
constexpr int explode_count_length = 113;        // list-likeness and length, counting
constexpr int explode_count_length_again = 114;  // the length read again, counting
constexpr int explode_result = 121;              // the result array from np.empty
constexpr int explode_fill_length = 127;         // list-likeness and length, filling
constexpr int explode_fill_length_again = 128;   // the length read again, filling
constexpr int explode_item = 129;                // an item, and rows that changed meanwhile
constexpr int explode_nan = 133;                 // np.nan for an empty list
constexpr int explode_tuple = 139;               // the returned pair

// The names of unstack's code object (co_varnames): its parameters, in
// signature order, then the further locals it shows. Its row takes its
// parameter names from here.
inline constexpr const char *unstack_varnames[] = {
    "values", "mask", "stride", "length", "width", "new_values", "new_mask",
    "i",      "j",    "w",      "nulls",  "s",     "offset"};

}  // namespace vardex::reshape::trace_lines
