// Many-to-one merges of numeric keys: each left row looks up the one right
// row of its key.
//
// left_join_indexer_unique is this lookup by definition. The inner and left
// walks reduce to it when the keys are in the order a many-to-one merge
// assumes (left never decreasing, right strictly increasing, no NaN): each
// left row then meets at most one equal right key, and the walk's
// equal-key advance never moves right. Such keys are tested in a pass of
// their own before each of the two passes; keys that change between the
// passes are caught by that test or by the lanes' checks.
#pragma once

#include <Python.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "branchless.hpp"
#include "contract.hpp"
#include "key_order.hpp"
#include "lanes.hpp"
#include "merge_lanes.hpp"
#include "merge_parts.hpp"
#include "merge_walk.hpp"
#include "typed_view.hpp"
#include "workers.hpp"

namespace vardex::join {

// What a lookup produces; the outputs may be packed apart from the keys.
enum class lookup_output { indexer, count, rows };
template <bool OutPacked>
struct lookup_indexer {
    static constexpr lookup_output output = lookup_output::indexer;
    strided<int64_tag, OutPacked> indexer;
};
struct lookup_count {
    static constexpr lookup_output output = lookup_output::count;
};
template <class Tag, bool OutPacked>
struct lookup_rows {
    static constexpr lookup_output output = lookup_output::rows;
    strided<int64_tag, OutPacked> lindexer, rindexer;
    strided<Tag, OutPacked> result;
};

// The lookup, in branch-free lanes side by side.
//
// With keys that compare without side effects the unique walk reduces to one
// step at (i, j): j == nright ends the rows with a match; otherwise row i
// matches j when left[i] == right[j], and j moves when left[i] > right[j],
// i otherwise. The rows are cut into parts, one per lane; a part starts at
// the right position that sorted keys give there (the first right key not
// below the previous left key) and must end exactly where the next part
// starts.
//
// Three outputs: the unique indexer (row i written j or -1, for any keys:
// a wrong start reruns the rest one by one from the true state); the number
// of matching rows; and the inner rows (left row, right row, right key) of
// the matches, packed. The last two serve keys tested as sorted: they fail
// when a lane does not end where the next one starts, and writing also when
// a lane finds other rows than counting did (the caller then walks one by
// one). The outputs must not overlap the keys.
//
// A lane that goes lane_overshoot right rows past where it must end (the
// next lane's start, or the next part's) stops there: on keys out of order
// a guessed lane then costs a few thousand steps, not the rest of the right
// rows. Sorted keys never go past.
//
// Each output runs with the number of lanes that measured fastest: counting
// keeps the least state, so it runs twice the lanes of writing, on parts that
// split the writing parts in two (so its counts give their first rows).
template <class Tag, bool Packed = false>
class lookup_lanes {
  public:
    using T = typename Tag::type;
    static constexpr int lanes = 5;
    static constexpr int counting_lanes = 2 * lanes;

    lookup_lanes(const strided<Tag, Packed> &left, Py_ssize_t nleft,
                 const strided<Tag, Packed> &right, Py_ssize_t nright)
        : left_(left), right_(right), nleft_(nleft), nright_(nright) {}

    static bool suits(Py_ssize_t nleft, Py_ssize_t nright) { return lanes_suit(nleft, nright); }

