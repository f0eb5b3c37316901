// The merge walks of numeric keys on large inputs: the same walk as
// merge_walk, with a branch-free step, run as four lanes side by side.
//
// A walk is a chain of dependent steps, each a choice between moving left or
// right that no branch predictor can guess on real data. The walk is cut at
// three left keys; each part starts from the state (i, j) that the walk
// reaches there when the keys are sorted (the lower bounds of that key on
// both sides) and stops when it reaches the next part's start. A part that
// does not stop exactly there (keys out of order, NaN) hands its true end
// state to the one-by-one walk, which runs the rest; so the rows are always
// those of the one-by-one walk. The lanes take interior steps only (a row
// after the current one on both sides); the one-by-one walk also finishes the
// last part, with its tails. Numeric keys compare without side effects, so
// the filling pass takes exactly the counting pass's steps.
#pragma once

#include <Python.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "branchless.hpp"
#include "contract.hpp"
#include "lanes.hpp"
#include "merge_walk.hpp"
#include "typed_view.hpp"

namespace vardex::join {

// A lane that has gone this many rows past the position it must end at can
// no longer end there (neither side of a walk ever goes back), so it stops:
// a lane that starts from a wrong guess on keys out of order then costs a
// few thousand steps, not the rest of the rows. Sorted keys never go past,
// and a lane's bursts stay this long at least.
constexpr Py_ssize_t lane_overshoot = (Py_ssize_t)1 << 12;

// The walk of a stretch of rows: from a state (from_i, from_j) that the walk
// passes through, to the next such state, or to the end of the rows (with
// the tails) for the last stretch; the whole walk is the stretch from (0, 0)
// to the end. The stretch is cut like the whole, its lanes starting at the
// lower bounds of keys inside it.
//
// `Packed`: the key arrays are contiguous (the results may have any stride).
template <merge_kind Kind, class Tag, bool Packed = false>
class merge_lanes {
  public:
    using T = typename Tag::type;
    static constexpr int lanes = 4;

    merge_lanes(const strided<Tag> &left, Py_ssize_t nleft, const strided<Tag> &right,
                Py_ssize_t nright)
        : merge_lanes(left, nleft, right, nright, 0, 0, nleft, nright, true) {}

    // `last`: the stretch ends with the rows, (to_i, to_j) being (nleft, nright).
    merge_lanes(const strided<Tag> &left, Py_ssize_t nleft, const strided<Tag> &right,
                Py_ssize_t nright, Py_ssize_t from_i, Py_ssize_t from_j, Py_ssize_t to_i,
                Py_ssize_t to_j, bool last)
        : left_(left),
          right_(right),
          lkeys_(left),
          rkeys_(right),
          nleft_(nleft),
          nright_(nright),
          from_i_(from_i),
          from_j_(from_j),
          to_i_(to_i),
          to_j_(to_j),
          last_(last) {}

    static bool suits(Py_ssize_t nleft, Py_ssize_t nright) { return lanes_suit(nleft, nright); }

    // The rows of the stretch; -1 when its walk does not end exactly at
    // (to_i, to_j) (keys out of order, NaN; never for the last stretch), or
    // when `abandoned` is set meanwhile (another stretch failed, which makes
    // this one's rows useless): the lanes and the walk then stop within a
    // few thousand steps. An `ordered` stretch also fails, within a burst, at
    // the first key it reads below the one before it on either side, where
    // it might otherwise run on long before it passes its end.
    int64_t count(const std::atomic<bool> *abandoned = nullptr, bool ordered = false) noexcept {
        abandoned_ = abandoned;
        ordered_ = ordered;
        const int64_t rows = count_rows();
        abandoned_ = nullptr;
        ordered_ = false;
        return rows;
    }

    // After a count() that failed in its one-by-one walk, which then stopped
    // inside both arrays: that state, with the rows counted from the
    // stretch's start up to it. When the stretch starts at a state of the
    // walk, the walk passes through this one too. False otherwise.
    bool stopped_at(walk_mark &mark) const noexcept {
        if (stopped_at_.i < 0 || stopped_at_.i >= nleft_ || stopped_at_.j >= nright_) return false;
        mark = stopped_at_;
        return true;
    }

