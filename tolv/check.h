// Always-on invariant checks: they stay in Release builds, name the file and
// line, and stop the process.
#pragma once

[[noreturn]] void tolv_assert_fail(const char* expr, const char* file, int line);

#define TOLV_ASSERT(expr) \
    ((expr) ? (void)0 : tolv_assert_fail(#expr, __FILE__, __LINE__))
