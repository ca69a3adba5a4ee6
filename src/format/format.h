// The file layout: header, block frames with their CRC-32C, block index and
// trailer; the timestamp section of a block; block statistics; and the writer
// state shared by the public writer and the store.
//
// File, front to back (all integers little-endian, floats IEEE binary64):
//   header   64 fixed bytes: "QUORL\0" | u16 version (3) | u16 columns | u32 0 |
//            u64 0 (rows slot) | f64 epsilon | i64 0 | i64 0 | 18 zero bytes;
//            then per column: u8 name length L (<= 63) | L name bytes | u8 type |
//            u8 codec (0) | f64 column epsilon (version 3 only)
//   blocks   each: u32 0 | u32 rows | i64 first ts | i64 last ts | u32 T |
//            T bytes timestamp section | per column (u8 codec | u32 P | P bytes |
//            u32 A | A bytes) | u32 CRC-32C of everything before it in the block
//   index    per block: u64 offset | u32 size | u32 rows | i64 ts_min | i64 ts_max,
//            then per column: f64 min | f64 max | f64 sum | u64 count | u32 segments
//   trailer  u64 offset of the index
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codec/codec.h"
#include "io/io.h"

constexpr uint32_t QUORL_MAX_COLS = 64;
constexpr uint32_t QUORL_MAX_BLOCKS = 512;
constexpr uint32_t QUORL_MAX_MARKS = 32;
constexpr uint32_t QUORL_MARK_EVERY = 256;
constexpr size_t QUORL_HEADER_FIXED = 64;
constexpr size_t QUORL_BLOCK_FIXED = 28;  // bytes before the timestamp section
constexpr size_t QUORL_REF_SIZE = 32;     // bytes of a block reference in the index
constexpr size_t QUORL_STATS_SIZE = 36;   // bytes of one column's block statistics
constexpr uint16_t QUORL_VERSION = 3;
// The version byte of a compact file: version 3's layout, whose timestamp
// sections and block codecs may also take the compact forms (docs/compact-files.md).
// Readers of the plain format accept 1..3 only, so they refuse it as a version.
constexpr uint8_t QUORL_VERSION_COMPACT = 0x83;
// The version byte of a compact file of the coded layout: the compact forms,
// block codecs 13 to 15, and column entries in the short framing below that
// keep each block statistic once (in the index). Readers that know only 0x83
// refuse it as a version.
constexpr uint8_t QUORL_VERSION_COMPACT_CODED = 0x84;
// What a file's blocks may hold: the plain format's forms; the compact file's
// (version byte 0x83: compact timestamp sections, codecs 10 to 12); or the
// coded layout's (0x84: those, codecs 13 to 15 and the short column framing).
enum class quorl_forms : uint8_t {
    plain,
    compact,
    coded
};
// Bit 0 of a compact file's header word at offset 10 (reserved, 0, in plain
// files): its block index is followed by the CRC-32C of the index's bytes,
// between the last entry and the trailer. Readers that do not know the bit
// ignore the 4 bytes, as they ignore any bytes after the last whole entry.
constexpr uint32_t QUORL_FLAG_INDEX_CRC = 1;
// Bit 1 of the same word: the column descriptors are followed by the time
// record, `u8 unit | u8 zone length Z | Z bytes of zone name`: unit 1 for
// plain integers, 2..5 for instants since 1970 in s, ms, us, ns; a zone
// (printable ASCII, at most 63 bytes) only with an instant unit.
constexpr uint32_t QUORL_FLAG_TIME = 2;
constexpr uint8_t QUORL_TIME_UNIT_MAX = 5;
constexpr size_t QUORL_TIME_ZONE_MAX = 63;

