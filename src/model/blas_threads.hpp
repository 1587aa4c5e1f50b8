// The forward pass's matrix products run in the OpenBLAS that the JIT
// compiler links them to, which by default starts one thread per core and
// keeps them spinning after every product: at the sizes a model test has, a
// few threads are as fast, and the rest only take cores from the host. The
// limit is applied around the forward pass alone and the library's own
// setting is put back afterwards.
#pragma once

#include "capi/ref.hpp"

namespace quav {

// While alive, every loaded OpenBLAS runs at most `limit` threads (`limit` <
// 1: no change). The setting is process-wide in the library, so calls that
// overlap share one limit: the first to enter sets it, the last to leave puts
// back what was there, on every path, unless something else changed it in
// between (then that stays).
class BlasThreadLimit {
public:
    explicit BlasThreadLimit(int limit);
    ~BlasThreadLimit();
    BlasThreadLimit(const BlasThreadLimit&) = delete;
    BlasThreadLimit& operator=(const BlasThreadLimit&) = delete;

private:
    bool entered_ = false;
};

}  // namespace quav
