// Byte channels, little-endian helpers, CRC-32C and the compensated sum.
//
// A channel is a table of callbacks with a context pointer: the writer puts
// bytes through a sink (which counts them and keeps a switchable running
// CRC-32C), the parser gets bytes from a source that can seek. File channels
// wrap a FILE*, memory channels a caller-owned quorl_membuf_t. Channels own
// nothing. A channel is used by one thread at a time; the CRC table is
// read-only data built at compile time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>

#include "quorl.h"

// Callbacks return QUORL_OK when the whole request was done, a negative
// status otherwise (a partial transfer is a failure).
using quorl_write_fn = quorl_status_t (*)(const void *data, uint64_t len, void *ctx);
using quorl_read_fn = quorl_status_t (*)(void *buf, uint64_t len, void *ctx);
using quorl_seek_fn = quorl_status_t (*)(uint64_t offset, int origin, void *ctx);

struct quorl_io_t {
    quorl_write_fn write;  // sink only
    quorl_read_fn read;    // source only
    quorl_seek_fn seek;    // source only
    void *ctx;
    uint64_t pos;     // sink: bytes written since set-up (the next byte's file offset)
    uint32_t crc;     // sink: raw CRC-32C register (not finished)
    uint32_t crc_on;  // sink: while nonzero, successful writes feed crc
};

// Context of a memory channel; the buffer belongs to whoever set it up.
struct quorl_membuf_t {
    uint8_t *data;
    uint64_t capacity;
    uint64_t length;
    uint64_t position;
};

// ---- little-endian loads and stores over raw bytes -----------------------

