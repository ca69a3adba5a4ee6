// The library's version, from the VERSION file at the top of the tree: both
// builds (CMake and the Python module) pass it in as QUORL_VERSION_STRING.
#include "quorl.h"

#ifndef QUORL_VERSION_STRING
#error "QUORL_VERSION_STRING is set by the build from the VERSION file"
#endif

extern "C" const char *quorl_version(void) { return QUORL_VERSION_STRING; }
