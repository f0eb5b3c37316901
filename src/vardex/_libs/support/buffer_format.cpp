// Which buffer formats read as which element type: the struct-module format
// grammar of the buffer protocol (pack modes, pad bytes, names, nested structs,
// sub-arrays), flattened and checked to describe exactly one item of the
// element type's class and size at offset 0.
//
// Rough map of the file:
//   item characters  their descriptions in messages, classes, sizes, alignments
//   format_checker   the reader (declared in buffer_format.hpp): items gathered
//                    into chunks of one type, each chunk matched against the
//                    element type (process_chunk); sub-arrays, structs, pad
//                    bytes and the end as steps of parse
#include "buffer_format.hpp"

#include <climits>
#include <cstdint>

namespace vardex {

namespace {

const char *describe_item(char ch, bool complex) {
    switch (ch) {
        case 'c':
            return "'char'";
        case 'b':
            return "'signed char'";
        case 'B':
            return "'unsigned char'";
        case 'h':
            return "'short'";
        case 'H':
            return "'unsigned short'";
        case 'i':
            return "'int'";
        case 'I':
            return "'unsigned int'";
        case 'l':
            return "'long'";
        case 'L':
            return "'unsigned long'";
        case 'q':
            return "'long long'";
        case 'Q':
            return "'unsigned long long'";
        case 'f':
            return complex ? "'complex float'" : "'float'";
        case 'd':
            return complex ? "'complex double'" : "'double'";
        case 'g':
            return complex ? "'complex long double'" : "'long double'";
        case 'O':
            return "Python object";
        case 's':
        case 'p':
            return "a string";
        case 0:
            return "end";
        default:
            return "unparseable format string";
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
        case 'c':
            return 'H';
        case 'b':
        case 'h':
        case 'i':
        case 'l':
        case 'q':
        case 's':
        case 'p':
            return 'I';
        case 'B':
        case 'H':
        case 'I':
        case 'L':
        case 'Q':
            return 'U';
        case 'f':
        case 'd':
        case 'g':
            return complex ? 'C' : 'R';
        case 'O':
            return 'O';
        default:
            raise_unexpected_char(ch);
            return 0;
    }
}

size_t native_size(char ch, bool complex) {
    switch (ch) {
        case 'c':
        case 'b':
        case 'B':
        case 's':
        case 'p':
            return 1;
        case 'h':
        case 'H':
            return sizeof(short);
        case 'i':
        case 'I':
            return sizeof(int);
        case 'l':
        case 'L':
            return sizeof(long);
        case 'q':
        case 'Q':
            return sizeof(long long);
        case 'f':
            return sizeof(float) * (complex ? 2 : 1);
        case 'd':
            return sizeof(double) * (complex ? 2 : 1);
        case 'g':
            return sizeof(long double) * (complex ? 2 : 1);
        case 'O':
            return sizeof(void *);
        default:
            raise_unexpected_char(ch);
            return 0;
    }
}

size_t standard_size(char ch, bool complex) {
    switch (ch) {
        case 'c':
        case 'b':
        case 'B':
        case 's':
        case 'p':
            return 1;
        case 'h':
        case 'H':
            return 2;
        case 'i':
        case 'I':
        case 'l':
        case 'L':
            return 4;
        case 'q':
        case 'Q':
            return 8;
        case 'f':
            return complex ? 8 : 4;
        case 'd':
            return complex ? 16 : 8;
        case 'g':
            PyErr_SetString(
                PyExc_ValueError,
                "Python does not define a standard format string size for long double ('g')..");
            return 0;
        case 'O':
            return sizeof(void *);
        default:
            raise_unexpected_char(ch);
            return 0;
    }
}

size_t native_alignment(char ch) {
    switch (ch) {
        case 'h':
        case 'H':
            return alignof(short);
        case 'i':
        case 'I':
            return alignof(int);
        case 'l':
        case 'L':
            return alignof(long);
        case 'q':
        case 'Q':
            return alignof(long long);
        case 'f':
            return alignof(float);
        case 'd':
            return alignof(double);
        case 'g':
            return alignof(long double);
        case 'O':
            return alignof(void *);
        default:
            return 1;
    }
}

bool is_format_space(char ch) {
    return ch == ' ' || ch == '\f' || ch == '\r' || ch == '\n' || ch == '\t' || ch == '\v';
}

}  // namespace

inline void format_checker::raise_expected() {
    if (item_pending_)
        PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", "'",
                     type_.name, "'", describe_item(enc_type_, is_complex_));
    else
        PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", "",
                     "end", "", describe_item(enc_type_, is_complex_));
}

