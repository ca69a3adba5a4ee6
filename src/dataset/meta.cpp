// The dataset's metadata file, segment names and the directory listing.
//
// quorl.dataset, all integers little-endian:
//   "QUORLDS\0" | u32 version (1) | u32 columns | f64 epsilon | u64 skip mask |
//   u64 exact mask | u64 segment rows | i64 segment span | i64 segment origin |
//   per column: u8 name length L (<= 63) | L bytes | u8 type | f64 epsilon |
//   u32 text length | text | [coding] | u32 CRC-32C of every byte before it
// where [coding], present only when any of its fields is not 0, is
//   u64 no-residual mask | u32 flags (bit 0: compact mode; bit 1, with bit 0:
//   the compact file format; bit 2: the dataset keeps quorl.manifest; bit 3:
//   columns without a bound that would be stored raw are quantised)
// so a dataset written without those options keeps the layout it always had.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <memory>

#include "dataset/dataset.h"

namespace {

constexpr char META_NAME[] = "quorl.dataset";
constexpr char MAGIC[8] = {'Q', 'U', 'O', 'R', 'L', 'D', 'S', '\0'};
constexpr uint32_t META_VERSION = 1;
// The fixed part is 64 bytes: magic 8, version 4, columns 4, then six 8-byte fields (epsilon, skip
// and exact masks, segment rows, span, origin).
constexpr size_t META_FIXED = 8 + 4 + 4 + 8 * 6;
// The optional coding block is 12 bytes: the no-residual mask and the flags word.
constexpr size_t META_CODING = 8 + 4;
// FLAG_COMPACT_FILE is valid only together with FLAG_COMPACT; quorl_ds_meta_read refuses it alone.
constexpr uint32_t FLAG_COMPACT = 1;
constexpr uint32_t FLAG_COMPACT_FILE = 2;
constexpr uint32_t FLAG_MANIFEST = 4;
constexpr uint32_t FLAG_QUANTISE = 8;

// Bounded little-endian reads over a buffer.
struct reader {
    const uint8_t *p;
    size_t n, at;
    // Written as k <= n - at rather than at + k <= n so that a large k cannot overflow; this
    // relies on at never exceeding n.
    bool take(size_t k) { return k <= n - at; }
};

}  // namespace

// snprintf returns the length it needed, so a result at or above QUORL_DS_PATH means the path was
// cut and false is returned; out must not be used then.
bool quorl_ds_path(char *out, const char *dir, const char *name) {
    const int n = std::snprintf(out, QUORL_DS_PATH, "%s/%s", dir, name);
    return n > 0 && size_t(n) < QUORL_DS_PATH;
}

// Sealed and open segments share a name and differ only by the ".open" suffix.
bool quorl_ds_segment_path(char *out, const char *dir, uint64_t seq, bool sealed) {
    const int n = std::snprintf(out, QUORL_DS_PATH, "%s/seg-%016" PRIu64 ".qrl%s", dir, seq,
                                sealed ? "" : ".open");
    return n > 0 && size_t(n) < QUORL_DS_PATH;
}

bool quorl_ds_segment_name(const char *name, uint64_t *seq, bool *sealed) {
    // Exactly "seg-", 16 digits, ".qrl" and an optional ".open": no separator,
    // no "..", nothing that could name a file outside the directory.
    if (std::strncmp(name, "seg-", 4) != 0) return false;
    // A short name stops here at its NUL, which fails the digit test. Sixteen decimal digits reach
    // at most 10^16 - 1, so n cannot overflow uint64_t.
    uint64_t n = 0;
    for (size_t i = 4; i < 20; ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
        n = n * 10 + uint64_t(name[i] - '0');
    }
    // The rest must match exactly, so anything after ".qrl" or ".qrl.open" rejects the name. *seq
    // is written only on success.
    const char *rest = name + 20;
    if (std::strcmp(rest, ".qrl") == 0)
        *sealed = true;
    else if (std::strcmp(rest, ".qrl.open") == 0)
        *sealed = false;
    else
        return false;
    *seq = n;
    return true;
}

