// Status texts: fixed strings owned by the library.
#include "quorl.h"

// The switch runs on the int value, so a number that matches no listed status still reaches the
// default text instead of leaving the function without a return.
extern "C" const char *quorl_status_str(quorl_status_t status) {
    switch (static_cast<int>(status)) {
        case QUORL_OK: return "OK";
        case QUORL_ERR_IO: return "I/O error";
        case QUORL_ERR_FORMAT: return "format error";
        case QUORL_ERR_MEMORY: return "out of memory";
        case QUORL_ERR_PARAM: return "invalid parameter";
        case QUORL_ERR_CODEC: return "codec error";
        case QUORL_ERR_QUERY: return "query error";
        case QUORL_ERR_NOTFOUND: return "not found";
        case QUORL_ERR_NOTIMPL: return "not implemented";
        case QUORL_ERR_CORRUPT: return "data corruption (CRC mismatch)";
        case QUORL_ERR_VERSION: return "unsupported format version";
        // Any value not listed above gets this text, so the result is never null.
        default: return "unknown error";
    }
}
