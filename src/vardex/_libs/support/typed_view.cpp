// Typed views: which buffer formats read as which element type, buffer
// holders, the two ways of taking a view (see typed_view.hpp), and the
// typed_view_object buffer type.
#include "typed_view.hpp"

#include <climits>
#include <cstdint>
#include <cstdio>

#include "arguments.hpp"
#include "byte_span.hpp"
#include "context.hpp"

namespace vardex {

// ---- buffer formats ------------------------------------------------------------

namespace {

const char *describe_item(char ch, bool complex) {
    switch (ch) {
        case 'c': return "'char'";
        case 'b': return "'signed char'";
        case 'B': return "'unsigned char'";
        case 'h': return "'short'";
        case 'H': return "'unsigned short'";
        case 'i': return "'int'";
        case 'I': return "'unsigned int'";
        case 'l': return "'long'";
        case 'L': return "'unsigned long'";
        case 'q': return "'long long'";
        case 'Q': return "'unsigned long long'";
        case 'f': return complex ? "'complex float'" : "'float'";
        case 'd': return complex ? "'complex double'" : "'double'";
        case 'g': return complex ? "'complex long double'" : "'long double'";
        case 'O': return "Python object";
        case 's':
        case 'p': return "a string";
        case 0: return "end";
        default: return "unparseable format string";
    }
}

void raise_unexpected_char(char ch) {
    if (ch == 0)
        PyErr_SetString(PyExc_ValueError, "Unexpected end of format string, expected ')'");
    else
        PyErr_Format(PyExc_ValueError, "Unexpected format string character: '%c'",
                     (int)(unsigned char)ch);
}

// Class of an item character: 'I' signed, 'U' unsigned, 'R' real, 'C' complex,
// 'O' object, 'H' character (matches any element type of its size).
char item_group(char ch, bool complex) {
    switch (ch) {
        case 'c': return 'H';
        case 'b': case 'h': case 'i': case 'l': case 'q': case 's': case 'p': return 'I';
        case 'B': case 'H': case 'I': case 'L': case 'Q': return 'U';
        case 'f': case 'd': case 'g': return complex ? 'C' : 'R';
        case 'O': return 'O';
        default: raise_unexpected_char(ch); return 0;
    }
}

size_t native_size(char ch, bool complex) {
    switch (ch) {
        case 'c': case 'b': case 'B': case 's': case 'p': return 1;
        case 'h': case 'H': return sizeof(short);
        case 'i': case 'I': return sizeof(int);
        case 'l': case 'L': return sizeof(long);
        case 'q': case 'Q': return sizeof(long long);
        case 'f': return sizeof(float) * (complex ? 2 : 1);
        case 'd': return sizeof(double) * (complex ? 2 : 1);
        case 'g': return sizeof(long double) * (complex ? 2 : 1);
        case 'O': return sizeof(void *);
        default: raise_unexpected_char(ch); return 0;
    }
}

size_t standard_size(char ch, bool complex) {
    switch (ch) {
        case 'c': case 'b': case 'B': case 's': case 'p': return 1;
        case 'h': case 'H': return 2;
        case 'i': case 'I': case 'l': case 'L': return 4;
        case 'q': case 'Q': return 8;
        case 'f': return complex ? 8 : 4;
        case 'd': return complex ? 16 : 8;
        case 'g':
            PyErr_SetString(PyExc_ValueError,
                            "Python does not define a standard format string size for long double ('g')..");
            return 0;
        case 'O': return sizeof(void *);
        default: raise_unexpected_char(ch); return 0;
    }
}

size_t native_alignment(char ch) {
    switch (ch) {
        case 'h': case 'H': return alignof(short);
        case 'i': case 'I': return alignof(int);
        case 'l': case 'L': return alignof(long);
        case 'q': case 'Q': return alignof(long long);
        case 'f': return alignof(float);
        case 'd': return alignof(double);
        case 'g': return alignof(long double);
        case 'O': return alignof(void *);
        default: return 1;
    }
}

bool is_format_space(char ch) {
    return ch == ' ' || ch == '\f' || ch == '\r' || ch == '\n' || ch == '\t' || ch == '\v';
}

// Reads a format text item by item against one scalar element type. The text
// may hold struct notation, pad bytes, names and sub-arrays; it is flattened
// and must describe exactly one item of the element's class and size at
// offset 0. Every read stops at the terminating NUL.
class format_checker {
public:
    explicit format_checker(const element_info &type) : type_(type) {}

    int check(const char *format) { return parse(format) ? 0 : -1; }

private:
    static constexpr int max_struct_depth = 64;  // bounds the recursion on nested structs

