// The road of right rows by bucket, as the fused road sees it: when it is
// tried, and how it ends.
#pragma once

#include <Python.h>

#include <cstdint>

#include "factorized_shared.hpp"

namespace vardex::join::fused {

// How the road of right rows by bucket ended: `on` when it wrote the results.
enum class by_bucket_step {
    on,               // the road goes on; after its last phase, the results are written
    declined,         // labels outside -1..groups-1 or rewritten, or memory short: no join here
    handed_on,        // an inner join misses a group, or a name was rebound: the fused road runs
    handed_on_pairs,  // the same, a group having two right rows: grouped at once there
};

// Partitioned right rows need segments (a bucket's rows of one chunk of
// 2^(32 - bits) right rows) at most this many in all.
constexpr int64_t most_segments = int64_t(1) << 18;

inline bool right_by_bucket_fits(int64_t buckets, const bucketing &bucket,
                                 Py_ssize_t right_rows) noexcept {
    return buckets * ((right_rows >> (32 - bucket.bits)) + 1) <= most_segments;
}

// The sorted inner or left join of `left` and `right`, on one thread, with
// its right rows partitioned by bucket (factorized_right_by_bucket.cpp);
// `joined` holds the tuple of both indexers when it ends `on`. Instantiated
// there for both joins and both layouts of the left labels.
template <factorized_kind Kind, class LeftLabels>
by_bucket_step join_with_right_by_bucket(const LeftLabels &left, const labels_view &right,
                                         int64_t groups, const bucketing &bucket, int64_t buckets,
                                         PyObject *&joined) noexcept;

}  // namespace vardex::join::fused
