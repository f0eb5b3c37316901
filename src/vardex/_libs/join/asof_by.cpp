// The grouped as-of joins asof_join_backward_on_X_by_Y and
// asof_join_forward_on_X_by_Y: one implementation frame (tolerance, result
// indexers, group table) around one scan per direction, written once for
// every pair of key type and group-key type; then the grouped nearest join
// in one merge, which asof.cpp takes in place of its calls of those two.
//
// Rough map of the file:
//   table_groups          group positions kept in the keldra table bound at
//                         load, through set_item, `in` and get_item; the road
//                         for any table type
//   native_int_groups,    the same positions kept in a native map; taken only
//   native_object_groups  when the bound type is keldra's own, whose methods
//                         no Python code can change: same rows, same errors
//   numbered_groups       on that road, when comparing group keys runs no
//                         Python code (integer keys, or all exact str), every
//                         key is numbered up front and the scan keeps one
//                         position per number in an array
//   grouped_scan          the walk of one direction, every access checked
//   grouped_impl          the frame
//   grouped_nearest_merge the nearest join over numbered groups: integer keys
//                         with exact matches and no tolerance take the
//                         midpoint road (link_slots for integer group keys
//                         over a short range, key_slots, else number_and_link
//                         or link_numbered,
//                         with many groups group_links::halve, then
//                         nearest_merge_midpoints, downward); every
//                         other call chains each group's right rows
//                         (build_chains) for nearest_merge, upward. The
//                         tables of implementations at the end
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "asof.hpp"
#include "branchless.hpp"
#include "entry.hpp"
#include "families.hpp"
#include "key_order.hpp"
#include "large_pages.hpp"
#include "read_ahead.hpp"
#include "module_frame.hpp"
#include "python_compat.hpp"
#include "numpy_arrays.hpp"
#include "scratch.hpp"

namespace vardex::join {

namespace {

namespace by_at = trace_lines::asof_by_at;

PyObject *set_item_name, *get_item_name;

// A group key read beyond its array raises IndexError, as any bounds-checked
// read of a view does; every group table checks its reads this way.
inline bool beyond_group_keys(Py_ssize_t pos, Py_ssize_t length) noexcept {
    if (pos < length) return false;
    raise_out_of_bounds(0);
    return true;
}

// ---- native maps ---------------------------------------------------------------

// The slots of an open-addressing table with linear probing, at most half
// full, so a probe always meets an empty slot. A zeroed slot is empty; a
// Slot tells empty(), and place(), the 64-bit value it is placed by.
template <class Slot>
class probe_slots {
public:
    bool allocated() const noexcept { return slots_ != nullptr; }
    size_t capacity() const noexcept { return capacity_; }
    // Where a probe for `place` starts (once allocated), and where it goes on.
    // Fibonacci hashing: the high bits of the product depend on every bit of
    // the value, so sequential values and aligned addresses spread evenly.
    size_t first(uint64_t place) const noexcept {
        return (size_t)((place * 0x9E3779B97F4A7C15ULL) >> shift_);
    }
    size_t next(size_t i) const noexcept { return (i + 1) & mask_; }
    Slot &operator[](size_t i) const noexcept { return slots_.get()[i]; }
    // Brings the slot of `place` towards the cache; a hint only.
    void prefetch(uint64_t place) const noexcept {
        if (slots_) __builtin_prefetch(slots_.get() + first(place));
    }
    // Room for one more slot in use, before a probe that may fill one; -1
    // with MemoryError.
    int make_room() noexcept { return (used_ + 1) * 2 > capacity_ ? grow() : 0; }
    void filled_one() noexcept { ++used_; }
    // Room for `count` slots in use without growing, in one allocation; -1
    // with MemoryError.
    int reserve(size_t count) noexcept {
        if (count * 2 <= capacity_) return 0;
        size_t capacity = capacity_ ? capacity_ : 16;
        while (count * 2 > capacity) capacity *= 2;
        return resize(capacity);
    }

private:
    int grow() noexcept { return resize(capacity_ ? capacity_ * 2 : 16); }

    // Moves the slots in use into a zeroed table of `capacity` slots, a
    // power of two that holds them at most half full.
    int resize(size_t capacity) noexcept {
        std::unique_ptr<Slot, pymem_free> fresh(
            static_cast<Slot *>(PyMem_Calloc(capacity, sizeof(Slot))));
        if (!fresh) {
            PyErr_NoMemory();
            return -1;
        }
        int bits = 0;
        while (((size_t)1 << bits) < capacity) ++bits;
        std::unique_ptr<Slot, pymem_free> old = std::move(slots_);
        const size_t old_capacity = capacity_;
        slots_ = std::move(fresh);
        capacity_ = capacity;
        mask_ = capacity - 1;
        shift_ = 64 - bits;
        for (size_t j = 0; j < old_capacity; ++j) {
            const Slot &s = old.get()[j];
            if (s.empty()) continue;
            size_t i = first(s.place());
            while (!(*this)[i].empty()) i = next(i);
            (*this)[i] = s;
        }
        return 0;
    }

    std::unique_ptr<Slot, pymem_free> slots_;
    size_t capacity_ = 0, mask_ = 0, used_ = 0;
    int shift_ = 64;
};

// From 64-bit keys to 64-bit values. Key 0 marks an empty slot and is kept
// beside the slots.
class position_map {
public:
    bool find(uint64_t key, int64_t &value) const noexcept {
        if (key == 0) {
            value = zero_value_;
            return has_zero_;
        }
        if (!slots_.allocated()) return false;
        for (size_t i = slots_.first(key);; i = slots_.next(i)) {
            const slot &s = slots_[i];
            if (s.key == key) {
                value = s.value;
                return true;
            }
            if (s.key == 0) return false;
        }
    }
    // The value stored under `key`, or `value` stored under it when there is
    // none; -1 with MemoryError (then nothing is stored).
    int find_or_put(uint64_t key, int64_t value, int64_t &out) noexcept {
        if (find(key, out)) return 0;
        out = value;
        return put(key, value);
    }
    void prefetch(uint64_t key) const noexcept { slots_.prefetch(key); }
    // Stores or replaces; -1 with MemoryError.
    int put(uint64_t key, int64_t value) noexcept {
        if (key == 0) {
            has_zero_ = true;
            zero_value_ = value;
            return 0;
        }
        if (slots_.make_room() < 0) return -1;
        for (size_t i = slots_.first(key);; i = slots_.next(i)) {
            slot &s = slots_[i];
            if (s.key == key) {
                s.value = value;
                return 0;
            }
            if (s.key == 0) {
                s = {key, value};
                slots_.filled_one();
                return 0;
            }
        }
    }

private:
    struct slot {
        uint64_t key;
        int64_t value;
        bool empty() const noexcept { return key == 0; }
        uint64_t place() const noexcept { return key; }
    };
    probe_slots<slot> slots_;
    bool has_zero_ = false;
    int64_t zero_value_ = 0;
};

// A growing array of 64-bit values; -1 with MemoryError when it cannot grow.
class value_vector {
public:
    int64_t &operator[](Py_ssize_t i) noexcept { return data_.get()[i]; }
    Py_ssize_t size() const noexcept { return size_; }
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
    std::unique_ptr<int64_t, pymem_free> data_;
    Py_ssize_t size_ = 0, capacity_ = 0;
};

// ---- group tables ---------------------------------------------------------------

// A group key of a view as a new Python object: the element itself for
// object keys (an empty slot reads as None), a new int for integer keys.
template <class By>
PyObject *group_key_object(const strided<By> &view, Py_ssize_t i) noexcept {
    if constexpr (By::is_object) {
        PyObject *key = view[i];
        key = key ? key : Py_None;
        Py_INCREF(key);
        return key;
    } else if constexpr (By::group == 'U') {
        return PyLong_FromUnsignedLongLong(view[i]);
    } else {
        return PyLong_FromLongLong(view[i]);
    }
}

// The group positions in the table bound at load, reached only through its
// Python-level operations, looked up on it at every use. Each right row
// passed is stored with set_item(key, position); each left row asks
// `key in table` and, when true, get_item(key), whose result is taken
// through the index protocol.
template <class By>
struct table_groups {
    PyObject *table;
    strided<By> left_by, right_by;
    // The current left row's group key, read from its array once per row:
    // the object, held until the next row, or the integer. Both table calls
    // of the row take their key from this one read, whatever the first call
    // does to the array.
    ref by_value;
    typename By::type by_number{};

    int record(Py_ssize_t pos) noexcept {
        ref set_item = ref::steal(PyObject_GetAttr(table, set_item_name));
        if (!set_item) return -1;
        if (beyond_group_keys(pos, right_by.length)) return -1;
        ref key = ref::steal(group_key_object(right_by, pos));
        if (!key) return -1;
        ref position = ref::steal(PyLong_FromSsize_t(pos));
        if (!position) return -1;
        PyObject *args[2] = {key.get(), position.get()};
        return ref::steal(call_object(set_item.get(), args, 2)) ? 0 : -1;
    }