    // The rows of the whole walk (a stretch from (0, 0) to the end), counted
    // on the calling thread, with its marks in `marks` (their spacing and
    // capacity set) from (0, 0) on: the lanes that join up and the one-by-one
    // walk after them leave theirs in `trails` (lanes + 1 of them, emptied
    // here, of the same spacing), taken in the order of the walk. -1 as
    // count().
    int64_t count_marked(walk_trail *trails, walk_trail &marks) noexcept {
        for (int p = 0; p <= lanes; ++p) trails[p].size = trails[p].next = 0;
        trails_ = trails;
        const int64_t rows = count_rows();
        trails_ = nullptr;
        marks.size = marks.next = 0;
        if (rows < 0) return rows;
        // The lanes that join up, then the one-by-one walk (trail `lanes`).
        int64_t before = 0;  // the rows of the lanes before this trail's walk
        for (int p = 0; p <= used_; ++p) {
            const walk_trail &trail = trails[p < used_ ? p : lanes];
            for (Py_ssize_t k = 0; k < trail.size; ++k)
                marks.note(trail.marks[k].i, trail.marks[k].j, before + trail.marks[k].rows);
            if (p < used_) before += counts_[p];
        }
        return rows;
    }

    // The filling pass, into outputs whose row 0 is the stretch's first row
    // and that hold its `total` rows. Keys may change between the passes
    // (code runs there), so the lanes stay inside both arrays whatever they
    // read, and each must write exactly the rows it counted and end where it
    // did; the rest, walked one by one from where the lanes ended, must write
    // the rows that remain and end where the stretch ends. 0 when all of this
    // holds, else 1 (the caller then walks one by one). No Python object is
    // touched, nor an exception raised. The outputs must not overlap the keys.
    int fill(const strided<int64_tag> &lindexer, const strided<int64_tag> &rindexer,
             const strided<Tag> &result, int64_t total) noexcept {
        lindexer_ = lindexer.data;
        rindexer_ = rindexer.data;
        result_ = result.data;
        lstride_ = lindexer.stride;
        rstride_ = rindexer.stride;
        kstride_ = result.stride;
        int64_t offset = 0;
        if (used_ > 0) {
            lane s[lanes];
            start(s);
            for (int p = 0; p < used_; ++p) {
                s[p].count = offset;
                offset += counts_[p];
                s[p].stop_i = offset;  // filling: the end of the lane's rows
            }
            for (int p = used_; p < lanes; ++p) s[p].active = false;
            // The lanes' rows are a part of the rows counted; the rest follow.
            VARDEX_ASSERT(offset <= total);
            run<true, false>(s);
            for (int p = 0; p < used_; ++p)
                if (s[p].count != s[p].stop_i) return 1;
            // A lane stops at its last row: the rest of its walk must hold no
            // further row, and end where the counting lane ended.
            lane rest_of[lanes];
            start(rest_of);
            for (int p = 0; p < lanes; ++p) {
                rest_of[p].i = s[p].i;
                rest_of[p].j = s[p].j;
                rest_of[p].active = p < used_;
            }
            run<false, false>(rest_of);
            for (int p = 0; p < used_; ++p)
                if (rest_of[p].count != 0 || rest_of[p].i != end_i_[p] || rest_of[p].j != end_j_[p])
                    return 1;
        }
        row_writer<Tag, false> rest{lindexer, rindexer, result,  left_,
                                    right_,   nleft_,   nright_, total};
        rest.count = offset;
        if (walk_rest(rest) < 0) return 1;
        VARDEX_ASSERT(rest.count <= total);  // the writer refuses rows past the count
        return rest.count == total ? 0 : 1;
    }

  private:
    struct lane {
        Py_ssize_t i, j;
        Py_ssize_t stop_i, stop_j;  // the next part's start (none for the last part)
        int64_t count;              // rows so far, or the next row to write
        // (filling uses stop_i as the end of the lane's rows)
        long descents;  // nonzero once an ordered lane read keys out of order
        int id;         // the lane's place, for its trail
        bool active;
    };

    const strided<Tag> left_, right_;           // for the one-by-one walk
    const strided<Tag, Packed> lkeys_, rkeys_;  // for the lanes
    const Py_ssize_t nleft_, nright_;
    const Py_ssize_t from_i_, from_j_, to_i_, to_j_;
    const bool last_;
    Py_ssize_t start_i_[lanes] = {}, start_j_[lanes] = {};
    Py_ssize_t end_i_[lanes] = {}, end_j_[lanes] = {};  // where the counting lanes ended
    int64_t counts_[lanes] = {};
    int used_ = 0;  // lanes whose walks join up, from the first
    Py_ssize_t rest_i_ = 0, rest_j_ = 0;
    char *lindexer_ = nullptr, *rindexer_ = nullptr, *result_ = nullptr;
    Py_ssize_t lstride_ = 0, rstride_ = 0, kstride_ = 0;
    const std::atomic<bool> *abandoned_ = nullptr;  // while counting on a worker
    bool ordered_ = false;                          // while counting an ordered stretch
    walk_trail *trails_ = nullptr;                  // while counting with marks
    // Counting, the lanes from this one on stand by: a lane before them
    // stopped elsewhere than where the next one starts, so their rows are
    // not the walk's (on keys out of order, the last lane could otherwise
    // walk from a wrong start to the end of the stretch).
    int useless_from_ = lanes;
    walk_mark stopped_at_{-1, -1, 0};  // see stopped_at()

