// Several threads at once, each with its own writer, reader and store (the
// only thing they share is the read-only CRC table and the processor feature
// checks): every thread must get the answers a lone thread gets. Run under
// ThreadSanitizer by `make check-tsan`, where any data race fails the run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "answers.h"
#include "fuzz/images.h"
#include "quorl.h"

namespace {

std::string temp_path(const std::string &tag) {
    return (std::filesystem::temp_directory_path() /
            ("quorl-threads-" + std::to_string(::getpid()) + "-" + tag + ".q"))
        .string();
}

// Everything one thread does// Everything one thread does, reduced to bytes that must agree between
// threads; the steps that did not succeed are listed in *failed.
std::vector<uint8_t> one_thread_work(const std::string &tag, std::vector<std::string> *failed) {
    std::vector<uint8_t> out;
    // Runs that fail alike would agree: every step must succeed as well.
    auto put = [&](quorl_status_t st, const std::string &what) {
        out.push_back(uint8_t(st));
        if (st != QUORL_OK) failed->push_back(what);
    };
    const std::string path = temp_path(tag), cold = temp_path(tag + "-cold");
    const char *names[3] = {"ramp", "level", "noise"};
    const quorl_coltype_t types[3] = {QUORL_COL_FLOAT64, QUORL_COL_FLOAT64, QUORL_COL_FLOAT64};
    quorl_opts_t opts{};
    opts.col_epsilon[2] = 0.01;
    quorl_writer_t w = quorl_writer_open(path.c_str(), names, types, 3, &opts);
    if (!w) return {};
    for (uint32_t i = 0; i < 3 * QUORL_BLOCK_ROWS + 77; ++i) {
        const double v[3] = {images::ramp(i), images::few(i), images::noise(i)};
        if (quorl_writer_add_row(w, 1000 + 3 * int64_t(i), v, 3) != QUORL_OK) return {};
    }
    if (quorl_writer_close(w) != QUORL_OK) return {};

    quorl_reader_t r = quorl_reader_open(path.c_str());
    if (!r) return {};
    // 5002 is a row's timestamp: value_at finds it.
    for (auto range : {std::pair<int64_t, int64_t>{0, 0}, {5002, 30000}}) {
        for (const auto &[name, q] :
             answers::queries({"ramp", "level", "noise"}, range.first, range.second, 500)) {
            const answers::answer a = q(r);
            put(a.status, name);
            out.insert(out.end(), a.data.begin(), a.data.end());
        }
    }
    quorl_reader_close(r);
    quorl_file_info_t info{};
    put(quorl_inspect(path.c_str(), &info), "inspect");
    answers::add_bytes(out, &info.total_rows, 1);
    uint32_t verified = 0, corrupt = 0;
    put(quorl_verify(path.c_str(), &verified, &corrupt), "verify");
    answers::add_bytes(out, &verified, 1);
    answers::add_bytes(out, &corrupt, 1);

    quorl_store_opts_t so{};
    so.cold_path = cold.c_str();
    so.warm_max_blocks = 2;
    quorl_store_t s = quorl_store_create(names, types, 3, &so);
    if (!s) return {};
    for (uint32_t k = 0; k < 6; ++k) {
        for (uint32_t i = 0; i < 700; ++i) {
            const uint32_t row = 700 * k + i;
            const double v[3] = {images::ramp(row), images::few(row), images::noise(row)};
            put(quorl_store_push(s, 10 + int64_t(row), v, 3), "store_push");
        }
        uint64_t n = 0;
        quorl_result_t res{};
        put(quorl_store_query_count(s, 0, 0, &n), "store_query_count");
        answers::add_bytes(out, &n, 1);
        put(quorl_store_query_mean(s, "noise", 0, 0, &res), "store_query_mean");
        answers::add_bytes(out, &res, 1);
    }
    put(quorl_store_sync(s), "store_sync");
    put(quorl_store_close(s), "store_close");
    quorl_store_t o = quorl_store_open(cold.c_str(), nullptr);
    if (!o) return {};
    uint64_t n = 0;
    put(quorl_store_query_count(o, 0, 0, &n), "store_query_count");
    answers::add_bytes(out, &n, 1);
    put(quorl_store_close(o), "store_close");
    std::remove(path.c_str());
    std::remove(cold.c_str());
    return out;
}

TEST(Threads, EachWithItsOwnHandlesAgreesWithALoneThread) {
    std::vector<std::string> failed;
    const std::vector<uint8_t> alone = one_thread_work("alone", &failed);
    ASSERT_FALSE(alone.empty());
    for (const std::string &what : failed) ADD_FAILURE() << what << " failed in the lone run";
    constexpr int kThreads = 4;
    std::vector<std::vector<uint8_t>> got(kThreads);
    std::vector<std::vector<std::string>> failed_in(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&got, &failed_in, t] {
            got[size_t(t)] = one_thread_work(std::to_string(t), &failed_in[size_t(t)]);
        });
    for (auto &th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(got[size_t(t)], alone) << "thread " << t;
        EXPECT_TRUE(failed_in[size_t(t)].empty()) << "thread " << t;
    }
}

// Readers of one file, one per thread, each moving its own file position.
TEST(Threads, ReadersOfOneFile) {
    const images::bytes img = images::mixed_blocks();
    const std::string path = temp_path("shared");
    std::FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    ASSERT_EQ(std::fwrite(img.data(), 1, img.size(), f), img.size());
    ASSERT_EQ(std::fclose(f), 0);
    const auto qs = answers::queries({"u", "v", "w", "x"}, 1300, 2600, 300);
    quorl_reader_t ref = quorl_reader_open(path.c_str());
    ASSERT_TRUE(ref);
    const std::vector<answers::answer> want = answers::run_all(qs, ref);
    quorl_reader_close(ref);
    // Threads failing alike would agree with a failing reference.
    for (size_t i = 0; i < qs.size(); ++i) EXPECT_EQ(want[i].status, QUORL_OK) << qs[i].first;
    constexpr int kThreads = 4;
    std::vector<int> mismatches(kThreads, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            quorl_reader_t r = quorl_reader_open(path.c_str());
            if (!r) return;
            int bad = 0;
            for (int round = 0; round < 20; ++round) bad += answers::run_all(qs, r) != want;
            quorl_reader_close(r);
            mismatches[size_t(t)] = bad;
        });
    for (auto &th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[size_t(t)], 0) << "thread " << t;
    std::remove(path.c_str());
}

}  // namespace
