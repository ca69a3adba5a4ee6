// Query speed over one 2,097,152-row file (512 blocks of 4096 rows, one row a
// second) of four columns, one per codec family: a smooth signal (model
// segments), a few levels (dictionary), two-decimal prices (decimal) and
// noise stored uncompressed. Every query runs over the whole file, the second
// half of it and a one-hour window; downsample takes 1000 instants over the
// whole file; scan copies one hour of rows.
//
// Side by side, plain in-memory loops over the same values, already decoded:
// the mean of the raw column's second half, and copies of its hour of values
// (and of the whole column). After the runs the ratios of the medians are
// printed.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "quorl.h"

namespace {

// 512 blocks of 4096 rows; the fixture writes them one block-sized batch at a time.
constexpr uint32_t kRows = 512 * 4096;
// Row i carries timestamp kT0 + i (see ts_of), so a timestamp minus kT0 is a row index, as
// BM_MeanWhere relies on.
constexpr int64_t kT0 = 1'700'000'000;  // seconds
constexpr int64_t kHour = 3600;
constexpr int kCols = 4;
const char *const kNames[kCols] = {"smooth", "levels", "price", "raw"};
// Indexed like kNames; each sits inside its column's values, e.g. 4.0 between the levels 2.5 and
// 5.0, 100.0 amid prices near 100 and 50.0 in the middle of raw's 0..100.
const double kThreshold[kCols] = {0.0, 4.0, 100.0, 50.0};  // smooth: see BM_MeanWhere
// The numeric values are benchmark arguments and index kRangeNames; main builds result names such
// as "/1" from them, so their order must stay.
enum Range {
    kFull,
    kHalf,
    kOneHour
};
const char *const kRangeNames[] = {"full", "half", "hour"};

// Column 0 is two slow sines, 1 steps every 300 rows through 0, 2.5, 5, 7.5 and 10, 2 a price near
// 100 rounded to cents, 3 uniform 0..100; only columns 2 and 3 draw from rng, so their values
// depend on the order of calls.
double value(int c, uint32_t i, std::mt19937_64 &rng) {
    std::uniform_real_distribution<double> u(0, 1);
    switch (c) {
        case 0: return 50 * std::sin(i * 0.0005) + 20 * std::sin(i * 0.00013);
        case 1: return double((i / 300) % 5) * 2.5;
        case 2: return std::round((100 + std::sin(i * 0.01) * 5 + u(rng)) * 100) / 100;
        default: return u(rng) * 100;
    }
}

int64_t ts_of(uint64_t row) { return kT0 + int64_t(row); }

// The file, its reader and the raw column's values in memory.
struct Fixture {
    std::string path;
    quorl_reader_t reader = nullptr;
    std::vector<double> raw;     // column "raw", as written (stored bit for bit)
    std::vector<double> smooth;  // column "smooth", as written (within 0.01 of its model)

