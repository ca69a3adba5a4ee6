// Batch store push, until the store lands.
#include "quorl.h"

extern "C" quorl_status_t quorl_store_push_rows(quorl_store_t, const int64_t *, const double *,
                                                size_t, size_t, size_t *) {
    return QUORL_ERR_NOTIMPL;
}
