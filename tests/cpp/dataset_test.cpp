// Datasets: rotation, commits and the log, recovery after a writer dies,
// reading many segments as one, and file recovery.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "dataset/dataset.h"
#include "query/query.h"
#include "quorl.h"
#include "tests/cpp/answers.h"

namespace fs = std::filesystem;

namespace {

const char *kNames[] = {"a", "b"};
const quorl_coltype_t kTypes[] = {QUORL_COL_FLOAT64, QUORL_COL_FLOAT64};

std::string temp_dir(const char *name) {
    const fs::path p = fs::temp_directory_path() /
                       ("quorl_ds_" + std::string(name) + "_" + std::to_string(getpid()));
    fs::remove_all(p);
    return p.string();
}

// Row i: timestamp 1000 + 10 i, a smooth column and a step column.
struct rows_t {
    std::vector<int64_t> ts;
    std::vector<double> v;  // row after row, two columns
};
rows_t make_rows(uint64_t first, uint64_t n) {
    rows_t r;
    for (uint64_t i = first; i < first + n; ++i) {
        r.ts.push_back(1000 + 10 * int64_t(i));
        r.v.push_back(std::sin(double(i) * 0.001) * 50.0 + double(i % 7));
        r.v.push_back(double((i / 100) % 5));
    }
    return r;
}

quorl_dataset_t create(const std::string &dir, uint64_t seg_rows, double eps = 0.01) {
    quorl_opts_t o{};
    o.epsilon = eps;
    quorl_dataset_opts_t d{};
    d.size = sizeof d;
    d.segment_rows = seg_rows;
    d.user_meta = "{\"unit\": \"ns\"}";
    return quorl_dataset_create(dir.c_str(), kNames, kTypes, 2, &o, nullptr, &d);
}

quorl_status_t add(quorl_dataset_t ds, const rows_t &r) {
    size_t taken = 0;
    return quorl_dataset_add_rows(ds, r.ts.data(), r.v.data(), r.ts.size(), 2, &taken);
}

// A new dataset of these rows, closed.
testing::AssertionResult written(const std::string &dir, uint64_t seg_rows, const rows_t &r) {
    quorl_dataset_t ds = create(dir, seg_rows);
    if (!ds || add(ds, r) != QUORL_OK) {
        const std::string why = quorl_last_error();
        quorl_dataset_close(ds);
        return testing::AssertionFailure() << why;
    }
    if (quorl_dataset_close(ds) != QUORL_OK)
        return testing::AssertionFailure() << quorl_last_error();
    return testing::AssertionSuccess();
}

uint64_t count_of(const std::string &dir) {
    quorl_reader_t r = quorl_dataset_reader_open(dir.c_str());
    if (!r) return UINT64_MAX;
    uint64_t n = 0;
    if (quorl_query_count(r, 0, 0, &n) != QUORL_OK) n = UINT64_MAX - 1;
    quorl_reader_close(r);
    return n;
}

std::vector<char> bytes_of(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(in)), {});
}

// Every row of a dataset through a scan.
rows_t scan_all(const std::string &dir) {
    rows_t out;
    quorl_reader_t r = quorl_dataset_reader_open(dir.c_str());
    EXPECT_NE(r, nullptr) << quorl_last_error();
    if (!r) return out;
    uint64_t n = 0;
    EXPECT_EQ(quorl_query_count(r, 0, 0, &n), QUORL_OK);
    out.ts.resize(n + 1);
    out.v.resize(2 * (n + 1));
    uint32_t rows = 0, cols = 0;
    EXPECT_EQ(quorl_query_scan(r, nullptr, 0, 0, 0, out.v.data(), out.ts.data(), uint32_t(n + 1),
                               &rows, &cols),
              QUORL_OK);
    out.ts.resize(rows);
    out.v.resize(2 * size_t(rows));
    quorl_reader_close(r);
    return out;
}

TEST(Dataset, RotatesPastOneFileWithNoRowLost) {
    const std::string dir = temp_dir("rotate");
    quorl_dataset_t ds = create(dir, 0, 0.0);
    ASSERT_NE(ds, nullptr) << quorl_last_error();
    const uint64_t total = QUORL_SEGMENT_MAX_ROWS + 4097;
    for (uint64_t at = 0; at < total; at += 300000)
        ASSERT_EQ(add(ds, make_rows(at, std::min<uint64_t>(300000, total - at))), QUORL_OK);
    ASSERT_EQ(quorl_dataset_close(ds), QUORL_OK);

    quorl_segment_info_t segs[4];
    uint32_t n = 0;
    ASSERT_EQ(quorl_dataset_segments(dir.c_str(), segs, 4, &n), QUORL_OK);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(segs[0].rows, QUORL_SEGMENT_MAX_ROWS);
    EXPECT_EQ(segs[0].num_blocks, QUORL_MAX_BLOCKS);
    EXPECT_EQ(segs[1].rows, 4097u);
    EXPECT_TRUE(segs[0].sealed && segs[1].sealed);
    EXPECT_LT(segs[0].ts_max, segs[1].ts_min);
    // Each segment is an ordinary file.
    quorl_file_info_t info{};
    EXPECT_EQ(quorl_inspect((dir + "/" + segs[1].name).c_str(), &info), QUORL_OK);
    EXPECT_EQ(info.total_rows, 4097u);

    // A file of 512 blocks takes no more: appending points to datasets.
    quorl_writer_ext_t ext{};
    ext.size = sizeof ext;
    ext.mode = QUORL_MODE_APPEND;
    EXPECT_EQ(
        quorl_writer_open_ext((dir + "/" + segs[0].name).c_str(), kNames, kTypes, 2, nullptr, &ext),
        nullptr);
    EXPECT_NE(std::string(quorl_last_error()).find("write a dataset"), std::string::npos);

    const rows_t got = scan_all(dir);
    const rows_t want = make_rows(0, total);
    ASSERT_EQ(got.ts.size(), total);
    EXPECT_EQ(got.ts, want.ts);
    // Column b is stored exactly (dictionary); column a within its bound.
    for (size_t i = 0; i < total; i += 997) EXPECT_EQ(got.v[2 * i + 1], want.v[2 * i + 1]) << i;
    fs::remove_all(dir);
}

