// The check that a buffer's format text reads as an element type, run on
// every buffer a typed view is taken over.
#pragma once

#include <Python.h>

#include "element_types.hpp"

namespace vardex {

// 0 when the format text reads as exactly one item of the element type; -1
// with ValueError when it does not. A null format reads as "B".
int check_buffer_format(const char *format, const element_info &type) noexcept;

}  // namespace vardex
