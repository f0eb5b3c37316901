// The merge walks of large sorted numeric keys on the workers: the walk cut
// into stretches between states it is known to pass through, each counted
// and then filled on its own, at the row where the stretches before it end.
#pragma once

#include <Python.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <type_traits>

#include "contract.hpp"
#include "lanes.hpp"
#include "large_pages.hpp"
#include "merge_lanes.hpp"
#include "merge_walk.hpp"
#include "typed_view.hpp"
#include "workers.hpp"

namespace vardex::join {

// With keys that never decrease on either side (so no NaN), the walk passes
// through (lower bound of k in left, lower bound of k in right) for any key k
// whose bounds lie inside both arrays: neither side moves past the rows of
// keys from k on while the other still has rows below k, and every step moves
// each side by one row at most. So the walk is cut at such states, the runs
// of equal keys falling whole on one side of each cut; each stretch runs
// from its cut to the next (merge_lanes) and must end exactly there, the
// last one ending with the rows. The cut keys are taken where the merged
// order of both arrays has equal shares of rows before them.
//
// Where one side's keys go on past the other's, the walk ends by copying the
// rows of that side alone (left rows in left and outer merges, right rows in
// outer merges): its last stretch ends where the copying starts, (upper
// bound in left of the last right key, nright) or (nleft, upper bound in
// right of the last left key), a state it passes through for the same
// reason, and the copied rows are written in parts of their own.
//
// Counting gives each stretch's rows, and their sums the first row of each;
// filling writes each stretch's rows from there. The keys' order is not
// tested first: stretch 0 starts where the walk does, and each stretch that
// ends exactly where the next starts hands it a state the walk passes
// through, so stretches that all join up give the walk's rows whatever the
// keys. One that does not join up (keys out of order, NaN; it ends soon
// after passing its end, or, if it holds far more than its share of the
// rows, at the first key out of order it reads), or finds other rows than it
// counted (the keys changed between the passes), fails the split: the
// caller then counts on its own thread, so every result and every error is
// that of the one-by-one walk. Counting, the other stretches then stop too:
// on keys out of order a failed split costs the time to its first failure,
// not that of its longest stretch (the last one, or any whose cuts fall far
// apart, as on keys in runs), which can be as long as the walk on one
// thread.
template <merge_kind Kind, class Tag, bool Packed>
class merge_parts {
  public:
    using T = typename Tag::type;
    using stretch = merge_lanes<Kind, Tag, Packed>;
    static_assert(std::is_trivially_destructible<stretch>::value, "stretches are never destroyed");

    merge_parts(const strided<Tag> &left, Py_ssize_t nleft, const strided<Tag> &right,
                Py_ssize_t nright)
        : left_(left), right_(right), nleft_(nleft), nright_(nright) {}

    merge_parts(const merge_parts &) = delete;
    merge_parts &operator=(const merge_parts &) = delete;
    ~merge_parts() { PyMem_RawFree(stretches_); }

    // Whether the keys are many enough to split (before testing their order).
    bool worth_it() const noexcept { return split_parts(nleft_ + nright_, split_grain) > 1; }

    // The rows of the walk, counted in stretches on the workers; -1 when the
    // walk is not split (one thread, no memory, a stretch that does not join
    // up). A stretch fails at most a few thousand rows past its end, so one
    // of about its share of the rows costs about a share when it fails; one
    // that ends before the rows and holds more than twice its share (keys in
    // runs, where binary searches put every cut in the last run; long runs
    // of equal keys) fails at the first key it reads out of order instead.
    // Stretches of a share are left to run: on keys out of order they still
    // join up often enough (one key out of place, say) to be worth it.
    int64_t count() noexcept {
        if (!plan()) return -1;
        stretches_ = static_cast<stretch *>(PyMem_RawMalloc(sizeof(stretch) * (size_t)parts_));
        if (!stretches_) return -1;
        // A stretch that does not join up fails the split: the others stop.
        std::atomic<bool> failed{false};
        run_tasks(parts_, [&](Py_ssize_t p) noexcept {
            const bool last = p + 1 == parts_;
            const Py_ssize_t to_i = last ? end_i_ : cut_i_[p + 1];
            const Py_ssize_t to_j = last ? end_j_ : cut_j_[p + 1];
            const bool ends_rows = last && tail_rows_ == 0;
            stretch *s = new (&stretches_[p]) stretch(left_, nleft_, right_, nright_, cut_i_[p],
                                                      cut_j_[p], to_i, to_j, ends_rows);
            const Py_ssize_t rows = to_i - cut_i_[p] + to_j - cut_j_[p];
            counts_[p] = s->count(&failed, !ends_rows && rows > 2 * share_);
            if (counts_[p] < 0) failed.store(true, std::memory_order_relaxed);
        });
        int64_t total = tail_rows_;
        for (Py_ssize_t p = 0; p < parts_; ++p) {
            if (counts_[p] < 0) return -1;
            total += counts_[p];
        }
        return total;
    }