    // Every entry of the indexer (nleft of them) is written. Large inputs
    // are cut into parts of consecutive left rows that run on the workers,
    // each from the right position that sorted keys give at its first row,
    // and each stopping once it goes past the next part's. The walk's state
    // between two rows is the right position alone, so a part whose start
    // the walk reaches holds the one-by-one walk's entries up to where it
    // stopped. The first task runs the first part and then walks on, one by
    // one from the true state, through each part whose start the walk does
    // not reach: that part's own run is useless, so it is called off (or
    // never starts) before its rows are rewritten. The walk stops at the
    // first part it reaches as guessed; the calling thread then runs, from
    // there, the rest of each part that stopped and the whole of each part
    // not reached, once, one by one from the true state, never guessing
    // again: on keys out of order a failed split costs about the walk of
    // one thread, not its parts' runs first. Parts that would start before
    // the part before them (keys out of order where they meet) are not run:
    // the rows stay on the calling thread, as on one thread. The indexer is
    // that of the one-by-one walk for any keys and any number of parts.
    template <bool OutPacked>
    void fill_indexer(const strided<int64_tag, OutPacked> &indexer) noexcept {
        parts_ = split_parts(nleft_, split_grain);
        if (parts_ > 1) {
            cut_parts(OutPacked ? indexer.data : nullptr);
            if (!plan_parts()) parts_ = 1;
        }
        if (parts_ <= 1) {
            fill_rows(indexer, 0, nright_);
            return;
        }
        walk_state end[max_parts];
        part_claims claims[max_parts];
        auto rows_of_part = [&](Py_ssize_t p) noexcept {
            return rows_of(indexer, part_from_[p], part_from_[p + 1] - part_from_[p]);
        };
        Py_ssize_t reached = 1, j = 0;  // the first part the walk reached as guessed, and its start
        run_tasks(parts_, [&](Py_ssize_t p) noexcept {
            if (p > 0) {
                if (!claims[p].start()) return;
                lookup_lanes part = part_of(p);
                part.abandoned_ = &claims[p].called_off;
                end[p] = part.fill_rows(rows_of_part(p), part_j_[p], part_stop(p));
                claims[p].finish();
                return;
            }
            const walk_state first = part_of(0).fill_rows(rows_of_part(0), 0, part_stop(0));
            Py_ssize_t at = first.j;
            if (first.i < part_from_[1]) at = part_of(0).fill_from(rows_of_part(0), first.i, at);
            Py_ssize_t q = 1;
            for (; q < parts_ && at != part_j_[q]; ++q) {
                claims[q].call_off();
                at = part_of(q).fill_from(rows_of_part(q), 0, at);
            }
            reached = q;
            j = at;
        });
        for (Py_ssize_t p = reached; p < parts_; ++p) {
            const Py_ssize_t rows = part_from_[p + 1] - part_from_[p];
            Py_ssize_t i = 0;
            if (j == part_j_[p]) {
                i = end[p].i;
                j = end[p].j;
                if (i == rows) continue;
            }
            j = part_of(p).fill_from(rows_of_part(p), i, j);
        }
    }

    // The number of left rows with an equal right key; -1 when the lanes
    // do not join up (keys out of order). Large inputs count in parts of
    // consecutive left rows on the workers, which must join up as well.
    int64_t count_matches() noexcept {
        parts_ = split_parts(nleft_, split_grain);
        Py_ssize_t end[max_parts];
        if (parts_ <= 1) return count_rows(0, nright_, end[0]);
        cut_parts(nullptr);
        if (!plan_parts()) return -1;  // the keys changed since they were tested
        run_tasks(parts_, [&](Py_ssize_t p) noexcept {
            lookup_lanes part = part_of(p);
            part_counts_[p] = part.count_rows(part_j_[p], part_stop(p), end[p]);
            std::copy(part.counts_, part.counts_ + lanes, part_lane_counts_[p]);
        });
        int64_t total = 0;
        for (Py_ssize_t p = 0; p < parts_; ++p) {
            if (part_counts_[p] < 0 || (p > 0 && end[p - 1] != part_j_[p])) return -1;
            total += part_counts_[p];
        }
        return total;
    }

    // Writes the rows that count_matches() counted; false, with the rows
    // left to be rewritten, when the keys changed in between so that a lane
    // finds other rows or the lanes no longer join up.
    template <bool OutPacked>
    bool fill_matches(const lookup_rows<Tag, OutPacked> &out) noexcept {
        Py_ssize_t end[max_parts];
        if (parts_ <= 1) return fill_rows(out, 0, nright_, end[0]);
        int64_t first_row[max_parts];
        int64_t rows = 0;
        for (Py_ssize_t p = 0; p < parts_; rows += part_counts_[p], ++p) first_row[p] = rows;
        VARDEX_ASSERT(rows <= out.lindexer.length);  // the outputs hold every counted row
        std::atomic<bool> found{true};
        run_tasks(parts_, [&](Py_ssize_t p) noexcept {
            lookup_lanes part = part_of(p);
            std::copy(part_lane_counts_[p], part_lane_counts_[p] + lanes, part.counts_);
            const lookup_rows<Tag, OutPacked> rows{
                rows_of(out.lindexer, first_row[p], part_counts_[p]),
                rows_of(out.rindexer, first_row[p], part_counts_[p]),
                rows_of(out.result, first_row[p], part_counts_[p])};
            if (!part.fill_rows(rows, part_j_[p], part_stop(p), end[p]))
                found.store(false, std::memory_order_relaxed);
        });
        if (!found.load(std::memory_order_relaxed)) return false;
        for (Py_ssize_t p = 1; p < parts_; ++p)
            if (end[p - 1] != part_j_[p]) return false;
        return true;
    }