    bool given_up() const noexcept {
        return abandoned_ && abandoned_->load(std::memory_order_relaxed);
    }

    // The lanes, from the stretch's start and from the lower bounds of keys
    // inside it, and the one-by-one walk from where those that join up end.
    int64_t count_rows() noexcept {
        int64_t total = 0;
        used_ = 0;
        rest_i_ = from_i_;
        rest_j_ = from_j_;
        stopped_at_ = walk_mark{-1, -1, 0};
        if (lanes_suit(to_i_ - from_i_, to_j_ - from_j_)) {
            plan();
            lane s[lanes];
            start(s);
            if (ordered_)
                run<false, true>(s);
            else
                run<false, false>(s);
            if (given_up()) return -1;
            for (int p = 0; p < lanes; ++p)
                if (s[p].descents) return -1;
            used_ = lanes;
            for (int p = 0; p < lanes; ++p) {
                counts_[p] = s[p].count;
                total += s[p].count;
                end_i_[p] = rest_i_ = s[p].i;
                end_j_[p] = rest_j_ = s[p].j;
                if (p + 1 < lanes && !(s[p].i == start_i_[p + 1] && s[p].j == start_j_[p + 1])) {
                    used_ = p + 1;  // the walk does not pass through the next part's start
                    break;
                }
            }
        }
        row_counter rest{0, nleft_, nright_};
        walk_mark stopped{-1, -1, 0};
        if (walk_rest(rest, &stopped) < 0) {
            if (stopped.i >= 0) stopped_at_ = walk_mark{stopped.i, stopped.j, total + stopped.rows};
            return -1;
        }
        VARDEX_ASSERT(rest.count >= 0 && total >= 0);
        return total + rest.count;
    }

    // The one-by-one walk from where the lanes left off to the stretch's end;
    // -1 when it fails, does not end there or gives up, and then, in
    // `stopped` if given, where it stopped short of the end of the rows.
    template <class Sink>
    int walk_rest(Sink &sink, walk_mark *stopped = nullptr) noexcept {
        walk_trail *trail = trails_ ? &trails_[lanes] : nullptr;
        if (last_ && !abandoned_ && !ordered_)
            return merge_walk<Kind>(left_, nleft_, right_, nright_, sink, rest_i_, rest_j_, nullptr,
                                    trail);
        // The last stretch's walk ends with the rows, at no state of its own.
        walk_stop stop{last_ ? PY_SSIZE_T_MAX : to_i_, last_ ? PY_SSIZE_T_MAX : to_j_, abandoned_,
                       ordered_};
        if (merge_walk<Kind>(left_, nleft_, right_, nright_, sink, rest_i_, rest_j_, &stop, trail) <
            0)
            return -1;
        if (!stop.gave_up && !stop.out_of_order && (last_ || stop.reached)) return 0;
        if (stopped && stop.stopped)
            *stopped = walk_mark{stop.stopped_i, stop.stopped_j, sink.count};
        return -1;
    }

    void plan() noexcept {
        start_i_[0] = from_i_;
        start_j_[0] = from_j_;
        for (int p = 1; p < lanes; ++p) {
            const T key = left_[from_i_ + (to_i_ - from_i_) / lanes * p];
            start_i_[p] = lower_bound(left_, from_i_, to_i_, key);
            start_j_[p] = lower_bound(right_, from_j_, to_j_, key);
        }
    }

    void start(lane *s) const noexcept {
        const Py_ssize_t stop_i = last_ ? PY_SSIZE_T_MAX : to_i_;
        const Py_ssize_t stop_j = last_ ? PY_SSIZE_T_MAX : to_j_;
        for (int p = 0; p < lanes; ++p)
            s[p] = lane{start_i_[p],
                        start_j_[p],
                        p + 1 < lanes ? start_i_[p + 1] : stop_i,
                        p + 1 < lanes ? start_j_[p + 1] : stop_j,
                        0,
                        0,
                        p,
                        true};
    }