// Fsyncs the directory itself, so that a rename done in it persists. A failed close also counts as
// failure.
bool quorl_ds_sync_dir(const char *dir) {
    const int fd = ::open(dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    const bool ok = fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

// Frees only the caller's text. The rest of the metadata is plain values held in the struct.
void quorl_ds_meta_free(quorl_ds_meta_t *m) noexcept {
    quorl_free(m->user);
    m->user = nullptr;
    m->user_len = 0;
}

// Maps the metadata onto writer options: the global epsilon, each column's epsilon and the skip
// mask. Columns past num_cols keep zero.
quorl_opts_t quorl_ds_meta_opts(const quorl_ds_meta_t *m) {
    quorl_opts_t o{};
    o.epsilon = m->epsilon;
    for (uint32_t c = 0; c < m->num_cols; ++c) o.col_epsilon[c] = m->columns[c].epsilon;
    o.col_skip = m->skip_mask;
    return o;
}

// Carries the coding options beyond quorl_opts_t, with size set to the struct's own size.
quorl_writer_ext_t quorl_ds_meta_ext(const quorl_ds_meta_t *m) {
    quorl_writer_ext_t e{};
    e.size = sizeof e;
    e.exact_mask = m->exact_mask;
    e.no_residual_mask = m->no_residual_mask;
    e.compact = m->compact;
    e.quantise_unbounded = m->quantise_unbounded;
    return e;
}

quorl_status_t quorl_ds_meta_write(const char *dir, const quorl_ds_meta_t *m) {
    // The coding block is written only when any of its fields is set. A dataset without those
    // options therefore keeps the shorter layout, and it reads back with every option off.
    const bool coding =
        m->no_residual_mask != 0 || m->compact != 0 || m->manifest || m->quantise_unbounded;
    // The buffer is sized for the worst case, every name 63 bytes long. at tracks the bytes
    // actually filled, and only those are written.
    const size_t size = META_FIXED + size_t(m->num_cols) * (1 + 63 + 1 + 8) + 4 + m->user_len +
                        (coding ? META_CODING : 0) + 4;
    quorl_buf<uint8_t> buf = quorl_alloc_array<uint8_t>(size);
    if (!buf) return QUORL_ERR_MEMORY;
    uint8_t *p = buf.get();
    std::memcpy(p, MAGIC, 8);
    store_u32_le(p + 8, META_VERSION);
    store_u32_le(p + 12, m->num_cols);
    store_f64_le(p + 16, m->epsilon);
    store_u64_le(p + 24, m->skip_mask);
    store_u64_le(p + 32, m->exact_mask);
    store_u64_le(p + 40, m->segment_rows);
    store_i64_le(p + 48, m->segment_span);
    store_i64_le(p + 56, m->segment_origin);
    size_t at = META_FIXED;
    for (uint32_t c = 0; c < m->num_cols; ++c) {
        // Names are cut at 63 bytes, the most that quorl_ds_meta_read accepts.
        const size_t len = strnlen(m->columns[c].name, 63);
        p[at++] = uint8_t(len);
        std::memcpy(p + at, m->columns[c].name, len);
        at += len;
        p[at++] = uint8_t(m->columns[c].type);
        store_f64_le(p + at, m->columns[c].epsilon);
        at += 8;
    }
    store_u32_le(p + at, m->user_len);
    at += 4;
    if (m->user_len) std::memcpy(p + at, m->user, m->user_len);
    at += m->user_len;
    if (coding) {
        store_u64_le(p + at, m->no_residual_mask);
        // QUORL_COMPACT_FILE sets both bits. Any other nonzero compact mode sets only bit 0.
        const uint32_t compact = m->compact == QUORL_COMPACT_FILE ? FLAG_COMPACT | FLAG_COMPACT_FILE
                                 : m->compact                     ? FLAG_COMPACT
                                                                  : 0;
        store_u32_le(p + at + 8, compact | (m->manifest ? FLAG_MANIFEST : 0) |
                                     (m->quantise_unbounded ? FLAG_QUANTISE : 0));
        at += META_CODING;
    }
    // The CRC covers every byte before it, the coding block included.
    store_u32_le(p + at, quorl_crc32c_update(0, p, at));
    at += 4;

    char path[QUORL_DS_PATH], tmp[QUORL_DS_PATH];
    if (!quorl_ds_path(path, dir, META_NAME) || !quorl_ds_path(tmp, dir, "quorl.dataset.tmp"))
        return QUORL_ERR_PARAM;
    std::FILE *f = std::fopen(tmp, "wb");
    if (!f) {
        quorl_error_os("create", tmp, errno);
        return QUORL_ERR_IO;
    }
    // This is the manifest's sequence: write the temporary, flush, fsync, close, rename, then sync
    // the directory. errno is saved before fclose so the write's own cause is reported.
    bool ok = std::fwrite(p, 1, at, f) == at && std::fflush(f) == 0 && fsync(fileno(f)) == 0;
    const int err = errno;
    ok = std::fclose(f) == 0 && ok;
    if (!ok || std::rename(tmp, path) != 0 || !quorl_ds_sync_dir(dir)) {
        quorl_error_os("write", path, ok ? errno : err);
        std::remove(tmp);
        return QUORL_ERR_IO;
    }
    return QUORL_OK;
}

// Reads and checks the metadata into m, which is reset first. Structural damage is
// QUORL_ERR_FORMAT and an unknown version is QUORL_ERR_VERSION.
quorl_status_t quorl_ds_meta_read(const char *dir, quorl_ds_meta_t *m) {
    *m = quorl_ds_meta_t{};
    char path[QUORL_DS_PATH];
    if (!quorl_ds_path(path, dir, META_NAME)) return QUORL_ERR_PARAM;
    quorl_file_ptr f(std::fopen(path, "rb"));
    if (!f) {
        quorl_error_os("open dataset: read", path, errno);
        return QUORL_ERR_IO;
    }
    const uint64_t length = quorl_file_length(f.get());
    // The upper bound allows 64 columns of at most 73 bytes each (1 + 63 + 1 + 8), 8 bytes for the
    // text length and CRC, the largest text and the coding block.
    const uint64_t most = META_FIXED + 64 * 73 + 8 + QUORL_DS_USER_MAX + META_CODING;
    // The lower bound is the fixed part plus the text length and the CRC, for a file with no
    // columns' bytes at all; the column count is checked further on.
    if (length < META_FIXED + 8 || length > most) {
        quorl_error_set("open dataset %s: the metadata file is damaged", path);
        return QUORL_ERR_FORMAT;
    }
    quorl_buf<uint8_t> buf = quorl_alloc_array<uint8_t>(length);
    if (!buf) return QUORL_ERR_MEMORY;
    if (std::fread(buf.get(), 1, length, f.get()) != length) {
        quorl_error_os("open dataset: read", path, errno);
        return QUORL_ERR_IO;
    }
    const uint8_t *p = buf.get();
    auto damaged = [&] {
        quorl_error_set("open dataset %s: the metadata file is damaged", path);
        return QUORL_ERR_FORMAT;
    };
    // Magic and CRC are checked before any field is trusted.
    if (std::memcmp(p, MAGIC, 8) != 0 ||
        load_u32_le(p + length - 4) != quorl_crc32c_update(0, p, length - 4))
        return damaged();
    if (load_u32_le(p + 8) != META_VERSION) {
        quorl_error_set("open dataset %s: metadata version %u is not known", path,
                        load_u32_le(p + 8));
        return QUORL_ERR_VERSION;
    }
    m->num_cols = load_u32_le(p + 12);
    m->epsilon = load_f64_le(p + 16);
    m->skip_mask = load_u64_le(p + 24);
    m->exact_mask = load_u64_le(p + 32);
    m->segment_rows = load_u64_le(p + 40);
    m->segment_span = load_i64_le(p + 48);
    m->segment_origin = load_i64_le(p + 56);
    // These ranges are checked before the columns are parsed, so num_cols bounds the loop over
    // m->columns.
    if (m->num_cols == 0 || m->num_cols > QUORL_MAX_COLS || m->segment_rows == 0 ||
        m->segment_rows > QUORL_SEGMENT_MAX_ROWS || m->segment_span < 0)
        return damaged();
    // The reader's limit stops before the CRC, so no parsed field can run into it.
    reader r{p, size_t(length - 4), META_FIXED};
    for (uint32_t c = 0; c < m->num_cols; ++c) {
        if (!r.take(1)) return damaged();
        const size_t len = p[r.at++];
        // take(len + 9) covers the name, the type byte and the 8-byte epsilon in one check.
        if (len > 63 || !r.take(len + 9)) return damaged();
        std::memcpy(m->columns[c].name, p + r.at, len);
        r.at += len;
        m->columns[c].type = p[r.at++];
        m->columns[c].epsilon = load_f64_le(p + r.at);
        r.at += 8;
    }
    if (!r.take(4)) return damaged();
    const uint32_t ulen = load_u32_le(p + r.at);
    r.at += 4;
    if (ulen > QUORL_DS_USER_MAX || !r.take(ulen)) return damaged();
    const size_t user_at = r.at;
    r.at += ulen;
    // Whatever follows the text must be exactly the 12-byte coding block; any other remainder is
    // damage.
    if (r.at != r.n) {  // the coding options, and nothing else
        if (r.n - r.at != META_CODING) return damaged();
        m->no_residual_mask = load_u64_le(p + r.at);
        const uint32_t flags = load_u32_le(p + r.at + 8);
        // Unknown bits are refused, and so is the compact-file bit without the compact bit.
        if ((flags & ~(FLAG_COMPACT | FLAG_COMPACT_FILE | FLAG_MANIFEST | FLAG_QUANTISE)) ||
            (flags & (FLAG_COMPACT | FLAG_COMPACT_FILE)) == FLAG_COMPACT_FILE)
            return damaged();
        m->manifest = (flags & FLAG_MANIFEST) != 0;
        m->quantise_unbounded = (flags & FLAG_QUANTISE) != 0;
        m->compact = flags & FLAG_COMPACT_FILE ? QUORL_COMPACT_FILE
                     : flags & FLAG_COMPACT    ? QUORL_COMPACT_PORTABLE
                                               : QUORL_COMPACT_OFF;
    }
    // The text is allocated only after every other check has passed, so a damaged file leaves
    // m->user null.
    r.at = user_at;
    if (ulen) {
        // One extra byte holds a NUL so user can be read as a C string; user_len does not count
        // it.
        m->user = static_cast<char *>(quorl_malloc(size_t(ulen) + 1));
        if (!m->user) return QUORL_ERR_MEMORY;
        std::memcpy(m->user, p + r.at, ulen);
        m->user[ulen] = '\0';
        m->user_len = ulen;
    }
    return QUORL_OK;
}

// Lists the directory's segment files as one entry per seq, sorted by seq, marking whether a
// sealed name, an open name or both exist. Other names are skipped. The directory is closed on
// every return by the guard.
quorl_status_t quorl_ds_list(const char *dir, quorl_buf<quorl_ds_entry_t> *out, uint32_t *count) {
    DIR *d = opendir(dir);
    if (!d) {
        quorl_error_os("list dataset", dir, errno);
        return QUORL_ERR_IO;
    }
    struct dir_closer {
        DIR *d;
        ~dir_closer() { closedir(d); }
    } hold{d};
    uint32_t n = 0, cap = 0;
    quorl_buf<quorl_ds_entry_t> list;
    while (const dirent *e = readdir(d)) {
        uint64_t seq = 0;
        bool sealed = false;
        if (!quorl_ds_segment_name(e->d_name, &seq, &sealed)) continue;
        const bool open = !sealed;
        uint32_t i = 0;
        while (i < n && list[i].seq != seq) ++i;
        if (i == n) {
            if (n == cap) {
                // Capacity starts at 64 and doubles; the existing entries are copied with memcpy.
                const uint32_t grown = cap ? cap * 2 : 64;
                quorl_buf<quorl_ds_entry_t> bigger = quorl_alloc_array<quorl_ds_entry_t>(grown);
                if (!bigger) return QUORL_ERR_MEMORY;
                if (n) std::memcpy(bigger.get(), list.get(), sizeof(quorl_ds_entry_t) * n);
                list = std::move(bigger);
                cap = grown;
            }
            list[n++] = quorl_ds_entry_t{seq, false, false};
        }
        if (sealed) list[i].sealed = true;
        if (open) list[i].open = true;
    }
    // Insertion sort keeps it simple; directories are listed in any order.
    for (uint32_t i = 1; i < n; ++i) {
        // Each entry is shifted back past the larger seqs before it. Seqs are unique after
        // folding, so the resulting order is fully determined.
        const quorl_ds_entry_t e = list[i];
        uint32_t j = i;
        while (j > 0 && list[j - 1].seq > e.seq) {
            list[j] = list[j - 1];
            --j;
        }
        list[j] = e;
    }
    *out = std::move(list);
    *count = n;
    return QUORL_OK;
}
