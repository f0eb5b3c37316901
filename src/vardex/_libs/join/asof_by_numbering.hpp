// The group numbering of the grouped as-of joins: every right row's group
// key numbered (in row order on the calling thread; large calls on the
// workers, in no order), every left row given its group's number, so that a
// scan or merge keeps one position per number in an array.
//
// Map of the file:
//   group_numbers        the numbers of both sides' rows (32 bits each)
//   number_int_groups    integer group keys, by their 64-bit value (int_map,
//                        or split_numbering for large calls)
//   number_str_groups    exact str group keys: by object address first, then
//                        each distinct object once by content (str_numbers,
//                        group_right_objects); number_str_groups_split for
//                        large calls, where many distinct objects are first
//                        told apart by their hashes alone (str_hash_groups)
//   number_groups        either, by the group-key type
//   number_missing_groups  the left rows of no right group, given the number
//                        after the groups, for the merges
// The nearest join's midpoint road numbers integer group keys and links
// their rows in one probe (number_and_link, asof_nearest_by_midpoints.hpp).
#pragma once

#include <Python.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "asof_by.hpp"
#include "asof_by_numbering_parts.hpp"
#include "contract.hpp"
#include "element_types.hpp"
#include "int_map.hpp"
#include "large_pages.hpp"
#include "python_compat.hpp"
#include "read_ahead.hpp"
#include "scratch.hpp"
#include "typed_view.hpp"

namespace vardex::join::grouped {

// A growing array of 64-bit values; -1 with MemoryError when it cannot grow.
class value_vector {
  public:
    int64_t &operator[](Py_ssize_t i) noexcept {
        VARDEX_ASSERT(i >= 0 && i < size_);
        return data_.get()[i];
    }
    Py_ssize_t size() const noexcept { return size_; }
    int64_t *data() noexcept { return data_.get(); }
    const int64_t *data() const noexcept { return data_.get(); }
    // `count` values, their contents gone, for the caller to write through
    // data(); -1 with MemoryError.
    int resize_unwritten(Py_ssize_t count) noexcept {
        scratch<int64_t> fresh = new_scratch<int64_t>((size_t)count, false);
        if (!fresh) {
            PyErr_NoMemory();
            return -1;
        }
        data_ = std::move(fresh);
        size_ = capacity_ = count;
        return 0;
    }
    int push(int64_t value) noexcept {
        if (size_ == capacity_) {
            const Py_ssize_t capacity = capacity_ ? capacity_ * 2 : 16;
            auto *grown = static_cast<int64_t *>(
                PyMem_Realloc(data_.get(), (size_t)capacity * sizeof(int64_t)));
            if (!grown) {
                PyErr_NoMemory();
                return -1;
            }
            (void)data_.release();
            data_.reset(grown);
            capacity_ = capacity;
        }
        data_.get()[size_++] = value;
        return 0;
    }

  private:
    scratch<int64_t> data_;
    Py_ssize_t size_ = 0, capacity_ = 0;
};

// Group numbers of the rows that a group-key view can give: each right row's
// group is numbered, dense from 0 and alike for equal keys (in no order the
// scans depend on), a left row takes its group's number or, when no right
// row has its group, -1 or the number after the groups (which
// number_missing_groups gives such rows; the scan finds no position under
// either). The scan then keeps, per number, the last position recorded.
// Numbering reads keys before the scan reaches them; it is used only where
// that cannot be seen: reading and comparing the keys runs no Python code
// and raises nothing. A right row adds a group at most, so below INT32_MAX
// right rows every number, and the two slots a merge keeps after the
// groups, fit 32 bits.
struct group_numbers {
    scratch<int32_t> left, right;
    Py_ssize_t left_rows = 0, right_rows = 0;  // rows numbered (the readable ones)
    Py_ssize_t groups = 0;
    // The left rows of no right group still at -1, when a numbering on the
    // workers counted them (-1: not counted): number_missing_groups then
    // skips its pass when there are none.
    Py_ssize_t left_missing = -1;

