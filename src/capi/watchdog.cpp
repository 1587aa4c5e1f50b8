#include "capi/watchdog.hpp"

#include "capi/compat.hpp"
#include "capi/errors.hpp"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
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

// One watch, shared by its owner and its thread.
struct Watch {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t wake;
    bool over = false;   // cancelled or fired: the thread has nothing left to do
    bool fired = false;
    Watchdog::Clock::time_point when;
    Watchdog::Fire fire = nullptr;
    void* argument = nullptr;
    PyInterpreterState* interpreter = nullptr;

    Watch() { make_monotonic(wake); }
    ~Watch() {
        pthread_cond_destroy(&wake);
        pthread_mutex_destroy(&lock);
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // Until the watch's time, or until it is over; true when the time came
    // first.
    bool sleep() {
        const auto left = when - Watchdog::Clock::now();
        const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec until;
        clock_gettime(CLOCK_MONOTONIC, &until);
        if (nanoseconds > 0) {
            // A far time (limits of centuries) sleeps as long as time_t holds.
            const long long most = (1LL << 32) * 1000000000LL;
            const long long wait = nanoseconds < most ? nanoseconds : most;
            const long long total = until.tv_nsec + wait % 1000000000LL;
            until.tv_sec += static_cast<time_t>(wait / 1000000000LL + total / 1000000000LL);
            until.tv_nsec = static_cast<long>(total % 1000000000LL);
        }
        Held held(lock);
        while (!over) {
            if (pthread_cond_timedwait(&wake, &lock, &until) == ETIMEDOUT) return !over;
        }
        return false;
    }

    // With the GIL held.
    void fire_now() {
        {
            Held held(lock);
            if (over) return;
            over = fired = true;
        }
        fire(argument);
    }
};

namespace {

// The watches still waiting, and the state of the interpreter's end.
// Process-lifetime state in the module's one shape (see the README's Layout).
struct Watches {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t idle;  // no thread between its time and its call
    std::vector<std::shared_ptr<Watch>> waiting;
    int firing = 0;
    bool ending = false;      // the host's exit functions ran
    bool registered = false;  // with the GIL held: the exit function and fork handlers

    Watches() { make_monotonic(idle); }
};

Watches& watches() {
    static Watches* made = new Watches;
    return *made;
}

void forget(const std::shared_ptr<Watch>& watch) {
    Watches& all = watches();
    Held held(all.lock);
    all.waiting.erase(std::remove(all.waiting.begin(), all.waiting.end(), watch), all.waiting.end());
}

// Fork: no thread of the registry may hold its lock at the fork, and the
// child keeps none of the parent's watches (their threads stay behind).
void before_fork() { pthread_mutex_lock(&watches().lock); }
void after_fork_in_parent() { pthread_mutex_unlock(&watches().lock); }
void after_fork_in_child() {
    Watches& all = watches();
    pthread_mutex_unlock(&all.lock);
    make_monotonic(all.idle);  // a waiter of the parent's is not here
    all.waiting.clear();
    all.firing = 0;
}

// The host's exit functions: a thread taking the GIL from here on may be
// ended by the interpreter's end, so none will; the watches still waiting
// are called now.
PyObject* at_exit(PyObject*, PyObject*) {
    Watches& all = watches();
    std::vector<std::shared_ptr<Watch>> left;
    Py_BEGIN_ALLOW_THREADS
    {
        Held held(all.lock);
        all.ending = true;
        while (all.firing > 0) pthread_cond_wait(&all.idle, &all.lock);
        left.swap(all.waiting);
    }
    Py_END_ALLOW_THREADS
    for (const auto& watch : left) {
        watch->fire_now();
        Held held(watch->lock);
        pthread_cond_signal(&watch->wake);
    }
    Py_RETURN_NONE;
}

PyMethodDef at_exit_definition = {"QUAV_fit_watchdogs_at_exit", at_exit, METH_NOARGS, nullptr};

// Once per process, with the GIL held.
void register_handlers() {
    Watches& all = watches();
    if (all.registered) return;
    Ref atexit = check(PyImport_ImportModule("atexit"));
    Ref function = check(PyCFunction_New(&at_exit_definition, nullptr));
    check(PyObject_CallMethod(atexit.get(), "register", "O", function.get()));
    if (pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) != 0)
        raise_message(PyExc_MemoryError, "no room for the watchdogs' fork handlers");
    all.registered = true;
}

void* watch_thread(void* argument) {
    std::unique_ptr<std::shared_ptr<Watch>> owned(static_cast<std::shared_ptr<Watch>*>(argument));
    const std::shared_ptr<Watch>& watch = *owned;
    if (!watch->sleep()) return nullptr;
    Watches& all = watches();
    {
        Held held(all.lock);
        if (all.ending) return nullptr;  // the exit function calls it
        ++all.firing;
    }
    if (PyThreadState* own = PyThreadState_New(watch->interpreter)) {
        PyEval_RestoreThread(own);
        watch->fire_now();
        PyThreadState_Clear(own);
        PyThreadState_DeleteCurrent();
    }
    {
        Held held(all.lock);
        --all.firing;
        all.waiting.erase(std::remove(all.waiting.begin(), all.waiting.end(), watch), all.waiting.end());
        pthread_cond_broadcast(&all.idle);
    }
    return nullptr;
}

// A detached thread with every signal blocked and a small stack: it runs
// no Python code.
bool start_thread(std::shared_ptr<Watch> watch) {
    auto* handed = new std::shared_ptr<Watch>(std::move(watch));
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    sigset_t all_signals, kept;
    sigfillset(&all_signals);
    pthread_sigmask(SIG_SETMASK, &all_signals, &kept);
    pthread_t thread;
    const int failed = pthread_create(&thread, &attributes, watch_thread, handed);
    pthread_sigmask(SIG_SETMASK, &kept, nullptr);
    pthread_attr_destroy(&attributes);
    if (failed) delete handed;
    return !failed;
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
    {
        Held held(all.lock);
        if (all.ending) return false;
        all.waiting.push_back(watch);
    }
    if (!start_thread(watch)) {
        forget(watch);
        return false;
    }
    watch_ = std::move(watch);
    return true;
}

bool Watchdog::cancel() {
    if (!watch_) return false;
    bool fired;
    {
        Held held(watch_->lock);
        fired = watch_->fired;
        watch_->over = true;
        pthread_cond_signal(&watch_->wake);
    }
    forget(watch_);
    watch_.reset();
    return fired;
}

Watchdog::~Watchdog() { cancel(); }

}  // namespace quav
