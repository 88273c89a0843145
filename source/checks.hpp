// Internal-error checks that stay in release builds, where assert() is compiled out.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <source_location>

// Reports the failed condition the way assert() does and aborts.
inline void check_condition(bool ok, const char *condition,
                            std::source_location where = std::source_location::current())
{
  if (ok)
    return;
  fprintf(stderr, "%s:%u: %s: Assertion `%s' failed.\n", where.file_name(),
          static_cast<unsigned>(where.line()), where.function_name(), condition);
  abort();
}
