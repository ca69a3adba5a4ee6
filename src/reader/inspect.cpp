// quorl_inspect (what the header and index say, no block read) and
// quorl_verify (every block read once, its CRC-32C compared, its frame and
// columns decoded and its index entry compared with what they give).
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "reader/reader.h"

namespace {

// Estimated bytes of column k over all blocks, each block's as the codec of
// the header's codec byte estimates it from the block's statistics.
uint64_t estimate_bytes(const quorl_block_loader_t *L, uint32_t k) {
    uint64_t total = 0;
    for (uint32_t j = 0; j < L->num_blocks; ++j) {
        quorl_block_stats_t s{};
        if (L->get_stats) L->get_stats(L->ctx, j, k, &s);
        total += quorl_codec_estimate(L->columns[k].codec, s.segments, s.count);
    }
    return total;
}

// One statistic of the index against the one recomputed from decoded rows:
// NaN matches NaN, equal values match (both zeros, as a dictionary may keep
// one entry for them), and otherwise they may differ by `tol`.
bool near(double stored, double decoded, double tol) {
    if (std::isnan(stored) || std::isnan(decoded)) return std::isnan(stored) && std::isnan(decoded);
    return stored == decoded || std::fabs(stored - decoded) <= tol;
}

// The tolerance a model column was written with: its own bound, the file's,
// or the one the model codec derives from the block's range.
double model_tolerance(const quorl_file_index_t *f, uint32_t k, const quorl_block_stats_t &dec) {
    const double own = f->columns[k].epsilon;
    if (own > 0) return own;
    if (f->epsilon > 0) return f->epsilon;
    const double range = dec.max - dec.min;
    return std::isfinite(range) ? quorl_tolerance_of_range(range) : 0.0;
}

// Statistics of values each within `tol` of the rows read back (a model's,
// a lossy codec's), the sums rounded row by row.
bool within_bound(double tol, const quorl_block_stats_t &s, const quorl_block_stats_t &d,
                  uint32_t block_rows) {
    const double big = std::fmax(std::fabs(d.min), std::fabs(d.max)) + tol;
    const double rows = double(block_rows);
    const double slack = 1e-12 * big;
    return near(s.min, d.min, tol + slack) && near(s.max, d.max, tol + slack) &&
           near(s.sum, d.sum, rows * (tol + slack) + 4 * rows * rows * DBL_EPSILON * big);
}

// Whether block j's index entry is the one its bytes give (see
// quorl_verify_report_t): exact where the writer's statistics can be had
// again, within the column's bound for the models.
bool entry_matches(const quorl_file_index_t *f, uint32_t j, const quorl_block_ref_t &ref,
                   const quorl_block_stats_t *dec, const quorl_rebuilt_column_t *cols) {
    const quorl_block_ref_t &r = f->refs[j];
    if (r.rows != ref.rows || r.ts_min != ref.ts_min || r.ts_max != ref.ts_max) return false;
    for (uint32_t k = 0; k < f->num_cols; ++k) {
        const quorl_block_stats_t &s = f->stats[j][k];
        const quorl_block_stats_t &d = dec[k];
        const bool exact = f->columns[k].codec == QUORL_DESC_EXACT;
        if (cols[k].shortened) {
            // The statistics are the index's alone: they are compared with
            // the rows read back, exactly where those are the values written
            // or recovery took them from the rows, else within the bound.
            if (s.count != d.count) return false;
            if (s.segments != 0 && s.segments != QUORL_STATS_FROM_ROWS) return false;
            if (cols[k].as_written || s.segments == QUORL_STATS_FROM_ROWS) {
                if (exact ? !same_bits(s.min, d.min) || !same_bits(s.max, d.max) ||
                                !same_bits(s.sum, d.sum)
                          : !near(s.min, d.min, 0) || !near(s.max, d.max, 0) ||
                                !near(s.sum, d.sum, 0))
                    return false;
            } else {
                // Without a bound given the writer derived the tolerance from
                // the written values' range, which the index holds.
                const double tol = std::fmax(model_tolerance(f, k, d), model_tolerance(f, k, s));
                if (!within_bound(tol * (1 + 1e-9), s, d, r.rows)) return false;
            }
            continue;
        }
        if (s.count != d.count || s.segments != d.segments) return false;
        if (cols[k].has_header) {
            // The writer's own statistics of the values written, under the CRC.
            if (!same_bits(s.min, d.min) || !same_bits(s.max, d.max) || !same_bits(s.sum, d.sum))
                return false;
        } else if (quorl_codec_decoder(cols[k].codec)) {  // the dictionary: values as written
            if (exact ? !same_bits(s.min, d.min) || !same_bits(s.max, d.max) ||
                            !same_bits(s.sum, d.sum)
                      : !near(s.min, d.min, 0) || !near(s.max, d.max, 0) || !near(s.sum, d.sum, 0))
                return false;
        } else if (!within_bound(model_tolerance(f, k, d) * (1 + 1e-9), s, d, r.rows)) {
            return false;  // a model: each row within the tolerance
        }
    }
    return true;
}

}  // namespace

