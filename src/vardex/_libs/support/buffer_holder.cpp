// The buffer_holder type (see buffer_holder.hpp): requesting a buffer into a
// new holder, and giving it back when the last share goes or when the cycle
// collector clears a cycle through it.
#include "buffer_holder.hpp"

#include <cstring>

namespace vardex {

namespace {

PyTypeObject *holder_type = nullptr;

int holder_clear(PyObject *self) noexcept {
    auto *h = reinterpret_cast<buffer_holder *>(self);
    if (h->held) {
        h->held = false;
        pending_error_guard keep;  // an exporter's release may run Python code
        PyBuffer_Release(&h->buffer);
    }
    Py_CLEAR(h->base);
    return 0;
}

int holder_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    auto *h = reinterpret_cast<buffer_holder *>(self);
    Py_VISIT(Py_TYPE(self));
    if (h->held) Py_VISIT(h->buffer.obj);
    Py_VISIT(h->base);
    return 0;
}

void holder_dealloc(PyObject *self) noexcept {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    holder_clear(self);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

PyType_Slot holder_slots[] = {{Py_tp_dealloc, reinterpret_cast<void *>(holder_dealloc)},
                              {Py_tp_traverse, reinterpret_cast<void *>(holder_traverse)},
                              {Py_tp_clear, reinterpret_cast<void *>(holder_clear)},
                              {0, nullptr}};

// A new holder; not tracked by the collector until a view object shares it.
buffer_holder *new_holder() noexcept {
    auto *h = PyObject_GC_New(buffer_holder, holder_type);
    if (!h) return nullptr;
    h->held = false;
    h->base = nullptr;
    std::memset(&h->buffer, 0, sizeof h->buffer);
    return h;
}

}  // namespace

buffer_holder *request_buffer(PyObject *obj, bool writable) noexcept {
    buffer_holder *h = new_holder();
    if (!h) return nullptr;
    int flags = PyBUF_FORMAT | PyBUF_STRIDES | (writable ? PyBUF_WRITABLE : 0);
    if (PyObject_GetBuffer(obj, &h->buffer, flags) < 0) {
        Py_DECREF(h);  // nothing was requested: nothing to give back
        return nullptr;
    }
    h->held = true;
    Py_INCREF(obj);
    h->base = obj;
    VARDEX_ASSERT(!PyObject_GC_IsTracked(reinterpret_cast<PyObject *>(h)));
    return h;
}

void track_holder(buffer_holder *h) noexcept {
    PyObject *object = reinterpret_cast<PyObject *>(h);
    if (!PyObject_GC_IsTracked(object)) PyObject_GC_Track(object);
}

int setup_holder_type() noexcept {
    // Holders are made over views only, never by calling the type.
    return make_module_type(
        holder_type, "buffer_holder", sizeof(buffer_holder),
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, holder_slots);
}

}  // namespace vardex