    // The table key of the current left row: the held object, or a new int
    // of the integer read for the row.
    ref left_key() noexcept {
        if constexpr (By::is_object)
            return ref::borrow(by_value.get());
        else if constexpr (By::group == 'U')
            return ref::steal(PyLong_FromUnsignedLongLong(by_number));
        else
            return ref::steal(PyLong_FromLongLong(by_number));
    }

    int find(Py_ssize_t pos, int64_t &found, int &line) noexcept {
        line = by_at::left_by;
        if (beyond_group_keys(pos, left_by.length)) return -1;
        if constexpr (By::is_object)
            by_value = ref::steal(group_key_object(left_by, pos));
        else
            by_number = left_by[pos];
        line = by_at::membership;
        ref key = left_key();
        if (!key) return -1;
        const int present = PySequence_Contains(table, key.get());
        if (present < 0) return -1;
        key.reset();
        found = -1;
        if (!present) return 0;
        line = by_at::get_item;
        ref get_item = ref::steal(PyObject_GetAttr(table, get_item_name));
        if (!get_item) return -1;
        key = left_key();
        if (!key) return -1;
        PyObject *args[1] = {key.get()};
        ref value = ref::steal(call_object(get_item.get(), args, 1));
        Py_ssize_t position;
        if (!value || convert_ssize(value.get(), position) < 0) return -1;
        found = position;
        return 0;
    }
};

// Integer group keys in a native map: keldra's own integer tables compare
// keys by their 64-bit value, and so does the map.
template <class By>
struct native_int_groups {
    strided<By> left_by, right_by;
    position_map positions;

    native_int_groups(const typed_view &left, const typed_view &right) noexcept
        : left_by(left), right_by(right) {}

    int record(Py_ssize_t pos) noexcept {
        if (beyond_group_keys(pos, right_by.length)) return -1;
        return positions.put((uint64_t)right_by[pos], pos);
    }
    int find(Py_ssize_t pos, int64_t &found, int &line) noexcept {
        if (beyond_group_keys(pos, left_by.length)) {
            line = by_at::left_by;
            return -1;
        }
        if (!positions.find((uint64_t)left_by[pos], found)) found = -1;
        return 0;
    }
};

// Object group keys keep keldra's own rule, a dict's: Python hash and
// equality. A dict gives each group key a number the first time a right row
// records it; the last position per number lives in a native array. An
// object once found is remembered by its address (an object is its own dict
// key), with a reference held so the address cannot pass to another object
// during the call; only objects never seen are hashed.
struct native_object_groups {
    strided<object_tag> left_by, right_by;
    ref numbers;           // dict: group key -> group number
    position_map seen;     // address -> group number
    value_vector held;     // the addresses in `seen`, each holding a reference
    value_vector last;     // group number -> last position recorded

    native_object_groups(const typed_view &left, const typed_view &right) noexcept
        : left_by(left), right_by(right) {}
    native_object_groups(const native_object_groups &) = delete;
    native_object_groups &operator=(const native_object_groups &) = delete;
    ~native_object_groups() {
        for (Py_ssize_t i = 0; i < held.size(); ++i)
            Py_DECREF(reinterpret_cast<PyObject *>((uintptr_t)held[i]));
    }

    int setup() noexcept {
        numbers = ref::steal(PyDict_New());
        return numbers ? 0 : -1;
    }

    static PyObject *key_at(const strided<object_tag> &view, Py_ssize_t i) noexcept {
        PyObject *key = view[i];
        return key ? key : Py_None;
    }

    // The group number of `key`: -1 when it has none and `create` is false,
    // -2 on failure.
    int64_t number_of(PyObject *key, bool create) noexcept {
        const uint64_t address = (uint64_t)(uintptr_t)key;
        int64_t number;
        if (seen.find(address, number)) return number;
        // Hashing and comparing run Python code, which may drop the array's
        // reference to the key.
        ref hold = ref::borrow(key);
        const Py_hash_t hash = PyObject_Hash(key);
        if (hash == -1) return -2;
        PyObject *found = compat::dict_get_known_hash(numbers.get(), key, hash);
        if (found) {
            number = PyLong_AsLongLong(found);  // a number of our own
        } else {
            if (PyErr_Occurred()) return -2;
            if (!create) return -1;
            number = last.size();
            ref value = ref::steal(PyLong_FromLongLong(number));
            if (!value || last.push(-1) < 0 ||
                compat::dict_set_known_hash(numbers.get(), key, value.get(), hash) < 0)
                return -2;
        }
        if (held.push((int64_t)address) < 0) return -2;
        (void)hold.release();  // now held by `held`
        if (seen.put(address, number) < 0) return -2;
        return number;
    }

    int record(Py_ssize_t pos) noexcept {
        if (beyond_group_keys(pos, right_by.length)) return -1;
        const int64_t number = number_of(key_at(right_by, pos), true);
        if (number < 0) return -1;
        last[number] = pos;
        return 0;
    }
    int find(Py_ssize_t pos, int64_t &found, int &line) noexcept {
        if (beyond_group_keys(pos, left_by.length)) {
            line = by_at::left_by;
            return -1;
        }
        const int64_t number = number_of(key_at(left_by, pos), false);
        if (number == -2) {
            line = by_at::membership;
            return -1;
        }
        found = number < 0 ? -1 : last[number];
        return 0;
    }
};

// ---- numbered groups -------------------------------------------------------------

// Group numbers of the rows that a group-key view can give: each right row's
// group is numbered in row order, a left row takes its group's number or -1
// when no right row has its group. The scan then keeps, per number, the last
// position recorded. Numbering reads keys before the scan reaches them; it is
// used only where that cannot be seen: reading and comparing the keys runs
// no Python code and raises nothing.
struct group_numbers {
    std::unique_ptr<int32_t, pymem_free> left, right;
    Py_ssize_t left_rows = 0, right_rows = 0;  // rows numbered (the readable ones)
    Py_ssize_t groups = 0;

