// The compact file format: its version byte, its timestamp streams (regular
// runs and packed deltas) and files that answer as plain files of the same
// rows do.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "answers.h"
#include "format/format.h"
#include "quorl.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Builds timestamp sections with quorl_ts_section_build and parses them back through Parsed, which
// checks them the way a reader does. Those tests then cover kind choice, round trips over many row
// windows, finding rows by time, exact sizes and bytes, and refusal of damaged streams. The
// whole-file tests write the same seeded Rows through write_rows under different compact settings.
// They then compare query answers, the version byte, appends, the index CRC, recovery and the
// header time record. Paths are unique per test and process and are removed when a test passes,
// and many tests rewrite a file's bytes between opens.
std::string temp_path(const std::string &tag) {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    return (fs::temp_directory_path() / (std::string("quorl_cfile_") + info->name() + "_" + tag +
                                         "_" + std::to_string(::getpid()) + ".qrl"))
        .string();
}

Bytes compact_section(const std::vector<int64_t> &ts) {
    // A 1 MiB buffer backs the arena the builder writes into; the returned section points into it,
    // so it is copied into Bytes before buf goes out of scope.
    std::vector<uint8_t> buf(1 << 20);
    quorl_arena_t a{buf.data(), buf.size(), 0};
    const uint8_t *s = nullptr;
    uint32_t len = 0;
    // The final true asks for the compact encoding; a failed build leaves s null and len 0, so the
    // copy below yields an empty section instead of crashing.
    EXPECT_EQ(quorl_ts_section_build(ts.data(), uint32_t(ts.size()), &a, &s, &len, true), QUORL_OK);
    return Bytes(s, s + len);
}

// A section's marks and stream, checked as a reader checks them.
struct Parsed {
    // Sized to QUORL_MAX_MARKS up front because the check and decode calls take a raw pointer to
    // this array along with a separate count.
    std::vector<quorl_ts_mark_t> marks = std::vector<quorl_ts_mark_t>(QUORL_MAX_MARKS);
    uint32_t mark_count = 0;
    Bytes stream;
    bool ok = false;
    // The section is a 2-byte little-endian mark count, then 16 bytes per mark (i64 timestamp, u32
    // row, u32), then a u32 stream length, then the stream.
    Parsed(const Bytes &b, uint32_t rows) {
        mark_count = load_u16_le(b.data());
        for (uint32_t k = 0; k < mark_count; ++k) {
            const uint8_t *p = b.data() + 2 + 16 * k;
            marks[k] = {load_i64_le(p), load_u32_le(p + 8), load_u32_le(p + 12)};
        }
        const uint32_t s = load_u32_le(b.data() + 2 + 16 * mark_count);
        // The constant 6 is the 2 count bytes plus the 4 length bytes, so the stored length must
        // account for every byte after the marks with nothing left over.
        EXPECT_EQ(b.size(), 6 + 16 * mark_count + s);
        stream.assign(b.begin() + 6 + 16 * mark_count, b.end());
        // The count is passed by address because the check takes it as in/out; ok holds its
        // verdict, and tests assert it before decoding.
        ok = quorl_ts_compact_check(stream.data(), uint32_t(stream.size()), rows, marks.data(),
                                    &mark_count);
    }
    // Decodes the inclusive row range first..last; callers keep first <= last < rows, so the
    // buffer holds last - first + 1 values and got must match that.
    std::vector<int64_t> decode(uint32_t rows, uint32_t first, uint32_t last) const {
        std::vector<int64_t> out(last - first + 1);
        uint32_t got = 0;
        EXPECT_EQ(quorl_ts_decode_compact(stream.data(), uint32_t(stream.size()), rows,
                                          marks.data(), mark_count, first, last, out.data(), &got),
                  QUORL_OK);
        EXPECT_EQ(got, last - first + 1);
        return out;
    }
};

struct TsCase {
    const char *name;
    std::vector<int64_t> ts;
    // The kind byte the first stream byte must equal, QUORL_TS_REGULAR or QUORL_TS_PACKED, for the
    // builder's choice to be checked.
    uint8_t kind;
};

