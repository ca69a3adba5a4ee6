// Writes the seed corpus of every fuzz target from real written files:
//   gen_corpus OUT_DIR   -> OUT_DIR/<target>/<seed>
// The file target gets whole images (empty, one block, several blocks of
// mixed codecs, and their version-1 and version-2 forms); the block and
// decoder targets get frames and payloads cut out of them, in each target's
// input layout; the round-trip and store targets get a few operation strings.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "codec/entropy.h"
#include "images.h"
#include "query/query.h"
#include "reader/reader.h"

namespace fs = std::filesystem;
using images::bytes;

namespace {

// Directory that every seed goes under; main sets it before any seed is written.
fs::path out_dir;
// Next seed number for each target name. main sums the counts at the end to report the total
// number of seeds.
std::map<std::string, int> seeds;

// Writes b to OUT_DIR/target/seed-N and creates the directory if needed. N counts from 0 for each
// target in call order, so a second run into the same directory overwrites the same names.
void save(const std::string &target, const bytes &b) {
    const fs::path dir = out_dir / target;
    fs::create_directories(dir);
    // Post-increment, so a target's first seed is seed-0.
    const int n = seeds[target]++;
    std::ofstream f(dir / ("seed-" + std::to_string(n)), std::ios::binary);
    f.write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
}

// Little-endian field writers for the targets' input layouts.
struct fields {
    // The input built so far; each writer appends to it and returns *this so calls chain.
    bytes b;
    fields &u8(uint8_t v) { return b.push_back(v), *this; }
    fields &u16(uint16_t v) { return raw(v, 2); }
    fields &u32(uint32_t v) { return raw(v, 4); }
    fields &u64(uint64_t v) { return raw(v, 8); }
    // Writes the double's bit pattern (via f64_bits) as eight little-endian bytes.
    fields &f64(double d) { return raw(f64_bits(d), 8); }
    // Writes the low n bytes of v, least significant first: u16(0x1234) appends 0x34, then 0x12.
    fields &raw(uint64_t v, int n) {
        for (int i = 0; i < n; ++i) b.push_back(uint8_t(v >> (8 * i)));
        return *this;
    }
    fields &append(const uint8_t *p, size_t n) { return b.insert(b.end(), p, p + n), *this; }
};

// The frames and payloads of every block of a version-3 image.
void cut(const bytes &img) {
    const images::layout l = images::layout_of(img);
    // Byte 6 of the image holds its version. The coded layout also counts as compact on the next
    // line.
    const bool coded = img[6] == QUORL_VERSION_COMPACT_CODED;
    const bool compact = img[6] == QUORL_VERSION_COMPACT || coded;
    for (size_t j = 0; j < l.num_blocks; ++j) {
        const uint64_t off = images::block_offset(img, l, j);
        const uint32_t size = images::block_size(img, l, j);
        // Block j's index entry: the row count is at byte 12 and the lo and hi values are at bytes
        // 16 and 24.
        const uint8_t *e = img.data() + l.index_at + j * l.entry;
        const uint32_t rows = load_u32_le(e + 12);
        const int64_t lo = load_i64_le(e + 16), hi = load_i64_le(e + 24);
        fields blk;
        // Block target input: column count minus one, a layout flag (0xC0 coded, 0x80 compact, 0
        // otherwise), rows, lo and hi.
        blk.u8(uint8_t(l.num_cols - 1))
            .u8(coded     ? 0xC0
                : compact ? 0x80
                          : 0)
            .u32(rows)
            .u64(uint64_t(lo))
            .u64(uint64_t(hi));
        // Adds a window a third in from each end, then fixed trailing fields, then the block
        // bytes. For lo=1000 and hi=1690 the step is 230, giving 1230 and 1460.
        blk.u64(uint64_t(lo + (hi - lo) / 3)).u64(uint64_t(hi - (hi - lo) / 3)).f64(1.0).u8(5);
        save("block", blk.append(img.data() + off, size).b);

        // The timestamp section, in the decoder target's arbitrary-input mode.
        // A coded-layout block's columns are cut from it as the loader expands it.
        quorl_buf<uint8_t> expanded;
        uint64_t expanded_size = size;
        // The block seed is already saved here. A coded block that fails to expand is skipped for
        // its timestamp and column seeds. expanded_size stays the on-disk size for uncoded blocks.
        if (coded && quorl_block_expand(img.data() + off, size, l.num_cols, nullptr, &expanded,
                                        &expanded_size) != QUORL_OK)
            continue;
        quorl_block_view_t v{};
        v.data = coded ? expanded.get() : img.data() + off;
        v.size = expanded_size;
        v.rows = rows;
        // Timestamp section as read here: T at offset 24, M 16-byte records from offset 30, then a
        // u32 S, then S bytes from 34+16M.
        const uint32_t T = load_u32_le(v.data + 24);
        const uint16_t M = load_u16_le(v.data + 28);
        const uint32_t S = load_u32_le(v.data + 30 + 16 * M);
        fields ts;
        // The row fields are narrowed to u32, u16 and u8 as the decoder target's layout takes
        // them; rows/2 and M are truncated when too large.
        ts.u8(compact ? 2 : 0).u32(rows).u32(rows / 3).u16(uint16_t(rows / 2)).u8(uint8_t(M));
        ts.append(v.data + 30, 16 * size_t(M)).append(v.data + 34 + 16 * M, S);
        save("timestamps", ts.b);

        // Each column's payload, for its codec's target.
        uint64_t at = QUORL_BLOCK_FIXED + T;
        // Columns follow the fixed block part plus the T-byte timestamp section. Each column is:
        // codec u8, P u32, P payload bytes, A u32, A aux bytes. With P=100 and A=20, the next
        // column starts 129 bytes later.
        for (uint32_t k = 0; k < l.num_cols; ++k) {
            const uint8_t codec = v.data[at];
            const uint32_t P = load_u32_le(v.data + at + 1);
            const uint8_t *payload = v.data + at + 5;
            const uint32_t A = load_u32_le(payload + P);
            const uint8_t *aux = payload + P + 4;
            at += 9 + uint64_t(P) + A;
            fields f;
            switch (codec) {
                case QUORL_CODEC_RAW:
                    // Rows are truncated to u16 for the decoder targets' row field.
                    save("raw", f.u8(0).u16(uint16_t(rows)).append(payload, P).b);
                    break;
                case QUORL_CODEC_DICT:
                    save("dictionary", f.u8(0).u16(uint16_t(rows)).append(payload, P).b);
                    break;
                case QUORL_CODEC_DECIMAL:
                    save("decimal", f.u8(0).u16(uint16_t(rows)).append(payload, P).b);
                    break;
                case QUORL_CODEC_QUANT8:
                case QUORL_CODEC_QUANT16:
                    save("quant", f.u8(0).u8(codec).u16(uint16_t(rows)).append(payload, P).b);
                    break;
                case QUORL_CODEC_LINEAR:
                case QUORL_CODEC_CHEBYSHEV: {
                    // Two model seeds. Mode 0 decodes the aux bytes as a residual stream. Mode 1
                    // walks the payload's segment records over rows rows/4 to rows-2, with kind 1
                    // for Chebyshev. When rows is below 2, rows-2 wraps to a large u32.
                    save("model", f.u8(0).u16(uint16_t(rows)).append(aux, A).b);
                    fields g;
                    g.u8(1).u8(codec == QUORL_CODEC_CHEBYSHEV).u32(rows / 4).u32(rows - 2);
                    save("model", g.append(payload, P).b);
                    break;
                }
                // Other codecs get no payload seed.
                default: break;
            }
        }
    }
}

// Hand-built inputs for the decoder targets, followed by payloads from the packed and entropy
// encoders over three value shapes.
void value_seeds() {
    fields raw, dict, dec, quant, model;
    raw.u8(1);
    dict.u8(1).u8(4).u16(4096).f64(1.5).f64(-2.0).f64(NAN).f64(0.0);
    dec.u8(1).u8(2).u8(0).u16(4096);
    quant.u8(1).u8(1).u16(4096);
    // Model mode 2: epsilon 0.01, cubic kind 2, which the target maps to a limit of 65535.
    model.u8(2).f64(0.01).u8(2);
    for (uint32_t i = 0; i < 200; ++i) {
        raw.f64(images::noise(i));
        dict.u8(uint8_t(i / 9));
        // Signed values from -3000 (i=0) to 4363 (i=199), stored as two's complement.
        dec.u32(uint32_t(int32_t(i * 37) - 3000));
        quant.f64(images::noise(i));
        // The target reads one step byte after shape 0, four bytes after shape 1, and nothing
        // after shape 3. So the byte written after a shape-3 row is read as the next shape.
        model.u8(uint8_t(i % 31 == 0 ? 1 : i % 17 == 0 ? 0 : 3)).u8(uint8_t(i * 5));
    }
    save("raw", raw.b);
    save("dictionary", dict.b);
    save("decimal", dec.b);
    save("quant", quant.b);
    save("model", model.b);

    // The packed codecs: a payload of each in both of its modes, and
    // round-trip inputs.
    std::vector<double> walk(600), steps(600), noise(600);
    double q = 1000.0;
    for (uint32_t i = 0; i < 600; ++i) {
        // The change is 0.01 times ((i*7 % 11) - 5), so it stays within ±0.05. The walk is rounded
        // to cents.
        q += 0.01 * double(int(i * 7 % 11) - 5);
        walk[i] = std::round(q * 100.0) / 100.0;
        // Runs of 100 equal values cycling through 0..4.
        steps[i] = double(i / 100 % 5);
        noise[i] = images::noise(i);
    }
    // One scratch buffer shared by every encoder call. Each encoder returns the length written,
    // and a zero length saves nothing.
    bytes payload(16 * 600 + 1024);
    const auto packed = [&](uint16_t rows, size_t len) {
        if (len) save("packed", fields{}.u8(0).u16(rows).append(payload.data(), len).b);
    };
    for (const auto *v : {&walk, &steps, &noise}) {
        // Each encoder runs over all 600 values and over a shorter prefix with its flag set. The
        // rows field matches the count encoded.
        packed(600,
               quorl_packed_decimal_encode(v->data(), 600, false, payload.data(), payload.size()));
        packed(200,
               quorl_packed_decimal_encode(v->data(), 200, true, payload.data(), payload.size()));
        packed(600,
               quorl_packed_dict_encode(v->data(), 600, false, payload.data(), payload.size()));
        packed(64, quorl_packed_dict_encode(v->data(), 64, true, payload.data(), payload.size()));
        packed(600,
               quorl_packed_quant_encode(v->data(), 600, 0.01, payload.data(), payload.size()));
        fields rt;
        // Round-trip seed in mode 1: fixed header fields, then all 600 values.
        rt.u8(1).u16(8192).f64(0.01);
        for (double x : *v) rt.f64(x);
        save("packed", rt.b);
    }

    // The entropy codecs: a payload of each, and round-trip inputs.
    const auto coded = [&](uint16_t rows, size_t len) {
        // Same framing as packed, saved under the entropy target.
        if (len) save("entropy", fields{}.u8(0).u16(rows).append(payload.data(), len).b);
    };
    for (const auto *v : {&walk, &steps, &noise}) {
        coded(600,
              quorl_coded_decimal_encode(v->data(), 600, false, payload.data(), payload.size()));
        coded(200,
              quorl_coded_decimal_encode(v->data(), 200, true, payload.data(), payload.size()));
        coded(600,
              quorl_predicted_quant_encode(v->data(), 600, 0.01, payload.data(), payload.size()));
        coded(600, quorl_coded_float_encode(v->data(), 600, payload.data(), payload.size()));
        fields rt;
        rt.u8(1).u16(16384).f64(0.001);
        for (double x : *v) rt.f64(x);
        save("entropy", rt.b);
    }

    fields ts;
    // Mode-1 section of 600 rows. Each later row is either flag 0 with a one-byte delta of 1..5,
    // or, every 100th row, flag 1 with a u64 jump of -5000 in two's complement. Four u64 fields
    // close the section.
    ts.u8(1).u16(600).u64(1700000000000ull);
    for (uint32_t i = 1; i < 600; ++i) {
        if (i % 100 == 0)
            ts.u8(1).u64(uint64_t(-5000));
        else
            ts.u8(0).u8(uint8_t(i % 5 + 1));
    }
    ts.u64(1700000000100ull).u64(1700000000900ull).u64(3).u64(401);
    save("timestamps", ts.b);
    // Changing only the mode byte reuses the same body.
    ts.b[0] = 3;  // the same rows in a compact section (packed deltas)
    save("timestamps", ts.b);
    fields regular;  // a compact section of evenly spaced rows with one gap
    // 2000 rows ten apart, except row 1200, which carries a jump of 77777.
    regular.u8(3).u16(2000).u64(1700000000000ull);
    for (uint32_t i = 1; i < 2000; ++i) {
        if (i == 1200)
            regular.u8(1).u64(77777);
        else
            regular.u8(0).u8(10);
    }
    regular.u64(1700000000000ull + 12000).u64(1700000000000ull + 19999).u64(5).u64(1999);
    save("timestamps", regular.b);
}

void operation_seeds() {
    // Round trip: columns, epsilon, skip mask, rows, t0, step kind, per column
    // shape and epsilon kind, seed, range.
    const uint8_t shapes[][4] = {{0, 1, 2, 3}, {4, 5, 6, 7}, {1, 4, 3, 2}};
    for (int k = 0; k < 3; ++k) {
        fields r;
        // k varies the inputs: epsilon 0.5 only for k=1, skip mask 4 only for k=2, and 300 rows
        // for k=0 versus 4200 otherwise.
        r.u8(3).f64(k == 1 ? 0.5 : 0.0).u8(k == 2 ? 4 : 0).u16(k == 0 ? 300 : 4200);
        r.u64(uint64_t(1000 * k + 1)).u8(uint8_t(k));
        for (int c = 0; c < 4; ++c) r.u8(shapes[k][c]).u8(uint8_t(c + k));
        r.u64(0x1234567ull * (k + 1)).u64(17).u64(uint64_t(250 + k));
        save("roundtrip", r.b);
    }
    // Store: columns, tier kind, cold file, epsilon, then operations.
    const uint8_t ops[][12] = {{0, 0x11, 2, 3, 0x12, 4, 2, 5, 2, 6, 10, 2},
                               {0, 0x40, 2, 1, 3, 0x80, 4, 0, 0x20, 2, 5, 2}};
    for (int k = 0; k < 2; ++k) {
        fields s;
        s.u8(uint8_t(k + 1)).u8(uint8_t(k ? 1 : 0x13)).u8(1).f64(k ? 0.25 : 0.0);
        // Each of the twelve operation bytes is followed by a u16 argument: 1500 for k=0, 2400 for
        // k=1.
        for (uint8_t op : ops[k]) s.u8(op).u16(uint16_t(1500 + 900 * k));
        save("store", s.b);
    }
}

// Recovery gets images whose index is gone or torn, cut at a few places; the
// dataset target gets logs a real dataset writer left: a checkpoint with
// records, and one with blocks.
void recovery_seeds(const bytes &img) {
    // Images shorter than 80 bytes get no recovery seeds. The last eight bytes hold the index
    // offset.
    if (img.size() < 80) return;
    const uint64_t index_at = load_u64_le(img.data() + img.size() - 8);
    // Cuts at the index start, 7 bytes before it, 13 bytes after it, and halfway. Any cut at 0 or
    // past the end is dropped, including index_at-7 when it wraps below zero.
    for (const uint64_t cut : {index_at, index_at - 7, index_at + 13, index_at / 2})
        if (cut > 0 && cut < img.size())
            save("recover", bytes(img.begin(), img.begin() + long(cut)));
}

void log_seeds() {
    const fs::path dir = out_dir / "dataset-work";
    const char *names[2] = {"a", "b"};
    // Both column types are zero-initialised.
    const quorl_coltype_t types[2] = {};
    for (const uint64_t rows : {300ull, 9000ull}) {
        // Each row count starts from an empty directory.
        fs::remove_all(dir);
        quorl_dataset_t ds =
            quorl_dataset_create(dir.c_str(), names, types, 2, nullptr, nullptr, nullptr);
        // If creation fails, no log seeds are written and the work directory is left in place.
        if (!ds) return;
        for (uint64_t i = 0; i < rows; i += 100) {
            std::vector<int64_t> ts(100);
            std::vector<double> v(200);
            for (size_t k = 0; k < 100; ++k) {
                // Timestamps 60000 plus the row number rise across batches. Values are interleaved
                // by row: a = row*0.5 and b = row%4.
                ts[k] = 60000 + int64_t(i + k);
                v[2 * k] = double(i + k) * 0.5;
                v[2 * k + 1] = double((i + k) % 4);
            }
            quorl_dataset_add_rows(ds, ts.data(), v.data(), 100, 2, nullptr);
            quorl_dataset_commit(ds);
        }
        // The log is read while the dataset is still open, after the last commit. The manifest is
        // read only after the close.
        std::ifstream f(dir / "quorl.log", std::ios::binary);
        save("dataset",
             bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>()));
        quorl_dataset_close(ds);
        std::ifstream m(dir / "quorl.manifest", std::ios::binary);
        save("manifest",
             bytes((std::istreambuf_iterator<char>(m)), std::istreambuf_iterator<char>()));
    }
    fs::remove_all(dir);
}

}  // namespace

