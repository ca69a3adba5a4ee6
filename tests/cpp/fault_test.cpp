// Fault injection: the Nth allocation fails (once, or that one and every later
// one), the Nth write of a sink fails (writing nothing, or part of its bytes),
// the Nth read of a source fails. Every operation is run for N = 0, 1, 2, ...
// until it runs with no fault left to inject, and each run must
//   - return the right status (or null), or an answer identical to the one
//     given without faults (a success is never a wrong answer);
//   - leave no allocation behind (counted by the allocation hook; the
//     sanitizer build's LeakSanitizer also sees files and everything else);
//   - keep what was already safe: a writer that recovers from a failed write
//     still produces a file holding every row, a reader still answers, and a
//     store still answers for the rows it held before the fault.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "answers.h"
#include "fuzz/images.h"
#include "query/query.h"
#include "reader/reader.h"
#include "store/store.h"

namespace {

using images::bytes;

struct fault_count {
    int points = 0;         // runs in which a fault was injected
    int false_success = 0;  // successes whose answer differed from the reference
};

// Prints how many runs had a fault injected, for the record.
void report(const std::string &what, int points) {
    std::printf("[faults] %s: %d fault points\n", what.c_str(), points);
}

std::string temp_path(const char *tag) {
    return (std::filesystem::temp_directory_path() /
            ("quorl-fault-" + std::to_string(::getpid()) + "-" + tag + ".q"))
        .string();
}

void write_file(const std::string &path, const bytes &b) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    ASSERT_EQ(std::fwrite(b.data(), 1, b.size(), f), b.size());
    ASSERT_EQ(std::fclose(f), 0);
}

// Runs `run` with the Nth allocation failing, for N = 0, 1, ... until a run
// makes no more than N allocations (no fault was injected) — that run must
// succeed. `run(faulted)` returns true on success and checks its own status
// and answer; after each run no allocation may be held.
int each_alloc_fault(bool forever, const std::function<bool()> &run) {
    for (long n = 0;; ++n) {
        quorl_test_fail_alloc_after(n, forever);
        const bool ok = run();
        const bool injected = quorl_test_alloc_count() > static_cast<unsigned long>(n);
        const long live = quorl_test_alloc_live();
        quorl_test_fail_alloc_after(-1, false);
        EXPECT_EQ(live, 0) << "allocations left behind with allocation " << n << " failing";
        if (!injected) {
            EXPECT_TRUE(ok) << "failed with no fault injected";
            return static_cast<int>(n);
        }
        if (n > 100000) {
            ADD_FAILURE() << "no end to the allocations";
            return static_cast<int>(n);
        }
    }
}

using answers::answer;

std::vector<answers::named_query> reader_queries(int64_t t0, int64_t t1) {
    return answers::queries({"u", "v", "w", "x"}, t0, t1, 300);
}

// The mixed file: three blocks, codecs 0, 1, 3, 6, 7, 8 and 9, one column with
// NaN values. Its blocks span timestamps 1000..1690, 1700..2490, 2500..2825.
class Faults : public ::testing::Test {
   protected:
    void SetUp() override {
        image = images::mixed_blocks();
        ASSERT_FALSE(image.empty());
        path = temp_path("mixed");
        write_file(path, image);
    }
    void TearDown() override { std::remove(path.c_str()); }
    bytes image;
    std::string path;
};

TEST_F(Faults, ReaderOpenInspectVerifyUnderAllocationFailure) {
    quorl_file_info_t ref_info;
    std::memset(&ref_info, 0x33, sizeof ref_info);  // as below: unused entries compare equal
    ASSERT_EQ(quorl_inspect(path.c_str(), &ref_info), QUORL_OK);
    uint32_t ref_v = 0, ref_c = 0;
    ASSERT_EQ(quorl_verify(path.c_str(), &ref_v, &ref_c), QUORL_OK);
    ASSERT_EQ(ref_v, 3u);
    for (bool forever : {false, true}) {
        const std::string mode = forever ? " (for ever)" : " (once)";
        fault_count fc;
        fc.points += each_alloc_fault(forever, [&] {
            quorl_reader_t r = quorl_reader_open(path.c_str());
            if (!r) return false;
            EXPECT_EQ(quorl_reader_close(r), QUORL_OK);
            return true;
        });
        report("reader open" + mode, fc.points);
        const int opened = fc.points;
        fc.points += each_alloc_fault(forever, [&] {
            quorl_file_info_t info;
            std::memset(&info, 0x33, sizeof info);
            const quorl_file_info_t before = info;
            const quorl_status_t st = quorl_inspect(path.c_str(), &info);
            if (st != QUORL_OK) {
                // Inspect reports any failure to open the reader as an I/O error.
                EXPECT_EQ(st, QUORL_ERR_IO);
                EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0) << "info written on failure";
                return false;
            }
            if (std::memcmp(&info, &ref_info, sizeof info) != 0) ++fc.false_success;
            return true;
        });
        report("inspect" + mode, fc.points - opened);
        const int inspected = fc.points;
        fc.points += each_alloc_fault(forever, [&] {
            uint32_t v = 99, c = 99;
            const quorl_status_t st = quorl_verify(path.c_str(), &v, &c);
            if (st != QUORL_OK) {
                EXPECT_EQ(st, QUORL_ERR_MEMORY);
                EXPECT_TRUE(v == 99 && c == 99) << "counts written on failure";
                return false;
            }
            if (v != ref_v || c != ref_c) ++fc.false_success;
            return true;
        });
        report("verify" + mode, fc.points - inspected);
        EXPECT_GE(fc.points, 5);
        EXPECT_EQ(fc.false_success, 0);
    }
}

