// runner/source_location.h: the source position of a call, on every compiler we use.
//
//   void Check(bool ok, runner::SourceLocation where = runner::SourceLocation::current()) {
//     if (!ok) std::printf("%s:%u: failed\n", where.file_name(), where.line());
//   }
//
// SourceLocation is std::source_location wherever the standard library offers it, so
// either name may be passed where the other is expected. clang 14 with libstdc++ 12
// has no std::source_location (the library needs a builtin that compiler lacks);
// there SourceLocation is a stand-in with the same members, made from the builtins
// clang does have. Code meant to build with clang 14 names runner::SourceLocation.
#pragma once

#include <source_location>

namespace runner {

#if defined(__cpp_lib_source_location)

using SourceLocation = std::source_location;

#else

class SourceLocation {
 public:
  // The defaults are evaluated where current() is called, which is the point.
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          const char* function = __builtin_FUNCTION(), unsigned line = __builtin_LINE(),
                                          unsigned column = __builtin_COLUMN()) noexcept {
    SourceLocation where;
    where.file_ = file;
    where.function_ = function;
    where.line_ = line;
    where.column_ = column;
    return where;
  }

  constexpr SourceLocation() noexcept = default;

  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr unsigned line() const noexcept { return line_; }
  constexpr unsigned column() const noexcept { return column_; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  unsigned line_ = 0;
  unsigned column_ = 0;
};

#endif

}  // namespace runner
