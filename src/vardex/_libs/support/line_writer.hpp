// The streaming line writer: entries bound for many streams of consecutive
// slots at once (the buckets of a partition, the keys of a counting sort)
// gather in a cache line per stream and go to memory a whole line at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "contract.hpp"

namespace vardex {

// A store to a slot whose line is not in cache first reads that line from
// memory; a pass that scatters to thousands of streams misses on nearly every
// store. Through the writer, each stream's entries fill a 64-byte line of
// its own, which stays in the core's first cache while the streams are few
// (about a thousand), and each line of the output that lies wholly within
// one stream's slots is written at once with streaming stores, which read
// nothing. A line the stream shares with its neighbours (its first and its
// last) is written slot by slot, so no slot of another stream is touched.
//
// Contract: `into` is aligned to its entries (memory of an allocator, not a
// view); stream s owns the slots from first[s] on, and its slots come to
// put() in order, each one after the last; finish() gets the slot after
// each stream's last. Checked in the sanitize and debug builds.
template <class T>
class line_writer {
  public:
    static constexpr unsigned per_line = 64 / sizeof(T);
    static_assert(per_line * sizeof(T) == 64, "entries fill a line exactly");

    // Bytes of the memory a writer of `streams` streams works in: the lines,
    // aligned by the writer, then each stream's first slot.
    static constexpr size_t bytes_for(int64_t streams) noexcept {
        return (size_t)std::max<int64_t>(streams, 1) * (64 + slot_words * sizeof(uint64_t)) + 63;
    }

    // Entries go to into[slot]; stream s starts at first[s]. `memory` holds
    // bytes_for(streams) bytes, which the writer owns until it is gone.
    // (Every member is inlined: a writer whose address escaped would have
    // its fields read again after each store to `into`, which may alias them
    // as far as the build knows.)
    template <class Slot>
    __attribute__((always_inline)) line_writer(void *memory, T *into, const Slot *first,
                                               int64_t streams) noexcept
        : into_(into), streams_(streams) {
        const uintptr_t at = (reinterpret_cast<uintptr_t>(memory) + 63) & ~uintptr_t(63);
        lines_ = reinterpret_cast<T *>(at);
        first_ = reinterpret_cast<uint64_t *>(at + (size_t)streams * 64);
        for (int64_t s = 0; s < streams; ++s) first_[s] = (uint64_t)first[s];
#ifdef VARDEX_ASSERTIONS
        next_ = first_ + streams;
        std::copy(first_, first_ + streams, next_);
#endif
        const uintptr_t address = reinterpret_cast<uintptr_t>(into);
        VARDEX_ASSERT(address % sizeof(T) == 0);
        phase_ = (address / sizeof(T)) & (per_line - 1);
    }
    // Streamed stores are ordered before whatever the thread stores next,
    // whether or not the pass ran to its end.
    __attribute__((always_inline)) ~line_writer() {
#ifdef __SSE2__
        _mm_sfence();
#endif
    }
    line_writer(const line_writer &) = delete;
    line_writer &operator=(const line_writer &) = delete;

    __attribute__((always_inline)) void put(int64_t stream, uint64_t slot, T value) noexcept {
        VARDEX_ASSERT(0 <= stream && stream < streams_);
#ifdef VARDEX_ASSERTIONS
        VARDEX_ASSERT(slot == next_[stream]);
        ++next_[stream];
#endif
        const uint64_t k = within(slot);
        T *line = lines_ + stream * per_line;
        line[k] = value;
        // (one slot in per_line ends a line: the rest of the pass keeps its
        // registers for the slots that do not)
        if (__builtin_expect(k != per_line - 1, 1)) return;
        if (slot >= first_[stream] + (per_line - 1)) {
            store_line(into_ + (slot + 1 - per_line), line);
        } else {
            // (the stream's first line, which begins with another's slots)
            const uint64_t first = first_[stream];
            std::copy(line + within(first), line + per_line, into_ + first);
        }
    }

    // Each stream's last line, up to the slot before end[s].
    template <class Slot>
    __attribute__((always_inline)) void finish(const Slot *end) noexcept {
        for (int64_t s = 0; s < streams_; ++s) {
            const uint64_t stop = (uint64_t)end[s], first = first_[s];
#ifdef VARDEX_ASSERTIONS
            VARDEX_ASSERT(stop == next_[s]);
#endif
            const uint64_t k = within(stop);
            if (stop == first || k == 0) continue;
            // (the line may begin before the stream's first slot)
            const uint64_t from = stop - std::min<uint64_t>(k, stop - first);
            const T *line = lines_ + s * per_line;
            std::copy(line + within(from), line + k, into_ + from);
        }
    }

  private:
#ifdef VARDEX_ASSERTIONS
    static constexpr size_t slot_words = 2;  // each stream's first and next slot
#else
    static constexpr size_t slot_words = 1;  // each stream's first slot
#endif

    // The place of a slot within its line.
    __attribute__((always_inline)) uint64_t within(uint64_t slot) const {
        return (slot + phase_) & (per_line - 1);
    }

    __attribute__((always_inline)) static void store_line(T *to, const T *line) noexcept {
#ifdef __SSE2__
        auto *into = reinterpret_cast<__m128i *>(to);
        auto *from = reinterpret_cast<const __m128i *>(line);
        for (int j = 0; j < 4; ++j) _mm_stream_si128(into + j, _mm_load_si128(from + j));
#else
        std::memcpy(to, line, 64);
#endif
    }

    T *const into_;
    const int64_t streams_;
    T *lines_;
    uint64_t *first_;
#ifdef VARDEX_ASSERTIONS
    uint64_t *next_;
#endif
    uint64_t phase_;  // the place of slot 0 within its line
};

}  // namespace vardex
