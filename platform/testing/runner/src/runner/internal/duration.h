// runner/internal/duration.h: durations as the command line writes them.
//
//   auto [timeout, err] = ParseDuration("1m30s");  // 90 s
//   FormatDuration(std::chrono::milliseconds(200));   // "200ms"
//   FormatDuration(std::chrono::minutes(10));         // "10m0s"
//
// A duration is "0", or one or more decimal numbers, each with an optional
// fraction and a unit: "200ms", "1.5s", "10m", "1h", "2h45m". Units are ns, us (or
// µs), ms, s, m and h. Negative durations and durations beyond what int64
// nanoseconds hold (about 292 years) are errors. The error is a short phrase meant
// to follow the option's name ("unknown unit \"x\"").
//
// FormatDuration writes the shortest such text that reads back as the same
// duration: "0s", "750µs", "1.5s", "1h0m0s".
//
// Internal to the runner.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace runner::internal {

base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

std::string FormatDuration(std::chrono::nanoseconds duration);

}  // namespace runner::internal
