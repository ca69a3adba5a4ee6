// Fuzz target: round trip through the writer and the reader. The fuzzer picks
// the columns, their value shapes, the options and the timestamps; the rows
// are written by the ordinary writer into a memory sink, the image is parsed
// back, and then:
//   - the full count is exact, and so is the count of any range when the
//     timestamps increase;
//   - a scan returns every row, its timestamp exactly and each value within
//     the column's reported error bound (NaN as NaN, infinities exactly);
//   - mean, minimum and maximum over the whole range and over a sub-range lie
//     within their reported error bound of the true answer (columns of
//     moderate finite values);
//   - every other query runs without fault.
//
// Input: u8 columns-1 | f64 epsilon | u8 skip mask | u16 rows | i64 t0 |
// u8 step kind | per column: u8 shape, u8 column-epsilon kind | u64 seed |
// i64 range pair.
#include "common.h"
#include "format/format.h"

namespace {

struct rng {
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    double unit() { return double(next() >> 11) * 0x1p-53; }
};

enum shape {
    CONSTANT,
    RAMP,
    FEW,
    DECIMAL,
    NOISE,
    CURVE,
    SPECIAL,
    HUGE,
    kShapes
};

double value(shape sh, uint32_t i, rng &g) {
    switch (sh) {
        case CONSTANT: return 42.5;
        case RAMP: return 0.25 * i - 100.0;
        case FEW: return double(g.next() % 5) * 1.5;
        case DECIMAL: return double(int64_t(g.next() % 200000) - 100000) / 100.0;
        case NOISE: return g.unit() * 1000.0 - 500.0;
        case CURVE: {
            const double t = i / 512.0;
            return t * t * t - 3.0 * t + (g.unit() - 0.5) * 1e-4;
        }
        case SPECIAL: {
            const uint64_t k = g.next() % 8;
            return k == 0 ? NAN : k == 1 ? INFINITY : k == 2 ? -INFINITY : k == 3 ? -0.0 : g.unit();
        }
        default: return (g.unit() - 0.5) * 1e300;
    }
}

bool moderate(const std::vector<double> &col) {
    for (double x : col)
        if (!std::isfinite(x) || std::fabs(x) > 1e12) return false;
    return true;
}

// |got - want| within bound, with room for the rounding of a sum of n values.
bool near(double got, double want, double bound, double scale) {
    return std::fabs(got - want) <= bound + 1e-9 * scale + 1e-12;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::cursor in{data, size};
    const uint32_t ncols = 1 + in.u8() % 4;
    quorl_opts_t opts{};
    opts.epsilon = in.f64();
    if (!std::isfinite(opts.epsilon) || opts.epsilon < 0 || opts.epsilon > 1e3) opts.epsilon = 0;
    opts.col_skip = in.u8();
    const uint32_t n = in.u16() % 9000;
    int64_t t = in.i64();
    const uint8_t step_kind = in.u8();
    shape shapes[4];
    for (uint32_t c = 0; c < ncols; ++c) {
        shapes[c] = static_cast<shape>(in.u8() % kShapes);
        const uint8_t ek = in.u8();
        opts.col_epsilon[c] = ek % 3 == 0 ? 0.0 : ek % 3 == 1 ? 0.01 : 5.0;
    }
    rng g{in.u64()};
    const bool increasing = (step_kind & 3) != 3;
    std::vector<int64_t> ts(n);
    std::vector<std::vector<double>> cols(ncols, std::vector<double>(n));
    std::vector<double> row(ncols);
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t step = increasing ? 1 + (step_kind & 3) * (g.next() % 1000) : g.next();
        t = static_cast<int64_t>(uint64_t(t) + (i ? step : 0));
        ts[i] = t;
        for (uint32_t c = 0; c < ncols; ++c) cols[c][i] = value(shapes[c], i, g);
    }
    if (increasing && n > 1 && ts[n - 1] < ts[0]) return 0;  // wrapped: not increasing

    quorl_test_fail_alloc_after(-1, false);
    quorl_writer *w = quorl_writer_alloc(ncols);
    FUZZ_CHECK(w);
    quorl_column_desc_t desc[4] = {};
    for (uint32_t c = 0; c < ncols; ++c) desc[c].name[0] = char('a' + c);
    const size_t cap = size_t(n) * (12 * ncols + 12) + (1 << 16);
    std::vector<uint8_t> image(cap);
    quorl_membuf_t mb{image.data(), cap, 0, 0};
    FUZZ_CHECK(quorl_writer_init(w, desc, ncols, &opts, quorl_mem_write, &mb) == QUORL_OK);
    for (uint32_t i = 0; i < n; ++i) {
        for (uint32_t c = 0; c < ncols; ++c) row[c] = cols[c][i];
        FUZZ_CHECK(quorl_writer_add_row(w, ts[i], row.data(), ncols) == QUORL_OK);
    }
    FUZZ_CHECK(quorl_writer_finish(w) == QUORL_OK);
    quorl_writer_free(w);