quorl_status_t quorl_block_verify(const quorl_file_index_t *f, uint32_t j,
                                  quorl_block_verdict *out) {
    quorl_buf<uint8_t> block;
    const quorl_status_t st = quorl_read_block(f, j, &block);
    if (st == QUORL_ERR_MEMORY) return st;
    *out = quorl_block_verdict::unreadable;
    if (st != QUORL_OK) return QUORL_OK;
    const quorl_block_ref_t &r = f->refs[j];
    *out = quorl_block_verdict::crc;
    if (!quorl_block_crc_ok(f->version, block.get(), r.size)) return QUORL_OK;
    quorl_block_ref_t ref{};
    quorl_block_stats_t dec[QUORL_MAX_COLS];
    quorl_rebuilt_column_t cols[QUORL_MAX_COLS];
    bool whole = false;
    if (auto rs =
            quorl_block_rebuild(block.get(), r.size, f->version, f->num_cols, quorl_exact_mask(f),
                                r.offset, quorl_file_forms(f), &ref, dec, cols, &whole))
        return rs;
    *out = !whole                                 ? quorl_block_verdict::malformed
           : !entry_matches(f, j, ref, dec, cols) ? quorl_block_verdict::index
                                                  : quorl_block_verdict::ok;
    return QUORL_OK;
}

namespace {

// Verifies every block of a parsed file into *report (its size says how much).
quorl_status_t verify_file(const quorl_file_index_t *f, quorl_verify_report_t *report,
                           const char *what) {
    quorl_verify_report_t rep{};
    rep.first_corrupt = UINT32_MAX;
    for (uint32_t j = 0; j < f->num_blocks; ++j) {
        quorl_block_verdict v;
        if (auto st = quorl_block_verify(f, j, &v)) return quorl_error_status(st, "verify", what);
        if (v == quorl_block_verdict::unreadable) continue;  // in neither count
        ++rep.blocks_verified;
        if (v == quorl_block_verdict::ok) continue;
        ++(v == quorl_block_verdict::crc         ? rep.blocks_crc
           : v == quorl_block_verdict::malformed ? rep.blocks_malformed
                                                 : rep.blocks_index);
        if (rep.blocks_corrupt++ == 0) rep.first_corrupt = j;
        rep.rows_corrupt += f->refs[j].rows;
    }
    const uint32_t size = report->size < sizeof rep ? report->size : uint32_t(sizeof rep);
    rep.size = size;
    std::memcpy(static_cast<void *>(report), &rep, size);
    return QUORL_OK;
}

}  // namespace

