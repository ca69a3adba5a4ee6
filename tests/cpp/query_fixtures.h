// Fixtures shared by the query tests: files written by the writer and read
// back through a reader, hand-built column payloads for frames assembled in
// memory, and small series helpers.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "query/query.h"

namespace query_fixtures {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// ---- files from the writer ------------------------------------------------------------

struct Table {
    std::vector<std::string> names;
    std::vector<int64_t> ts;
    std::vector<std::vector<double>> cols;  // cols[c][row]
};

inline std::string temp_path(const std::string &name) {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("quorl_query_" + std::to_string(getpid()));
        fs::create_directories(d);
        return d;
    }();
    return (dir / name).string();
}

inline std::string write_table(const Table &t, const std::string &name,
                        const quorl_opts_t *opts = nullptr) {
    const std::string path = temp_path(name);
    std::vector<const char *> names;
    for (auto &n : t.names) names.push_back(n.c_str());
    std::vector<quorl_coltype_t> types(names.size(), QUORL_COL_FLOAT64);
    quorl_writer_t w = quorl_writer_open(path.c_str(), names.data(), types.data(), names.size(), opts);
    EXPECT_NE(w, nullptr);
    std::vector<double> row(names.size());
    for (size_t i = 0; i < t.ts.size(); ++i) {
        for (size_t c = 0; c < names.size(); ++c) row[c] = t.cols[c][i];
        EXPECT_EQ(quorl_writer_add_row(w, t.ts[i], row.data(), row.size()), QUORL_OK);
    }
    EXPECT_EQ(quorl_writer_close(w), QUORL_OK);
    return path;
}

struct Reader {
    quorl_reader_t r;
    explicit Reader(const std::string &path) : r(quorl_reader_open(path.c_str())) {
        EXPECT_NE(r, nullptr) << path;
    }
    ~Reader() {
        if (r) quorl_reader_close(r);
    }
    quorl_block_loader_t *loader() const { return *quorl_reader_source(r); }
    // The codec of column c in block b.
    int codec(uint32_t b, uint32_t c) const {
        quorl_block_view_t v{};
        quorl_block_guard hold(&v);
        if (quorl_block_access(quorl_reader_source(r), b, &v) != QUORL_OK) return -1;
        quorl_payload_t p;
        return quorl_payload_locate(v, c, &p) == QUORL_OK ? p.codec : -1;
    }
    quorl_block_ref_t ref(uint32_t b) const {
        quorl_block_ref_t out{};
        EXPECT_EQ(loader()->get_ref(loader()->ctx, b, &out), QUORL_OK);
        return out;
    }
};

// Flips a byte in the middle of block j, so its CRC no longer matches.
inline void damage_block(const std::string &path, const Reader &rd, uint32_t j) {
    const quorl_block_ref_t ref = rd.ref(j);
    std::FILE *f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    const long at = long(ref.offset + ref.size / 2);
    std::fseek(f, at, SEEK_SET);
    const int c = std::fgetc(f);
    std::fseek(f, at, SEEK_SET);
    std::fputc(c ^ 0x5A, f);
    std::fclose(f);
}

inline void put32(Bytes &b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline void put64(Bytes &b, uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

inline Bytes raw(const std::vector<double> &v) {
    Bytes b(48 + 8 * v.size());
    quorl_raw_encode(v.data(), v.size(), b.data());
    return b;
}
inline Bytes linear(const std::vector<quorl_linear_seg_t> &segs) {
    Bytes b(18 * segs.size());
    for (size_t k = 0; k < segs.size(); ++k) quorl_linear_seg_store(b.data() + 18 * k, segs[k]);
    return b;
}
inline Bytes cheb(const std::vector<quorl_cheb_seg_t> &segs) {
    Bytes b(34 * segs.size());
    for (size_t k = 0; k < segs.size(); ++k) quorl_cheb_seg_store(b.data() + 34 * k, segs[k]);
    return b;
}
inline Bytes dict(const std::vector<double> &entries, const std::vector<std::pair<uint32_t, uint32_t>> &runs) {
    Bytes b{uint8_t(entries.size())};
    for (double d : entries) put64(b, f64_bits(d));
    put32(b, uint32_t(runs.size()));
    for (auto [i, n] : runs) {
        uint8_t v[10];
        b.insert(b.end(), v, v + varint_put(v, 10, i));
        b.insert(b.end(), v, v + varint_put(v, 10, n));
    }
    return b;
}

inline std::vector<int64_t> series(int64_t t0, size_t n, int64_t step = 10) {
    std::vector<int64_t> ts(n);
    for (size_t i = 0; i < n; ++i) ts[i] = t0 + int64_t(i) * step;
    return ts;
}
inline std::vector<double> iota(size_t n, double from, double step = 1.0) {
    std::vector<double> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = from + step * double(i);
    return v;
}

const quorl_result_t SENTINEL{-7.0, -7.0, 77, -7.0, -7.0};
inline bool same_bits(const quorl_result_t &a, const quorl_result_t &b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace query_fixtures