TEST(Dataset, OneSegmentAnswersBitIdenticallyToItsFile) {
    const std::string dir = temp_dir("one");
    const std::string file = dir + ".qrl";
    const rows_t r = make_rows(0, 3 * 4096 + 123);
    quorl_opts_t o{};
    o.epsilon = 0.01;
    quorl_writer_t w = quorl_writer_open(file.c_str(), kNames, kTypes, 2, &o);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(quorl_writer_add_rows(w, r.ts.data(), r.v.data(), r.ts.size(), 2, nullptr), QUORL_OK);
    ASSERT_EQ(quorl_writer_close(w), QUORL_OK);
    quorl_dataset_t ds = create(dir, 0);
    ASSERT_NE(ds, nullptr);
    ASSERT_EQ(add(ds, r), QUORL_OK);
    ASSERT_EQ(quorl_dataset_close(ds), QUORL_OK);

    quorl_reader_t a = quorl_reader_open(file.c_str());
    quorl_reader_t b = quorl_dataset_reader_open(dir.c_str());
    ASSERT_TRUE(a && b);
    const int64_t ranges[][2] = {{0, 0}, {1000, 0}, {5000, 90000}, {0, 41000}, {99999999, 0}};
    for (const auto &rg : ranges)
        for (const auto &q : answers::queries({"a", "b"}, rg[0], rg[1], 50000))
            EXPECT_TRUE(q.second(a) == q.second(b))
                << q.first << " over " << rg[0] << ".." << rg[1];
    quorl_reader_close(a);
    quorl_reader_close(b);
    fs::remove(file);
    fs::remove_all(dir);
}

TEST(Dataset, ManySegmentsAnswerWithinBoundsInsideAcrossAndOutside) {
    const std::string dir = temp_dir("many");
    const uint64_t total = 53 * 1000 + 17;
    const rows_t r = make_rows(0, total);
    ASSERT_TRUE(written(dir, 10000, r));
    quorl_reader_t rd = quorl_dataset_reader_open(dir.c_str());
    ASSERT_NE(rd, nullptr);
    // Inside one segment, across several, the whole and past every row.
    const int64_t ranges[][2] = {{2000, 50000}, {95000, 305000}, {0, 0}, {999999999, 0}};
    for (const auto &rg : ranges) {
        uint64_t n = 0;
        double sum = 0, lo = INFINITY, hi = -INFINITY;
        for (uint64_t i = 0; i < total; ++i) {
            const int64_t t = r.ts[i];
            if ((rg[0] && t < rg[0]) || (rg[1] && t > rg[1])) continue;
            ++n;
            sum += r.v[2 * i];
            lo = std::min(lo, r.v[2 * i]);
            hi = std::max(hi, r.v[2 * i]);
        }
        uint64_t cnt = 0;
        quorl_result_t mean{}, mn{}, mx{};
        const quorl_status_t st = quorl_query_mean(rd, "a", rg[0], rg[1], &mean);
        ASSERT_EQ(quorl_query_count(rd, rg[0], rg[1], &cnt), QUORL_OK);
        EXPECT_EQ(cnt, n);
        if (n == 0) {
            EXPECT_EQ(st, QUORL_ERR_NOTFOUND);
            continue;
        }
        ASSERT_EQ(st, QUORL_OK);
        ASSERT_EQ(quorl_query_min(rd, "a", rg[0], rg[1], &mn), QUORL_OK);
        ASSERT_EQ(quorl_query_max(rd, "a", rg[0], rg[1], &mx), QUORL_OK);
        EXPECT_EQ(mean.rows_scanned, n);
        EXPECT_NEAR(mean.value, sum / double(n), mean.error_bound + 1e-9);
        EXPECT_NEAR(mn.value, lo, mn.error_bound + 1e-9);
        EXPECT_NEAR(mx.value, hi, mx.error_bound + 1e-9);
        EXPECT_EQ(mean.error_bound, 0.01);
    }
    quorl_reader_close(rd);
    fs::remove_all(dir);
}

