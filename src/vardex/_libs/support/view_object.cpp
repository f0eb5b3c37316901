// The typed_view_object type (see view_object.hpp) over the buffer holders
// that its objects share with the typed views they were made from.
//
// Rough map of the file:
//   record      the view held, and the check that the collector has not released it
//   protocols   buffer export, indexing by one integer per dimension, length
//   attributes  the memoryview attributes callees read, str and repr
//   making      a view object over a view, and the view lent back to take_view
#include "view_object.hpp"

#include "buffer_holder.hpp"
#include "contract.hpp"
#include "ref.hpp"
#include "typed_view.hpp"

namespace vardex {

namespace {

// The view it holds, as a typed_view would hold it; the holder is null once
// the collector has cleared the object.
struct view_object {
    PyObject ob_base;  // the object header, as PyObject_HEAD declares it
    buffer_holder *holder;
    char *data;
    int ndim;
    Py_ssize_t shape[2];
    Py_ssize_t strides[2];
    const element_info *type;
};

view_object *as_view_object(PyObject *obj) {
    return reinterpret_cast<view_object *>(obj);
}

// The holder of a view object, or null with ValueError when the collector
// has cleared it (the object was part of a cycle being freed).
buffer_holder *live_holder(PyObject *obj) noexcept {
    buffer_holder *h = as_view_object(obj)->holder;
    VARDEX_ASSERT(!h || h->held);  // the holder keeps its buffer for as long as it is shared
    if (!h) PyErr_SetString(PyExc_ValueError, "operation on a released typed view");
    return h;
}

Py_ssize_t element_count(const view_object *vo) {
    Py_ssize_t n = 1;
    for (int d = 0; d < vo->ndim; ++d) n *= vo->shape[d];
    return n;
}

bool c_contiguous(const view_object *vo) {
    Py_ssize_t stride = vo->holder->buffer.itemsize;
    for (int d = vo->ndim - 1; d >= 0; --d) {
        if (vo->shape[d] > 1 && vo->strides[d] != stride) return false;
        stride *= vo->shape[d];
    }
    return true;
}

int view_object_clear(PyObject *self) noexcept {
    view_object *vo = as_view_object(self);
    if (buffer_holder *h = vo->holder) {
        vo->holder = nullptr;
        release_holder(h);
    }
    return 0;
}

int view_object_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<PyObject *>(as_view_object(self)->holder));
    return 0;
}

