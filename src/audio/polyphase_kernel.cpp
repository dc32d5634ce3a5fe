/*
 * Designs Kaiser-windowed sinc interpolation tables and shares them between converters through a
 * process-wide cache. Each output is a dot product of one table row with a window of input. get
 * returns a cached table while any holder still keeps it; otherwise it designs a table outside the
 * lock and caches a weak reference to it. apply picks an exact row for whole-number rate pairs, or
 * blends two rows of a fixed grid otherwise, using a dot product chosen once for the running CPU.
 */
#include "audio/polyphase_kernel.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <numeric>
#include <tuple>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quorvanta {

namespace {

constexpr double kPi = 3.14159265358979323846;
// Longest filter and largest table built; beyond them a converter is not valid.
constexpr int kMaxTaps = 1 << 16;
constexpr std::size_t kMaxTableSize = std::size_t{1} << 22;
// Positions between two input samples when the ratio is not a small exact fraction.
constexpr int kGridBits = 10;
constexpr int kFractionBits = 32;

// Modified Bessel function of the first kind, order 0, by its power series.
double besselI0(double x)
{
    // Sums (x/2)^(2k) / (k!)^2, each term being the previous one times q / k^2, until a term falls
    // below 1e-18 of the sum or 1000 terms are taken.
    const double q = x * x / 4.0;
    double term = 1.0;
    double sum = 1.0;
    for (int k = 1; k < 1000 && term > sum * 1e-18; ++k) {
        term *= q / (static_cast<double>(k) * static_cast<double>(k));
        sum += term;
    }
    return sum;
}

// Kaiser's window parameter and length estimate for a stop-band attenuation in dB.
double kaiserBeta(double attenuationDb)
{
    // These are Kaiser's empirical formulas; below 21 dB the window is rectangular, though design
    // rejects such attenuations first.
    if (attenuationDb > 50.0)
        return 0.1102 * (attenuationDb - 8.7);
    if (attenuationDb >= 21.0)
        return 0.5842 * std::pow(attenuationDb - 21.0, 0.4) + 0.07886 * (attenuationDb - 21.0);
    return 0.0;
}

bool isWholeRate(double rate)
{
    // Only whole rates within int32 range give an exact rational table.
    return rate >= 1.0 && rate <= 2147483647.0 && std::floor(rate) == rate;
}

using DotProduct = double (*)(const double*, const double*, int);

// n is a multiple of 16 in all of these.
[[maybe_unused]] double dotPlain(const double* a, const double* b, int n)
{
    // Four accumulators break the chain of dependent adds; the summation order differs between the
    // three functions, so their results may differ in the last bits.
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (int i = 0; i < n; i += 4) {
        s0 += a[i] * b[i];
        s1 += a[i + 1] * b[i + 1];
        s2 += a[i + 2] * b[i + 2];
        s3 += a[i + 3] * b[i + 3];
    }
    return (s0 + s1) + (s2 + s3);
}

#if defined(__x86_64__)
double dotSse2(const double* a, const double* b, int n)
{
    __m128d s0 = _mm_setzero_pd(), s1 = _mm_setzero_pd(), s2 = _mm_setzero_pd(), s3 = _mm_setzero_pd();
    for (int i = 0; i < n; i += 8) {
        s0 = _mm_add_pd(s0, _mm_mul_pd(_mm_loadu_pd(a + i), _mm_loadu_pd(b + i)));
        s1 = _mm_add_pd(s1, _mm_mul_pd(_mm_loadu_pd(a + i + 2), _mm_loadu_pd(b + i + 2)));
        s2 = _mm_add_pd(s2, _mm_mul_pd(_mm_loadu_pd(a + i + 4), _mm_loadu_pd(b + i + 4)));
        s3 = _mm_add_pd(s3, _mm_mul_pd(_mm_loadu_pd(a + i + 6), _mm_loadu_pd(b + i + 6)));
    }
    const __m128d s = _mm_add_pd(_mm_add_pd(s0, s1), _mm_add_pd(s2, s3));
    return _mm_cvtsd_f64(_mm_add_sd(s, _mm_unpackhi_pd(s, s)));
}

__attribute__((target("avx2,fma"))) double dotAvx2(const double* a, const double* b, int n)
{
    __m256d s0 = _mm256_setzero_pd(), s1 = _mm256_setzero_pd(), s2 = _mm256_setzero_pd(), s3 = _mm256_setzero_pd();
    for (int i = 0; i < n; i += 16) {
        s0 = _mm256_fmadd_pd(_mm256_loadu_pd(a + i), _mm256_loadu_pd(b + i), s0);
        s1 = _mm256_fmadd_pd(_mm256_loadu_pd(a + i + 4), _mm256_loadu_pd(b + i + 4), s1);
        s2 = _mm256_fmadd_pd(_mm256_loadu_pd(a + i + 8), _mm256_loadu_pd(b + i + 8), s2);
        s3 = _mm256_fmadd_pd(_mm256_loadu_pd(a + i + 12), _mm256_loadu_pd(b + i + 12), s3);
    }
    const __m256d s = _mm256_add_pd(_mm256_add_pd(s0, s1), _mm256_add_pd(s2, s3));
    const __m128d h = _mm_add_pd(_mm256_castpd256_pd128(s), _mm256_extractf128_pd(s, 1));
    return _mm_cvtsd_f64(_mm_add_sd(h, _mm_unpackhi_pd(h, h)));
}
#endif

DotProduct chooseDotProduct()
{
#if defined(__x86_64__)
    // Sets up the feature data that __builtin_cpu_supports reads.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
        return dotAvx2;
    return dotSse2;
#else
    return dotPlain;
#endif
}

std::shared_ptr<PolyphaseKernel> design(double inRate, double outRate, double transitionBandPercent,
                                        double stopBandDb)
{
    if (!(inRate > 0.0) || !(outRate > 0.0) || !std::isfinite(inRate) || !std::isfinite(outRate) ||
        !(transitionBandPercent > 0.0) || !(transitionBandPercent < 100.0) || !(stopBandDb >= 21.0) ||
        !std::isfinite(stopBandDb))
        return nullptr;

    // Pass band up to (100 - t) % of the lower Nyquist frequency, stop band from it on;
    // the cut-off sits in the middle of the transition band.
    const double lowerNyquist = std::min(inRate, outRate) / 2.0;
    const double width = lowerNyquist * transitionBandPercent / 100.0;
    const double cutoff = (lowerNyquist - width / 2.0) / inRate; // cycles per input sample
    // Kaiser's length estimate, with the transition width in radians per input sample. E.g. 48000
    // to 44100 Hz at 2 % and 100 dB gives a width of 441 Hz, a cutoff of 0.4548 and a span of 699,
    // which rounds up to 704 taps.
    const double span = std::ceil((stopBandDb - 7.95) / (2.285 * 2.0 * kPi * width / inRate)) + 1.0;
    // Also false for NaN, so a non-finite estimate is refused.
    if (!(span < kMaxTaps))
        return nullptr;
    auto kernel = std::make_shared<PolyphaseKernel>();
    kernel->taps = (static_cast<int>(span) + 15) / 16 * 16;

    bool exact = isWholeRate(inRate) && isWholeRate(outRate);
    if (exact) {
        const auto in = static_cast<std::uint64_t>(inRate);
        const auto out = static_cast<std::uint64_t>(outRate);
        // For 48000 to 44100 Hz, gcd 300 gives 147 phase units per input sample and a step of 160;
        // 147 x 704 coefficients is well under the limit.
        const std::uint64_t g = std::gcd(in, out);
        kernel->phaseUnits = out / g;
        kernel->step = in / g;
        exact = kernel->phaseUnits * static_cast<std::uint64_t>(kernel->taps) <= kMaxTableSize;
    }
    if (exact) {
        kernel->rows = static_cast<int>(kernel->phaseUnits);
    } else {
        // Otherwise positions are 32-bit fractions of an input sample and the step is the ratio in
        // those units, so a ratio that rounds to 0 units is refused.
        kernel->phaseUnits = std::uint64_t{1} << kFractionBits;
        kernel->step = static_cast<std::uint64_t>(std::llround(inRate / outRate * 4294967296.0));
        // 1024 grid intervals need 1025 rows, because a blended read also takes the row after the
        // start of the last interval.
        kernel->rows = (1 << kGridBits) + 1;
        kernel->blend = true;
        kernel->blendShift = kFractionBits - kGridBits;
        if (kernel->step == 0 || static_cast<std::size_t>(kernel->rows) * static_cast<std::size_t>(kernel->taps) >
                                     kMaxTableSize)
            return nullptr;
    }

    const double beta = kaiserBeta(stopBandDb);
    const double windowNorm = 1.0 / besselI0(beta);
    const double half = kernel->taps / 2.0;
    const double rowUnits = kernel->blend ? static_cast<double>(1 << kGridBits) : static_cast<double>(kernel->rows);
    kernel->coefficients.resize(static_cast<std::size_t>(kernel->rows) * static_cast<std::size_t>(kernel->taps));
    for (int r = 0; r < kernel->rows; ++r) {
        const double position = r / rowUnits;
        double* row = kernel->coefficients.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(kernel->taps);
        for (int i = 0; i < kernel->taps; ++i) {
            // Distance from the output instant to input sample i of the window, in samples.
            const double t = position + half - 1.0 - i;
            const double u = t / half;
            const double window = std::fabs(u) < 1.0 ? besselI0(beta * std::sqrt(1.0 - u * u)) * windowNorm : 0.0;
            const double x = 2.0 * cutoff * t;
            const double sinc = x == 0.0 ? 1.0 : std::sin(kPi * x) / (kPi * x);
            // Scaling the sinc by 2 x cutoff gives the low-pass filter unit gain at DC.
            row[i] = 2.0 * cutoff * sinc * window;
        }
    }
    return kernel;
}

} // namespace