std::vector<TsCase> ts_cases() {
    std::vector<TsCase> c;
    auto seq = [](uint32_t n, auto f) {
        std::vector<int64_t> v(n);
        for (uint32_t i = 0; i < n; ++i) v[i] = f(i);
        return v;
    };
    // A fixed seed keeps the cases reproducible; the lambdas below share this one generator by
    // reference, so each random case's values depend on the cases pushed before it.
    std::mt19937_64 rng(7);
    c.push_back({"one row", {42}, QUORL_TS_REGULAR});
    c.push_back({"regular", seq(4096, [](uint32_t i) { return 1000 + 10 * int64_t(i); }),
                 QUORL_TS_REGULAR});
    // Step 5 with a jump of 999 from row 701 on, giving two evenly spaced runs that still count as
    // regular.
    c.push_back({"gaps", seq(4096, [](uint32_t i) { return int64_t(i) * 5 + (i > 700) * 999; }),
                 QUORL_TS_REGULAR});
    // Row 0 at -7 while the rest sit on multiples of 60, so the first row forms a run of its own.
    c.push_back({"first row off the grid",
                 seq(3000, [](uint32_t i) { return i == 0 ? -7 : int64_t(i) * 60; }),
                 QUORL_TS_REGULAR});
    c.push_back({"one row jitters",
                 seq(4096, [](uint32_t i) { return int64_t(i) * 100 + (i == 2000); }),
                 QUORL_TS_REGULAR});
    c.push_back({"jitter",
                 seq(4096, [&](uint32_t i) { return int64_t(i) * 1000 + int64_t(rng() % 7); }),
                 QUORL_TS_PACKED});
    c.push_back(
        {"descending and wide",
         seq(1000, [&](uint32_t i) { return INT64_MAX - int64_t(i) * 3 - int64_t(rng() % 2); }),
         QUORL_TS_PACKED});
    // Six values spanning the whole int64 range are still expected to encode as regular runs.
    c.push_back(
        {"extremes", {INT64_MIN, INT64_MAX, INT64_MIN, 0, INT64_MAX, -1}, QUORL_TS_REGULAR});
    c.push_back({"random", seq(1000, [&](uint32_t) { return int64_t(rng()); }), QUORL_TS_PACKED});
    c.push_back({"wrapping step",
                 seq(300,
                     [](uint32_t i) {
                         // Steps of 2^62 computed in uint64 so the sum wraps through the whole
                         // int64 range instead of overflowing a signed add; each step is still
                         // equal.
                         return int64_t(uint64_t(INT64_MAX) + uint64_t(i) * (uint64_t(1) << 62));
                     }),
                 QUORL_TS_REGULAR});
    c.push_back({"repeated", std::vector<int64_t>(4096, -5), QUORL_TS_REGULAR});
    return c;
}

TEST(CompactTimestamps, RoundTripEveryWindow) {
    for (const TsCase &c : ts_cases()) {
        SCOPED_TRACE(c.name);
        const uint32_t n = uint32_t(c.ts.size());
        const Bytes sec = compact_section(c.ts);
        const Parsed p(sec, n);
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.stream[0], c.kind);
        // Marks the frame can narrow a window with: rows 0, 256, ... with their timestamps.
        ASSERT_GE(p.mark_count, 1u);
        for (uint32_t k = 0; k < p.mark_count; ++k) {
            EXPECT_EQ(p.marks[k].row, k * QUORL_MARK_EVERY);
            EXPECT_EQ(p.marks[k].ts, c.ts[k * QUORL_MARK_EVERY]);
        }
        EXPECT_EQ(p.decode(n, 0, n - 1), c.ts);
        // Window starts around the first mark boundary (255, 256, 257), the middle and the end.
        // With one row, n/2 and n-1 are both 0 and 1 is skipped, so only 0..0 runs.
        for (uint32_t first : {0u, 1u, 255u, 256u, 257u, n / 2, n - 1}) {
            if (first >= n) continue;
            // Ends of one row, two rows, a span of 301 rows crossing a mark, and the last row;
            // ends past n are skipped, and duplicate windows only repeat a check.
            for (uint32_t last : {first, first + 1, first + 300, n - 1}) {
                if (last >= n) continue;
                const std::vector<int64_t> want(c.ts.begin() + first, c.ts.begin() + last + 1);
                EXPECT_EQ(p.decode(n, first, last), want) << first << ".." << last;
            }
        }
    }
}

