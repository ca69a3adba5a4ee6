// File and memory channels, and the put/get operations over any channel.
#include <cerrno>
#include <cstring>

#include "io/io.h"

quorl_status_t quorl_file_write(const void *data, uint64_t len, void *ctx) {
    auto *f = static_cast<std::FILE *>(ctx);
    if (len == 0) return QUORL_OK;
    // A short write counts as failure; the OS reason is left as a pending detail for the public
    // call's quorl_error_status to word.
    if (std::fwrite(data, 1, len, f) == len) return QUORL_OK;
    quorl_error_detail("write failed: %s", std::strerror(errno));
    return QUORL_ERR_IO;
}

quorl_status_t quorl_file_read(void *buf, uint64_t len, void *ctx) {
    auto *f = static_cast<std::FILE *>(ctx);
    if (len == 0) return QUORL_OK;
    // A short read, end of file included, fails with no detail noted.
    return std::fread(buf, 1, len, f) == len ? QUORL_OK : QUORL_ERR_IO;
}

quorl_status_t quorl_file_seek(uint64_t offset, int origin, void *ctx) {
    auto *f = static_cast<std::FILE *>(ctx);
    // Origin 0 seeks from the start and 1 from the current position; any other value seeks from
    // the end. The offset is unsigned, so no seek moves backwards.
    int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END;
    // Offsets beyond off_t cannot name a position of any file we read.
    if (offset > uint64_t(INT64_MAX)) return QUORL_ERR_IO;
    return fseeko(f, static_cast<off_t>(offset), whence) == 0 ? QUORL_OK : QUORL_ERR_IO;
}

// Returns 0 on any failure, which reads the same as an empty file.
uint64_t quorl_file_length(std::FILE *f) {
    off_t here = ftello(f);
    if (here < 0) return 0;
    if (fseeko(f, 0, SEEK_END) != 0) return 0;
    off_t end = ftello(f);
    // The old position is restored before end is checked, so a failed ftello at the end still
    // leaves the stream where it was.
    if (fseeko(f, here, SEEK_SET) != 0 || end < 0) return 0;
    return static_cast<uint64_t>(end);
}

quorl_status_t quorl_mem_write(const void *data, uint64_t len, void *ctx) {
    auto *mb = static_cast<quorl_membuf_t *>(ctx);
    // Testing len against capacity first keeps capacity - len from wrapping. With capacity 10,
    // length 8 and len 3, 8 > 7 rejects the write and nothing is copied.
    if (len > mb->capacity || mb->length > mb->capacity - len) return QUORL_ERR_MEMORY;
    if (len) std::memcpy(mb->data + mb->length, data, len);
    mb->length += len;
    return QUORL_OK;
}

quorl_status_t quorl_mem_read(void *buf, uint64_t len, void *ctx) {
    auto *mb = static_cast<quorl_membuf_t *>(ctx);
    // Checking position first keeps length - position from wrapping. A zero-length read at the
    // very end succeeds.
    if (mb->position > mb->length || len > mb->length - mb->position) return QUORL_ERR_IO;
    if (len) std::memcpy(buf, mb->data + mb->position, len);
    mb->position += len;
    return QUORL_OK;
}

quorl_status_t quorl_mem_seek(uint64_t offset, int origin, void *ctx) {
    auto *mb = static_cast<quorl_membuf_t *>(ctx);
    uint64_t base = origin == 0 ? 0 : origin == 1 ? mb->position : mb->length;
    // The check is arranged so that base + offset cannot overflow. With length 100, position 90,
    // origin 1 and offset 20, 90 > 80 fails. Seeking to exactly length is allowed.
    if (offset > mb->length || base > mb->length - offset) return QUORL_ERR_IO;
    mb->position = base + offset;
    return QUORL_OK;
}

namespace {
// Zeroing leaves pos, crc and crc_on at 0, and leaves null the callbacks this channel kind does
// not set.
void setup(quorl_io_t *io, void *ctx) {
    *io = quorl_io_t{};
    io->ctx = ctx;
}
}  // namespace