    const element_info &type_;
    size_t fmt_offset_ = 0;
    size_t new_count_ = 1;
    size_t enc_count_ = 0;
    char enc_type_ = 0;
    char new_packmode_ = '@';
    char enc_packmode_ = '@';
    bool is_complex_ = false;
    bool is_valid_array_ = false;
    bool item_pending_ = true;  // the one item of the element type is still to be matched
    int depth_ = 0;

    void raise_expected() {
        if (item_pending_)
            PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", "'",
                         type_.name, "'", describe_item(enc_type_, is_complex_));
        else
            PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", "",
                         "end", "", describe_item(enc_type_, is_complex_));
    }

    // Saturating decimal number; -1 with ValueError when none starts at *ts.
    static long long expect_number(const char *&ts) {
        if (*ts < '0' || *ts > '9') {
            PyErr_Format(PyExc_ValueError,
                         "Does not understand character buffer dtype format string ('%c')",
                         (int)(unsigned char)*ts);
            return -1;
        }
        long long count = 0;
        while (*ts >= '0' && *ts <= '9') {
            count = count * 10 + (*ts++ - '0');
            if (count > INT_MAX) count = INT_MAX;
        }
        return count;
    }

    // Matches the items gathered so far (enc_count_ items of enc_type_).
    int process_chunk() {
        if (enc_type_ == 0) return 0;
        if (!item_pending_) {  // the element's one item was matched already
            raise_expected();
            return -1;
        }
        char group = item_group(enc_type_, is_complex_);
        if (!group) return -1;
        size_t size = (enc_packmode_ == '@' || enc_packmode_ == '^')
                          ? native_size(enc_type_, is_complex_)
                          : standard_size(enc_type_, is_complex_);
        if (size == 0) return -1;
        if (enc_packmode_ == '@') {
            size_t align = native_alignment(enc_type_);
            if (fmt_offset_ % align) fmt_offset_ += align - fmt_offset_ % align;
        }
        if ((type_.size != size || type_.group != group) && !(group == 'H' && type_.size == size)) {
            raise_expected();
            return -1;
        }
        if (fmt_offset_ != 0) {
            PyErr_Format(PyExc_ValueError,
                         "Buffer dtype mismatch; next field is at offset %zd but %zd expected",
                         (Py_ssize_t)fmt_offset_, (Py_ssize_t)0);
            return -1;
        }
        fmt_offset_ += size;
        --enc_count_;
        item_pending_ = false;
        if (enc_count_ != 0) {
            raise_expected();
            return -1;
        }
        enc_type_ = 0;
        is_complex_ = false;
        return 0;
    }

    // Description of the item a sub-array starting at `ts` would hold.
    static const char *describe_subarray_item(const char *ts) {
        while (*ts && *ts != ')') ++ts;
        if (*ts) ++ts;
        while (is_format_space(*ts) || (*ts >= '0' && *ts <= '9')) ++ts;
        if (*ts == 'Z' && ts[1]) return describe_item(ts[1], true);
        return describe_item(*ts, false);
    }