// The row window of a time range over a compact block is exactly the rows
// inside the range when the timestamps increase: in closed form for one
// evenly spaced run, by decoding otherwise.
TEST(CompactTimestamps, RowWindowIsTheRowsInTheRange) {
    // Rows from gap_at on are shifted by 7; gap_at equal to n means no gap at all.
    auto seq = [](uint32_t n, int64_t t0, int64_t step, uint32_t gap_at) {
        std::vector<int64_t> v(n);
        for (uint32_t i = 0; i < n; ++i) v[i] = t0 + int64_t(i) * step + (i >= gap_at ? 7 : 0);
        return v;
    };
    const std::vector<std::vector<int64_t>> blocks = {
        seq(4096, 1000, 10, 4096),                         // one run
        seq(4096, -50'000, 3, 1234),                       // a gap: two runs
        seq(300, INT64_MAX - 299 * 5, 5, 300),             // up to the largest timestamp
        seq(1, 77, 0, 1),                                  // one row
        seq(4096, INT64_MIN + 1, 1'000'000'000'000, 4096)  // from the smallest
    };
    // Scratch rows given to quorl_row_window, which the block comment above says decodes when the
    // block is not a single even run.
    std::vector<int64_t> scratch(QUORL_SCRATCH_ROWS);
    for (const auto &ts : blocks) {
        const uint32_t n = uint32_t(ts.size());
        const Parsed p(compact_section(ts), n);
        ASSERT_TRUE(p.ok);
        // The view is filled from the parsed section alone, so only rows, the compact stream and
        // the marks feed the window search.
        quorl_block_view_t v{};
        v.rows = n;
        v.ts_compact = true;
        v.ts_stream = p.stream.data();
        v.ts_stream_len = uint32_t(p.stream.size());
        v.mark_count = uint16_t(p.mark_count);
        for (uint32_t k = 0; k < p.mark_count; ++k) v.marks[k] = p.marks[k];
        // Probes cover the int64 extremes, just outside and on the first and last timestamps, and
        // each side of chosen rows. The + (back < INT64_MAX) step avoids overflowing past the
        // largest timestamp.
        std::vector<int64_t> probes = {INT64_MIN,  INT64_MAX, ts.front() - 1,
                                       ts.front(), ts.back(), ts.back() + (ts.back() < INT64_MAX)};
        for (uint32_t r : {1u, 255u, 256u, n / 2, n - 2})
            if (r < n) probes.insert(probes.end(), {ts[r] - 1, ts[r], ts[r] + 1});
        for (int64_t a : probes)
            for (int64_t b : probes) {
                // The window call reads 0 as an open bound, while the reference scan below
                // compares literally, so a probe of 0 is moved to 1 to keep both meaning the same
                // range.
                const int64_t t0 = a == 0 ? 1 : a, t1 = b == 0 ? 1 : b;  // 0 is "open"
                bool any = false;
                uint32_t first = 0, end = 0;
                // Brute-force reference: timestamps increase, so the matching rows are one
                // contiguous span from the first match to the last.
                for (uint32_t i = 0; i < n; ++i)
                    if (ts[i] >= t0 && ts[i] <= t1) {
                        if (!any) first = i;
                        any = true;
                        end = i;
                    }
                const quorl_rows_t w = quorl_row_window(v, t0, t1, scratch.data());
                ASSERT_EQ(w.empty, !any) << t0 << ".." << t1;
                if (any) {
                    EXPECT_EQ(w.first, first) << t0 << ".." << t1;
                    // w.end is checked against the last row inside the range, so it is inclusive,
                    // not one past the end.
                    EXPECT_EQ(w.end, end) << t0 << ".." << t1;
                }
            }
    }
}

TEST(CompactTimestamps, RegularSeriesTakeConstantSpace) {
    std::vector<int64_t> ts(4096);
    for (uint32_t i = 0; i < 4096; ++i) ts[i] = 1'700'000'000'000 + int64_t(i) * 1000;
    // Six section bytes with no marks plus a 19-byte stream, whatever the row count: 4096 evenly
    // spaced rows cost no more than a few.
    EXPECT_EQ(compact_section(ts).size(), 6u + 19u);
    ts[3000] += 1;  // one late row: two runs more
    // Row 3000 leaves the grid while 3001 returns to it, splitting one run into three; the two
    // added runs cost 20 bytes, 10 each.
    EXPECT_EQ(compact_section(ts).size(), 6u + 19u + 20u);
}

TEST(CompactTimestamps, GoldenBytes) {
    // Regular: no marks, kind 1, t0 100, step 10, no further runs.
    const Bytes regular = {0, 0, 19, 0, 0, 0, 1, 100, 0, 0, 0, 0, 0,
                           0, 0, 10, 0, 0, 0, 0, 0,   0, 0, 0, 0};
    EXPECT_EQ(compact_section({100, 110, 120, 130, 140}), regular);
    // Packed: deltas 3, 1, 6 from dmin 1 are 2, 0, 5 in 3 bits: 0b101'000'010.
    const Bytes packed = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 20, 0,    0,
                          0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 3,  0x42, 0x01};
    EXPECT_EQ(compact_section({0, 3, 4, 10}), packed);
}