extern "C" {

quorl_status_t quorl_inspect(const char *path, quorl_file_info_t *info) {
    QUORL_API_ENTRY;
    if (!path || !info) return quorl_error_status(QUORL_ERR_PARAM, "inspect", path);
    quorl_reader_t r = quorl_reader_open(path);  // its failure words the last error
    if (!r) return QUORL_ERR_IO;                 // whatever the reason
    quorl_reader_info(r, info);
    quorl_reader_close(r);
    return QUORL_OK;
}

quorl_status_t quorl_reader_info(quorl_reader_t r, quorl_file_info_t *info) {
    QUORL_API_ENTRY;
    if (!r || !info) return quorl_error_status(QUORL_ERR_PARAM, "reader info", nullptr);
    // Through the reader's source, so that a dataset reader answers for all
    // its segments as a file reader does for its blocks.
    const quorl_block_loader_t *L = quorl_handle_loader(r);
    info->num_blocks = L->num_blocks;
    info->total_rows = L->total_rows;
    info->num_cols = L->num_cols;
    info->epsilon_b = L->epsilon;
    info->ts_min = r->file.ts_min;  // a file of no blocks: its header's slots
    info->ts_max = r->file.ts_max;
    for (uint32_t j = 0; j < L->num_blocks; ++j) {
        quorl_block_ref_t ref;
        if (L->get_ref(L->ctx, j, &ref) != QUORL_OK) continue;
        if (j == 0 || ref.ts_min < info->ts_min) info->ts_min = ref.ts_min;
        if (j == 0 || ref.ts_max > info->ts_max) info->ts_max = ref.ts_max;
    }
    for (uint32_t k = 0; k < L->num_cols && k < QUORL_MAX_COLS; ++k) {
        std::memcpy(info->col_names[k], L->columns[k].name, sizeof info->col_names[k]);
        info->col_names[k][sizeof info->col_names[k] - 1] = '\0';
        info->col_codec[k] = static_cast<uint8_t>(L->columns[k].codec);
        info->col_compressed_bytes[k] = estimate_bytes(L, k);
    }
    return QUORL_OK;
}

quorl_status_t quorl_verify_ext(const char *path, quorl_verify_report_t *report) {
    QUORL_API_ENTRY;
    if (!path || !report || report->size < 8)
        return quorl_error_status(QUORL_ERR_PARAM, "verify", path);
    quorl_file_ptr fp(std::fopen(path, "rb"));
    if (!fp) {
        quorl_error_os("verify", path, errno);
        return QUORL_ERR_IO;
    }
    uint64_t length = quorl_file_length(fp.get());
    std::unique_ptr<quorl_file_index_t, quorl_file_index_deleter> f(
        static_cast<quorl_file_index_t *>(quorl_calloc(1, sizeof(quorl_file_index_t))));
    if (!f) return quorl_error_status(QUORL_ERR_MEMORY, "verify", path);
    if (auto st = quorl_parse_file(f.get(), quorl_file_read, quorl_file_seek, fp.get(), length))
        return quorl_error_status(st, "parse", path);

    return verify_file(f.get(), report, path);
}

quorl_status_t quorl_reader_verify(quorl_reader_t r, quorl_verify_report_t *report) {
    QUORL_API_ENTRY;
    if (!r || !report || report->size < 8)
        return quorl_error_status(QUORL_ERR_PARAM, "verify", "(no reader or report)");
    // A dataset's reader answers for many files: each is verified by path.
    if (r->loader_ptr != &r->loader)
        return quorl_error_fail(QUORL_ERR_PARAM,
                                "verify: the reader is not a file's (verify a dataset by path)");
    return verify_file(&r->file, report, "(reader)");
}

quorl_status_t quorl_verify(const char *path, uint32_t *blocks_verified, uint32_t *blocks_corrupt) {
    QUORL_API_ENTRY;
    quorl_verify_report_t rep{};
    rep.size = sizeof rep;
    if (auto st = quorl_verify_ext(path, &rep)) return st;
    if (blocks_verified) *blocks_verified = rep.blocks_verified;
    if (blocks_corrupt) *blocks_corrupt = rep.blocks_corrupt;
    return QUORL_OK;
}

}  // extern "C"