// What a file's timestamps are (unit 0: not recorded).
struct quorl_time_kind_t {
    uint8_t unit;
    uint8_t zone_len;
    char zone[QUORL_TIME_ZONE_MAX + 1];  // NUL-terminated
};
// True for a record a header may hold (unit 0 included: none).
bool quorl_time_kind_valid(const quorl_time_kind_t &t);
// The record of a writer extension's time_unit and time_zone: false when
// they are not one a header may hold.
bool quorl_time_kind_of(uint32_t unit, const char *zone, quorl_time_kind_t *out);
constexpr size_t QUORL_ARENA_MIN = 2u << 20;  // 2 MiB
constexpr size_t QUORL_CRC_SIZE = 4;          // a block's CRC-32C, its last bytes
constexpr size_t QUORL_TRAILER_SIZE = 8;      // the u64 index offset, the file's last bytes
// A column descriptor at its longest: u8 L | 63 name bytes | u8 type | u8 codec | f64 epsilon.
constexpr size_t QUORL_DESC_MAX = 1 + 63 + 1 + 1 + 8;
// A timestamp section: u16 M | M marks of 16 bytes | u32 S | S stream bytes,
// whose stream takes at most 10 bytes a row (an 8-byte first timestamp, then
// varints of at most 10).
constexpr size_t QUORL_MARK_SIZE = 16;
constexpr size_t QUORL_TS_SECTION_FIXED = 2 + 4;
constexpr size_t QUORL_TS_ROW_MAX = 10;

// One block index entry.
struct quorl_block_ref_t {
    uint64_t offset;  // absolute file offset of the block's first byte
    uint32_t size;    // bytes, CRC included
    uint32_t rows;
    int64_t ts_min;  // first row's timestamp (as written, not a minimum)
    int64_t ts_max;  // last row's timestamp
    // Not on disk: the block belongs to a compact file, so its timestamp
    // section holds a compact stream. Set by the writer and the parse.
    bool compact;
};

// A block's statistics in a file of the coded layout live in its index entry
// only: a column entry whose statistics header was shortened keeps
// QUORL_SHORT_STATS bytes of it, `f64 sum_sq | u16 nonzero`, and a reader
// rebuilds the 48 bytes from the index (quorl_block_expand). An index entry's
// `segments` of such a column is 0 when its statistics are the writer's, of
// the values written, and QUORL_STATS_FROM_ROWS when recovery took them from
// the rows as read back (a lossy codec's may then differ from the values
// written by the column's bound): the rebuilt header's sum_sq is then NaN, so
// that no moment mixes the two.
constexpr size_t QUORL_SHORT_STATS = 10;
constexpr uint32_t QUORL_STATS_FROM_ROWS = 1;

// One block's statistics for one column.
struct quorl_block_stats_t {
    double min;
    double max;
    double sum;
    uint64_t count;
    uint32_t segments;  // model segments for block codecs 0 and 1, else 0
};

// A sparse timestamp mark: row `row` has timestamp `ts`, and its varint starts
// at byte `offset` of the stream. Mark 0 is (t0, 0, 0).
struct quorl_ts_mark_t {
    int64_t ts;
    uint32_t row;
    uint32_t offset;
};

// A column as the writer and the reader describe it (64-byte name field,
// NUL-terminated, at most 63 characters).
struct quorl_column_desc_t {
    char name[64];
    uint32_t type;
    uint32_t codec;
    double epsilon;
};

// An encoded column of a pending block; bytes live in the writer's arena.
struct quorl_pending_column_t {
    uint8_t codec;
    const uint8_t *payload;
    uint32_t payload_len;
    const uint8_t *aux;
    uint32_t aux_len;
    quorl_block_stats_t stats;
};

struct quorl_pending_block_t {
    int64_t ts_first;
    int64_t ts_last;
    uint32_t rows;
    const uint8_t *ts_section;
    uint32_t ts_section_len;  // T
    bool compact;             // the section is a compact file's
    bool coded;               // the coded layout's column framing (statistics once)
    uint32_t num_cols;
    quorl_pending_column_t cols[QUORL_MAX_COLS];
};

// Block statistics held block after block, `cols` records a block, so that
// stats[j][k] is block j's record for column k.
struct quorl_stats_rows_t {
    quorl_block_stats_t *data;
    uint32_t cols;
    quorl_block_stats_t *operator[](size_t j) const { return data + j * cols; }
};