    // -1 with MemoryError.
    int allocate(Py_ssize_t nleft, Py_ssize_t nright) noexcept {
        VARDEX_ASSERT(nright < INT32_MAX);
        left_rows = nleft;
        right_rows = nright;
        left = new_scratch<int32_t>((size_t)nleft, false);
        right = new_scratch<int32_t>((size_t)nright, false);
        if (left && right) {
            // Fresh scratch at every call: faulted 2 MiB at a time, as the
            // results NumPy hands back are, not 4 KiB.
            prefer_large_pages(left.get(), (size_t)nleft * 4);
            prefer_large_pages(right.get(), (size_t)nright * 4);
            return 0;
        }
        PyErr_NoMemory();
        return -1;
    }
};

// The most contents the str groups' content table is sized for up front
// (3 MiB of slots); past it the table grows as contents come.
constexpr size_t content_reserve_limit = (size_t)1 << 16;

// Whether a call of `left_rows` and `right_rows` rows is numbered on the
// workers: the pool would split it.
inline bool numbering_splits(Py_ssize_t left_rows, Py_ssize_t right_rows) noexcept {
    return split_parts(left_rows + right_rows, split_grain) > 1;
}

// The left rows [from, to)'s numbers, each row's key looked up by
// find(key, number), which reads a table no thread writes; adds the rows of
// no right group to `missing`.
template <class By, class Find, class Prefetch>
void look_up_left(const strided<By> &left_by, Py_ssize_t from, Py_ssize_t to, int32_t *left,
                  Find find, Prefetch prefetch, std::atomic<Py_ssize_t> &missing) noexcept {
    Py_ssize_t count = 0;
    for (Py_ssize_t i = from; i < to; ++i) {
        if (i + lookahead < to) prefetch((uint64_t)left_by[i + lookahead]);
        const int32_t number = find((uint64_t)left_by[i]);
        left[i] = number;
        count += number < 0;
    }
    missing.fetch_add(count, std::memory_order_relaxed);
}

// The left rows' numbers in parts (look_up_left), their rows of no right
// group counted.
template <class By, class Find, class Prefetch>
void number_left_in_parts(const strided<By> &left_by, Find find, Prefetch prefetch,
                          group_numbers &out) noexcept {
    int32_t *const left = out.left.get();
    std::atomic<Py_ssize_t> missing{0};
    rows_in_parts(out.left_rows, [&](Py_ssize_t from, Py_ssize_t to) noexcept {
        look_up_left(left_by, from, to, left, find, prefetch, missing);
    });
    out.left_missing = missing.load();
}

// Integer group keys numbered by their 64-bit value; -1 with MemoryError.
// Large calls are numbered on the workers (split_numbering), the left rows
// looking their keys up in its last round; when it declines (many groups,
// few threads), the right rows are numbered here, in one map, as small
// calls are, and the left rows still look up in parts.
template <class By>
int number_int_groups(const strided<By> &left_by, const strided<By> &right_by, Py_ssize_t left_size,
                      Py_ssize_t right_size, group_numbers &out) noexcept {
    const Py_ssize_t nleft = std::min(left_size, left_by.length);
    const Py_ssize_t nright = std::min(right_size, right_by.length);
    if (out.allocate(nleft, nright) < 0) return -1;
    int32_t *right = out.right.get(), *left = out.left.get();
    const bool split = numbering_splits(nleft, nright);
    if (split) {
        split_numbering parts;
        const auto key_of = [&right_by](Py_ssize_t j) { return (uint64_t)right_by[j]; };
        std::atomic<Py_ssize_t> missing{0};
        const auto look_up = [&](Py_ssize_t from, Py_ssize_t to) noexcept {
            look_up_left(
                left_by, from, to, left,
                [&parts](uint64_t key) {
                    int32_t group;
                    return parts.find(key, group) ? group : -1;
                },
                [&parts](uint64_t key) { parts.prefetch(key); }, missing);
        };
        const int numbered = parts.number_right(nright, key_of, right, nleft, look_up);
        if (numbered < 0) return -1;
        if (numbered > 0) {
            out.groups = parts.groups();
            out.left_missing = missing.load();
            return 0;
        }
    }
    int_map<int64_t> numbers;
    for (Py_ssize_t j = 0; j < nright; ++j) {
        read_ahead(right_by, j, j + read_ahead_rows, nright);
        if (j + lookahead < nright) numbers.prefetch((uint64_t)right_by[j + lookahead]);
        const uint64_t key = (uint64_t)right_by[j];
        int64_t number;
        if (!numbers.find(key, number)) {
            number = out.groups;
            if (!numbers.insert_new(key, number)) return -1;
        }
        out.groups += number == out.groups;
        right[j] = (int32_t)number;
    }
    VARDEX_ASSERT(out.groups <= nright);
    if (split) {
        number_left_in_parts(
            left_by,
            [&numbers](uint64_t key) {
                int64_t number;
                return numbers.find(key, number) ? (int32_t)number : -1;
            },
            [&numbers](uint64_t key) { numbers.prefetch(key); }, out);
        return 0;
    }
    for (Py_ssize_t i = 0; i < nleft; ++i) {
        read_ahead(left_by, i, i + read_ahead_rows, nleft);
        if (i + lookahead < nleft) numbers.prefetch((uint64_t)left_by[i + lookahead]);
        int64_t number;
        left[i] = numbers.find((uint64_t)left_by[i], number) ? (int32_t)number : -1;
    }
    return 0;
}

// Whether two exact str objects hold the same content, as a dict compares
// them: the same code points, so the same kind and length and the same bytes.
// On the calling thread: it reads both objects.
inline bool same_str_content(PyObject *a, PyObject *b) noexcept {
    if (a == b) return true;
    const Py_ssize_t length = PyUnicode_GET_LENGTH(a);
    const int kind = PyUnicode_KIND(a);
    return length == PyUnicode_GET_LENGTH(b) && kind == (int)PyUnicode_KIND(b) &&
           std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), (size_t)length * kind) == 0;
}

