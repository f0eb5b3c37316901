// The process's worker threads: one pool, shared by every module of the
// package and started when a large call first asks for it, that runs the parts
// of a split call beside the calling thread.
#pragma once

#include <pthread.h>

#include <cstddef>

#define VARDEX_WORKERS_API __attribute__((visibility("default")))

namespace vardex {

// Threads a split call may use, the calling thread included: the CPUs this
// process may run on (sched_getaffinity), capped by VARDEX_NUM_THREADS, less
// the workers that could not start. Starts the pool on the first call in a
// process (a child made by fork starts its own). Never fails; 1 means every
// part runs on the calling thread.
VARDEX_WORKERS_API int worker_threads() noexcept;

using task_body = void (*)(void *context, std::ptrdiff_t task) noexcept;

// Runs body(context, k) for every k in [0, tasks) and returns once all have
// returned, their writes visible to the caller. The calling thread runs parts
// too, and runs all of them itself when the pool is taken by another call (a
// second Python thread, a part that splits again) or has no worker. Bodies
// touch memory only, never a Python object: workers do not hold the
// interpreter lock, and the caller's lock state is whatever it was.
VARDEX_WORKERS_API void run_tasks(std::ptrdiff_t tasks, task_body body, void *context) noexcept;

template <class Body>
void run_tasks(std::ptrdiff_t tasks, const Body &body) noexcept {
    run_tasks(
        tasks,
        [](void *context, std::ptrdiff_t k) noexcept { (*static_cast<const Body *>(context))(k); },
        const_cast<Body *>(&body));
}

// Runs task(k) for every k in [0, tasks) as run_tasks does, and alone() once
// on the calling thread beside them: the calling thread's first task waits
// until alone() returns, or alone() runs after the round when the workers
// took every task. alone() may touch what only the calling thread may (a
// Python object, under the lock the caller holds); the tasks may not, and
// neither shares a write with the other, so what both write is the same
// whichever thread ran a task.
template <class Task, class Alone>
void run_tasks_beside(std::ptrdiff_t tasks, const Task &task, const Alone &alone) noexcept {
    const pthread_t caller = pthread_self();
    bool done = false;  // read and written by the calling thread alone
    run_tasks(tasks, [&](std::ptrdiff_t k) noexcept {
        if (pthread_equal(pthread_self(), caller) && !done) {
            alone();
            done = true;
        }
        task(k);
    });
    if (!done) alone();
}

// A split never has more parts than this, so per-part bookkeeping fits in a
// fixed array; more parts than threads let fast threads take over the parts
// of threads slowed by other work on the machine.
constexpr std::ptrdiff_t max_parts = 256;

// The least part a split call hands to a worker: every splitting kernel cuts
// its work into parts of at least this many units (rows, keys, labels, cells
// times value columns), so calls below 2**18 units stay on the calling
// thread. Handing parts over costs tens to hundreds of microseconds on a busy
// machine; measured on 8 cores, speed of 8 threads against 1: take 0.45x at
// 2**16 indices, 0.66x at 2**17, 1.6x at 2**18, 2-3x from 2**19; unstack 0.74x
// at 2**16 cells, 1x at 2**17, 1.4x at 2**18, 1.7-2.5x above; the merge
// lookups 0.4-1x at 2**15, 0.8-1.7x at 2**16, 1.3-2.4x at 2**17, 1.5-4.2x above.
constexpr std::ptrdiff_t split_grain = std::ptrdiff_t(1) << 17;

// The number of parts to cut `items` units of work into, each of at least
// `grain` units (the size below which a part costs more to hand over than
// it saves): 1 for small inputs, without starting the pool.
inline std::ptrdiff_t split_parts(std::ptrdiff_t items, std::ptrdiff_t grain) noexcept {
    if (grain < 1) grain = 1;
    if (items / 2 < grain) return 1;
    const std::ptrdiff_t threads = worker_threads();
    if (threads <= 1) return 1;
    std::ptrdiff_t parts = items / grain;
    const std::ptrdiff_t most = threads * 4 < max_parts ? threads * 4 : max_parts;
    return parts < most ? parts : most;
}

// The first item of part k when `items` items are cut into `parts` parts
// whose sizes differ by at most one; part k is [part_start(k), part_start(k + 1)).
inline std::ptrdiff_t part_start(std::ptrdiff_t items, std::ptrdiff_t parts,
                                 std::ptrdiff_t k) noexcept {
    const std::ptrdiff_t base = items / parts, extra = items % parts;
    return base * k + (k < extra ? k : extra);
}

}  // namespace vardex