// Every query, full range and bounded, with each of its allocations failing in
// turn: the status is QUORL_ERR_MEMORY, or the answer is the reference's.
TEST_F(Faults, EveryQueryUnderAllocationFailure) {
    quorl_reader_t r = quorl_reader_open(path.c_str());
    ASSERT_TRUE(r);
    int total = 0;
    std::map<std::string, int> per_query;
    for (auto range : {std::pair<int64_t, int64_t>{0, 0}, {1205, 2705}, {1800, 0}}) {
        for (auto &[name, q] : reader_queries(range.first, range.second)) {
            const answer ref = q(r);
            for (bool forever : {false, true}) {
                fault_count fc;
                fc.points = each_alloc_fault(forever, [&] {
                    const answer a = q(r);
                    if (a.status == QUORL_ERR_MEMORY) return false;
                    if (!(a == ref)) {
                        ++fc.false_success;
                        ADD_FAILURE() << name << " [" << range.first << ", " << range.second
                                      << "]: status " << a.status << ", reference " << ref.status;
                    }
                    return true;
                });
                total += fc.points;
                per_query[name.substr(0, name.find('('))] += fc.points;
                EXPECT_EQ(fc.false_success, 0) << name;
            }
        }
    }
    EXPECT_GT(total, 50);
    for (const auto &[q, n] : per_query) report("query " + q + " (3 ranges, once and for ever)", n);
    // After all of it the reader still answers as before.
    uint64_t n = 0;
    EXPECT_EQ(quorl_query_count(r, 0, 0, &n), QUORL_OK);
    EXPECT_EQ(n, 216u);
    EXPECT_EQ(quorl_reader_close(r), QUORL_OK);
}

// ---- failing channels ---------------------------------------------------------------

// A memory channel whose Nth call fails; `short_write` makes a failing write
// store the first half of its bytes first, as a platform write that stops
// part way does.
struct faulty {
    quorl_membuf_t mb{};
    long calls = 0;
    long fail_at = -1;  // call number that fails; < 0: none
    bool forever = false;
    bool short_write = false;
    bool failed = false;

    bool fault_now() {
        const long c = calls++;
        if (fail_at < 0 || c < fail_at || (!forever && c > fail_at)) return false;
        failed = true;
        return true;
    }
    static quorl_status_t write(const void *data, uint64_t len, void *ctx) {
        auto *f = static_cast<faulty *>(ctx);
        if (f->fault_now()) {
            if (f->short_write && len > 1) quorl_mem_write(data, len / 2, &f->mb);
            return QUORL_ERR_IO;
        }
        return quorl_mem_write(data, len, &f->mb);
    }
    static quorl_status_t read(void *buf, uint64_t len, void *ctx) {
        auto *f = static_cast<faulty *>(ctx);
        if (f->fault_now()) return QUORL_ERR_IO;
        return quorl_mem_read(buf, len, &f->mb);
    }
    static quorl_status_t seek(uint64_t off, int origin, void *ctx) {
        return quorl_mem_seek(off, origin, &static_cast<faulty *>(ctx)->mb);
    }
};

constexpr uint32_t kRows = 2 * QUORL_BLOCK_ROWS + 300;  // three blocks

double col_a(uint32_t i) { return 0.5 * i; }
double col_b(uint32_t i) { return double((i * 37) % 11); }

// Writes kRows rows of two columns through a faulty sink the way a careful
// caller would: a failed add_row is tried again (a fault that happened once
// is gone), a failed finish is not. Returns finish's status.
quorl_status_t write_through(faulty *sink, bool *init_ok) {
    quorl_writer *w = quorl_writer_alloc(2);
    EXPECT_TRUE(w);
    quorl_column_desc_t cols[2] = {};
    std::strcpy(cols[0].name, "a");
    std::strcpy(cols[1].name, "b");
    quorl_opts_t opts{};
    opts.epsilon = 0.001;
    quorl_status_t st = quorl_writer_init(w, cols, 2, &opts, faulty::write, sink);
    *init_ok = st == QUORL_OK;
    if (st != QUORL_OK) {
        EXPECT_EQ(st, QUORL_ERR_IO);
        quorl_writer_free(w);
        return st;
    }
    for (uint32_t i = 0; i < kRows; ++i) {
        const double v[2] = {col_a(i), col_b(i)};
        st = quorl_writer_add_row(w, 100 + 10 * int64_t(i), v, 2);
        if (st != QUORL_OK) {
            EXPECT_EQ(st, QUORL_ERR_IO);
            st = quorl_writer_add_row(w, 100 + 10 * int64_t(i), v, 2);
            if (st != QUORL_OK) break;  // failing for ever: give up, as a caller would
        }
    }
    st = quorl_writer_finish(w);
    quorl_writer_free(w);
    return st;
}