    Fixture() {
        // The process id in the name keeps concurrent runs from sharing a file.
        path = (std::filesystem::temp_directory_path() /
                ("quorl_query_bench_" + std::to_string(::getpid()) + ".qrl"))
                   .string();
        const quorl_coltype_t types[kCols] = {};
        quorl_opts_t opts{};
        opts.epsilon = 0.01;
        // Bit 3 matches "raw" at index 3 of kNames.
        opts.col_skip = 1u << 3;  // "raw" uncompressed
        quorl_writer_t w = quorl_writer_open(path.c_str(), kNames, types, kCols, &opts);
        // Any failure aborts, so no benchmark ever runs over a partial file.
        if (!w) std::abort();
        std::mt19937_64 rng(11);
        raw.resize(kRows);
        smooth.resize(kRows);
        constexpr uint32_t kBatch = 4096;
        // Row-major: value c of row j sits at j * kCols + c, the layout quorl_writer_add_rows is
        // given kCols for.
        std::vector<double> rows(size_t(kBatch) * kCols);
        std::vector<int64_t> ts(kBatch);
        for (uint32_t at = 0; at < kRows; at += kBatch) {
            for (uint32_t j = 0; j < kBatch; ++j) {
                ts[j] = ts_of(at + j);
                for (int c = 0; c < kCols; ++c) rows[size_t(j) * kCols + c] = value(c, at + j, rng);
                // Copies of two columns are kept for the in-memory loops and the smooth threshold.
                smooth[at + j] = rows[size_t(j) * kCols + 0];
                raw[at + j] = rows[size_t(j) * kCols + 3];
            }
            if (quorl_writer_add_rows(w, ts.data(), rows.data(), kBatch, kCols, nullptr) !=
                QUORL_OK)
                std::abort();
        }
        if (quorl_writer_close(w) != QUORL_OK) std::abort();
        reader = quorl_reader_open(path.c_str());
        if (!reader) std::abort();
    }
    ~Fixture() {
        quorl_reader_close(reader);
        std::filesystem::remove(path);
    }
};

Fixture &fx() {
    // Built on first call; main calls fx() before running so the write is never timed.
    static Fixture f;
    return f;
}

// [t0, t1] and the rows it holds. The hour starts mid-block, off the marks.
struct Span {
    int64_t t0, t1;
    uint64_t first, rows;
};
// Half covers rows 1048576..2097151. Hour: first = 1048576 + 1000 = 1049576, 1000 rows into block
// 256, through row 1053175, 3600 rows. Full passes t0 = t1 = 0, which BM_Count checks yields all
// 2097152 rows, so 0 stands for an open end.
Span span(int r) {
    switch (r) {
        case kHalf: return {ts_of(kRows / 2), ts_of(kRows - 1), kRows / 2, kRows / 2};
        case kOneHour: {
            const uint64_t first = kRows / 2 + 1000;
            return {ts_of(first), ts_of(first + kHour - 1), first, kHour};
        }
        default: return {0, 0, 0, kRows};
    }
}

// col -1 leaves the column out of the label; rows/s multiplies the span's rows by the iterations
// and the kIsRate flag divides by elapsed time.
void label(benchmark::State &state, int range, int col, uint64_t rows) {
    state.SetLabel(std::string(kRangeNames[range]) +
                   (col >= 0 ? std::string(" ") + kNames[col] : ""));
    state.counters["rows/s"] =
        benchmark::Counter(double(rows) * double(state.iterations()), benchmark::Counter::kIsRate);
}

using Aggregate = quorl_status_t (*)(quorl_reader_t, const char *, int64_t, int64_t,
                                     quorl_result_t *);

void aggregate(benchmark::State &state, Aggregate q) {
    // Argument 0 picks the range, argument 1 the column; a failing query marks the benchmark as
    // errored rather than aborting.
    const int range = int(state.range(0)), col = int(state.range(1));
    const Span s = span(range);
    quorl_result_t r{};
    for (auto _ : state) {
        if (q(fx().reader, kNames[col], s.t0, s.t1, &r) != QUORL_OK)
            state.SkipWithError("query failed");
        benchmark::DoNotOptimize(r);
    }
    label(state, range, col, s.rows);
}

void BM_Count(benchmark::State &state) {
    const int range = int(state.range(0));
    const Span s = span(range);
    uint64_t n = 0;
    for (auto _ : state) {
        // A count that differs from the span's rows is reported too, not only a failed call.
        if (quorl_query_count(fx().reader, s.t0, s.t1, &n) != QUORL_OK || n != s.rows)
            state.SkipWithError("count failed");
        benchmark::DoNotOptimize(n);
    }
    label(state, range, -1, s.rows);
}
void BM_Mean(benchmark::State &state) { aggregate(state, quorl_query_mean); }
void BM_Min(benchmark::State &state) { aggregate(state, quorl_query_min); }
void BM_Max(benchmark::State &state) { aggregate(state, quorl_query_max); }
void BM_Variance(benchmark::State &state) { aggregate(state, quorl_query_variance); }
void BM_MeanWhere(benchmark::State &state) {
    aggregate(state,
              [](quorl_reader_t r, const char *c, int64_t t0, int64_t t1, quorl_result_t *o) {
                  // The lambda captures nothing, so it converts to the Aggregate pointer; the name
                  // search always ends because names come from kNames.
                  int col = 0;
                  while (std::strcmp(kNames[col], c) != 0) ++col;
                  // The smooth signal drifts: its threshold is its value mid-range.
                  double t = kThreshold[col];
                  if (col == 0) {
                      // A 0 bound stands for the file's end. For the hour, lo = ts_of(1049576) and
                      // hi = ts_of(1053175), so (lo + hi) / 2 - kT0 is row 1051375, whose smooth
                      // value becomes the threshold.
                      const int64_t lo = t0 ? t0 : ts_of(0), hi = t1 ? t1 : ts_of(kRows - 1);
                      t = fx().smooth[size_t((lo + hi) / 2 - kT0)];
                  }
                  return quorl_query_mean_where(r, c, t0, t1, t, QUORL_CMP_GT, o);
              });
}

void BM_Downsample(benchmark::State &state) {
    const int col = int(state.range(0));
    std::vector<double> v(1000);
    std::vector<int64_t> ts(1000);
    for (auto _ : state) {
        // Bounds 0, 0 take the whole file; 1000 points fill both 1000-element buffers.
        if (quorl_query_downsample(fx().reader, kNames[col], 0, 0, 1000, v.data(), ts.data()) !=
            QUORL_OK)
            state.SkipWithError("downsample failed");
        benchmark::DoNotOptimize(v.data());
    }
    label(state, kFull, col, kRows);
}

// One hour of rows with their timestamps: every column, or the raw one alone.
void BM_Scan(benchmark::State &state) {
    // Argument 0 chooses every column (nullptr selection) or raw alone, argument 1 the range; v
    // holds rows times selected columns.
    const bool all = state.range(0) != 0;
    const int range = int(state.range(1));
    const Span s = span(range);
    const char *raw_only[] = {"raw"};
    const uint32_t nsel = all ? kCols : 1;
    std::vector<double> v(size_t(s.rows) * nsel);
    std::vector<int64_t> ts(s.rows);
    uint32_t rows = 0;
    for (auto _ : state) {
        // Capacity is the span's row count; returning fewer rows is also reported as a failure.
        if (quorl_query_scan(fx().reader, all ? nullptr : raw_only, nsel, s.t0, s.t1, v.data(),
                             ts.data(), uint32_t(s.rows), &rows, nullptr) != QUORL_OK ||
            rows != s.rows)
            state.SkipWithError("scan failed");
        benchmark::DoNotOptimize(v.data());
    }
    label(state, range, all ? -1 : 3, s.rows);
    if (all) state.SetLabel(std::string(kRangeNames[range]) + " all columns");
}

void BM_ValueAt(benchmark::State &state) {
    // One value and one e per column; the instant is row 1049810, inside block 256. No label, so
    // no rows/s counter.
    double v[kCols], e[kCols];
    const int64_t t = ts_of(kRows / 2 + 1234);
    for (auto _ : state) {
        if (quorl_query_value_at(fx().reader, nullptr, 0, t, v, e, nullptr) != QUORL_OK)
            state.SkipWithError("value-at failed");
        benchmark::DoNotOptimize(v);
    }
}

// ---- in-memory comparisons over the decoded values ---------------------------------

// Mean with eight running partial sums, as a vectorised library sums.
double mean_of(const double *v, size_t n) {
    // Remainder rows go into s[0]; the sums are combined pairwise. 3600 and 1048576 are multiples
    // of 8, so the tail loop does no work for the spans used here.
    double s[8] = {};
    const size_t whole = n / 8 * 8;
    for (size_t i = 0; i < whole; i += 8)
        for (int k = 0; k < 8; ++k) s[k] += v[i + size_t(k)];
    for (size_t i = whole; i < n; ++i) s[0] += v[i];
    return (((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]))) / double(n);
}