// Exact str keys by content (same_str_content), each with a number; in the
// probe table of int_map.hpp, placed by the str's hash.
class str_numbers {
  public:
    // The number of a str equal to `key`, or -1.
    int64_t find(PyObject *key, Py_hash_t hash) const noexcept {
        if (!slots_.allocated()) return -1;
        for (size_t i = slots_.first((uint64_t)hash);; i = slots_.next(i)) {
            const slot &s = slots_[i];
            if (!s.key) return -1;
            if (s.hash == hash && same_str_content(s.key, key)) return s.number;
        }
    }
    // A hint only; a hash not computed yet (-1) fetches some slot.
    __attribute__((always_inline)) void prefetch(uint64_t hash) const noexcept {
        slots_.prefetch(hash);
    }
    int reserve(size_t count) noexcept { return slots_.reserve(count); }
    // Stores a key that find() did not give; -1 with MemoryError.
    int put(PyObject *key, Py_hash_t hash, int64_t number) noexcept {
        if (slots_.make_room() < 0) return -1;
        size_t i = slots_.first((uint64_t)hash);
        while (slots_[i].key) i = slots_.next(i);
        slots_[i] = {key, hash, number};
        slots_.filled_one();
        return 0;
    }

  private:
    struct slot {
        PyObject *key;  // borrowed: the caller's arrays hold it for the call
        Py_hash_t hash;
        int64_t number;
        bool empty() const noexcept { return key == nullptr; }
        uint64_t place() const noexcept { return (uint64_t)hash; }
    };
    probe_slots<slot> slots_;
};

// The group of exact str `key` by content in `numbers`, -1 for none (not
// `create`; with `create` a new group, numbered `groups`, which then grows),
// -2 for a key that is not an exact str, -3 with MemoryError. On the calling
// thread: it reads the object.
inline int64_t group_by_content(str_numbers &numbers, PyObject *key, bool create,
                                Py_ssize_t &groups) noexcept {
    if (!key || !PyUnicode_CheckExact(key)) return -2;
    if (PyUnicode_READY(key) < 0) return -3;
    const Py_hash_t hash = PyObject_Hash(key);  // a str's hash never fails
    int64_t number = numbers.find(key, hash);
    if (number < 0 && create) {
        number = groups++;
        if (numbers.put(key, hash, number) < 0) return -3;
    }
    return number;
}

// The distinct right objects object_at(at), at in [0, distinct), each read
// once: its group by content (groups in order of `at`, so equal but distinct
// objects share the group of the first) pushed to group_of, `same_numbers`
// set when every object's group is its `at`. 1, 0 (nothing raised) as soon
// as one is not an exact str, -1 with MemoryError. The objects and their
// content slots are fetched far ahead, which a loop over the rows could not.
template <class ObjectAt>
int group_right_objects(Py_ssize_t distinct, ObjectAt object_at, str_numbers &numbers,
                        value_vector &group_of, Py_ssize_t &groups, bool &same_numbers) noexcept {
    same_numbers = true;
    for (Py_ssize_t at = 0; at < distinct; ++at) {
        if (at + lookahead < distinct) __builtin_prefetch(object_at(at + lookahead));
        if (at + lookahead / 2 < distinct) {
            PyObject *ahead = object_at(at + lookahead / 2);
            if (ahead && PyUnicode_CheckExact(ahead))
                numbers.prefetch((uint64_t)compat::str_cached_hash(ahead));
        }
        const int64_t number = group_by_content(numbers, object_at(at), true, groups);
        if (number < 0) return number == -2 ? 0 : -1;
        if (group_of.push(number) < 0) return -1;
        same_numbers &= number == at;
    }
    return 1;
}