// The index a writer accumulates, sized by the blocks it holds: refs and
// stats have room for `capacity` blocks of stats.cols columns, and the first
// num_blocks are valid. A zeroed record is an empty index.
struct quorl_index_t {
    uint32_t num_blocks;
    uint32_t capacity;
    quorl_block_ref_t *refs;
    quorl_stats_rows_t stats;
};
// Makes room for `blocks` blocks of num_cols columns (at most 512), keeping
// what is held; an empty index may change its column count. QUORL_ERR_MEMORY
// when the room cannot be had (the index is then unchanged).
quorl_status_t quorl_index_reserve(quorl_index_t *index, uint32_t num_cols, uint32_t blocks);
// Frees the arrays and leaves an empty, zeroed index.
void quorl_index_free(quorl_index_t *index) noexcept;
// Frees an index's arrays when it goes out of scope:
//   quorl_index_t index{};
//   quorl_index_guard hold(&index);
using quorl_index_guard = quorl_guard<quorl_index_t, quorl_index_free>;
// The rows of the blocks the index holds.
inline uint64_t quorl_index_rows(const quorl_index_t &index) {
    uint64_t rows = 0;
    for (uint32_t j = 0; j < index.num_blocks; ++j) rows += index.refs[j].rows;
    return rows;
}

// ---- records ----------------------------------------------------------------------
// Each record of the layout is encoded and decoded here and nowhere else: the
// writer, the parse, the dataset log, recovery and verify all go through these.

// The fixed part of a block frame (QUORL_BLOCK_FIXED bytes):
//   u32 0 | u32 rows | i64 first ts | i64 last ts | u32 T (timestamp section bytes)
struct quorl_block_head_t {
    uint32_t rows;
    int64_t ts_first;
    int64_t ts_last;
    uint32_t ts_section_len;
};
void quorl_block_head_encode(uint8_t *out, const quorl_block_head_t &h);
quorl_block_head_t quorl_block_head_decode(const uint8_t *in);

// One index entry of num_cols columns: the block reference (QUORL_REF_SIZE
// bytes), then each column's statistics (QUORL_STATS_SIZE bytes each).
constexpr size_t quorl_index_entry_size(uint32_t num_cols) {
    return QUORL_REF_SIZE + QUORL_STATS_SIZE * size_t(num_cols);
}
constexpr size_t QUORL_INDEX_ENTRY_MAX = quorl_index_entry_size(QUORL_MAX_COLS);
// Writes quorl_index_entry_size(num_cols) bytes.
void quorl_index_entry_encode(uint8_t *out, const quorl_block_ref_t &ref,
                              const quorl_block_stats_t *stats, uint32_t num_cols);
// Reads them back; ref->compact is false (the entry does not say).
void quorl_index_entry_decode(const uint8_t *in, uint32_t num_cols, quorl_block_ref_t *ref,
                              quorl_block_stats_t *stats);

// A timestamp mark (QUORL_MARK_SIZE bytes): i64 ts | u32 row | u32 offset.
void quorl_ts_mark_encode(uint8_t *out, const quorl_ts_mark_t &m);
quorl_ts_mark_t quorl_ts_mark_decode(const uint8_t *in);

// A timestamp section of m marks (at most QUORL_MAX_MARKS) and a stream of
// stream_len bytes: reserves it whole in the arena, writes its head
// (u16 M | the marks | u32 S), sets *section and *section_len, and returns
// where the stream's bytes go; null when the arena has no room.
uint8_t *quorl_ts_section_head(quorl_arena_t *arena, const quorl_ts_mark_t *marks, uint32_t m,
                               uint32_t stream_len, const uint8_t **section, uint32_t *section_len);

// The trailer: the offset of the block index.
void quorl_trailer_encode(uint8_t *out, uint64_t index_offset);
uint64_t quorl_trailer_decode(const uint8_t *in);

// ---- column entries ----------------------------------------------------------------
// After its timestamp section a block holds one entry per column,
//   u8 codec | u32 P | P payload bytes | u32 A | A aux bytes,
// and its CRC begins after the last one.
constexpr uint64_t QUORL_COLUMN_HEAD = 5;  // codec byte and payload length
constexpr uint64_t QUORL_AUX_HEAD = 4;     // aux length

// In the coded layout (QUORL_VERSION_COMPACT_CODED) an entry is
//   u8 tag | varint P | P payload bytes | [varint A (>= 1) | A aux bytes]
// with P and A as LEB128 (1..5 bytes, the shortest form, below 2^32); the
// tag's low 6 bits are the block codec, bit 6 says an aux part follows, and
// bit 7 that the payload's statistics header is shortened to
// QUORL_SHORT_STATS bytes (the payload is then at least that long).
constexpr uint8_t QUORL_TAG_CODEC = 0x3f;
constexpr uint8_t QUORL_TAG_AUX = 0x40;
constexpr uint8_t QUORL_TAG_SHORT = 0x80;
constexpr size_t QUORL_VARINT_MAX = 5;