    int allocate(Py_ssize_t nleft, Py_ssize_t nright) noexcept {
        left_rows = nleft;
        right_rows = nright;
        left.reset(static_cast<int32_t *>(PyMem_Malloc((size_t)(nleft ? nleft : 1) * 4)));
        right.reset(static_cast<int32_t *>(PyMem_Malloc((size_t)(nright ? nright : 1) * 4)));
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

// How far ahead of a row its map slot is fetched: enough to overlap the
// misses of a map that does not fit the cache.
constexpr Py_ssize_t lookahead = 16;

// The most contents the str groups' content table is sized for up front
// (3 MiB of slots); past it the table grows as contents come.
constexpr size_t content_reserve_limit = (size_t)1 << 16;

// Integer group keys numbered by their 64-bit value; -1 with MemoryError.
template <class By>
int number_int_groups(const strided<By> &lby, const strided<By> &rby, Py_ssize_t left_size,
                      Py_ssize_t right_size, group_numbers &out) noexcept {
    const Py_ssize_t nleft = std::min(left_size, lby.length);
    const Py_ssize_t nright = std::min(right_size, rby.length);
    if (out.allocate(nleft, nright) < 0) return -1;
    position_map numbers;
    int32_t *right = out.right.get(), *left = out.left.get();
    for (Py_ssize_t j = 0; j < nright; ++j) {
        read_ahead(rby, j, j + read_ahead_rows, nright);
        if (j + lookahead < nright) numbers.prefetch((uint64_t)rby[j + lookahead]);
        int64_t number;
        if (numbers.find_or_put((uint64_t)rby[j], out.groups, number) < 0) return -1;
        out.groups += number == out.groups;
        right[j] = (int32_t)number;
    }
    for (Py_ssize_t i = 0; i < nleft; ++i) {
        read_ahead(lby, i, i + read_ahead_rows, nleft);
        if (i + lookahead < nleft) numbers.prefetch((uint64_t)lby[i + lookahead]);
        int64_t number;
        left[i] = numbers.find((uint64_t)lby[i], number) ? (int32_t)number : -1;
    }
    return 0;
}

// Exact str keys by content, as a dict compares them (same code points, so
// the same kind and length and the same bytes), each with a number; at most
// half full.
class str_numbers {
public:
    // The number of a str equal to `key`, or -1.
    int64_t find(PyObject *key, Py_hash_t hash) const noexcept {
        if (!slots_.allocated()) return -1;
        for (size_t i = slots_.first((uint64_t)hash);; i = slots_.next(i)) {
            const slot &s = slots_[i];
            if (!s.key) return -1;
            if (s.hash == hash && same(s.key, key)) return s.number;
        }
    }
    // A hint only; a hash not computed yet (-1) fetches some slot.
    void prefetch(uint64_t hash) const noexcept { slots_.prefetch(hash); }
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
    static bool same(PyObject *a, PyObject *b) noexcept {
        if (a == b) return true;
        const Py_ssize_t length = PyUnicode_GET_LENGTH(a);
        const int kind = PyUnicode_KIND(a);
        return length == PyUnicode_GET_LENGTH(b) && kind == (int)PyUnicode_KIND(b) &&
               std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), (size_t)length * kind) == 0;
    }
    probe_slots<slot> slots_;
};

// Object group keys that are all exact str: hashing and comparing them runs
// no Python code and cannot fail. 1 when every key was numbered, 0 (nothing
// raised) as soon as one is not an exact str.
//
// Most rows hold an object seen before, so the right rows are first numbered
// by object address alone (in order of first appearance), at the cost of the
// integer numbering; only then is each distinct object read, once, its hash
// and content deciding its group (groups again in order of first appearance,
// so equal but distinct objects share the number of the first). Where no two
// objects are equal, which is the usual case, the address numbers are the
// group numbers and stay. Reading the objects apart from the rows lets them
// and their content slots be fetched far ahead, instead of stalling the row
// loop at every first sighting. A left object not seen on the right is
// found by its content as it comes.
int number_str_groups(const strided<object_tag> &lby, const strided<object_tag> &rby,
                      Py_ssize_t left_size, Py_ssize_t right_size, group_numbers &out) noexcept {
    const Py_ssize_t nleft = std::min(left_size, lby.length);
    const Py_ssize_t nright = std::min(right_size, rby.length);
    if (out.allocate(nleft, nright) < 0) return -1;
    position_map seen;   // address -> index into group_of
    value_vector firsts;  // right objects by address number (borrowed: the arrays hold them)
    value_vector group_of;  // index -> group number, -1 for a left object of no group
    int32_t *right = out.right.get(), *left = out.left.get();
    for (Py_ssize_t j = 0; j < nright; ++j) {
        read_ahead(rby, j, j + read_ahead_rows, nright);
        if (j + lookahead < nright) seen.prefetch((uint64_t)(uintptr_t)rby[j + lookahead]);
        const uint64_t address = (uint64_t)(uintptr_t)rby[j];
        int64_t number;
        if (seen.find_or_put(address, firsts.size(), number) < 0) return -1;
        if (number == firsts.size() && firsts.push((int64_t)address) < 0) return -1;
        right[j] = (int32_t)number;
    }
    const Py_ssize_t distinct = firsts.size();
    // Sized for the distinct objects up to a bound, then grown as contents
    // come: many objects may hold a few contents, and a table for each
    // object would cost far more than the results.
    str_numbers numbers;
    if (numbers.reserve(std::min((size_t)distinct, content_reserve_limit)) < 0) return -1;
    // The group of `key` by content, -1 for none (not `create`), -2 for a key
    // that is not an exact str, -3 on failure.
    auto group_by_content = [&](PyObject *key, bool create) -> int64_t {
        if (!key || !PyUnicode_CheckExact(key)) return -2;
        if (PyUnicode_READY(key) < 0) return -3;
        const Py_hash_t hash = PyObject_Hash(key);  // a str's hash never fails
        int64_t number = numbers.find(key, hash);
        if (number < 0 && create) {
            number = out.groups++;
            if (numbers.put(key, hash, number) < 0) return -3;
        }
        return number;
    };
    auto object_at = [&](Py_ssize_t a) {
        return reinterpret_cast<PyObject *>((uintptr_t)firsts[a]);
    };
    bool same_numbers = true;  // every address number is its group number
    for (Py_ssize_t a = 0; a < distinct; ++a) {
        if (a + lookahead < distinct) __builtin_prefetch(object_at(a + lookahead));
        if (a + lookahead / 2 < distinct) {
            PyObject *ahead = object_at(a + lookahead / 2);
            if (ahead && PyUnicode_CheckExact(ahead))
                numbers.prefetch((uint64_t)compat::str_cached_hash(ahead));
        }
        const int64_t number = group_by_content(object_at(a), true);
        if (number < 0) return number == -2 ? 0 : -1;
        if (group_of.push(number) < 0) return -1;
        same_numbers &= number == a;
    }
    if (!same_numbers)
        for (Py_ssize_t j = 0; j < nright; ++j) right[j] = (int32_t)group_of[right[j]];
    for (Py_ssize_t i = 0; i < nleft; ++i) {
        read_ahead(lby, i, i + read_ahead_rows, nleft);
        if (i + lookahead < nleft) seen.prefetch((uint64_t)(uintptr_t)lby[i + lookahead]);
        PyObject *key = lby[i];
        const uint64_t address = (uint64_t)(uintptr_t)key;
        int64_t at;
        if (!seen.find(address, at)) {
            const int64_t number = group_by_content(key, false);
            if (number < -1) return number == -2 ? 0 : -1;
            at = group_of.size();
            if (group_of.push(number) < 0 || seen.put(address, at) < 0) return -1;
        }
        left[i] = (int32_t)(same_numbers && at < distinct ? at : group_of[at]);
    }
    return 1;
}

// The positions of numbered groups: one per number, -1 until recorded.
struct numbered_groups {
    const group_numbers &numbers;
    int64_t *last;