void BM_MemoryMean(benchmark::State &state) {
    const Span s = span(int(state.range(0)));
    // Points at the span's first row in the copy of raw, e.g. row 1048576 for the half.
    const double *v = fx().raw.data() + s.first;
    for (auto _ : state) benchmark::DoNotOptimize(mean_of(v, s.rows));
    label(state, int(state.range(0)), 3, s.rows);
}

// Two passes, mean then squared deviations, each with eight partial sums.
double variance_of(const double *v, size_t n) {
    // Population variance: divides by n, not n - 1.
    const double m = mean_of(v, n);
    double s[8] = {};
    const size_t whole = n / 8 * 8;
    for (size_t i = 0; i < whole; i += 8)
        for (int k = 0; k < 8; ++k) {
            const double d = v[i + size_t(k)] - m;
            s[k] += d * d;
        }
    for (size_t i = whole; i < n; ++i) s[0] += (v[i] - m) * (v[i] - m);
    return (((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]))) / double(n);
}

// Mean of the values above t, without branches.
double mean_above(const double *v, size_t n, double t) {
    double s[8] = {}, c[8] = {};
    const size_t whole = n / 8 * 8;
    for (size_t i = 0; i < whole; i += 8)
        for (int k = 0; k < 8; ++k) {
            const double x = v[i + size_t(k)];
            // Select instead of branch; the count is kept in doubles so both accumulators have the
            // same width.
            s[k] += x > t ? x : 0.0;
            c[k] += x > t ? 1.0 : 0.0;
        }
    for (size_t i = whole; i < n; ++i)
        if (v[i] > t) s[0] += v[i], c[0] += 1.0;
    double S = 0, C = 0;
    for (int k = 0; k < 8; ++k) S += s[k], C += c[k];
    return S / C;
}