    // Writes the `total` rows that count() counted; 0, or 1 when a stretch
    // finds other rows or does not join up (the rows are then to be walked
    // again). The outputs must not overlap the keys or one another.
    int fill(const strided<int64_tag> &lindexer, const strided<int64_tag> &rindexer,
             const strided<Tag> &result, int64_t total) noexcept {
        int64_t first_row[max_parts];
        int64_t offset = 0;
        for (Py_ssize_t p = 0; p < parts_; ++p) {
            first_row[p] = offset;
            offset += counts_[p];
        }
        VARDEX_ASSERT(offset + tail_rows_ == total);
        VARDEX_ASSERT(total <= lindexer.length && total <= rindexer.length &&
                      total <= result.length);
        std::atomic<bool> joined{true};
        run_tasks(parts_ + tail_parts_, [&](Py_ssize_t p) noexcept {
            if (p >= parts_) {
                copy_tail(p - parts_, lindexer, rindexer, result, offset);
                return;
            }
            const int64_t from = first_row[p], rows = counts_[p];
            if (stretches_[p].fill(rows_of(lindexer, from, rows), rows_of(rindexer, from, rows),
                                   rows_of(result, from, rows), rows) != 0)
                joined.store(false, std::memory_order_relaxed);
        });
        return joined.load(std::memory_order_relaxed) ? 0 : 1;
    }

    // After a count() that failed: the states the walk is known to pass
    // through, with the rows before each, into `marks` (at least one): (0, 0),
    // the end of each stretch from the first on that joined up, and where
    // the count of the next one stopped, when that is known. The last is
    // where a count of the rest of the walk can start.
    Py_ssize_t known_marks(walk_mark *marks, Py_ssize_t capacity) const noexcept {
        VARDEX_ASSERT(capacity >= 1);
        Py_ssize_t size = 0;
        marks[size++] = walk_mark{0, 0, 0};
        if (!stretches_) return size;
        for (Py_ssize_t p = 0; p < parts_ && size < capacity; ++p) {
            const int64_t before = marks[size - 1].rows;
            walk_mark stopped;
            if (counts_[p] < 0) {
                if (stretches_[p].stopped_at(stopped))
                    marks[size++] = walk_mark{stopped.i, stopped.j, before + stopped.rows};
                break;
            }
            // A stretch that joined up ended where the next one starts.
            if (p + 1 == parts_) break;
            marks[size++] = walk_mark{cut_i_[p + 1], cut_j_[p + 1], before + counts_[p]};
        }
        return size;
    }

  private:
    const strided<Tag> left_, right_;
    const Py_ssize_t nleft_, nright_;
    Py_ssize_t parts_ = 0;  // stretches of the walk
    Py_ssize_t share_ = 0;  // the rows of both sides a stretch was planned to hold
    // Where the walk stretches end, and the rows copied after it: left rows
    // from tail_from_ (tail_of_left_), or right rows, in parts of their own.
    Py_ssize_t end_i_ = 0, end_j_ = 0;
    bool tail_of_left_ = false;
    Py_ssize_t tail_from_ = 0, tail_rows_ = 0, tail_parts_ = 0;
    Py_ssize_t cut_i_[max_parts] = {}, cut_j_[max_parts] = {};  // where stretch p starts
    int64_t counts_[max_parts] = {};
    stretch *stretches_ = nullptr;  // built by count(), on the workers