// Many distinct right objects told apart by their hashes alone. Equal
// contents have equal hashes, so where no two objects share a hash no two
// share a content: each object is then a group of its own, numbered by its
// place among the distinct objects, and no content table is built. The
// calling thread reads each object's header once (its type, readiness and
// hash, which a str caches; never its characters), fetched far ahead since
// the objects lie at irregular addresses, and keeps each hash with its
// object's place in a map of 64-bit keys, whose slots it fetches ahead too.
// A left object not seen on the right is found by its hash, then one
// comparison of content with the right object of that hash.
class str_hash_groups {
  public:
    // Whether `distinct` objects are many enough for this: a content table
    // of them would miss the cache at every object.
    static bool suits(Py_ssize_t distinct) noexcept { return pass_parts(distinct) > 1; }

    // Reads the hashes of the `distinct` objects object_at(at), on the
    // calling thread: 1 when no two are equal (every object a group of its
    // own), 2 as soon as two are (the contents decide then), 0 (nothing
    // raised) as soon as an object is not an exact str, -1 with MemoryError.
    template <class ObjectAt>
    int read(Py_ssize_t distinct, ObjectAt object_at) noexcept {
        if (by_hash_.reserve(std::min((size_t)distinct, reserve_limit)) < 0) return -1;
        for (Py_ssize_t at = 0; at < distinct; ++at) {
            if (at + 2 * lookahead < distinct) fetch_header(object_at(at + 2 * lookahead));
            // Fetched a look-ahead before, this header has likely arrived:
            // its hash, when cached, places the slot to fetch.
            if (at + lookahead < distinct) {
                PyObject *ahead = object_at(at + lookahead);
                if (ahead && PyUnicode_CheckExact(ahead))
                    by_hash_.prefetch((uint64_t)compat::str_cached_hash(ahead));
            }
            PyObject *key = object_at(at);
            if (!key || !PyUnicode_CheckExact(key)) return 0;
            if (PyUnicode_READY(key) < 0) return -1;
            const uint64_t hash = (uint64_t)hash_of(key);
            int32_t other;
            if (by_hash_.find(hash, other)) return 2;
            if (!by_hash_.insert_new(hash, (int32_t)at)) return -1;
        }
        return 1;
    }

    // After read() gave 1: the group of `key`, a left object not among the
    // right ones: the place of the right object of the same content, -1 for
    // none, -2 when `key` is not an exact str, -3 with MemoryError. On the
    // calling thread: it reads the objects.
    template <class ObjectAt>
    int64_t find(PyObject *key, ObjectAt object_at) noexcept {
        if (!key || !PyUnicode_CheckExact(key)) return -2;
        if (PyUnicode_READY(key) < 0) return -3;
        int32_t at;
        if (!by_hash_.find((uint64_t)hash_of(key), at)) return -1;
        return same_str_content(object_at(at), key) ? at : -1;
    }

  private:
    // The most hashes the map is sized for up front (4 MiB of slots); past
    // it the map grows as they come: many objects may share a few contents,
    // and the read then stops at the first hash seen twice.
    static constexpr size_t reserve_limit = (size_t)1 << 17;

    static Py_hash_t hash_of(PyObject *str) noexcept {
        const Py_hash_t cached = compat::str_cached_hash(str);
        return cached != -1 ? cached : PyObject_Hash(str);  // a str's hash never fails
    }
    // The header's fields read above (type, hash, state) may straddle two
    // lines; a hint only, so a null or another object's type costs nothing.
    __attribute__((always_inline)) static void fetch_header(PyObject *object) noexcept {
        const uintptr_t at = (uintptr_t)object;
        __builtin_prefetch(reinterpret_cast<const void *>(at));
        __builtin_prefetch(reinterpret_cast<const void *>(at + sizeof(PyASCIIObject) - 1));
    }

