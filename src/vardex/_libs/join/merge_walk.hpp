// The merge walks over two sorted key arrays, written once per family as a
// template over the key type. A walk reports its output rows to a sink: the
// counting pass counts them, the filling pass writes them.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>

#include "arguments.hpp"
#include "lanes.hpp"
#include "ref.hpp"
#include "typed_view.hpp"

namespace vardex::join {

// A key read from a view: the value for numeric keys; for object keys a
// strong reference, since a comparison may run code that replaces the
// array's element while it is compared.
template <class Tag>
struct key_access {
    using key = typename Tag::type;
    static key read(const strided<Tag> &v, Py_ssize_t i) noexcept { return v[i]; }
    static key get(key k) noexcept { return k; }
    // Comparisons in the width of the key; IEEE rules for floating keys (a
    // test with NaN is false, != is true). They cannot fail.
    static int eq(key a, key b) noexcept { return a == b; }
    static int ne(key a, key b) noexcept { return a != b; }
    static int lt(key a, key b) noexcept { return a < b; }
    static int gt(key a, key b) noexcept { return a > b; }
};

template <>
struct key_access<object_tag> {
    using key = ref;
    static ref read(const strided<object_tag> &v, Py_ssize_t i) noexcept {
        PyObject *o = v[i];
        return ref::borrow(o ? o : Py_None);  // an empty slot reads as None
    }
    static PyObject *get(const ref &k) noexcept { return k.get(); }
    // One rich comparison, its result turned into a truth value; -1 on error.
    static int compare(const ref &a, const ref &b, int op) noexcept {
        ref result = ref::steal(PyObject_RichCompare(a.get(), b.get(), op));
        return result ? convert_truth(result.get()) : -1;
    }
    static int eq(const ref &a, const ref &b) noexcept { return compare(a, b, Py_EQ); }
    static int ne(const ref &a, const ref &b) noexcept { return compare(a, b, Py_NE); }
    static int lt(const ref &a, const ref &b) noexcept { return compare(a, b, Py_LT); }
    static int gt(const ref &a, const ref &b) noexcept { return compare(a, b, Py_GT); }
};

// Unwraps a comparison: numeric comparisons cannot fail, so their error test
// compiles away.
#define VARDEX_TEST(Tag, var, expr) \
    const int var = (expr);         \
    if constexpr (Tag::is_object) { \
        if (var < 0) return -1;     \
    }

enum class merge_kind { inner, left, outer };

// A state the walk passes through, inside both arrays (a walk can start
// there), with the rows it reported before it.
struct walk_mark {
    Py_ssize_t i, j;
    int64_t rows;
};

// The marks a walk leaves while it is counted, kept once i + j has moved on
// `spacing` rows since the last: the filling pass can then start a part of
// the rows at each, on the workers. A full trail keeps no more.
struct walk_trail {
    walk_mark *marks = nullptr;
    Py_ssize_t size = 0, capacity = 0;
    Py_ssize_t spacing = 0, next = 0;

    void note(Py_ssize_t i, Py_ssize_t j, int64_t rows) noexcept {
        if (i + j < next || size == capacity) return;
        marks[size++] = walk_mark{i, j, rows};
        next = i + j + spacing;
    }
};

// Where a walk over part of the rows stops: at (i_stop, j_stop), which it
// then `reached`, or at the first state past it on either side, from which
// it can no longer reach it (neither i nor j ever goes back), so that a walk
// over keys out of order ends near its stop rather than at the end of the
// rows. A walk on a worker whose result another part can make useless also
// stops (and `gave_up`) once `abandoned` is set, which it reads every
// stop_check_steps steps. A walk of numeric keys between states placed by
// binary searches that take them as sorted (`keys_in_order`) also stops at
// the first key below the one before it on either side (`out_of_order`): the
// states are then guesses that may never be met, and the walk could run on
// long before it passes its stop.
struct walk_stop {
    Py_ssize_t i_stop, j_stop;
    const std::atomic<bool> *abandoned = nullptr;
    bool keys_in_order = false;
    bool reached = false;
    bool gave_up = false;
    bool out_of_order = false;
    // Whether the walk stopped here (not at the end of the rows), and at
    // which state: one it passed through, with the rows before it reported.
    bool stopped = false;
    Py_ssize_t stopped_i = 0, stopped_j = 0;
    Py_ssize_t steps = 0;

    bool at(Py_ssize_t i, Py_ssize_t j) noexcept {
        reached = i == i_stop && j == j_stop;
        if (!(reached || i > i_stop || j > j_stop)) {
            if (abandoned && (steps++ & (stop_check_steps - 1)) == 0 &&
                abandoned->load(std::memory_order_relaxed))
                gave_up = true;
            if (!gave_up) return false;
        }
        stop_at(i, j);
        return true;
    }