void view_object_dealloc(PyObject *self) noexcept {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    view_object_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

int view_object_getbuffer(PyObject *self, Py_buffer *view, int flags) noexcept {
    view_object *vo = as_view_object(self);
    view->obj = nullptr;
    if (!live_holder(self)) return -1;
    const Py_buffer &source = vo->holder->buffer;
    if ((flags & PyBUF_WRITABLE) && source.readonly) {
        PyErr_SetString(PyExc_ValueError,
                        "Cannot create writable memory view from read-only memoryview");
        return -1;
    }
    // Without strides a consumer reads the memory as C-contiguous.
    if ((flags & PyBUF_STRIDES) != PyBUF_STRIDES && !c_contiguous(vo)) {
        PyErr_SetString(PyExc_BufferError, "typed view is not C-contiguous");
        return -1;
    }
    view->buf = vo->data;
    view->len = element_count(vo) * source.itemsize;
    view->readonly = source.readonly;
    view->itemsize = source.itemsize;
    view->format = (flags & PyBUF_FORMAT) ? source.format : nullptr;
    view->ndim = vo->ndim;
    view->shape = (flags & PyBUF_ND) == PyBUF_ND ? vo->shape : nullptr;
    view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? vo->strides : nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    Py_INCREF(self);
    view->obj = self;
    return 0;
}

// The address of the element at `key` (one integer per dimension), or null
// with IndexError or TypeError.
char *element_address(view_object *vo, PyObject *key) {
    PyObject *single[1] = {key};
    PyObject *const *indices = single;
    Py_ssize_t count = 1;
    if (PyTuple_Check(key)) {
        indices = &PyTuple_GET_ITEM(key, 0);
        count = PyTuple_GET_SIZE(key);
    }
    if (count != vo->ndim) {
        PyErr_Format(PyExc_TypeError, "a typed view of %d dimension(s) takes %d integer index(es)",
                     vo->ndim, vo->ndim);
        return nullptr;
    }
    char *item = vo->data;
    for (int d = 0; d < vo->ndim; ++d) {
        if (!PyIndex_Check(indices[d])) {
            PyErr_SetString(PyExc_TypeError, "typed view indices must be integers");
            return nullptr;
        }
        Py_ssize_t i = PyNumber_AsSsize_t(indices[d], PyExc_IndexError);
        if (i == -1 && PyErr_Occurred()) return nullptr;
        if (i < 0) i += vo->shape[d];
        if (i < 0 || i >= vo->shape[d]) {
            raise_out_of_bounds(d);
            return nullptr;
        }
        item += i * vo->strides[d];
    }
    return item;
}

PyObject *view_object_getitem(PyObject *self, PyObject *key) noexcept {
    view_object *vo = as_view_object(self);
    if (!live_holder(self)) return nullptr;
    char *item = element_address(vo, key);
    return item ? vo->type->to_object(item) : nullptr;
}

int view_object_setitem(PyObject *self, PyObject *key, PyObject *value) noexcept {
    view_object *vo = as_view_object(self);
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "Cannot delete items of a typed view");
        return -1;
    }
    if (!live_holder(self)) return -1;
    // A read-only source, or an element type with no conversion from objects.
    if (vo->holder->buffer.readonly || !vo->type->from_object) {
        PyErr_SetString(PyExc_TypeError, "Cannot assign to read-only memoryview");
        return -1;
    }
    char *item = element_address(vo, key);
    return item ? vo->type->from_object(value, item) : -1;
}

Py_ssize_t view_object_length(PyObject *self) noexcept {
    view_object *vo = as_view_object(self);
    return vo->ndim ? vo->shape[0] : 0;
}

PyObject *sizes_tuple(const Py_ssize_t *values, int n) {
    PyObject *t = PyTuple_New(n);
    if (!t) return nullptr;
    for (int d = 0; d < n; ++d) {
        PyObject *v = PyLong_FromSsize_t(values[d]);
        if (!v) {
            Py_DECREF(t);
            return nullptr;
        }
        PyTuple_SET_ITEM(t, d, v);
    }
    return t;
}

PyObject *get_base(PyObject *self, void *) noexcept {
    if (!live_holder(self)) return nullptr;
    PyObject *base = as_view_object(self)->holder->base;
    Py_INCREF(base);
    return base;
}
PyObject *get_ndim(PyObject *self, void *) noexcept {
    return PyLong_FromLong(as_view_object(self)->ndim);
}
PyObject *get_shape(PyObject *self, void *) noexcept {
    view_object *vo = as_view_object(self);
    return sizes_tuple(vo->shape, vo->ndim);
}
PyObject *get_strides(PyObject *self, void *) noexcept {
    view_object *vo = as_view_object(self);
    return sizes_tuple(vo->strides, vo->ndim);
}
PyObject *get_suboffsets(PyObject *self, void *) noexcept {
    const Py_ssize_t minus_ones[2] = {-1, -1};
    return sizes_tuple(minus_ones, as_view_object(self)->ndim);
}
PyObject *get_itemsize(PyObject *self, void *) noexcept {
    if (!live_holder(self)) return nullptr;
    return PyLong_FromSsize_t(as_view_object(self)->holder->buffer.itemsize);
}
PyObject *get_size(PyObject *self, void *) noexcept {
    return PyLong_FromSsize_t(element_count(as_view_object(self)));
}
PyObject *get_nbytes(PyObject *self, void *) noexcept {
    view_object *vo = as_view_object(self);
    if (!live_holder(self)) return nullptr;
    return PyLong_FromSsize_t(element_count(vo) * vo->holder->buffer.itemsize);
}