    int_map<int32_t> by_hash_;  // hash -> the place of its object
};

// The right rows numbered by object address alone, in order of first
// appearance, into `right`; each object first seen pushed to `firsts`
// (borrowed: the arrays hold them). -1 with MemoryError. Always inlined: as
// a call, its loop reads the map's fields again after every write of a row.
__attribute__((always_inline)) inline int number_addresses(const strided<object_tag> &right_by,
                                                           Py_ssize_t nright,
                                                           int_map<int64_t> &seen,
                                                           value_vector &firsts,
                                                           int32_t *right) noexcept {
    for (Py_ssize_t j = 0; j < nright; ++j) {
        read_ahead(right_by, j, j + read_ahead_rows, nright);
        if (j + lookahead < nright) seen.prefetch((uint64_t)(uintptr_t)right_by[j + lookahead]);
        const uint64_t address = (uint64_t)(uintptr_t)right_by[j];
        int64_t number;
        if (!seen.find(address, number)) {
            number = firsts.size();
            if (!seen.insert_new(address, number) || firsts.push((int64_t)address) < 0) return -1;
        }
        right[j] = (int32_t)number;
    }
    return 0;
}

// number_str_groups on the workers: the right objects numbered by address
// in parts (split_numbering; when it declines, here, in one map, as small
// calls are); the distinct objects read on the calling thread, each once:
// many of them by their hashes alone, a group each when no two hashes are
// equal (str_hash_groups), else by content; the right rows rewritten through
// group_of, and the left rows numbered, in parts, in one round. A left
// object not seen on the right is left to the calling thread (marked -2 by
// the parts, which count them), found by its content in row order as
// number_str_groups finds it, or by its hash when the hashes told the groups.
inline int number_str_groups_split(const strided<object_tag> &left_by,
                                   const strided<object_tag> &right_by,
                                   group_numbers &out) noexcept {
    const Py_ssize_t nleft = out.left_rows, nright = out.right_rows;
    int32_t *right = out.right.get(), *left = out.left.get();
    split_numbering addresses;
    const auto address_of = [&right_by](Py_ssize_t j) { return (uint64_t)(uintptr_t)right_by[j]; };
    const int numbered = addresses.number_right(nright, address_of, right, 0,
                                                [](Py_ssize_t, Py_ssize_t) noexcept {});
    if (numbered < 0) return -1;
    const bool in_parts = numbered > 0;
    int_map<int64_t> seen;  // address -> address number, when not in parts
    value_vector firsts;    // right objects by address number
    if (in_parts) {
        if (firsts.resize_unwritten(addresses.groups()) < 0) return -1;
        int64_t *const first_of = firsts.data();
        addresses.for_each(
            [first_of](uint64_t address, int32_t at) { first_of[at] = (int64_t)address; });
    } else if (number_addresses(right_by, nright, seen, firsts, right) < 0) {
        return -1;
    }
    const Py_ssize_t distinct = firsts.size();
    const int64_t *const first_of = firsts.data();
    const auto object_at = [first_of](Py_ssize_t at) {
        return reinterpret_cast<PyObject *>((uintptr_t)first_of[at]);
    };
    // The address number of a left object seen on the right.
    const auto find = [&](uint64_t address, int64_t &at) {
        if (!in_parts) return seen.find(address, at);
        int32_t number;
        if (!addresses.find(address, number)) return false;
        at = number;
        return true;
    };
    const auto prefetch = [&](uint64_t address) {
        if (in_parts)
            addresses.prefetch(address);
        else
            seen.prefetch(address);
    };
    // The left rows take their objects' address numbers (-2 for an object
    // not seen on the right) on the workers while the calling thread reads
    // the distinct objects: many by their hashes alone, few by content.
    const bool many = str_hash_groups::suits(distinct);
    str_hash_groups hashes;
    str_numbers numbers;
    value_vector group_of;
    bool same_numbers = true;
    // The distinct objects grouped by content, as group_right_objects answers.
    const auto by_content = [&]() noexcept {
        if (numbers.reserve(std::min((size_t)distinct, content_reserve_limit)) < 0) return -1;
        return group_right_objects(distinct, object_at, numbers, group_of, out.groups,
                                   same_numbers);
    };
    int read = 0;
    const auto read_objects = [&]() noexcept {
        read = many ? hashes.read(distinct, object_at) : by_content();
    };
    // Each part counts its rows of unseen objects and keeps where the first
    // few lie: the calling thread then visits those alone, where a scan of
    // the part for them would cost it a pass over the part's rows.
    constexpr Py_ssize_t kept_unseen = 16;
    const Py_ssize_t parts = pass_parts(nleft);
    Py_ssize_t unseen[max_parts];
    Py_ssize_t unseen_at[max_parts][kept_unseen];
    run_tasks_beside(
        parts,
        [&](std::ptrdiff_t p) noexcept {
            const Py_ssize_t from = part_start(nleft, parts, p),
                             to = part_start(nleft, parts, p + 1);
            Py_ssize_t count = 0;
            for (Py_ssize_t i = from; i < to; ++i) {
                if (i + lookahead < to) prefetch((uint64_t)(uintptr_t)left_by[i + lookahead]);
                int64_t at;
                const bool found = find((uint64_t)(uintptr_t)left_by[i], at);
                left[i] = found ? (int32_t)at : -2;
                if (!found) {
                    if (count < kept_unseen) unseen_at[p][count] = i;
                    ++count;
                }
            }
            unseen[p] = count;
        },
        read_objects);
    if (read <= 0) return read;
    // Many objects: a group each when no two hashes are equal, else (the
    // same objects read again) by content.
    const bool by_hash = many && read == 1;
    if (by_hash) {
        out.groups = distinct;
    } else if (many) {
        const int grouped = by_content();
        if (grouped <= 0) return grouped;
    }
    // Address numbers that are not the group numbers: both sides' rows
    // rewritten through group_of, in one round of the workers.
    if (!same_numbers) {
        const int64_t *const group = group_of.data();
        const Py_ssize_t right_parts = pass_parts(nright);
        run_tasks(right_parts + parts, [&](std::ptrdiff_t k) noexcept {
            if (k < right_parts) {
                const Py_ssize_t to = part_start(nright, right_parts, k + 1);
                for (Py_ssize_t j = part_start(nright, right_parts, k); j < to; ++j)
                    right[j] = (int32_t)group[right[j]];
                return;
            }
            const Py_ssize_t p = k - right_parts;
            const Py_ssize_t to = part_start(nleft, parts, p + 1);
            for (Py_ssize_t i = part_start(nleft, parts, p); i < to; ++i)
                left[i] = left[i] < 0 ? left[i] : (int32_t)group[left[i]];
        });
    }
    int_map<int64_t> others;  // a left object's address -> its group, or -1
    // Row i of an unseen object takes its group, or for none the number
    // after the groups, where number_missing_groups would put it (so that
    // its round over the left rows is spared): 1, else as number_str_groups
    // answers (0 for an object that is not an exact str, -1 with
    // MemoryError).
    const auto take_group = [&](Py_ssize_t i) {
        PyObject *key = left_by[i];
        const uint64_t address = (uint64_t)(uintptr_t)key;
        int64_t number;
        if (!others.find(address, number)) {
            number = by_hash ? hashes.find(key, object_at)
                             : group_by_content(numbers, key, false, out.groups);
            if (number < -1) return number == -2 ? 0 : -1;
            if (!others.insert_new(address, number)) return -1;
        }
        left[i] = (int32_t)(number < 0 ? out.groups : number);
        return 1;
    };
    for (Py_ssize_t p = 0; p < parts; ++p) {
        if (unseen[p] <= kept_unseen) {
            for (Py_ssize_t k = 0; k < unseen[p]; ++k) {
                const int took = take_group(unseen_at[p][k]);
                if (took <= 0) return took;
            }
            continue;
        }
        const Py_ssize_t from = part_start(nleft, parts, p), to = part_start(nleft, parts, p + 1);
        for (Py_ssize_t i = from; i < to; ++i) {
            if (left[i] != -2) continue;
            const int took = take_group(i);
            if (took <= 0) return took;
        }
    }
    out.left_missing = 0;
    VARDEX_ASSERT(out.groups <= nright);
    return 1;
}

