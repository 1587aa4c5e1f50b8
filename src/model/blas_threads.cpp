#include "model/blas_threads.hpp"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace quav {

namespace {

using SetThreads = void (*)(int);
using GetThreads = int (*)();

struct Control {
    SetThreads set;
    GetThreads get;
};

// The names under which OpenBLAS builds export their controls: plain, with
// the 64-bit integer suffix, and with the prefix of the copies that numpy
// and scipy wheels bundle.
constexpr const char* control_names[][2] = {
    {"openblas_set_num_threads", "openblas_get_num_threads"},
    {"openblas_set_num_threads64_", "openblas_get_num_threads64_"},
    {"scipy_openblas_set_num_threads", "scipy_openblas_get_num_threads"},
    {"scipy_openblas_set_num_threads64_", "scipy_openblas_get_num_threads64_"},
};

int collect_path(dl_phdr_info* info, size_t, void* data) {
    const char* name = info->dlpi_name;
    if (name && std::strstr(name, "openblas")) static_cast<std::vector<std::string>*>(data)->emplace_back(name);
    return 0;
}

// Every OpenBLAS loaded now (the one the compiled products call among them),
// each once. Only libraries already loaded are opened; none is loaded here.
std::vector<Control> loaded_controls() {
    std::vector<std::string> paths;
    dl_iterate_phdr(collect_path, &paths);
    std::vector<Control> found;
    for (const std::string& path : paths) {
        void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
        if (!handle) continue;
        for (const auto& names : control_names) {
            auto set = reinterpret_cast<SetThreads>(dlsym(handle, names[0]));
            auto get = reinterpret_cast<GetThreads>(dlsym(handle, names[1]));
            if (!set || !get) continue;
            const bool known = std::any_of(found.begin(), found.end(), [&](const Control& c) { return c.set == set; });
            if (!known) found.push_back({set, get});
        }
        dlclose(handle);
    }
    return found;
}

// The loader's counts of objects loaded and unloaded so far: while neither
// moves, the OpenBLAS copies found last time are still all there are.
struct LoadCounts {
    unsigned long long adds = 0, subs = 0;
    bool operator==(const LoadCounts& o) const { return adds == o.adds && subs == o.subs; }
};

int read_counts(dl_phdr_info* info, size_t size, void* data) {
    auto* counts = static_cast<LoadCounts*>(data);
    if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) {
        counts->adds = info->dlpi_adds;
        counts->subs = info->dlpi_subs;
    } else {
        ++counts->adds;  // a loader without the counts: every call looks again
    }
    return 1;  // the counts are the same on every object; one is enough
}

LoadCounts load_counts(const LoadCounts& last) {
    LoadCounts now = last;
    dl_iterate_phdr(read_counts, &now);
    return now;
}

struct Saved {
    Control control;
    int previous;
};

// What the library was set to before the first of the overlapping calls
// lowered it. The library's setting is itself process-wide, so the record of
// who changed it has to be too.
struct Limits {
    std::mutex lock;
    int depth = 0;
    int limit = 0;
    std::vector<Saved> saved;
    // Opening every loaded library by name to look for the controls costs
    // as much as the whole forward pass of a day's window (see
    // docs/performance.md); the loader's counts tell when it needs doing
    // again.
    LoadCounts seen;
    std::vector<Control> controls;
    bool scanned = false;

    const std::vector<Control>& current_controls() {
        const LoadCounts now = load_counts(seen);
        if (!scanned || !(now == seen)) {
            controls = loaded_controls();
            seen = now;
            scanned = true;
        }
        return controls;
    }
};

// Made on first use and never destroyed, as all of the module's
// process-lifetime state (see docs/design.md, Layout): calls may run while the
// process exits.
Limits& limits() {
    static Limits* made = new Limits;
    return *made;
}

}  // namespace

BlasThreadLimit::BlasThreadLimit(int limit) {
    if (limit < 1) return;
    Limits& state = limits();
    std::lock_guard<std::mutex> hold(state.lock);
    if (state.depth == 0) {
        state.limit = limit;
        for (const Control& control : state.current_controls()) {
            const int previous = control.get();
            if (previous <= limit) continue;
            state.saved.push_back({control, previous});
            control.set(limit);
        }
    }
    ++state.depth;
    entered_ = true;
}

BlasThreadLimit::~BlasThreadLimit() {
    if (!entered_) return;
    Limits& state = limits();
    std::lock_guard<std::mutex> hold(state.lock);
    if (--state.depth > 0) return;
    for (const Saved& s : state.saved)
        if (s.control.get() == state.limit) s.control.set(s.previous);
    state.saved.clear();
}

}  // namespace quav
