// The check that a buffer's format text reads as an element type, run on
// every buffer a typed view is taken over. Its reader is declared here so
// that the check costs the views no call beyond the reading itself; the
// grammar is in buffer_format.cpp.
#pragma once

#include <Python.h>

#include <cstddef>

#include "element_types.hpp"

namespace vardex {

// Reads a format text item by item against one scalar element type. The text
// may hold struct notation, pad bytes, names and sub-arrays; it is flattened
// and must describe exactly one item of the element's class and size at
// offset 0. Every read stops at the terminating NUL.
class format_checker {
  public:
    explicit format_checker(const element_info &type) noexcept : type_(type) {}

    int check(const char *format) noexcept { return parse(format) ? 0 : -1; }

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

    // One level of the text: the whole text, or a struct body up to its '}'.
    // The text after it, or null with ValueError.
    const char *parse(const char *ts) noexcept;
    // The steps of parse, used by it alone.
    inline void raise_expected();
    static inline long long expect_number(const char *&ts);
    inline int process_chunk();
    static inline const char *describe_subarray_item(const char *ts);
    inline int parse_array(const char *&ts);
    inline const char *parse_struct(const char *ts);
    inline int pad_bytes();
    inline bool extend_chunk(const char *&ts, bool &got_z);
    inline int start_chunk(const char *&ts, bool &got_z);
    inline const char *parse_end(const char *ts);
};

// 0 when the format text reads as exactly one item of the element type; -1
// with ValueError when it does not. A null format reads as "B".
inline int check_buffer_format(const char *format, const element_info &type) noexcept {
    format_checker checker(type);
    return checker.check(format ? format : "B");
}

}  // namespace vardex