// Object group keys that are all exact str: hashing and comparing them runs
// no Python code and cannot fail. 1 when every key was numbered, 0 (nothing
// raised) as soon as one is not an exact str, -1 with MemoryError.
//
// Most rows hold an object seen before, so the right rows are first numbered
// by object address alone (in order of first appearance), at the cost of the
// integer numbering; only then is each distinct object read, once, its hash
// and content deciding its group (group_right_objects). Where no two
// objects are equal, which is the usual case, the address numbers are the
// group numbers and stay. A left object not seen on the right is found by
// its content as it comes. Large calls are numbered on the workers
// (number_str_groups_split).
inline int number_str_groups(const strided<object_tag> &left_by,
                             const strided<object_tag> &right_by, Py_ssize_t left_size,
                             Py_ssize_t right_size, group_numbers &out) noexcept {
    const Py_ssize_t nleft = std::min(left_size, left_by.length);
    const Py_ssize_t nright = std::min(right_size, right_by.length);
    if (out.allocate(nleft, nright) < 0) return -1;
    if (numbering_splits(nleft, nright)) return number_str_groups_split(left_by, right_by, out);
    int_map<int64_t> seen;  // address -> index into group_of
    value_vector firsts;    // right objects by address number (borrowed: the arrays hold them)
    value_vector group_of;  // index -> group number, -1 for a left object of no group
    int32_t *right = out.right.get(), *left = out.left.get();
    if (number_addresses(right_by, nright, seen, firsts, right) < 0) return -1;
    const Py_ssize_t distinct = firsts.size();
    // Sized for the distinct objects up to a bound, then grown as contents
    // come: many objects may hold a few contents, and a table for each
    // object would cost far more than the results.
    str_numbers numbers;
    if (numbers.reserve(std::min((size_t)distinct, content_reserve_limit)) < 0) return -1;
    bool same_numbers;  // every address number is its group number
    const int grouped = group_right_objects(
        distinct,
        [&firsts](Py_ssize_t at) { return reinterpret_cast<PyObject *>((uintptr_t)firsts[at]); },
        numbers, group_of, out.groups, same_numbers);
    if (grouped <= 0) return grouped;
    if (!same_numbers)
        for (Py_ssize_t j = 0; j < nright; ++j) right[j] = (int32_t)group_of[right[j]];
    for (Py_ssize_t i = 0; i < nleft; ++i) {
        read_ahead(left_by, i, i + read_ahead_rows, nleft);
        if (i + lookahead < nleft) seen.prefetch((uint64_t)(uintptr_t)left_by[i + lookahead]);
        PyObject *key = left_by[i];
        const uint64_t address = (uint64_t)(uintptr_t)key;
        int64_t at;
        if (!seen.find(address, at)) {
            const int64_t number = group_by_content(numbers, key, false, out.groups);
            if (number < -1) return number == -2 ? 0 : -1;
            at = group_of.size();
            if (group_of.push(number) < 0 || !seen.insert_new(address, at)) return -1;
        }
        left[i] = (int32_t)(same_numbers && at < distinct ? at : group_of[at]);
    }
    VARDEX_ASSERT(out.groups <= nright);
    return 1;
}