    int record(Py_ssize_t pos) noexcept {
        if (beyond_group_keys(pos, numbers.right_rows)) return -1;
        last[numbers.right.get()[pos]] = pos;
        return 0;
    }
    int find(Py_ssize_t pos, int64_t &found, int &line) noexcept {
        if (beyond_group_keys(pos, numbers.left_rows)) {
            line = by_at::left_by;
            return -1;
        }
        const int32_t number = numbers.left.get()[pos];
        found = number < 0 ? -1 : last[number];
        return 0;
    }
};

template <class By>
struct native_groups_of {
    using type = native_int_groups<By>;
};
template <>
struct native_groups_of<object_tag> {
    using type = native_object_groups;
};

// ---- the scan -----------------------------------------------------------------

// What the frame hands to the scan.
template <class Tag>
struct scan_inputs {
    using T = typename Tag::type;
    strided<Tag> left, right;
    strided<int64_tag> lidx, ridx;
    bool allow_exact_matches;
    bool has_tolerance;
    typename key_math<Tag>::distance limit;
};

// Writes x at row i of a result, whose length comes from what np returned.
inline bool checked_set(const strided<int64_tag> &out, Py_ssize_t i, int64_t x) noexcept {
    if (i >= out.length) {
        raise_out_of_bounds(0);
        return false;
    }
    out.set(i, x);
    return true;
}

// Backward: left rows ascending; each one's right scan starts one row below
// where the previous one stopped (at row 0 at first) and records every right
// row whose key is <= the left key (< without exact matches) under its group
// key, then the left row takes what its group holds. Forward mirrors it:
// left rows descending, right rows downward while the right key is >= (>)
// the left key. The table holds, per group, the latest recording, so with
// sorted keys the match is the group's last (first) qualifying right row. A
// match farther than the tolerance becomes -1; neither the table nor the
// scan position changes for it. Keys are read at every test, as the table's
// Python code may write to the arrays between two tests.
template <class Tag, bool Backward, class Groups, class Test>
int grouped_scan(const scan_inputs<Tag> &in, Groups &groups, Test test, int &line) noexcept {
    using M = key_math<Tag>;
    const Py_ssize_t left_size = in.left.length, right_size = in.right.length;
    const int record_line = by_at::record + (in.allow_exact_matches ? 0 : by_at::exclusive);
    Py_ssize_t right_pos = Backward ? 0 : right_size - 1;
    for (Py_ssize_t k = 0; k < left_size; ++k) {
        const Py_ssize_t left_pos = Backward ? k : left_size - 1 - k;
        if constexpr (Backward) {
            if (right_pos < 0) right_pos = 0;
            while (right_pos < right_size && test(in.right[right_pos], in.left[left_pos])) {
                if (groups.record(right_pos) < 0) {
                    line = record_line;
                    return -1;
                }
                ++right_pos;
            }
            --right_pos;
        } else {
            if (right_pos == right_size) right_pos = right_size - 1;
            while (right_pos >= 0 && test(in.right[right_pos], in.left[left_pos])) {
                if (groups.record(right_pos) < 0) {
                    line = record_line;
                    return -1;
                }
                --right_pos;
            }
            ++right_pos;
        }
        int64_t found;
        if (groups.find(left_pos, found, line) < 0) return -1;
        if (!checked_set(in.lidx, left_pos, left_pos)) {
            line = by_at::write_left;
            return -1;
        }
        if (!checked_set(in.ridx, left_pos, found)) {
            line = by_at::write_right;
            return -1;
        }
        if (in.has_tolerance && found != -1) {
            // A position from a table of another kind may be anything: a
            // negative one counts from the end, as every index does.
            int64_t at = found < 0 ? found + right_size : found;
            if (at < 0 || at >= right_size) {
                raise_out_of_bounds(0);
                line = by_at::diff;
                return -1;
            }
            const auto d = Backward ? M::difference(in.left[left_pos], in.right[at])
                                    : M::difference(in.right[at], in.left[left_pos]);
            if (d > in.limit && !checked_set(in.ridx, left_pos, -1)) {
                line = by_at::drop;
                return -1;
            }
        }
    }
    return 0;
}

// The scan with the test of its direction and exact-match rule.
template <class Tag, bool Backward, class Groups>
int run_scan(const scan_inputs<Tag> &in, Groups &groups, int &line) noexcept {
    using T = typename Tag::type;
    if constexpr (Backward) {
        if (in.allow_exact_matches)
            return grouped_scan<Tag, true>(in, groups, [](T r, T l) { return r <= l; }, line);
        return grouped_scan<Tag, true>(in, groups, [](T r, T l) { return r < l; }, line);
    } else {
        if (in.allow_exact_matches)
            return grouped_scan<Tag, false>(in, groups, [](T r, T l) { return r >= l; }, line);
        return grouped_scan<Tag, false>(in, groups, [](T r, T l) { return r > l; }, line);
    }
}

// Both scans over numbered groups and keys that never decrease (so hold no
// NaN among two or more). Every test is then monotone along the right keys,
// and the scans' steps come down to a merge of the two key arrays: a step at
// (i, j) either records right row j (its group's last position becomes j)
// or ends left row i with its group's last position; the row a scan resumes
// on is recorded again with the position it already holds. Backward merges
// upward, forward downward. A step does both without a branch: a step that
// records nothing writes a spare slot, and the row's result is rewritten
// until the row ends. `lslot` gives each left row its group's slot in
// `last`, or a slot that stays -1 for a group no right row has.
template <class Tag, bool Backward, class Test>
void merged_scan(const scan_inputs<Tag> &in, const int32_t *lslot, const int32_t *rnumber,
                 int64_t *last, int32_t spare, Test test) noexcept {
    using M = key_math<Tag>;
    using T = typename Tag::type;
    // Locals, not the views' fields: a write through a result could alias
    // any of those, and the loop would read them again at every step. The
    // keys are packed (merge_suits): an index then costs no multiplication,
    // which would lie on the chain from one step's test to the next one's.
    const strided<Tag, true> left(in.left), right(in.right);
    const strided<int64_tag> ridx = in.ridx;
    const Py_ssize_t left_size = left.length, right_size = right.length;
    const bool tolerance_applies = in.has_tolerance && right_size > 0;
    const auto limit = in.limit;
    const auto result = [right, tolerance_applies, limit, last, lslot](Py_ssize_t i, T key) {
        const int64_t found = last[lslot[i]];
        if (!tolerance_applies) return found;
        const T other = right[found < 0 ? 0 : found];
        const bool far = Backward ? M::difference(key, other) > limit
                                  : M::difference(other, key) > limit;
        return pick_value<int64_t>((found >= 0) & far, -1, found);
    };
    constexpr Py_ssize_t step = Backward ? 1 : -1;
    Py_ssize_t i = Backward ? 0 : left_size - 1, j = Backward ? 0 : right_size - 1;
    while (Backward ? i < left_size && j < right_size : i >= 0 && j >= 0) {
        read_ahead(left, i, i + step * read_ahead_rows, left_size);
        read_ahead(lslot, i, i + step * read_ahead_rows, left_size);
        read_ahead(right, j, j + step * read_ahead_rows, right_size);
        read_ahead(rnumber, j, j + step * read_ahead_rows, right_size);
        const T key = left[i];
        const long move = test(right[j], key);
        last[pick_value<int32_t>(move, rnumber[j], spare)] = j;
        ridx.set(i, result(i, key));
        i += step * (1 - move);
        j += step * move;
    }
    for (; Backward ? i < left_size : i >= 0; i += step) ridx.set(i, result(i, left[i]));
    const strided<int64_tag> lidx = in.lidx;
    for (Py_ssize_t k = 0; k < left_size; ++k) lidx.set(k, k);
}

// Whether the merge may stand for the scans' steps: keys contiguous and
// never decreasing, every group key numbered (or slotted: `left_rows` and
// `right_rows` of them), results long enough and apart from the keys (a
// rebound np may hand back arrays it reads).
template <class Tag>
bool merge_suits(const scan_inputs<Tag> &in, const asof_arguments &a, const typed_view &lout,
                 const typed_view &rout, Py_ssize_t left_rows, Py_ssize_t right_rows) noexcept {
    using T = typename Tag::type;
    const Py_ssize_t left_size = in.left.length, right_size = in.right.length;
    return left_rows == left_size && right_rows == right_size &&
           in.lidx.length >= left_size && in.ridx.length >= left_size &&
           is_packed(a.left_values) && is_packed(a.right_values) &&
           !views_overlap(lout, a.left_values) && !views_overlap(lout, a.right_values) &&
           !views_overlap(rout, a.left_values) && !views_overlap(rout, a.right_values) &&
           !views_overlap(lout, rout) && never_decreasing<T>(a.left_values.data, left_size) &&
           never_decreasing<T>(a.right_values.data, right_size);
}
template <class Tag>
bool merge_suits(const scan_inputs<Tag> &in, const asof_arguments &a, const typed_view &lout,
                 const typed_view &rout, const group_numbers &numbers) noexcept {
    return merge_suits(in, a, lout, rout, numbers.left_rows, numbers.right_rows);
}

// Whether neither result shares a byte with the group keys. Numbering reads
// every group key before the scan; the scan itself reads a row's group key
// only when it reaches the row, after writing the rows before it, so a
// result that a rebound np made over the group keys changes what later rows
// read.
bool results_apart_from_group_keys(const asof_arguments &a, const typed_view &lout,
                                   const typed_view &rout) noexcept {
    return !views_overlap(lout, a.left_by_values) && !views_overlap(lout, a.right_by_values) &&
           !views_overlap(rout, a.left_by_values) && !views_overlap(rout, a.right_by_values);
}

// The scan over numbered groups: 1 when it ran (`status` and `line` as
// run_scan gives them), 0 when the keys could not be numbered and the scan
// must keep a map.
template <class Tag, bool Backward, class By>
int run_numbered(const scan_inputs<Tag> &in, const asof_arguments &a, const typed_view &lout,
                 const typed_view &rout, int &status, int &line) noexcept {
    const Py_ssize_t left_size = in.left.length, right_size = in.right.length;
    // A group number per right row at most, then the spare slot and the one
    // that stays -1: all fit 32 bits below INT32_MAX right rows.
    if (right_size >= INT32_MAX || !results_apart_from_group_keys(a, lout, rout)) return 0;
    group_numbers numbers;
    int numbered;
    if constexpr (By::is_object) {
        numbered = number_str_groups(strided<By>(a.left_by_values), strided<By>(a.right_by_values),
                                     left_size, right_size, numbers);
    } else {
        numbered = number_int_groups(strided<By>(a.left_by_values), strided<By>(a.right_by_values),
                                     left_size, right_size, numbers);
        numbered = numbered < 0 ? -1 : 1;
    }
    if (numbered <= 0) {
        // A failure here (no memory) is left to the map, which meets it, or
        // not, at the row where it happens.
        PyErr_Clear();
        return 0;
    }
    // One slot per group, then a spare one and one that stays -1.
    std::unique_ptr<int64_t, pymem_free> last(
        static_cast<int64_t *>(PyMem_Malloc((size_t)(numbers.groups + 2) * 8)));
    if (!last) {
        PyErr_Clear();
        return 0;
    }
    std::fill(last.get(), last.get() + numbers.groups + 2, (int64_t)-1);
    if (merge_suits(in, a, lout, rout, numbers)) {
        const int32_t spare = (int32_t)numbers.groups, none = spare + 1;
        int32_t *lslot = numbers.left.get();
        for (Py_ssize_t i = 0; i < numbers.left_rows; ++i) lslot[i] = lslot[i] < 0 ? none : lslot[i];
        using T = typename Tag::type;
        const int32_t *rnumber = numbers.right.get();
        if constexpr (Backward) {
            if (in.allow_exact_matches)
                merged_scan<Tag, true>(in, lslot, rnumber, last.get(), spare,
                                       [](T r, T l) { return r <= l; });
            else
                merged_scan<Tag, true>(in, lslot, rnumber, last.get(), spare,
                                       [](T r, T l) { return r < l; });
        } else {
            if (in.allow_exact_matches)
                merged_scan<Tag, false>(in, lslot, rnumber, last.get(), spare,
                                        [](T r, T l) { return r >= l; });
            else
                merged_scan<Tag, false>(in, lslot, rnumber, last.get(), spare,
                                        [](T r, T l) { return r > l; });
        }
        status = 0;
        return 1;
    }
    numbered_groups groups{numbers, last.get()};
    status = run_scan<Tag, Backward>(in, groups, line);
    return 1;
}

// ---- the frame --------------------------------------------------------------------

// Converts the tolerance (before anything is allocated), allocates both
// indexers through np, makes the group table and runs the scan. Every
// failure adds one traceback entry at the failing statement's line; the
// views, arrays and table are released on every exit.
template <class Key, class By, bool Backward>
PyObject *grouped_impl(asof_arguments &a) noexcept {
    using T = typename Key::type;
    const char *const name =
        Backward ? "asof_join_backward_on_X_by_Y" : "asof_join_forward_on_X_by_Y";
    const int first =
        Backward ? line::asof_join_backward_on_X_by_Y : line::asof_join_forward_on_X_by_Y;
    T tolerance{};
    const bool has_tolerance = a.tolerance != Py_None;
    if (has_tolerance && convert_tolerance<Key>(a.tolerance, tolerance) < 0)
        return fail_at(name, first + by_at::tolerance);
    const Py_ssize_t left_size = a.left_values.length(), right_size = a.right_values.length();
    ref left_indexer, right_indexer;
    typed_view lout, rout;
    if (allocate_int64(left_size, left_indexer, lout) < 0)
        return fail_at(name, first + by_at::left_indexer);
    if (allocate_int64(left_size, right_indexer, rout) < 0)
        return fail_at(name, first + by_at::right_indexer);
    constexpr int by = index_in<By>(by_key_types{});
    const int table_line = first + by_at::table + 2 * by;
    const scan_inputs<Key> in{strided<Key>(a.left_values),
                              strided<Key>(a.right_values),
                              strided<int64_tag>(lout),
                              strided<int64_tag>(rout),
                              a.allow_exact_matches != 0,
                              has_tolerance,
                              tolerance};
    const group_table_type table_type = group_table_for(by);
    int line = 0, status;
    if (table_type.native) {
        if (!run_numbered<Key, Backward, By>(in, a, lout, rout, status, line)) {
            using native = typename native_groups_of<By>::type;
            native groups{a.left_by_values, a.right_by_values};
            if constexpr (By::is_object)
                if (groups.setup() < 0) return fail_at(name, table_line);
            status = run_scan<Key, Backward>(in, groups, line);
        }
        if (status < 0) return fail_at(name, first + line);
    } else {
        ref size = ref::steal(PyLong_FromSsize_t(right_size));
        if (!size) return fail_at(name, table_line);
        PyObject *args[1] = {size.get()};
        ref table = ref::steal(call_object(table_type.type, args, 1));
        if (!table) return fail_at(name, table_line);
        size.reset();
        table_groups<By> groups{table.get(), strided<By>(a.left_by_values),
                                strided<By>(a.right_by_values), ref()};
        status = run_scan<Key, Backward>(in, groups, line);
        if (status < 0) return fail_at(name, first + line);
    }
    PyObject *result = PyTuple_Pack(2, left_indexer.get(), right_indexer.get());
    return result ? result : fail_at(name, first + by_at::result);
}

// ---- the grouped nearest join in one call -------------------------------------------

// The right rows of each group as a chain in row order, for the one-pass
// nearest merge. Positions past the right rows stand before a chain:
// right_size + g before group g's first row, right_size + groups before
// the empty chain of a group no right row has. `next` gives the row after
// a position in its chain (-1 after the last); `run_before`, when kept,
// gives for each right row the row of its chain before the run of equal
// keys that holds it (the position before the chain when the run starts it).
struct group_chains {
    std::unique_ptr<int32_t, pymem_free> next, run_before;
};

// Whether right key `rb` <= `key` is at least as near as right key `rf` >=
// `key`, as key_math's exact distances tell it: between such keys an integer
// distance fits the unsigned 64 bits.
template <class Key>
__attribute__((always_inline)) inline long nearer_back(typename Key::type key,
                                                       typename Key::type rb,
                                                       typename Key::type rf) noexcept {
    using M = key_math<Key>;
    if constexpr (M::exact)
        return (uint64_t)key - (uint64_t)rb <= (uint64_t)rf - (uint64_t)key;
    else
        return M::difference(key, rb) <= M::difference(rf, key);
}

// What the merge keeps per group, and per left row when the row ends: a
// position of the group's chain and the row after it, 32 bits each.
inline uint64_t chain_step(int32_t at, int32_t after) noexcept {
    return (uint64_t)(uint32_t)at | (uint64_t)(uint32_t)after << 32;
}

// How many left rows the merge runs ahead of the choice: their candidates
// are still in the cache when the choice reads them.
constexpr Py_ssize_t nearest_block = 2048;
// How many rows ahead the choice asks for the keys of both candidates: with
// many groups, the backward one lies far behind the merge, the forward one
// ahead of it, where no row has been read yet.
constexpr Py_ssize_t lookahead_rows = 64;

// The merge of left rows [start, end), a block, from right row j on: a
// step without a branch, as the backward join's, either records right row j
// (its key <= the left key) as its group's step, state_of(j), or ends the
// left row with its group's step as its candidates. A step that records
// nothing writes the spare slot, and a row's candidates are rewritten until
// the row ends. Leaves j where the block's merge stopped.
template <class Key, class State, class StateOf>
__attribute__((always_inline)) inline void merge_block(
    const strided<Key, true> &left, const strided<Key, true> &right, const int32_t *lslot,
    const int32_t *rnumber, State *steps, int32_t spare, Py_ssize_t start, Py_ssize_t end,
    Py_ssize_t &j, State *candidates, const StateOf &state_of) noexcept {
    const Py_ssize_t left_size = left.length, right_size = right.length;
    Py_ssize_t i = start;
    while (i < end && j < right_size) {
        // With many groups the slots do not fit the cache, and the merge
        // meets them in row order: those of the rows ahead are fetched.
        __builtin_prefetch(steps + lslot[std::min(i + lookahead, left_size - 1)]);
        __builtin_prefetch(steps + rnumber[std::min(j + lookahead, right_size - 1)]);
        const typename Key::type key = left[i];
        const long move = right[j] <= key;
        steps[pick_value<int32_t>(move, rnumber[j], spare)] = state_of(j);
        candidates[i - start] = steps[lslot[i]];
        i += 1 - move;
        j += move;
    }
    for (; i < end; ++i) candidates[i - start] = steps[lslot[i]];
}

// Both matches of every left row and the nearer of them, over numbered
// groups and keys that never decrease. A merge upward without a branch, as
// the backward join's, records each right row whose key is <= the left key
// as its group's step (which starts before the group's chain), so when a
// left row ends, its group's step holds B, its last right row at or below
// the key, and the row after B in the chain, F, the first one above it.
// Without exact matches F is the forward match, and the backward one is B,
// or the row before B's run when B's key equals the left key. With exact
// matches B is the backward match, and F the forward one unless B's key
// equals the left key: the forward match then starts B's run, at B's
// distance, so B stands for it; only when that distance is NaN (infinite
// keys) is the run's first row the answer. A forward candidate that fails
// the forward test (a NaN key, possible only in a one-row array) is no
// match. `lslot` gives each left row its group's slot in `steps`, or one
// that stays before the empty chain.
template <class Key, bool Exact>
void nearest_merge(const scan_inputs<Key> &in, const int32_t *lslot, const int32_t *rnumber,
                   const group_chains &chains, uint64_t *steps, int32_t spare) noexcept {
    using M = key_math<Key>;
    using T = typename Key::type;
    const strided<Key, true> left(in.left), right(in.right);
    const strided<int64_tag> ridx = in.ridx, lidx = in.lidx;
    const Py_ssize_t left_size = left.length, right_size = right.length;
    if (right_size == 0) {  // no key to read, and no match
        for (Py_ssize_t i = 0; i < left_size; ++i) {
            lidx.set(i, i);
            ridx.set(i, -1);
        }
        return;
    }
    const int32_t *next = chains.next.get(), *run_before = chains.run_before.get();
    const bool tolerance = in.has_tolerance;
    const auto limit = in.limit;
    const auto key_at = [right](int64_t at) { return right[at < 0 ? 0 : at]; };
    uint64_t candidates[nearest_block];
    Py_ssize_t j = 0;
    for (Py_ssize_t start = 0; start < left_size; start += nearest_block) {
        const Py_ssize_t end = std::min(start + nearest_block, left_size);
        merge_block(left, right, lslot, rnumber, steps, spare, start, end, j, candidates,
                    [next](Py_ssize_t at) { return chain_step((int32_t)at, next[at]); });
        for (Py_ssize_t i = start; i < end; ++i) {
            if (i + lookahead_rows < end) {
                const uint64_t ahead = candidates[i + lookahead_rows - start];
                const int32_t back = (int32_t)ahead, forward = (int32_t)(ahead >> 32);
                __builtin_prefetch(right.at(back < right_size ? back : 0));
                __builtin_prefetch(right.at(forward < 0 ? 0 : forward));
            }
            const T key = left[i];
            const int32_t at = (int32_t)candidates[i - start];
            int64_t b = at < right_size ? at : -1, f = (int32_t)(candidates[i - start] >> 32);
            T rb = key_at(b), rf = key_at(f);
            if (b >= 0 && !(rb < key)) {  // rare on most keys: a branch guessed right
                if constexpr (Exact) {
                    f = b;
                    rf = rb;
                    if constexpr (!M::exact) {
                        const auto d = M::difference(key, rb);
                        if (d != d) f = next[run_before[b]];  // the run's keys are equal
                    }
                } else {
                    const int32_t before = run_before[b];
                    b = before < right_size ? before : -1;
                    rb = key_at(b);
                }
            }
            if constexpr (!M::exact) f = pick_value<int64_t>((f >= 0) & (rf >= key), f, -1);
            if (tolerance) {
                b = pick_value<int64_t>((b >= 0) & (M::difference(key, rb) > limit), -1, b);
                f = pick_value<int64_t>((f >= 0) & (M::difference(rf, key) > limit), -1, f);
            }
            const long back = nearer_back<Key>(key, rb, rf);
            lidx.set(i, i);
            ridx.set(i, pick_value<int64_t>((b != -1) & ((f == -1) | back), b, f));
        }
    }
}

// Integer group keys whose right keys span a short range need no numbering
// on the nearest join's midpoint road: a key's distance above the least
// right key is its group's slot, and a left key outside the range takes slot
// `range`, that of no group. Equal keys, and only they, share a slot, as
// they share a number; the slots are read from the keys as the linking and
// the merge meet them, so no pass numbers the rows and no table is probed.
template <class By>
struct key_slots {
    using U = typename By::type;
    const U *left = nullptr, *right = nullptr;
    uint64_t low = 0, range = 0;