// Writes v as LEB128 into out (QUORL_VARINT_MAX bytes of room); returns the bytes written.
size_t quorl_varint_encode(uint8_t *out, uint32_t v);
// Reads one from in[0..n): the bytes taken, or 0 when it is longer than 5
// bytes, not the shortest form, reaches past n or exceeds 2^32 - 1.
size_t quorl_varint_decode(const uint8_t *in, size_t n, uint32_t *v);

// Where one column entry's parts lie, as offsets from the block's first byte.
struct quorl_column_entry_t {
    uint8_t codec;
    bool short_stats;  // coded layout: the statistics header is shortened
    uint64_t payload_at;
    uint64_t payload_len;
    uint64_t aux_at;
    uint64_t aux_len;
    uint64_t end;  // the byte after the entry, where the next one begins
};

// Walks the first `count` column entries of a block, the first at byte `at`,
// each of which must end at or before `limit` (where the CRC begins), calling
// visit(k, entry) for entry k in turn. The bytes are read through
// get(offset, out, n), which copies n bytes of the block at that offset and
// returns a status, so that a block held in memory and one still in a file
// are walked alike. QUORL_ERR_FORMAT when an entry does not lie whole before
// `limit`; otherwise the first status other than QUORL_OK that get or visit
// returns. All offsets are 64-bit: a u32 length added to one cannot wrap.
template <class Get, class Visit>
quorl_status_t quorl_column_walk(Get &&get, uint64_t at, uint64_t limit, uint32_t count,
                                 Visit &&visit, bool coded = false) {
    for (uint32_t k = 0; k < count; ++k) {
        quorl_column_entry_t e{};
        if (at > limit) return QUORL_ERR_FORMAT;
        if (coded) {
            // The tag and the varint P, read as far as the limit allows.
            uint8_t head[1 + QUORL_VARINT_MAX];
            const uint64_t room = limit - at;
            const size_t n = room < sizeof head ? size_t(room) : sizeof head;
            if (n < 2) return QUORL_ERR_FORMAT;
            if (quorl_status_t st = get(at, head, n)) return st;
            uint32_t p = 0;
            const size_t used = quorl_varint_decode(head + 1, n - 1, &p);
            if (used == 0) return QUORL_ERR_FORMAT;
            e.codec = head[0] & QUORL_TAG_CODEC;
            e.short_stats = head[0] & QUORL_TAG_SHORT;
            e.payload_at = at + 1 + used;
            e.payload_len = p;
            if (e.payload_len > limit - e.payload_at) return QUORL_ERR_FORMAT;
            if (e.short_stats && e.payload_len < QUORL_SHORT_STATS) return QUORL_ERR_FORMAT;
            e.aux_at = e.payload_at + e.payload_len;
            if (head[0] & QUORL_TAG_AUX) {
                uint8_t a[QUORL_VARINT_MAX];
                const uint64_t left = limit - e.aux_at;
                const size_t m = left < sizeof a ? size_t(left) : sizeof a;
                if (m == 0) return QUORL_ERR_FORMAT;
                if (quorl_status_t st = get(e.aux_at, a, m)) return st;
                uint32_t alen = 0;
                const size_t aused = quorl_varint_decode(a, m, &alen);
                if (aused == 0 || alen == 0) return QUORL_ERR_FORMAT;
                e.aux_at += aused;
                e.aux_len = alen;
                if (e.aux_len > limit - e.aux_at) return QUORL_ERR_FORMAT;
            }
        } else {
            uint8_t head[QUORL_COLUMN_HEAD];
            if (limit - at < QUORL_COLUMN_HEAD) return QUORL_ERR_FORMAT;
            if (quorl_status_t st = get(at, head, QUORL_COLUMN_HEAD)) return st;
            e.codec = head[0];
            e.payload_at = at + QUORL_COLUMN_HEAD;
            e.payload_len = load_u32_le(head + 1);
            if (e.payload_len > limit - e.payload_at ||
                limit - e.payload_at - e.payload_len < QUORL_AUX_HEAD)
                return QUORL_ERR_FORMAT;
            uint8_t aux[QUORL_AUX_HEAD];
            if (quorl_status_t st = get(e.payload_at + e.payload_len, aux, QUORL_AUX_HEAD))
                return st;
            e.aux_at = e.payload_at + e.payload_len + QUORL_AUX_HEAD;
            e.aux_len = load_u32_le(aux);
            if (e.aux_len > limit - e.aux_at) return QUORL_ERR_FORMAT;
        }
        e.end = e.aux_at + e.aux_len;
        if (quorl_status_t st = visit(k, e)) return st;
        at = e.end;
    }
    return QUORL_OK;
}

