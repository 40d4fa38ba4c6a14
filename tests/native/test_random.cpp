// The random stream, its seeding, the normal draws and the LNA path sampler.
//
// Expected draws come from a second, identically seeded MT19937 generator
// (std::mt19937 for the raw stream, a separate GSL generator for the normal
// draws), closed-form LNA moments and a Cholesky factor computed here.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gsl/gsl_randist.h>

#include "contracts/sampling.h"
#include "host_capture.h"
#include "random/random.h"

namespace {

// Row-major square matrices of the fixtures.
using Matrix = std::vector<double>;

// The lower Cholesky factor of the n x n matrix a (row-major), row by row.
Matrix cholesky_lower(const Matrix& a, int n)
{
    Matrix l(a.size(), 0.0);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j <= i; ++j) {
            double sum = a[i * n + j];
            for (int k = 0; k < j; ++k)
                sum -= l[i * n + k] * l[j * n + k];
            l[i * n + j] = i == j ? std::sqrt(sum) : sum / l[j * n + j];
        }
    }
    return l;
}

// mean + l z for a lower-triangular l.
std::vector<double> affine(const std::vector<double>& mean, const Matrix& l,
                           const std::vector<double>& z)
{
    const int n = static_cast<int>(mean.size());
    std::vector<double> x(mean);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j)
            x[i] += l[i * n + j] * z[j];
    return x;
}

// The first n standard normal draws of a fresh MT19937 stream with this seed.
std::vector<double> reference_normals(std::uint32_t seed, int n)
{
    tovi::GslRng stream(gsl_rng_alloc(gsl_rng_mt19937));
    gsl_rng_set(stream.get(), seed);
    std::vector<double> z(n);
    for (double& value : z)
        value = gsl_ran_ugaussian(stream.get());
    return z;
}

tovi::GslVector to_vector(const std::vector<double>& values)
{
    tovi::GslVector v = tovi::make_vector(values.size());
    for (size_t i = 0; i < values.size(); ++i)
        gsl_vector_set(v.get(), i, values[i]);
    return v;
}

tovi::GslMatrix to_matrix(const Matrix& values, int n)
{
    tovi::GslMatrix m = tovi::make_matrix(n, n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            gsl_matrix_set(m.get(), i, j, values[i * n + j]);
    return m;
}

std::vector<double> to_std(const gsl_vector* v)
{
    std::vector<double> values(v->size);
    for (size_t i = 0; i < v->size; ++i)
        values[i] = gsl_vector_get(v, i);
    return values;
}

// The message of the tovi::Error that body throws ("" when it throws none).
template <typename Body>
std::string error_of(Body&& body)
{
    try {
        body();
    } catch (const tovi::Error& error) {
        return error.what();
    }
    return "";
}

// The message with which an exported routine ends the call.
template <typename Body>
std::string call_ended_with(Body&& body)
{
    try {
        body();
    } catch (const tovi::test::CallEnded& ended) {
        return ended.what();
    }
    return "";
}

const char* const not_initialised =
    "sample_points: the random stream is not initialised; call rand_init first";
const char* const not_positive_definite =
    "sample_points: the covariance of the counts at t1 is not positive definite "
    "(Cholesky factorisation failed)";

// Immigration-death, 0 -> X at k1 and X -> 0 at k2 phi, in GSL form:
// phi' = k1 - k2 phi, V' = -2 k2 V + k1 + k2 phi, m' = -k2 m.
int immigration_death(double, const double y[], double dydt[], void* params)
{
    const double* k = static_cast<const double*>(params);
    dydt[0] = k[0] - k[1] * y[0];
    dydt[1] = -2.0 * k[1] * y[1] + k[0] + k[1] * y[0];
    dydt[2] = -k[1] * y[2];
    return GSL_SUCCESS;
}

// n species whose concentrations stay put while the covariance triangle
// grows at constant rates (row by row, as stored). The fluctuation means
// grow too, so reading them as covariance would show.
struct Diffusion {
    int n;
    std::vector<double> rates;
};

int constant_diffusion(double, const double[], double dydt[], void* params)
{
    const Diffusion* d = static_cast<const Diffusion*>(params);
    const int triangle = d->n * (d->n + 1) / 2;
    for (int i = 0; i < d->n; ++i) {
        dydt[i] = 0.0;
        dydt[d->n + triangle + i] = i % 2 == 0 ? 50.0 : -50.0;
    }
    for (int k = 0; k < triangle; ++k)
        dydt[d->n + k] = d->rates[k];
    return GSL_SUCCESS;
}

int calls_of_failing_model = 0;

int failing_model(double, const double[], double[], void*)
{
    ++calls_of_failing_model;
    return GSL_EBADFUNC;
}

model_context record(int system_size, int neq, int npar, double rtol = 1e-10,
                     double atol = 1e-10)
{
    model_context ctx{};
    ctx.system_size = system_size;
    ctx.neq = neq;
    ctx.npar = npar;
    ctx.rtol = rtol;
    ctx.atol = atol;
    return ctx;
}

}  // namespace