    int32_t of_right(Py_ssize_t j) const noexcept {
        return (int32_t)((uint64_t)right[j] - low);
    }
    int32_t of_left(Py_ssize_t i) const noexcept {
        const uint64_t d = (uint64_t)left[i] - low;
        return (int32_t)(d < range ? d : range);
    }
    // The same for a merge downward, with the group keys some rows below
    // fetched: read downward, the keys arrived late, and the merge's fetches
    // of the slots ahead waited on them (about a third of its time at 10**5
    // slots).
    int32_t of_left_downward(Py_ssize_t i) const noexcept {
        __builtin_prefetch(left + std::max<Py_ssize_t>(i - reach, 0));
        return of_left(i);
    }
    int32_t of_right_downward(Py_ssize_t j) const noexcept {
        __builtin_prefetch(right + std::max<Py_ssize_t>(j - reach, 0));
        return of_right(j);
    }
    static constexpr Py_ssize_t reach = 256;
};

// The most slots a range may take (with no more than a right row each, so
// that setting them up costs no more than reading the rows): 16 MiB of
// states at most.
constexpr uint64_t most_key_slots = (uint64_t)1 << 20;

// The slots of packed integer group keys, at most as many as the right rows,
// when the right keys' range is that short (key_slots); false otherwise. Signed keys
// are ordered as signed, unsigned as unsigned; their distances fit the
// unsigned 64 bits either way.
template <class By>
bool find_key_slots(const typed_view &lby, const typed_view &rby, Py_ssize_t left_size,
                    Py_ssize_t right_size, key_slots<By> &out) noexcept {
    using U = typename By::type;
    if (right_size == 0 || lby.length() < left_size || rby.length() < right_size ||
        !is_packed(lby) || !is_packed(rby))
        return false;
    const U *right = reinterpret_cast<const U *>(rby.data);
    U low = right[0], high = right[0];
    for (Py_ssize_t j = 1; j < right_size; ++j) {
        low = std::min(low, right[j]);
        high = std::max(high, right[j]);
    }
    const uint64_t span = (uint64_t)high - (uint64_t)low;  // the range less one
    if (span >= most_key_slots || span >= (uint64_t)right_size) return false;
    out.left = reinterpret_cast<const U *>(lby.data);
    out.right = right;
    out.low = (uint64_t)low;
    out.range = span + 1;
    return true;
}

// Integer keys with exact matches and no tolerance, the common call: the
// nearer match of a left row between right keys rb < rf of its group
// (rb <= key < rf) is the backward one exactly when key <= rb + (rf - rb) / 2
// (halved down). A key equal to rb lies at or below that midpoint, as the
// tie with the forward match (the start of rb's run, at distance 0) keeps
// the backward one. The numbering links each right row to the row before
// it in its group, and a merge downward, as the forward join's, records
// each right row whose key is above the left key as its group's state: F,
// the row before it, B, and their midpoint. When a left row ends, its
// group's state thus holds F, the group's first right row above the key,
// and B, its last one at or below it, the backward match: the choice reads
// no right key. Before the merge records a row of a group, the group's
// state holds its last row as B and no F.
template <class Key>
struct alignas(16) midpoint_state {
    uint64_t step;  // chain_step(B, F), -1 for no row
    typename Key::type midpoint;
};

template <class Key>
typename Key::type midpoint_between(typename Key::type rb, typename Key::type rf) noexcept {
    using T = typename Key::type;
    // The distance fits the unsigned 64 bits, and the midpoint T.
    return (T)((uint64_t)rb + ((uint64_t)rf - (uint64_t)rb) / 2);
}

// The group links of the midpoint road: per right row the row before it in
// its group (-1 for none), per group its last row; and, once halved, when
// every gap between a right key and the one before it in its group fits
// 32 bits, per right row half that gap rounded up (`half`, else null), so
// that the midpoint below a key is the key less its half.
struct group_links {
    std::unique_ptr<int32_t, pymem_free> before, last;
    const uint32_t *half = nullptr;