    // The copied rows, and the cuts: stretch 0 starts at (0, 0), and stretch
    // p at the bounds of the key that the merged order of both arrays puts
    // after its first walked * p / parts rows (equal keys left first), where
    // `walked` is the keys before the copied rows. Cuts whose bounds are not
    // inside both arrays are dropped (as are the cuts after them: so every
    // cut comes before where the copying starts), as are empty stretches and
    // cuts that go back (keys out of order; with NaN keys last, the merged
    // order that places the cuts is no longer sorted). False when there
    // would be one part only.
    bool plan() noexcept {
        const Py_ssize_t items = nleft_ + nright_;
        const Py_ssize_t parts = split_parts(items, split_grain);
        if (parts <= 1) return false;
        end_i_ = nleft_;
        end_j_ = nright_;
        if constexpr (Kind != merge_kind::inner) {
            const T last_left = left_[nleft_ - 1], last_right = right_[nright_ - 1];
            if (last_right < last_left) {
                tail_of_left_ = true;
                end_i_ = tail_from_ = upper_bound(left_, 0, nleft_, last_right);
                tail_rows_ = nleft_ - tail_from_;
            } else if (Kind == merge_kind::outer && last_left < last_right) {
                end_j_ = tail_from_ = upper_bound(right_, 0, nright_, last_left);
                tail_rows_ = nright_ - tail_from_;
            }
            // Fewer copied rows than a part holds are walked by the last
            // stretch: near the split size a part of their own would leave
            // the walk one stretch, which splits nothing (and on keys out of
            // order fails only at its end).
            if (tail_rows_ < split_grain) {
                tail_of_left_ = false;
                end_i_ = nleft_;
                end_j_ = nright_;
                tail_from_ = tail_rows_ = 0;
            }
        }
        // The parts in proportion to the keys walked and the rows copied.
        tail_parts_ = tail_rows_ ? std::max<Py_ssize_t>(1, parts * tail_rows_ / items) : 0;
        const Py_ssize_t walked = end_i_ + end_j_;
        const Py_ssize_t walk_parts = std::max<Py_ssize_t>(1, parts - tail_parts_);
        share_ = walked / walk_parts;
        parts_ = 1;
        cut_i_[0] = cut_j_[0] = 0;
        for (Py_ssize_t p = 1; p < walk_parts; ++p) {
            const Py_ssize_t t = part_start(walked, walk_parts, p);
            // i left rows and t - i right rows come first in the merged order.
            const Py_ssize_t i =
                partition_point(std::max<Py_ssize_t>(0, t - nright_), std::min(t, nleft_),
                                [&](Py_ssize_t m) { return !(right_[t - m - 1] < left_[m]); });
            const Py_ssize_t j = t - i;
            const T key =
                i < nleft_ && (j >= nright_ || !(right_[j] < left_[i])) ? left_[i] : right_[j];
            const Py_ssize_t ci = lower_bound(left_, 0, nleft_, key);
            const Py_ssize_t cj = lower_bound(right_, 0, nright_, key);
            if (ci >= nleft_ || cj >= nright_) break;  // and so are the cuts after it
            // A NaN right key at the cut is passed at once by the walk, which
            // then never comes to the cut: NaN keys sorted last end the cuts.
            if (!(key <= right_[cj])) break;
            const Py_ssize_t before_i = cut_i_[parts_ - 1], before_j = cut_j_[parts_ - 1];
            if (ci < before_i || cj < before_j) continue;
            if (ci == before_i && cj == before_j) continue;
            cut_i_[parts_] = ci;
            cut_j_[parts_] = cj;
            ++parts_;
        }
        return parts_ + tail_parts_ > 1;
    }

    // Part q of the copied rows, which follow the walk's `walk_rows` rows.
    void copy_tail(Py_ssize_t q, const strided<int64_tag> &lindexer,
                   const strided<int64_tag> &rindexer, const strided<Tag> &result,
                   int64_t walk_rows) const noexcept {
        const Py_ssize_t from = part_start(tail_rows_, tail_parts_, q);
        const Py_ssize_t to = part_start(tail_rows_, tail_parts_, q + 1);
        const strided<Tag> &keys = tail_of_left_ ? left_ : right_;
        const strided<int64_tag> &own = tail_of_left_ ? lindexer : rindexer;
        const strided<int64_tag> &other = tail_of_left_ ? rindexer : lindexer;
        for (Py_ssize_t k = from; k < to; ++k) {
            const int64_t row = walk_rows + k;
            own.set(row, tail_from_ + k);
            other.set(row, -1);
            result.set(row, keys[tail_from_ + k]);
        }
    }
};

}  // namespace vardex::join