// The sampler's settings are the fields of a likelihood record, as the
// exported sample_points reads them; the tests below build records.
namespace tovi {
GslVector sample_points(const double* y0, double t0, double t1, void* params,
                        const model_context& ctx, odeiv_fn f)
{
    const PathSettings settings{ctx.system_size, ctx.neq, ctx.npar, ctx.rtol, ctx.atol};
    return sample_points(y0, t0, t1, params, settings, f);
}
}  // namespace tovi

namespace {

class RandomTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        tovi::rand_end();
        unsetenv("GSL_RNG_TYPE");
        unsetenv("GSL_RNG_SEED");
    }

    void init(std::uint32_t seed) { tovi::rand_init(&seed); }

    // The internal routines expect their caller to hold GSL's handler.
    tovi::GslErrorScope gsl_errors;
};

timeval fixed_clock()
{
    timeval now{};
    now.tv_sec = 1000000000;
    now.tv_usec = 999999;
    return now;
}

TEST(ClockSeed, AddsMicrosecondsToSecondsAndWraps)
{
    struct Case {
        long seconds;
        long microseconds;
        std::uint32_t seed;
    };
    const Case cases[] = {
        {1000000000L, 999999L, 1000999999u},
        {0L, 0L, 0u},
        {4294967295L, 1L, 0u},        // 2^32 - 1 + 1 wraps to 0
        {4294967296L + 5L, 7L, 12u},  // only the low 32 bits of the seconds count
        {1700000000L, 123456L, 1700123456u},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tovi::clock_seed(c.seconds, c.microseconds), c.seed)
            << c.seconds << " s, " << c.microseconds << " us";
}

TEST(SeedFrom, FallsBackToTheClockWithoutTheDevice)
{
    const char* absent = "/nonexistent/tovi/random";
    ASSERT_EQ(std::fopen(absent, "r"), nullptr);
    const std::uint32_t first = tovi::seed_from(absent, fixed_clock);
    const std::uint32_t second = tovi::seed_from(absent, fixed_clock);
    EXPECT_EQ(first, 1000999999u);
    EXPECT_EQ(second, first);
}

