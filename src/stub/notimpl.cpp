// Entry points whose implementation has not landed yet.
#include "quorl.h"

extern "C" {
#define NI return QUORL_ERR_NOTIMPL
}