    // Each -1 with MemoryError.
    int allocate_before(Py_ssize_t right_size) noexcept {
        const size_t rows = (size_t)(right_size ? right_size : 1);
        before.reset(static_cast<int32_t *>(PyMem_Malloc(rows * 4)));
        return before ? 0 : (PyErr_NoMemory(), -1);
    }
    int allocate_last(Py_ssize_t groups) noexcept {
        last.reset(static_cast<int32_t *>(PyMem_Malloc((size_t)(groups ? groups : 1) * 4)));
        return last ? 0 : (PyErr_NoMemory(), -1);
    }

    // Halves the gaps into `room` (a value per right row) in a pass of its
    // own, upward, each earlier key fetched a few rows ahead. With many
    // groups the merge would read that key far below it, and even fetched
    // ahead the read held up each of its steps; here nothing waits on it.
    template <class Key>
    void halve(const strided<Key, true> &right, uint32_t *room) noexcept {
        const Py_ssize_t right_size = right.length;
        const int32_t *b = before.get();
        uint64_t wide = 0;
        for (Py_ssize_t j = 0; j < right_size; ++j) {
            const int32_t ahead = b[std::min(j + lookahead, right_size - 1)];
            __builtin_prefetch(right.at(ahead < 0 ? 0 : ahead));
            const uint64_t gap = (uint64_t)right[j] - (uint64_t)right[b[j] < 0 ? j : b[j]];
            room[j] = (uint32_t)(gap - gap / 2);
            wide |= gap;
        }
        half = (wide >> 32) == 0 ? room : nullptr;
    }
};

// Integer group keys numbered as number_int_groups numbers them, in a map
// whose slot keeps the group's last right row beside its number, so the
// probe that numbers a right row also links it. A left key of no right
// group takes the number after the groups. -1 with MemoryError.
template <class By>
int number_and_link(const strided<By> &lby, const strided<By> &rby, Py_ssize_t left_size,
                    Py_ssize_t right_size, group_numbers &out, group_links &links) noexcept {
    struct alignas(16) slot {
        uint64_t key;
        int32_t number_after;  // the group's number plus one; 0 in an empty slot
        int32_t last;
        bool empty() const noexcept { return number_after == 0; }
        uint64_t place() const noexcept { return key; }
    };
    const Py_ssize_t nleft = std::min(left_size, lby.length);
    const Py_ssize_t nright = std::min(right_size, rby.length);
    if (out.allocate(nleft, nright) < 0 || links.allocate_before(nright) < 0) return -1;
    probe_slots<slot> slots;
    const auto find = [&slots](uint64_t key) -> slot * {
        if (!slots.allocated()) return nullptr;
        for (size_t i = slots.first(key);; i = slots.next(i)) {
            slot &s = slots[i];
            if (s.empty()) return nullptr;
            if (s.key == key) return &s;
        }
    };
    int32_t *rnumber = out.right.get(), *lnumber = out.left.get(), *before = links.before.get();
    for (Py_ssize_t j = 0; j < nright; ++j) {
        if (j + lookahead < nright) slots.prefetch((uint64_t)rby[j + lookahead]);
        const uint64_t key = (uint64_t)rby[j];
        slot *s = find(key);
        if (!s) {
            if (slots.make_room() < 0) return -1;
            size_t i = slots.first(key);
            while (!slots[i].empty()) i = slots.next(i);
            s = &slots[i];
            *s = {key, (int32_t)++out.groups, -1};
            slots.filled_one();
        }
        rnumber[j] = s->number_after - 1;
        before[j] = s->last;
        s->last = (int32_t)j;
    }
    const Py_ssize_t groups = out.groups;
    if (links.allocate_last(groups) < 0) return -1;
    for (size_t i = 0; i < slots.capacity(); ++i)
        if (!slots[i].empty()) links.last.get()[slots[i].number_after - 1] = slots[i].last;
    for (Py_ssize_t i = 0; i < nleft; ++i) {
        if (i + lookahead < nleft) slots.prefetch((uint64_t)lby[i + lookahead]);
        const slot *s = find((uint64_t)lby[i]);
        lnumber[i] = s ? s->number_after - 1 : (int32_t)groups;
    }
    return 0;
}

// The links of right rows numbered otherwise, in row order; -1 with
// MemoryError.
inline int link_numbered(const group_numbers &numbers, group_links &links) noexcept {
    const Py_ssize_t right_size = numbers.right_rows, groups = numbers.groups;
    if (links.allocate_before(right_size) < 0 || links.allocate_last(groups) < 0) return -1;
    const int32_t *rnumber = numbers.right.get();
    int32_t *before = links.before.get(), *last = links.last.get();
    std::fill(last, last + groups, -1);
    for (Py_ssize_t j = 0; j < right_size; ++j) {
        before[j] = last[rnumber[j]];
        last[rnumber[j]] = (int32_t)j;
    }
    return 0;
}

// The merge downward of the midpoint road, in blocks from the top: a step
// without a branch, as the forward join's, either records right row j (its
// key above the left key) as its group's state, or ends the left row with
// its group's state as its candidates. A step that records nothing writes
// the spare state, and a row's candidates are rewritten until the row
// ends. `states` holds one state per group, then that of the missing
// groups (no row) and the spare one. With many groups (`Far`) the states
// do not fit the cache and the key of the row before j lies far below it:
// the states of the rows ahead are fetched, and so are those keys, unless
// the links hold the halves of the gaps (`Halves`), which give the midpoint
// from row j's own key. It writes the right indexer only.
template <class Key, bool Far, bool Halves, class LeftSlot, class RightSlot>
void nearest_merge_midpoints(const scan_inputs<Key> &in, LeftSlot lslot, RightSlot rnumber,
                             const group_links &links, midpoint_state<Key> *states,
                             int32_t spare) noexcept {
    using T = typename Key::type;
    const strided<Key, true> left(in.left), right(in.right);
    const strided<int64_tag> ridx = in.ridx;
    const Py_ssize_t left_size = left.length;
    const int32_t *before = links.before.get();
    const uint32_t *half = links.half;
    midpoint_state<Key> candidates[nearest_block];
    Py_ssize_t j = right.length - 1;
    for (Py_ssize_t end = left_size; end > 0; end -= nearest_block) {
        const Py_ssize_t start = std::max<Py_ssize_t>(end - nearest_block, 0);
        Py_ssize_t i = end - 1;
        while (i >= start && j >= 0) {
            if constexpr (Far) {
                __builtin_prefetch(states + lslot(std::max<Py_ssize_t>(i - lookahead, 0)));
                __builtin_prefetch(states + rnumber(std::max<Py_ssize_t>(j - lookahead, 0)));
            }
            if constexpr (!Halves) {
                const int32_t below = before[std::max<Py_ssize_t>(j - 2 * lookahead, 0)];
                __builtin_prefetch(right.at(below < 0 ? 0 : below));
            }
            const T key = left[i];
            const T rf = right[j];
            const long move = rf > key;
            const int32_t b = before[j];
            T midpoint;  // unused without b
            if constexpr (Halves)
                midpoint = (T)((uint64_t)rf - half[j]);
            else
                midpoint = midpoint_between<Key>(right[b < 0 ? 0 : b], rf);
            states[pick_value<int32_t>(move, rnumber(j), spare)] = {chain_step(b, (int32_t)j),
                                                                    midpoint};
            candidates[i - start] = states[lslot(i)];
            i -= 1 - move;
            j -= move;
        }
        for (; i >= start; --i) candidates[i - start] = states[lslot(i)];
        for (i = start; i < end; ++i) {
            const midpoint_state<Key> c = candidates[i - start];
            const int32_t b = (int32_t)c.step, f = (int32_t)(c.step >> 32);
            const bool back = (b >= 0) & ((f < 0) | (left[i] <= c.midpoint));
            ridx.set(i, pick_value<int64_t>(back, b, f));
        }
    }
}

// The midpoint road after numbering (or slotting) and linking: the states
// before the merge, then the merge; -1 (nothing raised) when memory is
// short. `groups` counts the slots that `links.last` holds, `lslot(i)` gives
// `groups` for a left row of no right group. `room`, when not null, is 4
// bytes a right row that the halves may take.
template <class Key, class LeftSlot, class RightSlot>
int run_midpoints(const scan_inputs<Key> &in, Py_ssize_t groups, group_links &links,
                  uint32_t *room, LeftSlot lslot, RightSlot rnumber) noexcept {
    using state = midpoint_state<Key>;
    std::unique_ptr<state, pymem_free> states(
        static_cast<state *>(PyMem_Malloc((size_t)(groups + 2) * sizeof(state))));
    if (!states) return -1;
    state *s = states.get();
    const int32_t *last = links.last.get();
    for (Py_ssize_t g = 0; g < groups; ++g) s[g] = {chain_step(last[g], -1), {}};
    s[groups] = {chain_step(-1, -1), {}};
    const int32_t spare = (int32_t)groups + 1;
    // Past some 16K groups (256 KB of states) the fetches ahead pay, and so
    // does the pass that halves the gaps; with fewer groups the key of the
    // row before lies near, and the merge reads it itself.
    if (groups > (1 << 14)) {
        if (room) links.halve(strided<Key, true>(in.right), room);
        if (links.half)
            nearest_merge_midpoints<Key, true, true>(in, lslot, rnumber, links, s, spare);
        else
            nearest_merge_midpoints<Key, true, false>(in, lslot, rnumber, links, s, spare);
    } else {
        nearest_merge_midpoints<Key, false, false>(in, lslot, rnumber, links, s, spare);
    }
    return 0;
}

template <class Key>
int run_midpoints(const scan_inputs<Key> &in, const group_numbers &numbers, group_links &links,
                  uint32_t *room) noexcept {
    const int32_t *lslot = numbers.left.get(), *rnumber = numbers.right.get();
    return run_midpoints(
        in, numbers.groups, links, room, [lslot](Py_ssize_t i) { return lslot[i]; },
        [rnumber](Py_ssize_t j) { return rnumber[j]; });
}

// The links of right rows by their key slots, in row order: one last row
// per slot (-1 for a slot of no right row); -1 with MemoryError.
template <class By>
int link_slots(const key_slots<By> &slots, Py_ssize_t right_size, group_links &links) noexcept {
    const Py_ssize_t count = (Py_ssize_t)slots.range;
    if (links.allocate_before(right_size) < 0 || links.allocate_last(count) < 0) return -1;
    int32_t *before = links.before.get(), *last = links.last.get();
    std::fill(last, last + count, -1);
    for (Py_ssize_t j = 0; j < right_size; ++j) {
        const int32_t g = slots.of_right(j);
        before[j] = last[g];
        last[g] = (int32_t)j;
    }
    return 0;
}

// Whether the chains must say where runs of equal keys start: without exact
// matches always; with them only for an infinite key (its distance to an
// equal key is NaN), which sorted keys hold at an end.
template <class Key>
bool runs_needed(const strided<Key, true> &right, bool exact) noexcept {
    using M = key_math<Key>;
    if (!exact) return true;
    if constexpr (M::exact) {
        return false;
    } else {
        const Py_ssize_t n = right.length;
        return n > 0 && (std::isinf(right[0]) || std::isinf(right[n - 1]));
    }
}

// The chains of numbered right rows, built in row order with `last` holding
// each group's latest position; -1 (nothing raised) when memory is short.
// `steps` (one more than the groups) leaves with every group's step before
// its chain, that of the missing groups before the empty chain.
template <class Key>
int build_chains(const strided<Key, true> &right, const int32_t *rnumber, Py_ssize_t groups,
                 bool runs, uint64_t *steps, group_chains &out) noexcept {
    const Py_ssize_t right_size = right.length;
    const size_t positions = (size_t)(right_size + groups + 1);
    out.next.reset(static_cast<int32_t *>(PyMem_Malloc(positions * sizeof(int32_t))));
    if (runs) out.run_before.reset(static_cast<int32_t *>(PyMem_Malloc(positions * sizeof(int32_t))));
    std::unique_ptr<int32_t, pymem_free> latest(
        static_cast<int32_t *>(PyMem_Malloc((size_t)(groups + 1) * sizeof(int32_t))));
    if (!out.next || (runs && !out.run_before) || !latest) return -1;
    int32_t *next = out.next.get(), *run_before = out.run_before.get(), *last = latest.get();
    const auto before_chain = [right_size](Py_ssize_t g) { return (int32_t)(right_size + g); };
    for (Py_ssize_t g = 0; g <= groups; ++g) {
        last[g] = before_chain(g);
        if (runs) run_before[before_chain(g)] = before_chain(g);
    }
    for (Py_ssize_t j = 0; j < right_size; ++j) {
        const int32_t g = rnumber[j], t = last[g];
        next[t] = (int32_t)j;
        if (runs) {
            // A position before a chain compares row j with itself, and is
            // then no row of the run.
            const bool same = (t < right_size) & (right[std::min<Py_ssize_t>(t, j)] == right[j]);
            run_before[j] = pick_value<int32_t>(same, run_before[t], t);
        }
        last[g] = (int32_t)j;
    }
    for (Py_ssize_t g = 0; g <= groups; ++g) {
        next[last[g]] = -1;
        steps[g] = chain_step(before_chain(g), next[before_chain(g)]);
    }
    return 0;
}

// Gives the left rows of no right group the number after the groups.
inline void number_missing_groups(group_numbers &numbers) noexcept {
    const int32_t none = (int32_t)numbers.groups;
    int32_t *lslot = numbers.left.get();
    for (Py_ssize_t i = 0; i < numbers.left_rows; ++i) lslot[i] = lslot[i] < 0 ? none : lslot[i];
}

// The grouped nearest join in one merge, when nothing a caller could see
// tells it from its calls of the two joins (asof.cpp decides that): the
// group keys are numbered once (integer group keys over a short range are
// slotted by their value instead, on the midpoint road only), then integer
// keys with exact matches and no tolerance take the midpoint road (the right rows linked to the row
// before them in their group, run_midpoints), and every other call has
// the right rows of each group chained for nearest_merge. Either writes
// both results. 1 when it wrote every row; 0, with nothing raised, when
// the keys are not numbered integers or exact str, are not contiguous and
// in order, a result shares memory with the keys, or memory is short: the
// calls then run.
template <class Key, class By>
int grouped_nearest_merge(asof_arguments &a, typed_view &lout, typed_view &rout) noexcept {
    using T = typename Key::type;
    constexpr int by = index_in<By>(by_key_types{});
    const Py_ssize_t left_size = a.left_values.length(), right_size = a.right_values.length();
    // Every chain position, the spare slot among them, fits 32 bits.
    if (!group_table_for(by).native || right_size >= INT32_MAX / 2 ||
        !results_apart_from_group_keys(a, lout, rout))
        return 0;
    T tolerance{};
    const bool has_tolerance = a.tolerance != Py_None;
    if (has_tolerance && convert_tolerance<Key>(a.tolerance, tolerance) < 0) {
        PyErr_Clear();  // the backward join, called, raises it
        return 0;
    }
    scan_inputs<Key> in{strided<Key>(a.left_values),
                        strided<Key>(a.right_values),
                        strided<int64_tag>(lout),
                        strided<int64_tag>(rout),
                        a.allow_exact_matches != 0,
                        has_tolerance,
                        tolerance};
    const bool midpoints =
        key_math<Key>::exact && in.allow_exact_matches && !has_tolerance && right_size > 0;
    // The left indexer, written last, lends its memory to the halves of
    // the midpoint road when it has room for them (4 bytes a right row).
    uint32_t *const room = is_packed(lout) && right_size <= 2 * left_size
                               ? reinterpret_cast<uint32_t *>(lout.data)
                               : nullptr;
    if constexpr (key_math<Key>::exact && !By::is_object) {
        key_slots<By> slots;
        if (midpoints &&
            find_key_slots(a.left_by_values, a.right_by_values, left_size, right_size, slots) &&
            // every row has a slot: find_key_slots checked both lengths
            merge_suits(in, a, lout, rout, left_size, right_size)) {
            group_links links;
            if (link_slots(slots, right_size, links) < 0 ||
                run_midpoints(in, (Py_ssize_t)slots.range, links, room,
                              [slots](Py_ssize_t i) { return slots.of_left_downward(i); },
                              [slots](Py_ssize_t j) { return slots.of_right_downward(j); }) < 0) {
                PyErr_Clear();
                return 0;
            }
            const strided<int64_tag> lidx = in.lidx;
            for (Py_ssize_t i = 0; i < left_size; ++i) lidx.set(i, i);
            return 1;
        }
    }
    group_numbers numbers;
    group_links links;
    int numbered;
    if constexpr (By::is_object) {
        numbered = number_str_groups(strided<By>(a.left_by_values),
                                     strided<By>(a.right_by_values), left_size, right_size, numbers);
        if (numbered > 0) number_missing_groups(numbers);
    } else if (midpoints) {
        numbered = number_and_link(strided<By>(a.left_by_values), strided<By>(a.right_by_values),
                                   left_size, right_size, numbers, links) < 0 ? -1 : 1;
    } else {
        numbered = number_int_groups(strided<By>(a.left_by_values),
                                     strided<By>(a.right_by_values), left_size, right_size,
                                     numbers) < 0 ? -1 : 1;
        if (numbered > 0) number_missing_groups(numbers);
    }
    if (numbered <= 0 || !merge_suits(in, a, lout, rout, numbers)) {
        PyErr_Clear();
        return 0;
    }
    if constexpr (key_math<Key>::exact) {
        if (midpoints) {
            if (!links.before && link_numbered(numbers, links) < 0) {
                PyErr_Clear();
                return 0;
            }
            if (run_midpoints(in, numbers, links, room) < 0) {
                PyErr_Clear();
                return 0;
            }
            const strided<int64_tag> lidx = in.lidx;
            for (Py_ssize_t i = 0; i < left_size; ++i) lidx.set(i, i);
            return 1;
        }
    }
    const Py_ssize_t groups = numbers.groups;
    const strided<Key, true> right(in.right);
    const int32_t *rnumber = numbers.right.get();
    // One slot per group, then one for the missing groups and a spare one.
    std::unique_ptr<uint64_t, pymem_free> steps(
        static_cast<uint64_t *>(PyMem_Malloc((size_t)(groups + 2) * sizeof(uint64_t))));
    if (!steps) return 0;
    group_chains chains;
    if (build_chains(right, rnumber, groups, runs_needed(right, in.allow_exact_matches), steps.get(),
                     chains) < 0)
        return 0;
    const int32_t *lslot = numbers.left.get(), spare = (int32_t)groups + 1;
    if (in.allow_exact_matches)
        nearest_merge<Key, true>(in, lslot, rnumber, chains, steps.get(), spare);
    else
        nearest_merge<Key, false>(in, lslot, rnumber, chains, steps.get(), spare);
    return 1;
}

template <class Key, class... Bys>
constexpr void fill_merge_row(grouped_nearest_implementation *&out, type_list<Bys...>) noexcept {
    ((*out++ = &grouped_nearest_merge<Key, Bys>), ...);
}

template <class... Keys>
constexpr auto merge_table(type_list<Keys...>) noexcept {
    std::array<grouped_nearest_implementation, sizeof...(Keys) * by_key_types::count> table{};
    grouped_nearest_implementation *out = table.data();
    (fill_merge_row<Keys>(out, by_key_types{}), ...);
    return table;
}

constexpr auto nearest_merge_table = merge_table(asof_key_types{});

template <bool Backward, class Key, class... Bys>
constexpr void fill_row(grouped_implementation *&out, type_list<Bys...>) noexcept {
    ((*out++ = &grouped_impl<Key, Bys, Backward>), ...);
}

template <bool Backward, class... Keys>
constexpr auto implementation_table(type_list<Keys...>) noexcept {
    std::array<grouped_implementation, sizeof...(Keys) * by_key_types::count> table{};
    grouped_implementation *out = table.data();
    (fill_row<Backward, Keys>(out, by_key_types{}), ...);
    return table;
}

constexpr auto backward_table = implementation_table<true>(asof_key_types{});
constexpr auto forward_table = implementation_table<false>(asof_key_types{});

}  // namespace

const grouped_implementation *const grouped_backward_implementations = backward_table.data();
const grouped_implementation *const grouped_forward_implementations = forward_table.data();
const grouped_nearest_implementation *const grouped_nearest_merges = nearest_merge_table.data();

int intern_grouped_names() noexcept {
    return intern_names({{set_item_name, "set_item"}, {get_item_name, "get_item"}});
}

}  // namespace vardex::join