// quorl_column_walk over a block held in memory: `block` holds at least
// `limit` bytes.
template <class Visit>
quorl_status_t quorl_column_walk_held(const uint8_t *block, uint64_t at, uint64_t limit,
                                      uint32_t count, Visit &&visit, bool coded = false) {
    const auto get = [block](uint64_t from, uint8_t *out, size_t n) {
        std::memcpy(out, block + from, n);
        return QUORL_OK;
    };
    return quorl_column_walk(get, at, limit, count, visit, coded);
}

// Entry `col` of a block held in memory, with quorl_column_walk's checks on
// the entries up to it.
inline quorl_status_t quorl_column_entry_find(const uint8_t *block, uint64_t at, uint64_t limit,
                                              uint32_t col, quorl_column_entry_t *out) {
    bool found = false;
    const quorl_status_t st = quorl_column_walk_held(
        block, at, limit, col + 1, [&](uint32_t k, const quorl_column_entry_t &e) {
            if (k == col) {
                *out = e;
                found = true;
            }
            return QUORL_OK;
        });
    return st != QUORL_OK ? st : found ? QUORL_OK : QUORL_ERR_FORMAT;
}

// A block of the coded layout, whose CRC was compared, rewritten as a compact
// file's block: the same frame and timestamp section, each column entry in
// the compact framing (u8 codec | u32 P | payload | u32 A | aux) with a
// shortened statistics header rebuilt to its 48 bytes (sum, min, max and
// count from `stats`, the block's index statistics of its num_cols columns,
// or zeros and the frame's rows when null; sum_sq and nonzero from the
// payload, sum_sq NaN for an entry whose segments is QUORL_STATS_FROM_ROWS),
// and a CRC-32C of the new bytes (0 with `crc` false, for a caller that
// checked the stored block's CRC and checks no other). So every codec and
// figure sees the bytes a compact file's block holds. *short_mask (may be null) receives bit k for
// each column whose header was shortened. QUORL_ERR_FORMAT, nothing
// allocated, when the frame or the entries do not lie whole before the CRC
// or bytes are left between them and it, a shortened header belongs to a
// codec without one or counts more nonzero rows than the block's, or the index
// counts other rows than the block's for a shortened one; QUORL_ERR_MEMORY.
quorl_status_t quorl_block_expand(const uint8_t *b, uint64_t size, uint32_t num_cols,
                                  const quorl_block_stats_t *stats, quorl_buf<uint8_t> *out,
                                  uint64_t *out_size, uint64_t *short_mask = nullptr,
                                  bool crc = true);

// The bytes a column entry of an expanded block took in its coded-layout
// file: its codec, payload and aux as expansion handed them out, `stats` the
// block's index statistics of the column. A header the index holds (the
// writer's rule: sum, min, max and count equal bit for bit, or statistics
// recovery took from the rows) is counted shortened.
uint64_t quorl_coded_entry_bytes(uint8_t codec, bytes_view payload, uint64_t aux_len,
                                 const quorl_block_stats_t &stats);

// ---- layout writing ---------------------------------------------------------
// Bit i of exact_mask writes QUORL_DESC_EXACT as column i's codec byte (0 otherwise).
// Compact forms write the compact file's version byte (0x83, or 0x84 for the
// coded layout) and QUORL_FLAG_INDEX_CRC, and with a recorded `time` (unit
// not 0) QUORL_FLAG_TIME and its record.
quorl_status_t quorl_write_header(quorl_io_t *sink, const quorl_column_desc_t *cols,
                                  uint32_t num_cols, double epsilon, uint64_t exact_mask = 0,
                                  quorl_forms forms = quorl_forms::plain,
                                  const quorl_time_kind_t *time = nullptr);
