// Helpers shared by the fuzz targets: a cursor over the fuzzer's bytes, a
// reader handle over an in-memory file image or over a single block, every
// public query run over a reader, and the per-input checks that hold for any
// input (nothing leaked, no allocation sized by a forged count, no result
// record written on failure).
//
// Each target defines LLVMFuzzerTestOneInput. Built with libFuzzer it is
// fuzzed; built with replay_main.cpp it replays saved inputs under ctest.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "query/query.h"
#include "quorl.h"
#include "reader/reader.h"

// A failed check: print where and abort, so libFuzzer keeps the input and the
// replay test fails.
#define FUZZ_CHECK(cond)                                                                  \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

namespace fuzz {

// Reads fixed-size fields off the front of the input; past the end every
// field reads as zero bytes.
struct cursor {
    const uint8_t *p;
    size_t n;
    size_t at = 0;

    size_t left() const { return n - at; }
    uint64_t bits(int bytes) {
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v |= uint64_t(at < n ? p[at++] : 0) << (8 * i);
        return v;
    }
    uint8_t u8() { return uint8_t(bits(1)); }
    uint16_t u16() { return uint16_t(bits(2)); }
    uint32_t u32() { return uint32_t(bits(4)); }
    uint64_t u64() { return bits(8); }
    int64_t i64() { return static_cast<int64_t>(bits(8)); }
    double f64() { return f64_from_bits(bits(8)); }
    bool flag() { return (u8() & 1) != 0; }
    // The rest of the input.
    std::vector<uint8_t> rest() {
        std::vector<uint8_t> v(p + at, p + n);
        at = n;
        return v;
    }
    // Up to k bytes.
    std::vector<uint8_t> take(size_t k) {
        if (k > left()) k = left();
        std::vector<uint8_t> v(p + at, p + at + k);
        at += k;
        return v;
    }
};

// A heap copy of exactly these bytes, so that a read one past the end is
// caught by AddressSanitizer (a vector may hold spare capacity).
struct exact_bytes {
    quorl_buf<uint8_t> data;
    size_t size = 0;
    explicit exact_bytes(const uint8_t *p, size_t n) : size(n) {
        data.reset(static_cast<uint8_t *>(std::malloc(n ? n : 1)));
        if (n) std::memcpy(data.get(), p, n);
    }
    bytes_view view() const { return bytes_view(data.get(), size); }
};

// The allocation scratch a query may take whatever the file holds: a value
// buffer and a timestamp scratch of one block, with room to spare.
constexpr size_t kQueryScratch = 64 * 1024;

// A reader handle over a file image held in memory, parsed by the ordinary
// parse through a memory source. The handle is one zeroed quorl allocation,
// as quorl_reader_open makes it, but has no FILE: free it with close().
struct mem_reader {
    quorl_membuf_t mb{};
    quorl_reader *r = nullptr;
    quorl_status_t status = QUORL_ERR_PARAM;