  private:
    struct lane {
        Py_ssize_t i, end, j;
        int64_t row;      // rows so far, or the next row to write
        int64_t last;     // writing rows: the end of the lane's rows
        Py_ssize_t stop;  // the right position the lane must end at (nright_: none)
    };

    // Where a walk over the rows stopped: at left row i (nleft_ when it
    // wrote them all) and right position j.
    struct walk_state {
        Py_ssize_t i, j;
    };

    // Who writes a worker's part of the indexer: its own run, or the first
    // task's walk once that finds the part's start wrong. The walk calls the
    // run off, and waits for it to stop, before it writes the part's rows:
    // the two never write the same entry at once.
    struct part_claims {
        enum : int { waiting, running, closed };
        std::atomic<int> state{waiting};
        std::atomic<bool> called_off{false};
        // The part's own run: false when the walk took the part first.
        bool start() noexcept {
            int expected = waiting;
            return state.compare_exchange_strong(expected, running, std::memory_order_acquire);
        }
        void finish() noexcept { state.store(closed, std::memory_order_release); }
        // The walk's: once this returns, the part's own run writes nothing more.
        void call_off() noexcept {
            called_off.store(true, std::memory_order_relaxed);
            int expected = waiting;
            if (state.compare_exchange_strong(expected, closed, std::memory_order_acquire)) return;
            // The run stops within a few thousand steps; past a short wait
            // this thread yields, in case the run's thread is off its CPU.
            for (int spins = 0; state.load(std::memory_order_acquire) != closed; ++spins) {
                if (spins < 1024)
                    __builtin_ia32_pause();
                else
                    sched_yield();
            }
        }
    };

    template <class Out>
    static constexpr bool writes_rows = Out::output == lookup_output::rows;
    template <class Out>
    static constexpr bool writes_indexer = Out::output == lookup_output::indexer;

    const strided<Tag, Packed> left_, right_;
    const Py_ssize_t nleft_, nright_;
    Py_ssize_t base_ = 0;  // the first row of these left rows in the whole
    int64_t counts_[lanes] = {};
    // A worker's part of the indexer stops once this is set: its start is
    // known wrong, and its rows are being rewritten.
    const std::atomic<bool> *abandoned_ = nullptr;
    // The workers' parts, from the last count_matches() or fill_indexer().
    Py_ssize_t parts_ = 1;
    // Part p: the left rows from part_from_[p] up to part_from_[p + 1].
    Py_ssize_t part_from_[max_parts + 1] = {};
    Py_ssize_t part_j_[max_parts] = {};
    int64_t part_counts_[max_parts] = {};
    int64_t part_lane_counts_[max_parts][lanes] = {};

    // The entries of the indexer, the walk starting at right position j and
    // stopping once it goes past right position `stop` (nright_: never): the
    // lanes, and from the first lane that does not end where the next one
    // starts, the one-by-one walk. Returns where the walk stopped; every
    // entry before it is written.
    template <bool OutPacked>
    walk_state fill_rows(const strided<int64_tag, OutPacked> &indexer, Py_ssize_t j,
                         Py_ssize_t stop) noexcept {
        const lookup_indexer<OutPacked> out{indexer};
        lane s[lanes];
        Py_ssize_t guess[lanes];
        plan<lanes>(s, guess, j, stop);
        run<lanes>(s, out);
        for (int p = 0; p < lanes; ++p) {
            // Lanes 0..p-1 joined up, so lane p ran from the walk's own state.
            if (s[p].i != s[p].end || (p + 1 < lanes && s[p].j != guess[p + 1])) {
                lane rest{s[p].i, nleft_, s[p].j, 0, 0, stop};
                finish(rest, out);
                return {rest.i, rest.j};
            }
        }
        return {nleft_, s[lanes - 1].j};
    }