    int parse_array(const char *&ts) {
        ++ts;
        if (new_count_ != 1) {
            PyErr_SetString(PyExc_ValueError, "Cannot handle repeated arrays in format string");
            return -1;
        }
        if (process_chunk() == -1) return -1;
        if (!item_pending_) {  // a sub-array after the element's item: one item too many
            PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", "",
                         "end", "", describe_subarray_item(ts));
            return -1;
        }
        const int ndim = 0;  // element types are scalars
        int i = 0;
        while (*ts && *ts != ')') {
            if (is_format_space(*ts)) {
                ++ts;
                continue;
            }
            if (expect_number(ts) == -1) return -1;
            if (*ts == 0) break;  // unterminated: reported below
            if (*ts != ',' && *ts != ')') {
                PyErr_Format(PyExc_ValueError, "Expected a comma in format string, got '%c'",
                             (int)(unsigned char)*ts);
                return -1;
            }
            if (*ts == ',') ++ts;
            ++i;
        }
        if (*ts == 0 && i > 0) {
            raise_unexpected_char(0);
            return -1;
        }
        if (i != ndim) {
            PyErr_Format(PyExc_ValueError, "Expected %d dimension(s), got %d", ndim, i);
            return -1;
        }
        if (*ts == 0) {
            raise_unexpected_char(0);
            return -1;
        }
        is_valid_array_ = true;
        new_count_ = 1;
        ++ts;
        return 0;
    }

    // One level of the text: the whole text, or a struct body up to its '}'.
    const char *parse(const char *ts) {
        bool got_z = false;
        while (true) {
            switch (*ts) {
                case 0:
                    if (depth_ > 0) {
                        PyErr_SetString(PyExc_ValueError,
                                        "Unexpected end of format string, expected '}'");
                        return nullptr;
                    }
                    if (process_chunk() == -1) return nullptr;
                    if (item_pending_) {
                        raise_expected();
                        return nullptr;
                    }
                    return ts;
                case ' ': case '\r': case '\n':
                    ++ts;
                    break;
                case '<':
                    new_packmode_ = '=';  // this platform is little-endian
                    ++ts;
                    break;
                case '>': case '!':
                    PyErr_SetString(PyExc_ValueError,
                                    "Big-endian buffer not supported on little-endian compiler");
                    return nullptr;
                case '=': case '@': case '^':
                    new_packmode_ = *ts++;
                    break;
                case 'T': {
                    size_t struct_count = new_count_;
                    new_count_ = 1;
                    ++ts;
                    if (*ts != '{') {
                        PyErr_SetString(PyExc_ValueError, "Buffer acquisition: Expected '{' after 'T'");
                        return nullptr;
                    }
                    if (process_chunk() == -1) return nullptr;
                    enc_type_ = 0;
                    enc_count_ = 0;
                    ++ts;
                    if (depth_ >= max_struct_depth) {
                        PyErr_SetString(PyExc_ValueError, "Buffer format nests structs too deeply");
                        return nullptr;
                    }
                    ++depth_;
                    const char *after = ts;
                    for (size_t i = 0; i != struct_count; ++i) {
                        bool pending = item_pending_;
                        size_t offset = fmt_offset_;
                        after = parse(ts);
                        if (!after) return nullptr;
                        if (pending && item_pending_) {
                            // A body without items only adds its pad bytes: the
                            // remaining repeats add the same, computed at once.
                            size_t step = fmt_offset_ - offset, rest = struct_count - 1 - i;
                            fmt_offset_ = step && rest > (SIZE_MAX - fmt_offset_) / step
                                              ? SIZE_MAX
                                              : fmt_offset_ + rest * step;
                            break;
                        }
                    }
                    --depth_;
                    ts = after;
                    break;
                }
                case '}':
                    ++ts;
                    if (process_chunk() == -1) return nullptr;
                    enc_type_ = 0;
                    if (depth_ > 0) return ts;
                    break;  // no struct is open: the text goes on and must still hold its item
                case 'x':
                    if (process_chunk() == -1) return nullptr;
                    fmt_offset_ += new_count_;
                    new_count_ = 1;
                    enc_count_ = 0;
                    enc_type_ = 0;
                    enc_packmode_ = new_packmode_;
                    ++ts;
                    break;
                case 'Z':
                    got_z = true;
                    ++ts;
                    if (*ts != 'f' && *ts != 'd' && *ts != 'g') {
                        raise_unexpected_char('Z');
                        return nullptr;
                    }
                    [[fallthrough]];
                case 'c': case 'b': case 'B': case 'h': case 'H': case 'i': case 'I':
                case 'l': case 'L': case 'q': case 'Q':
                case 'f': case 'd': case 'g':
                case 'O': case 'p':
                    if (enc_type_ == *ts && got_z == is_complex_ &&
                        enc_packmode_ == new_packmode_ && !is_valid_array_) {
                        enc_count_ += new_count_;
                        new_count_ = 1;
                        got_z = false;
                        ++ts;
                        break;
                    }
                    [[fallthrough]];
                case 's':
                    if (process_chunk() == -1) return nullptr;
                    enc_count_ = new_count_;
                    enc_packmode_ = new_packmode_;
                    enc_type_ = *ts;
                    is_complex_ = got_z;
                    ++ts;
                    new_count_ = 1;
                    got_z = false;
                    break;
                case ':':
                    ++ts;
                    while (*ts && *ts != ':') ++ts;
                    if (*ts == 0) {
                        PyErr_SetString(PyExc_ValueError,
                                        "Unexpected end of format string, expected ':'");
                        return nullptr;
                    }
                    ++ts;
                    break;
                case '(':
                    if (parse_array(ts) < 0) return nullptr;
                    break;
                default: {
                    long long number = expect_number(ts);
                    if (number == -1) return nullptr;
                    new_count_ = (size_t)number;
                }
            }
        }
    }
};

}  // namespace

int check_buffer_format(const char *format, const element_info &type) noexcept {
    format_checker checker(type);
    return checker.check(format ? format : "B");
}

// ---- buffer holders and views ------------------------------------------------

