// The dataset's manifest: what every sealed segment holds, so that a segment
// deleted, added, replaced or renamed by hand is an error and not a silent
// change of answers.
//
// quorl.manifest, all integers little-endian:
//   "QUORLMAN" | u32 version (1) | u64 dropped below D | u32 segments N |
//   N entries: u8 name length L (24) | L bytes "seg-<16 digits>.qrl" |
//              u64 rows | i64 first timestamp | i64 last timestamp |
//              u64 file bytes | u32 CRC-32C of the file from its index to its end |
//   u32 CRC-32C of every byte before it
// Entries are in increasing segment number, all at or above D. The file is
// written whole, through a temporary file synced and renamed, after each
// segment is sealed (so a sealed file may exist, for a moment or after a
// crash, that the manifest does not list yet: the one numbered above every
// entry) and before drop_before removes segments (so a segment below D may
// still exist: a leftover of the drop).
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <memory>

#include "dataset/dataset.h"

namespace {

constexpr char MANIFEST_NAME[] = "quorl.manifest";
constexpr char MANIFEST_TMP[] = "quorl.manifest.tmp";
constexpr char MAGIC[8] = {'Q', 'U', 'O', 'R', 'L', 'M', 'A', 'N'};
constexpr uint32_t MANIFEST_VERSION = 1;
constexpr size_t FIXED = 8 + 4 + 8 + 4;
constexpr size_t NAME_LEN = 24;
constexpr size_t ENTRY = 1 + NAME_LEN + 8 + 8 + 8 + 8 + 4;
// More segments than any dataset reaches (each holds up to 2,097,152 rows).
constexpr uint32_t MOST_SEGMENTS = 1u << 24;

// Reports a manifest that fails a structural check as QUORL_ERR_CORRUPT rather than an I/O error,
// naming the path and the reason, so callers can tell a bad file from a failed read.
quorl_status_t damaged(const char *path, const char *why) {
    quorl_error_set("read the manifest %s: %s", path, why);
    return QUORL_ERR_CORRUPT;
}

}  // namespace

// Computes the CRC-32C of a segment from the index offset in its trailer to the end of the file,
// through read and seek callbacks, so it serves local files and caller sources alike. If bytes is
// not null it receives that span's length. A file shorter than the trailer, or a failed trailer
// read, gives QUORL_ERR_IO. An offset past length minus the trailer size gives QUORL_ERR_FORMAT.
quorl_status_t quorl_ds_index_crc(quorl_read_fn read, quorl_seek_fn seek, void *ctx,
                                  uint64_t length, uint32_t *out, uint64_t *bytes) {
    uint8_t tail[QUORL_TRAILER_SIZE];
    if (length < sizeof tail || seek(length - sizeof tail, 0, ctx) != QUORL_OK ||
        read(tail, sizeof tail, ctx) != QUORL_OK)
        return QUORL_ERR_IO;
    // The span hashed runs from this offset to the end, trailer included: for a 1000-byte file
    // whose trailer gives 800, 200 bytes are hashed.
    const uint64_t at = quorl_trailer_decode(tail);
    if (at > length - sizeof tail || seek(at, 0, ctx) != QUORL_OK) return QUORL_ERR_FORMAT;
    // Fixed 64 KiB chunks keep stack use the same whatever the index size. The CRC is chained
    // across chunks, so the result equals a single pass over the span.
    uint8_t buf[65536];
    uint32_t crc = 0;
    for (uint64_t left = length - at; left;) {
        const size_t k = left < sizeof buf ? size_t(left) : sizeof buf;
        // A failed read returns its own status unchanged.
        if (auto st = read(buf, k, ctx)) return st;
        crc = quorl_crc32c_update(crc, buf, k);
        left -= k;
    }
    *out = crc;
    if (bytes) *bytes = length - at;
    return QUORL_OK;
}

