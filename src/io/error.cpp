// The per-thread record of the most recent failing call: its reason (what the
// call was doing and why it failed) and its status, both cleared on entry to
// every public call.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "io/io.h"

namespace {
thread_local char last_error[512];
thread_local quorl_status_t last_status = QUORL_OK;
// What an inner step found (a block that failed to load, a format rule
// broken), kept until the public call that fails with it words the message.
thread_local char detail[256];
// Public calls in progress on this thread (a store opening a writer is two).
thread_local unsigned depth = 0;

void set_text(const char *fmt, va_list ap) noexcept {
    std::vsnprintf(last_error, sizeof last_error, fmt, ap);
}
}  // namespace

quorl_api_call::quorl_api_call() noexcept {
    if (depth++ == 0) {
        last_error[0] = '\0';
        detail[0] = '\0';
        last_status = QUORL_OK;
    }
}

quorl_api_call::~quorl_api_call() { --depth; }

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
    set_text(fmt, ap);
    va_end(ap);
}

quorl_status_t quorl_error_fail(quorl_status_t st, const char *fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    set_text(fmt, ap);
    va_end(ap);
    return quorl_error_record(st);
}

quorl_status_t quorl_error_record(quorl_status_t st) noexcept {
    if (st != QUORL_OK) last_status = st;
    return st;
}

void quorl_error_os(const char *op, const char *path, int errnum) noexcept {
    char text[256];
    const char *why = errnum ? std::strerror(errnum) : "unknown reason";
    std::snprintf(text, sizeof text, "%s", why);  // strerror's buffer may be reused
    quorl_error_fail(QUORL_ERR_IO, "%s %s: %s", op, path ? path : "(null)", text);
}

quorl_status_t quorl_error_status(quorl_status_t st, const char *op, const char *what) noexcept {
    if (st == QUORL_OK) return st;
    const char *sep = what && *what ? " " : "";
    const char *name = what ? what : "";
    if (detail[0]) {
        quorl_error_set("%s%s%s: %s", op, sep, name, detail);
    } else if (last_error[0]) {
        // An inner step of this call has said why (the operating system's
        // words: "Too many open files"); keep them behind what the call was.
        char inner[sizeof last_error];
        std::memcpy(inner, last_error, sizeof inner);
        quorl_error_set("%s%s%s: %s", op, sep, name, inner);
    } else {
        quorl_error_set("%s%s%s: %s", op, sep, name, quorl_status_str(st));
    }
    detail[0] = '\0';
    return quorl_error_record(st);
}

extern "C" const char *quorl_last_error(void) { return last_error; }

extern "C" quorl_status_t quorl_last_status(void) { return last_status; }