    // The entries of rows [i, nleft_), one by one from right position j.
    // Returns the right position the walk ends at.
    template <bool OutPacked>
    Py_ssize_t fill_from(const strided<int64_tag, OutPacked> &indexer, Py_ssize_t i,
                         Py_ssize_t j) noexcept {
        lane rest{i, nleft_, j, 0, 0, nright_};
        finish(rest, lookup_indexer<OutPacked>{indexer});
        return rest.j;
    }

    // count_matches() of these rows, the walk starting at right position j
    // and going no further than `stop` allows; `end` is the right position
    // the last lane ends at.
    int64_t count_rows(Py_ssize_t j, Py_ssize_t stop, Py_ssize_t &end) noexcept {
        lane s[counting_lanes];
        Py_ssize_t guess[counting_lanes];
        plan<counting_lanes>(s, guess, j, stop);
        run<counting_lanes>(s, lookup_count{});
        int64_t total = 0;
        for (int p = 0; p < counting_lanes; ++p) {
            if (p > 0 && s[p - 1].j != guess[p]) return -1;
            total += s[p].row;
        }
        for (int p = 0; p < lanes; ++p) counts_[p] = s[2 * p].row + s[2 * p + 1].row;
        end = s[counting_lanes - 1].j;
        return total;
    }

    // fill_matches() of these rows, from right position j.
    template <bool OutPacked>
    bool fill_rows(const lookup_rows<Tag, OutPacked> &out, Py_ssize_t j, Py_ssize_t stop,
                   Py_ssize_t &end) noexcept {
        lane s[lanes];
        Py_ssize_t guess[lanes];
        plan<lanes>(s, guess, j, stop);
        int64_t offset = 0;
        for (int p = 0; p < lanes; ++p) {
            s[p].row = offset;
            offset += counts_[p];
            s[p].last = offset;
        }
        VARDEX_ASSERT(offset <= out.lindexer.length);
        run<lanes>(s, out);
        for (int p = 0; p < lanes; ++p)
            if (s[p].row != s[p].last) return false;
        // A lane stops at its last row: the rest of its part must hold no
        // further match, and end where the next part starts.
        for (int p = 0; p < lanes; ++p) s[p].row = 0;
        run<lanes>(s, lookup_count{});
        for (int p = 0; p < lanes; ++p) {
            if (s[p].row != 0) return false;
            if (p > 0 && s[p - 1].j != guess[p]) return false;
        }
        end = s[lanes - 1].j;
        return true;
    }

    // The workers' parts of the left rows: part p starts at the right
    // position that sorted keys give at its first row. False when a part
    // would start before the part before it, which sorted keys never give.
    bool plan_parts() noexcept {
        part_j_[0] = 0;
        for (Py_ssize_t p = 1; p < parts_; ++p) {
            part_j_[p] = right_start(left_[part_from_[p] - 1]);
            if (part_j_[p] < part_j_[p - 1]) return false;
        }
        return true;
    }

    // Where part p's walk must end: the next part's start, none for the last.
    Py_ssize_t part_stop(Py_ssize_t p) const noexcept {
        return p + 1 < parts_ ? part_j_[p + 1] : nright_;
    }

    // The rows of the parts_ parts, of equal size; or, when `out` is the
    // packed output written row for row, cut where its 2 MiB blocks start
    // (fewer parts when two cuts meet), so that each block's fresh large page
    // is faulted by one thread only. No cut leaves the last part shorter than
    // the lanes need: a lane of a part that short would start before it.
    void cut_parts(const char *out) noexcept {
        Py_ssize_t parts = 1;
        part_from_[0] = 0;
        for (Py_ssize_t p = 1; p < parts_; ++p) {
            const Py_ssize_t even = part_start(nleft_, parts_, p);
            const Py_ssize_t at = out ? large_block_row(out, sizeof(int64_t), even, nleft_) : even;
            if (at > part_from_[parts - 1] && nleft_ - at >= split_grain / 2)
                part_from_[parts++] = at;
        }
        parts_ = parts;
        part_from_[parts_] = nleft_;
    }