// Saturating decimal number; -1 with ValueError when none starts at *ts.
inline long long format_checker::expect_number(const char *&ts) {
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
inline int format_checker::process_chunk() {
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
inline const char *format_checker::describe_subarray_item(const char *ts) {
    while (*ts && *ts != ')') ++ts;
    if (*ts) ++ts;
    while (is_format_space(*ts) || (*ts >= '0' && *ts <= '9')) ++ts;
    if (*ts == 'Z' && ts[1]) return describe_item(ts[1], true);
    return describe_item(*ts, false);
}

inline int format_checker::parse_array(const char *&ts) {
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

// A struct: `T{...}` repeated new_count_ times, `ts` at the 'T'. The text
// after its '}', or null with an error.
inline const char *format_checker::parse_struct(const char *ts) {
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
    return after;
}

// `x`: new_count_ pad bytes after the items gathered so far.
inline int format_checker::pad_bytes() {
    if (process_chunk() == -1) return -1;
    fmt_offset_ += new_count_;
    new_count_ = 1;
    enc_count_ = 0;
    enc_type_ = 0;
    enc_packmode_ = new_packmode_;
    return 0;
}

// An item of the type of the chunk being gathered, packed alike and not
// after a sub-array, joins the chunk; false for any other item.
inline bool format_checker::extend_chunk(const char *&ts, bool &got_z) {
    if (enc_type_ != *ts || got_z != is_complex_ || enc_packmode_ != new_packmode_ ||
        is_valid_array_)
        return false;
    enc_count_ += new_count_;
    new_count_ = 1;
    got_z = false;
    ++ts;
    return true;
}

// Matches the chunk gathered so far, then starts one of the item at `ts`.
inline int format_checker::start_chunk(const char *&ts, bool &got_z) {
    if (process_chunk() == -1) return -1;
    enc_count_ = new_count_;
    enc_packmode_ = new_packmode_;
    enc_type_ = *ts;
    is_complex_ = got_z;
    ++ts;
    new_count_ = 1;
    got_z = false;
    return 0;
}

// The end of the text: the last chunk matched and the element's item seen.
inline const char *format_checker::parse_end(const char *ts) {
    if (depth_ > 0) {
        PyErr_SetString(PyExc_ValueError, "Unexpected end of format string, expected '}'");
        return nullptr;
    }
    if (process_chunk() == -1) return nullptr;
    if (item_pending_) {
        raise_expected();
        return nullptr;
    }
    return ts;
}

// One level of the text: the whole text, or a struct body up to its '}'.
const char *format_checker::parse(const char *ts) noexcept {
    bool got_z = false;
    while (true) {
        switch (*ts) {
            case 0:
                return parse_end(ts);
            case ' ':
            case '\r':
            case '\n':
                ++ts;
                break;
            case '<':
                new_packmode_ = '=';  // this platform is little-endian
                ++ts;
                break;
            case '>':
            case '!':
                PyErr_SetString(PyExc_ValueError,
                                "Big-endian buffer not supported on little-endian compiler");
                return nullptr;
            case '=':
            case '@':
            case '^':
                new_packmode_ = *ts++;
                break;
            case 'T':
                ts = parse_struct(ts);
                if (!ts) return nullptr;
                break;
            case '}':
                ++ts;
                if (process_chunk() == -1) return nullptr;
                enc_type_ = 0;
                if (depth_ > 0) return ts;
                break;  // no struct is open: the text goes on and must still hold its item
            case 'x':
                if (pad_bytes() < 0) return nullptr;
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
            case 'c':
            case 'b':
            case 'B':
            case 'h':
            case 'H':
            case 'i':
            case 'I':
            case 'l':
            case 'L':
            case 'q':
            case 'Q':
            case 'f':
            case 'd':
            case 'g':
            case 'O':
            case 'p':
                if (extend_chunk(ts, got_z)) break;
                [[fallthrough]];
            case 's':
                if (start_chunk(ts, got_z) < 0) return nullptr;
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

}  // namespace vardex