TEST(CompactTimestamps, MalformedStreamsRefused) {
    // jitter has no fixed step, so it encodes packed; runs shifts by 7 at row 100 and by 9 more at
    // row 400, giving three regular runs.
    std::vector<int64_t> jitter(600), runs(600);
    for (uint32_t i = 0; i < 600; ++i) {
        jitter[i] = int64_t(i) * 50 + int64_t(i % 3);
        runs[i] = int64_t(i) * 50 + (i >= 100) * 7 + (i >= 400) * 9;
    }
    for (const auto *ts : {&jitter, &runs}) {
        const Parsed p(compact_section(*ts), 600);
        ASSERT_TRUE(p.ok);
        // Every shorter stream is refused.
        for (size_t cut = 0; cut < p.stream.size(); ++cut) {
            // Fresh copies of the marks and count for each call, since the check takes them as
            // in/out and may change them.
            std::vector<quorl_ts_mark_t> marks = p.marks;
            uint32_t count = p.mark_count;
            EXPECT_FALSE(
                quorl_ts_compact_check(p.stream.data(), uint32_t(cut), 600, marks.data(), &count))
                << cut;
        }
        // More rows than the stream describes.
        std::vector<quorl_ts_mark_t> marks = p.marks;
        uint32_t count = p.mark_count;
        // Only the packed stream is also tried with 4000 rows, far more than the 600 it was built
        // from.
        if (p.stream[0] == QUORL_TS_PACKED) {
            EXPECT_FALSE(quorl_ts_compact_check(p.stream.data(), uint32_t(p.stream.size()), 4000,
                                                marks.data(), &count));
        }
    }
    // Runs the check on a copy of s with marks_held placeholder marks at rows 0, 256, 512 and so
    // on, all with timestamp 0.
    auto check = [](Bytes s, uint32_t rows, uint32_t marks_held) {
        std::vector<quorl_ts_mark_t> marks(QUORL_MAX_MARKS);
        for (uint32_t k = 0; k < marks_held; ++k) marks[k] = {0, k * 256, 0};
        return quorl_ts_compact_check(s.data(), uint32_t(s.size()), rows, marks.data(),
                                      &marks_held);
    };
    const Parsed r(compact_section(runs), 600);
    Bytes s = r.stream;
    ASSERT_TRUE(check(s, 600, 0));
    EXPECT_FALSE(check(s, 600, 1));  // a regular stream stores no marks
    // The regular stream has runs starting at rows 100 and 400; with only 300 rows the run at 400
    // lies past the end.
    EXPECT_FALSE(check(s, 300, 0));  // a run starting past the rows
    Bytes swapped = s;               // runs out of order
    // Exchanges the two 10-byte ranges starting at byte 19, the two runs after the first, so their
    // order is reversed.
    std::swap_ranges(swapped.begin() + 19, swapped.begin() + 29, swapped.begin() + 29);
    EXPECT_FALSE(check(swapped, 600, 0));
    const Parsed j(compact_section(jitter), 600);
    Bytes wide = j.stream;
    wide[17] = 65;
    // Three marks is the right count for 600 rows (rows 0, 256, 512), so only the changed byte 17
    // can cause this refusal.
    EXPECT_FALSE(check(wide, 600, 3));
    EXPECT_FALSE(check(j.stream, 600, 4));  // a mark past the rows (row 768)
    Bytes kind = j.stream;
    // A kind byte that is neither regular nor packed.
    kind[0] = 3;
    EXPECT_FALSE(check(kind, 600, 3));
}

// ---- whole files -----------------------------------------------------------------------

const char *const kCols[] = {"level", "walk", "noise"};
// All three columns are float64 and written as exact through the 0b111 mask set in the writers
// below.
const quorl_coltype_t kTypes[] = {QUORL_COL_FLOAT64, QUORL_COL_FLOAT64, QUORL_COL_FLOAT64};

// Rows of three exact columns; timestamps regular in some blocks, jittered
// or with gaps in others.
struct Rows {
    std::vector<int64_t> ts;
    std::vector<double> v;
    // Deterministic from seed 11: the same n always gives the same rows, and a larger n extends a
    // smaller one.
    explicit Rows(uint32_t n) : ts(n), v(3 * size_t(n)) {
        std::mt19937_64 rng(11);
        int64_t t = 1'000'000;
        double walk = 100;
        for (uint32_t i = 0; i < n; ++i) {
            // In odd 4096-row blocks the step is 10 to 14 at random, giving packed streams. In
            // even blocks it is 10, except a step of 500 at each row i with i % 1000 == 999,
            // giving gaps between regular runs.
            t += (i / 4096) % 2 ? 10 + int64_t(rng() % 5) : (i % 1000 == 999 ? 500 : 10);
            ts[i] = t;
            walk += double(int64_t(rng() % 11) - 5) / 100.0;
            // level holds each value for 300 rows and cycles 0 to 5; walk moves by at most 0.05
            // and is rounded to two decimals; noise is a random integer over 7.
            v[3 * i] = double((i / 300) % 6);
            v[3 * i + 1] = std::round(walk * 100) / 100;
            v[3 * i + 2] = double(rng() % 1000000) / 7.0;
        }
    }
};