    // The lookup of part p's rows; the rows it writes name left rows of the whole.
    lookup_lanes part_of(Py_ssize_t p) const noexcept {
        const Py_ssize_t from = part_from_[p], rows = part_from_[p + 1] - from;
        lookup_lanes part(rows_of(left_, from, rows), rows, right_, nright_);
        part.base_ = base_ + from;
        return part;
    }

    // The first row of part p of N: floor(nleft * p / N) without overflow,
    // so that the parts of 2N lanes split those of N in two.
    template <int N>
    Py_ssize_t first(int p) const noexcept {
        return nleft_ / N * p + nleft_ % N * p / N;
    }

    // The right position that sorted keys give after left key `key`.
    Py_ssize_t right_start(T key) const noexcept { return lower_bound(right_, 0, nright_, key); }

    // N lanes over the rows, the first starting at right position j, each
    // other where sorted keys put it, kept within [j, stop] and never before
    // the lane before it (sorted keys put it there), so that the lanes' walks
    // between their starts cover those right rows once, whatever the keys.
    // Lane p ends where lane p + 1 starts; the last lane ends at `stop`.
    template <int N>
    void plan(lane *s, Py_ssize_t *guess, Py_ssize_t j, Py_ssize_t stop) const noexcept {
        for (int p = 0; p < N; ++p) {
            const Py_ssize_t at = first<N>(p);
            guess[p] =
                p == 0 ? j : std::max(guess[p - 1], std::min(right_start(left_[at - 1]), stop));
            s[p] = lane{at, p + 1 < N ? first<N>(p + 1) : nleft_, guess[p], 0, 0, stop};
        }
        for (int p = 0; p + 1 < N; ++p) s[p].stop = guess[p + 1];
    }

    // One step at (i, j). Writing rows, a row without a match is
    // overwritten by the lane's next row.
    template <class Out>
    __attribute__((always_inline)) void put(lane &s, const Out &out, long eq, T r) const noexcept {
        if constexpr (writes_indexer<Out>) {
            out.indexer.set(s.i, pick_value<int64_t>(eq, s.j, -1));
        } else {
            if constexpr (writes_rows<Out>) {
                out.lindexer.set(s.row, s.i + base_);
                out.rindexer.set(s.row, s.j);
                out.result.set(s.row, r);
            }
            s.row += eq;
        }
    }

    template <class Out>
    __attribute__((always_inline)) void step(lane &s, const Out &out) const noexcept {
        const T l = left_[s.i], r = right_[s.j];
        const long gt = l > r;
        put(s, out, l == r, r);
        s.i += gt ^ 1;
        s.j += gt;
    }

    bool given_up() const noexcept {
        return abandoned_ && abandoned_->load(std::memory_order_relaxed);
    }

    template <class Out>
    bool open(const lane &s) const noexcept {
        if constexpr (writes_rows<Out>) {
            if (s.row >= s.last) return false;
        }
        return s.i < s.end && s.j < nright_ && s.j - s.stop <= lane_overshoot && !given_up();
    }

    // Steps the lane can take before open() could turn false: a step moves
    // i or j by one and writes one row at most.
    template <class Out>
    Py_ssize_t room(const lane &s) const noexcept {
        Py_ssize_t r = std::min({s.end - s.i, nright_ - s.j, s.stop + lane_overshoot + 1 - s.j});
        if constexpr (writes_rows<Out>) r = std::min<Py_ssize_t>(r, s.last - s.row);
        if (abandoned_) r = std::min(r, stop_check_steps);
        return r;
    }

    // The one-by-one steps to the lane's end; the indexer then has -1 for
    // the rows left once the right side is used up (a lane that stopped
    // past its end leaves them to the walk that runs them again).
    template <class Out>
    void finish(lane &s, const Out &out) const noexcept {
        while (open<Out>(s))
            for (Py_ssize_t k = room<Out>(s); k > 0; --k) step(s, out);
        if constexpr (writes_indexer<Out>)
            if (s.j >= nright_)
                for (; s.i < s.end; ++s.i) out.indexer.set(s.i, -1);
    }

    // The walk of the lane runner for one output.
    template <class Out>
    struct pass {
        const lookup_lanes &m;
        const Out &out;
        bool open(const lane &s) const noexcept { return m.open<Out>(s); }
        Py_ssize_t room(const lane &s) const noexcept { return m.room<Out>(s); }
        __attribute__((always_inline)) void step(lane &s) const noexcept { m.step(s, out); }
        void finish(lane &s) const noexcept { m.finish(s, out); }
    };

