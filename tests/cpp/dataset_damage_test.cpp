// Damaged datasets: every kind of damage to the files of a dataset a writer
// left (log records, checkpoint, metadata, manifest, segments; cut, deleted,
// copied and renamed files) gives readers, verify and recovery either an
// error or the exact rows, never a wrong answer, and recovery never drops a
// committed row unless asked to; the states a crash while sealing, dropping
// or rewriting the log leaves read whole.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dataset/dataset.h"
#include "quorl.h"

namespace fs = std::filesystem;

namespace {

const char *kNames[] = {"a", "b"};
const quorl_coltype_t kTypes[] = {QUORL_COL_FLOAT64, QUORL_COL_FLOAT64};
constexpr double kEps = 0.01;

int64_t ts_of(uint64_t i) { return 1000 + 10 * int64_t(i); }
double a_of(uint64_t i) { return std::sin(double(i) * 0.001) * 50.0; }
double b_of(uint64_t i) { return double((i / 100) % 5); }

// The dataset a writer left when it died: three sealed segments of 8,192
// rows, the open segment's first block (named by the log's checkpoint), then
// three log records of 100 committed rows each.
constexpr uint64_t kSealed = 3 * 8192, kBlock = 4096, kRecord = 100;
constexpr uint64_t kCommitted = kSealed + kBlock + 3 * kRecord;
// quorl.log: checkpoint of 36 + one index entry of 32 + 36 * 2 + CRC; records
// of 8 + 100 * (8 + 16) bytes.
constexpr uint64_t kCkpt = 36 + 104 + 4, kRecBytes = 8 + kRecord * 24;

std::string seg(const std::string &dir, int n, bool sealed = true) {
    char name[64];
    std::snprintf(name, sizeof name, "/seg-%016d.qrl%s", n, sealed ? "" : ".open");
    return dir + name;
}

quorl_status_t add_range(quorl_dataset_t ds, uint64_t first, uint64_t n) {
    std::vector<int64_t> ts;
    std::vector<double> v;
    for (uint64_t i = first; i < first + n; ++i) {
        ts.push_back(ts_of(i));
        v.push_back(a_of(i));
        v.push_back(b_of(i));
    }
    return quorl_dataset_add_rows(ds, ts.data(), v.data(), n, 2, nullptr);
}

// Removed when the tests end (a forked writer leaves with _exit, never here).
struct base_holder {
    std::string dir;
    ~base_holder() {
        if (!dir.empty()) fs::remove_all(dir);
    }
};

const std::string &base_dir() {
    static base_holder hold;
    static const std::string &dir = hold.dir = [] {
        const std::string d =
            (fs::temp_directory_path() / ("quorl_dmg_base_" + std::to_string(getpid()))).string();
        fs::remove_all(d);
        const pid_t pid = fork();
        if (pid == 0) {
            quorl_opts_t o{};
            o.epsilon = kEps;
            quorl_dataset_opts_t dopts{};
            dopts.size = sizeof dopts;
            dopts.segment_rows = 8192;
            quorl_dataset_t ds =
                quorl_dataset_create(d.c_str(), kNames, kTypes, 2, &o, nullptr, &dopts);
            if (!ds || add_range(ds, 0, kSealed + kBlock) || quorl_dataset_commit(ds)) _exit(1);
            for (uint64_t k = 0; k < 3; ++k)
                if (add_range(ds, kSealed + kBlock + k * kRecord, kRecord) ||
                    quorl_dataset_commit(ds))
                    _exit(1);
            _exit(0);  // dies holding it open
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        return d;
    }();
    return dir;
}

using snapshot = std::map<std::string, std::vector<char>>;

snapshot snap(const std::string &dir) {
    snapshot s;
    for (const auto &e : fs::directory_iterator(dir)) {
        std::ifstream in(e.path(), std::ios::binary);
        s[e.path().filename()] = std::vector<char>((std::istreambuf_iterator<char>(in)), {});
    }
    return s;
}

void flip(const std::string &path, uint64_t at) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(std::streamoff(at));
    char c = 0;
    f.read(&c, 1);
    c = char(c ^ 0x10);
    f.seekp(std::streamoff(at));
    f.write(&c, 1);
}

uint64_t open_length(const std::string &dir) {
    quorl_ds_log_t log{};
    EXPECT_EQ(quorl_ds_log_read(dir.c_str(), 2, &log), QUORL_OK);
    const uint64_t n = log.seg_length;
    quorl_ds_log_free(&log);
    return n;
}

// The rows numbered in [0, n) but those in [gap0, gap1).
std::vector<int64_t> expected_ts(uint64_t n, uint64_t gap0 = 0, uint64_t gap1 = 0) {
    std::vector<int64_t> ts;
    for (uint64_t i = 0; i < n; ++i)
        if (i < gap0 || i >= gap1) ts.push_back(ts_of(i));
    return ts;
}

// A reader's answer: an error (false), or every row it holds, which must be
// exactly the rows `want` (true).
bool read_exactly(const std::string &dir, const std::vector<int64_t> &want, std::string *why) {
    quorl_reader_t r = quorl_dataset_reader_open(dir.c_str());
    if (!r) {
        *why = quorl_last_error();
        return false;
    }
    uint64_t n = 0;
    quorl_status_t st = quorl_query_count(r, 0, 0, &n);
    std::vector<int64_t> ts(n + 1);
    std::vector<double> v(2 * (n + 1));
    uint32_t rows = 0, cols = 0;
    if (st == QUORL_OK)
        st = quorl_query_scan(r, nullptr, 0, 0, 0, v.data(), ts.data(), uint32_t(n + 1), &rows,
                              &cols);
    quorl_reader_close(r);
    if (st != QUORL_OK) {
        *why = quorl_last_error();
        return false;
    }
    EXPECT_EQ(n, want.size());
    EXPECT_EQ(rows, want.size());
    ts.resize(rows);
    EXPECT_EQ(ts, want);
    for (uint32_t k = 0; k < rows && k < want.size(); ++k) {
        const uint64_t i = uint64_t((ts[k] - 1000) / 10);
        EXPECT_NEAR(v[2 * k], a_of(i), kEps * (1 + 1e-9)) << k;
        EXPECT_EQ(v[2 * k + 1], b_of(i)) << k;
    }
    return true;
}

bool verify_intact(const std::string &dir, std::string *why) {
    uint32_t ok = 0, corrupt = 0, bad = 0;
    const quorl_status_t st = quorl_dataset_verify(dir.c_str(), &ok, &corrupt, &bad);
    *why = quorl_last_error();
    return st == QUORL_OK && corrupt == 0 && bad == 0;
}

struct damage {
    const char *name;
    std::function<void(const std::string &)> apply;
    // Rows a reader must give when it answers (-1: it must fail).
    int64_t read_rows;
    bool verify_intact;
    // Recovery without dropping: -1 refuses, changing no file; otherwise the
    // rows kept.
    int64_t recover_rows;
    // Recovery that drops what is damaged: -1 still refuses; otherwise rows
    // kept, committed rows it reports dropped (at least) and the gap they
    // leave in the rows' numbers.
    int64_t drop_rows;
    uint64_t dropped, gap0, gap1;
};

const uint64_t kLast = kCommitted;  // rows up to the last record
const uint64_t kRec1 = kCkpt + kRecBytes, kRec2 = kCkpt + 2 * kRecBytes;

const damage kDamage[] = {
    {"nothing", [](const std::string &) {}, int64_t(kLast), true, int64_t(kLast), int64_t(kLast), 0,
     0, 0},
    {"log record payload flipped, records after it",
     [](const std::string &d) { flip(d + "/quorl.log", kRec1 + 8 + 50); }, -1, false, -1,
     int64_t(kLast - 2 * kRecord), 2 * kRecord, 0, 0},
    {"log record CRC flipped, records after it",
     [](const std::string &d) { flip(d + "/quorl.log", kRec1 + 5); }, -1, false, -1,
     int64_t(kLast - 2 * kRecord), 2 * kRecord, 0, 0},
    {"log record row count flipped, records after it",
     [](const std::string &d) { flip(d + "/quorl.log", kRec1 + 1); }, -1, false, -1,
     int64_t(kLast - 2 * kRecord), kRecord, 0, 0},
    // The last record damaged in place cannot be told from one a crash tore
    // while it was written: it is not there, the rows before it are.
    {"last log record flipped",
     [](const std::string &d) { flip(d + "/quorl.log", kRec2 + 8 + 50); }, int64_t(kLast - kRecord),
     true, int64_t(kLast - kRecord), int64_t(kLast - kRecord), 0, 0, 0},
    {"log cut inside its last record",
     [](const std::string &d) { fs::resize_file(d + "/quorl.log", kRec2 + 9); },
     int64_t(kLast - kRecord), true, int64_t(kLast - kRecord), int64_t(kLast - kRecord), 0, 0, 0},
    {"log cut inside its checkpoint",
     [](const std::string &d) { fs::resize_file(d + "/quorl.log", 60); }, -1, false, -1,
     int64_t(kSealed + kBlock), 0, 0, 0},
    {"log checkpoint flipped", [](const std::string &d) { flip(d + "/quorl.log", 40); }, -1, false,
     -1, int64_t(kSealed + kBlock), 0, 0, 0},
    {"open segment cut inside the checkpoint's blocks",
     [](const std::string &d) { fs::resize_file(seg(d, 3, false), open_length(d) - 100); }, -1,
     false, -1, int64_t(kLast - kBlock), kBlock, kSealed, kSealed + kBlock},
    {"open segment's header flipped", [](const std::string &d) { flip(seg(d, 3, false), 2); }, -1,
     false, -1, int64_t(kLast - kBlock), kBlock, kSealed, kSealed + kBlock},
    {"metadata flipped", [](const std::string &d) { flip(d + "/quorl.dataset", 20); }, -1, false,
     -1, -1, 0, 0, 0},
    {"manifest flipped", [](const std::string &d) { flip(d + "/quorl.manifest", 40); }, -1, false,
     -1, -1, 0, 0, 0},
    {"manifest deleted", [](const std::string &d) { fs::remove(d + "/quorl.manifest"); }, -1, false,
     -1, -1, 0, 0, 0},
    {"sealed segment's index flipped",
     [](const std::string &d) { flip(seg(d, 1), fs::file_size(seg(d, 1)) - 30); }, -1, false, -1,
     -1, 0, 0, 0},
    {"sealed segment cut", [](const std::string &d) { fs::resize_file(seg(d, 1), 4000); }, -1,
     false, -1, -1, 0, 0, 0},
    {"middle segment deleted", [](const std::string &d) { fs::remove(seg(d, 1)); }, -1, false, -1,
     int64_t(kLast - 8192), 8192, 8192, 2 * 8192},
    {"segment copied in under a later name",
     [](const std::string &d) { fs::copy_file(seg(d, 0), seg(d, 7)); }, -1, false, -1, -1, 0, 0, 0},
    // Recovery knows it for the sealed file the manifest lists, and puts it back.
    {"sealed segment renamed to its unsealed name",
     [](const std::string &d) { fs::rename(seg(d, 1), seg(d, 1, false)); }, -1, false,
     int64_t(kLast), int64_t(kLast), 0, 0, 0},
    {"sealed and unsealed copies of one segment",
     [](const std::string &d) { fs::copy_file(seg(d, 1), seg(d, 1, false)); }, int64_t(kLast), true,
     int64_t(kLast), int64_t(kLast), 0, 0, 0},
    {"files being written (.tmp)",
     [](const std::string &d) {
         std::ofstream(d + "/quorl.log.tmp") << "QUORLLOG half";
         std::ofstream(d + "/quorl.manifest.tmp") << "QUORLMAN half";
     },
     int64_t(kLast), true, int64_t(kLast), int64_t(kLast), 0, 0, 0},
};

class DatasetDamage : public ::testing::TestWithParam<size_t> {};

TEST_P(DatasetDamage, IsAnErrorOrTheExactRowsNeverAWrongAnswerOrASilentLoss) {
    const damage &c = kDamage[GetParam()];
    const std::string dir =
        (fs::temp_directory_path() / ("quorl_dmg_" + std::to_string(getpid()))).string();
    fs::remove_all(dir);
    fs::copy(base_dir(), dir);
    c.apply(dir);
    std::string why;

    const bool read =
        read_exactly(dir, expected_ts(uint64_t(std::max<int64_t>(c.read_rows, 0))), &why);
    EXPECT_EQ(read, c.read_rows >= 0) << why;
    EXPECT_EQ(verify_intact(dir, &why), c.verify_intact) << why;
    if (!c.verify_intact) {
        EXPECT_FALSE(why.empty());
    }

    // Recovery without leave to drop: what it keeps is all that was
    // committed, or it refuses and changes nothing.
    const snapshot before = snap(dir);
    quorl_recover_report_t rep{};
    rep.size = sizeof rep;
    const quorl_status_t st = quorl_dataset_recover(dir.c_str(), nullptr, &rep);
    if (c.recover_rows < 0) {
        EXPECT_NE(st, QUORL_OK);
        EXPECT_TRUE(snap(dir) == before) << "a refused recovery changed files";
        if (c.drop_rows >= 0 && c.dropped) {
            EXPECT_EQ(st, QUORL_ERR_CORRUPT);
            EXPECT_GE(rep.rows_dropped, c.dropped);  // what it would drop
        }
    } else {
        ASSERT_EQ(st, QUORL_OK) << quorl_last_error();
        EXPECT_EQ(rep.rows_kept, uint64_t(c.recover_rows));
        EXPECT_EQ(rep.rows_dropped, 0u);
        EXPECT_TRUE(read_exactly(dir, expected_ts(uint64_t(c.recover_rows)), &why)) << why;
    }

    // Asked to drop: it keeps every row it can, says what it dropped, and
    // leaves a dataset that reads and verifies.
    quorl_recover_opts_t drop{};
    drop.size = sizeof drop;
    drop.drop_damaged = 1;
    rep = quorl_recover_report_t{};
    rep.size = sizeof rep;
    const quorl_status_t ds = quorl_dataset_recover(dir.c_str(), &drop, &rep);
    if (c.drop_rows < 0) {
        EXPECT_NE(ds, QUORL_OK);
    } else {
        ASSERT_EQ(ds, QUORL_OK) << quorl_last_error();
        EXPECT_EQ(rep.rows_kept, uint64_t(c.drop_rows));
        if (c.recover_rows < 0) {
            EXPECT_GE(rep.rows_dropped, c.dropped);
        }
        if (c.gap1) {
            EXPECT_EQ(rep.dropped_ts_min, ts_of(c.gap0));
            EXPECT_EQ(rep.dropped_ts_max, ts_of(c.gap1 - 1));
        }
        const std::vector<int64_t> want =
            c.gap1 ? expected_ts(uint64_t(c.drop_rows) + (c.gap1 - c.gap0), c.gap0, c.gap1)
                   : expected_ts(uint64_t(c.drop_rows));
        EXPECT_TRUE(read_exactly(dir, want, &why)) << why;
        EXPECT_TRUE(verify_intact(dir, &why)) << why;
    }
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Table, DatasetDamage, ::testing::Range<size_t>(0, std::size(kDamage)),
                         [](const ::testing::TestParamInfo<size_t> &i) {
                             std::string n = kDamage[i.param].name;
                             for (char &ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

// A closed dataset of four sealed segments of 8,192 rows.
std::string closed_dataset(const char *name) {
    const std::string dir = (fs::temp_directory_path() /
                             ("quorl_crash_" + std::string(name) + "_" + std::to_string(getpid())))
                                .string();
    fs::remove_all(dir);
    quorl_dataset_opts_t dopts{};
    dopts.size = sizeof dopts;
    dopts.segment_rows = 8192;
    quorl_opts_t o{};
    o.epsilon = kEps;
    quorl_dataset_t ds = quorl_dataset_create(dir.c_str(), kNames, kTypes, 2, &o, nullptr, &dopts);
    EXPECT_NE(ds, nullptr);
    EXPECT_EQ(add_range(ds, 0, 4 * 8192), QUORL_OK);
    EXPECT_EQ(quorl_dataset_close(ds), QUORL_OK);
    return dir;
}

quorl_ds_manifest_t manifest_of(const std::string &dir) {
    quorl_ds_manifest_t m{};
    EXPECT_EQ(quorl_ds_manifest_read(dir.c_str(), &m), QUORL_OK);
    return m;
}

bool recovers(const std::string &dir) {
    quorl_recover_report_t rep{};
    rep.size = sizeof rep;
    const quorl_status_t st = quorl_dataset_recover(dir.c_str(), nullptr, &rep);
    EXPECT_EQ(st, QUORL_OK) << quorl_last_error();
    EXPECT_EQ(rep.rows_dropped, 0u);
    return st == QUORL_OK;
}

// A writer that died between renaming a sealed segment and listing it: the
// segment is read, and recovery lists it.
TEST(CrashStates, ASealedSegmentNotYetListedIsRead) {
    const std::string dir = closed_dataset("seal");
    quorl_ds_manifest_t m = manifest_of(dir);
    ASSERT_EQ(m.count, 4u);
    m.count = 3;
    ASSERT_EQ(quorl_ds_manifest_write(dir.c_str(), &m), QUORL_OK);
    std::string why;
    EXPECT_TRUE(read_exactly(dir, expected_ts(4 * 8192), &why)) << why;
    EXPECT_TRUE(verify_intact(dir, &why)) << why;
    // Two unlisted are more than a crash leaves.
    m.count = 2;
    ASSERT_EQ(quorl_ds_manifest_write(dir.c_str(), &m), QUORL_OK);
    EXPECT_FALSE(read_exactly(dir, {}, &why));
    EXPECT_NE(why.find("seg-0000000000000003.qrl is not in the manifest"), std::string::npos)
        << why;
    m.count = 3;
    ASSERT_EQ(quorl_ds_manifest_write(dir.c_str(), &m), QUORL_OK);
    ASSERT_TRUE(recovers(dir));
    EXPECT_EQ(manifest_of(dir).count, 4u);
    EXPECT_TRUE(read_exactly(dir, expected_ts(4 * 8192), &why)) << why;
    fs::remove_all(dir);
}

// drop_before forgets segments in the manifest, then removes them: one left
// by a crash in between is passed over, and recovery removes it.
TEST(CrashStates, ASegmentLeftByAnInterruptedDropIsPassedOver) {
    const std::string dir = closed_dataset("drop");
    quorl_dataset_t ds = quorl_dataset_open(dir.c_str());
    ASSERT_NE(ds, nullptr);
    uint32_t dropped = 0;
    ASSERT_EQ(quorl_dataset_drop_before(ds, ts_of(8192), &dropped), QUORL_OK);
    ASSERT_EQ(dropped, 1u);
    ASSERT_EQ(quorl_dataset_close(ds), QUORL_OK);
    std::string why;
    EXPECT_TRUE(read_exactly(dir, expected_ts(4 * 8192, 0, 8192), &why)) << why;
    EXPECT_TRUE(verify_intact(dir, &why)) << why;
    EXPECT_EQ(manifest_of(dir).dropped_below, 1u);

    const std::string copy = dir + "_copy";
    fs::remove_all(copy);
    fs::copy(dir, copy);
    // The state a crash after the manifest, before the removal, leaves.
    fs::copy_file(seg(dir, 1), seg(dir, 0));
    EXPECT_TRUE(read_exactly(dir, expected_ts(4 * 8192, 0, 8192), &why)) << why;
    ASSERT_TRUE(recovers(dir));
    EXPECT_FALSE(fs::exists(seg(dir, 0)));
    EXPECT_TRUE(read_exactly(dir, expected_ts(4 * 8192, 0, 8192), &why)) << why;
    // An unsealed segment among the dropped ones is no leftover a writer
    // makes: readers pass over it, recovery refuses it.
    fs::copy_file(seg(dir, 1), seg(dir, 0, false));
    EXPECT_TRUE(read_exactly(dir, expected_ts(4 * 8192, 0, 8192), &why)) << why;
    EXPECT_EQ(quorl_dataset_recover(dir.c_str(), nullptr, nullptr), QUORL_ERR_CORRUPT);
    EXPECT_NE(std::string(quorl_last_error()).find("older than the sealed segments"),
              std::string::npos);
    fs::remove_all(dir);
    fs::remove_all(copy);
}

// A dataset written before manifests (no manifest, none promised in its
// metadata) reads as it did; opening it for appending gives it a manifest,
// after which a deleted segment is seen.
TEST(CrashStates, ADatasetFromBeforeManifestsGetsOne) {
    const std::string dir = closed_dataset("legacy");
    quorl_ds_meta_t meta{};
    ASSERT_EQ(quorl_ds_meta_read(dir.c_str(), &meta), QUORL_OK);
    EXPECT_TRUE(meta.manifest);
    meta.manifest = false;
    ASSERT_EQ(quorl_ds_meta_write(dir.c_str(), &meta), QUORL_OK);
    quorl_ds_meta_free(&meta);
    fs::remove(dir + "/quorl.manifest");
    std::string why;
    EXPECT_TRUE(read_exactly(dir, expected_ts(4 * 8192), &why)) << why;
    EXPECT_TRUE(verify_intact(dir, &why)) << why;
    ASSERT_TRUE(recovers(dir));
    EXPECT_EQ(manifest_of(dir).count, 4u);
    fs::remove(seg(dir, 2));
    EXPECT_FALSE(read_exactly(dir, {}, &why));
    EXPECT_NE(why.find("seg-0000000000000002.qrl is missing"), std::string::npos) << why;
    fs::remove_all(dir);
}

// A name read from the manifest is a segment's file name and nothing else.
TEST(CrashStates, AManifestNamingAnythingButASegmentIsDamaged) {
    const std::string dir = closed_dataset("names");
    const std::string path = dir + "/quorl.manifest";
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> good((std::istreambuf_iterator<char>(in)), {});
    in.close();
    for (const char *name : {"../seg-0000000000000.qrl", "/tmp/seg-00000000000.qrl",
                             "seg-000000000000/000.qrl", "seg-0000000000000000.qrx"}) {
        ASSERT_EQ(std::strlen(name), 24u);
        std::vector<char> bytes = good;
        std::memcpy(bytes.data() + 24 + 1, name, 24);  // the first entry's name
        const uint32_t crc = quorl_crc32c_update(0, bytes.data(), bytes.size() - 4);
        std::memcpy(bytes.data() + bytes.size() - 4, &crc, 4);
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(bytes.data(), std::streamsize(bytes.size()));
        quorl_ds_manifest_t m{};
        EXPECT_EQ(quorl_ds_manifest_read(dir.c_str(), &m), QUORL_ERR_CORRUPT) << name;
        std::string why;
        EXPECT_FALSE(read_exactly(dir, {}, &why)) << name;
        EXPECT_NE(why.find("not a sealed segment"), std::string::npos) << why;
    }
    fs::remove_all(dir);
}

}  // namespace