PyObject *base_class_name(PyObject *self) {
    if (!live_holder(self)) return nullptr;
    PyObject *base = as_view_object(self)->holder->base;
    return PyObject_GetAttrString(reinterpret_cast<PyObject *>(Py_TYPE(base)), "__name__");
}

PyObject *view_object_str(PyObject *self) noexcept {
    ref name = ref::steal(base_class_name(self));
    return name ? PyUnicode_FromFormat("<MemoryView of %R object>", name.get()) : nullptr;
}

PyObject *view_object_repr(PyObject *self) noexcept {
    ref name = ref::steal(base_class_name(self));
    return name ? PyUnicode_FromFormat("<MemoryView of %R at %p>", name.get(), self) : nullptr;
}

PyGetSetDef view_object_getset[] = {{"base", get_base, nullptr, nullptr, nullptr},
                                    {"ndim", get_ndim, nullptr, nullptr, nullptr},
                                    {"shape", get_shape, nullptr, nullptr, nullptr},
                                    {"strides", get_strides, nullptr, nullptr, nullptr},
                                    {"suboffsets", get_suboffsets, nullptr, nullptr, nullptr},
                                    {"itemsize", get_itemsize, nullptr, nullptr, nullptr},
                                    {"size", get_size, nullptr, nullptr, nullptr},
                                    {"nbytes", get_nbytes, nullptr, nullptr, nullptr},
                                    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot view_object_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(view_object_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(view_object_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(view_object_clear)},
    {Py_tp_getset, view_object_getset},
    {Py_tp_str, reinterpret_cast<void *>(view_object_str)},
    {Py_tp_repr, reinterpret_cast<void *>(view_object_repr)},
    {Py_mp_subscript, reinterpret_cast<void *>(view_object_getitem)},
    {Py_mp_ass_subscript, reinterpret_cast<void *>(view_object_setitem)},
    {Py_mp_length, reinterpret_cast<void *>(view_object_length)},
    {Py_bf_getbuffer, reinterpret_cast<void *>(view_object_getbuffer)},
    {Py_tp_doc, const_cast<char *>("A typed view of an array, handed to Python-level callees.")},
    {0, nullptr}};

}  // namespace

PyObject *make_view_object(const typed_view &view) noexcept {
    if (view.empty()) Py_RETURN_NONE;
    PyTypeObject *type = context.view_object_type;
    PyObject *self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    view_object *vo = as_view_object(self);
    // From now on the holder can take part in a cycle through the view object.
    track_holder(view.holder);
    share_holder(view.holder);
    vo->holder = view.holder;
    vo->data = view.data;
    vo->ndim = view.ndim;
    for (int d = 0; d < 2; ++d) {
        vo->shape[d] = view.shape[d];
        vo->strides[d] = view.strides[d];
    }
    vo->type = view.type;
    return self;
}

int share_view_object(PyObject *obj, const element_info &type, typed_view &out) noexcept {
    if (!is_view_object(obj) || !alike(*as_view_object(obj)->type, type)) return 1;
    view_object *vo = as_view_object(obj);
    if (!live_holder(obj)) return -1;
    out.release();
    share_holder(vo->holder);
    out.holder = vo->holder;
    out.type = &type;
    out.data = vo->data;
    out.ndim = vo->ndim;
    for (int d = 0; d < vo->ndim; ++d) {
        out.shape[d] = vo->shape[d];
        out.strides[d] = vo->strides[d];
    }
    return 0;
}

int setup_view_object_type() noexcept {
    if (setup_holder_type() < 0) return -1;
    // View objects are made over views only, never by calling the type.
    return make_module_type(
        context.view_object_type, "typed_view_object", sizeof(view_object),
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        view_object_slots);
}

}  // namespace vardex
