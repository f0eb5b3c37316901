// vardex._libs.join: the join indexer kernels. The module frame and the
// families are added to this module as they are built.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

PyModuleDef_Slot join_slots[] = {{0, nullptr}};

PyModuleDef join_def = {PyModuleDef_HEAD_INIT, "join", nullptr, 0, nullptr,
                        join_slots, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_join() { return PyModuleDef_Init(&join_def); }