// Parses a segment file under its sealed or open name and summarises it as a manifest entry: rows,
// first block's ts_min, last block's ts_max, file length and index CRC. When index is given, the
// parsed index goes to the caller. Otherwise a local index is used and freed on every return.
quorl_status_t quorl_ds_segment_read(const char *dir, uint64_t seq, bool sealed_name,
                                     quorl_file_index_t *index, quorl_ds_seg_t *out) {
    char path[QUORL_DS_PATH];
    if (!quorl_ds_segment_path(path, dir, seq, sealed_name)) return QUORL_ERR_PARAM;
    quorl_file_ptr fp(std::fopen(path, "rb"));
    if (!fp) {
        quorl_error_os("read segment", path, errno);
        return QUORL_ERR_IO;
    }
    const uint64_t length = quorl_file_length(fp.get());
    quorl_file_index_t own{};
    quorl_file_index_t *ix = index ? index : &own;
    // The guard owns only the local index. When the caller supplies one, the guard holds null and
    // leaves that index to the caller or to the error path below.
    struct guard {
        quorl_file_index_t *p;
        ~guard() {
            if (p) quorl_file_index_free(p);
        }
    } hold{index ? nullptr : &own};
    quorl_status_t st = quorl_parse_file(ix, quorl_file_read, quorl_file_seek, fp.get(), length);
    uint32_t crc = 0;
    if (st == QUORL_OK)
        st = quorl_ds_index_crc(quorl_file_read, quorl_file_seek, fp.get(), length, &crc);
    // Memory failures pass through as they are. Any other parse or checksum failure is reported as
    // QUORL_ERR_FORMAT naming the path, and a caller's index is freed so it is not handed back
    // half-filled.
    if (st != QUORL_OK) {
        if (st == QUORL_ERR_MEMORY) return st;
        quorl_error_set("read segment %s: %s", path, quorl_status_str(st));
        if (index) quorl_file_index_free(index);
        return QUORL_ERR_FORMAT;
    }
    quorl_ds_seg_t s{};
    s.seq = seq;
    s.rows = ix->total_rows;
    // A segment with no blocks keeps ts_min and ts_max at 0, which quorl_ds_manifest_read accepts
    // because 0 <= 0.
    if (ix->num_blocks) {
        s.ts_min = ix->refs[0].ts_min;
        s.ts_max = ix->refs[ix->num_blocks - 1].ts_max;
    }
    s.bytes = length;
    s.index_crc = crc;
    *out = s;
    return QUORL_OK;
}

// Checks that an open segment's header parses and declares num_cols columns. blocks is used only
// in the message. The calloc'ed header is released by its deleter on every return.
quorl_status_t quorl_ds_open_header(const char *dir, uint64_t seq, uint32_t num_cols,
                                    uint32_t blocks) {
    char path[QUORL_DS_PATH];
    if (!quorl_ds_segment_path(path, dir, seq, false)) return QUORL_ERR_PARAM;
    quorl_file_ptr fp(std::fopen(path, "rb"));
    if (!fp) {
        quorl_error_os("read segment", path, errno);
        return QUORL_ERR_IO;
    }
    std::unique_ptr<quorl_file_index_t, quorl_file_index_deleter> head(
        static_cast<quorl_file_index_t *>(quorl_calloc(1, sizeof(quorl_file_index_t))));
    if (!head) return QUORL_ERR_MEMORY;
    const quorl_status_t st = quorl_parse_header(head.get(), quorl_file_read, quorl_file_seek,
                                                 fp.get(), quorl_file_length(fp.get()), nullptr);
    if (st == QUORL_ERR_MEMORY) return st;
    // A wrong column count is reported as the same corruption as a header that does not parse.
    if (st != QUORL_OK || head->num_cols != num_cols) {
        quorl_error_set(
            "segment %s: its header is damaged, and the log names %u committed "
            "blocks behind it",
            path, blocks);
        return QUORL_ERR_CORRUPT;
    }
    return QUORL_OK;
}