// QUORL_ERR_MEMORY, writing nothing, when the index already holds 512 blocks.
// The index is extended only after the block's CRC is written.
quorl_status_t quorl_write_block(quorl_io_t *sink, quorl_index_t *index, uint32_t num_cols,
                                 const quorl_pending_block_t *block);
// `crc`: the entries are followed by their CRC-32C (QUORL_FLAG_INDEX_CRC).
quorl_status_t quorl_write_index(quorl_io_t *sink, const quorl_index_t *index, uint32_t num_cols,
                                 bool crc = false);

// ---- timestamps ---------------------------------------------------------------
// Builds the timestamp section of ts[0..n) (1 <= n <= 4096) in the arena;
// `compact` gives the compact file's stream (regular runs or packed deltas).
quorl_status_t quorl_ts_section_build(const int64_t *ts, uint32_t n, quorl_arena_t *arena,
                                      const uint8_t **section, uint32_t *section_len,
                                      bool compact = false);
// Decodes rows first..last into out[0..last-first]. `*written` (may be null)
// receives the number of entries written, fewer when the stream ends early.
quorl_status_t quorl_ts_decode(const uint8_t *stream, uint32_t stream_len, uint32_t rows,
                               const quorl_ts_mark_t *marks, uint32_t mark_count, uint32_t first,
                               uint32_t last, int64_t *out, uint32_t *written);

// When the stream's rows 0..rows-1 are t0 + i x step, increasing or level
// (step <= INT64_MAX) and none past INT64_MAX: true with *t0 and *step, the
// values quorl_ts_decode gives, bit for bit. A plain stream is so when its
// first delta is followed by rows - 2 deltas of deltas of zero (regular
// sampling); a compact one (`compact`) when it is one regular run. False for
// any other stream, which is then to be decoded.
bool quorl_ts_even(const uint8_t *stream, uint32_t stream_len, uint32_t rows, bool compact,
                   int64_t *t0, uint64_t *step);

// ---- compact timestamp streams ------------------------------------------------------
// Stream kinds, the stream's first byte.
constexpr uint8_t QUORL_TS_REGULAR = 1;
constexpr uint8_t QUORL_TS_PACKED = 2;
// The compact section of ts[0..n) (1 <= n <= 4096), as quorl_ts_section_build.
quorl_status_t quorl_ts_section_build_compact(const int64_t *ts, uint32_t n, quorl_arena_t *arena,
                                              const uint8_t **section, uint32_t *section_len);
// Checks a compact stream of `rows` rows against what it declares, and the
// stored marks against the rows (increasing, inside the block); for a regular
// stream, which stores none, fills `marks` with the rows a plain section would
// mark (at most QUORL_MAX_MARKS) and sets *mark_count. False when malformed.
bool quorl_ts_compact_check(const uint8_t *stream, uint32_t stream_len, uint32_t rows,
                            quorl_ts_mark_t *marks, uint32_t *mark_count);
// The rows of a compact stream whose timestamps lie in [lo, hi], in closed
// form, when the stream is one regular run with a positive step that does not
// wrap (so its timestamps increase): true, with *none set when no row lies
// there and else rows *first..*last. False for any other stream.
bool quorl_ts_compact_range(const uint8_t *stream, uint32_t stream_len, uint32_t rows, int64_t lo,
                            int64_t hi, uint32_t *first, uint32_t *last, bool *none);
// quorl_ts_even for a compact stream.
bool quorl_ts_compact_even(const uint8_t *stream, uint32_t stream_len, uint32_t rows, int64_t *t0,
                           uint64_t *step);
// As quorl_ts_decode over a stream that passed quorl_ts_compact_check with these
// marks; every row asked for is written. QUORL_ERR_FORMAT when the stream is
// malformed after all.
quorl_status_t quorl_ts_decode_compact(const uint8_t *stream, uint32_t stream_len, uint32_t rows,
                                       const quorl_ts_mark_t *marks, uint32_t mark_count,
                                       uint32_t first, uint32_t last, int64_t *out,
                                       uint32_t *written);

// ---- block statistics -----------------------------------------------------------
quorl_block_stats_t quorl_block_stats(const double *v, uint32_t n);