inline uint16_t load_u16_le(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t load_u32_le(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t load_u64_le(const uint8_t *p) {
    return uint64_t(load_u32_le(p)) | uint64_t(load_u32_le(p + 4)) << 32;
}
inline int64_t load_i64_le(const uint8_t *p) { return static_cast<int64_t>(load_u64_le(p)); }
inline double load_f64_le(const uint8_t *p) {
    uint64_t u = load_u64_le(p);
    double d;
    std::memcpy(&d, &u, 8);
    return d;
}
inline void store_u16_le(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void store_u32_le(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void store_u64_le(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void store_i64_le(uint8_t *p, int64_t v) { store_u64_le(p, static_cast<uint64_t>(v)); }
inline void store_f64_le(uint8_t *p, double d) {
    uint64_t u;
    std::memcpy(&u, &d, 8);
    store_u64_le(p, u);
}
inline uint64_t f64_bits(double d) {
    uint64_t u;
    std::memcpy(&u, &d, 8);
    return u;
}

// The same double, bit for bit (NaN payloads and the sign of zero included).
inline bool same_bits(double a, double b) { return f64_bits(a) == f64_bits(b); }
inline double f64_from_bits(uint64_t u) {
    double d;
    std::memcpy(&d, &u, 8);
    return d;
}

// ---- varints and zigzag ---------------------------------------------------

inline uint64_t zigzag_encode(int64_t v) {
    uint64_t u = static_cast<uint64_t>(v);
    return (u << 1) ^ (0 - (u >> 63));
}
inline int64_t zigzag_decode(uint64_t u) { return static_cast<int64_t>((u >> 1) ^ (0 - (u & 1))); }

// Writes v as unsigned LEB128 into out[0..cap); returns the bytes written, or
// 0 when it does not fit.
inline size_t varint_put(uint8_t *out, size_t cap, uint64_t v) {
    size_t n = 0;
    do {
        if (n >= cap) return 0;
        uint8_t b = uint8_t(v & 0x7F);
        v >>= 7;
        out[n++] = v ? uint8_t(b | 0x80) : b;
    } while (v);
    return n;
}

// Reads one unsigned LEB128 value from in[*pos..len); false when its bytes run
// past len or it is longer than max_bytes (at most 10) bytes.
inline bool varint_get(const uint8_t *in, size_t len, size_t *pos, uint64_t *out,
                       int max_bytes = 10) {
    uint64_t v = 0;
    size_t p = *pos;
    for (int i = 0; i < max_bytes; ++i) {
        if (p >= len) return false;
        uint8_t b = in[p++];
        v |= uint64_t(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) {
            *pos = p;
            *out = v;
            return true;
        }
    }
    return false;
}

// ---- compensated sums ------------------------------------------------------

// Kahan-compensated running sum: y = x - comp; t = sum + y;
// comp = (t - sum) - y; sum = t. Once the sum is not finite the compensation
// is (inf - inf) or NaN and would turn the next addition into NaN, where
// IEEE addition keeps an infinity: it is then dropped, so the sum follows
// plain addition (an infinity stays, opposite infinities or a NaN give NaN).
struct quorl_kahan_t {
    double sum = 0.0;
    double comp = 0.0;
    void add(double x) {
        const double y = x - comp;
        const double t = sum + y;
        comp = (t - sum) - y;
        if (comp - comp != 0.0) comp = 0.0;  // not finite
        sum = t;
    }
    // The same additions over v[0..n), in order, with the state in registers.
    // The loop keeps the plain rule; a NaN sum at its end sends the values
    // through add() again from the state before them, so finite data pay
    // nothing for the infinities.
    void add_all(const double *v, uint64_t n) {
        double s = sum, c = comp;
        for (uint64_t i = 0; i < n; ++i) {
            const double y = v[i] - c;
            const double t = s + y;
            c = (t - s) - y;
            s = t;
        }
        if (s != s && sum == sum) {
            for (uint64_t i = 0; i < n; ++i) add(v[i]);
            return;
        }
        sum = s;
        comp = c;
    }
};

// ---- CRC-32C --------------------------------------------------------------

// The CRC-32C of the bytes that update(0, ...) was run on before, followed by
// these: update(update(0, A), B) == update(0, A + B).
uint32_t quorl_crc32c_update(uint32_t crc, const void *data, size_t len);
// The portable table-driven form, kept for processors without the CRC32
// instruction and for testing the accelerated form against.
uint32_t quorl_crc32c_update_table(uint32_t crc, const void *data, size_t len);

inline void quorl_crc_reset(quorl_io_t *io) { io->crc = 0xFFFFFFFFu; }
inline uint32_t quorl_crc_finish(const quorl_io_t *io) { return ~io->crc; }

// ---- channels ---------------------------------------------------------------

// Sink over an open FILE* (write only), pos 0, crc off.
void quorl_io_file_sink(quorl_io_t *io, std::FILE *f);
// Source over an open FILE* (read and seek).
void quorl_io_file_source(quorl_io_t *io, std::FILE *f);
// Length of an open file, restoring its position; 0 on any failure.
uint64_t quorl_file_length(std::FILE *f);
void quorl_io_mem_sink(quorl_io_t *io, quorl_membuf_t *mb);
void quorl_io_mem_source(quorl_io_t *io, quorl_membuf_t *mb);

quorl_status_t quorl_mem_write(const void *data, uint64_t len, void *ctx);
quorl_status_t quorl_mem_read(void *buf, uint64_t len, void *ctx);
quorl_status_t quorl_mem_seek(uint64_t offset, int origin, void *ctx);
quorl_status_t quorl_file_write(const void *data, uint64_t len, void *ctx);
quorl_status_t quorl_file_read(void *buf, uint64_t len, void *ctx);
quorl_status_t quorl_file_seek(uint64_t offset, int origin, void *ctx);

// ---- put and get ------------------------------------------------------------
// Put: on success pos advances and, with crc_on, the bytes enter crc; on
// failure the callback's status comes back and neither changes.

quorl_status_t quorl_put_bytes(quorl_io_t *io, const void *data, uint64_t len);
quorl_status_t quorl_put_u8(quorl_io_t *io, uint8_t v);
quorl_status_t quorl_put_u16(quorl_io_t *io, uint16_t v);
quorl_status_t quorl_put_u32(quorl_io_t *io, uint32_t v);
quorl_status_t quorl_put_u64(quorl_io_t *io, uint64_t v);
quorl_status_t quorl_put_f64(quorl_io_t *io, double v);

quorl_status_t quorl_get_bytes(quorl_io_t *io, void *buf, uint64_t len);
quorl_status_t quorl_get_u8(quorl_io_t *io, uint8_t *v);
quorl_status_t quorl_get_u16(quorl_io_t *io, uint16_t *v);
quorl_status_t quorl_get_u32(quorl_io_t *io, uint32_t *v);
quorl_status_t quorl_get_u64(quorl_io_t *io, uint64_t *v);
quorl_status_t quorl_get_f64(quorl_io_t *io, double *v);

// ---- last error -------------------------------------------------------------
// The reason quorl_last_error returns and the status quorl_last_status
// returns, per thread. Every public function opens with QUORL_API_ENTRY, which
// clears both (and any pending detail) when the call is the outermost one on
// its thread, so that after a call they describe that call alone: "" and
// QUORL_OK after a success. Failing paths set the reason just before they
// return; internal helpers leave it alone unless they know more (the
// operating system's reason, the format rule broken).

// Clears the record on entry to the outermost public call of a thread; calls a
// public function makes of another leave the outer call's record alone.
class quorl_api_call {
   public:
    quorl_api_call() noexcept;
    ~quorl_api_call();
    quorl_api_call(const quorl_api_call &) = delete;
    quorl_api_call &operator=(const quorl_api_call &) = delete;
};
#define QUORL_API_ENTRY \
    const quorl_api_call quorl_api_call_ {}

// printf-style; cut to 511 bytes. Leaves the recorded status as it is.
void quorl_error_set(const char *fmt, ...) noexcept __attribute__((format(printf, 1, 2)));
// As quorl_error_set, and records st (returned unchanged): what a function
// returning a handle uses, so that quorl_last_status can say why it gave null.
quorl_status_t quorl_error_fail(quorl_status_t st, const char *fmt, ...) noexcept
    __attribute__((format(printf, 2, 3)));
// "<op> <path>: <strerror(errnum)>", status QUORL_ERR_IO.
void quorl_error_os(const char *op, const char *path, int errnum) noexcept;
// For st != QUORL_OK records st, sets "<op> <what>: <reason>" and returns st
// unchanged; the reason is the pending detail when one was noted (then
// cleared), else the reason an inner step of this call already set (the
// operating system's words, say), else the status text.
quorl_status_t quorl_error_status(quorl_status_t st, const char *op, const char *what) noexcept;
// Records st as the status of the failing call without touching its reason.
quorl_status_t quorl_error_record(quorl_status_t st) noexcept;
// Notes what an inner step found, for the next quorl_error_status to word
// ("block 3 [100, 4195]: data corruption (CRC mismatch)"). Cut to 255 bytes.
void quorl_error_detail(const char *fmt, ...) noexcept __attribute__((format(printf, 1, 2)));
// Drops a pending detail; a call that may note one clears it first.
void quorl_error_detail_clear() noexcept;
// Whether an inner step has left a detail since the last clear.
bool quorl_error_has_detail() noexcept;

// ---- allocation -------------------------------------------------------------
// Every heap allocation of the core goes through quorl_malloc / quorl_calloc so
// that tests can make the Nth one fail (see quorl_test_fail_alloc_after).

void *quorl_malloc(size_t n);
void *quorl_calloc(size_t n, size_t size);
void quorl_free(void *p) noexcept;

// Test hook, per thread: after `n` more successful allocations every further
// one fails (n < 0 switches failures off). `forever` false fails only once.
void quorl_test_fail_alloc_after(long n, bool forever);
// Allocations made on this thread since the last call to the hook.
unsigned long quorl_test_alloc_count();
// Successful allocations minus frees of non-null pointers on this thread since
// the last call to the hook: 0 after an operation that leaked nothing.
long quorl_test_alloc_live();
// The largest single request (in bytes, failed ones included) on this thread
// since the last call to the hook.
size_t quorl_test_alloc_largest();

// A stdio stream closed when its holder goes.
struct quorl_file_closer {
    void operator()(std::FILE *f) const noexcept { std::fclose(f); }
};
using quorl_file_ptr = std::unique_ptr<std::FILE, quorl_file_closer>;

struct quorl_free_deleter {
    void operator()(void *p) const noexcept { quorl_free(p); }
};
template <class T>
using quorl_buf = std::unique_ptr<T[], quorl_free_deleter>;

// Hands a record the caller keeps (on the stack, in a handle) to `Release`
// when it goes out of scope, on every path; the record itself is not freed.
template <class T, void (*Release)(T *) noexcept>
struct quorl_guard {
    T *record;
    explicit quorl_guard(T *r) noexcept : record(r) {}
    quorl_guard(const quorl_guard &) = delete;
    quorl_guard &operator=(const quorl_guard &) = delete;
    ~quorl_guard() { Release(record); }
};

// Uninitialised array of n trivially constructible T; null when n overflows or
// the allocation fails. n = 0 still gives a valid (1-byte) allocation.
template <class T>
quorl_buf<T> quorl_alloc_array(size_t n) {
    static_assert(std::is_trivially_default_constructible_v<T>);
    if (n > SIZE_MAX / sizeof(T)) return nullptr;
    size_t bytes = n * sizeof(T);
    return quorl_buf<T>(static_cast<T *>(quorl_malloc(bytes ? bytes : 1)));
}
