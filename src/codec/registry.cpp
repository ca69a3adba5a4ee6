// The list of block codecs: one line per codec, naming the entry its own
// file defines (codec/registry.h says what an entry answers).
#include <array>

#include "codec/registry.h"

// The order is the order in which the compact search tries the codecs (the
// earlier wins on equal sizes): exact forms before lossy ones, raw last.
#define QUORL_CODEC_LIST(X) \
    X(packed_dictionary)    \
    X(dictionary)           \
    X(coded_decimal)        \
    X(packed_decimal)       \
    X(decimal)              \
    X(coded_float)          \
    X(packed_quant)         \
    X(predicted_quant)      \
    X(quant8)               \
    X(quant16)              \
    X(linear)               \
    X(chebyshev)            \
    X(raw)

#define QUORL_CODEC_DECLARE(name) extern const quorl_codec_ops_t quorl_codec_entry_##name;
#define QUORL_CODEC_ADDRESS(name) &quorl_codec_entry_##name,

QUORL_CODEC_LIST(QUORL_CODEC_DECLARE)

namespace {
constexpr const quorl_codec_ops_t *CODECS[] = {QUORL_CODEC_LIST(QUORL_CODEC_ADDRESS)};
}  // namespace

// Asked for every block a query loads: one array read, the array filled
// from the list on first use.
const quorl_codec_ops_t *quorl_codec_ops(uint8_t codec) {
    static const std::array<const quorl_codec_ops_t *, 256> by_id = [] {
        std::array<const quorl_codec_ops_t *, 256> t{};
        for (const quorl_codec_ops_t *o : CODECS) t[o->codec] = o;
        return t;
    }();
    return by_id[codec];
}

std::span<const quorl_codec_ops_t *const> quorl_codec_all() { return CODECS; }

extern "C" const char *quorl_codec_name(uint8_t codec) {
    const quorl_codec_ops_t *o = quorl_codec_ops(codec);
    return o ? o->name : nullptr;
}

bool quorl_codec_rows(uint8_t codec, bytes_view payload, uint32_t rows, bool exact, double *out,
                      uint32_t *segments) {
    *segments = 0;
    const quorl_codec_ops_t *o = quorl_codec_ops(codec);
    if (!o) return false;
    if (o->model_decode) return o->model_decode(payload, rows, out, segments);
    return o->decode && o->decode(payload, rows, out, exact);
}

uint64_t quorl_codec_estimate(uint32_t codec, uint64_t segments, uint64_t rows) {
    const quorl_codec_ops_t *o = codec <= UINT8_MAX ? quorl_codec_ops(uint8_t(codec)) : nullptr;
    const uint64_t e = !o                ? 4 * rows
                       : o->segment_size ? o->segment_size * segments
                                         : o->row_bytes * rows;
    return 48 + e;
}
