// The dataset log: a checkpoint of the segment being written, then records
// of committed rows not yet in its blocks.
//
// quorl.log, all integers little-endian, values IEEE binary64:
//   checkpoint  "QUORLLOG" | u32 version (1) | u32 columns | u64 segment number |
//               u64 segment bytes covered | u32 blocks N | N index entries (as in a
//               file's index) | u32 CRC-32C of the checkpoint's bytes before it
//   records     u32 rows n (1..4096) | u32 CRC-32C of the payload |
//               payload: n i64 timestamps, then per column n f64 values
// A record that is not whole ends the log when nothing whole follows it: it
// was being written when its writer stopped, and never reported committed.
// One that is followed by a whole record is damage (next_record below).
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>

#include "dataset/dataset.h"

static_assert(std::endian::native == std::endian::little, "records are copied as stored");

namespace {

constexpr char LOG_NAME[] = "quorl.log";
constexpr char LOG_TMP[] = "quorl.log.tmp";
constexpr char MAGIC[8] = {'Q', 'U', 'O', 'R', 'L', 'L', 'O', 'G'};
constexpr uint32_t LOG_VERSION = 1;
constexpr size_t CKPT_FIXED = 8 + 4 + 4 + 8 + 8 + 4;

// One record's bytes go out in three parts; the CRC covers the payload.
bool write_record(std::FILE *fp, uint32_t num_cols, const int64_t *ts, const double *cols,
                  size_t stride, uint32_t n) {
    if (n == 0) return true;
    uint32_t crc = quorl_crc32c_update(0, ts, sizeof(int64_t) * n);
    for (uint32_t c = 0; c < num_cols; ++c)
        crc = quorl_crc32c_update(crc, cols + c * stride, sizeof(double) * n);
    uint8_t head[8];
    store_u32_le(head, n);
    store_u32_le(head + 4, crc);
    if (std::fwrite(head, 1, 8, fp) != 8) return false;
    if (std::fwrite(ts, sizeof(int64_t), n, fp) != n) return false;
    for (uint32_t c = 0; c < num_cols; ++c)
        if (std::fwrite(cols + c * stride, sizeof(double), n, fp) != n) return false;
    return true;
}

// The records' part of an open log file.
struct log_file {
    std::FILE *f;
    uint64_t length;
    size_t row_bytes;
    quorl_status_t read(uint64_t at, uint8_t *out, size_t k) const {
        if (at > length || k > length - at) return QUORL_ERR_FORMAT;
        if (fseeko(f, off_t(at), SEEK_SET) != 0 || std::fread(out, 1, k, f) != k)
            return QUORL_ERR_IO;
        return QUORL_OK;
    }
};

// *rows > 0 when a whole record starts at byte `at` (its payload then in
// `payload`): a row count in 1..4096, its bytes inside the file, its CRC
// matching. *rows is 0 otherwise.
quorl_status_t whole_record(const log_file &lf, uint64_t at, uint8_t *payload, uint32_t *rows) {
    *rows = 0;
    uint8_t head[8];
    if (at > lf.length || lf.length - at < 8) return QUORL_OK;
    if (auto st = lf.read(at, head, 8)) return st;
    const uint32_t n = load_u32_le(head);
    if (n == 0 || n > QUORL_BLOCK_ROWS) return QUORL_OK;
    const size_t bytes = lf.row_bytes * n;
    if (lf.length - at - 8 < bytes) return QUORL_OK;
    if (auto st = lf.read(at + 8, payload, bytes)) return st;
    if (quorl_crc32c_update(0, payload, bytes) == load_u32_le(head + 4)) *rows = n;
    return QUORL_OK;
}

// After a record at `at` that is not whole: *next receives where the whole
// record that follows it starts, or 0 when none does (a torn tail).
//
// A crash while appending leaves at the end a prefix of one record, perhaps
// padded to its full length with bytes that never held it (a record is
// reported committed only once it and all before it were synced). So a
// record that is not whole is a torn tail only when nothing whole follows
// it: when its row count is readable, the record ends where that count says
// and anything after it is damage; when the count is unreadable or reaches
// past the end, a whole record may still start at any row boundary after the
// header (the count itself was damaged), and none may.
quorl_status_t next_record(const log_file &lf, uint64_t at, uint8_t *payload, uint64_t *next) {
    *next = 0;
    const uint64_t left = lf.length - at;
    if (left < 8) return QUORL_OK;
    uint8_t head[8];
    if (auto st = lf.read(at, head, 8)) return st;
    const uint32_t n = load_u32_le(head);
    if (n >= 1 && n <= QUORL_BLOCK_ROWS && lf.row_bytes * n + 8 <= left) {
        // Complete in length, its CRC failing: damage unless it is the last thing.
        if (lf.row_bytes * n + 8 < left) *next = at + 8 + lf.row_bytes * n;
        return QUORL_OK;
    }
    if (left > 8 + lf.row_bytes * QUORL_BLOCK_ROWS) {
        *next = at + 8 + lf.row_bytes * QUORL_BLOCK_ROWS;  // more than one record's bytes
        return QUORL_OK;
    }
    for (uint32_t r = 1; r <= QUORL_BLOCK_ROWS && 8 + lf.row_bytes * r < left; ++r) {
        uint32_t rows = 0;
        const uint64_t k = at + 8 + lf.row_bytes * r;
        if (auto st = whole_record(lf, k, payload, &rows)) return st;
        if (rows) {
            *next = k;
            return QUORL_OK;
        }
    }
    return QUORL_OK;
}

// Room for `more` rows in the log's arrays.
quorl_status_t grow(quorl_ds_log_t *log, uint32_t num_cols, uint64_t more) {
    const uint64_t need = log->rows + more;
    if (need <= log->capacity) return QUORL_OK;
    uint64_t cap = log->capacity ? log->capacity : 4096;
    while (cap < need) cap *= 2;
    quorl_buf<int64_t> ts = quorl_alloc_array<int64_t>(cap);
    quorl_buf<double> values = quorl_alloc_array<double>(cap * num_cols);
    if (!ts || !values) return QUORL_ERR_MEMORY;
    if (log->rows) {
        std::memcpy(ts.get(), log->ts.get(), sizeof(int64_t) * log->rows);
        std::memcpy(values.get(), log->values.get(), sizeof(double) * log->rows * num_cols);
    }
    log->ts = std::move(ts);
    log->values = std::move(values);
    log->capacity = cap;
    return QUORL_OK;
}

}  // namespace

