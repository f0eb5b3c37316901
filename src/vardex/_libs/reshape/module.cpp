// vardex._libs.reshape: unstack and explode. The module frame and the
// functions are added to this module as they are built.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

PyModuleDef_Slot reshape_slots[] = {{0, nullptr}};

PyModuleDef reshape_def = {PyModuleDef_HEAD_INIT, "reshape", nullptr, 0, nullptr,
                           reshape_slots, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_reshape() { return PyModuleDef_Init(&reshape_def); }
