// Buffer leases and the int64 vector reading shared by the native modules.
#include "buffer.hpp"

namespace vardex {

int buffer_lease::acquire(PyObject *obj, int flags) noexcept {
    release();
    if (PyObject_GetBuffer(obj, &view_, flags) < 0) return -1;
    held_ = true;
    return 0;
}

void buffer_lease::release() noexcept {
    if (!held_) return;
    held_ = false;
    // An exporter's release hook may run Python code; keep the caller's error.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyBuffer_Release(&view_);
    PyErr_Restore(type, value, traceback);
}

bool is_int64_format(const char *format) noexcept {
    if (format == nullptr) return false;  // unsigned bytes
    const char *f = format;
    bool native = true;
    if (*f == '@' || *f == '^') {
        ++f;
    } else if (*f == '=' || *f == '<') {
        native = false;  // standard sizes; little-endian is this platform's order
        ++f;
    } else if (*f == '>' || *f == '!') {
        return false;
    }
    if (f[0] == '\0' || f[1] != '\0') return false;
    if (f[0] == 'q') return true;
    return native && f[0] == 'l' && sizeof(long) == 8;
}

int acquire_int64_vector(PyObject *obj, bool writable, const char *function, const char *argument,
                         buffer_lease &lease, int64_vector &out) noexcept {
    out = int64_vector{};
    if (obj == Py_None) return 0;
    int flags = PyBUF_FORMAT | PyBUF_STRIDES | (writable ? PyBUF_WRITABLE : 0);
    if (lease.acquire(obj, flags) < 0) return -1;
    const Py_buffer &v = lease.view();
    if (v.ndim != 1 || v.itemsize != 8 || !is_int64_format(v.format)) {
        // The format text belongs to the exporter: quote it before releasing.
        PyErr_Format(PyExc_ValueError,
                     "%s(): '%s' must be a one-dimensional int64 buffer (got %d dimension(s), "
                     "format '%s', item size %zd)",
                     function, argument, v.ndim, v.format ? v.format : "B", v.itemsize);
        lease.release();
        return -1;
    }
    out.data = static_cast<char *>(v.buf);
    out.length = v.shape[0];
    out.stride = v.strides[0];
    return 0;
}

}  // namespace vardex