void quorl_io_file_sink(quorl_io_t *io, std::FILE *f) {
    setup(io, f);
    io->write = quorl_file_write;
}
void quorl_io_file_source(quorl_io_t *io, std::FILE *f) {
    setup(io, f);
    io->read = quorl_file_read;
    io->seek = quorl_file_seek;
}
void quorl_io_mem_sink(quorl_io_t *io, quorl_membuf_t *mb) {
    setup(io, mb);
    io->write = quorl_mem_write;
}
void quorl_io_mem_source(quorl_io_t *io, quorl_membuf_t *mb) {
    setup(io, mb);
    io->read = quorl_mem_read;
    io->seek = quorl_mem_seek;
}

quorl_status_t quorl_put_bytes(quorl_io_t *io, const void *data, uint64_t len) {
    // Only a sink has write set.
    quorl_status_t st = io->write(data, len, io->ctx);
    if (st != QUORL_OK) return st;
    io->pos += len;
    // The register is kept raw while quorl_crc32c_update takes and returns finished values, so it
    // is complemented on the way in and out; after quorl_crc_reset the register is 0xFFFFFFFF, and
    // ~ turns it into the 0 an empty CRC starts from.
    if (io->crc_on) io->crc = ~quorl_crc32c_update(~io->crc, data, len);
    return QUORL_OK;
}

quorl_status_t quorl_put_u8(quorl_io_t *io, uint8_t v) { return quorl_put_bytes(io, &v, 1); }
quorl_status_t quorl_put_u16(quorl_io_t *io, uint16_t v) {
    uint8_t b[2];
    // 0x1234 goes out as the bytes 34 12.
    store_u16_le(b, v);
    return quorl_put_bytes(io, b, 2);
}
quorl_status_t quorl_put_u32(quorl_io_t *io, uint32_t v) {
    uint8_t b[4];
    store_u32_le(b, v);
    return quorl_put_bytes(io, b, 4);
}
quorl_status_t quorl_put_u64(quorl_io_t *io, uint64_t v) {
    uint8_t b[8];
    store_u64_le(b, v);
    return quorl_put_bytes(io, b, 8);
}
// The bit pattern is written, so NaN payloads and -0.0 survive.
quorl_status_t quorl_put_f64(quorl_io_t *io, double v) { return quorl_put_u64(io, f64_bits(v)); }

quorl_status_t quorl_get_bytes(quorl_io_t *io, void *buf, uint64_t len) {
    // Gets leave pos and crc alone, since those belong to sinks.
    return io->read(buf, len, io->ctx);
}
quorl_status_t quorl_get_u8(quorl_io_t *io, uint8_t *v) { return io->read(v, 1, io->ctx); }
quorl_status_t quorl_get_u16(quorl_io_t *io, uint16_t *v) {
    uint8_t b[2];
    quorl_status_t st = io->read(b, 2, io->ctx);
    // On failure *v is not written.
    if (st == QUORL_OK) *v = load_u16_le(b);
    return st;
}
quorl_status_t quorl_get_u32(quorl_io_t *io, uint32_t *v) {
    uint8_t b[4];
    quorl_status_t st = io->read(b, 4, io->ctx);
    if (st == QUORL_OK) *v = load_u32_le(b);
    return st;
}
quorl_status_t quorl_get_u64(quorl_io_t *io, uint64_t *v) {
    uint8_t b[8];
    quorl_status_t st = io->read(b, 8, io->ctx);
    if (st == QUORL_OK) *v = load_u64_le(b);
    return st;
}
quorl_status_t quorl_get_f64(quorl_io_t *io, double *v) {
    uint64_t u;
    quorl_status_t st = quorl_get_u64(io, &u);
    if (st == QUORL_OK) *v = f64_from_bits(u);
    return st;
}
