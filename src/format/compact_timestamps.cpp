// Timestamp streams of compact files. The section around the stream is the
// plain one (u16 M | M marks | u32 S | S stream bytes); the stream starts with
// its kind:
//
//   regular  u8 1 | i64 t0 | u64 step | u16 E | E x (u16 row | i64 ts)
//            Runs of evenly spaced rows: run 0 starts at row 0 with t0, the E
//            others at strictly increasing rows in 1..rows-1; row r of the run
//            starting at row s with timestamp u has u + (r - s) x step, modulo
//            2^64. No marks are stored (M = 0): any row's timestamp is a product
//            away, so the reader makes the marks a plain section would hold.
//   packed   u8 2 | i64 t0 | i64 dmin | u8 w (0..64) | ceil((rows - 1) w / 8)
//            bytes: for j = 1..rows-1, d_j - dmin in w bits, least significant
//            bit first, where d_j = t_j - t_(j-1) modulo 2^64 and dmin is the
//            smallest d_j read as int64. Marks every 256 rows as in a plain
//            section (their offset field is 0 and unused).
//
// The writer takes whichever kind is smaller. Differences are taken in uint64_t,
// where wrapping is defined, so every int64 sequence round-trips.
#include <bit>

#include "codec/bitpack.h"
#include "format/format.h"

namespace {

constexpr size_t REGULAR_HEAD = 19;  // kind, t0, step, E
constexpr size_t RUN_SIZE = 10;
constexpr size_t PACKED_HEAD = 18;  // kind, t0, dmin, w

// The number of runs after the first for a given step.
uint32_t runs_for(const uint64_t *d, uint32_t n, uint64_t step) {
    uint32_t e = 0;
    for (uint32_t j = 1; j < n; ++j) e += d[j] != step;
    return e;
}

struct regular_head {
    uint64_t t0, step;
    uint32_t runs;
    const uint8_t *run;  // runs x (u16 row | i64 ts)
};

bool read_regular(const uint8_t *s, uint32_t len, uint32_t rows, regular_head *h) {
    if (len < REGULAR_HEAD || s[0] != QUORL_TS_REGULAR) return false;
    h->t0 = load_u64_le(s + 1);
    h->step = load_u64_le(s + 9);
    h->runs = load_u16_le(s + 17);
    if (uint64_t(len) != REGULAR_HEAD + RUN_SIZE * uint64_t(h->runs)) return false;
    h->run = s + REGULAR_HEAD;
    uint32_t prev = 0;
    for (uint32_t k = 0; k < h->runs; ++k) {
        const uint32_t row = load_u16_le(h->run + RUN_SIZE * k);
        if (row <= prev || row >= rows) return false;
        prev = row;
    }
    return true;
}

struct packed_head {
    uint64_t t0, dmin;
    uint32_t w;
    const uint8_t *bits;
    size_t bits_len;
};

bool read_packed(const uint8_t *s, uint32_t len, uint32_t rows, packed_head *h) {
    if (len < PACKED_HEAD || s[0] != QUORL_TS_PACKED) return false;
    h->t0 = load_u64_le(s + 1);
    h->dmin = load_u64_le(s + 9);
    h->w = s[17];
    if (h->w > 64) return false;
    h->bits = s + PACKED_HEAD;
    h->bits_len = len - PACKED_HEAD;
    return quorl_bitpack_bytes(rows - 1, h->w) <= h->bits_len;
}

// Row r's timestamp in a regular stream, given the index k of the run holding
// it (k = 0 is the first run).
inline uint64_t regular_at(const regular_head &h, uint32_t k, uint32_t r) {
    if (k == 0) return h.t0 + uint64_t(r) * h.step;
    const uint8_t *p = h.run + RUN_SIZE * (k - 1);
    return load_u64_le(p + 2) + uint64_t(r - load_u16_le(p)) * h.step;
}

// The run holding row r: the number of run starts at or before it.
uint32_t run_of(const regular_head &h, uint32_t r) {
    uint32_t k = 0;
    while (k < h.runs && load_u16_le(h.run + RUN_SIZE * k) <= r) ++k;
    return k;
}

}  // namespace