int main(int argc, char **argv) {
    // Any argument count other than one output directory exits with 2.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
        return 2;
    }
    out_dir = argv[1];
    const bytes imgs[] = {images::empty_file(), images::one_block(), images::mixed_blocks(),
                          images::compact_blocks(), images::compact_blocks(QUORL_COMPACT_FILE)};
    for (const bytes &img : imgs) {
        // write returns an empty image on any writer failure, so generation stops with status 1.
        // The zero-row image is still non-empty.
        if (img.empty()) {
            std::fprintf(stderr, "gen_corpus: an image could not be written\n");
            return 1;
        }
        // The file target gets the image in versions 3, 2 and 1. verify gets versions 3 and 1.
        // Cutting and recovery see only the version-3 form that layout_of assumes.
        save("file", img);
        save("file", images::downgrade(img, 2));
        save("file", images::downgrade(img, 1));
        save("verify", img);
        save("verify", images::downgrade(img, 1));
        cut(img);
        recovery_seeds(img);
    }
    // The time record of a compact header: read by every parse.
    const bytes timed = images::timed_compact();
    if (timed.empty()) {
        std::fprintf(stderr, "gen_corpus: an image could not be written\n");
        return 1;
    }
    // The timed image goes only to file and verify, not through cut.
    save("file", timed);
    save("verify", timed);
    // Seed numbers continue per target across these calls, so for example the timestamps seeds
    // from cut come before those from value_seeds.
    log_seeds();
    value_seeds();
    operation_seeds();
    int total = 0;
    for (const auto &s : seeds) total += s.second;
    std::printf("gen_corpus: %d seeds for %zu targets in %s\n", total, seeds.size(), argv[1]);
    return 0;
}