// ASSERT fails out of this void helper early; callers just go on and fail their own checks on the
// missing or partial file.
void write_rows(const std::string &path, const Rows &r, uint32_t compact, uint32_t time_unit = 0,
                const char *zone = nullptr) {
    quorl_writer_ext_t ext{};
    // size tells the library how much of the extension struct the caller filled.
    ext.size = sizeof ext;
    ext.exact_mask = 0b111;
    ext.compact = compact;
    ext.time_unit = time_unit;
    ext.time_zone = zone;
    quorl_writer_t w = quorl_writer_open_ext(path.c_str(), kCols, kTypes, 3, nullptr, &ext);
    ASSERT_NE(w, nullptr) << quorl_last_error();
    ASSERT_EQ(quorl_writer_add_rows(w, r.ts.data(), r.v.data(), r.ts.size(), 3, nullptr), QUORL_OK);
    ASSERT_EQ(quorl_writer_close(w), QUORL_OK);
}

Bytes file_bytes(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    // Reads the whole file as raw bytes; an unreadable path gives an empty vector.
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

TEST(CompactFile, AnswersEveryQueryAsThePortableFileOfTheSameRows) {
    // 5 blocks of 4096 plus 123 rows, so the last block is partial and the middle blocks alternate
    // between jittered and regular timestamps.
    const Rows rows(5 * 4096 + 123);
    const std::string portable = temp_path("portable"), compact = temp_path("compact");
    write_rows(portable, rows, QUORL_COMPACT_PORTABLE);
    write_rows(compact, rows, QUORL_COMPACT_FILE);
    const Bytes a = file_bytes(portable), b = file_bytes(compact);
    // Byte 6 of the file holds the format version, and only the compact file carries the compact
    // version.
    EXPECT_EQ(a[6], QUORL_VERSION);
    EXPECT_EQ(b[6], QUORL_VERSION_COMPACT_CODED);
    EXPECT_LT(b.size(), a.size());

    quorl_reader_t rp = quorl_reader_open(portable.c_str());
    quorl_reader_t rc = quorl_reader_open(compact.c_str());
    ASSERT_NE(rp, nullptr);
    ASSERT_NE(rc, nullptr) << quorl_last_error();
    const std::vector<std::string> cols = {"level", "walk", "noise"};
    const int64_t t_first = rows.ts.front(), t_last = rows.ts.back();
    // The ranges are: open on both ends (the whole file), a span crossing several blocks, one
    // starting just after the first block's last row, one ending on the first row, and one
    // starting on the last row.
    for (auto [t0, t1] : {std::pair<int64_t, int64_t>{0, 0},
                          {rows.ts[5000], rows.ts[13000]},
                          {rows.ts[4095] + 1, rows.ts[4200] - 1},
                          {t_first - 100, t_first},
                          {t_last, t_last + 5}}) {
        const auto qs = answers::queries(cols, t0, t1, 30000);
        const auto want = answers::run_all(qs, rp);
        const auto got = answers::run_all(qs, rc);
        ASSERT_EQ(want.size(), got.size());
        for (size_t i = 0; i < qs.size(); ++i)
            EXPECT_TRUE(want[i] == got[i]) << qs[i].first << " over " << t0 << ".." << t1;
    }
    quorl_reader_close(rp);
    quorl_reader_close(rc);
    std::remove(portable.c_str());
    std::remove(compact.c_str());
}

TEST(CompactFile, UnknownVersionBytesStillRefused) {
    const Rows rows(100);
    const std::string path = temp_path("v");
    write_rows(path, rows, QUORL_COMPACT_FILE);
    // Each value overwrites the version byte of an otherwise valid compact file; the ofstream
    // truncates and rewrites the whole file before each open.
    for (uint8_t version : {uint8_t(0), uint8_t(4), uint8_t(0x85), uint8_t(0x80), uint8_t(0xff)}) {
        Bytes b = file_bytes(path);
        b[6] = version;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
        quorl_reader_t r = quorl_reader_open(path.c_str());
        EXPECT_EQ(r, nullptr) << int(version);
        EXPECT_NE(std::strstr(quorl_last_error(), "version"), nullptr) << quorl_last_error();
        // Called even when open returned nullptr, so this test expects close to accept a null
        // reader.
        quorl_reader_close(r);
    }
    std::remove(path.c_str());
}

TEST(CompactFile, AppendKeepsTheFormatAndRefusesTheOther) {
    const Rows rows(3 * 4096);
    const std::string path = temp_path("append");
    // The first write stops 17 rows into the second 4096-row block, so the append starts
    // mid-block.
    const size_t half = 4096 + 17;
    for (uint32_t format : {uint32_t(QUORL_COMPACT_FILE), uint32_t(QUORL_COMPACT_OFF)}) {
        quorl_writer_ext_t ext{};
        ext.size = sizeof ext;
        ext.exact_mask = 0b111;
        ext.compact = format;
        quorl_writer_t w = quorl_writer_open_ext(path.c_str(), kCols, kTypes, 3, nullptr, &ext);
        ASSERT_NE(w, nullptr);
        ASSERT_EQ(quorl_writer_add_rows(w, rows.ts.data(), rows.v.data(), half, 3, nullptr),
                  QUORL_OK);
        ASSERT_EQ(quorl_writer_close(w), QUORL_OK);
        // The other format is refused, and the file is left as it was.
        const Bytes before = file_bytes(path);
        ext.mode = QUORL_MODE_APPEND;
        // A compact file is reopened asking for portable, and a plain (OFF) file asking for
        // compact; both must fail before touching the file.
        ext.compact = format == QUORL_COMPACT_FILE ? QUORL_COMPACT_PORTABLE : QUORL_COMPACT_FILE;
        EXPECT_EQ(quorl_writer_open_ext(path.c_str(), kCols, kTypes, 3, nullptr, &ext), nullptr);
        EXPECT_NE(std::strstr(quorl_last_error(), "compact"), nullptr) << quorl_last_error();
        EXPECT_EQ(file_bytes(path), before);
        ext.compact = format;
        w = quorl_writer_open_ext(path.c_str(), kCols, kTypes, 3, nullptr, &ext);
        ASSERT_NE(w, nullptr) << quorl_last_error();
        ASSERT_EQ(quorl_writer_add_rows(w, rows.ts.data() + half, rows.v.data() + 3 * half,
                                        rows.ts.size() - half, 3, nullptr),
                  QUORL_OK);
        ASSERT_EQ(quorl_writer_close(w), QUORL_OK);
        quorl_reader_t r = quorl_reader_open(path.c_str());
        ASSERT_NE(r, nullptr);
        std::vector<int64_t> ts(rows.ts.size());
        std::vector<double> v(3 * rows.ts.size());
        uint32_t n = 0;
        // Zero for both time bounds scans every row; n reports how many rows were read into ts and
        // v.
        ASSERT_EQ(quorl_query_scan(r, kCols, 3, 0, 0, v.data(), ts.data(), uint32_t(ts.size()), &n,
                                   nullptr),
                  QUORL_OK);
        EXPECT_EQ(n, ts.size());
        EXPECT_EQ(ts, rows.ts);
        // Compares raw bytes, so the values must match bit for bit, not just compare equal as
        // doubles.
        EXPECT_EQ(std::memcmp(v.data(), rows.v.data(), 8 * v.size()), 0);
        quorl_reader_close(r);
        // Removed inside the loop so the second format starts from a fresh path.
        std::remove(path.c_str());
    }
}

// Appends one row, after the last of `rows`, to the compact file at `path`.
void append_one_row(const std::string &path, const Rows &rows) {
    quorl_writer_ext_t ext{};
    ext.size = sizeof ext;
    ext.exact_mask = 0b111;
    ext.compact = QUORL_COMPACT_FILE;
    ext.mode = QUORL_MODE_APPEND;
    quorl_writer_t w = quorl_writer_open_ext(path.c_str(), kCols, kTypes, 3, nullptr, &ext);
    ASSERT_NE(w, nullptr) << quorl_last_error();
    // Ten after the last timestamp keeps the series increasing; the values reuse row 0's three
    // columns.
    const int64_t t = rows.ts.back() + 10;
    ASSERT_EQ(quorl_writer_add_rows(w, &t, rows.v.data(), 1, 3, nullptr), QUORL_OK);
    ASSERT_EQ(quorl_writer_close(w), QUORL_OK);
}

// A compact file's index carries its CRC-32C: a changed statistic is refused
// at open instead of changing answers. A compact file written before the
// flag (no CRC) still opens, and appending to it keeps its layout.
TEST(CompactFile, IndexChecksum) {
    // Two full 4096-row blocks, so the index holds exactly two entries.
    const Rows rows(2 * 4096);
    const std::string path = temp_path("index-crc");
    write_rows(path, rows, QUORL_COMPACT_FILE);
    const Bytes whole = file_bytes(path);
    // Byte 10 holds the header flags; a fresh compact file sets the index-CRC flag.
    ASSERT_EQ(whole[10], QUORL_FLAG_INDEX_CRC);
    // The last 8 bytes give the offset where the index starts.
    const uint64_t index_at = load_u64_le(whole.data() + whole.size() - 8);
    const size_t entry = QUORL_REF_SIZE + 3 * QUORL_STATS_SIZE;
    // Per block, a reference plus stats for three columns; after two entries come 4 CRC bytes,
    // then the 8-byte offset.
    ASSERT_EQ(whole.size() - 8 - index_at, 2 * entry + 4);
    // The stored CRC covers only the index entries, computed from 0 with quorl_crc32c_update.
    EXPECT_EQ(load_u32_le(whole.data() + whole.size() - 12),
              quorl_crc32c_update(0, whole.data() + index_at, 2 * entry));

    Bytes damaged = whole;
    // Flipping one bit in the first block's first column statistic leaves the file well-formed, so
    // only the CRC can catch it.
    damaged[index_at + QUORL_REF_SIZE + 16] ^= 0x01;  // block 0, column 0: sum
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(damaged.data()), std::streamsize(damaged.size()));
    EXPECT_EQ(quorl_reader_open(path.c_str()), nullptr);
    EXPECT_NE(std::strstr(quorl_last_error(), "checksum"), nullptr) << quorl_last_error();
    EXPECT_EQ(quorl_verify(path.c_str(), nullptr, nullptr), QUORL_ERR_CORRUPT);

    // The layout before the flag: no flag, no CRC.
    Bytes old = whole;
    old[10] = 0;
    // Removes the 4 CRC bytes just before the trailing offset; the index start itself is
    // unchanged, so the offset still points to it.
    old.erase(old.end() - 12, old.end() - 8);
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(old.data()), std::streamsize(old.size()));
    quorl_reader_t r = quorl_reader_open(path.c_str());
    ASSERT_NE(r, nullptr) << quorl_last_error();
    quorl_reader_close(r);
    append_one_row(path, rows);
    const Bytes appended = file_bytes(path);
    EXPECT_EQ(appended[10], 0);
    // The appended row starts a third block, and the index stays in the old layout: three entries
    // and no CRC.
    EXPECT_EQ(appended.size() - 8 - load_u64_le(appended.data() + appended.size() - 8), 3 * entry);
    r = quorl_reader_open(path.c_str());
    ASSERT_NE(r, nullptr) << quorl_last_error();
    uint64_t n = 0;
    EXPECT_EQ(quorl_query_count(r, 0, 0, &n), QUORL_OK);
    EXPECT_EQ(n, rows.ts.size() + 1);
    quorl_reader_close(r);
    std::remove(path.c_str());
}