    template <int N, class Out>
    void run(lane *s, const Out &out) noexcept {
        pass<Out> walk{*this, out};
        run_lanes<N>(walk, s);
    }
};

}  // namespace vardex::join

namespace vardex::join {

// The two passes of large numeric keys: the lookup where the keys are those
// of a many-to-one merge (inner and left joins); else, for keys that never
// decrease, the walk in stretches on the workers when the inputs are large
// enough to split; else the merge lanes on the calling thread.
// `Packed`: the key arrays are contiguous.
template <merge_kind Kind, class Tag, bool Packed>
class numeric_passes {
  public:
    using T = typename Tag::type;
    static constexpr bool in_lanes = true;

    numeric_passes(const strided<Tag> &left, Py_ssize_t nleft, const strided<Tag> &right,
                   Py_ssize_t nright)
        : left_(left),
          right_(right),
          nleft_(nleft),
          nright_(nright),
          lanes_(left, nleft, right, nright),
          lookup_(strided<Tag, Packed>(left), nleft, strided<Tag, Packed>(right), nright),
          parts_(left, nleft, right, nright) {}

    static bool suits(Py_ssize_t nleft, Py_ssize_t nright) {
        return merge_lanes<Kind, Tag, Packed>::suits(nleft, nright);
    }

    // The stretches need no test of the keys' order: each must end exactly
    // where the next one starts, which keys out of order or NaN fail. The
    // lanes then count on the calling thread, leaving marks from which the
    // workers write the rows: the count cannot be split on such keys, but
    // the filling pass can. The many-to-one test reads the right keys first:
    // repeated right keys fail it in their first block.
    int64_t count() noexcept {
        if constexpr (Kind != merge_kind::outer) {
            if (in_order<true>(right_, nright_) && in_order<false>(left_, nleft_)) {  // many to one
                if constexpr (Kind == merge_kind::left) {
                    looked_up_ = true;  // a row per left row
                    return nleft_;
                } else {
                    const int64_t matches = lookup_.count_matches();
                    looked_up_ = matches >= 0;
                    if (looked_up_) return matches;
                }
            }
        }
        if (parts_.worth_it()) {
            const int64_t rows = parts_.count();
            in_parts_ = rows >= 0;
            if (in_parts_) return rows;
            return count_marked();
        }
        return lanes_.count();
    }

    // 0, or -1 with RuntimeError when the rows differ from the count.
    // `apart`: no output overlaps the keys or another output; otherwise the
    // rows are walked one by one, as the walk reads and writes them in turn.
    int fill(const strided<int64_tag> &lindexer, const strided<int64_tag> &rindexer,
             const strided<Tag> &result, int64_t total, bool apart) noexcept {
        walk_passes<Kind, Tag> one_by_one{left_, right_, nleft_, nright_};
        if (!apart) return one_by_one.fill(lindexer, rindexer, result, total, apart);
        if (marked_ > 1) {
            if (fill_marked(lindexer, rindexer, result, total) == 0) return 0;
            // The keys changed so that a part finds other rows: the rows are
            // walked again.
            return one_by_one.fill(lindexer, rindexer, result, total, apart);
        }
        if (in_parts_) {
            if (parts_.fill(lindexer, rindexer, result, total) == 0) return 0;
            // The keys changed so that a stretch finds other rows: the rows
            // are walked again.
            return one_by_one.fill(lindexer, rindexer, result, total, apart);
        }
        if (!looked_up_) {
            const int filled = lanes_.fill(lindexer, rindexer, result, total);
            if (filled <= 0) return filled;
            // The keys changed so that the lanes no longer meet: the rows
            // are walked again.
            return one_by_one.fill(lindexer, rindexer, result, total, apart);
        }
        // Code ran between the passes (np.empty), so the keys are tested
        // again; keys that changed are walked one by one.
        if (many_to_one()) {
            if (is_packed(lindexer) && is_packed(rindexer) && is_packed(result)) {
                if (fill_lookup<true>(lindexer, rindexer, result, total)) return 0;
            } else if (fill_lookup<false>(lindexer, rindexer, result, total)) {
                return 0;
            }
        }
        return one_by_one.fill(lindexer, rindexer, result, total, apart);
    }