quorl_status_t quorl_ts_section_build_compact(const int64_t *ts, uint32_t n, quorl_arena_t *arena,
                                              const uint8_t **section, uint32_t *section_len) {
    uint64_t d[QUORL_BLOCK_ROWS];
    d[0] = 0;
    int64_t dmin = 0, dmax = 0;
    for (uint32_t j = 1; j < n; ++j) {
        d[j] = static_cast<uint64_t>(ts[j]) - static_cast<uint64_t>(ts[j - 1]);
        const int64_t s = static_cast<int64_t>(d[j]);
        if (j == 1 || s < dmin) dmin = s;
        if (j == 1 || s > dmax) dmax = s;
    }
    // The step is the first difference or the middle one, whichever leaves
    // fewer runs (a first row off the grid must not make every row a run).
    uint64_t step = n > 1 ? d[1] : 0;
    uint32_t runs = runs_for(d, n, step);
    if (n > 2 && runs > 0) {
        const uint32_t other = runs_for(d, n, d[n / 2]);
        if (other < runs) step = d[n / 2], runs = other;
    }
    const uint32_t w = std::bit_width(static_cast<uint64_t>(dmax) - static_cast<uint64_t>(dmin));
    uint32_t marks = 1;
    for (uint32_t j = QUORL_MARK_EVERY; j < n && marks < QUORL_MAX_MARKS; j += QUORL_MARK_EVERY)
        ++marks;
    const uint64_t regular = REGULAR_HEAD + RUN_SIZE * uint64_t(runs);
    const uint64_t packed = PACKED_HEAD + quorl_bitpack_bytes(n - 1, w);
    const bool is_regular = regular <= packed + QUORL_MARK_SIZE * uint64_t(marks);
    const uint32_t m = is_regular ? 0 : marks;
    const uint64_t len = is_regular ? regular : packed;
    quorl_ts_mark_t mk[QUORL_MAX_MARKS];
    for (uint32_t k = 0; k < m; ++k) {
        const uint32_t row = k * QUORL_MARK_EVERY;
        mk[k] = {ts[row], row, 0};
    }
    uint8_t *s =
        quorl_ts_section_head(arena, mk, m, static_cast<uint32_t>(len), section, section_len);
    if (!s) return QUORL_ERR_MEMORY;
    store_i64_le(s + 1, ts[0]);
    if (is_regular) {
        s[0] = QUORL_TS_REGULAR;
        store_u64_le(s + 9, step);
        store_u16_le(s + 17, static_cast<uint16_t>(runs));
        uint8_t *r = s + REGULAR_HEAD;
        for (uint32_t j = 1; j < n; ++j) {
            if (d[j] == step) continue;
            store_u16_le(r, static_cast<uint16_t>(j));
            store_i64_le(r + 2, ts[j]);
            r += RUN_SIZE;
        }
    } else {
        s[0] = QUORL_TS_PACKED;
        store_i64_le(s + 9, dmin);
        s[17] = static_cast<uint8_t>(w);
        uint64_t *x = d;  // the differences from dmin, in place
        for (uint32_t j = 1; j < n; ++j) x[j - 1] = d[j] - static_cast<uint64_t>(dmin);
        quorl_bitpack(x, n - 1, w, s + PACKED_HEAD);
    }
    return QUORL_OK;
}

bool quorl_ts_compact_check(const uint8_t *stream, uint32_t stream_len, uint32_t rows,
                            quorl_ts_mark_t *marks, uint32_t *mark_count) {
    if (!stream || stream_len == 0 || rows == 0) return false;
    if (stream[0] == QUORL_TS_REGULAR) {
        regular_head h;
        if (!read_regular(stream, stream_len, rows, &h) || *mark_count != 0) return false;
        uint32_t m = 0, k = 0;
        for (uint32_t r = 0; r < rows && m < QUORL_MAX_MARKS; r += QUORL_MARK_EVERY) {
            while (k < h.runs && load_u16_le(h.run + RUN_SIZE * k) <= r) ++k;
            marks[m++] = {static_cast<int64_t>(regular_at(h, k, r)), r, 0};
        }
        *mark_count = m;
        return true;
    }
    packed_head h;
    if (!read_packed(stream, stream_len, rows, &h)) return false;
    for (uint32_t k = 0; k < *mark_count; ++k) {
        if (marks[k].row >= rows || (k > 0 && marks[k].row <= marks[k - 1].row)) return false;
        if (k == 0 && marks[k].row != 0) return false;
    }
    return true;
}

