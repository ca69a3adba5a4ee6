// The merged loader: several block loaders read as one, their blocks listed
// one part after another. The store joins its cold file and warm tier through
// it, and a dataset its segments and the rows of its log.
#include "reader/reader.h"

namespace {

quorl_merged_loader_t *merged_of(void *ctx) { return static_cast<quorl_merged_loader_t *>(ctx); }

// The part holding global block i, and i within it; false past the end.
bool locate(const quorl_merged_loader_t *m, uint32_t i, uint32_t *part, uint32_t *local) {
    for (uint32_t p = 0; p < m->num_parts; ++p) {
        if (i < m->starts[p + 1]) {
            *part = p;
            *local = i - m->starts[p];
            return true;
        }
    }
    return false;
}

quorl_status_t merged_get_ref(void *ctx, uint32_t i, quorl_block_ref_t *out) {
    const quorl_merged_loader_t *m = merged_of(ctx);
    uint32_t p, j;
    if (!locate(m, i, &p, &j)) return QUORL_ERR_NOTFOUND;
    return m->parts[p]->get_ref(m->parts[p]->ctx, j, out);
}

quorl_status_t merged_load(void *ctx, uint32_t i, const uint8_t **bytes, uint32_t *size) {
    const quorl_merged_loader_t *m = merged_of(ctx);
    uint32_t p, j;
    if (!locate(m, i, &p, &j)) return QUORL_ERR_NOTFOUND;
    return m->parts[p]->load(m->parts[p]->ctx, j, bytes, size);
}

void merged_release(void *ctx, uint32_t i, const uint8_t *bytes) {
    const quorl_merged_loader_t *m = merged_of(ctx);
    uint32_t p, j;
    if (locate(m, i, &p, &j)) m->parts[p]->release(m->parts[p]->ctx, j, bytes);
}

quorl_status_t merged_get_stats(void *ctx, uint32_t i, uint32_t k, quorl_block_stats_t *out) {
    const quorl_merged_loader_t *m = merged_of(ctx);
    uint32_t p, j;
    if (!locate(m, i, &p, &j)) return QUORL_ERR_NOTFOUND;
    const quorl_block_loader_t *L = m->parts[p];
    return L->get_stats ? L->get_stats(L->ctx, j, k, out) : QUORL_ERR_NOTFOUND;
}

bool merged_get_moments(void *ctx, uint32_t i, uint32_t k, quorl_block_moments_t *out) {
    const quorl_merged_loader_t *m = merged_of(ctx);
    uint32_t p, j;
    if (!locate(m, i, &p, &j)) return false;
    const quorl_block_loader_t *L = m->parts[p];
    return L->get_moments && L->get_moments(L->ctx, j, k, out);
}

void merged_put_moments(void *ctx, uint32_t i, uint32_t k, const quorl_block_moments_t &mo) {
    const quorl_merged_loader_t *m = merged_of(ctx);
    uint32_t p, j;
    if (!locate(m, i, &p, &j)) return;
    const quorl_block_loader_t *L = m->parts[p];
    if (L->put_moments) L->put_moments(L->ctx, j, k, mo);
}

// A part's run, numbered as the merged loader numbers blocks; a run reaching
// past the blocks the part shows is none.
quorl_status_t merged_get_run(void *ctx, uint32_t i, uint32_t k, quorl_block_run_t *out) {
    const quorl_merged_loader_t *m = merged_of(ctx);
    uint32_t p, j;
    if (!locate(m, i, &p, &j)) return QUORL_ERR_NOTFOUND;
    const quorl_block_loader_t *L = m->parts[p];
    if (!L->get_run) return QUORL_ERR_NOTFOUND;
    if (auto st = L->get_run(L->ctx, j, k, out)) return st;
    if (out->end <= j || out->end > m->starts[p + 1] - m->starts[p]) return QUORL_ERR_NOTFOUND;
    out->end += m->starts[p];
    return QUORL_OK;
}

// The union of what each part narrows to; the whole part where it cannot.
void merged_select(void *ctx, int64_t t0, int64_t t1, uint32_t *first, uint32_t *end) {
    const quorl_merged_loader_t *m = merged_of(ctx);
    uint32_t lo = m->starts[m->num_parts], hi = 0;
    for (uint32_t p = 0; p < m->num_parts; ++p) {
        const quorl_block_loader_t *L = m->parts[p];
        uint32_t a = 0, b = L->num_blocks;
        if (L->select) L->select(L->ctx, t0, t1, &a, &b);
        if (a >= b) continue;
        if (m->starts[p] + a < lo) lo = m->starts[p] + a;
        if (m->starts[p] + b > hi) hi = m->starts[p] + b;
    }
    *first = lo < hi ? lo : 0;
    *end = lo < hi ? hi : 0;
}

}  // namespace

void quorl_merged_setup(quorl_merged_loader_t *m, quorl_block_loader_t *const *parts,
                        uint32_t num_parts, const quorl_column_desc_t *columns, uint32_t num_cols,
                        double epsilon) {
    quorl_block_loader_t &L = m->loader;
    const uint32_t n = num_parts < QUORL_MERGED_MAX_PARTS ? num_parts : QUORL_MERGED_MAX_PARTS;
    m->num_parts = 0;
    m->starts[0] = 0;
    L.total_rows = 0;
    for (uint32_t p = 0; p < n; ++p) {
        if (!parts[p]) continue;
        const uint32_t at = m->starts[m->num_parts];
        // Block numbers are 32-bit: a part that would not fit shows only its
        // first blocks (no source that large can be held in practice).
        const uint32_t room = UINT32_MAX - at;
        const uint32_t blocks = parts[p]->num_blocks < room ? parts[p]->num_blocks : room;
        m->parts[m->num_parts] = parts[p];
        m->starts[m->num_parts + 1] = at + blocks;
        m->num_parts += 1;
        L.total_rows += parts[p]->total_rows;
    }
    L.ctx = m;
    L.num_blocks = m->starts[m->num_parts];
    L.num_cols = num_cols;
    L.epsilon = epsilon;
    L.columns = columns;
    L.get_ref = merged_get_ref;
    L.load = merged_load;
    L.release = merged_release;
    L.get_stats = merged_get_stats;  // a part without statistics: NOTFOUND for its blocks
    L.get_moments = merged_get_moments;
    L.put_moments = merged_put_moments;
    L.select = merged_select;
    L.get_run = merged_get_run;
}
