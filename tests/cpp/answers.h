// Every public query of a reader, with its outcome kept as bytes (status,
// then the output it wrote on success), so that a run under faults or over a
// damaged file can be compared with a reference bit for bit. Shared by the
// fault-injection and sweep tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "query/query.h"
#include "quorl.h"

namespace answers {

// The outcome of one query. Equality needs both the status and every output byte to match, so a
// run agrees with its reference only when each query failed the same way or wrote identical bytes.
struct answer {
    quorl_status_t status;
    std::vector<uint8_t> data;
    bool operator==(const answer &o) const { return status == o.status && data == o.data; }
};

// Appends the raw object bytes of n values of T, so doubles are compared bit for bit: a NaN
// payload or the sign of a zero counts as a difference.
template <class T>
void add_bytes(std::vector<uint8_t> &b, const T *p, size_t n) {
    const auto *q = reinterpret_cast<const uint8_t *>(p);
    b.insert(b.end(), q, q + n * sizeof(T));
}

using query_fn = std::function<answer(quorl_reader_t)>;
using named_query = std::pair<std::string, query_fn>;

// The aggregates over each column, count, downsample of each column, a scan
// of the columns and value-at of the columns, over [t0, t1]. Scan takes up
// to `scan_rows` rows.
inline std::vector<named_query> queries(const std::vector<std::string> &cols, int64_t t0,
                                        int64_t t1, uint32_t scan_rows) {
    std::vector<named_query> q;
    using agg_fn = std::function<quorl_status_t(quorl_reader_t, const char *, quorl_result_t *)>;
    // Registers one query per column, named like "sum(x)". The inner lambda captures col and f by
    // value because both go out of scope when agg returns; only q is taken by reference.
    auto agg = [&](const std::string &name, agg_fn f) {
        for (const std::string &col : cols)
            q.push_back({name + "(" + col + ")", [=](quorl_reader_t r) {
                             quorl_result_t res{};
                             // Output is recorded only on QUORL_OK. A failed query keeps empty
                             // data, so only its status is compared, whatever the call may have
                             // left in res.
                             answer a{f(r, col.c_str(), &res), {}};
                             if (a.status == QUORL_OK) add_bytes(a.data, &res, 1);
                             return a;
                         }});
    };
    agg("sum", [=](quorl_reader_t r, const char *c, quorl_result_t *o) {
        return quorl_query_sum(r, c, t0, t1, o);
    });
    agg("mean", [=](quorl_reader_t r, const char *c, quorl_result_t *o) {
        return quorl_query_mean(r, c, t0, t1, o);
    });
    agg("min", [=](quorl_reader_t r, const char *c, quorl_result_t *o) {
        return quorl_query_min(r, c, t0, t1, o);
    });
    agg("max", [=](quorl_reader_t r, const char *c, quorl_result_t *o) {
        return quorl_query_max(r, c, t0, t1, o);
    });
    agg("variance", [=](quorl_reader_t r, const char *c, quorl_result_t *o) {
        return quorl_query_variance(r, c, t0, t1, o);
    });
    agg("mean_where", [=](quorl_reader_t r, const char *c, quorl_result_t *o) {
        // The threshold 0.3 and the greater-than comparison are fixed, so every run asks the
        // identical filtered question.
        return quorl_query_mean_where(r, c, t0, t1, 0.3, QUORL_CMP_GT, o);
    });
    q.push_back({"count", [=](quorl_reader_t r) {
                     uint64_t n = 0;
                     answer a{quorl_query_count(r, t0, t1, &n), {}};
                     if (a.status == QUORL_OK) add_bytes(a.data, &n, 1);
                     return a;
                 }});
    for (const std::string &col : cols)
        q.push_back({"downsample(" + col + ")", [=](quorl_reader_t r) {
                         // Both arrays hold exactly the 7 buckets requested below, and all 7
                         // entries of each are recorded on success.
                         double v[7];
                         int64_t ts[7];
                         answer a{quorl_query_downsample(r, col.c_str(), t0, t1, 7, v, ts), {}};
                         if (a.status == QUORL_OK)
                             add_bytes(a.data, v, 7), add_bytes(a.data, ts, 7);
                         return a;
                     }});
    // Computed once and captured by value, so the scan and value_at lambdas size their buffers
    // from it.
    const size_t nsel = cols.size();
    q.push_back({"scan", [=](quorl_reader_t r) {
                     std::vector<const char *> names;
                     for (const std::string &c : cols) names.push_back(c.c_str());
                     // Room for scan_rows rows of nsel values each, the most the call may write.
                     std::vector<double> v(nsel * scan_rows);
                     std::vector<int64_t> ts(scan_rows);
                     uint32_t rows = 0, got_cols = 0;
                     answer a{quorl_query_scan(r, names.data(), uint32_t(nsel), t0, t1, v.data(),
                                               ts.data(), scan_rows, &rows, &got_cols),
                              {}};
                     if (a.status == QUORL_OK) {
                         // The reported row count comes first, then only the filled part of each
                         // buffer. For example, nsel 2 and rows 3 give 4 + 48 + 24 = 76 bytes.
                         add_bytes(a.data, &rows, 1);
                         add_bytes(a.data, v.data(), nsel * rows);
                         add_bytes(a.data, ts.data(), rows);
                     }
                     return a;
                 }});
    q.push_back({"value_at", [=](quorl_reader_t r) {
                     std::vector<const char *> names;
                     for (const std::string &c : cols) names.push_back(c.c_str());
                     std::vector<double> v(nsel), e(nsel);
                     // Asks for the values at t0 alone; t1 plays no part here.
                     answer a{quorl_query_value_at(r, names.data(), uint32_t(nsel), t0, v.data(),
                                                   e.data(), nullptr),
                              {}};
                     if (a.status == QUORL_OK)
                         add_bytes(a.data, v.data(), nsel), add_bytes(a.data, e.data(), nsel);
                     return a;
                 }});
    return q;
}

// Runs every query in order on the same reader. The answer at index i belongs to qs[i], so two
// runs over the same list compare index by index.
inline std::vector<answer> run_all(const std::vector<named_query> &qs, quorl_reader_t r) {
    std::vector<answer> out;
    out.reserve(qs.size());
    for (const auto &q : qs) out.push_back(q.second(r));
    return out;
}

}  // namespace answers