// The holder is an object of its own, known to the cycle collector once a
// view object shares it: a callee that stores a view object on the array it
// views makes a cycle through the buffer, which the collector must see.
struct buffer_holder {
    PyObject_HEAD
    Py_buffer buffer;
    PyObject *base;  // the object the buffer was requested from
    bool held;       // the buffer is still requested
};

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

// A new holder of `obj`'s buffer with shape, strides and format (writable
// when asked); null with the exporter's own exception when it refuses.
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
    return h;
}

void share_holder(buffer_holder *h) noexcept { Py_INCREF(h); }

// Gives one share back; the buffer goes back with the last one. A pending
// exception stays as it was.
void release_holder(buffer_holder *h) noexcept {
    pending_error_guard keep;
    Py_DECREF(h);
}

void set_contiguous_strides(typed_view &v, Py_ssize_t itemsize) {
    Py_ssize_t stride = itemsize;
    for (int d = v.ndim - 1; d >= 0; --d) {
        v.strides[d] = stride;
        stride *= v.shape[d];
    }
}

int dimension_error(int expected, int got) {
    PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)",
                 expected, got);
    return -1;
}

int item_size_error(Py_ssize_t itemsize, const element_info &type) {
    PyErr_Format(PyExc_ValueError,
                 "Item size of buffer (%zd byte%s) does not match size of '%s' (%zd byte%s)",
                 itemsize, itemsize > 1 ? "s" : "", type.name, (Py_ssize_t)type.size,
                 type.size > 1 ? "s" : "");
    return -1;
}

}  // namespace

typed_view &typed_view::operator=(typed_view &&other) noexcept {
    if (this != &other) {
        release();
        data = other.data;
        ndim = other.ndim;
        type = other.type;
        holder = other.holder;
        for (int d = 0; d < 2; ++d) {
            shape[d] = other.shape[d];
            strides[d] = other.strides[d];
        }
        other.holder = nullptr;
        other.data = nullptr;
        other.shape[0] = other.shape[1] = 0;
    }
    return *this;
}

void typed_view::release() noexcept {
    if (holder) release_holder(holder);
    holder = nullptr;
    data = nullptr;
    shape[0] = shape[1] = 0;
}

namespace {

// The empty view of None has neither data nor an element type.
byte_span view_span(const typed_view &v) noexcept {
    if (v.data == nullptr) return {};
    return span_of(v.data, v.ndim, v.shape, v.strides, v.type->size);
}

}  // namespace

bool views_overlap(const typed_view &a, const typed_view &b) noexcept {
    return spans_overlap(view_span(a), view_span(b));
}

void raise_out_of_bounds(int axis) noexcept {
    PyErr_Format(PyExc_IndexError, "Out of bounds on buffer access (axis %d)", axis);
}

// ---- the typed_view_object type --------------------------------------------

namespace {

struct view_object {
    PyObject_HEAD
    buffer_holder *holder;
    char *data;
    int ndim;
    Py_ssize_t shape[2];
    Py_ssize_t strides[2];
    const element_info *type;
};

view_object *as_view_object(PyObject *obj) { return reinterpret_cast<view_object *>(obj); }

// The holder of a view object, or null with ValueError when the collector
// has cleared it (the object was part of a cycle being freed).
buffer_holder *live_holder(PyObject *obj) noexcept {
    buffer_holder *h = as_view_object(obj)->holder;
    if (!h) PyErr_SetString(PyExc_ValueError, "operation on a released typed view");
    return h;
}

}  // namespace

bool is_view_object(PyObject *obj) noexcept {
    return context.view_object_type && PyObject_TypeCheck(obj, context.view_object_type);
}