// Segments of 5,000 rows (a whole block and one of 904 rows), more of them
// than a reader keeps open, and committed rows of the log after them: off the
// row order a bounded mean loads only the blocks its range cuts (whole
// segments are added from their totals), agrees with the rows written and
// with the row-order answer, and answers the same bits when asked again after
// the segment files it read were closed to make room for others.
TEST(Dataset, StatisticsRoadLoadsOnlyTheBlocksARangeCuts) {
    const uint64_t total = 12 * 5000 + 123;
    const rows_t r = make_rows(0, total);
    const std::string dir = temp_dir("cuts");
    ASSERT_TRUE(written(dir, 5000, make_rows(0, 12 * 5000)));
    quorl_dataset_t live = quorl_dataset_open(dir.c_str());
    ASSERT_NE(live, nullptr) << quorl_last_error();
    ASSERT_EQ(add(live, make_rows(12 * 5000, 123)), QUORL_OK);
    ASSERT_EQ(quorl_dataset_commit(live), QUORL_OK);
    quorl_reader_t road[2];  // statistics, row order
    for (uint32_t k = 0; k < 2; ++k) {
        road[k] = quorl_dataset_reader_open(dir.c_str());
        ASSERT_NE(road[k], nullptr) << quorl_last_error();
        const quorl_reader_opts_t o{sizeof o, 1 - k};
        ASSERT_EQ(quorl_reader_configure(road[k], &o), QUORL_OK);
    }
    quorl_reader_t fast = road[0];
    uint32_t nb = 0;
    ASSERT_EQ(quorl_reader_blocks(fast, nullptr, nullptr, nullptr, 0, &nb), QUORL_OK);
    ASSERT_EQ(nb, 25u);  // two blocks a segment, and the log's rows
    std::vector<int64_t> first(nb), last(nb);
    std::vector<uint32_t> held(nb);
    ASSERT_EQ(quorl_reader_blocks(fast, first.data(), last.data(), held.data(), nb, &nb), QUORL_OK);

    const auto ts = [](uint64_t row) { return 1000 + 10 * int64_t(row); };
    // Each range cuts blocks of other segments than the one before it, so
    // the second pass reopens files the first one's later ranges closed.
    const int64_t ranges[][2] = {
        {ts(100), ts(900)},            // inside one block
        {ts(4090), ts(5010)},          // the end of a segment's last block and the next's first
        {ts(10000), ts(39999)},        // whole segments: nothing cut
        {ts(12345), ts(58765)},        // cut, nine whole segments and more, cut
        {ts(47000), 0},                // open end: the dataset's last block is whole
        {0, ts(20100)},                // open start
        {ts(3000) + 1, ts(3000) + 9},  // between two rows
        {ts(21000), ts(21000)},        // one row
    };
    quorl_result_t before[std::size(ranges)]{};
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t k = 0; k < std::size(ranges); ++k) {
            const int64_t t0 = ranges[k][0], t1 = ranges[k][1];
            SCOPED_TRACE(testing::Message() << "range " << k << " pass " << pass);
            uint64_t n = 0, cut_rows = 0;
            double sum = 0;
            for (uint64_t i = 0; i < total; ++i) {
                if ((t0 && r.ts[i] < t0) || (t1 && r.ts[i] > t1)) continue;
                ++n;
                sum += r.v[2 * i];
            }
            for (uint32_t j = 0; j < nb; ++j) {
                const bool touched = (!t0 || last[j] >= t0) && (!t1 || first[j] <= t1);
                const bool whole = (!t0 || first[j] >= t0) && (!t1 || last[j] <= t1);
                if (touched && !whole) cut_rows += held[j];
            }
            uint64_t cnt = 0;
            ASSERT_EQ(quorl_query_count(fast, t0, t1, &cnt), QUORL_OK);
            EXPECT_EQ(cnt, n);
            quorl_result_t got{}, ref{};
            const quorl_status_t st = quorl_query_mean(fast, "a", t0, t1, &got);
            if (n == 0) {
                EXPECT_EQ(st, QUORL_ERR_NOTFOUND);
                continue;
            }
            ASSERT_EQ(st, QUORL_OK) << quorl_last_error();
            ASSERT_EQ(quorl_query_mean(road[1], "a", t0, t1, &ref), QUORL_OK);
            EXPECT_EQ(got.rows_scanned, n);
            EXPECT_NEAR(got.value, sum / double(n), got.error_bound + 1e-9);
            EXPECT_NEAR(got.value, ref.value, got.error_bound + ref.error_bound);
            EXPECT_NEAR(got.pct_data_read * double(total) / 100, double(cut_rows), 1e-6);
            if (pass == 0)
                before[k] = got;
            else
                EXPECT_EQ(std::memcmp(&before[k].value, &got.value, sizeof got.value), 0);
        }
    }
    for (quorl_reader_t h : road) quorl_reader_close(h);
    EXPECT_EQ(quorl_dataset_close(live), QUORL_OK);
    fs::remove_all(dir);
}

// A directory its user cannot write: a writer and recovery are refused at
// open, saying why, while readers read it. Run as root, the checks run in a
// child that gives root up (root writes whatever the permissions say).
TEST(Dataset, ADirectoryThatCannotBeWrittenIsRefusedAtOpen) {
    const std::string dir = temp_dir("readonly");
    ASSERT_TRUE(written(dir, 4096, make_rows(0, 100)));
    const auto read_only = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                           fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(dir, read_only);
    auto check = [&]() -> int {  // 0 when every expectation holds, else which failed
        quorl_dataset_t ds = quorl_dataset_open(dir.c_str());
        if (ds) {
            quorl_dataset_close(ds);
            return 1;
        }
        if (quorl_last_status() != QUORL_ERR_IO ||
            !std::strstr(quorl_last_error(), "Permission denied"))
            return 2;
        quorl_recover_report_t report{};
        report.size = sizeof report;
        if (quorl_dataset_recover(dir.c_str(), nullptr, &report) != QUORL_ERR_IO) return 3;
        return count_of(dir) == 100 ? 0 : 4;
    };
    int result = 0;
    if (geteuid() != 0) {
        result = check();
    } else {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) _exit(setgid(65534) == 0 && setuid(65534) == 0 ? check() : 9);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        result = WIFEXITED(status) ? WEXITSTATUS(status) : 10;
    }
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir);
    EXPECT_EQ(result, 0);
}

TEST(Dataset, OutOfOrderBatchIsRefusedWhole) {
    const std::string dir = temp_dir("order");
    quorl_dataset_t ds = create(dir, 0);
    ASSERT_NE(ds, nullptr);
    ASSERT_EQ(add(ds, make_rows(0, 100)), QUORL_OK);
    rows_t bad = make_rows(100, 50);
    bad.ts[30] = bad.ts[29] - 1;  // inside the batch
    EXPECT_EQ(add(ds, bad), QUORL_ERR_PARAM);
    EXPECT_NE(std::string(quorl_last_error()).find("row 30"), std::string::npos)
        << quorl_last_error();
    rows_t early = make_rows(100, 50);
    early.ts[0] = 5;  // before the last row added
    EXPECT_EQ(add(ds, early), QUORL_ERR_PARAM);
    ASSERT_EQ(quorl_dataset_commit(ds), QUORL_OK);
    EXPECT_EQ(count_of(dir), 100u);
    ASSERT_EQ(quorl_dataset_close(ds), QUORL_OK);
    EXPECT_EQ(count_of(dir), 100u);
    fs::remove_all(dir);
}

