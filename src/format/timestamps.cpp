// The timestamp section of a block and its decoder, and block statistics.
//
// Stream: t0 as 8 bytes, then zigzag varints of the first delta and of each
// delta of deltas. Differences are taken in uint64_t, where wrapping is
// defined, so every int64 sequence round-trips. Marks every 256 rows (at most
// 32) let a decoder start near the rows it needs.
#include "format/format.h"

quorl_status_t quorl_ts_section_build(const int64_t *ts, uint32_t n, quorl_arena_t *arena,
                                      const uint8_t **section, uint32_t *section_len) {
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
    const size_t total = 6 + 16 * size_t(m) + len;
    uint8_t *out = arena->reserve(total);
    if (!out) return QUORL_ERR_MEMORY;
    store_u16_le(out, static_cast<uint16_t>(m));
    uint8_t *p = out + 2;
    for (uint32_t k = 0; k < m; ++k, p += 16) {
        store_i64_le(p, marks[k].ts);
        store_u32_le(p + 8, marks[k].row);
        store_u32_le(p + 12, marks[k].offset);
    }
    store_u32_le(p, static_cast<uint32_t>(len));
    std::memcpy(p + 4, stream, len);
    *section = out;
    *section_len = static_cast<uint32_t>(total);
    return QUORL_OK;
}

quorl_status_t quorl_ts_decode(const uint8_t *stream, uint32_t stream_len, uint32_t rows,
                               const quorl_ts_mark_t *marks, uint32_t mark_count, uint32_t first,
                               uint32_t last, int64_t *out, uint32_t *written) {
    if (!stream || !out || rows == 0 || first > last || last >= rows) return QUORL_ERR_PARAM;
    if (stream_len < 8) return QUORL_ERR_FORMAT;
    // Start from the last mark at or before `first`.
    uint32_t k = 0;
    const quorl_ts_mark_t *start = nullptr;
    for (; k < mark_count && marks; ++k) {
        if (marks[k].row > first) break;
        start = &marks[k];
    }
    uint32_t r = start ? start->row : 0;
    uint64_t t, d = 0;
    size_t pos = 8;
    uint64_t v;
    if (r == 0) {
        t = load_u64_le(stream);
    } else {
        // Rebuild the running delta at row r from the start of the stream; the
        // walk ends right after row r's varint, so its delta of deltas is
        // applied once.
        t = static_cast<uint64_t>(start->ts);
        for (uint32_t i = 1; i <= r; ++i) {
            if (pos >= stream_len) break;
            if (!varint_get(stream, stream_len, &pos, &v)) return QUORL_ERR_FORMAT;
            uint64_t x = static_cast<uint64_t>(zigzag_decode(v));
            d = i == 1 ? x : d + x;
        }
    }
    uint32_t n = 0;
    if (r == first) out[n++] = static_cast<int64_t>(t);
    for (uint32_t i = r; i < last && pos < stream_len;) {
        if (!varint_get(stream, stream_len, &pos, &v)) return QUORL_ERR_FORMAT;
        uint64_t x = static_cast<uint64_t>(zigzag_decode(v));
        d = i == 0 ? x : d + x;
        ++i;
        t += d;
        if (i >= first) out[n++] = static_cast<int64_t>(t);
    }
    if (written) *written = n;
    return QUORL_OK;
}

quorl_block_stats_t quorl_block_stats(const double *v, uint32_t n) {
    quorl_block_stats_t s{};
    quorl_min_max_sum(v, n, &s.min, &s.max, &s.sum);
    s.count = n;
    return s;
}
