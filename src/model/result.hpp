// The evaluation result: per-point lists of the samples, their
// reconstruction in engineering units and the residuals, plus the fixed
// fields the host's stored results carry.
#pragma once

#include "capi/ref.hpp"
#include "model/number_matrix.hpp"

#include <cmath>
#include <vector>

namespace quav {

// A point's scaling range, in the order of operations that stored results
// were computed with: each value is added to a matrix of zeros first.
// Both matrices must already be broadcast to the samples' shape. A model's
// ranges are one per point, the same in every row: then each point's sum and
// span are worked out once here, rather than read and converted again for
// every sample of the point in the two passes over the samples.
class Ranges {
public:
    Ranges(const NumberMatrix& maxdata, const NumberMatrix& mindata);

    double sum(Py_ssize_t i, Py_ssize_t j) const {
        return by_point_ ? sums_[j] : 0.0 + (maxdata_.value(i, j) + mindata_.value(i, j));
    }
    double span(Py_ssize_t i, Py_ssize_t j) const {
        return by_point_ ? spans_[j] : 0.0 + (maxdata_.value(i, j) - mindata_.value(i, j));
    }
    // The same in every row: sum(i, j) and span(i, j) do not depend on i.
    bool by_point() const { return by_point_; }

private:
    const NumberMatrix& maxdata_;
    const NumberMatrix& mindata_;
    bool by_point_;
    std::vector<double> sums_, spans_;
};

// rint in the default rounding mode, without the library call it compiles to
// on baseline x86-64: adding and taking away 2^52 leaves the nearest integer,
// ties to even. Larger magnitudes, infinities and NaN are their own rint.
inline double rint_even(double x) {
    constexpr double two52 = 4503599627370496.0;
    const double magnitude = std::fabs(x);
    if (!(magnitude < two52)) return x;
    return std::copysign((magnitude + two52) - two52, x);
}

// numpy's around(x, 3): scale by 1000, round half to even, scale back.
inline double round3(double x) { return rint_even(x * 1000.0) / 1000.0; }

// Builds {sampleData, reconData, errorData, R, SPE, paraState} from the
// samples and the scaled reconstruction, in one pass over both.
Ref evaluation_result(const NumberMatrix& samples, const NumberMatrix& recon, const Ranges& ranges);

}  // namespace quav