TEST(Dataset, CommittedRowsAreSeenLiveAndSurviveAWriterThatDies) {
    const std::string dir = temp_dir("die");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The writer: 10,000 rows committed, 5,000 more not, then it dies.
        quorl_dataset_t ds = create(dir, 0);
        if (!ds || add(ds, make_rows(0, 10000)) != QUORL_OK || quorl_dataset_commit(ds) != QUORL_OK)
            _exit(1);
        if (add(ds, make_rows(10000, 5000)) != QUORL_OK) _exit(1);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // A reader sees every committed row, changing no file.
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    const uint64_t seen = count_of(dir);
    EXPECT_EQ(seen, 10000u);
    std::vector<std::string> after;
    for (const auto &e : fs::directory_iterator(dir)) after.push_back(e.path().filename());
    EXPECT_EQ(names, after);
    // Opening for appending recovers every committed row, and the whole
    // block written after the commit (rows 8192 to 12287); writing goes on.
    quorl_dataset_t ds = quorl_dataset_open(dir.c_str());
    ASSERT_NE(ds, nullptr) << quorl_last_error();
    const rows_t kept = scan_all(dir);
    ASSERT_EQ(kept.ts.size(), 12288u);
    EXPECT_EQ(kept.ts, make_rows(0, 12288).ts);
    ASSERT_EQ(add(ds, make_rows(12288, 10)), QUORL_OK);
    ASSERT_EQ(quorl_dataset_close(ds), QUORL_OK);
    EXPECT_EQ(scan_all(dir).ts, make_rows(0, 12298).ts);
    // A second writer is refused while one holds the dataset.
    quorl_dataset_t one = quorl_dataset_open(dir.c_str());
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(quorl_dataset_open(dir.c_str()), nullptr);
    EXPECT_NE(std::string(quorl_last_error()).find("another writer"), std::string::npos);
    quorl_dataset_close(one);
    fs::remove_all(dir);
}

TEST(Dataset, TimeBoundariesCutSegmentsAndOldOnesDrop) {
    const std::string dir = temp_dir("span");
    quorl_dataset_opts_t d{};
    d.size = sizeof d;
    d.segment_span = 100000;  // 10,000 rows of 10 time units
    d.segment_origin = 0;
    quorl_dataset_t ds = quorl_dataset_create(dir.c_str(), kNames, kTypes, 2, nullptr, nullptr, &d);
    ASSERT_NE(ds, nullptr);
    ASSERT_EQ(add(ds, make_rows(0, 35000)), QUORL_OK);
    ASSERT_EQ(quorl_dataset_commit(ds), QUORL_OK);
    quorl_segment_info_t segs[8];
    uint32_t n = 0;
    ASSERT_EQ(quorl_dataset_segments(dir.c_str(), segs, 8, &n), QUORL_OK);
    ASSERT_EQ(n, 4u);
    for (uint32_t s = 0; s < n; ++s)
        EXPECT_EQ(segs[s].ts_min / 100000, segs[s].ts_max / 100000) << s;
    EXPECT_FALSE(segs[3].sealed);
    uint32_t dropped = 0;
    ASSERT_EQ(quorl_dataset_drop_before(ds, 200000, &dropped), QUORL_OK);
    EXPECT_EQ(dropped, 2u);
    ASSERT_EQ(quorl_dataset_close(ds), QUORL_OK);
    EXPECT_EQ(count_of(dir), 35000u - (200000u - 1000u) / 10u);
    fs::remove_all(dir);
}