TEST(CompactFile, RecoverKeepsWholeCompactBlocks) {
    const Rows rows(3 * 4096);
    const std::string path = temp_path("recover");
    write_rows(path, rows, QUORL_COMPACT_FILE);
    // Cut into the index: the writer died before its close.
    const Bytes whole = file_bytes(path);
    // Cutting 40 bytes off the end leaves the three blocks whole but the index and trailer
    // incomplete.
    fs::resize_file(path, whole.size() - 40);
    uint32_t blocks = 0;
    uint64_t kept = 0;
    ASSERT_EQ(quorl_recover(path.c_str(), &blocks, &kept), QUORL_OK) << quorl_last_error();
    EXPECT_EQ(blocks, 3u);
    EXPECT_EQ(kept, rows.ts.size());
    // Recovery must rebuild the index and trailer so that the file matches the original close byte
    // for byte.
    EXPECT_EQ(file_bytes(path), whole);
    std::remove(path.c_str());
}

}  // namespace

namespace {

// The time record of a compact header: its bytes after the descriptors, what
// quorl_reader_time gives back, refusals of a malformed record, appending
// keeping it, and plain files (whose bytes are fixed) left without it.
TEST(CompactFile, TimeRecord) {
    const Rows rows(4096 + 10);
    const std::string path = temp_path("time");
    write_rows(path, rows, QUORL_COMPACT_FILE, 3, "Europe/Paris");
    const Bytes whole = file_bytes(path);
    // Flags are read as a u32 at byte 10; with a time record, the time flag joins the CRC flag.
    EXPECT_EQ(load_u32_le(whole.data() + 10), QUORL_FLAG_INDEX_CRC | QUORL_FLAG_TIME);
    size_t at = QUORL_HEADER_FIXED;
    // Each column descriptor takes 11 bytes plus its name: level, walk and noise give 16 + 15 + 16
    // = 47 bytes after the fixed header.
    for (const char *c : kCols) at += 11 + std::strlen(c);
    const std::string zone = "Europe/Paris";
    // The record is a unit byte, a zone length byte, then the zone bytes without a terminator.
    ASSERT_EQ(whole[at], 3);
    ASSERT_EQ(whole[at + 1], zone.size());
    EXPECT_EQ(std::string(whole.begin() + long(at) + 2, whole.begin() + long(at + 2 + zone.size())),
              zone);
    // The first block starts right after the zone; the append check below compares everything
    // before it.
    const size_t first_block = at + 2 + zone.size();
    auto time_of = [](const std::string &p, uint8_t *unit, std::string *z) {
        quorl_reader_t r = quorl_reader_open(p.c_str());
        if (!r) return false;
        char buf[64];
        // Opens, reads unit and zone into a 64-byte buffer, and closes; false means either the
        // open or the time read failed.
        const bool ok = quorl_reader_time(r, unit, buf, sizeof buf) == QUORL_OK;
        *z = buf;
        quorl_reader_close(r);
        return ok;
    };
    uint8_t unit = 0;
    std::string got;
    ASSERT_TRUE(time_of(path, &unit, &got)) << quorl_last_error();
    EXPECT_EQ(unit, 3);
    EXPECT_EQ(got, zone);
    {
        quorl_reader_t r = quorl_reader_open(path.c_str());
        char small[4];
        // Europe/Paris needs 12 bytes plus a terminator, so a 4-byte buffer is refused with
        // QUORL_ERR_PARAM.
        EXPECT_EQ(quorl_reader_time(r, &unit, small, sizeof small), QUORL_ERR_PARAM);
        uint64_t n = 0;
        // A correct row count shows the reader found the first block after the variable-length
        // record.
        EXPECT_EQ(quorl_query_count(r, 0, 0, &n), QUORL_OK);  // the blocks follow the record
        EXPECT_EQ(n, rows.ts.size());
        quorl_reader_close(r);
    }

    // Malformed records are refused at open.
    struct Bad {
        const char *what;
        size_t offset;
        uint8_t value;
    } bad[] = {
        {"unit 0", at, 0},
        {"unit past ns", at, 6},
        {"a zone over plain integers", at, 1},
        {"zone past 63 bytes", at + 1, 64},
        {"zone not printable", at + 2, 0x07},
    };
    for (const Bad &b : bad) {
        Bytes damaged = whole;
        // The file is rewritten on each pass, so it holds the last damaged copy when the loop
        // ends.
        damaged[b.offset] = b.value;
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char *>(damaged.data()), std::streamsize(damaged.size()));
        EXPECT_EQ(quorl_reader_open(path.c_str()), nullptr) << b.what;
        EXPECT_EQ(quorl_last_status(), QUORL_ERR_FORMAT) << b.what;
    }

