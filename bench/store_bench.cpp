// The tiered store: pushing 2,097,152 rows of four columns with a query every
// 4096 pushes, and a query after every push; rows per second and the peak
// resident memory beside the configured warm-tier budget.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <vector>

#include "quorl.h"

namespace {

constexpr uint32_t kRows = 512 * 4096;

const std::vector<double> &rows() {
    static const std::vector<double> v = [] {
        std::vector<double> r(size_t(kRows) * 4);
        for (uint32_t i = 0; i < kRows; ++i) {
            r[4 * size_t(i)] = 0.25 * i;
            r[4 * size_t(i) + 1] = std::sin(i * 0.002) * 50;
            r[4 * size_t(i) + 2] = double((i / 300) % 5);
            r[4 * size_t(i) + 3] = std::round((100 + std::sin(i * 0.01) * 5) * 100) / 100;
        }
        return r;
    }();
    return v;
}

double peak_rss_mib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_maxrss) / 1024.0;
}

// Arg 0: pushes between queries; arg 1: rows pushed.
void BM_StorePush(benchmark::State &state) {
    const uint32_t every = uint32_t(state.range(0)), n = uint32_t(state.range(1));
    const char *names[] = {"ramp", "sine", "steps", "price"};
    const quorl_coltype_t types[4] = {};
    quorl_store_opts_t opts{};
    opts.epsilon_b = 0.01;
    const auto &v = rows();
    for (auto _ : state) {
        quorl_store_t s = quorl_store_create(names, types, 4, &opts);
        quorl_result_t r;
        for (uint32_t i = 0; i < n; ++i) {
            quorl_store_push(s, int64_t(i) + 1, &v[4 * size_t(i)], 4);
            if ((i + 1) % every == 0) quorl_store_query_mean(s, "sine", 0, 0, &r);
        }
        benchmark::DoNotOptimize(r);
        quorl_store_close(s);
    }
    state.counters["rows/s"] =
        benchmark::Counter(double(n) * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["peak_rss_MiB"] = peak_rss_mib();
    state.counters["warm_budget_MiB"] = 16;
}
BENCHMARK(BM_StorePush)
    ->Args({4096, kRows})
    ->Args({1, 100000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