// The numbering of either kind of group key (By::is_object: exact str
// keys); as number_str_groups answers.
template <class By>
int number_groups(const asof_arguments &a, Py_ssize_t left_size, Py_ssize_t right_size,
                  group_numbers &out) noexcept {
    const strided<By> left_by(a.left_by_values), right_by(a.right_by_values);
    if constexpr (By::is_object)
        return number_str_groups(left_by, right_by, left_size, right_size, out);
    else
        return number_int_groups(left_by, right_by, left_size, right_size, out) < 0 ? -1 : 1;
}

// Gives the left rows of no right group the number after the groups, whose
// slot in a merge's array stays as it started.
// Large calls in parts on the workers; none when the numbering counted no
// such row.
inline void number_missing_groups(group_numbers &numbers) noexcept {
    if (numbers.left_missing == 0) return;
    // Locals, not the record's fields, which the writes could alias: the
    // loop then vectorizes.
    const int32_t none = (int32_t)numbers.groups;
    const Py_ssize_t rows = numbers.left_rows;
    int32_t *const lslot = numbers.left.get();
    const auto pass = [none, lslot](Py_ssize_t from, Py_ssize_t to) noexcept {
        for (Py_ssize_t i = from; i < to; ++i) lslot[i] = lslot[i] < 0 ? none : lslot[i];
    };
    if (numbering_splits(rows, numbers.right_rows))
        rows_in_parts(rows, pass);
    else
        pass(0, rows);
}

}  // namespace vardex::join::grouped