std::shared_ptr<const PolyphaseKernel> PolyphaseKernel::get(double inputRate, double outputRate,
                                                            double transitionBandPercent, double stopBandDb)
{
    using Key = std::tuple<double, double, double, double>;
    // Never destroyed: network threads make converters, and may still while exit runs.
    static auto& cache = *new std::pair<std::mutex, std::map<Key, std::weak_ptr<const PolyphaseKernel>>>();
    auto& mutex = cache.first; // guards `built`
    auto& built = cache.second;

    const Key key{inputRate, outputRate, transitionBandPercent, stopBandDb};
    {
        // Keys compare exactly, so rates that differ in any bit get their own table.
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = built.find(key);
        if (it != built.end())
            if (auto kernel = it->second.lock())
                return kernel;
    }
    // Designed outside the lock: two threads may both design the same table, which is harmless.
    std::shared_ptr<const PolyphaseKernel> kernel = design(inputRate, outputRate, transitionBandPercent, stopBandDb);
    if (!kernel)
        return nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    // Entries whose tables every converter has released are pruned here, on insertion only.
    for (auto it = built.begin(); it != built.end();)
        it = it->second.expired() ? built.erase(it) : std::next(it);
    built[key] = kernel;
    return kernel;
}

// Real-time path: no allocation.
double PolyphaseKernel::apply(const double* window, std::uint64_t phase) const
{
    // Chosen once, on the first call from any thread.
    static const DotProduct dot = chooseDotProduct();
    // In exact tables, phase stays below phaseUnits, which equals rows, so phase names the row
    // directly.
    if (!blend)
        return dot(coefficients.data() + phase * static_cast<std::uint64_t>(taps), window, taps);
    // The row comes from the top bits and the blend weight from the low 22 bits: phase (5 << 22) +
    // (1 << 21) gives row 5 and fraction 0.5, halfway between rows 5 and 6.
    const std::uint64_t row = phase >> blendShift;
    const double fraction =
        static_cast<double>(phase & ((std::uint64_t{1} << blendShift) - 1)) / static_cast<double>(1u << blendShift);
    const double* first = coefficients.data() + row * static_cast<std::uint64_t>(taps);
    const double a = dot(first, window, taps);
    const double b = dot(first + taps, window, taps);
    return a + fraction * (b - a);
}

} // namespace quorvanta
