// The worker pool behind run_tasks. Built as a shared library of its own so
// that every extension module of the package reaches the same pool: one set
// of threads per process, however many modules split their calls.
//
// A call posts a job (its body and an atomic counter of parts not yet taken);
// the workers and the calling thread take parts from the counter until none
// is left, and the caller returns once every worker that joined the job has
// left it. Nothing waits for a worker that never arrives: the caller takes
// whatever parts remain itself.
//
// A split call posts several jobs in a row, a few microseconds to a few
// hundred apart, and a sleeping thread takes tens to hundreds of
// microseconds to wake on a busy machine (measured here: the last of 7
// workers started a part some 250 us after the post, and a round of 100 us
// parts took 390 us). So a worker that leaves a job, and a caller waiting
// for its workers, first watch for the next event for a while (spin_limit)
// and only then sleep, on a futex of the word they watch: a post wakes
// every sleeper at once, with no lock for them to queue on.
#include "workers.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace vardex {

namespace {

struct job {
    task_body body;
    void *context;
    std::ptrdiff_t tasks;
    std::atomic<std::ptrdiff_t> next{0};

    void work() noexcept {
        for (;;) {
            const std::ptrdiff_t k = next.fetch_add(1, std::memory_order_relaxed);
            if (k >= tasks) return;
            body(context, k);
        }
    }
};

// Both counters are futex words: a thread that sleeps waits on one, and the
// thread that changes it wakes the sleepers when there are any. Seq_cst
// order between a counter and its flag of sleepers means that either the
// changer sees the sleeper or the sleeper sees the change.
struct pool {
    // Bumped by every post, so a worker that wakes late never takes the same
    // job twice; `current` is the posted job, null once its caller is done.
    std::atomic<uint32_t> generation{0};
    std::atomic<job *> current{nullptr};
    // Workers inside a job, counted before they read `current`, so the caller
    // that clears it and then sees none inside knows none will touch the job.
    std::atomic<uint32_t> inside{0};
    std::atomic<int> sleepers{0};            // workers asleep on `generation`
    std::atomic<bool> caller_asleep{false};  // the caller asleep on `inside`
    int threads = 1;                         // the calling thread and the workers that started
    std::atomic<bool> taken{false};          // a call is using the workers
};

void futex_wait(std::atomic<uint32_t> &word, uint32_t expected) noexcept {
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr,
            nullptr, 0);
}
void futex_wake_all(std::atomic<uint32_t> &word) noexcept {
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr,
            nullptr, 0);
}

// How long a thread watches for the next event before it sleeps: longer than
// the gaps between the jobs of one call, short beside the time between
// calls of a program that makes few of them. Past the first stretch it
// yields its CPU between looks: on a machine with more runnable threads
// than CPUs, a thread that only watched would keep a CPU from the very
// thread it waits for (a part of the same call, slowed by other work).
constexpr int64_t spin_limit_ns = 200000;
constexpr int64_t yield_after_ns = 20000;

