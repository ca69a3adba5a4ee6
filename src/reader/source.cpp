// Readers over a caller's byte source (quorl_reader_open_source): a source
// channel that turns the parse's and the loads' seek-and-read into few
// read_at calls.
//
// The channel keeps three windows of the object, each filled by one read_at:
//   - the tail (trailer and block index), read first, speculatively;
//   - the head (header and column table), read by the parse's first read;
//   - the block window, the last range fetched for block loads. A load that
//     starts where the previous one ended reads ahead (twice as far each time,
//     up to kMaxAhead), so adjacent blocks share requests, as do blocks a
//     little apart (kGap); any other load fetches just its bytes. A load that starts in the window
//     and runs past it fetches from its start (the overlap is read twice).
// A read that no window covers whole fetches afresh; a failed fetch leaves
// the windows as they were, and forget() drops every window, so bytes that
// failed a check are fetched again rather than served again.
#include <algorithm>
#include <cstring>

#include "reader/reader.h"

namespace {

constexpr uint64_t kTail = 256 * 1024;   // the speculative tail read
constexpr uint64_t kWhole = 128 * 1024;  // objects up to this are read whole
constexpr uint64_t kHead = QUORL_HEADER_FIXED + QUORL_MAX_COLS * QUORL_DESC_MAX;
constexpr uint64_t kFirstAhead = 256 * 1024;
constexpr uint64_t kMaxAhead = 8 * 1024 * 1024;
// A load this far past the window still runs onward: fetching the bytes
// between costs less than one more request (loads cut every few blocks, as
// a query of many buckets makes them, share requests).
constexpr uint64_t kGap = 1024 * 1024;

struct window {
    quorl_buf<uint8_t> data;
    uint64_t offset = 0;
    uint64_t length = 0;
    bool covers(uint64_t at, uint64_t n) const {
        return data && at >= offset && n <= length && at - offset <= length - n;
    }
};

}  // namespace

struct quorl_source_channel {
    quorl_source_t src{};
    uint64_t pos = 0;
    window tail, head, blocks;
    uint64_t ahead = 0;     // read-ahead of the next sequential fetch
    uint64_t last_end = 0;  // where the last block fetch's request ended
    quorl_io_counts_t io{};
};

namespace {

// Fetches [at, at + n) into w; w is unchanged unless the whole range came.
quorl_status_t fetch(quorl_source_channel *c, window *w, uint64_t at, uint64_t n) {
    if (at > c->src.size || n > c->src.size - at) return QUORL_ERR_IO;
    quorl_buf<uint8_t> buf = quorl_alloc_array<uint8_t>(n ? n : 1);
    if (!buf) return QUORL_ERR_MEMORY;
    c->io.requests += 1;
    const quorl_status_t st = n ? c->src.read_at(c->src.user, at, n, buf.get()) : QUORL_OK;
    if (st != QUORL_OK) {
        quorl_error_detail("read of %llu bytes at offset %llu failed", (unsigned long long)n,
                           (unsigned long long)at);
        return st < 0 ? st : QUORL_ERR_IO;
    }
    c->io.bytes += n;
    w->data = std::move(buf);
    w->offset = at;
    w->length = n;
    return QUORL_OK;
}

quorl_status_t source_read(void *buf, uint64_t len, void *ctx) {
    auto *c = static_cast<quorl_source_channel *>(ctx);
    if (len == 0) return QUORL_OK;
    const uint64_t at = c->pos;
    if (at > c->src.size || len > c->src.size - at) return QUORL_ERR_IO;
    const window *hit = nullptr;
    for (const window *w : {&c->tail, &c->head, &c->blocks})
        if (w->covers(at, len)) hit = w;
    if (!hit) {
        window *w = &c->blocks;
        uint64_t n = len;
        if (!c->head.data && at < kHead) {
            // The parse's first read: the header and column table together.
            w = &c->head;
            n = std::max(len, std::min(kHead, c->src.size - at));
        } else {
            // Read ahead only over blocks: never into the tail already held.
            const uint64_t limit =
                c->tail.data && c->tail.offset > at ? c->tail.offset : c->src.size;
            // Forward from the window (a block it holds only in part, or
            // the next one): the loads run on, and read further each time.
            const bool onward = c->blocks.data && at >= c->blocks.offset &&
                                (at <= c->last_end || at - c->last_end <= kGap);
            c->ahead = !onward ? 0 : c->ahead ? std::min(2 * c->ahead, kMaxAhead) : kFirstAhead;
            if (c->ahead > len && limit > at) n = std::max(len, std::min(c->ahead, limit - at));
        }
        if (auto st = fetch(c, w, at, n)) return st;
        if (w == &c->blocks) c->last_end = at + n;
        hit = w;
    }
    std::memcpy(buf, hit->data.get() + (at - hit->offset), len);
    c->pos = at + len;
    return QUORL_OK;
}

quorl_status_t source_seek(uint64_t offset, int origin, void *ctx) {
    auto *c = static_cast<quorl_source_channel *>(ctx);
    const uint64_t base = origin == 0 ? 0 : origin == 1 ? c->pos : c->src.size;
    if (offset > UINT64_MAX - base || base + offset > c->src.size) return QUORL_ERR_IO;
    c->pos = base + offset;
    return QUORL_OK;
}

// Every window goes: a small object's blocks sit in its tail or head window.
// The parse is done by then, so only blocks are read through them again.
void source_forget(void *ctx) {
    auto *c = static_cast<quorl_source_channel *>(ctx);
    c->tail = window{};
    c->head = window{};
    c->blocks = window{};
    c->ahead = 0;
    c->last_end = 0;
}

void source_free(void *extra) {
    quorl_source_channel_free(static_cast<quorl_source_channel *>(extra));
}

}  // namespace