// The checks run in the order their errors take precedence: dimensions,
// format, item size, direct access.
int take_view(PyObject *obj, const element_info &type, int ndim, bool writable,
              typed_view &out) noexcept {
    out.release();
    out.type = &type;
    out.ndim = ndim;
    if (obj == Py_None) return 0;

    if (is_view_object(obj) && alike(*as_view_object(obj)->type, type)) {
        view_object *vo = as_view_object(obj);
        if (!live_holder(obj)) return -1;
        if (vo->ndim != ndim) return dimension_error(ndim, vo->ndim);
        Py_ssize_t itemsize = vo->holder->buffer.itemsize;
        if ((size_t)itemsize != type.size) return item_size_error(itemsize, type);
        share_holder(vo->holder);
        out.holder = vo->holder;
        out.data = vo->data;
        for (int d = 0; d < ndim; ++d) {
            out.shape[d] = vo->shape[d];
            out.strides[d] = vo->strides[d];
        }
        return 0;
    }

    buffer_holder *h = request_buffer(obj, writable);
    if (!h) return -1;
    const Py_buffer &b = h->buffer;
    int status = 0;
    if (b.ndim != ndim) {
        status = dimension_error(ndim, b.ndim);
    } else if (check_buffer_format(b.format, type) < 0) {
        status = -1;
    } else if ((size_t)b.itemsize != type.size) {
        status = item_size_error(b.itemsize, type);
    } else {
        for (int d = 0; d < ndim && status == 0; ++d) {
            if (b.suboffsets && b.suboffsets[d] >= 0) {
                PyErr_Format(PyExc_ValueError,
                             "Buffer not compatible with direct access in dimension %d.", d);
                status = -1;
            } else if (b.suboffsets && !b.strides && b.shape && b.shape[d] > 1) {
                PyErr_SetString(PyExc_ValueError, "Buffer exposes suboffsets but no strides");
                status = -1;
            }
        }
    }
    if (status < 0) {
        release_holder(h);
        return -1;
    }
    out.holder = h;
    out.data = static_cast<char *>(b.buf);
    for (int d = 0; d < ndim; ++d) out.shape[d] = b.shape ? b.shape[d] : b.len / b.itemsize;
    if (b.strides)
        for (int d = 0; d < ndim; ++d) out.strides[d] = b.strides[d];
    else
        set_contiguous_strides(out, b.itemsize);
    return 0;
}

int take_array_view(PyObject *obj, const element_info &type, bool writable,
                    typed_view &out) noexcept {
    out.release();
    out.type = &type;
    out.ndim = 1;
    if (obj == Py_None) return 0;
    buffer_holder *h = request_buffer(obj, writable);
    if (!h) return -1;
    const Py_buffer &b = h->buffer;
    int status = 0;
    if (b.ndim != 1) {
        status = dimension_error(1, b.ndim);
    } else if (check_buffer_format(b.format, type) < 0) {
        status = -1;
    } else if ((size_t)b.itemsize != type.size) {
        status = item_size_error(b.itemsize, type);
    }
    if (status < 0) {
        release_holder(h);
        return -1;
    }
    out.holder = h;
    out.data = static_cast<char *>(b.buf);
    out.shape[0] = b.shape ? b.shape[0] : b.len / b.itemsize;
    out.strides[0] = b.strides ? b.strides[0] : b.itemsize;
    return 0;
}

int retake_array_view(ref &local, typed_view &view, PyObject *new_value_stolen,
                      const element_info &type, bool writable) noexcept {
    // A failed call hands over no value: its exception stands, and the old
    // value keeps the view it holds.
    if (!new_value_stolen) {
        VARDEX_ASSERT(PyErr_Occurred());
        return -1;
    }
    ref value = ref::steal(new_value_stolen);
    if (check_array_value(value.get()) < 0) return -1;
    view.release();
    typed_view fresh;
    if (take_array_view(value.get(), type, writable, fresh) == 0) {
        view = std::move(fresh);
        local = std::move(value);
        return 0;
    }
    PyObject *etype, *evalue, *etb;
    PyErr_Fetch(&etype, &evalue, &etb);
    if (take_array_view(local ? local.get() : Py_None, type, writable, view) == 0) {
        PyErr_Restore(etype, evalue, etb);
    } else {
        Py_XDECREF(etype);
        Py_XDECREF(evalue);
        Py_XDECREF(etb);
        PyErr_SetString(PyExc_ValueError,
                        "Buffer acquisition failed on assignment; and then reacquiring the old "
                        "buffer failed too!");
    }
    return -1;
}

bool probe_view(PyObject *obj, const element_info &type, int ndim) noexcept {
    typed_view v;
    if (take_view(obj, type, ndim, false, v) == 0) return true;
    PyErr_Clear();
    return false;
}

namespace {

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

PyGetSetDef view_object_getset[] = {
    {"base", get_base, nullptr, nullptr, nullptr},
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
    if (!PyObject_GC_IsTracked(reinterpret_cast<PyObject *>(view.holder)))
        PyObject_GC_Track(view.holder);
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

PyObject *view_base(const typed_view &view) noexcept {
    return view.holder ? view.holder->base : nullptr;
}

int setup_view_object_type() noexcept {
    // View objects and holders are made over views only, never by calling
    // their types.
    const unsigned int flags =
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    if (make_module_type(holder_type, "buffer_holder", sizeof(buffer_holder), flags,
                         holder_slots) < 0)
        return -1;
    return make_module_type(context.view_object_type, "typed_view_object", sizeof(view_object),
                            flags, view_object_slots);
}

}  // namespace vardex
