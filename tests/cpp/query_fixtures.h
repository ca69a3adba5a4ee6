// Fixtures shared by the query tests: files written by the writer and read
// back through a reader, hand-built column payloads for frames assembled in
// memory, and small series helpers.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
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
    quorl_writer_t w =
        quorl_writer_open(path.c_str(), names.data(), types.data(), names.size(), opts);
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
    // Loads read copies instead of pointing into the file's mapping, so that
    // each allocates (allocation-failure tests count on that).
    void read_copies() const {
        if (r) quorl_file_unmap(&r->file);
    }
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
// Rows whose seven columns take every codec (the writer chooses by the
// data: linear, Chebyshev, dictionary, decimal, 8- and 16-bit quantisation,
// raw for the skipped one), with irregular timestamps that repeat; and the
// options that make them so.
inline Table every_codec_table(uint64_t seed, size_t n) {
    std::mt19937_64 g(seed);
    std::uniform_real_distribution<double> u(0, 1);
    Table t{{"ramp", "smooth", "levels", "prices", "noise8", "noise16", "skipped"}, {}, {}};
    t.cols.assign(7, std::vector<double>(n));
    int64_t ts = 1000;
    for (size_t i = 0; i < n; ++i) {
        ts += int64_t(g() % 21);  // irregular, with repeats
        t.ts.push_back(ts);
        const double x = double(i);
        t.cols[0][i] = 3 + 0.5 * x + ((i / 300) % 2 ? double(i % 300) * 0.25 : 0.0);
        t.cols[1][i] = 10 * std::sin(x / 150.0) + 3 * std::cos(x / 47.0);
        t.cols[2][i] = double(g() % 5) * 1.5 - 2.0;
        t.cols[3][i] = std::round((100 + u(g) * 50) * 100) / 100;
        t.cols[4][i] = u(g) * 10;
        t.cols[5][i] = u(g) * 10;
        t.cols[6][i] = u(g) * 1e6 - 5e5;
    }
    return t;
}
inline quorl_opts_t every_codec_options() {
    quorl_opts_t o{};
    o.epsilon = 0.01;
    o.col_epsilon[1] = 0.001;
    o.col_epsilon[3] = 0.001;
    o.col_epsilon[4] = 10.0 / 100;
    o.col_epsilon[5] = 10.0 / 1000;
    o.col_skip = 1u << 6;
    return o;
}

// A reader's loader seen through a wrapper that counts loads (a copy of
// the loader, so it keeps the reader's options).
struct Counting {
    quorl_block_loader_t L;
    quorl_block_loader_t *word = &L;
    quorl_block_loader_t *inner;
    int loads = 0;
    static Counting *of(void *c) { return static_cast<Counting *>(c); }
    explicit Counting(const Reader &rd) : inner(rd.loader()) {
        L = *inner;
        L.ctx = this;
        L.get_ref = [](void *c, uint32_t i, quorl_block_ref_t *o) {
            return of(c)->inner->get_ref(of(c)->inner->ctx, i, o);
        };
        L.load = [](void *c, uint32_t i, const uint8_t **b, uint32_t *n) {
            ++of(c)->loads;
            return of(c)->inner->load(of(c)->inner->ctx, i, b, n);
        };
        L.release = [](void *c, uint32_t i, const uint8_t *b) {
            of(c)->inner->release(of(c)->inner->ctx, i, b);
        };
        L.get_stats = [](void *c, uint32_t i, uint32_t k, quorl_block_stats_t *o) {
            return of(c)->inner->get_stats(of(c)->inner->ctx, i, k, o);
        };
        L.get_moments = [](void *c, uint32_t i, uint32_t k, quorl_block_moments_t *o) {
            const quorl_block_loader_t *in = of(c)->inner;
            return in->get_moments && in->get_moments(in->ctx, i, k, o);
        };
        L.put_moments = [](void *c, uint32_t i, uint32_t k, const quorl_block_moments_t &m) {
            const quorl_block_loader_t *in = of(c)->inner;
            if (in->put_moments) in->put_moments(in->ctx, i, k, m);
        };
        L.select = nullptr;
    }
    Counting(const Counting &) = delete;
};

// A file whose columns take every codec (the writer chooses by the data),
// with irregular timestamps that repeat: 3 whole blocks and a partial one.
struct CodecFile {
    Table t;
    std::string path;
    CodecFile(uint64_t seed, const char *name) {
        t = every_codec_table(seed, 3 * 4096 + 1500);
        const quorl_opts_t o = every_codec_options();
        path = write_table(t, name, &o);
    }
};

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