TEST(Dataset, DamagedSegmentsGiveErrorsNeverWrongAnswers) {
    const std::string dir = temp_dir("damaged");
    quorl_dataset_t ds = create(dir, 8192);
    ASSERT_NE(ds, nullptr);
    ASSERT_EQ(add(ds, make_rows(0, 20000)), QUORL_OK);
    ASSERT_EQ(quorl_dataset_close(ds), QUORL_OK);
    const std::string seg = dir + "/seg-0000000000000001.qrl";
    const auto size = fs::file_size(seg);
    {
        // A bit flipped inside the first block: loading it is CORRUPT.
        std::fstream f(seg, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(200);
        char c;
        f.read(&c, 1);
        f.seekp(200);
        c ^= 0x10;
        f.write(&c, 1);
    }
    quorl_reader_t r = quorl_dataset_reader_open(dir.c_str());
    ASSERT_NE(r, nullptr);
    quorl_result_t res{};
    EXPECT_EQ(quorl_query_mean(r, "a", 9000, 90000, &res), QUORL_ERR_CORRUPT);
    EXPECT_NE(std::string(quorl_last_error()).find("seg-0000000000000001"), std::string::npos);
    quorl_reader_close(r);
    uint32_t ok = 0, bad = 0, segs_bad = 0;
    ASSERT_EQ(quorl_dataset_verify(dir.c_str(), &ok, &bad, &segs_bad), QUORL_OK);
    EXPECT_EQ(bad, 1u);
    EXPECT_EQ(segs_bad, 0u);
    // A truncated segment: the dataset no longer opens.
    fs::resize_file(seg, size - 5);
    EXPECT_EQ(quorl_dataset_reader_open(dir.c_str()), nullptr);
    EXPECT_NE(std::string(quorl_last_error()).find("seg-0000000000000001"), std::string::npos);
    fs::remove_all(dir);
}

TEST(Dataset, ExactColumnsReadBackBitForBitWithABoundOfZero) {
    const std::string dir = temp_dir("exact");
    quorl_opts_t o{};
    o.epsilon = 0.5;  // column b lossy, column a exact
    quorl_writer_ext_t ext{};
    ext.size = sizeof ext;
    ext.mode = 0;
    ext.exact_mask = 1;
    quorl_dataset_opts_t d{sizeof d, 0, 6000, 0, 0, nullptr};
    quorl_dataset_t ds = quorl_dataset_create(dir.c_str(), kNames, kTypes, 2, &o, &ext, &d);
    ASSERT_NE(ds, nullptr);
    rows_t r = make_rows(0, 14000);
    for (size_t i = 0; i < r.ts.size(); ++i) r.v[2 * i] = double(i) * 0.1 + 0.3;  // 0.1 steps
    ASSERT_EQ(add(ds, r), QUORL_OK);
    ASSERT_EQ(quorl_dataset_commit(ds), QUORL_OK);
    // Sealed segments, the open one and the log alike.
    for (int pass = 0; pass < 2; ++pass) {
        const rows_t got = scan_all(dir);
        ASSERT_EQ(got.ts.size(), r.ts.size());
        for (size_t i = 0; i < r.ts.size(); ++i)
            ASSERT_EQ(f64_bits(got.v[2 * i]), f64_bits(r.v[2 * i])) << i;
        quorl_reader_t rd = quorl_dataset_reader_open(dir.c_str());
        quorl_result_t a{}, b{};
        ASSERT_EQ(quorl_query_mean(rd, "a", 2000, 0, &a), QUORL_OK);
        ASSERT_EQ(quorl_query_mean(rd, "b", 2000, 0, &b), QUORL_OK);
        EXPECT_EQ(a.error_bound, 0.0);
        EXPECT_EQ(b.error_bound, 0.5);
        quorl_reader_close(rd);
        if (pass == 0) {
            ASSERT_EQ(quorl_dataset_close(ds), QUORL_OK);
        }
    }
    quorl_file_info_t info{};
    ASSERT_EQ(quorl_inspect((dir + "/seg-0000000000000000.qrl").c_str(), &info), QUORL_OK);
    EXPECT_EQ(info.col_codec[0], QUORL_EXACT_CODEC_BYTE);
    EXPECT_EQ(info.col_codec[1], 0);
    fs::remove_all(dir);
}

TEST(Dataset, UserMetaAndInspect) {
    const std::string dir = temp_dir("meta");
    quorl_dataset_t ds = create(dir, 0);
    ASSERT_NE(ds, nullptr);
    EXPECT_EQ(create(dir, 0), nullptr);  // a dataset is there already
    ASSERT_EQ(add(ds, make_rows(0, 5000)), QUORL_OK);
    ASSERT_EQ(quorl_dataset_commit(ds), QUORL_OK);
    quorl_dataset_info_t info{};
    ASSERT_EQ(quorl_dataset_inspect(dir.c_str(), &info), QUORL_OK);
    EXPECT_EQ(info.total_rows, 5000u);
    EXPECT_EQ(info.log_rows, 5000u - 4096u);  // one block written, the rest in the log
    EXPECT_EQ(info.ts_min, 1000);
    EXPECT_EQ(info.ts_max, 1000 + 10 * 4999);
    EXPECT_STREQ(info.col_names[1], "b");
    char text[64];
    size_t len = 0;
    ASSERT_EQ(quorl_dataset_user_meta(dir.c_str(), text, sizeof text, &len), QUORL_OK);
    EXPECT_STREQ(text, "{\"unit\": \"ns\"}");
    quorl_dataset_close(ds);
    fs::remove_all(dir);
}

// Appending continues a file of the same columns and options.
TEST(Append, ContinuesAFileAndRefusesADifferentOne) {
    const std::string file = temp_dir("append") + ".qrl";
    const rows_t all = make_rows(0, 9000);
    quorl_opts_t o{};
    o.epsilon = 0.01;
    quorl_writer_ext_t ext{};
    ext.size = sizeof ext;
    ext.mode = QUORL_MODE_APPEND;
    quorl_writer_t w = quorl_writer_open(file.c_str(), kNames, kTypes, 2, &o);
    ASSERT_EQ(quorl_writer_add_rows(w, all.ts.data(), all.v.data(), 5000, 2, nullptr), QUORL_OK);
    ASSERT_EQ(quorl_writer_close(w), QUORL_OK);
    const std::vector<char> written = bytes_of(file);

    // Opened and closed with no row: the file stays byte for byte as it was.
    w = quorl_writer_open_ext(file.c_str(), kNames, kTypes, 2, &o, &ext);
    ASSERT_NE(w, nullptr) << quorl_last_error();
    ASSERT_EQ(quorl_writer_close(w), QUORL_OK);
    EXPECT_TRUE(bytes_of(file) == written);
    // Other columns or bounds are refused.
    quorl_opts_t other = o;
    other.epsilon = 0.02;
    EXPECT_EQ(quorl_writer_open_ext(file.c_str(), kNames, kTypes, 2, &other, &ext), nullptr);
    EXPECT_NE(std::string(quorl_last_error()).find("differ"), std::string::npos);
    EXPECT_EQ(quorl_writer_open_ext(file.c_str(), kNames, kTypes, 1, &o, &ext), nullptr);

    w = quorl_writer_open_ext(file.c_str(), kNames, kTypes, 2, &o, &ext);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(
        quorl_writer_add_rows(w, all.ts.data() + 5000, all.v.data() + 10000, 4000, 2, nullptr),
        QUORL_OK);
    ASSERT_EQ(quorl_writer_close(w), QUORL_OK);
    quorl_reader_t r = quorl_reader_open(file.c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->file.num_blocks, 3u);  // 4096 + 904 from the first writer, then 4000
    std::vector<double> v(2 * 9001);
    std::vector<int64_t> ts(9001);
    uint32_t rows = 0, cols = 0;
    ASSERT_EQ(quorl_query_scan(r, nullptr, 0, 0, 0, v.data(), ts.data(), 9001, &rows, &cols),
              QUORL_OK);
    ASSERT_EQ(rows, 9000u);
    for (uint32_t i = 0; i < rows; ++i) {
        ASSERT_EQ(ts[i], all.ts[i]);
        ASSERT_EQ(v[2 * i + 1], all.v[2 * i + 1]);
        ASSERT_NEAR(v[2 * i], all.v[2 * i], 0.01 + 1e-9);
    }
    quorl_reader_close(r);
    // The exclusive mode refuses an existing path.
    quorl_writer_ext_t excl{};
    excl.size = sizeof excl;
    excl.mode = QUORL_MODE_EXCLUSIVE;
    EXPECT_EQ(quorl_writer_open_ext(file.c_str(), kNames, kTypes, 2, &o, &excl), nullptr);
    EXPECT_NE(std::string(quorl_last_error()).find("exists"), std::string::npos)
        << quorl_last_error();
    fs::remove(file);
}

// A file whose writer died: every whole block comes back.
TEST(Recover, KeepsEveryWholeBlockOfAFileWithoutIndex) {
    const std::string file = temp_dir("file") + ".qrl";
    const rows_t r = make_rows(0, 5 * 4096 + 10);
    quorl_opts_t o{};
    o.epsilon = 0.01;
    quorl_writer_t w = quorl_writer_open(file.c_str(), kNames, kTypes, 2, &o);
    ASSERT_EQ(quorl_writer_add_rows(w, r.ts.data(), r.v.data(), r.ts.size(), 2, nullptr), QUORL_OK);
    ASSERT_EQ(quorl_writer_close(w), QUORL_OK);
    quorl_reader_t whole = quorl_reader_open(file.c_str());
    ASSERT_NE(whole, nullptr);
    std::vector<uint64_t> ends;  // where each block ends
    for (uint32_t j = 0; j < whole->file.num_blocks; ++j)
        ends.push_back(whole->file.refs[j].offset + whole->file.refs[j].size);
    quorl_reader_close(whole);
    const std::vector<char> bytes = bytes_of(file);

    // Cut at a block's end, inside a block, and with the index torn.
    for (const uint64_t cut : {ends[2], ends[3] - 7, ends[5] + 11}) {
        {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), std::streamsize(cut));
        }
        EXPECT_EQ(quorl_reader_open(file.c_str()), nullptr);
        uint32_t blocks = 0;
        uint64_t rows = 0;
        ASSERT_EQ(quorl_recover(file.c_str(), &blocks, &rows), QUORL_OK) << quorl_last_error();
        uint32_t expect = 0;
        while (expect < ends.size() && ends[expect] <= cut) ++expect;
        EXPECT_EQ(blocks, expect) << cut;
        EXPECT_EQ(rows, std::min<uint64_t>(uint64_t(expect) * 4096, r.ts.size())) << cut;
        quorl_reader_t rd = quorl_reader_open(file.c_str());
        ASSERT_NE(rd, nullptr);
        uint64_t n = 0;
        quorl_result_t mx{};
        ASSERT_EQ(quorl_query_count(rd, 0, 0, &n), QUORL_OK);
        EXPECT_EQ(n, rows);
        // The step column is stored exactly: its recomputed statistics are exact.
        ASSERT_EQ(quorl_query_max(rd, "b", 0, 0, &mx), QUORL_OK);
        double want = 0;
        for (uint64_t i = 0; i < rows; ++i) want = std::max(want, r.v[2 * i + 1]);
        EXPECT_EQ(mx.value, want);
        quorl_reader_close(rd);
        // A second recovery changes nothing.
        const std::vector<char> mended = bytes_of(file);
        ASSERT_EQ(quorl_recover(file.c_str(), &blocks, &rows), QUORL_OK);
        EXPECT_TRUE(bytes_of(file) == mended);
    }
    fs::remove(file);
}

}  // namespace

