// The six as-of families, one row each (family_row): from these the entries in
// asof.cpp, the load and every failure's traceback entry take their names,
// parameters and lines. Then the implementations the entries run, one table
// per family, by key type.
#pragma once

#include <Python.h>

#include "asof.hpp"
#include "element_types.hpp"
#include "family.hpp"
#include "trace_lines.hpp"

namespace vardex::join {

// The plain families select by the element type of `left_values`, the
// grouped ones by it and that of `left_by_values`.
inline constexpr selection_place asof_key_places[] = {
    place_over<asof_key_types>("left_values", 0, 1)};
inline constexpr selection_place asof_by_places[] = {
    place_over<asof_key_types>("left_values", 0, 1),
    place_over<by_key_types>("left_by_values", 2, 1)};

// One row per family: its public name and code object's names, its
// parameters and the required ones among them (the arrays: array i reports
// on the first line + i; allow_exact_matches and tolerance follow them), its
// first line, its deciding places, no doc, and the line of
// allow_exact_matches.
// clang-format off
namespace asof_rows {
namespace allow = trace_lines::allow_line;
inline constexpr family_row backward = {
    "asof_join_backward", varnames::asof_join_backward,
    4, 2, line::asof_join_backward, asof_key_places, nullptr, allow::asof_join_backward};
inline constexpr family_row forward = {
    "asof_join_forward", varnames::asof_join_forward,
    4, 2, line::asof_join_forward, asof_key_places, nullptr, allow::asof_join_forward};
inline constexpr family_row nearest = {
    "asof_join_nearest", varnames::asof_join_nearest,
    4, 2, line::asof_join_nearest, asof_key_places, nullptr, allow::asof_join_nearest};
inline constexpr family_row backward_by = {
    "asof_join_backward_on_X_by_Y", varnames::asof_join_backward_on_X_by_Y,
    6, 4, line::asof_join_backward_on_X_by_Y, asof_by_places, nullptr,
    allow::asof_join_backward_on_X_by_Y};
inline constexpr family_row forward_by = {
    "asof_join_forward_on_X_by_Y", varnames::asof_join_forward_on_X_by_Y,
    6, 4, line::asof_join_forward_on_X_by_Y, asof_by_places, nullptr,
    allow::asof_join_forward_on_X_by_Y};
inline constexpr family_row nearest_by = {
    "asof_join_nearest_on_X_by_Y", varnames::asof_join_nearest_on_X_by_Y,
    6, 4, line::asof_join_nearest_on_X_by_Y, asof_by_places, nullptr,
    allow::asof_join_nearest_on_X_by_Y};
}  // namespace asof_rows
// clang-format on

// The implementations of the plain families, one per key type in
// asof_key_types order: the backward and forward scans
// (asof_directional.cpp) and the nearest join (asof_nearest.cpp).
using plain_implementation = PyObject *(*)(asof_arguments &) noexcept;
extern const plain_implementation *const asof_join_backward_implementations;
extern const plain_implementation *const asof_join_forward_implementations;
extern const plain_implementation *const asof_join_nearest_implementations;
// The grouped nearest join, one per (key type, group-key type) pair in
// signature order (asof_nearest.cpp); the grouped backward and forward joins
// are asof_by_scans.hpp's (asof.hpp).
extern const grouped_implementation *const asof_join_nearest_on_X_by_Y_implementations;

}  // namespace vardex::join