// Loads the manifest into m, which is reset first. A missing file is not an error: m stays empty
// with present false. present is set only once every check has passed.
quorl_status_t quorl_ds_manifest_read(const char *dir, quorl_ds_manifest_t *m) {
    *m = quorl_ds_manifest_t{};
    char path[QUORL_DS_PATH];
    if (!quorl_ds_path(path, dir, MANIFEST_NAME)) return QUORL_ERR_PARAM;
    quorl_file_ptr f(std::fopen(path, "rb"));
    if (!f) {
        if (errno == ENOENT) return QUORL_OK;
        quorl_error_os("read the manifest", path, errno);
        return QUORL_ERR_IO;
    }
    const uint64_t length = quorl_file_length(f.get());
    // The length is bounded before anything is allocated or read. It must be at least 28 bytes
    // (header plus CRC) and at most the size of MOST_SEGMENTS entries.
    if (length < FIXED + 4 || length > FIXED + uint64_t(MOST_SEGMENTS) * ENTRY + 4)
        return damaged(path, "its length is not that of a manifest");
    quorl_buf<uint8_t> buf = quorl_alloc_array<uint8_t>(length);
    if (!buf) return QUORL_ERR_MEMORY;
    if (std::fread(buf.get(), 1, length, f.get()) != length) {
        quorl_error_os("read the manifest", path, errno);
        return QUORL_ERR_IO;
    }
    const uint8_t *p = buf.get();
    // The CRC covers every byte but its own last four. A wrong magic and a wrong checksum are
    // reported as the same mismatch.
    const uint32_t crc = quorl_crc32c_update(0, p, length - 4);
    if (std::memcmp(p, MAGIC, 8) != 0 || crc != load_u32_le(p + length - 4))
        return damaged(path, "its checksum does not match");
    if (load_u32_le(p + 8) != MANIFEST_VERSION) return damaged(path, "its version is not known");
    m->dropped_below = load_u64_le(p + 12);
    const uint32_t n = load_u32_le(p + 20);
    // The count must account for the length exactly: with n = 3 the file must be 24 + 3 * 61 + 4 =
    // 211 bytes, so a 212-byte file is refused.
    if (n > MOST_SEGMENTS || FIXED + uint64_t(n) * ENTRY + 4 != length)
        return damaged(path, "its segment count does not match its length");
    // At least one slot is allocated even for n = 0, so segs is not null after a successful read
    // and quorl_ds_manifest_add can double a nonzero capacity.
    m->segs = quorl_alloc_array<quorl_ds_seg_t>(n ? n : 1);
    if (!m->segs) return QUORL_ERR_MEMORY;
    m->capacity = n ? n : 1;
    const uint8_t *e = p + FIXED;
    for (uint32_t i = 0; i < n; ++i, e += ENTRY) {
        char name[NAME_LEN + 1];
        // Each name must be exactly 24 bytes and parse as a sealed segment's name. The entry's seq
        // comes from the name itself, since the entry has no separate field for it.
        if (e[0] != NAME_LEN) return damaged(path, "a segment name has the wrong length");
        std::memcpy(name, e + 1, NAME_LEN);
        name[NAME_LEN] = '\0';
        quorl_ds_seg_t s{};
        bool sealed = false;
        if (!quorl_ds_segment_name(name, &s.seq, &sealed) || !sealed)
            return damaged(path, "it lists a name that is not a sealed segment's");
        const uint8_t *q = e + 1 + NAME_LEN;
        s.rows = load_u64_le(q);
        s.ts_min = load_i64_le(q + 8);
        s.ts_max = load_i64_le(q + 16);
        s.bytes = load_u64_le(q + 24);
        s.index_crc = load_u32_le(q + 32);
        // Enforces the layout's rules: every seq at or above dropped_below, seqs strictly
        // increasing (so duplicates are refused), and no inverted time range.
        if (s.seq < m->dropped_below || (i && s.seq <= m->segs[i - 1].seq) || s.ts_min > s.ts_max)
            return damaged(path, "its segments are out of order");
        m->segs[i] = s;
    }
    m->count = n;
    m->crc = crc;
    m->present = true;
    return QUORL_OK;
}

// Serialises m in the same layout and stores its CRC in m->crc. The file is written to the
// temporary, flushed, fsynced and closed, then renamed over the manifest, and the directory is
// synced so the rename itself persists.
quorl_status_t quorl_ds_manifest_write(const char *dir, quorl_ds_manifest_t *m) {
    char path[QUORL_DS_PATH], tmp[QUORL_DS_PATH];
    if (!quorl_ds_path(path, dir, MANIFEST_NAME) || !quorl_ds_path(tmp, dir, MANIFEST_TMP))
        return QUORL_ERR_PARAM;
    const size_t length = FIXED + size_t(m->count) * ENTRY + 4;
    quorl_buf<uint8_t> buf = quorl_alloc_array<uint8_t>(length);
    if (!buf) return QUORL_ERR_MEMORY;
    uint8_t *p = buf.get();
    std::memcpy(p, MAGIC, 8);
    store_u32_le(p + 8, MANIFEST_VERSION);
    store_u64_le(p + 12, m->dropped_below);
    store_u32_le(p + 20, m->count);
    uint8_t *e = p + FIXED;
    for (uint32_t i = 0; i < m->count; ++i, e += ENTRY) {
        const quorl_ds_seg_t &s = m->segs[i];
        char name[NAME_LEN + 1];
        // The zero-padded seq gives "seg-", 16 digits and ".qrl", 24 characters. The NUL that
        // snprintf puts at name[24] is not copied.
        std::snprintf(name, sizeof name, "seg-%016" PRIu64 ".qrl", s.seq);
        e[0] = NAME_LEN;
        std::memcpy(e + 1, name, NAME_LEN);
        uint8_t *q = e + 1 + NAME_LEN;
        store_u64_le(q, s.rows);
        store_i64_le(q + 8, s.ts_min);
        store_i64_le(q + 16, s.ts_max);
        store_u64_le(q + 24, s.bytes);
        store_u32_le(q + 32, s.index_crc);
    }
    m->crc = quorl_crc32c_update(0, p, length - 4);
    store_u32_le(p + length - 4, m->crc);
    std::FILE *f = std::fopen(tmp, "wb");
    if (!f) {
        quorl_error_os("write the manifest", tmp, errno);
        return QUORL_ERR_IO;
    }
    bool ok =
        std::fwrite(p, 1, length, f) == length && std::fflush(f) == 0 && fsync(fileno(f)) == 0;
    // errno is captured before fclose, so a failed write or fsync is reported with its own cause
    // rather than whatever fclose leaves.
    const int err = errno;
    ok = std::fclose(f) == 0 && ok;
    // On any failure the temporary is removed and QUORL_ERR_IO is returned, with present left as
    // it was.
    if (!ok || std::rename(tmp, path) != 0 || !quorl_ds_sync_dir(dir)) {
        quorl_error_os("write the manifest", path, ok ? errno : err);
        std::remove(tmp);
        return QUORL_ERR_IO;
    }
    m->present = true;
    return QUORL_OK;
}