    void stop_at(Py_ssize_t i, Py_ssize_t j) noexcept {
        stopped = true;
        stopped_i = i;
        stopped_j = j;
    }
};

// The two-pass walk of one family (the same tests in the same order in both
// passes). A row is reported as sink.row(left row, right row, key) with -1
// for a missing side; the tails as sink.left_tail(from) / sink.right_tail(from).
//
// Loop invariant: 0 <= i < nleft and 0 <= j < nright at every key read; each
// step moves i or j forward or ends the walk, so a walk takes at most
// nleft + nright steps whatever the data. A run of a equal keys on the left
// and b on the right yields a + b - 1 rows (the equal-key advance).
//
// The walk starts at (i, j) = (0, 0), or at a state the same walk reaches
// (both inside their arrays) to run the rest of a walk begun elsewhere; with
// a `stop`, it ends there instead of at the end of the rows. With a
// `trail`, it leaves its marks there.
template <merge_kind Kind, class Tag, class Sink>
int merge_walk(const strided<Tag> &left, Py_ssize_t nleft, const strided<Tag> &right,
               Py_ssize_t nright, Sink &sink, Py_ssize_t i = 0, Py_ssize_t j = 0,
               walk_stop *stop = nullptr, walk_trail *trail = nullptr) noexcept {
    using K = key_access<Tag>;
    if constexpr (Kind == merge_kind::inner) {
        if (nleft == 0 || nright == 0) return 0;
    } else if constexpr (Kind == merge_kind::left) {
        if (nleft == 0) return 0;
    } else {
        if (nleft == 0) return sink.right_tail(0);
        if (nright == 0) return sink.left_tail(0);
    }
    // The keys last read, for a walk that stops on keys out of order.
    [[maybe_unused]] typename Tag::type last_left{}, last_right{};
    [[maybe_unused]] bool first = true;
    while (true) {
        if (stop && stop->at(i, j)) return 0;
        if constexpr (Kind == merge_kind::inner) {
            if (i == nleft || j == nright) return 0;
        } else {
            if (j == nright) return sink.left_tail(i);
        }
        if (trail) trail->note(i, j, sink.count);
        auto lval = K::read(left, i);
        auto rval = K::read(right, j);
        if constexpr (!Tag::is_object) {
            if (stop && stop->keys_in_order) {
                if (!first && (lval < last_left || rval < last_right)) {
                    stop->out_of_order = true;
                    stop->stop_at(i, j);
                    return 0;
                }
                first = false;
                last_left = lval;
                last_right = rval;
            }
        }
        VARDEX_TEST(Tag, equal, K::eq(lval, rval));
        if (equal) {
            // Inner rows carry the right key, left and outer rows the left key.
            if (sink.row(i, j, K::get(Kind == merge_kind::inner ? rval : lval)) < 0) return -1;
            if (i < nleft - 1) {
                bool step_right = false;
                if (j < nright - 1) {
                    VARDEX_TEST(Tag, next_equal, K::eq(K::read(right, j + 1), rval));
                    step_right = next_equal;
                }
                if (step_right) {
                    ++j;
                } else {
                    ++i;
                    VARDEX_TEST(Tag, differs, K::ne(K::read(left, i), rval));
                    if (differs) ++j;
                }
            } else if (j < nright - 1) {
                ++j;
                VARDEX_TEST(Tag, differs, K::ne(lval, K::read(right, j)));
                if (differs) ++i;
            } else {
                return 0;  // both on their last rows
            }
        } else {
            VARDEX_TEST(Tag, less, K::lt(lval, rval));
            if (less) {
                if constexpr (Kind != merge_kind::inner)
                    if (sink.row(i, -1, K::get(lval)) < 0) return -1;
                ++i;
            } else {
                // Greater, or unordered because of a NaN: the right side moves on.
                if constexpr (Kind == merge_kind::outer)
                    if (sink.row(-1, j, K::get(rval)) < 0) return -1;
                ++j;
            }
        }
        if constexpr (Kind == merge_kind::left) {
            if (i == nleft) return 0;
        } else if constexpr (Kind == merge_kind::outer) {
            if (i == nleft) return stop && stop->at(i, j) ? 0 : sink.right_tail(j);
        }
    }
}

// left_join_indexer_unique: for each left row the row of the equal key in
// `right` (keys unique there), or -1. Every entry of `indexer` is written.
// The inner while-tests stop at nleft - 1, so every index read stays inside
// its view whatever the data; each step moves i or j forward.
template <class Tag>
int unique_walk(const strided<Tag> &left, Py_ssize_t nleft, const strided<Tag> &right,
                Py_ssize_t nright, const strided<int64_tag> &indexer) noexcept {
    using K = key_access<Tag>;
    Py_ssize_t i = 0, j = 0;
    while (i < nleft) {
        if (j == nright) {
            indexer.set(i, -1);
            ++i;
            continue;
        }
        auto rval = K::read(right, j);
        while (i < nleft - 1) {
            VARDEX_TEST(Tag, equal, K::eq(K::read(left, i), rval));
            if (!equal) break;
            indexer.set(i, j);
            ++i;
        }
        VARDEX_TEST(Tag, same, K::eq(K::read(left, i), K::read(right, j)));
        if (same) {
            indexer.set(i, j);
            ++i;
            while (i < nleft - 1) {
                VARDEX_TEST(Tag, equal, K::eq(K::read(left, i), rval));
                if (!equal) break;
                indexer.set(i, j);
                ++i;
            }
            ++j;
        } else {
            VARDEX_TEST(Tag, greater, K::gt(K::read(left, i), rval));
            indexer.set(i, -1);  // rewritten when row i meets the next right key
            if (greater)
                ++j;
            else
                ++i;
        }
    }
    return 0;
}

#undef VARDEX_TEST

// The counting pass.
struct row_counter {
    int64_t count = 0;
    Py_ssize_t nleft, nright;
    template <class Key>
    int row(Py_ssize_t, Py_ssize_t, const Key &) noexcept {
        ++count;
        return 0;
    }
    int left_tail(Py_ssize_t from) noexcept {
        count += nleft - from;
        return 0;
    }
    int right_tail(Py_ssize_t from) noexcept {
        count += nright - from;
        return 0;
    }
};

// The filling pass: writes row `count` of the three outputs. The rows written
// are checked against the rows counted: object keys may compare differently
// in the two passes, and any keys may change between them (code runs there:
// the dtype read, np.empty). A writer on a worker (`Raises` false) ends the
// walk at a row past its capacity without raising: it may not touch Python,
// and its caller walks the rows again on the calling thread.
template <class Tag, bool Raises = true>
struct row_writer {
    strided<int64_tag> lindexer, rindexer;
    strided<Tag> result;
    const strided<Tag> &left, &right;
    Py_ssize_t nleft, nright;
    int64_t capacity;
    int64_t count = 0;