void quorl_ds_log_free(quorl_ds_log_t *log) noexcept {
    quorl_index_free(&log->index);
    log->ts.reset();
    log->values.reset();
    log->present = false;
    log->rows = log->capacity = 0;
    log->damaged_at = log->damaged_bytes = log->damaged_rows = 0;
    log->damaged_ts_last = 0;
}

quorl_status_t quorl_ds_log_read(const char *dir, uint32_t num_cols, quorl_ds_log_t *log,
                                 bool keep) {
    quorl_ds_log_free(log);
    char path[QUORL_DS_PATH];
    if (!quorl_ds_path(path, dir, LOG_NAME)) return QUORL_ERR_PARAM;
    quorl_file_ptr f(std::fopen(path, "rb"));
    if (!f) {
        if (errno == ENOENT) return QUORL_OK;
        quorl_error_os("read the log", path, errno);
        return QUORL_ERR_IO;
    }
    const uint64_t length = quorl_file_length(f.get());
    auto damaged = [&] {
        quorl_error_set("read the log %s: its checkpoint is damaged", path);
        return QUORL_ERR_CORRUPT;
    };
    uint8_t fixed[CKPT_FIXED];
    if (length < CKPT_FIXED + 4 || std::fread(fixed, 1, CKPT_FIXED, f.get()) != CKPT_FIXED)
        return damaged();
    if (std::memcmp(fixed, MAGIC, 8) != 0 || load_u32_le(fixed + 8) != LOG_VERSION ||
        load_u32_le(fixed + 12) != num_cols)
        return damaged();
    const uint32_t n = load_u32_le(fixed + 32);
    const size_t esz = quorl_index_entry_size(num_cols);
    if (n > QUORL_MAX_BLOCKS || CKPT_FIXED + uint64_t(n) * esz + 4 > length) return damaged();
    quorl_buf<uint8_t> entries = quorl_alloc_array<uint8_t>(size_t(n) * esz + 4);
    if (!entries) return QUORL_ERR_MEMORY;
    if (std::fread(entries.get(), 1, size_t(n) * esz + 4, f.get()) != size_t(n) * esz + 4)
        return damaged();
    uint32_t crc = quorl_crc32c_update(0, fixed, CKPT_FIXED);
    crc = quorl_crc32c_update(crc, entries.get(), size_t(n) * esz);
    if (crc != load_u32_le(entries.get() + size_t(n) * esz)) return damaged();
    log->seq = load_u64_le(fixed + 16);
    log->seg_length = load_u64_le(fixed + 24);
    if (n) {
        if (auto st = quorl_index_reserve(&log->index, num_cols, n)) return st;
        for (uint32_t j = 0; j < n; ++j)
            quorl_index_entry_decode(entries.get() + j * esz, num_cols, &log->index.refs[j],
                                     log->index.stats[j]);
        log->index.num_blocks = n;
    }
    log->present = true;

    // Records, until the first one that is not whole.
    uint64_t at = CKPT_FIXED + uint64_t(n) * esz + 4;
    const size_t row_bytes = 8 + 8 * size_t(num_cols);
    quorl_buf<uint8_t> payload = quorl_alloc_array<uint8_t>(row_bytes * QUORL_BLOCK_ROWS);
    if (!payload) return QUORL_ERR_MEMORY;
    const log_file lf{f.get(), length, row_bytes};
    while (at < length) {
        uint32_t rows = 0;
        if (auto st = whole_record(lf, at, payload.get(), &rows)) return st;
        if (rows) {
            if (auto st = grow(log, num_cols, rows)) return st;
            const uint8_t *p = payload.get();
            std::memcpy(log->ts.get() + log->rows, p, 8 * size_t(rows));
            double *out = log->values.get() + log->rows * num_cols;
            for (uint32_t c = 0; c < num_cols; ++c) {
                const uint8_t *col = p + 8 * size_t(rows) * (1 + c);
                for (uint32_t r = 0; r < rows; ++r)
                    std::memcpy(out + size_t(r) * num_cols + c, col + 8 * size_t(r), 8);
            }
            log->rows += rows;
            at += 8 + row_bytes * rows;
            continue;
        }
        uint64_t next = 0;
        if (auto st = next_record(lf, at, payload.get(), &next)) return st;
        if (next == 0) break;  // a torn tail: never reported committed
        // Committed records follow a damaged one: what they hold is known.
        log->damaged_at = at;
        log->damaged_bytes = length - at;
        uint8_t head[8];
        if (lf.read(at, head, 8) == QUORL_OK && at + 8 + row_bytes * load_u32_le(head) == next)
            log->damaged_rows = load_u32_le(head);
        for (uint64_t k = next; k < length;) {
            uint32_t more = 0;
            if (auto st = whole_record(lf, k, payload.get(), &more)) return st;
            if (!more) break;
            log->damaged_rows += more;
            std::memcpy(&log->damaged_ts_last, payload.get() + 8 * (size_t(more) - 1), 8);
            k += 8 + row_bytes * more;
        }
        if (!keep) {
            quorl_error_set(
                "read the log %s: the record at byte %llu is damaged and %llu bytes of committed "
                "records follow it (at least %llu rows after timestamp %lld are unreadable); "
                "recovery can drop them only when asked to",
                path, static_cast<unsigned long long>(at),
                static_cast<unsigned long long>(length - next),
                static_cast<unsigned long long>(log->damaged_rows),
                static_cast<long long>(log->rows ? log->ts[log->rows - 1] : 0));
            return QUORL_ERR_CORRUPT;
        }
        break;
    }
    return QUORL_OK;
}