bool quorl_ts_compact_even(const uint8_t *stream, uint32_t stream_len, uint32_t rows, int64_t *t0,
                           uint64_t *step) {
    regular_head h;
    if (!stream || rows == 0 || stream_len == 0 || stream[0] != QUORL_TS_REGULAR ||
        !read_regular(stream, stream_len, rows, &h) || h.runs != 0)
        return false;
    // The last row's timestamp must not pass INT64_MAX: (rows - 1) x step
    // within what is left above t0.
    const uint64_t room = uint64_t(INT64_MAX) - h.t0;
    if (h.step > uint64_t(INT64_MAX) || (h.step != 0 && uint64_t(rows - 1) > room / h.step))
        return false;
    *t0 = static_cast<int64_t>(h.t0);
    *step = h.step;
    return true;
}

bool quorl_ts_compact_range(const uint8_t *stream, uint32_t stream_len, uint32_t rows, int64_t lo,
                            int64_t hi, uint32_t *first, uint32_t *last, bool *none) {
    int64_t t0;
    uint64_t step;
    if (!quorl_ts_compact_even(stream, stream_len, rows, &t0, &step) || step == 0) return false;
    *none = true;
    if (hi < t0 || lo > hi) return true;
    // First row at or after lo: ceil((lo - t0) / step), 0 when lo <= t0.
    uint64_t a = 0;
    if (lo > t0) {
        const uint64_t d = static_cast<uint64_t>(lo) - static_cast<uint64_t>(t0);
        a = d / step + (d % step != 0);
    }
    // Last row at or before hi: floor((hi - t0) / step), at most rows - 1.
    const uint64_t b = (static_cast<uint64_t>(hi) - static_cast<uint64_t>(t0)) / step;
    const uint64_t e = b < rows - 1 ? b : rows - 1;
    if (a > e) return true;
    *none = false;
    *first = uint32_t(a);
    *last = uint32_t(e);
    return true;
}

quorl_status_t quorl_ts_decode_compact(const uint8_t *stream, uint32_t stream_len, uint32_t rows,
                                       const quorl_ts_mark_t *marks, uint32_t mark_count,
                                       uint32_t first, uint32_t last, int64_t *out,
                                       uint32_t *written) {
    if (!stream || !out || rows == 0 || first > last || last >= rows) return QUORL_ERR_PARAM;
    if (stream_len == 0) return QUORL_ERR_FORMAT;
    if (stream[0] == QUORL_TS_REGULAR) {
        regular_head h;
        if (!read_regular(stream, stream_len, rows, &h)) return QUORL_ERR_FORMAT;
        // Run by run: within one, each row is the one before plus the step.
        uint32_t k = run_of(h, first);
        for (uint32_t r = first; r <= last; ++k) {
            const uint32_t next = k < h.runs ? load_u16_le(h.run + RUN_SIZE * k) : rows;
            const uint32_t end = next - 1 < last ? next - 1 : last;
            uint64_t t = regular_at(h, k, r);
            int64_t *o = out + (r - first);
            for (uint32_t i = 0, m = end - r + 1; i < m; ++i, t += h.step)
                o[i] = static_cast<int64_t>(t);
            r = end + 1;
        }
    } else {
        packed_head h;
        if (!read_packed(stream, stream_len, rows, &h)) return QUORL_ERR_FORMAT;
        uint32_t r = 0;
        uint64_t t = h.t0;
        for (uint32_t k = 0; k < mark_count && marks && marks[k].row <= first; ++k) {
            r = marks[k].row;
            t = static_cast<uint64_t>(marks[k].ts);
        }
        if (r >= rows) return QUORL_ERR_FORMAT;
        // The differences of rows r+1..last, in one call.
        uint64_t d[QUORL_BLOCK_ROWS];
        if (last - r > QUORL_BLOCK_ROWS ||
            !quorl_bitunpack(h.bits, h.bits_len, r, last - r, h.w, d))
            return QUORL_ERR_FORMAT;
        const uint64_t *x = d;
        for (; r < first; ++r) t += h.dmin + *x++;
        out[0] = static_cast<int64_t>(t);
        for (uint32_t i = 1; r < last; ++r, ++i) {
            t += h.dmin + *x++;
            out[i] = static_cast<int64_t>(t);
        }
    }
    if (written) *written = last - first + 1;
    return QUORL_OK;
}