// Reads every row of an image back and compares it with what was written:
// `want` rows (all of them unless a failed close kept only whole blocks).
void expect_all_rows(const bytes &img, const char *what, uint32_t want = kRows) {
    quorl_membuf_t mb{const_cast<uint8_t *>(img.data()), img.size(), img.size(), 0};
    std::unique_ptr<quorl_reader, quorl_reader_record_deleter> r(
        static_cast<quorl_reader *>(quorl_calloc(1, sizeof(quorl_reader))));
    ASSERT_EQ(quorl_parse_file(&r->file, quorl_mem_read, quorl_mem_seek, &mb, img.size()), QUORL_OK)
        << what;
    quorl_file_loader_setup(&r->loader, &r->file);
    r->loader_ptr = &r->loader;
    std::vector<double> v(2 * size_t(want + 1));
    std::vector<int64_t> ts(want + 1);
    uint32_t rows = 0, cols = 0;
    ASSERT_EQ(
        quorl_query_scan(r.get(), nullptr, 0, 0, 0, v.data(), ts.data(), want + 1, &rows, &cols),
        QUORL_OK)
        << what;
    ASSERT_EQ(rows, want) << what;
    for (uint32_t b = 0; b < r->file.num_blocks; ++b) {
        quorl_block_view_t view{};
        quorl_block_guard hold(&view);
        EXPECT_EQ(quorl_block_access(&r->loader_ptr, b, &view), QUORL_OK) << what << " block " << b;
    }
    for (uint32_t i = 0; i < want; ++i) {
        ASSERT_EQ(ts[i], 100 + 10 * int64_t(i)) << what;
        ASSERT_NEAR(v[2 * i], col_a(i), 0.001 + 1e-9) << what << " row " << i;
        ASSERT_EQ(v[2 * i + 1], col_b(i)) << what << " row " << i;
    }
}

// For an image that may have lost rows: whatever it opens to answers with
// rows as written or with a status, never with a row that was not written.
void expect_no_wrong_rows(const bytes &img, const char *what) {
    quorl_membuf_t mb{const_cast<uint8_t *>(img.data()), img.size(), img.size(), 0};
    std::unique_ptr<quorl_reader, quorl_reader_record_deleter> r(
        static_cast<quorl_reader *>(quorl_calloc(1, sizeof(quorl_reader))));
    if (quorl_parse_file(&r->file, quorl_mem_read, quorl_mem_seek, &mb, img.size()) != QUORL_OK)
        return;
    quorl_file_loader_setup(&r->loader, &r->file);
    r->loader_ptr = &r->loader;
    std::vector<double> v(2 * size_t(kRows));
    std::vector<int64_t> ts(kRows);
    uint32_t rows = 0, cols = 0;
    if (quorl_query_scan(r.get(), nullptr, 0, 0, 0, v.data(), ts.data(), kRows, &rows, &cols) !=
        QUORL_OK)
        return;
    for (uint32_t i = 0; i < rows; ++i) {
        ASSERT_EQ((ts[i] - 100) % 10, 0) << what;
        const uint32_t row = uint32_t((ts[i] - 100) / 10);
        ASSERT_LT(row, kRows) << what;
        ASSERT_NEAR(v[2 * i], col_a(row), 0.001 + 1e-9) << what;
        ASSERT_EQ(v[2 * i + 1], col_b(row)) << what;
    }
}

