// The worker pool behind run_tasks. Built as a shared library of its own so
// that every extension module of the package reaches the same pool: one set
// of threads per process, however many modules split their calls.
//
// A call posts a job (its body and an atomic counter of parts not yet taken);
// the workers and the calling thread take parts from the counter until none
// is left, and the caller returns once every worker that joined the job has
// left it. Nothing waits for a worker that never arrives: the caller takes
// whatever parts remain itself.
#include "workers.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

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

struct pool {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t wake = PTHREAD_COND_INITIALIZER;  // a job was posted
    pthread_cond_t idle = PTHREAD_COND_INITIALIZER;  // the last worker left a job
    // All under `lock`: each posted job bumps `generation`, so a worker that
    // wakes late never takes the same job twice; `inside` counts the workers
    // that took `current` and have not finished with it.
    std::uint64_t generation = 0;
    job *current = nullptr;
    int inside = 0;
    int threads = 1;                 // the calling thread and the workers that started
    std::atomic<bool> taken{false};  // a call is using the workers
};

// The pool of this process; null until started. A child made by fork drops
// its parent's pool (whose threads did not follow it into the child, and
// whose lock may have been held by one of them) and starts its own on first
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
    pthread_mutex_lock(&p->lock);
    std::uint64_t seen = p->generation;
    for (;;) {
        while (p->generation == seen) pthread_cond_wait(&p->wake, &p->lock);
        seen = p->generation;
        job *j = p->current;
        if (!j) continue;  // woke after that job was already done
        ++p->inside;
        pthread_mutex_unlock(&p->lock);
        j->work();
        pthread_mutex_lock(&p->lock);
        if (--p->inside == 0) pthread_cond_signal(&p->idle);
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
    pthread_mutex_lock(&p->lock);
    p->current = &j;
    ++p->generation;
    pthread_cond_broadcast(&p->wake);
    pthread_mutex_unlock(&p->lock);
    j.work();
    pthread_mutex_lock(&p->lock);
    p->current = nullptr;  // late wakers see no job
    while (p->inside > 0) pthread_cond_wait(&p->idle, &p->lock);
    pthread_mutex_unlock(&p->lock);
    p->taken.store(false, std::memory_order_release);
}

}  // namespace vardex