void BM_MemoryVariance(benchmark::State &state) {
    // Whole smooth column, the counterpart of BM_Variance/0/0 in main's ratios.
    for (auto _ : state) benchmark::DoNotOptimize(variance_of(fx().smooth.data(), kRows));
    label(state, kFull, 0, kRows);
}

void BM_MemoryMeanWhere(benchmark::State &state) {
    const double t = fx().smooth[kRows / 2];  // as the query over the whole file takes it
    // The counterpart, in main's ratios, of BM_MeanWhere over the whole file on column 0.
    for (auto _ : state) benchmark::DoNotOptimize(mean_above(fx().smooth.data(), kRows, t));
    label(state, kFull, 0, kRows);
}

void BM_MemoryCopy(benchmark::State &state) {
    const Span s = span(int(state.range(0)));
    std::vector<double> out(s.rows);
    const double *v = fx().raw.data() + s.first;
    for (auto _ : state) {
        // ClobberMemory keeps the copy from being dropped, since out is never read.
        std::memcpy(out.data(), v, s.rows * sizeof(double));
        benchmark::ClobberMemory();
    }
    label(state, int(state.range(0)), 3, s.rows);
}

// DenseRange gives ranges 0, 1 and 2; each ArgsProduct below runs 3 ranges times 4 columns, 12
// cases.
BENCHMARK(BM_Count)->DenseRange(kFull, kOneHour);
BENCHMARK(BM_Mean)->ArgsProduct({{kFull, kHalf, kOneHour}, {0, 1, 2, 3}});
BENCHMARK(BM_Min)->ArgsProduct({{kFull, kHalf, kOneHour}, {0, 1, 2, 3}});
BENCHMARK(BM_Max)->ArgsProduct({{kFull, kHalf, kOneHour}, {0, 1, 2, 3}});
BENCHMARK(BM_Variance)->ArgsProduct({{kFull, kHalf, kOneHour}, {0, 1, 2, 3}});
BENCHMARK(BM_MeanWhere)->ArgsProduct({{kFull, kHalf, kOneHour}, {0, 1, 2, 3}});
BENCHMARK(BM_Downsample)->DenseRange(0, 3);
// All columns for the hour, then raw alone for the hour and the whole file, the last two feeding
// main's ratios.
BENCHMARK(BM_Scan)
    ->Args({1, kOneHour})
    ->Args({0, kOneHour})
    ->Args({0, kFull})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ValueAt);