// The writer over a sink whose Nth write fails. Failing once with nothing
// written, the caller's retry recovers and the file holds every row; failing
// for ever, every later call reports the failure. A sink that cannot seek
// cannot take back the part of a short write that went through: every later
// offset is then off by it, so such a file is only required to give statuses
// (its blocks fail their CRC), never a wrong answer. The file writer, over a
// stream that can seek, recovers from short writes too (next test).
TEST(FaultsWriter, SinkFailingOnItsNthWrite) {
    faulty clean;
    std::vector<uint8_t> buf(4 << 20);
    clean.mb = {buf.data(), buf.size(), 0, 0};
    bool init_ok = false;
    ASSERT_EQ(write_through(&clean, &init_ok), QUORL_OK);
    const long writes = clean.calls;
    ASSERT_GT(writes, 20);
    expect_all_rows(bytes(buf.begin(), buf.begin() + long(clean.mb.length)), "no fault");

    for (bool short_write : {false, true}) {
        for (bool forever : {false, true}) {
            int points = 0;
            for (long n = 0; n < writes; ++n) {
                faulty f;
                f.mb = {buf.data(), buf.size(), 0, 0};
                f.fail_at = n;
                f.forever = forever;
                f.short_write = short_write;
                quorl_test_fail_alloc_after(-1, false);
                const quorl_status_t st = write_through(&f, &init_ok);
                EXPECT_EQ(quorl_test_alloc_live(), 0);
                ASSERT_TRUE(f.failed);
                ++points;
                const std::string what = std::string(short_write ? "short" : "failed") + " write " +
                                         std::to_string(n) + (forever ? " for ever" : " once");
                const bytes img(buf.begin(), buf.begin() + long(f.mb.length));
                if (forever) {
                    EXPECT_EQ(st, QUORL_ERR_IO) << what;
                    continue;
                }
                // Once: a header that failed leaves no writer; a failed index
                // write fails finish; any other fault is recovered from.
                if (!init_ok) continue;
                if (st != QUORL_OK) {
                    EXPECT_EQ(st, QUORL_ERR_IO) << what;
                    continue;
                }
                if (short_write) {
                    expect_no_wrong_rows(img, what.c_str());
                    continue;
                }
                expect_all_rows(img, what.c_str());
            }
            EXPECT_EQ(points, writes);
            report(std::string("writer over a sink, ") +
                       (short_write ? "short write" : "failed write") +
                       (forever ? " for ever" : " once"),
                   points);
        }
    }
}

// A stream over memory (fopencookie) whose Nth write fails: either at once,
// or after taking part of the bytes (the next call then fails), as a device
// that runs out of room part way does. Seeks work, so the stream behaves as a
// file does under the platform's buffered functions.
struct cookie_file {
    bytes data;
    uint64_t pos = 0;
    long calls = 0, fail_at = -1;
    bool forever = false, short_write = false, failed = false, fail_next = false;

    static ssize_t write(void *c, const char *buf, size_t n) {
        auto *f = static_cast<cookie_file *>(c);
        const long call = f->calls++;
        bool fault = f->fail_next ||
                     (f->fail_at >= 0 && call >= f->fail_at && (f->forever || call == f->fail_at));
        f->fail_next = false;
        if (fault) {
            f->failed = true;
            if (!f->short_write || n < 2 || f->fail_next) {
                errno = ENOSPC;
                return -1;
            }
            n /= 2;  // part of the bytes go through; the call for the rest fails
            f->fail_next = true;
        }
        if (f->data.size() < f->pos + n) f->data.resize(f->pos + n);
        std::memcpy(f->data.data() + f->pos, buf, n);
        f->pos += n;
        return ssize_t(n);
    }
    static int seek(void *c, off64_t *off, int whence) {
        auto *f = static_cast<cookie_file *>(c);
        const int64_t base = whence == SEEK_SET   ? 0
                             : whence == SEEK_CUR ? int64_t(f->pos)
                                                  : int64_t(f->data.size());
        if (base + *off < 0) return -1;
        f->pos = uint64_t(base + *off);
        *off = off64_t(f->pos);
        return 0;
    }
    static int close(void *) { return 0; }
    std::FILE *open() {
        cookie_io_functions_t io{nullptr, write, seek, close};
        return fopencookie(this, "w", io);
    }
};

// The file writer over a stream whose Nth write fails: once (nothing written
// or part of it), the caller's retry recovers and the closed file holds every
// row; for ever, the writer reports the failure.
TEST(FaultsWriter, FileFailingOnItsNthWrite) {
    auto run = [](cookie_file *cf, quorl_status_t *closed) {
        std::FILE *fp = cf->open();
        EXPECT_TRUE(fp);
        quorl_writer *w = quorl_writer_alloc(2);
        quorl_column_desc_t cols[2] = {};
        std::strcpy(cols[0].name, "a");
        std::strcpy(cols[1].name, "b");
        quorl_opts_t opts{};
        opts.epsilon = 0.001;
        w->file = fp;  // as quorl_writer_open sets it up
        if (quorl_writer_init(w, cols, 2, &opts, quorl_file_write, fp) != QUORL_OK) {
            std::fclose(fp);
            quorl_writer_free(w);
            return false;
        }
        for (uint32_t i = 0; i < kRows; ++i) {
            const double v[2] = {col_a(i), col_b(i)};
            if (quorl_writer_add_row(w, 100 + 10 * int64_t(i), v, 2) == QUORL_OK) continue;
            if (quorl_writer_add_row(w, 100 + 10 * int64_t(i), v, 2) != QUORL_OK) break;
        }
        *closed = quorl_writer_close(w);  // closes the stream too
        return true;
    };
    cookie_file clean;
    quorl_status_t closed = QUORL_ERR_PARAM;
    ASSERT_TRUE(run(&clean, &closed));
    ASSERT_EQ(closed, QUORL_OK);
    expect_all_rows(clean.data, "no fault");
    const long writes = clean.calls;
    ASSERT_GT(writes, 3);
    int points = 0;
    for (bool short_write : {false, true}) {
        for (bool forever : {false, true}) {
            for (long n = 0; n < writes; ++n) {
                cookie_file cf;
                cf.fail_at = n;
                cf.forever = forever;
                cf.short_write = short_write;
                closed = QUORL_ERR_PARAM;
                const bool opened = run(&cf, &closed);
                ASSERT_TRUE(cf.failed);
                ++points;
                const std::string what = std::string(short_write ? "short" : "failed") + " write " +
                                         std::to_string(n) + (forever ? " for ever" : " once");
                if (!opened) continue;  // the header did not reach the stream
                if (forever || closed != QUORL_OK) {
                    EXPECT_EQ(closed, QUORL_ERR_IO) << what;
                    continue;
                }
                expect_all_rows(cf.data, what.c_str());
            }
        }
    }
    report("file writer over a stream, failed and short writes, once and for ever", points);
}