  private:
    const strided<Tag> left_, right_;
    const Py_ssize_t nleft_, nright_;
    merge_lanes<Kind, Tag, Packed> lanes_;
    lookup_lanes<Tag, Packed> lookup_;
    merge_parts<Kind, Tag, Packed> parts_;
    bool looked_up_ = false;
    bool in_parts_ = false;

    // After a failed split: states the walk passes through, with the rows
    // before each, the first (0, 0); none, or one, when the rows are not
    // written from them.
    walk_mark marks_[max_parts];
    Py_ssize_t marked_ = 0;

    // The rows, counted by the lanes on the calling thread, which leave
    // marks about a split's share of the rows apart (on keys out of order,
    // each lane that joins up and the one-by-one walk after them), for the
    // filling pass. Each walk leaves its own marks on a finer grid, from
    // which those a share apart are taken: on a grid of a share, a walk that
    // starts just short of where the next mark is due would leave its next
    // one almost two shares on (one key above all, where the walk then
    // passes the rows of one side alone, left 93% of the rows to one part).
    int64_t count_marked() noexcept {
        using lanes_type = merge_lanes<Kind, Tag, Packed>;
        constexpr int trails = lanes_type::lanes + 1;
        constexpr Py_ssize_t finer = 16;
        const Py_ssize_t spacing = std::max<Py_ssize_t>(
            1, (nleft_ + nright_) / split_parts(nleft_ + nright_, split_grain));
        const Py_ssize_t trail_spacing = std::max<Py_ssize_t>(1, spacing / finer);
        // A trail holds a mark for each `trail_spacing` rows of both sides, and its first.
        const Py_ssize_t per_trail = (nleft_ + nright_) / trail_spacing + 2;
        auto *store = static_cast<walk_mark *>(
            PyMem_RawMalloc(sizeof(walk_mark) * (size_t)(per_trail * trails)));
        if (!store) return lanes_.count();
        walk_trail trail[trails];
        for (int p = 0; p < trails; ++p)
            trail[p] = walk_trail{store + per_trail * p, 0, per_trail, trail_spacing, 0};
        // The failed split's count of the rows up to the last state the walk
        // is known to pass through stands: the rest is counted from there.
        // A state less than half a share past the one before it is passed
        // over: it saves little of the count, and would leave the filling
        // pass a part too short to be worth a worker (on keys in runs, the
        // walk often stops a few rows in; the lanes then fill the rows).
        Py_ssize_t known = parts_.known_marks(marks_, max_parts);
        while (known > 1 && marks_[known - 1].i + marks_[known - 1].j <
                                marks_[known - 2].i + marks_[known - 2].j + spacing / 2)
            --known;
        const walk_mark from = marks_[known - 1];
        walk_trail marks{marks_ + known - 1, 0, max_parts - (known - 1), spacing, 0};
        int64_t rows;
        if (known == 1) {
            rows = lanes_.count_marked(trail, marks);
        } else {
            merge_lanes<Kind, Tag, Packed> rest(left_, nleft_, right_, nright_, from.i, from.j,
                                                nleft_, nright_, true);
            rows = rest.count_marked(trail, marks);
            for (Py_ssize_t k = 0; k < marks.size; ++k) marks.marks[k].rows += from.rows;
            if (rows >= 0) rows += from.rows;
        }
        marked_ = rows >= 0 ? known - 1 + marks.size : 0;
        PyMem_RawFree(store);
        return rows;
    }