BENCHMARK(BM_MemoryMean)->Arg(kHalf)->Arg(kFull);
BENCHMARK(BM_MemoryCopy)->Arg(kOneHour)->Arg(kFull);
BENCHMARK(BM_MemoryVariance);
BENCHMARK(BM_MemoryMeanWhere);

// Keeps the median (or, without repetitions, the only) real time of each
// benchmark so the ratios can be printed after the runs.
class RatioReporter : public benchmark::ConsoleReporter {
   public:
    explicit RatioReporter(OutputOptions o) : ConsoleReporter(o) {}
    // Nanoseconds per result name, e.g. "BM_Mean/1/3" for arguments 1 and 3.
    std::map<std::string, double> ns;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            // A median replaces any earlier entry; a plain iteration run is kept only if nothing
            // is stored yet, which covers runs without repetitions.
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (median || r.run_type == Run::RT_Iteration) {
                std::string name = r.run_name.function_name + "/" + r.run_name.args;
                if (median || !ns.count(name))
                    ns[name] = r.GetAdjustedRealTime() * to_ns(r.time_unit);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    static double to_ns(benchmark::TimeUnit u) {
        switch (u) {
            case benchmark::kSecond: return 1e9;
            case benchmark::kMillisecond: return 1e6;
            case benchmark::kMicrosecond: return 1e3;
            default: return 1.0;
        }
    }
    void ratio(const char *what, const std::string &quorl, const std::string &memory) const {
        auto a = ns.find(quorl), b = ns.find(memory);
        // A comparison whose runs were filtered out prints nothing.
        if (a == ns.end() || b == ns.end()) return;
        // The ratio is memory over quorl: 2.0 means quorl takes half the time, 0.5 twice the time.
        std::printf("%-58s quorl %12.1f ns  memory %12.1f ns  speed ratio %.3f\n", what, a->second,
                    b->second, b->second / a->second);
    }
};

}  // namespace

int main(int argc, char **argv) {
    // Medians of five repetitions unless the caller says otherwise.
    std::vector<char *> args(argv, argv + argc);
    // Both strings live until main returns, so the pointers pushed into args stay valid; data()
    // gives the non-const char* that Initialize takes.
    std::string reps = "--benchmark_repetitions=5", agg = "--benchmark_report_aggregates_only=true";
    bool given = false;
    for (int i = 1; i < argc; ++i)
        given |= std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    if (!given) {
        args.push_back(reps.data());
        args.push_back(agg.data());
    }
    int n = int(args.size());
    // Initialize removes the flags it recognises and lowers n, so anything left is unknown.
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
    fx();  // write the file before any timing
    RatioReporter rep(::isatty(::fileno(stdout)) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                 : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&rep);
    std::printf(
        "\nSpeed of quorl relative to a plain loop over the decoded values in memory "
        "(1 = as fast; medians of this run):\n");
    // Suffixes "/1", "/2" and "/0" come from the Range values, e.g. "BM_Mean/1/3" is mean, half,
    // raw.
    const std::string half = "/" + std::to_string(kHalf), hour = "/" + std::to_string(kOneHour),
                      full = "/" + std::to_string(kFull);
    rep.ratio("mean, raw column, second half", "BM_Mean" + half + "/3", "BM_MemoryMean" + half);
    rep.ratio("scan, raw column, one hour (vs copying it)", "BM_Scan/0" + hour,
              "BM_MemoryCopy" + hour);
    rep.ratio("scan, raw column, whole file (vs copying it)", "BM_Scan/0" + full,
              "BM_MemoryCopy" + full);
    // Benchmarks without arguments are stored with an empty args part, hence the trailing slash.
    rep.ratio("variance, model column, whole file", "BM_Variance" + full + "/0",
              "BM_MemoryVariance/");
    rep.ratio("mean_where (GT), model column, whole file", "BM_MeanWhere" + full + "/0",
              "BM_MemoryMeanWhere/");
    benchmark::Shutdown();
    return 0;
}