    mem_reader(const uint8_t *image, size_t n) {
        mb = quorl_membuf_t{const_cast<uint8_t *>(image), n, n, 0};
        r = static_cast<quorl_reader *>(quorl_calloc(1, sizeof(quorl_reader)));
        if (!r) {
            status = QUORL_ERR_MEMORY;
            return;
        }
        status = quorl_parse_file(&r->file, quorl_mem_read, quorl_mem_seek, &mb, n);
        if (status != QUORL_OK) return;
        quorl_file_loader_setup(&r->loader, &r->file);
        r->loader_ptr = &r->loader;
    }
    ~mem_reader() { quorl_reader_record_free(r); }
    mem_reader(const mem_reader &) = delete;
    mem_reader &operator=(const mem_reader &) = delete;
    bool ok() const { return status == QUORL_OK; }
};

// A record no query writes: bit patterns that no answer has.
inline quorl_result_t sentinel_result() {
    quorl_result_t r;
    std::memset(&r, 0xA5, sizeof r);
    return r;
}
inline bool untouched(const quorl_result_t &r) {
    const quorl_result_t s = sentinel_result();
    return std::memcmp(&r, &s, sizeof r) == 0;
}

// An aggregate's answer either comes with QUORL_OK or leaves the record as it was.
inline void check_result(quorl_status_t st, const quorl_result_t &r) {
    if (st != QUORL_OK) FUZZ_CHECK(untouched(r));
}

// Every public query over one reader handle for the range [t0, t1], for the
// column `name` (which may name no column). `scan_cap` bounds scan's output.
inline void run_queries(quorl_reader_t rd, const char *name, int64_t t0, int64_t t1,
                        double threshold, uint32_t buckets, uint32_t scan_cap) {
    uint64_t count = 0;
    (void)quorl_query_count(rd, t0, t1, &count);
    using agg =
        quorl_status_t (*)(quorl_reader_t, const char *, int64_t, int64_t, quorl_result_t *);
    const agg aggs[] = {quorl_query_sum, quorl_query_mean, quorl_query_min, quorl_query_max,
                        quorl_query_variance};
    for (agg f : aggs) {
        quorl_result_t r = sentinel_result();
        check_result(f(rd, name, t0, t1, &r), r);
    }
    for (int cmp = QUORL_CMP_GT; cmp <= QUORL_CMP_EQ; ++cmp) {
        quorl_result_t r = sentinel_result();
        check_result(
            quorl_query_mean_where(rd, name, t0, t1, threshold, static_cast<quorl_cmp_t>(cmp), &r),
            r);
    }
    if (buckets) {
        std::vector<double> v(buckets);
        std::vector<int64_t> ts(buckets);
        (void)quorl_query_downsample(rd, name, t0, t1, buckets, v.data(), ts.data());
    }
    if (scan_cap) {
        const char *cols[2] = {name, name};
        std::vector<double> v(size_t(scan_cap) * QUORL_MAX_COLS);
        std::vector<int64_t> ts(scan_cap);
        uint32_t rows = 0, ncols = 0;
        quorl_status_t st =
            quorl_query_scan(rd, cols, 2, t0, t1, v.data(), ts.data(), scan_cap, &rows, &ncols);
        if (st == QUORL_OK) FUZZ_CHECK(rows >= 1 && rows <= scan_cap && ncols == 2);
        st = quorl_query_scan(rd, nullptr, 0, t0, t1, v.data(), nullptr, scan_cap, &rows, &ncols);
        if (st == QUORL_OK) FUZZ_CHECK(rows >= 1 && rows <= scan_cap && ncols <= QUORL_MAX_COLS);
        double at[2], bounds[2];
        (void)quorl_query_value_at(rd, cols, 2, t0, at, bounds, &ncols);
        (void)quorl_query_value_at(rd, cols, 2, t1, at, nullptr, nullptr);
    }
}

// Checks that no allocation made since the counters were reset is still
// held and that none was larger than `limit` bytes.
inline void check_allocations(size_t limit) {
    FUZZ_CHECK(quorl_test_alloc_live() == 0);
    if (quorl_test_alloc_largest() > limit) {
        std::fprintf(stderr, "largest allocation %zu > limit %zu\n", quorl_test_alloc_largest(),
                     limit);
        std::abort();
    }
}

// A dataset of two columns ("a", "b") holding one sealed segment of 5000
// rows (timestamps 100, 110, ...), made once per process under a name
// holding `tag`; targets that damage one of its files copy it per input.
inline const std::filesystem::path &one_segment_dataset(const char *tag) {
    static const std::filesystem::path dir = [tag] {
        const std::filesystem::path d =
            std::filesystem::temp_directory_path() /
            (std::string("quorl-fuzz-") + tag + "-base-" + std::to_string(getpid()));
        std::filesystem::remove_all(d);
        const char *names[2] = {"a", "b"};
        const quorl_coltype_t types[2] = {};
        quorl_opts_t o{};
        o.epsilon = 0.01;
        quorl_dataset_t ds = quorl_dataset_create(d.c_str(), names, types, 2, &o, nullptr, nullptr);
        FUZZ_CHECK(ds != nullptr);
        std::vector<int64_t> ts(5000);
        std::vector<double> v(10000);
        for (size_t i = 0; i < ts.size(); ++i) {
            ts[i] = 100 + 10 * int64_t(i);
            v[2 * i] = std::sin(double(i) * 0.01);
            v[2 * i + 1] = double(i % 3);
        }
        FUZZ_CHECK(quorl_dataset_add_rows(ds, ts.data(), v.data(), ts.size(), 2, nullptr) ==
                   QUORL_OK);
        FUZZ_CHECK(quorl_dataset_close(ds) == QUORL_OK);
        return d;
    }();
    return dir;
}

// A codec target's input: u8 mode | mode bit 0 clear: u16 rows | a payload,
// given to `decode` as exactly its bytes; set: the rest to `round_trip`.
template <class Decode, class RoundTrip>
int codec_input(const uint8_t *data, size_t size, const Decode &decode,
                const RoundTrip &round_trip) {
    cursor in{data, size};
    if (in.u8() & 1) {
        round_trip(in);
        return 0;
    }
    const uint32_t rows = in.u16();
    const std::vector<uint8_t> rest = in.rest();
    decode(rows, exact_bytes(rest.data(), rest.size()));
    return 0;
}

// Aborts, saying which row, when a decoded row is not within eps of the value.
inline void check_within(const double *out, const std::vector<double> &v, double eps) {
    for (size_t i = 0; i < v.size(); ++i) {
        if (!(std::fabs(out[i] - v[i]) <= eps)) {
            std::fprintf(stderr, "row %zu: %.17g decoded as %.17g (eps %.17g)\n", i, v[i], out[i],
                         eps);
            std::abort();
        }
    }
}

}  // namespace fuzz