TEST(SeedFrom, TakesFourBytesInMachineOrderAndTheClockForAShortFile)
{
    const unsigned char bytes[] = {0x12, 0x34, 0x56, 0x78, 0x9a};
    std::uint32_t expected = 0;
    std::memcpy(&expected, bytes, sizeof expected);

    char path[] = "/tmp/tovi-seed-XXXXXX";
    const int descriptor = mkstemp(path);
    ASSERT_GE(descriptor, 0);
    std::FILE* file = fdopen(descriptor, "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(bytes, 1, sizeof bytes, file), sizeof bytes);
    std::fclose(file);
    EXPECT_EQ(tovi::seed_from(path, fixed_clock), expected);

    // Two bytes are not a seed: the clock decides.
    file = std::fopen(path, "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(bytes, 1, 2, file), 2u);
    std::fclose(file);
    EXPECT_EQ(tovi::seed_from(path, fixed_clock), 1000999999u);
    std::remove(path);
}

TEST_F(RandomTest, SeededStreamIsTheStandardMt19937Sequence)
{
    for (std::uint32_t seed : {1u, 5489u, 20240229u, 4294967295u}) {
        std::mt19937 reference(seed);
        init(seed);
        ASSERT_NE(r, nullptr);
        for (int i = 0; i < 2000; ++i)
            ASSERT_EQ(gsl_rng_get(r), reference()) << "seed " << seed << ", draw " << i;
    }
    // The first output of the reference generator at its default seed.
    init(5489u);
    EXPECT_EQ(gsl_rng_get(r), 3499211612ul);
}

TEST_F(RandomTest, SameSeedGivesIdenticalStreamsAndReinitReplacesTheStream)
{
    init(77u);
    std::vector<unsigned long> first(100);
    for (unsigned long& value : first)
        value = gsl_rng_get(r);

    // A second rand_init without rand_end: the earlier generator is freed
    // (the sanitizer build would report a leak otherwise) and the stream
    // starts over.
    init(77u);
    for (unsigned long expected : first)
        ASSERT_EQ(gsl_rng_get(r), expected);

    init(78u);
    EXPECT_NE(gsl_rng_get(r), first[0]);
}

TEST_F(RandomTest, WithoutASeedTheSystemSeedsTheStream)
{
    tovi::rand_init(nullptr);
    ASSERT_NE(r, nullptr);
    const unsigned long first = gsl_rng_get(r);
    tovi::rand_init(nullptr);
    // Two 32-bit seeds from the random device agree with probability 2^-32.
    EXPECT_NE(gsl_rng_get(r), first);
}

// Silences standard error while it lives: GSL reports its reading of the
// environment there, and lists every generator for an unknown name.
class QuietStderr {
public:
    QuietStderr() : saved_(dup(STDERR_FILENO))
    {
        std::fflush(stderr);
        const int null_device = open("/dev/null", O_WRONLY);
        dup2(null_device, STDERR_FILENO);
        close(null_device);
    }
    ~QuietStderr()
    {
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

private:
    int saved_;
};

TEST_F(RandomTest, EnvironmentChoicesAreOverridden)
{
    // An unknown name goes through GSL's error handler: without the scope
    // held by the fixture it would abort the process.
    for (const char* type : {"ranlux", "taus2", "no-such-generator"}) {
        setenv("GSL_RNG_TYPE", type, 1);
        setenv("GSL_RNG_SEED", "12345", 1);
        {
            QuietStderr quiet;
            init(99u);
        }
        EXPECT_EQ(T, gsl_rng_mt19937) << type;
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(gsl_rng_name(r), "mt19937") << type;
        std::mt19937 reference(99u);
        EXPECT_EQ(gsl_rng_get(r), reference()) << type;
    }
}

TEST_F(RandomTest, RandEndLeavesNoStreamAndMayBeRepeated)
{
    tovi::rand_end();  // before any stream: nothing to do
    init(5u);
    ASSERT_NE(r, nullptr);
    tovi::rand_end();
    EXPECT_EQ(r, nullptr);
    tovi::rand_end();
    EXPECT_EQ(r, nullptr);

    ::rand_init(nullptr);
    EXPECT_NE(r, nullptr);
    ::rand_end();
    ::rand_end();
    EXPECT_EQ(r, nullptr);
}

TEST_F(RandomTest, RmvnormIsMeanPlusCholeskyFactorTimesNormalsInIndexOrder)
{
    struct Case {
        const char* name;
        std::vector<double> mean;
        Matrix var;
        // The factor, where a closed form gives it; otherwise it is computed here.
        Matrix factor;
    };
    const Case cases[] = {
        {"diag(4, 9)", {1.0, 2.0}, {4.0, 0.0, 0.0, 9.0}, {2.0, 0.0, 0.0, 3.0}},
        {"n = 1", {-3.0}, {2.25}, {1.5}},
        {"correlated 3 x 3",
         {0.5, -1.0, 2.0},
         {4.0, 1.8, -1.2, 1.8, 3.0, 0.9, -1.2, 0.9, 2.0},
         {}},
    };
    const std::uint32_t seed = 2718u;
    for (const Case& c : cases) {
        const int n = static_cast<int>(c.mean.size());
        const Matrix factor = c.factor.empty() ? cholesky_lower(c.var, n) : c.factor;
        init(seed);
        tovi::GslVector mean = to_vector(c.mean);
        tovi::GslMatrix var = to_matrix(c.var, n);
        tovi::GslVector out = tovi::make_vector(n);
        tovi::rmvnorm(r, n, mean.get(), var.get(), out.get());

        const std::vector<double> expected = affine(c.mean, factor, reference_normals(seed, n));
        for (int i = 0; i < n; ++i)
            EXPECT_NEAR(gsl_vector_get(out.get(), i), expected[i],
                        1e-13 * (1 + std::abs(expected[i])))
                << c.name << ", entry " << i;
        // The inputs are read only.
        EXPECT_EQ(gsl_matrix_get(var.get(), 0, 0), c.var[0]) << c.name;
        EXPECT_EQ(to_std(mean.get()), c.mean) << c.name;
    }
}

TEST_F(RandomTest, RmvnormSampleMomentsMatchAStatisticalBound)
{
    const int n = 3;
    const int draws = 20000;
    const std::vector<double> mu = {10.0, -5.0, 3.0};
    const Matrix sigma = {4.0, 1.8, -1.2, 1.8, 3.0, 0.9, -1.2, 0.9, 2.0};

    // Five standard errors: of a mean, sqrt(S_ii / draws); of a covariance
    // estimate under normality, sqrt((S_ii S_jj + S_ij^2) / draws).
    auto mean_bound = [&](int i) { return 5.0 * std::sqrt(sigma[i * n + i] / draws); };
    auto cov_bound = [&](int i, int j) {
        return 5.0 * std::sqrt((sigma[i * n + i] * sigma[j * n + j] +
                                sigma[i * n + j] * sigma[i * n + j]) /
                               draws);
    };

    // The bound must be able to see the likely faults: a factor used
    // transposed (L^T z, which is also what the upper triangle of GSL's
    // factor gives) has covariance L^T L, and a forgotten mean shifts by mu.
    const Matrix l = cholesky_lower(sigma, n);
    double worst_transposed = 0.0;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            double ltl = 0.0;
            for (int k = 0; k < n; ++k)
                ltl += l[k * n + i] * l[k * n + j];
            worst_transposed = std::max(worst_transposed,
                                        std::abs(ltl - sigma[i * n + j]) / cov_bound(i, j));
        }
    }
    ASSERT_GT(worst_transposed, 4.0);
    for (int i = 0; i < n; ++i)
        ASSERT_GT(std::abs(mu[i]), 4.0 * mean_bound(i));

    init(31415u);
    tovi::GslVector mean = to_vector(mu);
    tovi::GslMatrix var = to_matrix(sigma, n);
    tovi::GslVector out = tovi::make_vector(n);
    std::vector<double> sum(n, 0.0);
    Matrix cross(n * n, 0.0);
    for (int d = 0; d < draws; ++d) {
        tovi::rmvnorm(r, n, mean.get(), var.get(), out.get());
        for (int i = 0; i < n; ++i) {
            sum[i] += gsl_vector_get(out.get(), i);
            for (int j = 0; j < n; ++j)
                cross[i * n + j] += gsl_vector_get(out.get(), i) * gsl_vector_get(out.get(), j);
        }
    }
    for (int i = 0; i < n; ++i) {
        const double sample_mean = sum[i] / draws;
        EXPECT_NEAR(sample_mean, mu[i], mean_bound(i)) << "mean " << i;
        for (int j = 0; j < n; ++j) {
            const double sample_cov =
                (cross[i * n + j] - draws * (sum[i] / draws) * (sum[j] / draws)) / (draws - 1);
            EXPECT_NEAR(sample_cov, sigma[i * n + j], cov_bound(i, j)) << "cov " << i << j;
        }
    }
}

TEST_F(RandomTest, RmvnormRefusesWhatItCannotDraw)
{
    init(1u);
    tovi::GslVector mean2 = to_vector({0.0, 0.0});
    tovi::GslVector out2 = tovi::make_vector(2);
    tovi::GslVector out3 = tovi::make_vector(3);
    tovi::GslMatrix good = to_matrix({2.0, 0.5, 0.5, 1.0}, 2);
    tovi::GslMatrix indefinite = to_matrix({1.0, 2.0, 2.0, 1.0}, 2);
    tovi::GslMatrix zero = to_matrix({0.0, 0.0, 0.0, 0.0}, 2);

    struct Case {
        const char* name;
        const gsl_rng* stream;
        int n;
        const gsl_matrix* var;
        gsl_vector* out;
        std::string message;
    };
    const Case cases[] = {
        {"no stream", nullptr, 2, good.get(), out2.get(),
         "rmvnorm: the random stream is not initialised; call rand_init first"},
        {"indefinite", r, 2, indefinite.get(), out2.get(),
         "rmvnorm: the covariance is not positive definite (Cholesky factorisation failed)"},
        {"zero", r, 2, zero.get(), out2.get(),
         "rmvnorm: the covariance is not positive definite (Cholesky factorisation failed)"},
        {"n = 0", r, 0, good.get(), out2.get(), "rmvnorm: n must be at least 1, not 0"},
        {"short output", r, 2, good.get(), out3.get(),
         "rmvnorm: n is 2 but the mean has 2 values, the covariance is 2 x 2 and the output "
         "has 3 values"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of([&] { tovi::rmvnorm(c.stream, c.n, mean2.get(), c.var, c.out); }),
                  c.message)
            << c.name;
        EXPECT_EQ(call_ended_with([&] { ::rmvnorm(c.stream, c.n, mean2.get(), c.var, c.out); }),
                  c.message)
            << c.name;
    }
}

TEST_F(RandomTest, SamplePointsDrawsFromTheClosedFormImmigrationDeathMoments)
{
    double k[2] = {2.0, 0.8};
    const double t0 = 0.25, t1 = 1.5;
    const std::uint32_t seed = 4242u;
    for (int system_size : {1, 50, 1000}) {
        const double y0[1] = {0.3 * system_size};
        model_context ctx = record(system_size, 3, 2);
        init(seed);
        tovi::GslVector draw =
            tovi::sample_points(y0, t0, t1, k, ctx, immigration_death);
        ASSERT_EQ(draw->size, 1u);

        // phi(s) = k1/k2 + (phi0 - k1/k2) e^{-k2 s}, V(s) = phi(s) - phi0 e^{-2 k2 s}
        // from V(0) = 0; the counts have mean N phi and variance N V.
        const double s = t1 - t0, phi0 = 0.3, N = system_size;
        const double phi = k[0] / k[1] + (phi0 - k[0] / k[1]) * std::exp(-k[1] * s);
        const double v = phi - phi0 * std::exp(-2.0 * k[1] * s);
        const double z = reference_normals(seed, 1)[0];
        const double expected = N * phi + std::sqrt(N * v) * z;
        EXPECT_NEAR(gsl_vector_get(draw.get(), 0), expected, 1e-7 * N) << "N = " << N;
    }
}

TEST_F(RandomTest, SamplePointsReadsTheCovarianceTriangleRowByRow)
{
    // V grows linearly from zero, so at t1 the counts' covariance is
    // N (t1 - t0) times the rate matrix and their mean is y0. With two
    // species the triangle is state entries 2, 3, 4 as (0,0), (0,1), (1,1);
    // three species tell row order from column order.
    struct Case {
        Diffusion model;
        Matrix rate_matrix;
        std::vector<double> y0;
    };
    const Case cases[] = {
        {{2, {0.9, -0.4, 0.5}}, {0.9, -0.4, -0.4, 0.5}, {120.0, 45.0}},
        {{3, {2.0, 0.3, -0.5, 1.0, 0.2, 0.8}},
         {2.0, 0.3, -0.5, 0.3, 1.0, 0.2, -0.5, 0.2, 0.8},
         {60.0, 30.0, 90.0}},
    };
    const double t0 = 1.0, t1 = 3.0;
    const int system_size = 20;
    const std::uint32_t seed = 17u;
    for (const Case& c : cases) {
        const int n = c.model.n;
        model_context ctx = record(system_size, tovi::lna_neq(n), tovi::lna_neq(n) - n);
        init(seed);
        Diffusion model = c.model;
        tovi::GslVector draw =
            tovi::sample_points(c.y0.data(), t0, t1, &model, ctx, constant_diffusion);
        ASSERT_EQ(draw->size, static_cast<size_t>(n));

        Matrix covariance = c.rate_matrix;
        for (double& entry : covariance)
            entry *= system_size * (t1 - t0);
        const std::vector<double> expected =
            affine(c.y0, cholesky_lower(covariance, n), reference_normals(seed, n));
        for (int i = 0; i < n; ++i)
            EXPECT_NEAR(gsl_vector_get(draw.get(), i), expected[i], 1e-9)
                << n << " species, entry " << i;
    }
}

TEST_F(RandomTest, SamplePointsBoundsAbsoluteErrorsByRtolAndRelativeOnesByAtol)
{
    // Concentrations near 1e6 with rtol = 1e-6 (the absolute bound) and
    // atol = 1e-12 (the relative bound) ask for about 2e-6 per step; the
    // roles swapped would allow about 1 per step.
    double k[2] = {2.0e6, 0.8};
    const double y0[1] = {1.0e6};
    const double t0 = 0.0, t1 = 1.25;
    const std::uint32_t seed = 99u;
    model_context ctx = record(1, 3, 2, 1e-6, 1e-12);
    init(seed);
    tovi::GslVector draw = tovi::sample_points(y0, t0, t1, k, ctx, immigration_death);

    const double s = t1 - t0, phi0 = y0[0];
    const double phi = k[0] / k[1] + (phi0 - k[0] / k[1]) * std::exp(-k[1] * s);
    const double v = phi - phi0 * std::exp(-2.0 * k[1] * s);
    const double expected = phi + std::sqrt(v) * reference_normals(seed, 1)[0];
    EXPECT_NEAR(gsl_vector_get(draw.get(), 0), expected, 1e-4);
}

TEST_F(RandomTest, ExportedSamplePointsHandsOverTheDrawAndRepeatsItForTheSameSeed)
{
    double k[2] = {1.0, 1.0};
    const double y0[1] = {10.0};
    model_context ctx = record(10, 3, 2);
    model_context* handle = &ctx;
    init(8u);
    gsl_vector* first = ::sample_points(y0, 0.0, 1.0, k, 0, &handle,
                                        immigration_death);
    init(8u);
    gsl_vector* second = ::sample_points(y0, 0.0, 1.0, k, 12345, &handle,
                                         immigration_death);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(gsl_vector_get(first, 0), gsl_vector_get(second, 0));
    gsl_vector_free(first);
    gsl_vector_free(second);
}

TEST_F(RandomTest, SamplePointsAfterRandEndIsAnErrorNotAUseOfFreedMemory)
{
    double k[2] = {1.0, 1.0};
    const double y0[1] = {10.0};
    model_context ctx = record(10, 3, 2);
    model_context* handle = &ctx;
    init(3u);
    tovi::rand_end();

    calls_of_failing_model = 0;
    EXPECT_EQ(error_of([&] {
                  tovi::sample_points(y0, 0.0, 1.0, k, ctx, failing_model);
              }),
              not_initialised);
    EXPECT_EQ(calls_of_failing_model, 0);  // refused before integrating
    EXPECT_EQ(call_ended_with([&] {
                  ::sample_points(y0, 0.0, 1.0, k, 0, &handle,
                                  immigration_death);
              }),
              not_initialised);

    // The stream can be set up again afterwards.
    init(3u);
    EXPECT_EQ(tovi::sample_points(y0, 0.0, 1.0, k, ctx, immigration_death)
                  ->size,
              1u);
}

TEST_F(RandomTest, SamplePointsRefusesACovarianceWithoutCholeskyFactor)
{
    double k[2] = {1.0, 1.0};
    const double y0[1] = {10.0};
    model_context ctx = record(10, 3, 2);
    model_context* handle = &ctx;
    init(3u);

    struct Case {
        const char* name;
        double t1;
        odeiv_fn f;
    };
    // No interval, a backward interval, and a model whose every evaluation
    // fails (the integration stops at once and the covariance stays zero).
    const Case cases[] = {
        {"t1 = t0", 2.0, immigration_death},
        {"t1 < t0", 1.0, immigration_death},
        {"failing model", 3.0, failing_model},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of([&] {
                      tovi::sample_points(y0, 2.0, c.t1, k, ctx, c.f);
                  }),
                  not_positive_definite)
            << c.name;
        EXPECT_EQ(call_ended_with([&] {
                      ::sample_points(y0, 2.0, c.t1, k, 0, &handle, c.f);
                  }),
                  not_positive_definite)
            << c.name;
    }
    EXPECT_GT(calls_of_failing_model, 0);
}

TEST_F(RandomTest, SamplePointsRefusesAnInconsistentRecord)
{
    double k[2] = {1.0, 1.0};
    const double y0[2] = {10.0, 10.0};
    init(3u);
    struct Case {
        model_context ctx;
        std::string message;
    };
    const Case cases[] = {
        {record(10, 3, 3),
         "sample_points: neq - npar = 3 - 3 leaves no species; at least 1 is needed"},
        {record(10, 4, 2), "sample_points: 2 species need at least 5 state values, but neq is 4"},
        {record(0, 3, 2), "sample_points: the system size must be positive, not 0"},
        {record(10, 3, 2, 0.0, 1e-8), "sample_points: rtol must be positive, not 0"},
        {record(10, 3, 2, 1e-8, -1.0), "sample_points: atol must be zero or positive, not -1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error_of([&] {
                      tovi::sample_points(y0, 0.0, 1.0, k, c.ctx,
                                          immigration_death);
                  }),
                  c.message);

    EXPECT_EQ(call_ended_with([&] {
                  ::sample_points(y0, 0.0, 1.0, k, 0, nullptr,
                                  immigration_death);
              }),
              "sample_points: the record handle must not be null");
}

}  // namespace
