// vardex._libs.morun: publishes the native list-likeness test that the reshape
// module binds at load, as a capsule in __native_api__.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <numpy/ndarraytypes.h>

#include "ref.hpp"

namespace {

using vardex::ref;

constexpr const char *list_like_signature = "int (PyObject *, int)";

// NumPy's array type, found once NumPy has been imported by someone; without
// NumPy loaded no object can be an array, so nothing is imported here.
PyTypeObject *ndarray_type = nullptr;

PyTypeObject *find_ndarray_type() noexcept {
    if (ndarray_type) return ndarray_type;
    ref numpy = ref::steal(PyImport_GetModule(ref::steal(PyUnicode_FromString("numpy")).get()));
    if (!numpy) return nullptr;
    ref type = ref::steal(PyObject_GetAttrString(numpy.get(), "ndarray"));
    if (type && PyType_Check(type.get()))
        ndarray_type = reinterpret_cast<PyTypeObject *>(type.release());  // kept for the process
    return ndarray_type;
}

// Nonzero for objects whose type can be iterated, except text and bytes,
// 0-dimensional arrays, and sets when `allow_sets` is 0. Never calls __len__
// and never raises: an error met on the way is cleared and answers 0.
int c_is_list_like(PyObject *obj, int allow_sets) noexcept {
    if (Py_TYPE(obj)->tp_iter == nullptr) return 0;
    if (PyUnicode_Check(obj) || PyBytes_Check(obj) || PyByteArray_Check(obj)) return 0;
    if (!allow_sets && PyAnySet_Check(obj)) return 0;
    PyObject *pending_type, *pending_value, *pending_tb;
    PyErr_Fetch(&pending_type, &pending_value, &pending_tb);
    PyTypeObject *ndarray = find_ndarray_type();
    PyErr_Clear();
    PyErr_Restore(pending_type, pending_value, pending_tb);
    if (ndarray && PyObject_TypeCheck(obj, ndarray) &&
        PyArray_NDIM(reinterpret_cast<PyArrayObject *>(obj)) == 0)
        return 0;
    return 1;
}

int morun_exec(PyObject *module) noexcept {
    ref api = ref::steal(PyDict_New());
    if (!api) return -1;
    ref capsule = ref::steal(
        PyCapsule_New(reinterpret_cast<void *>(c_is_list_like), list_like_signature, nullptr));
    if (!capsule || PyDict_SetItemString(api.get(), "c_is_list_like", capsule.get()) < 0) return -1;
    return PyModule_AddObjectRef(module, "__native_api__", api.get());
}

PyModuleDef_Slot morun_slots[] = {{Py_mod_exec, reinterpret_cast<void *>(morun_exec)},
                                  {0, nullptr}};

PyModuleDef morun_def = {PyModuleDef_HEAD_INIT,
                         "morun",
                         "Native helpers published for the reshape module.",
                         0,
                         nullptr,
                         morun_slots,
                         nullptr,
                         nullptr,
                         nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_morun() {
    return PyModuleDef_Init(&morun_def);
}