// ---- writer extension record ------------------------------------------------------
// The caller's record as far as its `size` reaches, zeros beyond (all zeros
// for a null pointer), with `size` set to the full record.
quorl_writer_ext_t quorl_writer_ext_read(const quorl_writer_ext_t *ext);

// ---- writer -------------------------------------------------------------------
// The writer state behind quorl_writer_t. The public writer owns a FILE*; the
// store runs the same state over a memory sink. Pending values are held per
// column, contiguous, so statistics and encoders run over one array each.
struct quorl_writer {
    quorl_io_t sink;
    std::FILE *file;  // owned by the public writer; null for other sinks
    quorl_column_desc_t cols[QUORL_MAX_COLS];
    uint32_t num_cols;
    double epsilon;
    double col_epsilon[QUORL_MAX_COLS];
    uint64_t skip_mask;
    uint64_t exact_mask;        // bit i: column i is stored bit-exactly (header byte, codec choice)
    uint64_t no_residual_mask;  // bit i: model blocks of column i carry no residual stream
    bool quantise_unbounded;    // 16-bit codes, not raw, for a column without a bound
    uint8_t *compact_scratch;   // compact mode (each block's smallest encoding); else null
    bool compact_file;          // the compact file format: its version byte, timestamps, codecs
    quorl_forms forms;          // which: the compact forms, or the coded layout's
    bool index_crc;             // the index is followed by its CRC-32C (QUORL_FLAG_INDEX_CRC)
    quorl_time_kind_t time;     // a compact file's time record (unit 0: none); set before init
    bool codecs_chosen;
    uint32_t pending;
    int64_t *pending_ts;     // QUORL_BLOCK_ROWS entries
    double *pending_values;  // num_cols * QUORL_BLOCK_ROWS, column after column
    quorl_arena_t arena;
    quorl_index_t index;
    // File writers only (see quorl_writer_flush): a failed write put the
    // stream back where its block began, so close must cut off what the
    // failed write may have left past the end; or the stream could not be
    // put back, and nothing more may be written.
    bool file_rewound;
    bool file_lost;
    // Appending: blocks the file held when opened, and whether any was added
    // (close leaves an unchanged file as it was).
    bool appending;
    uint32_t blocks_at_open;
};

// The writer of a new file (modes create and exclusive; the arguments were
// checked): null when the file cannot be created or its header written.
quorl_writer *quorl_writer_create(const char *path, const char *const *col_names,
                                  const quorl_coltype_t *col_types, size_t num_cols,
                                  const quorl_opts_t *opts, const quorl_writer_ext_t &ext);

// Allocates a zeroed writer for num_cols columns (1..64) with its pending
// arrays and an arena sized for the worst block of that many columns (never
// below 2 MiB). Null when memory runs out.
quorl_writer *quorl_writer_alloc(uint32_t num_cols);
// Frees the state and its buffers; does not close the file.
void quorl_writer_free(quorl_writer *w);
// Sets a freshly allocated state up over a sink and writes the header.
// `cols` gives names (cut to 63 characters), types and column epsilons.
// Bit i of exact_mask stores column i bit-exactly (see quorl_codec_choose_exact).
quorl_status_t quorl_writer_init(quorl_writer *w, const quorl_column_desc_t *cols,
                                 uint32_t num_cols, const quorl_opts_t *opts, quorl_write_fn write,
                                 void *ctx, uint64_t exact_mask = 0,
                                 quorl_forms forms = quorl_forms::plain);
// Takes the coding options of an extension record (after quorl_writer_init;
// a fresh writer has them all 0). QUORL_ERR_MEMORY when compact mode's
// scratch cannot be had.
quorl_status_t quorl_writer_set_coding(quorl_writer *w, const quorl_writer_ext_t &ext);
// Encodes and writes the pending rows as one block (nothing when none).
// On failure the pending rows stay as they are. A file writer (file set)
// hands each block to the file before the index names it, and after a failed
// write puts the stream back where the block began (at 0 before the first
// block, rewriting the header), so that a later try replaces whatever the
// failed one left.
quorl_status_t quorl_writer_flush(quorl_writer *w);
// Flushes, then writes the index and trailer. When the flush fails, the index
// of the blocks already written is still written, and the flush's status is
// returned.
quorl_status_t quorl_writer_finish(quorl_writer *w);