quorl_status_t quorl_source_parse(const quorl_source_t *source, quorl_file_index_t *rec,
                                  quorl_source_channel **out) {
    *out = nullptr;
    if (!source || !source->read_at) return QUORL_ERR_PARAM;
    void *mem = quorl_malloc(sizeof(quorl_source_channel));
    if (!mem) return QUORL_ERR_MEMORY;
    std::unique_ptr<quorl_source_channel, quorl_source_channel_deleter> c(new (mem)
                                                                              quorl_source_channel);
    c->src = *source;
    // The tail first: the trailer and, where it fits, the whole index; a
    // small object comes whole in this one request.
    // A caller that knows the index's length (a published manifest) fetches
    // just that and the trailer.
    const uint64_t size = source->size;
    const uint64_t want =
        source->tail ? std::max<uint64_t>(source->tail, QUORL_TRAILER_SIZE) : kTail;
    const uint64_t tail = size <= kWhole ? size : std::min(want, size);
    if (auto st = fetch(c.get(), &c->tail, size - tail, tail)) return st;
    if (auto st = quorl_parse_file(rec, source_read, source_seek, c.get(), size)) return st;
    rec->forget = source_forget;
    *out = c.release();
    return QUORL_OK;
}

void quorl_source_channel_free(quorl_source_channel *c) noexcept {
    if (!c) return;
    c->~quorl_source_channel();
    quorl_free(c);
}

quorl_io_counts_t quorl_source_io(const quorl_source_channel *c) { return c->io; }

extern "C" {

quorl_reader_t quorl_reader_open_source(const quorl_source_t *source) {
    QUORL_API_ENTRY;
    if (!source || !source->read_at) {
        quorl_error_fail(QUORL_ERR_PARAM, "open reader: invalid parameter (no source)");
        return nullptr;
    }
    std::unique_ptr<quorl_reader, quorl_reader_record_deleter> r(
        static_cast<quorl_reader *>(quorl_calloc(1, sizeof(quorl_reader))));
    if (!r) {
        quorl_error_status(QUORL_ERR_MEMORY, "open reader", "(source)");
        return nullptr;
    }
    quorl_source_channel *c = nullptr;
    const quorl_status_t st = quorl_source_parse(source, &r->file, &c);
    if (st != QUORL_OK) {
        quorl_error_status(st, "open reader", "(source)");
        return nullptr;
    }
    r->extra = c;
    r->free_extra = source_free;
    r->io = [](const void *extra) {
        return quorl_source_io(static_cast<const quorl_source_channel *>(extra));
    };
    quorl_file_keep_moments(&r->file);
    quorl_file_loader_setup(&r->loader, &r->file);
    r->loader_ptr = &r->loader;
    return r.release();
}

quorl_status_t quorl_reader_io(quorl_reader_t reader, quorl_io_counts_t *counts) {
    QUORL_API_ENTRY;
    if (!reader || !counts) return quorl_error_status(QUORL_ERR_PARAM, "reader io", nullptr);
    *counts = reader->io ? reader->io(reader->extra) : quorl_io_counts_t{};
    return QUORL_OK;
}

}  // extern "C"