    // Writes the `total` rows from the marks on the workers: each part walks
    // one by one from its mark to the next (the last to the end of the
    // rows), writing from the rows before its mark. 0, or 1 when a part does
    // not end there with the rows before the next mark (the keys changed
    // between the passes; the others then stop), its writes kept within
    // its own rows.
    int fill_marked(const strided<int64_tag> &lindexer, const strided<int64_tag> &rindexer,
                    const strided<Tag> &result, int64_t total) noexcept {
        std::atomic<bool> failed{false};
        run_tasks(marked_, [&](Py_ssize_t k) noexcept {
            const walk_mark &from = marks_[k];
            const bool last = k + 1 == marked_;
            const int64_t end_row = last ? total : marks_[k + 1].rows;
            row_writer<Tag, false> writer{lindexer, rindexer, result,  left_,
                                          right_,   nleft_,   nright_, end_row};
            writer.count = from.rows;
            walk_stop stop{last ? PY_SSIZE_T_MAX : marks_[k + 1].i,
                           last ? PY_SSIZE_T_MAX : marks_[k + 1].j, &failed};
            const bool ended = merge_walk<Kind>(left_, nleft_, right_, nright_, writer, from.i,
                                                from.j, &stop) == 0 &&
                               !stop.gave_up && (last || stop.reached) && writer.count == end_row;
            if (!ended) failed.store(true, std::memory_order_relaxed);
        });
        return failed.load(std::memory_order_relaxed) ? 1 : 0;
    }

    // Whether keys [from, from + n) are in order (Strict: increasing).
    template <bool Strict>
    bool in_order(const strided<Tag> &keys, Py_ssize_t from, Py_ssize_t n) const noexcept {
        if constexpr (Packed) {
            const char *at = keys.data + from * (Py_ssize_t)sizeof(T);
            return Strict ? increasing<T>(at, n) : never_decreasing<T>(at, n);
        } else {
            strided<Tag> part = keys;
            part.data = keys.at(from);
            part.length = n;
            return keys_in_order<Strict>([&](Py_ssize_t m) { return part[m]; }, n);
        }
    }

    // The same over all n keys; large arrays in parts on the workers.
    template <bool Strict>
    bool in_order(const strided<Tag> &keys, Py_ssize_t n) const noexcept {
        return in_order_in_parts(n, split_grain, [&](Py_ssize_t from, Py_ssize_t count) noexcept {
            return in_order<Strict>(keys, from, count);
        });
    }

    bool many_to_one() const noexcept {
        return in_order<false>(left_, nleft_) && in_order<true>(right_, nright_);
    }

    template <bool OutPacked>
    bool fill_lookup(const strided<int64_tag> &lindexer, const strided<int64_tag> &rindexer,
                     const strided<Tag> &result, int64_t total) noexcept {
        const strided<int64_tag, OutPacked> lout(lindexer), rout(rindexer);
        const strided<Tag, OutPacked> kout(result);
        if constexpr (Kind == merge_kind::inner) {
            return lookup_.fill_matches(lookup_rows<Tag, OutPacked>{lout, rout, kout});
        } else {
            // Row i: the left key, i, and the right row of that key or -1.
            if (total != nleft_) return false;
            lookup_.fill_indexer(rout);
            const strided<Tag, Packed> keys(left_);
            // The keys and the left rows are written in parts of their own,
            // each array's parts cut where its 2 MiB blocks start.
            const Py_ssize_t parts = split_parts(nleft_, split_grain);
            auto cut = [&](const char *out, size_t size, Py_ssize_t p) noexcept {
                const Py_ssize_t at = part_start(nleft_, parts, p);
                return OutPacked ? large_block_row(out, size, at, nleft_) : at;
            };
            auto copy = [&](Py_ssize_t q) noexcept {
                if (q < parts) {
                    const Py_ssize_t from = cut(kout.data, sizeof(T), q);
                    const Py_ssize_t to = cut(kout.data, sizeof(T), q + 1);
                    if constexpr (Packed && OutPacked) {
                        // Two cuts meet where no block starts: an empty part.
                        if (from < to)
                            std::memmove(kout.at(from), keys.at(from),
                                         (size_t)(to - from) * sizeof(T));
                    } else {
                        for (Py_ssize_t k = from; k < to; ++k) kout.set(k, keys[k]);
                    }
                } else {
                    const Py_ssize_t from = cut(lout.data, sizeof(int64_t), q - parts);
                    const Py_ssize_t to = cut(lout.data, sizeof(int64_t), q - parts + 1);
                    for (Py_ssize_t k = from; k < to; ++k) lout.set(k, k);
                }
            };
            // One part of each stays on the calling thread: two tasks would
            // start the pool for a call too small to split.
            if (parts > 1) {
                run_tasks(2 * parts, copy);
            } else {
                copy(0);
                copy(1);
            }
            return true;
        }
    }
};

}  // namespace vardex::join