    static int changed() noexcept {
        PyErr_SetString(PyExc_RuntimeError,
                        "the keys compared differently while the result was written");
        return -1;
    }

    int overflow() noexcept {
        if constexpr (Raises) return changed();
        return -1;
    }

    void store(int64_t at, Py_ssize_t l, Py_ssize_t r, typename Tag::type key) noexcept {
        lindexer.set(at, l);
        rindexer.set(at, r);
        if constexpr (Tag::is_object) {
            PyObject *old = result[at];
            Py_INCREF(key);
            result.set(at, key);
            Py_XDECREF(old);  // last: releasing may run code
        } else {
            result.set(at, key);
        }
    }

    int row(Py_ssize_t l, Py_ssize_t r, typename Tag::type key) noexcept {
        if (count >= capacity) return overflow();
        store(count++, l, r, key);
        return 0;
    }
    int left_tail(Py_ssize_t from) noexcept {
        if (nleft - from > capacity - count) return overflow();
        for (Py_ssize_t k = from; k < nleft; ++k) {
            auto key = key_access<Tag>::read(left, k);
            store(count++, k, -1, key_access<Tag>::get(key));
        }
        return 0;
    }
    int right_tail(Py_ssize_t from) noexcept {
        if (nright - from > capacity - count) return overflow();
        for (Py_ssize_t k = from; k < nright; ++k) {
            auto key = key_access<Tag>::read(right, k);
            store(count++, -1, k, key_access<Tag>::get(key));
        }
        return 0;
    }
};

}  // namespace vardex::join

namespace vardex::join {

// Both passes walked one by one; the filling pass is held to the count.
template <merge_kind Kind, class Tag>
struct walk_passes {
    static constexpr bool in_lanes = false;
    const strided<Tag> &left, &right;
    Py_ssize_t nleft, nright;

    // -1 when a comparison failed.
    int64_t count() noexcept {
        row_counter counter{0, nleft, nright};
        if (merge_walk<Kind>(left, nleft, right, nright, counter) < 0) return -1;
        return counter.count;
    }

    int fill(const strided<int64_tag> &lindexer, const strided<int64_tag> &rindexer,
             const strided<Tag> &result, int64_t total, bool /* apart */) noexcept {
        row_writer<Tag> writer{lindexer, rindexer, result, left, right, nleft, nright, total};
        if (merge_walk<Kind>(left, nleft, right, nright, writer) < 0) return -1;
        // Keys that compared or read differently.
        return writer.count == total ? 0 : row_writer<Tag>::changed();
    }
};

}  // namespace vardex::join
