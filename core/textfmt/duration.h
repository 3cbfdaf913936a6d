// The text form of durations: "1h30m0s" and back.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/errors/error.h"

namespace om::fmt {

using Duration = std::chrono::nanoseconds;

// "1h30m0s", "1.5ms", "0s": hours and minutes when present, seconds with up to nine fraction
// digits; below one second the largest fitting unit of ms, µs and ns.
std::string FormatDuration(Duration d);

// Optional sign, then numbers with optional fractions each followed by a unit (ns, us, µs, μs, ms,
// s, m, h); a bare "0" is zero. Errors: `time: invalid duration "x"`, `time: missing unit in
// duration "x"`, `time: unknown unit "u" in duration "x"`, the texts quoted by QuoteBytes.
Result<Duration> ParseDuration(std::string_view text);

}  // namespace om::fmt