    {
        fuzz::mem_reader m(image.data(), mb.length);
        FUZZ_CHECK(m.ok());
        quorl_reader_t rd = m.r;
        uint64_t count = 0;
        const quorl_status_t cst = quorl_query_count(rd, 0, 0, &count);
        FUZZ_CHECK(cst == QUORL_OK ? count == n : (n == 0 && cst == QUORL_ERR_NOTFOUND));

        // A sub-range, by rows when the timestamps increase.
        const uint32_t a = n ? uint32_t(in.u64() % n) : 0, b = n ? uint32_t(in.u64() % n) : 0;
        const uint32_t r0 = std::min(a, b), r1 = std::max(a, b);
        const int64_t t0 = n ? ts[r0] : 0, t1 = n ? ts[r1] : 0;
        const bool ranged = n && increasing && t0 != 0 && t1 != 0;
        if (ranged) {
            FUZZ_CHECK(quorl_query_count(rd, t0, t1, &count) == QUORL_OK);
            FUZZ_CHECK(count == uint64_t(r1) - r0 + 1);
        }

        if (n) {
            std::vector<double> v(size_t(n) * ncols);
            std::vector<int64_t> got_ts(n);
            uint32_t rows = 0, nsel = 0;
            FUZZ_CHECK(quorl_query_scan(rd, nullptr, 0, 0, 0, v.data(), got_ts.data(), n, &rows,
                                        &nsel) == QUORL_OK);
            FUZZ_CHECK(rows == n && nsel == ncols && got_ts == ts);
            for (uint32_t c = 0; c < ncols; ++c) {
                const double bound = rd->loader.col_error_bound[c];
                for (uint32_t i = 0; i < n; ++i) {
                    const double want = cols[c][i], got = v[size_t(i) * ncols + c];
                    const bool ok = std::isnan(want) ? std::isnan(got)
                                    : !std::isfinite(want)
                                        ? got == want
                                        : near(got, want, bound, std::fabs(want));
                    if (!ok) {
                        std::fprintf(stderr, "column %u row %u: %.17g read as %.17g (bound %g)\n",
                                     c, i, want, got, bound);
                        std::abort();
                    }
                }
            }
        }

        for (uint32_t c = 0; c < ncols && n; ++c) {
            if (!moderate(cols[c])) continue;
            const char name[2] = {char('a' + c), 0};
            const uint32_t lo_row[2] = {0, r0}, hi_row[2] = {n - 1, r1};
            for (int pass = 0; pass < (ranged ? 2 : 1); ++pass) {
                const int64_t q0 = pass ? t0 : 0, q1 = pass ? t1 : 0;
                double sum = 0, mn = INFINITY, mx = -INFINITY, scale = 0;
                for (uint32_t i = lo_row[pass]; i <= hi_row[pass]; ++i) {
                    const double x = cols[c][i];
                    sum += x;
                    mn = std::fmin(mn, x);
                    mx = std::fmax(mx, x);
                    scale = std::fmax(scale, std::fabs(x));
                }
                const double rows_in = double(hi_row[pass] - lo_row[pass] + 1);
                quorl_result_t r;
                FUZZ_CHECK(quorl_query_mean(rd, name, q0, q1, &r) == QUORL_OK);
                FUZZ_CHECK(r.rows_scanned == uint64_t(rows_in));
                FUZZ_CHECK(near(r.value, sum / rows_in, r.error_bound, scale));
                FUZZ_CHECK(quorl_query_min(rd, name, q0, q1, &r) == QUORL_OK);
                FUZZ_CHECK(near(r.value, mn, r.error_bound, scale));
                FUZZ_CHECK(quorl_query_max(rd, name, q0, q1, &r) == QUORL_OK);
                FUZZ_CHECK(near(r.value, mx, r.error_bound, scale));
            }
        }
        for (uint32_t c = 0; c < ncols; ++c) {
            const char name[2] = {char('a' + c), 0};
            fuzz::run_queries(rd, name, t0, t1, 1.0, 5, 8);
        }
    }
    fuzz::check_allocations(SIZE_MAX);
    return 0;
}