namespace {

uint64_t store_count(quorl_store_t s) {
    uint64_t n = 0;
    EXPECT_EQ(quorl_store_query_count(s, 0, 0, &n), QUORL_OK) << quorl_last_error();
    return n;
}

TEST(StoreOnDataset, KeepsEveryRowAcrossSegmentsSyncsAndReopening) {
    const std::string dir = temp_dir("store");
    quorl_store_opts_t o{};
    o.epsilon_b = 0.01;
    quorl_store_ext_t ext{sizeof ext, 0, dir.c_str(), 0};
    quorl_store_t s = quorl_store_create_ext(kNames, kTypes, 2, &o, &ext);
    ASSERT_NE(s, nullptr) << quorl_last_error();
    // Past one segment's 512 blocks, with syncs and queries on the way.
    const uint64_t total = QUORL_SEGMENT_MAX_ROWS + 3 * 4096 + 7;
    const rows_t r = make_rows(0, total);
    uint64_t at = 0;
    for (const uint64_t step : {1ull, 4095ull, 700000ull, 1ull, 1000000ull}) {
        size_t taken = 0;
        ASSERT_EQ(quorl_store_push_rows(s, r.ts.data() + at, r.v.data() + 2 * at, step, 2, &taken),
                  QUORL_OK);
        at += step;
        EXPECT_EQ(store_count(s), at);  // pushed rows are seen at once, hot ones too
        ASSERT_EQ(quorl_store_sync(s), QUORL_OK);
    }
    for (; at < total; ++at) ASSERT_EQ(quorl_store_push(s, r.ts[at], &r.v[2 * at], 2), QUORL_OK);
    EXPECT_EQ(store_count(s), total);
    // Every query answers over the store, across the segment boundary too.
    quorl_result_t mean{}, var{};
    const int64_t t0 = r.ts[QUORL_SEGMENT_MAX_ROWS - 50], t1 = r.ts[total - 1];
    ASSERT_EQ(quorl_store_query_mean(s, "b", t0, t1, &mean), QUORL_OK);
    ASSERT_EQ(quorl_store_query_variance(s, "b", t0, t1, &var), QUORL_OK);
    double sum = 0;
    for (uint64_t i = QUORL_SEGMENT_MAX_ROWS - 50; i < total; ++i) sum += r.v[2 * i + 1];
    EXPECT_EQ(mean.rows_scanned, total - (QUORL_SEGMENT_MAX_ROWS - 50));
    EXPECT_NEAR(mean.value, sum / double(mean.rows_scanned), 1e-9);
    double v = 0;
    uint32_t cols = 0;
    const char *b = "b";
    ASSERT_EQ(quorl_store_query_value_at(s, &b, 1, r.ts[total - 1], &v, nullptr, &cols), QUORL_OK);
    EXPECT_EQ(v, r.v[2 * (total - 1) + 1]);
    // Out of order: refused, nothing taken.
    const double row[2] = {1, 2};
    EXPECT_EQ(quorl_store_push(s, 5, row, 2), QUORL_ERR_PARAM);
    quorl_store_info_t info{};
    ASSERT_EQ(quorl_store_info(s, &info), QUORL_OK);
    EXPECT_EQ(info.rows_pushed, total);
    EXPECT_EQ(info.rows_dropped, 0u);
    ASSERT_EQ(quorl_store_close(s), QUORL_OK);

    EXPECT_EQ(count_of(dir), total);
    s = quorl_store_create_ext(kNames, kTypes, 2, &o, &ext);  // the same dataset again
    ASSERT_NE(s, nullptr) << quorl_last_error();
    EXPECT_EQ(store_count(s), total);
    ASSERT_EQ(quorl_store_push(s, r.ts[total - 1] + 10, row, 2), QUORL_OK);
    EXPECT_EQ(store_count(s), total + 1);
    ASSERT_EQ(quorl_store_close(s), QUORL_OK);
    EXPECT_EQ(count_of(dir), total + 1);
    fs::remove_all(dir);
}

TEST(StoreOnDataset, AQueryAfterEveryPushSeesEveryRow) {
    const std::string dir = temp_dir("every");
    quorl_store_ext_t ext{sizeof ext, 0, dir.c_str(), 0};
    quorl_store_t s = quorl_store_create_ext(kNames, kTypes, 2, nullptr, &ext);
    ASSERT_NE(s, nullptr) << quorl_last_error();
    const rows_t r = make_rows(0, 2 * 4096 + 300);
    for (size_t i = 0; i < r.ts.size(); ++i) {
        ASSERT_EQ(quorl_store_push(s, r.ts[i], &r.v[2 * i], 2), QUORL_OK);
        uint64_t n = 0;
        quorl_result_t mx{};
        ASSERT_EQ(quorl_store_query_count(s, 0, 0, &n), QUORL_OK);
        ASSERT_EQ(n, i + 1);
        ASSERT_EQ(quorl_store_query_mean(s, "b", r.ts[i / 2], 0, &mx), QUORL_OK);
        ASSERT_EQ(mx.rows_scanned, i + 1 - i / 2) << i;
        if (i % 97 == 0) {
            double v = 0;
            uint32_t cols = 0;
            const char *a = "a";
            ASSERT_EQ(quorl_store_query_value_at(s, &a, 1, r.ts[i], &v, nullptr, &cols), QUORL_OK);
            ASSERT_EQ(v, r.v[2 * i]) << i;  // rows not yet in a block read back exactly
        }
    }
    ASSERT_EQ(quorl_store_close(s), QUORL_OK);
    EXPECT_EQ(count_of(dir), r.ts.size());
    fs::remove_all(dir);
}

TEST(StoreDrops, AreCountedWhenNoFileTakesThem) {
    quorl_store_opts_t o{};
    o.warm_max_blocks = 2;
    quorl_store_t s = quorl_store_create(kNames, kTypes, 2, &o);
    ASSERT_NE(s, nullptr);
    const rows_t r = make_rows(0, 5 * 4096 + 1);
    ASSERT_EQ(quorl_store_push_rows(s, r.ts.data(), r.v.data(), r.ts.size(), 2, nullptr), QUORL_OK);
    quorl_store_info_t info{};
    ASSERT_EQ(quorl_store_info(s, &info), QUORL_OK);
    EXPECT_EQ(info.rows_pushed, r.ts.size());
    EXPECT_EQ(info.blocks_dropped, 3u);  // five full blocks, two held
    EXPECT_EQ(info.rows_dropped, 3u * 4096);
    EXPECT_EQ(info.warm_blocks, 2u);
    EXPECT_EQ(info.hot_rows, 1u);
    // A query cuts the hot row into a block of its own, which evicts one more.
    EXPECT_EQ(store_count(s), 4097u);
    ASSERT_EQ(quorl_store_info(s, &info), QUORL_OK);
    EXPECT_EQ(info.blocks_dropped, 4u);
    EXPECT_EQ(info.rows_dropped + 4097u, r.ts.size());
    // Every store query words its failure as the reader's queries do.
    quorl_result_t res{};
    EXPECT_EQ(quorl_store_query_sum(s, "zz", 0, 0, &res), QUORL_ERR_NOTFOUND);
    EXPECT_NE(std::string(quorl_last_error()).find("store sum over column 'zz'"), std::string::npos)
        << quorl_last_error();
    quorl_store_close(s);
}

}  // namespace