// A device that refuses every write: the header waits in the stream, so open
// succeeds; the first block fails, every later call too, and close says so.
TEST(FaultsWriter, FullDevice) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    const char *names[2] = {"a", "b"};
    const quorl_coltype_t types[2] = {QUORL_COL_FLOAT64, QUORL_COL_FLOAT64};
    quorl_test_fail_alloc_after(-1, false);
    quorl_writer_t w = quorl_writer_open("/dev/full", names, types, 2, nullptr);
    ASSERT_TRUE(w);
    quorl_status_t st = QUORL_OK;
    uint32_t i = 0;
    for (; i <= QUORL_BLOCK_ROWS && st == QUORL_OK; ++i) {
        const double v[2] = {col_a(i), col_b(i)};
        st = quorl_writer_add_row(w, int64_t(i), v, 2);
    }
    EXPECT_EQ(st, QUORL_ERR_IO);
    EXPECT_EQ(i, QUORL_BLOCK_ROWS + 1);  // the 4097th row starts the first block
    const double v[2] = {0, 0};
    EXPECT_EQ(quorl_writer_add_row(w, 1, v, 2), QUORL_ERR_IO);
    EXPECT_EQ(quorl_writer_close(w), QUORL_ERR_IO);
    EXPECT_EQ(quorl_test_alloc_live(), 0);
}

// The public writer with each allocation failing: open gives null, add_row
// (whose flush runs the encoders) gives QUORL_ERR_MEMORY and keeps its rows,
// and the file closed afterwards holds every row.
TEST(FaultsWriter, OpenAddCloseUnderAllocationFailure) {
    const std::string path = temp_path("writer");
    const char *names[2] = {"a", "b"};
    const quorl_coltype_t types[2] = {QUORL_COL_FLOAT64, QUORL_COL_FLOAT64};
    for (bool forever : {false, true}) {
        const std::string mode = forever ? " (for ever)" : " (once)";
        int points = each_alloc_fault(forever, [&] {
            quorl_writer_t w = quorl_writer_open(path.c_str(), names, types, 2, nullptr);
            if (!w) return false;
            EXPECT_EQ(quorl_writer_close(w), QUORL_OK);
            return true;
        });
        report("writer open" + mode, points);
        points = 0;
        // add_row across the block flushes, then close.
        bool any_failed = false;
        for (long n = 0;; ++n) {
            quorl_test_fail_alloc_after(-1, false);
            quorl_writer_t w = quorl_writer_open(path.c_str(), names, types, 2, nullptr);
            ASSERT_TRUE(w);
            quorl_test_fail_alloc_after(n, forever);
            quorl_status_t st = QUORL_OK;
            for (uint32_t i = 0; i < kRows; ++i) {
                const double v[2] = {col_a(i), col_b(i)};
                st = quorl_writer_add_row(w, 100 + 10 * int64_t(i), v, 2);
                if (st != QUORL_OK) {
                    EXPECT_EQ(st, QUORL_ERR_MEMORY);
                    if (forever) break;
                    st = quorl_writer_add_row(w, 100 + 10 * int64_t(i), v, 2);
                    ASSERT_EQ(st, QUORL_OK) << "retry after allocation " << n << " failed once";
                }
            }
            const quorl_status_t closed = quorl_writer_close(w);
            const bool injected = quorl_test_alloc_count() > static_cast<unsigned long>(n);
            quorl_test_fail_alloc_after(-1, false);
            if (!injected) {
                EXPECT_EQ(closed, QUORL_OK);
                break;
            }
            any_failed = true;
            ++points;
            // A fault in the codec choice's model trials is no error: the
            // column takes another codec, whose blocks need no allocation,
            // and the writer goes on, even with every later allocation
            // failing. Otherwise a fault in close's own flush loses the last
            // rows, not the blocks written before: their index is still
            // written; and failing for ever, nothing more gets written.
            if (forever && closed != QUORL_OK) {
                EXPECT_EQ(closed, QUORL_ERR_MEMORY);
                continue;
            }
            const bool last_lost = closed != QUORL_OK;
            if (last_lost) {
                EXPECT_EQ(closed, QUORL_ERR_MEMORY);
            }
            std::FILE *f = std::fopen(path.c_str(), "rb");
            ASSERT_TRUE(f);
            bytes img(size_t(quorl_file_length(f)));
            ASSERT_EQ(std::fread(img.data(), 1, img.size(), f), img.size());
            std::fclose(f);
            expect_all_rows(img, ("allocation " + std::to_string(n) + " failing once").c_str(),
                            last_lost ? 2 * QUORL_BLOCK_ROWS : kRows);
        }
        EXPECT_TRUE(any_failed);
        report("writer add_row and close" + mode, points);
    }
    std::remove(path.c_str());
}

