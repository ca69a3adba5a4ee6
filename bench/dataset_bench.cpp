// Datasets: a series of 50,000,000 rows of four columns (one reading a
// second) written across segments, then opened and queried, beside one file
// of 2,097,152 rows; commits per 1,000 rows and per row; the store over a
// dataset; opening 1,000 segments. One-shot figures, medians where a query
// is repeated; writes a Markdown section (first argument, default
// build-bench/dataset_bench.md) that bench/compare.py puts into RESULTS.md.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "quorl.h"

namespace fs = std::filesystem;

namespace {

using clock_type = std::chrono::steady_clock;
// 512 blocks of 4096 rows, or 2,097,152 rows. write_file writes them in 32 batches of 65,536, so
// it never needs a short last batch.
constexpr uint64_t kFileRows = 512 * 4096;
constexpr uint32_t kCols = 4;
// The four column names are shared by the file, the datasets and the stores. kTypes is
// value-initialised, so every column gets the type whose value is zero.
const char *kNames[kCols] = {"ramp", "sine", "steps", "price"};
const quorl_coltype_t kTypes[kCols] = {};

double seconds_since(clock_type::time_point t) {
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

// Rows first .. first + n - 1: timestamp first + i + 1 (seconds), four columns.
void make_rows(uint64_t first, uint64_t n, std::vector<int64_t> &ts, std::vector<double> &v) {
    // The resize keeps the buffers' capacity across calls, so reusing them for each batch does not
    // reallocate. Row i gets timestamp i + 1, so row 0 is at second 1.
    ts.resize(n);
    v.resize(n * kCols);
    for (uint64_t k = 0; k < n; ++k) {
        const uint64_t i = first + k;
        ts[k] = int64_t(i) + 1;
        // A ramp in quarter steps that wraps every million rows: i = 1,000,004 gives 1.0.
        v[kCols * k] = 0.25 * double(i % 1000000);
        v[kCols * k + 1] = std::sin(double(i) * 0.002) * 50;
        // A level that changes every 300 rows and cycles through 0 to 4: i = 1,499 gives 4, and i
        // = 1,500 gives 0.
        v[kCols * k + 2] = double((i / 300) % 5);
        v[kCols * k + 3] = std::round((100 + std::sin(double(i) * 0.01) * 5) * 100) / 100;
    }
}

// The second field of /proc/self/statm is the resident page count, which is multiplied by the page
// size. If the file cannot be read, both counts stay 0.
double rss_mib() {
    std::ifstream f("/proc/self/statm");
    long pages_total = 0, pages_res = 0;
    f >> pages_total >> pages_res;
    return double(pages_res) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// directory_iterator does not recurse, so only regular files at the directory's top level are
// summed. It throws if the directory is missing.
uint64_t dir_bytes(const std::string &dir) {
    uint64_t n = 0;
    for (const auto &e : fs::directory_iterator(dir))
        if (e.is_regular_file()) n += e.file_size();
    return n;
}

// Each call gets its repetition index r. After sorting, t[size / 2] is the middle value: index 50
// of 101, or index 2 of 5. reps must be positive.
template <class F>
double median_us(int reps, F &&f) {
    std::vector<double> t;
    for (int r = 0; r < reps; ++r) {
        const auto s = clock_type::now();
        f(r);
        t.push_back(seconds_since(s) * 1e6);
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// One epsilon for both the file and the dataset writers, so that their rows in the table compare
// like with like.
quorl_opts_t options() {
    quorl_opts_t o{};
    o.epsilon = 0.01;
    return o;
}

// Writes `rows` rows into a dataset in batches of 65,536; rows per second.
double write_dataset(const std::string &dir, uint64_t rows, uint64_t seg_rows = 0) {
    // Clearing the directory lets a rerun, or a reused name, start from an empty dataset.
    fs::remove_all(dir);
    const quorl_opts_t o = options();
    quorl_dataset_opts_t d{};
    d.size = sizeof d;
    // 0 leaves the segment size to the library. main passes 4096 to get one block per segment.
    d.segment_rows = seg_rows;
    std::vector<int64_t> ts;
    std::vector<double> v;
    double busy = 0;
    quorl_dataset_t ds = quorl_dataset_create(dir.c_str(), kNames, kTypes, kCols, &o, nullptr, &d);
    // Only add_rows and close are timed, not the row generation. For 50,000,000 rows there are 762
    // full batches and then one of 61,568 rows.
    for (uint64_t at = 0; at < rows; at += 65536) {
        const uint64_t n = std::min<uint64_t>(65536, rows - at);
        make_rows(at, n, ts, v);
        const auto s = clock_type::now();
        quorl_dataset_add_rows(ds, ts.data(), v.data(), n, kCols, nullptr);
        busy += seconds_since(s);
    }
    // Close is timed as well, since it ends the write and belongs in the rate.
    const auto s = clock_type::now();
    quorl_dataset_close(ds);
    busy += seconds_since(s);
    return double(rows) / busy;
}

double write_file(const std::string &path) {
    const quorl_opts_t o = options();
    std::vector<int64_t> ts;
    std::vector<double> v;
    double busy = 0;
    quorl_writer_t w = quorl_writer_open(path.c_str(), kNames, kTypes, kCols, &o);
    for (uint64_t at = 0; at < kFileRows; at += 65536) {
        make_rows(at, 65536, ts, v);
        const auto s = clock_type::now();
        quorl_writer_add_rows(w, ts.data(), v.data(), 65536, kCols, nullptr);
        busy += seconds_since(s);
    }
    const auto s = clock_type::now();
    quorl_writer_close(w);
    busy += seconds_since(s);
    return double(kFileRows) / busy;
}

struct query_times {
    double count, mean, min, max, hour_mean;
};

// The bounds 0, 0 are the ones the table reports as full-range queries. Each figure is the median
// of 101 calls.
query_times time_queries(quorl_reader_t r, uint64_t rows) {
    query_times q{};
    uint64_t n = 0;
    quorl_result_t res{};
    q.count = median_us(101, [&](int) { quorl_query_count(r, 0, 0, &n); });
    q.mean = median_us(101, [&](int) { quorl_query_mean(r, "sine", 0, 0, &res); });
    q.min = median_us(101, [&](int) { quorl_query_min(r, "sine", 0, 0, &res); });
    q.max = median_us(101, [&](int) { quorl_query_max(r, "sine", 0, 0, &res); });
    // The seed is fixed, so the dataset and the file draw the same random sequence. Reduced modulo
    // different row counts, though, it gives different starts.
    std::mt19937_64 rng(7);
    q.hour_mean = median_us(101, [&](int) {
        // t0 lies in [1, rows − 3600], so t0 .. t0 + 3599 covers exactly 3600 rows, ending no
        // later than timestamp rows − 1. rows must exceed 3600, or the unsigned subtraction wraps.
        const int64_t t0 = int64_t(rng() % (rows - 3600)) + 1;
        quorl_query_mean(r, "sine", t0, t0 + 3599, &res);
    });
    return q;
}

// Pushes `rows` rows one at a time into a store over a dataset; every
// `every` rows a sync and a query (every 0: a query after every push, no
// sync). Rows per second.
double store_push(const std::string &dir, uint64_t rows, uint64_t every, bool on_dataset) {
    fs::remove_all(dir);
    quorl_store_opts_t o{};
    o.epsilon_b = 0.01;
    // Passed only when on_dataset is set. A null pointer gives the store without a dataset, which
    // main times as the memory store.
    quorl_store_ext_t ext{sizeof ext, 0, dir.c_str(), 0};
    quorl_store_t s =
        quorl_store_create_ext(kNames, kTypes, kCols, &o, on_dataset ? &ext : nullptr);
    std::vector<int64_t> ts;
    std::vector<double> v;
    // All rows are generated before the clock starts, so only pushes, syncs, queries and close are
    // timed.
    make_rows(0, rows, ts, v);
    quorl_result_t r{};
    const auto t = clock_type::now();
    for (uint64_t i = 0; i < rows; ++i) {
        quorl_store_push(s, ts[i], &v[kCols * i], kCols);
        if (every == 0) {
            quorl_store_query_mean(s, "sine", 0, 0, &r);
        } else if ((i + 1) % every == 0) {
            quorl_store_sync(s);
            quorl_store_query_mean(s, "sine", 0, 0, &r);
        }
    }
    quorl_store_close(s);
    return double(rows) / seconds_since(t);
}

// Each add of `every` rows is followed by a commit. ts and v are indexed up to at + every, so rows
// must be a multiple of every. main's pairs (500,000 by 1,000 and 20,000 by 1) are.
double commit_rate(const std::string &dir, uint64_t rows, uint64_t every) {
    fs::remove_all(dir);
    const quorl_opts_t o = options();
    quorl_dataset_t ds =
        quorl_dataset_create(dir.c_str(), kNames, kTypes, kCols, &o, nullptr, nullptr);
    std::vector<int64_t> ts;
    std::vector<double> v;
    make_rows(0, rows, ts, v);
    const auto t = clock_type::now();
    for (uint64_t at = 0; at < rows; at += every) {
        quorl_dataset_add_rows(ds, &ts[at], &v[kCols * at], every, kCols, nullptr);
        quorl_dataset_commit(ds);
    }
    quorl_dataset_close(ds);
    return double(rows) / seconds_since(t);
}

// Fixed-point formatting with the given number of decimals.
std::string fmt(double x, int digits = 1) {
    char b[64];
    std::snprintf(b, sizeof b, "%.*f", digits, x);
    return b;
}

// 12,345,678 gives "12.35 M".
std::string millions(double x) { return fmt(x / 1e6, 2) + " M"; }

}  // namespace

int main(int argc, char **argv) {
    const std::string out = argc > 1 ? argv[1] : "build-bench/dataset_bench.md";
    // An optional second argument overrides the row count.
    const uint64_t rows = argc > 2 ? std::stoull(argv[2]) : 50000000ull;
    const std::string tmp =
        (fs::temp_directory_path() / ("quorl-dsbench-" + std::to_string(getpid()))).string();
    fs::create_directories(tmp);
    const std::string file = tmp + "/one.qrl", dir = tmp + "/series";
    std::vector<std::string> md;
    auto line = [&](const std::string &s) {
        md.push_back(s);
        std::printf("%s\n", s.c_str());
        std::fflush(stdout);
    };

    const double file_rate = write_file(file);
    const double ds_rate = write_dataset(dir, rows);
    quorl_dataset_info_t info{};
    // num_segments feeds the description, and num_blocks feeds the index estimate below.
    quorl_dataset_inspect(dir.c_str(), &info);

    // Open time: the median of 5 opens, all held, so that the memory each
    // takes is the growth of the resident set over the five, a fifth each.
    std::vector<quorl_reader_t> held;
    const double rss_before = rss_mib();
    const double open_us =
        median_us(5, [&](int) { held.push_back(quorl_dataset_reader_open(dir.c_str())); });
    // Resident growth over five held readers, divided by five. A growth of 10 MiB reads as 2 MiB
    // per reader.
    const double reader_mib = (rss_mib() - rss_before) / 5;
    // Only held[0] stays open, and it serves the dataset queries.
    for (size_t k = 1; k < held.size(); ++k) quorl_reader_close(held[k]);
    quorl_reader_t r = held[0];
    const query_times dq = time_queries(r, rows);
    quorl_reader_close(r);
    quorl_reader_t f = quorl_reader_open(file.c_str());
    const query_times fq = time_queries(f, kFileRows);
    quorl_reader_close(f);
    // 32 + 36 × 4 = 176 bytes per block. For 12,208 blocks that is 2,148,608 bytes, about 2.05
    // MiB.
    const uint64_t index_bytes =
        uint64_t(info.num_blocks) * (32 + 36 * kCols);  // on-disk index of every segment

    // 1,000 segments of one block each.
    const std::string many = tmp + "/many";
    // 1,000 × 4096 rows with 4096-row segments gives 1,000 segments of one block each.
    write_dataset(many, 1000ull * 4096, 4096);
    std::vector<quorl_reader_t> many_held;
    const double many_before = rss_mib();
    const double many_us =
        median_us(5, [&](int) { many_held.push_back(quorl_dataset_reader_open(many.c_str())); });
    const double many_mib = (rss_mib() - many_before) / 5;
    for (quorl_reader_t h : many_held) quorl_reader_close(h);

    // 500 commits of 1,000 rows, against 20,000 commits of one row each.
    const double c1000 = commit_rate(tmp + "/c1000", 500000, 1000);
    const double c1 = commit_rate(tmp + "/c1", 20000, 1);
    // 4,194,304 rows pushed to the store. A plain dataset of the same rows is written next, so
    // their on-disk sizes can be compared.
    const uint64_t store_rows = 2 * kFileRows;
    const double store_rate = store_push(tmp + "/store", store_rows, 1000, true);
    const uint64_t store_bytes = dir_bytes(tmp + "/store");
    write_dataset(tmp + "/plain", store_rows);
    const uint64_t plain_bytes = dir_bytes(tmp + "/plain");
    const double each_ds = store_push(tmp + "/each", 100000, 0, true);
    const double each_mem = store_push(tmp + "/each-mem", 100000, 0, false);

    line("## Datasets of many files");
    line("");
    line("`bench/dataset_bench.cpp`: " + std::to_string(rows) +
         " rows of four columns (ramp, sine, "
         "steps, price; one row a second; ε = 0.01) in " +
         std::to_string(info.num_segments) +
         " segments of at most 2,097,152 rows, beside one file of 2,097,152 rows of the same "
         "columns. Query times are medians of 101 calls from C.");
    line("");
    line("| figure | dataset | one file | ratio | target |");
    line("|---|---|---|---|---|");
    line("| write (rows/s) | " + millions(ds_rate) + " | " + millions(file_rate) + " | " +
         fmt(ds_rate / file_rate, 2) + " | ≥ 0.90 |");
    line("| full-range count (µs) | " + fmt(dq.count, 2) + " | " + fmt(fq.count, 2) + " | " +
         fmt(dq.count / fq.count, 1) + " | < 100 µs |");
    line("| full-range mean (µs) | " + fmt(dq.mean, 1) + " | " + fmt(fq.mean, 1) + " | " +
         fmt(dq.mean / fq.mean, 1) + " | < 100 µs |");
    line("| full-range min (µs) | " + fmt(dq.min, 1) + " | " + fmt(fq.min, 1) + " | " +
         fmt(dq.min / fq.min, 1) + " | < 100 µs |");
    line("| full-range max (µs) | " + fmt(dq.max, 1) + " | " + fmt(fq.max, 1) + " | " +
         fmt(dq.max / fq.max, 1) + " | < 100 µs |");
    line("| one-hour bounded mean (µs) | " + fmt(dq.hour_mean, 1) + " | " + fmt(fq.hour_mean, 1) +
         " | " + fmt(dq.hour_mean / fq.hour_mean, 2) + " | ≤ 2 |");
    line("| reader open (ms) | " + fmt(open_us / 1000, 1) + " | | | |");
    line("| reader memory (MiB) | " + fmt(reader_mib, 2) + " | | | ≤ " +
         fmt(double(index_bytes) / 1048576.0 + 0.0625 * info.num_segments, 1) +
         " (index bytes + 64 KiB a segment) |");
    line("");
    line("| figure | measured | target |");
    line("|---|---|---|");
    line("| open 1,000 segments (ms) | " + fmt(many_us / 1000, 1) + " | < 1,000 |");
    line("| memory of a reader over 1,000 segments (MiB) | " + fmt(many_mib, 2) + " | ≤ " +
         fmt(1000 * (32.0 + 36 * kCols) / 1048576.0 + 1000 * 0.0625, 1) + " |");
    line("| rows/s, commit every 1,000 rows | " + millions(c1000) + " | |");
    line("| rows/s, commit after every row | " + fmt(c1, 0) + " | |");
    line("| store over a dataset, sync and query every 1,000 rows (rows/s) | " +
         millions(store_rate) + " | ≥ 1 M |");
    line("| its files beside a plain dataset of the same rows | " +
         fmt(100.0 * (double(store_bytes) / double(plain_bytes) - 1), 2) + " % | within 5 % |");
    line("| store over a dataset, query after every push (rows/s) | " + fmt(each_ds, 0) +
         " | more than the memory store's " + fmt(each_mem, 0) + " |");
    line("");
    // The temporary tree is removed before the Markdown is saved. The default output path lies
    // outside it.
    fs::remove_all(tmp);
    std::ofstream o(out);
    for (const auto &s : md) o << s << "\n";
    return 0;
}