    // One interior step (i + 1 < nleft and j + 1 < nright): the moves of the
    // equal-key advance and of an unequal pair are both computed and one is
    // taken by masks, so the step has no branch on the keys. Filling, every
    // step writes its row at the lane's next position; a step without a row
    // is overwritten by the lane's next row (the lane stops at its last row).
    // `Ordered`: counting an ordered stretch, whose lanes note keys that go
    // down on either side.
    template <bool Fill, bool Ordered>
    __attribute__((always_inline)) void step(lane &s) noexcept {
        const Py_ssize_t i = s.i, j = s.j;
        const T l = lkeys_[i], r = rkeys_[j], ln = lkeys_[i + 1], rn = rkeys_[j + 1];
        const long eq = l == r, lt = l < r, ne = eq ^ 1;
        const long step_right = rn == r;
        const long di = (eq & (step_right ^ 1)) | (ne & lt);
        const long dj = (eq & (step_right | (long)(ln != r))) | (ne & (lt ^ 1));
        long emit;
        if constexpr (Kind == merge_kind::inner)
            emit = eq;
        else if constexpr (Kind == merge_kind::left)
            emit = eq | lt;
        else
            emit = 1;
        if constexpr (Fill) {
            const long has_left = eq | lt, has_right = eq | (lt ^ 1);
            const int64_t lrow = pick_value<int64_t>(has_left, i, -1);
            const int64_t rrow = pick_value<int64_t>(has_right, j, -1);
            const T key = Kind == merge_kind::inner ? r : pick_value(has_left, l, r);
            std::memcpy(lindexer_ + s.count * lstride_, &lrow, sizeof lrow);
            std::memcpy(rindexer_ + s.count * rstride_, &rrow, sizeof rrow);
            std::memcpy(result_ + s.count * kstride_, &key, sizeof key);
        }
        if constexpr (Ordered) s.descents |= (long)(ln < l) | (long)(rn < r);
        s.count += emit;
        s.i = i + di;
        s.j = j + dj;
    }

    // A counting lane that has gone lane_overshoot rows past the next part's
    // start on either side can no longer reach it: the keys are out of
    // order, and the lane ends there rather than at the end of the rows.
    static constexpr Py_ssize_t overshoot = lane_overshoot;

    // Whether the lane may take another step: counting, until it reaches the
    // next part's start (both sides there or past it), or overshoots it on
    // one side, or comes to the last row of either side; filling, until it
    // has written its rows. The lane stops at the first state where it may
    // not, whatever its bursts (room() sees to it), so counting from
    // anywhere on the walk ends where counting from the lane's start does.
    template <bool Fill>
    bool open(const lane &x) const noexcept {
        const bool inside = x.i < nleft_ - 1 && x.j < nright_ - 1;
        if constexpr (Fill) return inside && x.count < x.stop_i;
        return inside && !(x.i >= x.stop_i && x.j >= x.stop_j) && x.i - x.stop_i <= overshoot &&
               x.j - x.stop_j <= overshoot && !x.descents && !given_up();
    }

    // How many steps the lane can take before open() could turn false: a
    // step moves i and j by one at most (and writes one row at most).
    template <bool Fill>
    Py_ssize_t room(const lane &x) const noexcept {
        const Py_ssize_t inside = std::min(nleft_ - 1 - x.i, nright_ - 1 - x.j);
        if constexpr (Fill) return std::max<Py_ssize_t>(1, std::min(x.stop_i - x.count, inside));
        const Py_ssize_t to_stop = std::max(x.stop_i - x.i, x.stop_j - x.j);
        // Bounded by `inside` first: the last lane's start is never reached.
        const Py_ssize_t to_overshoot =
            std::min({x.stop_i - x.i, x.stop_j - x.j, inside}) + overshoot + 1;
        // Counting lanes read `abandoned_`, and ordered ones their `descents`,
        // between bursts.
        const Py_ssize_t to_check = abandoned_ || ordered_ ? stop_check_steps : inside;
        const Py_ssize_t to_mark = trails_ ? trails_[0].spacing : inside;
        return std::max<Py_ssize_t>(1,
                                    std::min({to_stop, to_overshoot, inside, to_check, to_mark}));
    }

    // The walk of the lane runner; the lanes take interior steps only, and
    // leave the rest to the one-by-one walk. Counting with marks, each open
    // lane leaves one in its trail between bursts, with the lane's own rows.
    template <bool Fill, bool Ordered>
    struct pass {
        merge_lanes &m;
        bool open(const lane &x) const noexcept {
            if (!x.active || x.id >= m.useless_from_) return false;
            if (!m.open<Fill>(x)) {
                if (!Fill && !(x.i == x.stop_i && x.j == x.stop_j))
                    m.useless_from_ = std::min(m.useless_from_, x.id + 1);
                return false;
            }
            if (!Fill && m.trails_) m.trails_[x.id].note(x.i, x.j, x.count);
            return true;
        }
        Py_ssize_t room(const lane &x) const noexcept { return m.room<Fill>(x); }
        __attribute__((always_inline)) void step(lane &x) const noexcept {
            m.step<Fill, Ordered>(x);
        }
        void finish(lane &) const noexcept {}
    };

    template <bool Fill, bool Ordered>
    void run(lane *s) noexcept {
        useless_from_ = lanes;
        pass<Fill, Ordered> walk{*this};
        run_lanes<lanes>(walk, s);
    }
};

}  // namespace vardex::join