// A source whose Nth read fails: the parse gives the channel's status, and a
// reader whose reads start failing after it opened gives QUORL_ERR_IO from the
// queries that load blocks, or the reference answer.
TEST_F(Faults, SourceFailingOnItsNthRead) {
    int parse_points = 0;
    for (long n = 0;; ++n) {
        faulty src;
        src.mb = {image.data(), image.size(), image.size(), 0};
        src.fail_at = n;
        std::unique_ptr<quorl_file_index_t, quorl_file_index_deleter> f(
            static_cast<quorl_file_index_t *>(quorl_calloc(1, sizeof(quorl_file_index_t))));
        const quorl_status_t st =
            quorl_parse_file(f.get(), faulty::read, faulty::seek, &src, image.size());
        if (!src.failed) {
            EXPECT_EQ(st, QUORL_OK);
            break;
        }
        EXPECT_EQ(st, QUORL_ERR_IO) << "read " << n;
        ++parse_points;
    }
    EXPECT_GE(parse_points, 3);
    report("parse over a failing source", parse_points);

    int query_points = 0, false_success = 0;
    for (auto &[name, q] : reader_queries(1205, 2705)) {
        // The reference, over a source that never fails.
        faulty ok_src;
        ok_src.mb = {image.data(), image.size(), image.size(), 0};
        std::unique_ptr<quorl_reader, quorl_reader_record_deleter> r(
            static_cast<quorl_reader *>(quorl_calloc(1, sizeof(quorl_reader))));
        ASSERT_EQ(quorl_parse_file(&r->file, faulty::read, faulty::seek, &ok_src, image.size()),
                  QUORL_OK);
        quorl_file_loader_setup(&r->loader, &r->file);
        r->loader_ptr = &r->loader;
        const answer ref = q(r.get());
        const long opened_at = ok_src.calls;
        for (bool forever : {false, true}) {
            for (long n = opened_at;; ++n) {
                ok_src.calls = opened_at;
                ok_src.fail_at = n;
                ok_src.forever = forever;
                ok_src.failed = false;
                const answer a = q(r.get());
                if (!ok_src.failed) {
                    EXPECT_TRUE(a == ref) << name;
                    break;
                }
                ++query_points;
                if (a == ref) continue;
                // Scan, value-at and downsample pass over a block they cannot
                // load: an answer without it (or value-at's "not found") is
                // right only when the reader reports the block skipped.
                uint32_t skipped = 0;
                if (name == "scan" || name == "value_at" || name.rfind("downsample", 0) == 0) {
                    ASSERT_EQ(quorl_reader_skipped(r.get(), &skipped, nullptr, nullptr), QUORL_OK);
                    if (skipped > 0) continue;
                }
                if (a.status == QUORL_OK) {
                    ++false_success;
                    ADD_FAILURE() << name << " after read " << n << " answered wrongly";
                } else {
                    EXPECT_EQ(a.status, QUORL_ERR_IO) << name << " after read " << n;
                }
            }
        }
    }
    EXPECT_EQ(false_success, 0);
    EXPECT_GT(query_points, 30);
    report("queries over a failing source (once and for ever)", query_points);
}

// ---- the store ---------------------------------------------------------------------------

const char *const kStoreCols[2] = {"p", "q"};
const quorl_coltype_t kStoreTypes[2] = {QUORL_COL_FLOAT64, QUORL_COL_FLOAT64};

quorl_status_t push_rows(quorl_store_t s, uint32_t from, uint32_t n) {
    for (uint32_t i = from; i < from + n; ++i) {
        const double v[2] = {double(i), double(i % 5)};
        if (auto st = quorl_store_push(s, 10 * int64_t(i) + 1, v, 2)) return st;
    }
    return QUORL_OK;
}

