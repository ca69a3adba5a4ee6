// Fuzz target: the timestamp section, plain and compact (mode bit 1). Mode 0
// hands the decoder an arbitrary stream, marks and row range: it must stay
// inside the stream and write no more entries than asked (a compact stream
// that passes its check writes every one). Mode 1 builds a section from
// fuzzer-chosen timestamps and decodes it back: every range must give the
// timestamps exactly, and for strictly increasing timestamps the row window
// of any range must be exactly the rows inside it.
//
// Input: u8 mode | mode 0: u32 rows | u32 first | u16 span | u8 marks | marks
// (16 bytes each) | stream; mode 1: u16 rows | i64 t0 | per row: u8 kind,
// then an i8 or i64 delta | i64 range pairs.
#include "common.h"

namespace {

void decode_any(fuzz::cursor &in, bool compact) {
    const uint32_t rows = in.u32();
    const uint32_t first = in.u32();
    const uint32_t span = in.u16() % 8192;
    const uint32_t last = first > UINT32_MAX - span ? UINT32_MAX : first + span;
    const uint32_t nmarks = in.u8() % 40;
    std::vector<quorl_ts_mark_t> marks(nmarks);
    for (auto &m : marks) m = {in.i64(), in.u32(), in.u32()};
    const std::vector<uint8_t> rest = in.rest();
    const fuzz::exact_bytes stream(rest.data(), rest.size());
    const size_t want = size_t(last) - first + 1;
    std::unique_ptr<int64_t[]> out(new int64_t[want]);
    uint32_t written = UINT32_MAX;
    if (compact) {
        uint32_t held = nmarks < QUORL_MAX_MARKS ? nmarks : QUORL_MAX_MARKS;
        marks.resize(QUORL_MAX_MARKS);
        if (rows == 0 || rows > QUORL_BLOCK_ROWS ||
            !quorl_ts_compact_check(stream.data.get(), uint32_t(stream.size), rows, marks.data(),
                                    &held))
            return;
        const quorl_status_t st =
            quorl_ts_decode_compact(stream.data.get(), uint32_t(stream.size), rows, marks.data(),
                                    held, first, last, out.get(), &written);
        if (st == QUORL_OK)
            FUZZ_CHECK(written == want);
        else
            FUZZ_CHECK(st == QUORL_ERR_PARAM && last >= rows);
        return;
    }
    quorl_status_t st = quorl_ts_decode(stream.data.get(), uint32_t(stream.size), rows,
                                        marks.data(), nmarks, first, last, out.get(), &written);
    if (st == QUORL_OK)
        FUZZ_CHECK(written <= want);
    else
        FUZZ_CHECK(st == QUORL_ERR_PARAM || st == QUORL_ERR_FORMAT);
}

// The rows of ts whose timestamps lie in [t0, t1] (0: open), for strictly
// increasing timestamps.
quorl_rows_t brute_window(const std::vector<int64_t> &ts, int64_t t0, int64_t t1) {
    bool have = false;
    uint32_t first = 0, end = 0;
    for (uint32_t i = 0; i < ts.size(); ++i) {
        if ((t0 == 0 || ts[i] >= t0) && (t1 == 0 || ts[i] <= t1)) {
            if (!have) first = i;
            have = true;
            end = i;
        }
    }
    return have ? quorl_rows_t{first, end, false} : quorl_rows_t{0, 0, true};
}

void round_trip(fuzz::cursor &in, bool compact) {
    const uint32_t n = 1 + in.u16() % QUORL_BLOCK_ROWS;
    std::vector<int64_t> ts(n);
    ts[0] = in.i64();
    bool increasing = true;
    for (uint32_t j = 1; j < n; ++j) {
        const uint8_t kind = in.u8();
        const uint64_t d = kind & 1 ? in.u64() : uint64_t(int64_t(int8_t(in.u8())));
        ts[j] = static_cast<int64_t>(uint64_t(ts[j - 1]) + d);
        increasing = increasing && ts[j] > ts[j - 1];
    }
    const size_t cap = 2 * (10 * size_t(n) + 16) + 6 + 16 * QUORL_MAX_MARKS + 64;
    std::vector<uint8_t> arena_bytes(cap);
    quorl_arena_t arena{arena_bytes.data(), cap, 0};
    const uint8_t *sec = nullptr;
    uint32_t sec_len = 0;
    FUZZ_CHECK(quorl_ts_section_build(ts.data(), n, &arena, &sec, &sec_len, compact) == QUORL_OK);

    // The section's layout: M, the marks, S, the stream.
    quorl_block_view_t v{};
    const uint32_t M = load_u16_le(sec);
    FUZZ_CHECK((compact || M >= 1) && M <= QUORL_MAX_MARKS && sec_len >= 6 + 16 * M);
    v.mark_count = uint16_t(M);
    for (uint32_t k = 0; k < M; ++k) {
        const uint8_t *p = sec + 2 + 16 * k;
        v.marks[k] = {load_i64_le(p), load_u32_le(p + 8), load_u32_le(p + 12)};
    }
    v.ts_stream_len = load_u32_le(sec + 2 + 16 * M);
    FUZZ_CHECK(6 + 16 * M + size_t(v.ts_stream_len) == sec_len);
    const fuzz::exact_bytes stream(sec + 6 + 16 * M, v.ts_stream_len);
    v.ts_stream = stream.data.get();
    v.rows = n;
    v.ts_compact = compact;
    if (compact) {
        uint32_t held = M;
        FUZZ_CHECK(quorl_ts_compact_check(v.ts_stream, v.ts_stream_len, n, v.marks, &held));
        v.mark_count = uint16_t(held);
    }

    std::vector<int64_t> out(n);
    uint32_t got = 0;
    FUZZ_CHECK(quorl_view_ts_decode(v, 0, n - 1, out.data(), &got) == QUORL_OK);
    FUZZ_CHECK(got == n && out == ts);

    std::vector<int64_t> scratch(QUORL_SCRATCH_ROWS);
    while (in.left() >= 16) {
        const int64_t a = in.i64(), b = in.i64();
        // A sub-range of rows decodes to its own timestamps.
        const uint32_t first = uint32_t(uint64_t(a) % n), last = uint32_t(uint64_t(b) % n);
        if (first <= last) {
            std::vector<int64_t> part(last - first + 1);
            FUZZ_CHECK(quorl_view_ts_decode(v, first, last, part.data(), &got) == QUORL_OK);
            FUZZ_CHECK(got == part.size() &&
                       std::equal(part.begin(), part.end(), ts.begin() + first));
        }
        // A time range: exact for increasing timestamps, inside the block always.
        const int64_t t0 = a & 1 ? ts[first] : a, t1 = b & 1 ? ts[last] : b;
        const quorl_rows_t w = quorl_row_window(v, t0, t1, scratch.data());
        if (!w.empty) FUZZ_CHECK(w.first <= w.end && w.end < n);
        if (increasing) {
            const quorl_rows_t e = brute_window(ts, t0, t1);
            FUZZ_CHECK(w.empty == e.empty);
            if (!e.empty) FUZZ_CHECK(w.first == e.first && w.end == e.end);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::cursor in{data, size};
    const uint8_t mode = in.u8();
    if (mode & 1)
        round_trip(in, mode & 2);
    else
        decode_any(in, mode & 2);
    return 0;
}