// Appends s in memory only. Its seq must exceed the last entry's, so order holds and a duplicate
// is refused with QUORL_ERR_PARAM. Capacity starts at 16 and doubles, and the existing entries are
// copied with memcpy.
quorl_status_t quorl_ds_manifest_add(quorl_ds_manifest_t *m, const quorl_ds_seg_t &s) {
    if (m->count && s.seq <= m->segs[m->count - 1].seq) return QUORL_ERR_PARAM;
    if (m->count == m->capacity) {
        const uint32_t cap = m->capacity ? m->capacity * 2 : 16;
        quorl_buf<quorl_ds_seg_t> bigger = quorl_alloc_array<quorl_ds_seg_t>(cap);
        if (!bigger) return QUORL_ERR_MEMORY;
        if (m->count) std::memcpy(bigger.get(), m->segs.get(), sizeof(quorl_ds_seg_t) * m->count);
        m->segs = std::move(bigger);
        m->capacity = cap;
    }
    m->segs[m->count++] = s;
    return QUORL_OK;
}

// Binary search over the increasing seqs for the first entry not below seq, returned only on an
// exact match. For seqs 3, 5, 9 and seq 6, lo ends at 2 (seq 9), which does not match, so null is
// returned.
const quorl_ds_seg_t *quorl_ds_manifest_find(const quorl_ds_manifest_t *m, uint64_t seq) {
    uint32_t lo = 0, hi = m->count;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (m->segs[mid].seq < seq)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < m->count && m->segs[lo].seq == seq ? &m->segs[lo] : nullptr;
}

// Compares every listed field except seq. A mismatch is QUORL_ERR_CORRUPT, with both sets of
// values in the message so the difference shows.
quorl_status_t quorl_ds_manifest_match(const char *path, const quorl_ds_seg_t &listed,
                                       const quorl_ds_seg_t &found) {
    if (listed.rows == found.rows && listed.ts_min == found.ts_min &&
        listed.ts_max == found.ts_max && listed.bytes == found.bytes &&
        listed.index_crc == found.index_crc)
        return QUORL_OK;
    quorl_error_set("segment %s is not the one the manifest lists: it holds %" PRIu64
                    " rows from %" PRId64 " to %" PRId64 " in %" PRIu64
                    " bytes (index checksum %08x), "
                    "the manifest %" PRIu64 " rows from %" PRId64 " to %" PRId64 " in %" PRIu64
                    " bytes (%08x)",
                    path, found.rows, found.ts_min, found.ts_max, found.bytes, found.index_crc,
                    listed.rows, listed.ts_min, listed.ts_max, listed.bytes, listed.index_crc);
    return QUORL_ERR_CORRUPT;
}

// Returns the index of the first manifest entry at or after from whose seq is absent from list,
// which must be sorted by seq as quorl_ds_list returns it. Each entry costs one binary search. A
// result of m->count means none is missing.
uint32_t quorl_ds_manifest_missing(const quorl_ds_manifest_t *m, const quorl_ds_entry_t *list,
                                   uint32_t n, uint32_t from) {
    for (uint32_t i = from; i < m->count; ++i) {
        const uint64_t seq = m->segs[i].seq;
        uint32_t lo = 0, hi = n;
        while (lo < hi) {
            const uint32_t mid = lo + (hi - lo) / 2;
            if (list[mid].seq < seq)
                lo = mid + 1;
            else
                hi = mid;
        }
        if (lo == n || list[lo].seq != seq) return i;
    }
    return m->count;
}

// Across segments time may not go back: next may begin exactly at prev's last timestamp but not
// before it. A check is skipped when either segment has no rows, since its timestamps are left at
// 0.
quorl_status_t quorl_ds_time_order(const char *dir, const quorl_ds_seg_t &prev,
                                   const quorl_ds_seg_t &next, const char *path) {
    if (prev.rows == 0 || next.rows == 0 || next.ts_min >= prev.ts_max) return QUORL_OK;
    quorl_error_set("dataset %s: segment %s begins at %" PRId64 ", before segment %" PRIu64
                    " ends at %" PRId64 ": time goes back",
                    dir, path, next.ts_min, prev.seq, prev.ts_max);
    return QUORL_ERR_CORRUPT;
}