// What a store holding rows 0..n-1 answers.
void expect_store_rows(quorl_store_t s, uint64_t n, const std::string &what) {
    uint64_t count = 0;
    ASSERT_EQ(quorl_store_query_count(s, 0, 0, &count), QUORL_OK) << what;
    EXPECT_EQ(count, n) << what;
    quorl_result_t r{};
    ASSERT_EQ(quorl_store_query_max(s, "p", 0, 0, &r), QUORL_OK) << what;
    EXPECT_NEAR(r.value, double(n - 1), r.error_bound) << what;
}

TEST(FaultsStore, CreateOpenCloseUnderAllocationFailure) {
    const std::string cold = temp_path("store-cold");
    quorl_store_opts_t opts{};
    opts.cold_path = cold.c_str();
    opts.warm_max_blocks = 2;
    for (bool forever : {false, true}) {
        const std::string mode = forever ? " (for ever)" : " (once)";
        int points = each_alloc_fault(forever, [&] {
            quorl_store_t s = quorl_store_create(kStoreCols, kStoreTypes, 2, &opts);
            if (!s) return false;
            EXPECT_EQ(quorl_store_close(s), QUORL_OK);
            return true;
        });
        // A cold file of several blocks to reopen.
        quorl_test_fail_alloc_after(-1, false);
        quorl_store_t s = quorl_store_create(kStoreCols, kStoreTypes, 2, &opts);
        ASSERT_TRUE(s);
        for (uint32_t k = 0; k < 5; ++k) {
            ASSERT_EQ(push_rows(s, 500 * k, 500), QUORL_OK);
            uint64_t n;
            ASSERT_EQ(quorl_store_query_count(s, 0, 0, &n), QUORL_OK);  // one block per query
        }
        ASSERT_EQ(quorl_store_close(s), QUORL_OK);
        report("store create" + mode, points);
        points = each_alloc_fault(forever, [&] {
            quorl_store_t o = quorl_store_open(cold.c_str(), nullptr);
            if (!o) return false;
            uint64_t n = 0;
            const quorl_status_t st = quorl_store_query_count(o, 0, 0, &n);
            // The three evicted blocks reached the file.
            if (st == QUORL_OK) {
                EXPECT_EQ(n, 1500u);
            } else {
                EXPECT_EQ(st, QUORL_ERR_MEMORY);
            }
            EXPECT_EQ(quorl_store_close(o), QUORL_OK);
            return st == QUORL_OK;
        });
        report("store open" + mode, points);
    }
    std::remove(cold.c_str());
}

// Push (across a hot-buffer flush), every store query and sync, each with its
// allocations failing in turn: the status is QUORL_ERR_MEMORY, and the store
// still answers for every row it held before; the one that failed once then
// goes through.
TEST(FaultsStore, PushQuerySyncUnderAllocationFailure) {
    const std::string cold = temp_path("store-ops");
    using op_fn = std::function<quorl_status_t(quorl_store_t)>;
    const std::vector<std::pair<std::string, op_fn>> ops = {
        {"push", [](quorl_store_t s) { return push_rows(s, QUORL_BLOCK_ROWS, 1); }},
        {"count",
         [](quorl_store_t s) {
             uint64_t n;
             return quorl_store_query_count(s, 1000, 30000, &n);
         }},
        {"mean",
         [](quorl_store_t s) {
             quorl_result_t r;
             return quorl_store_query_mean(s, "q", 1000, 30000, &r);
         }},
        {"min",
         [](quorl_store_t s) {
             quorl_result_t r;
             return quorl_store_query_min(s, "p", 1000, 0, &r);
         }},
        {"max",
         [](quorl_store_t s) {
             quorl_result_t r;
             return quorl_store_query_max(s, "p", 0, 30000, &r);
         }},
        {"sync", [](quorl_store_t s) { return quorl_store_sync(s); }},
    };
    int total = 0;
    for (const auto &[name, op] : ops) {
        const int before_op = total;
        for (bool forever : {false, true}) {
            for (long n = 0;; ++n) {
                quorl_store_opts_t opts{};
                opts.cold_path = cold.c_str();
                quorl_test_fail_alloc_after(-1, false);
                quorl_store_t s = quorl_store_create(kStoreCols, kStoreTypes, 2, &opts);
                ASSERT_TRUE(s);
                // A full hot buffer: the op's flush has a whole block to encode.
                ASSERT_EQ(push_rows(s, 0, QUORL_BLOCK_ROWS), QUORL_OK);
                const long before = quorl_test_alloc_live();
                quorl_test_fail_alloc_after(n, forever);
                const quorl_status_t st = op(s);
                const bool injected = quorl_test_alloc_count() > static_cast<unsigned long>(n);
                const long kept = quorl_test_alloc_live();  // e.g. the flush scratch
                quorl_test_fail_alloc_after(-1, false);
                const std::string what = name + " with allocation " + std::to_string(n) +
                                         (forever ? " failing for ever" : " failing once");
                if (!injected) {
                    EXPECT_EQ(st, QUORL_OK) << what;
                    EXPECT_EQ(quorl_store_close(s), QUORL_OK);
                    break;
                }
                ++total;
                if (st != QUORL_OK) {
                    EXPECT_EQ(st, QUORL_ERR_MEMORY) << what;
                }
                // The rows held before the fault still answer, the pushed one
                // too when the push went through (sync seals the cold file,
                // after which nothing more is lost or gained).
                const uint64_t held = QUORL_BLOCK_ROWS + (name == "push" && st == QUORL_OK);
                expect_store_rows(s, held, what);
                const quorl_status_t closed = quorl_store_close(s);
                EXPECT_TRUE(closed == QUORL_OK || (name == "sync" && closed == QUORL_ERR_IO))
                    << what;
                EXPECT_EQ(before + kept + quorl_test_alloc_live(), 0)
                    << what << ": allocations left behind";
            }
        }
        report("store " + name + " (once and for ever)", total - before_op);
    }
    EXPECT_GT(total, 10);
    std::remove(cold.c_str());
}

