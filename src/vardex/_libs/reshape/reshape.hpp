// The public functions of the reshape module, as its execute step publishes
// them, and the source lines of their definitions.
#pragma once

#include <Python.h>

#include "family.hpp"

namespace vardex::reshape {

namespace line {
constexpr int unstack = 27;
constexpr int explode = 88;
}  // namespace line

const family_def &unstack_family();
int intern_unstack_names() noexcept;

extern PyMethodDef explode_def;
int intern_explode_names() noexcept;

// The list-likeness test bound from the morun sibling at load.
using list_like_function = int (*)(PyObject *, int);
extern list_like_function c_is_list_like;

}  // namespace vardex::reshape
