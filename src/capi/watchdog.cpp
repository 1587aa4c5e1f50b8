#include "capi/watchdog.hpp"

#include "capi/compat.hpp"
#include "capi/errors.hpp"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <vector>

namespace quav {

namespace {

// A pthread mutex held for a scope; the watches sleep on condition
// variables of the monotonic clock, which std::condition_variable does not
// offer with the glibc the wheels are built for.
class Held {
public:
    explicit Held(pthread_mutex_t& mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
    ~Held() { pthread_mutex_unlock(&mutex_); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

private:
    pthread_mutex_t& mutex_;
};

void make_monotonic(pthread_cond_t& condition) {
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&condition, &attributes);
    pthread_condattr_destroy(&attributes);
}

}  // namespace

// One watch, shared by its owner and the registry. Its flags are read and
// written with the GIL held only.
struct Watch {
    Watchdog::Clock::time_point when;
    Watchdog::Fire fire = nullptr;
    void* argument = nullptr;
    PyInterpreterState* interpreter = nullptr;
    bool over = false;  // cancelled or fired
    bool fired = false;

    // With the GIL held.
    void fire_now() {
        if (over) return;
        over = fired = true;
        fire(argument);
    }
};

namespace {

// The watches still waiting, the one thread that waits for all of them and
// the state of the interpreter's end. Process-lifetime state in the
// module's one shape (see docs/design.md, Layout).
struct Watches {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t changed;  // a watch came that is due before those there were
    pthread_cond_t idle;     // the thread is not calling watches
    std::vector<std::shared_ptr<Watch>> waiting;
    // When the thread wakes next on its own: a watch due later needs no
    // signal (exchange after exchange, each later than the last).
    Watchdog::Clock::time_point wakes_at = Watchdog::Clock::time_point::max();
    bool thread_running = false;
    bool firing = false;
    bool ending = false;      // the host's exit functions ran
    bool registered = false;  // with the GIL held: the exit function and fork handlers