struct Entry {
    uint8_t codec;
    Bytes payload;
    Bytes aux = {};
    int64_t p_len = -1;  // declared lengths, when they should lie
    int64_t a_len = -1;
};

// A block frame over timestamps `ts`; keep_stream >= 0 cuts the timestamp
// stream to that many bytes, bad_at >= 0 puts a varint of eleven bytes at
// that stream offset.
inline Bytes frame(const std::vector<int64_t> &ts, const std::vector<Entry> &cols,
                   long keep_stream = -1, long bad_at = -1) {
    std::vector<uint8_t> mem(1 << 20);
    quorl_arena_t arena{mem.data(), mem.size(), 0};
    const uint8_t *sec = nullptr;
    uint32_t T = 0;
    EXPECT_EQ(quorl_ts_section_build(ts.data(), uint32_t(ts.size()), &arena, &sec, &T), QUORL_OK);
    Bytes s(sec, sec + T);
    const size_t s_at = 2 + 16 * size_t(load_u16_le(s.data()));
    if (keep_stream >= 0) {
        store_u32_le(s.data() + s_at, uint32_t(keep_stream));
        s.resize(s_at + 4 + size_t(keep_stream));
    }
    if (bad_at >= 0)
        for (size_t k = 0; k < 11; ++k) s.at(s_at + 4 + size_t(bad_at) + k) = 0x80;
    Bytes b;
    put32(b, 0);
    put32(b, uint32_t(ts.size()));
    put64(b, uint64_t(ts.front()));
    put64(b, uint64_t(ts.back()));
    put32(b, uint32_t(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    for (const Entry &e : cols) {
        b.push_back(e.codec);
        put32(b, uint32_t(e.p_len >= 0 ? e.p_len : int64_t(e.payload.size())));
        b.insert(b.end(), e.payload.begin(), e.payload.end());
        put32(b, uint32_t(e.a_len >= 0 ? e.a_len : int64_t(e.aux.size())));
        b.insert(b.end(), e.aux.begin(), e.aux.end());
    }
    put32(b, quorl_crc32c_update(0, b.data(), b.size()));
    return b;
}

// A query source over frames in memory, without block statistics; blocks in
// `broken` fail to load.
struct Fake {
    struct Blk {
        Bytes bytes;
        quorl_block_ref_t ref;
    };
    std::vector<Blk> blocks;
    std::set<uint32_t> broken;
    quorl_column_desc_t cols[64] = {};
    quorl_block_loader_t L{};
    quorl_block_loader_t *word = &L;
    int loads = 0, releases = 0;

    static Fake *of(void *c) { return static_cast<Fake *>(c); }
    explicit Fake(uint32_t ncols, double bound = 0.5) {
        for (uint32_t c = 0; c < ncols; ++c) std::snprintf(cols[c].name, 64, "c%u", c);
        L.ctx = this;
        L.num_cols = ncols;
        L.columns = cols;
        for (double &e : L.col_error_bound) e = bound;
        L.get_ref = [](void *c, uint32_t i, quorl_block_ref_t *o) {
            if (i >= of(c)->blocks.size()) return QUORL_ERR_NOTFOUND;
            *o = of(c)->blocks[i].ref;
            return QUORL_OK;
        };
        L.load = [](void *c, uint32_t i, const uint8_t **b, uint32_t *n) {
            Fake *f = of(c);
            if (i >= f->blocks.size()) return QUORL_ERR_NOTFOUND;
            if (f->broken.count(i)) return QUORL_ERR_CORRUPT;
            ++f->loads;
            *b = f->blocks[i].bytes.data();
            *n = uint32_t(f->blocks[i].bytes.size());
            return QUORL_OK;
        };
        L.release = [](void *c, uint32_t, const uint8_t *) { ++of(c)->releases; };
    }
    Fake(const Fake &) = delete;
    // `rows` is what the index says (0: the frame's own count), which need
    // not be what the frame holds; keep_stream and bad_at as for frame().
    void add(const std::vector<int64_t> &ts, std::vector<Entry> entries, uint32_t rows = 0,
             long keep_stream = -1, long bad_at = -1) {
        rows = rows ? rows : uint32_t(ts.size());
        blocks.push_back(
            {frame(ts, entries, keep_stream, bad_at), {0, 0, rows, ts.front(), ts.back(), false}});
        blocks.back().ref.size = uint32_t(blocks.back().bytes.size());
        L.num_blocks = uint32_t(blocks.size());
        L.total_rows += rows;
    }
};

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
inline Bytes dict(const std::vector<double> &entries,
                  const std::vector<std::pair<uint32_t, uint32_t>> &runs) {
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
