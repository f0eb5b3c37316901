// What the join module's tracebacks and code objects show, all in one place:
// the lines of its load ("init vardex._libs.join"), the first line of each
// public function, each function's failure points, and the names each
// family's code object holds. They are fixed, not taken from this C++ source:
// callers read them in tracebacks and by introspection (and tests compare
// them), so they must stay the same however this code is laid out. Failure
// points are offsets from the first line of their function, unless said
// otherwise.
#pragma once

namespace vardex::join {

namespace trace_lines {

// ---- the load -------------------------------------------------------------------
constexpr int load = 1;                   // the rest of the load, the constants included
constexpr int numpy_import = 4;           // `import numpy as np`
constexpr int numpy_array_interface = 9;  // NumPy's array interface
constexpr int brenta_import = 11;         // the import of brenta and each name read from it
constexpr int brenta_store = 12;          // the from-list of brenta's names and each store

// ---- the merge families -----------------------------------------------------------
namespace merge_at {
constexpr int views = 14;
constexpr int lengths = 17;
constexpr int count_pass = 22;
constexpr int allocate = 52;  // the indexers; the result array is on the line after
constexpr int fill_pass = 58;
}  // namespace merge_at

// ---- the factorized joins and ffill_indexer -----------------------------------------
namespace factorized_at {
// absolute lines: the shared indexer step, and ffill_indexer's own
constexpr int result_indexer_views = 6;
constexpr int result_indexer_take = 10;
constexpr int result_indexer_fill = 13;
constexpr int ffill_allocate = 236;
constexpr int ffill_write = 243;
// offsets from the first line of each join
constexpr int left_groups = 24;
constexpr int right_groups = 27;
constexpr int counts = 30;
constexpr int allocate = 44;  // the counts and indexers, one line each from here
constexpr int map_left = 62;
constexpr int map_right = 63;
constexpr int sort_test = 64;
constexpr int reorder = 66;
}  // namespace factorized_at

// ---- the as-of families -------------------------------------------------------------

// The line of `allow_exact_matches` in each as-of family (absolute).
namespace allow_line {
constexpr int asof_join_backward = 838;
constexpr int asof_join_forward = 891;
constexpr int asof_join_nearest = 945;
constexpr int asof_join_backward_on_X_by_Y = 653;
constexpr int asof_join_forward_on_X_by_Y = 722;
constexpr int asof_join_nearest_on_X_by_Y = 791;
}  // namespace allow_line

// The plain families; an array argument i stands on the first line + i.
namespace asof_at {
constexpr int tolerance = 14;
constexpr int allocate = 20;
constexpr int scan = 27;
constexpr int backward_call = 20;
constexpr int forward_call = 21;
constexpr int combine = 26;
}  // namespace asof_at

// Where the nearer match of each row fails: taking the length of bri, testing
// bri and fri, the backward and forward distances, writing the chosen row,
// the other branch, writing the left row, and the result tuple.
struct combine_lines {
    int length, test, bdiff, fdiff, write, other, left, result;
};

// The grouped backward and forward joins (the same for both).
namespace asof_by_at {
constexpr int tolerance = 19;
constexpr int left_indexer = 24;
constexpr int right_indexer = 25;
constexpr int table = 28;     // plus 2 per group-key type, in signature order
constexpr int record = 44;    // recording a right row
constexpr int exclusive = 5;  // added to `record` when exact matches are refused
constexpr int left_by = 54;   // reading the left row's group key
constexpr int get_item = 55;
constexpr int membership = 56;
constexpr int write_left = 57;
constexpr int write_right = 58;
constexpr int diff = 62;
constexpr int drop = 64;
constexpr int result = 66;
}  // namespace asof_by_at

// The grouped nearest join: its two indexers, the calls of the grouped
// backward and forward joins, then the nearer match of each row.
namespace nearest_by_at {
constexpr int left_indexer = 15, right_indexer = 16;
constexpr int backward = 19, forward = 25;  // view object k at + k, the truth value at + 4
constexpr combine_lines combine = {32, 34, 35, 36, 37, 39, 40, 42};
}  // namespace nearest_by_at

}  // namespace trace_lines

// First lines of the public functions (absolute).
namespace line {
constexpr int inner_join = 17;
constexpr int left_outer_join = 68;
constexpr int full_outer_join = 141;
constexpr int ffill_indexer = 217;
constexpr int left_join_indexer_unique = 256;
constexpr int left_join_indexer = 301;
constexpr int inner_join_indexer = 404;
constexpr int outer_join_indexer = 497;
constexpr int asof_join_backward_on_X_by_Y = 649;
constexpr int asof_join_forward_on_X_by_Y = 718;
constexpr int asof_join_nearest_on_X_by_Y = 787;
constexpr int asof_join_backward = 836;
constexpr int asof_join_forward = 889;
constexpr int asof_join_nearest = 943;
}  // namespace line

// The names of each family's code object (co_varnames): its parameters, in
// signature order, then the further locals it shows. The family rows take
// their parameter names from here.
// clang-format off
namespace varnames {
inline constexpr const char *left_join_indexer_unique[] = {
    "left", "right", "i", "j", "nleft", "nright", "indexer", "lval", "rval"};
inline constexpr const char *left_join_indexer[] = {
    "left", "right", "i", "j", "k", "nright", "nleft", "count", "lval", "rval", "lindexer",
    "rindexer", "result"};
inline constexpr const auto &inner_join_indexer = left_join_indexer;
inline constexpr const char *outer_join_indexer[] = {
    "left", "right", "i", "j", "nright", "nleft", "count", "lval", "rval", "lindexer", "rindexer",
    "result"};
inline constexpr const char *asof_join_backward[] = {
    "left_values", "right_values", "allow_exact_matches", "tolerance", "left_pos", "right_pos",
    "left_size", "right_size", "left_indexer", "right_indexer", "has_tolerance", "tolerance_",
    "diff"};
inline constexpr const auto &asof_join_forward = asof_join_backward;
inline constexpr const char *asof_join_nearest[] = {
    "left_values", "right_values", "allow_exact_matches", "tolerance", "left_size", "right_size",
    "i", "left_indexer", "right_indexer", "bli", "bri", "fli", "fri", "bdiff", "fdiff"};
inline constexpr const char *asof_join_backward_on_X_by_Y[] = {
    "left_values", "right_values", "left_by_values", "right_by_values", "allow_exact_matches",
    "tolerance", "left_pos", "right_pos", "left_size", "right_size", "found_right_pos",
    "left_indexer", "right_indexer", "has_tolerance", "tolerance_", "diff", "hash_table",
    "by_value"};
inline constexpr const auto &asof_join_forward_on_X_by_Y = asof_join_backward_on_X_by_Y;
inline constexpr const char *asof_join_nearest_on_X_by_Y[] = {
    "left_values", "right_values", "left_by_values", "right_by_values", "allow_exact_matches",
    "tolerance", "left_size", "right_size", "i", "left_indexer", "right_indexer", "bli", "bri",
    "fli", "fri", "bdiff", "fdiff"};
}  // namespace varnames
// clang-format on

}  // namespace vardex::join
