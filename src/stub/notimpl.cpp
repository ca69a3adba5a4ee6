// Entry points whose implementation has not landed yet.
#include "quorl.h"

extern "C" {
#define NI return QUORL_ERR_NOTIMPL
quorl_status_t quorl_query_count(quorl_reader_t, int64_t, int64_t, uint64_t *) { NI; }
quorl_status_t quorl_query_sum(quorl_reader_t, const char *, int64_t, int64_t, quorl_result_t *) { NI; }
quorl_status_t quorl_query_mean(quorl_reader_t, const char *, int64_t, int64_t, quorl_result_t *) { NI; }
quorl_status_t quorl_query_min(quorl_reader_t, const char *, int64_t, int64_t, quorl_result_t *) { NI; }
quorl_status_t quorl_query_max(quorl_reader_t, const char *, int64_t, int64_t, quorl_result_t *) { NI; }
quorl_status_t quorl_query_variance(quorl_reader_t, const char *, int64_t, int64_t, quorl_result_t *) { NI; }
quorl_status_t quorl_query_mean_where(quorl_reader_t, const char *, int64_t, int64_t, double, quorl_cmp_t,
                                      quorl_result_t *) { NI; }
quorl_status_t quorl_query_downsample(quorl_reader_t, const char *, int64_t, int64_t, uint32_t, double *,
                                      int64_t *) { NI; }
quorl_status_t quorl_query_scan(quorl_reader_t, const char *const *, uint32_t, int64_t, int64_t, double *,
                                int64_t *, uint32_t, uint32_t *, uint32_t *) { NI; }
quorl_status_t quorl_query_value_at(quorl_reader_t, const char *const *, uint32_t, int64_t, double *,
                                    double *, uint32_t *) { NI; }
quorl_store_t quorl_store_create(const char *const *, const quorl_coltype_t *, uint32_t,
                                 const quorl_store_opts_t *) { return nullptr; }
quorl_store_t quorl_store_open(const char *, const quorl_store_opts_t *) { return nullptr; }
quorl_status_t quorl_store_push(quorl_store_t, int64_t, const double *, size_t) { NI; }
quorl_status_t quorl_store_query_count(quorl_store_t, int64_t, int64_t, uint64_t *) { NI; }
quorl_status_t quorl_store_query_mean(quorl_store_t, const char *, int64_t, int64_t, quorl_result_t *) { NI; }
quorl_status_t quorl_store_query_min(quorl_store_t, const char *, int64_t, int64_t, quorl_result_t *) { NI; }
quorl_status_t quorl_store_query_max(quorl_store_t, const char *, int64_t, int64_t, quorl_result_t *) { NI; }
quorl_status_t quorl_store_sync(quorl_store_t) { NI; }
quorl_status_t quorl_store_close(quorl_store_t) { NI; }
}
