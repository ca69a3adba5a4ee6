// The timestamp section of a block and its decoder, and block statistics.
//
// Stream: t0 as 8 bytes, then zigzag varints of the first delta and of each
// delta of deltas. Differences are taken in uint64_t, where wrapping is
// defined, so every int64 sequence round-trips. Marks every 256 rows (at most
// 32) let a decoder start near the rows it needs.
#include "format/format.h"

quorl_status_t quorl_ts_section_build(const int64_t *ts, uint32_t n, quorl_arena_t *arena,
                                      const uint8_t **section, uint32_t *section_len,
                                      bool compact) {
    if (compact) return quorl_ts_section_build_compact(ts, n, arena, section, section_len);
    const size_t cap = 10 * size_t(n) + 16;
    uint8_t *stream = arena->reserve(cap);
    if (!stream) return QUORL_ERR_MEMORY;
    quorl_ts_mark_t marks[QUORL_MAX_MARKS];
    uint32_t m = 0;
    marks[m++] = {ts[0], 0, 0};
    store_i64_le(stream, ts[0]);
    size_t len = 8;
    uint64_t d = 0;
    for (uint32_t j = 1; j < n; ++j) {
        if (j >= 2 && j % QUORL_MARK_EVERY == 0 && m < QUORL_MAX_MARKS)
            marks[m++] = {ts[j], j, static_cast<uint32_t>(len)};
        uint64_t dj = static_cast<uint64_t>(ts[j]) - static_cast<uint64_t>(ts[j - 1]);
        uint64_t v = j == 1 ? dj : dj - d;
        size_t w = varint_put(stream + len, cap - len, zigzag_encode(static_cast<int64_t>(v)));
        if (!w) return QUORL_ERR_MEMORY;
        len += w;
        d = dj;
    }
    uint8_t *s =
        quorl_ts_section_head(arena, marks, m, static_cast<uint32_t>(len), section, section_len);
    if (!s) return QUORL_ERR_MEMORY;
    std::memcpy(s, stream, len);
    return QUORL_OK;
}

namespace {

// The next delta of deltas at *pos < len, as the uint64_t the running delta
// adds: the varint_get rule (at most 10 bytes, none past len), with the
// one-byte varints of regular or gently varying streams taken first and the
// bounds checked once for a varint whose 10 bytes are all readable.
inline bool next_dod(const uint8_t *s, size_t len, size_t *pos, uint64_t *x) {
    const size_t p = *pos;
    uint64_t v = s[p];
    if (v < 0x80) {
        *pos = p + 1;
    } else if (len - p >= 10) {
        v &= 0x7F;
        size_t k = 1;
        for (; k < 10; ++k) {
            const uint64_t c = s[p + k];
            v |= (c & 0x7F) << (7 * k);
            if (c < 0x80) break;
        }
        if (k == 10) return false;
        *pos = p + k + 1;
    } else if (!varint_get(s, len, pos, &v)) {
        return false;
    }
    *x = static_cast<uint64_t>(zigzag_decode(v));
    return true;
}

// Eight zero bytes at a varint boundary are eight varints of value 0: eight
// rows whose delta repeats. Regular sampling makes whole blocks of them.
inline bool zero_run8(const uint8_t *s, size_t len, size_t pos) {
    return s[pos] == 0 && len - pos >= 8 && load_u64_le(s + pos) == 0;
}

}  // namespace