    // Appending keeps the record, and the blocks after it.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(whole.data()), std::streamsize(whole.size()));
    append_one_row(path, rows);
    const Bytes appended = file_bytes(path);
    // Appending must leave the header and time record as they were, up to the first block.
    EXPECT_TRUE(std::equal(whole.begin(), whole.begin() + long(first_block), appended.begin()));
    ASSERT_TRUE(time_of(path, &unit, &got)) << quorl_last_error();
    EXPECT_EQ(unit, 3);
    EXPECT_EQ(got, zone);

    // A plain file has no room for it: the same bytes as one written without.
    const std::string plain = temp_path("time-plain");
    // The same path is written twice; the second write must produce the same bytes as the first,
    // which had a time unit and zone.
    write_rows(plain, rows, QUORL_COMPACT_OFF, 3, "UTC");
    const Bytes with = file_bytes(plain);
    write_rows(plain, rows, QUORL_COMPACT_OFF);
    EXPECT_EQ(with, file_bytes(plain));
    ASSERT_TRUE(time_of(plain, &unit, &got));
    // A plain file reports unit 0 and an empty zone.
    EXPECT_EQ(unit, 0);
    EXPECT_EQ(got, "");

    // What a header cannot hold is refused at open.
    struct BadExt {
        const char *what;
        uint32_t unit;
        const char *zone;
    } refused[] = {
        {"unit past ns", 6, nullptr},
        {"a zone over plain integers", 1, "UTC"},
        {"a zone with no unit", 0, "UTC"},
        {"zone past 63 bytes", 5,
         "Aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
        {"zone not printable", 5, "Europe/\x01"},
    };
    // Unit 5 is allowed in the cases here while 6 is refused, and a zone needs a unit above 1; the
    // writer refuses each bad setting with QUORL_ERR_PARAM before writing anything.
    for (const BadExt &b : refused) {
        quorl_writer_ext_t e{};
        e.size = sizeof e;
        e.compact = QUORL_COMPACT_FILE;
        e.time_unit = b.unit;
        e.time_zone = b.zone;
        EXPECT_EQ(quorl_writer_open_ext(plain.c_str(), kCols, kTypes, 3, nullptr, &e), nullptr)
            << b.what;
        EXPECT_EQ(quorl_last_status(), QUORL_ERR_PARAM) << b.what;
    }
    std::remove(path.c_str());
    std::remove(plain.c_str());
}

}  // namespace