namespace {

// Rows carrying the range's first timestamp may come before a timestamp mark
// that carries it too: a bounded query starting there counts them all.
TEST(Window, ARunOfOneTimestampAcrossMarksIsCountedWhole) {
    const std::string file = temp_dir("run") + ".qrl";
    std::vector<int64_t> ts(4096);
    std::vector<double> v(2 * 4096, 1.0);
    for (size_t i = 0; i < ts.size(); ++i) ts[i] = i < 100 ? 10 : (i < 3000 ? 40 : 50);
    quorl_writer_t w = quorl_writer_open(file.c_str(), kNames, kTypes, 2, nullptr);
    ASSERT_EQ(quorl_writer_add_rows(w, ts.data(), v.data(), ts.size(), 2, nullptr), QUORL_OK);
    ASSERT_EQ(quorl_writer_close(w), QUORL_OK);
    quorl_reader_t r = quorl_reader_open(file.c_str());
    uint64_t n = 0;
    ASSERT_EQ(quorl_query_count(r, 40, 0, &n), QUORL_OK);
    EXPECT_EQ(n, 4096u - 100u);
    ASSERT_EQ(quorl_query_count(r, 40, 40, &n), QUORL_OK);
    EXPECT_EQ(n, 2900u);
    quorl_reader_close(r);
    fs::remove(file);
}

}  // namespace

