#include "model/populate.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace quav {

namespace {

// Cleared once the kernel has said it does not know the request.
std::atomic<bool> kernel_populates{true};

struct Arenas {
    std::mutex lock;
    int depth = 0;
    // What the host had set, called by the wrapper. Never freed: a wrapper
    // that someone else captured while ours was in place may still use it.
    PyObjectArenaAllocator* host = new PyObjectArenaAllocator{};
    PyObjectArenaAllocator wrapper{};
};

Arenas& arenas() {
    static Arenas* state = new Arenas;  // never destroyed: arenas may be freed while the process exits
    return *state;
}

void* populated_alloc(void* ctx, std::size_t size) {
    const auto* host = static_cast<const PyObjectArenaAllocator*>(ctx);
    void* arena = host->alloc(host->ctx, size);
    if (arena) populate(arena, size);
    return arena;
}

void host_free(void* ctx, void* ptr, std::size_t size) {
    const auto* host = static_cast<const PyObjectArenaAllocator*>(ctx);
    host->free(host->ctx, ptr, size);
}

}  // namespace

void populate(void* start, std::size_t size) {
    if (!kernel_populates.load(std::memory_order_relaxed)) return;
    static const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(start) + page - 1) & ~(page - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(start) + size) & ~(page - 1);
    if (end <= begin) return;
    const int saved_errno = errno;
    if (madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE) != 0 && errno == EINVAL)
        kernel_populates.store(false, std::memory_order_relaxed);
    errno = saved_errno;
}

PopulatedArenas::PopulatedArenas() {
    Arenas& state = arenas();
    std::lock_guard<std::mutex> hold(state.lock);
    if (state.depth++ > 0) return;
    PyObject_GetArenaAllocator(state.host);
    state.wrapper = {state.host, populated_alloc, host_free};
    PyObject_SetArenaAllocator(&state.wrapper);
}

PopulatedArenas::~PopulatedArenas() {
    Arenas& state = arenas();
    std::lock_guard<std::mutex> hold(state.lock);
    if (--state.depth > 0) return;
    PyObjectArenaAllocator current;
    PyObject_GetArenaAllocator(&current);
    // Someone who set their own meanwhile keeps it (and may be calling ours,
    // which stays valid: it only forwards to the host's).
    if (current.alloc == populated_alloc && current.ctx == state.host)
        PyObject_SetArenaAllocator(state.host);
    else
        state.host = new PyObjectArenaAllocator{};
}

}  // namespace quav