// Close with each allocation failing: a writing store still seals its cold
// file over the blocks already appended (its last hot rows may be lost with
// the flush that failed), frees everything, and the file reopens with them.
TEST(FaultsStore, CloseUnderAllocationFailureKeepsTheColdBlocks) {
    const std::string cold = temp_path("store-close");
    quorl_store_opts_t opts{};
    opts.cold_path = cold.c_str();
    opts.warm_max_blocks = 1;
    int points = 0;
    for (bool forever : {false, true}) {
        for (long n = 0;; ++n) {
            quorl_test_fail_alloc_after(-1, false);
            quorl_store_t s = quorl_store_create(kStoreCols, kStoreTypes, 2, &opts);
            ASSERT_TRUE(s);
            for (uint32_t k = 0; k < 3; ++k) {  // blocks 0 and 1 are evicted to the file
                ASSERT_EQ(push_rows(s, 400 * k, 400), QUORL_OK);
                uint64_t count;
                ASSERT_EQ(quorl_store_query_count(s, 0, 0, &count), QUORL_OK);
            }
            ASSERT_EQ(push_rows(s, 1200, 100), QUORL_OK);  // hot rows for close's flush
            const long before = quorl_test_alloc_live();
            quorl_test_fail_alloc_after(n, forever);
            const quorl_status_t st = quorl_store_close(s);
            const bool injected = quorl_test_alloc_count() > static_cast<unsigned long>(n);
            const long freed = quorl_test_alloc_live();
            quorl_test_fail_alloc_after(-1, false);
            EXPECT_EQ(before + freed, 0) << "allocation " << n << ": left behind";
            if (st != QUORL_OK) {
                EXPECT_EQ(st, QUORL_ERR_MEMORY) << "allocation " << n;
            }
            quorl_store_t o = quorl_store_open(cold.c_str(), nullptr);
            ASSERT_TRUE(o) << "allocation " << n;
            uint64_t count = 0;
            EXPECT_EQ(quorl_store_query_count(o, 0, 0, &count), QUORL_OK);
            // The evicted blocks, and the third one too when close's flush
            // went through and evicted it.
            EXPECT_TRUE(count == 800 || (st == QUORL_OK && count == 1200)) << count;
            EXPECT_EQ(quorl_store_close(o), QUORL_OK);
            if (!injected) break;
            ++points;
        }
    }
    EXPECT_GT(points, 2);
    report("store close (once and for ever)", points);
    std::remove(cold.c_str());
}

// A cold file on a device that refuses every write: appends fail, sync and
// close report QUORL_ERR_IO, and the warm blocks keep answering meanwhile.
TEST(FaultsStore, ColdFileOnAFullDevice) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    quorl_store_opts_t opts{};
    opts.cold_path = "/dev/full";
    opts.warm_max_blocks = 2;
    quorl_test_fail_alloc_after(-1, false);
    quorl_store_t s = quorl_store_create(kStoreCols, kStoreTypes, 2, &opts);
    ASSERT_TRUE(s);  // the header only reached the stream's buffer
    for (uint32_t k = 0; k < 12; ++k) {
        ASSERT_EQ(push_rows(s, 1000 * k, 1000), QUORL_OK);
        uint64_t n = 0;
        ASSERT_EQ(quorl_store_query_count(s, 0, 0, &n), QUORL_OK);
        EXPECT_LE(n, 2000u);  // the two warm blocks
        EXPECT_GE(n, 1000u);
    }
    EXPECT_EQ(quorl_store_sync(s), QUORL_ERR_IO);
    uint64_t n = 0;
    EXPECT_EQ(quorl_store_query_count(s, 0, 0, &n), QUORL_OK);
    EXPECT_EQ(n, 2000u);
    EXPECT_EQ(quorl_store_close(s), QUORL_OK);  // nothing left to seal
    EXPECT_EQ(quorl_test_alloc_live(), 0);
}

}  // namespace