namespace {

// Buckets over a dataset straddle segment edges and the rows of its log:
// each equals the single-range queries over the same bucket.
TEST(DatasetBuckets, EqualTheSingleRangeQueriesAcrossSegmentEdges) {
    const std::string dir = temp_dir("buckets");
    quorl_dataset_t ds = create(dir, 5000);
    ASSERT_NE(ds, nullptr);
    ASSERT_EQ(add(ds, make_rows(0, 23000)), QUORL_OK);
    ASSERT_EQ(quorl_dataset_commit(ds), QUORL_OK);  // the last rows are in the log
    quorl_reader_t r = quorl_dataset_reader_open(dir.c_str());
    ASSERT_NE(r, nullptr);
    const int64_t origin = 1000, width = 30000;  // 3,000 rows a bucket
    std::vector<quorl_bucket_t> b(9);
    ASSERT_EQ(quorl_query_buckets(r, "a", 0, 0, origin, width, 9, QUORL_BUCKETS_VARIANCE, b.data()),
              QUORL_OK);
    for (uint32_t k = 0; k < 9; ++k) {
        const int64_t t0 = origin + int64_t(k) * width, t1 = t0 + width - 1;
        uint64_t n = 0;
        ASSERT_EQ(quorl_query_count(r, t0, t1, &n), QUORL_OK);
        EXPECT_EQ(b[k].count, n) << k;
        if (n == 0) continue;
        quorl_result_t mean{}, mn{}, mx{};
        ASSERT_EQ(quorl_query_mean(r, "a", t0, t1, &mean), QUORL_OK);
        ASSERT_EQ(quorl_query_min(r, "a", t0, t1, &mn), QUORL_OK);
        ASSERT_EQ(quorl_query_max(r, "a", t0, t1, &mx), QUORL_OK);
        EXPECT_NEAR(b[k].mean, mean.value, b[k].mean_bound + mean.error_bound) << k;
        EXPECT_NEAR(b[k].min, mn.value, b[k].min_bound + mn.error_bound) << k;
        EXPECT_NEAR(b[k].max, mx.value, b[k].max_bound + mx.error_bound) << k;
    }
    quorl_reader_close(r);
    quorl_dataset_close(ds);
    fs::remove_all(dir);
}

}  // namespace

namespace {

// A store asked to keep a column exactly reads it back bit for bit, with a
// bound of 0, from warm blocks and from its cold file alike.
TEST(StoreExact, KeepsItsExactColumnsBitForBit) {
    const std::string cold = temp_dir("exactcold") + ".qrl";
    quorl_store_opts_t o{};
    o.warm_max_blocks = 1;
    o.cold_path = cold.c_str();
    quorl_store_ext_t ext{sizeof ext, 0, nullptr, 1};
    quorl_store_t s = quorl_store_create_ext(kNames, kTypes, 2, &o, &ext);
    ASSERT_NE(s, nullptr) << quorl_last_error();
    rows_t r = make_rows(0, 3 * 4096 + 10);
    for (size_t i = 0; i < r.ts.size(); ++i) r.v[2 * i] = 0.1 * double(i) + 0.3;
    ASSERT_EQ(quorl_store_push_rows(s, r.ts.data(), r.v.data(), r.ts.size(), 2, nullptr), QUORL_OK);
    ASSERT_EQ(quorl_store_sync(s), QUORL_OK);  // the evicted blocks are in the cold file
    std::vector<double> v(2 * r.ts.size());
    std::vector<int64_t> ts(r.ts.size());
    uint32_t rows = 0, cols = 0;
    ASSERT_EQ(quorl_store_query_scan(s, nullptr, 0, 0, 0, v.data(), ts.data(), uint32_t(ts.size()),
                                     &rows, &cols),
              QUORL_OK);
    ASSERT_EQ(rows, r.ts.size());
    for (size_t i = 0; i < rows; ++i) ASSERT_EQ(f64_bits(v[2 * i]), f64_bits(r.v[2 * i])) << i;
    quorl_result_t a{}, b{};
    ASSERT_EQ(quorl_store_query_mean(s, "a", 0, 0, &a), QUORL_OK);
    ASSERT_EQ(quorl_store_query_mean(s, "b", 0, 0, &b), QUORL_OK);
    EXPECT_EQ(a.error_bound, 0.0);
    EXPECT_GT(b.error_bound, 0.0);
    ASSERT_EQ(quorl_store_close(s), QUORL_OK);
    quorl_file_info_t info{};
    ASSERT_EQ(quorl_inspect(cold.c_str(), &info), QUORL_OK);
    EXPECT_EQ(info.col_codec[0], QUORL_EXACT_CODEC_BYTE);
    fs::remove(cold);
}

}  // namespace