quorl_status_t quorl_ds_log_covered(const char *dir, const quorl_ds_log_t &log, uint64_t seq,
                                    uint64_t rows, uint64_t *covered) {
    if (!log.present || seq < log.seq) return QUORL_OK;
    // The checkpoint's rows of its own segment.
    const uint64_t before = seq == log.seq ? quorl_index_rows(log.index) : 0;
    if (rows < before) {
        char path[QUORL_DS_PATH];
        quorl_ds_segment_path(path, dir, seq, true);
        quorl_error_set(
            "segment %s holds %llu rows, fewer than the %llu of the committed blocks "
            "the log names in it",
            path, static_cast<unsigned long long>(rows), static_cast<unsigned long long>(before));
        return QUORL_ERR_CORRUPT;
    }
    *covered += rows - before;
    return QUORL_OK;
}

quorl_status_t quorl_ds_log_rewrite(const char *dir, uint32_t num_cols, uint64_t seq,
                                    uint64_t seg_length, const quorl_index_t *index,
                                    const int64_t *ts, const double *cols, size_t stride,
                                    uint32_t n, std::FILE **fp) {
    char path[QUORL_DS_PATH], tmp[QUORL_DS_PATH];
    if (!quorl_ds_path(path, dir, LOG_NAME) || !quorl_ds_path(tmp, dir, LOG_TMP))
        return QUORL_ERR_PARAM;
    const uint32_t blocks = index ? index->num_blocks : 0;
    const size_t esz = quorl_index_entry_size(num_cols);
    quorl_buf<uint8_t> ckpt = quorl_alloc_array<uint8_t>(CKPT_FIXED + size_t(blocks) * esz + 4);
    if (!ckpt) return QUORL_ERR_MEMORY;
    uint8_t *p = ckpt.get();
    std::memcpy(p, MAGIC, 8);
    store_u32_le(p + 8, LOG_VERSION);
    store_u32_le(p + 12, num_cols);
    store_u64_le(p + 16, seq);
    store_u64_le(p + 24, seg_length);
    store_u32_le(p + 32, blocks);
    for (uint32_t j = 0; j < blocks; ++j)
        quorl_index_entry_encode(p + CKPT_FIXED + j * esz, index->refs[j], index->stats[j],
                                 num_cols);
    const size_t len = CKPT_FIXED + size_t(blocks) * esz;
    store_u32_le(p + len, quorl_crc32c_update(0, p, len));

    std::FILE *f = std::fopen(tmp, "wb");
    if (!f) {
        quorl_error_os("commit: create", tmp, errno);
        return QUORL_ERR_IO;
    }
    bool ok = std::fwrite(p, 1, len + 4, f) == len + 4 &&
              write_record(f, num_cols, ts, cols, stride, n) && std::fflush(f) == 0 &&
              fsync(fileno(f)) == 0;
    const int err = errno;
    if (ok && std::rename(tmp, path) != 0) ok = false;
    if (ok && !quorl_ds_sync_dir(dir)) ok = false;
    if (!ok) {
        quorl_error_os("commit: write", path, err ? err : errno);
        std::fclose(f);
        std::remove(tmp);
        return QUORL_ERR_IO;
    }
    // The stream stays open at the log's end for the records that follow.
    if (*fp) std::fclose(*fp);
    *fp = f;
    return QUORL_OK;
}

quorl_status_t quorl_ds_log_append(std::FILE *fp, uint32_t num_cols, const int64_t *ts,
                                   const double *cols, size_t stride, uint32_t n) {
    if (!write_record(fp, num_cols, ts, cols, stride, n) || std::fflush(fp) != 0 ||
        fsync(fileno(fp)) != 0) {
        quorl_error_os("commit: append to the log", "", errno);
        return QUORL_ERR_IO;
    }
    return QUORL_OK;
}