    Watches() {
        make_monotonic(changed);
        make_monotonic(idle);
    }
};

Watches& watches() {
    static Watches* made = new Watches;
    return *made;
}

void forget(Watches& all, const std::shared_ptr<Watch>& watch) {
    all.waiting.erase(std::remove(all.waiting.begin(), all.waiting.end(), watch), all.waiting.end());
}

timespec monotonic_at(Watchdog::Clock::time_point when) {
    const auto left = when - Watchdog::Clock::now();
    const long long nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec at;
    clock_gettime(CLOCK_MONOTONIC, &at);
    if (nanoseconds > 0) {
        // A far time (limits of centuries) is held at a century and a half.
        const long long most = (1LL << 32) * 1000000000LL;
        const long long wait = nanoseconds < most ? nanoseconds : most;
        const long long total = at.tv_nsec + wait % 1000000000LL;
        at.tv_sec += static_cast<time_t>(wait / 1000000000LL + total / 1000000000LL);
        at.tv_nsec = static_cast<long>(total % 1000000000LL);
    }
    return at;
}

// Calls the watches that are due, on this thread, with the GIL taken once
// for all of those of one interpreter: bounds that look again at their
// hooks do so at the same times, and a busy GIL is asked for once.
void fire_on_this_thread(const std::vector<std::shared_ptr<Watch>>& due) {
    std::vector<bool> done(due.size(), false);
    for (std::size_t first = 0; first < due.size(); ++first) {
        if (done[first]) continue;
        PyInterpreterState* interpreter = due[first]->interpreter;
        PyThreadState* own = PyThreadState_New(interpreter);
        // No memory for a thread state: those exchanges run as the library
        // alone runs them.
        if (own) PyEval_RestoreThread(own);
        for (std::size_t k = first; k < due.size(); ++k) {
            if (done[k] || due[k]->interpreter != interpreter) continue;
            done[k] = true;
            if (own) due[k]->fire_now();
        }
        if (!own) continue;
        PyThreadState_Clear(own);
        PyThreadState_DeleteCurrent();
    }
}

// The watchdog: sleeps until the earliest watch is due (or a new one comes
// before it), then calls those due, the registry's lock let go meanwhile,
// since their owners take it with the GIL held.
void* watch_all(void*) {
    Watches& all = watches();
    Held held(all.lock);
    for (;;) {
        const auto now = Watchdog::Clock::now();
        auto next = Watchdog::Clock::time_point::max();
        std::vector<std::shared_ptr<Watch>> due;
        for (const auto& watch : all.waiting) {
            if (watch->when <= now)
                due.push_back(watch);
            else
                next = std::min(next, watch->when);
        }
        if (!due.empty() && !all.ending) {
            for (const auto& watch : due) forget(all, watch);
            all.firing = true;
            pthread_mutex_unlock(&all.lock);
            fire_on_this_thread(due);
            due.clear();
            pthread_mutex_lock(&all.lock);
            all.firing = false;
            pthread_cond_broadcast(&all.idle);
            continue;
        }
        if (all.ending) next = Watchdog::Clock::time_point::max();
        all.wakes_at = next;
        if (next == Watchdog::Clock::time_point::max()) {
            pthread_cond_wait(&all.changed, &all.lock);
        } else {
            const timespec at = monotonic_at(next);
            pthread_cond_timedwait(&all.changed, &all.lock, &at);
        }
    }
    return nullptr;
}

// A detached thread with every signal blocked (they stay the host's
// threads') and a small stack: it runs no Python code. With the lock held.
bool start_thread(Watches& all) {
    if (all.thread_running) return true;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    sigset_t all_signals, kept;
    sigfillset(&all_signals);
    pthread_sigmask(SIG_SETMASK, &all_signals, &kept);
    pthread_t thread;
    const int failed = pthread_create(&thread, &attributes, watch_all, nullptr);
    pthread_sigmask(SIG_SETMASK, &kept, nullptr);
    pthread_attr_destroy(&attributes);
    all.thread_running = failed == 0;
    return all.thread_running;
}

// Fork: no thread may hold the registry's lock at the fork, and the child
// keeps none of the parent's watches, nor its watchdog (threads stay behind).
void before_fork() { pthread_mutex_lock(&watches().lock); }
void after_fork_in_parent() { pthread_mutex_unlock(&watches().lock); }
void after_fork_in_child() {
    Watches& all = watches();
    pthread_mutex_unlock(&all.lock);
    // Waiters of the parent's are not here.
    make_monotonic(all.changed);
    make_monotonic(all.idle);
    all.waiting.clear();
    all.wakes_at = Watchdog::Clock::time_point::max();
    all.thread_running = false;
    all.firing = false;
}

// The host's exit functions: a thread taking the GIL from here on may be
// ended by the interpreter's end, so the watchdog will not; the watches
// still waiting are called now.
PyObject* at_exit(PyObject*, PyObject*) {
    Watches& all = watches();
    std::vector<std::shared_ptr<Watch>> left;
    Py_BEGIN_ALLOW_THREADS
    {
        Held held(all.lock);
        all.ending = true;
        while (all.firing) pthread_cond_wait(&all.idle, &all.lock);
        left.swap(all.waiting);
    }
    Py_END_ALLOW_THREADS
    for (const auto& watch : left) watch->fire_now();
    Py_RETURN_NONE;
}

PyMethodDef at_exit_definition = {"QUAV_fit_watchdog_at_exit", at_exit, METH_NOARGS, nullptr};

// Once per process, with the GIL held.
void register_handlers() {
    Watches& all = watches();
    if (all.registered) return;
    Ref atexit = check(PyImport_ImportModule("atexit"));
    Ref function = check(PyCFunction_New(&at_exit_definition, nullptr));
    check(PyObject_CallMethod(atexit.get(), "register", "O", function.get()));
    if (pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) != 0)
        raise_message(PyExc_MemoryError, "no room for the watchdog's fork handlers");
    all.registered = true;
}

}  // namespace

bool Watchdog::start(Clock::time_point when, Fire fire, void* argument) {
    cancel();
    try {
        register_handlers();
    } catch (const PyErrOccurred&) {
        drop_failure();  // then the caller does it at once
        return false;
    }
    compat::make_gil();
    auto watch = std::make_shared<Watch>();
    watch->when = when;
    watch->fire = fire;
    watch->argument = argument;
    watch->interpreter = PyThreadState_Get()->interp;
    Watches& all = watches();
    Held held(all.lock);
    if (all.ending || !start_thread(all)) return false;
    all.waiting.push_back(watch);
    if (when < all.wakes_at) {
        all.wakes_at = when;
        pthread_cond_signal(&all.changed);
    }
    watch_ = std::move(watch);
    return true;
}

bool Watchdog::cancel() {
    if (!watch_) return false;
    const bool fired = watch_->fired;
    watch_->over = true;
    {
        // The watchdog wakes for it at its time, finds nothing and sleeps on.
        Watches& all = watches();
        Held held(all.lock);
        forget(all, watch_);
    }
    watch_.reset();
    return fired;
}

Watchdog::~Watchdog() { cancel(); }

}  // namespace quav
