// The per-thread last-error text: what the most recent failing call on this
// thread was doing and why it failed.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "io/io.h"

namespace {
thread_local char last_error[512];
// What an inner step found (a block that failed to load, a format rule
// broken), kept until the public call that fails with it words the message.
thread_local char detail[256];
}  // namespace

void quorl_error_detail(const char *fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(detail, sizeof detail, fmt, ap);
    va_end(ap);
}

void quorl_error_detail_clear() noexcept { detail[0] = '\0'; }

bool quorl_error_has_detail() noexcept { return detail[0] != '\0'; }

void quorl_error_set(const char *fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(last_error, sizeof last_error, fmt, ap);
    va_end(ap);
}

void quorl_error_os(const char *op, const char *path, int errnum) noexcept {
    char text[256];
    const char *why = errnum ? std::strerror(errnum) : "unknown reason";
    std::snprintf(text, sizeof text, "%s", why);  // strerror's buffer may be reused
    quorl_error_set("%s %s: %s", op, path ? path : "(null)", text);
}

quorl_status_t quorl_error_status(quorl_status_t st, const char *op, const char *what) noexcept {
    if (st == QUORL_OK) return st;
    if (detail[0])
        quorl_error_set("%s%s%s: %s", op, what && *what ? " " : "", what ? what : "", detail);
    else
        quorl_error_set("%s%s%s: %s", op, what && *what ? " " : "", what ? what : "",
                        quorl_status_str(st));
    detail[0] = '\0';
    return st;
}

extern "C" const char *quorl_last_error(void) { return last_error; }