quorl_status_t quorl_ts_decode(const uint8_t *stream, uint32_t stream_len, uint32_t rows,
                               const quorl_ts_mark_t *marks, uint32_t mark_count, uint32_t first,
                               uint32_t last, int64_t *out, uint32_t *written) {
    if (!stream || !out || rows == 0 || first > last || last >= rows) return QUORL_ERR_PARAM;
    if (stream_len < 8) return QUORL_ERR_FORMAT;
    const size_t len = stream_len;
    // Start from the last mark at or before `first`.
    uint32_t k = 0;
    const quorl_ts_mark_t *start = nullptr;
    for (; k < mark_count && marks; ++k) {
        if (marks[k].row > first) break;
        start = &marks[k];
    }
    uint32_t r = start ? start->row : 0;
    uint64_t t, d = 0, x;
    size_t pos = 8;
    if (r == 0) {
        t = load_u64_le(stream);
    } else {
        // Rebuild the running delta at row r from the start of the stream: the
        // first varint is the first delta, each later one adds to it. The walk
        // ends right after row r's varint (or where the stream does), so its
        // delta of deltas is applied once.
        t = static_cast<uint64_t>(start->ts);
        uint32_t i = 1;
        if (pos < len) {
            if (!next_dod(stream, len, &pos, &x)) return QUORL_ERR_FORMAT;
            d = x;
            ++i;
        }
        while (i <= r && pos < len) {
            if (r - i >= 7 && zero_run8(stream, len, pos)) {
                pos += 8;
                i += 8;
                continue;
            }
            if (!next_dod(stream, len, &pos, &x)) return QUORL_ERR_FORMAT;
            d += x;
            ++i;
        }
    }
    uint32_t n = 0;
    if (r == first) out[n++] = static_cast<int64_t>(t);
    uint32_t i = r;
    if (i == 0 && i < last && pos < len) {  // row 1 carries the first delta itself
        if (!next_dod(stream, len, &pos, &x)) return QUORL_ERR_FORMAT;
        d = x;
        ++i;
        t += d;
        if (i >= first) out[n++] = static_cast<int64_t>(t);
    }
    // Rows before `first` are walked, not written.
    while (i < last && pos < len && i + 1 < first) {
        if (first - i > 8 && zero_run8(stream, len, pos)) {
            pos += 8;
            i += 8;
            t += d * 8;  // eight additions of d, modulo 2^64 as they are
            continue;
        }
        if (!next_dod(stream, len, &pos, &x)) return QUORL_ERR_FORMAT;
        d += x;
        ++i;
        t += d;
    }
    // From here on every row is written.
    while (i < last && pos < len) {
        if (last - i >= 8 && zero_run8(stream, len, pos)) {
            do {  // a run stays in this loop: regular blocks are one run
                for (uint32_t j = 0; j < 8; ++j) {
                    t += d;
                    out[n + j] = static_cast<int64_t>(t);
                }
                pos += 8;
                n += 8;
                i += 8;
            } while (last - i >= 8 && len - pos >= 8 && load_u64_le(stream + pos) == 0);
            continue;
        }
        if (!next_dod(stream, len, &pos, &x)) return QUORL_ERR_FORMAT;
        d += x;
        ++i;
        t += d;
        out[n++] = static_cast<int64_t>(t);
    }
    if (written) *written = n;
    return QUORL_OK;
}

bool quorl_ts_even(const uint8_t *stream, uint32_t stream_len, uint32_t rows, bool compact,
                   int64_t *t0, uint64_t *step) {
    if (compact) return quorl_ts_compact_even(stream, stream_len, rows, t0, step);
    if (!stream || rows == 0 || stream_len < 8) return false;
    const size_t len = stream_len;
    size_t pos = 8;
    uint64_t d = 0;
    if (rows > 1 && (pos >= len || !next_dod(stream, len, &pos, &d))) return false;
    // Rows 2 .. rows - 1: one zero byte each, the varint of a delta of deltas of 0.
    const size_t zeros = rows > 2 ? rows - 2 : 0;
    if (len - pos < zeros) return false;
    uint64_t any = 0;  // OR-ed a word at a time, with no early exit: one pass the compiler widens
    size_t k = 0;
    for (; k + 8 <= zeros; k += 8) any |= load_u64_le(stream + pos + k);
    for (; k < zeros; ++k) any |= stream[pos + k];
    if (any != 0) return false;
    const uint64_t first = load_u64_le(stream);
    const uint64_t room = uint64_t(INT64_MAX) - first;
    if (d > uint64_t(INT64_MAX) || (d != 0 && uint64_t(rows - 1) > room / d)) return false;
    *t0 = static_cast<int64_t>(first);
    *step = d;
    return true;
}

quorl_block_stats_t quorl_block_stats(const double *v, uint32_t n) {
    quorl_block_stats_t s{};
    quorl_min_max_sum(v, n, &s.min, &s.max, &s.sum);
    s.count = n;
    return s;
}
