// The public functions of the reshape module, as its execute step publishes
// them, and the source lines of their definitions.
#pragma once

#include <Python.h>

#include "family.hpp"
#include "trace_lines.hpp"

namespace vardex::reshape {

const family_def &unstack_family();
int intern_unstack_names() noexcept;

extern PyMethodDef explode_def;
int intern_explode_names() noexcept;

// The list-likeness test bound from the morun sibling at load.
using list_like_function = int (*)(PyObject *, int);
extern list_like_function c_is_list_like;

}  // namespace vardex::reshape