int64_t now_ns() noexcept {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

// Whether `done()` came true within spin_limit_ns, watched without a
// system call.
template <class Done>
bool watch(const Done &done) noexcept {
    const int64_t start = now_ns();
    for (;;) {
        for (int k = 0; k < 64; ++k) {
            if (done()) return true;
            __builtin_ia32_pause();
        }
        const int64_t waited = now_ns() - start;
        if (waited > spin_limit_ns) return done();
        if (waited > yield_after_ns) sched_yield();
    }
}

// The pool of this process; null until started. A child made by fork drops
// its parent's pool (whose threads did not follow it into the child, and
// whose counters may count them) and starts its own on first
// need; the parent's pool object is left behind, never touched again.
std::atomic<pool *> the_pool{nullptr};
std::atomic<bool> starting{false};
bool fork_handler_set = false;  // set once, before any pool; a child inherits it

void forget_parent_pool() noexcept {
    the_pool.store(nullptr, std::memory_order_relaxed);
    starting.store(false, std::memory_order_relaxed);
}

void *worker_main(void *arg) noexcept {
    pool *p = static_cast<pool *>(arg);
    uint32_t seen = p->generation.load();
    for (;;) {
        if (!watch([&] { return p->generation.load(std::memory_order_relaxed) != seen; })) {
            p->sleepers.fetch_add(1);
            while (p->generation.load() == seen) futex_wait(p->generation, seen);
            p->sleepers.fetch_sub(1);
        }
        seen = p->generation.load();
        p->inside.fetch_add(1);
        if (job *j = p->current.load()) j->work();  // null: woke after that job was done
        if (p->inside.fetch_sub(1) == 1 && p->caller_asleep.load()) futex_wake_all(p->inside);
    }
    return nullptr;
}

// The CPUs this process may run on; 1 when the kernel will not say.
int usable_cpus() noexcept {
    for (int size = CPU_SETSIZE; size <= (1 << 16); size *= 2) {
        cpu_set_t *set = CPU_ALLOC(size);
        if (!set) return 1;
        const size_t bytes = CPU_ALLOC_SIZE(size);
        int count = 0;
        const bool ok = sched_getaffinity(0, bytes, set) == 0;
        if (ok) count = CPU_COUNT_S(bytes, set);
        CPU_FREE(set);
        if (ok) return count > 0 ? count : 1;
        // EINVAL: the kernel's mask is wider than this set; try a wider one
    }
    return 1;
}

// VARDEX_NUM_THREADS: unset or empty sets no cap; a positive whole number
// (surrounding blanks and a leading + allowed) caps the threads, and one
// above the CPU count caps nothing, however many digits it has; anything
// else (0, a negative number, other text) keeps every call on the calling
// thread, the safe reading of a cap that was meant but is not understood.
int thread_cap(int cpus) noexcept {
    const char *text = std::getenv("VARDEX_NUM_THREADS");
    if (!text) return cpus;
    while (*text == ' ' || *text == '\t') ++text;
    if (!*text) return cpus;
    const char *p = text;
    if (*p == '+') ++p;
    const char *digits = p;
    // The value saturates at cpus + 1: past that, more digits change nothing.
    long long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > cpus) value = (long long)cpus + 1;
    }
    const bool any_digit = p != digits;
    while (*p == ' ' || *p == '\t') ++p;
    if (!any_digit || *p || value < 1) return 1;
    return value < cpus ? (int)value : cpus;
}

pool *start_pool() noexcept {
    if (!fork_handler_set) {
        if (pthread_atfork(nullptr, nullptr, forget_parent_pool) != 0) return nullptr;
        fork_handler_set = true;
    }
    pool *p = new (std::nothrow) pool;
    if (!p) return nullptr;
    const int wanted = thread_cap(usable_cpus());
    // Workers block every signal: signals go to the threads that run Python.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    for (int k = 1; k < wanted; ++k) {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, worker_main, p) != 0) break;
        pthread_detach(thread);
        ++p->threads;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return p;
}

// The pool, started by the first caller; null while another thread is
// starting it (that call runs alone rather than wait) or when it could not
// be made at all (then no call in this process splits). A worker that could
// not start is not retried: the pool runs with the threads it has.
pool *get_pool() noexcept {
    pool *p = the_pool.load(std::memory_order_acquire);
    if (p) return p;
    bool expected = false;
    if (!starting.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
        return nullptr;
    p = start_pool();
    if (p) the_pool.store(p, std::memory_order_release);
    return p;
}

}  // namespace

int worker_threads() noexcept {
    pool *p = get_pool();
    return p ? p->threads : 1;
}

void run_tasks(std::ptrdiff_t tasks, task_body body, void *context) noexcept {
    if (tasks <= 0) return;
    pool *p = tasks > 1 ? get_pool() : nullptr;
    if (!p || p->threads <= 1 || p->taken.exchange(true, std::memory_order_acquire)) {
        for (std::ptrdiff_t k = 0; k < tasks; ++k) body(context, k);
        return;
    }
    job j;
    j.body = body;
    j.context = context;
    j.tasks = tasks;
    p->current.store(&j);
    p->generation.fetch_add(1);
    if (p->sleepers.load() > 0) futex_wake_all(p->generation);
    j.work();
    p->current.store(nullptr);  // late wakers see no job
    if (!watch([p] { return p->inside.load() == 0; })) {
        p->caller_asleep.store(true);
        for (uint32_t in; (in = p->inside.load()) != 0;) futex_wait(p->inside, in);
        p->caller_asleep.store(false);
    }
    p->taken.store(false, std::memory_order_release);
}

}  // namespace vardex
