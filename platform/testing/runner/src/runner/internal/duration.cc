#include "runner/internal/duration.h"

#include <cstdint>
#include <limits>

#include "verb/verb.h"

namespace runner::internal {
namespace {

using std::chrono::nanoseconds;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

struct Unit {
  std::string_view name;
  std::int64_t nanoseconds;
};

constexpr Unit kUnits[] = {
    {"ns", 1},          {"us", 1'000},        {"\u00b5s", 1'000},  // micro sign
    {"\u03bcs", 1'000},                                            // Greek small letter mu
    {"ms", 1'000'000},  {"s", 1'000'000'000}, {"m", 60'000'000'000}, {"h", 3'600'000'000'000},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

base::Result<nanoseconds> Fail(std::string why) { return {{}, base::Error::New(std::move(why))}; }

// The digits at the front of `text`, taken off it.
std::string_view TakeDigits(std::string_view& text) {
  std::size_t n = 0;
  while (n < text.size() && IsDigit(text[n])) ++n;
  const std::string_view digits = text.substr(0, n);
  text.remove_prefix(n);
  return digits;
}

// The unit name at the front of `text`: everything up to the next number.
std::string_view TakeUnit(std::string_view& text) {
  std::size_t n = 0;
  while (n < text.size() && text[n] != '.' && !IsDigit(text[n])) ++n;
  const std::string_view unit = text.substr(0, n);
  text.remove_prefix(n);
  return unit;
}

// The digits after the point as a fraction of one, e.g. "25" -> 0.25.
double Fraction(std::string_view digits) {
  double fraction = 0;
  double scale = 1;
  for (char c : digits) {
    scale /= 10;
    fraction += (c - '0') * scale;
  }
  return fraction;
}

// "5", or "25" with the fraction written to nine places and its trailing zeros dropped.
std::string WithFraction(std::int64_t whole, std::int64_t billionths, int places) {
  std::string text = std::to_string(whole);
  if (billionths == 0) return text;
  std::string digits = std::to_string(billionths);
  digits.insert(0, static_cast<std::size_t>(places) - digits.size(), '0');
  digits.erase(digits.find_last_not_of('0') + 1);
  return text + "." + digits;
}

}  // namespace

base::Result<nanoseconds> ParseDuration(std::string_view text) {
  std::string_view rest = text;
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (!rest.empty() && rest.front() == '-') return Fail("negative duration");
  if (rest == "0") return {nanoseconds(0), {}};
  if (rest.empty()) return Fail("not a duration (write it as 200ms, 1.5s, 10m or 1h)");

  std::int64_t total = 0;
  while (!rest.empty()) {
    const std::string_view whole = TakeDigits(rest);
    std::string_view fraction;
    if (!rest.empty() && rest.front() == '.') {
      rest.remove_prefix(1);
      fraction = TakeDigits(rest);
    }
    if (whole.empty() && fraction.empty()) return Fail("not a duration (write it as 200ms, 1.5s, 10m or 1h)");
    const std::string_view unit_name = TakeUnit(rest);
    if (unit_name.empty()) return Fail("missing unit (ns, us, ms, s, m or h)");
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (u.name == unit_name) unit = &u;
    }
    if (unit == nullptr) return Fail("unknown unit " + verb::Quote(unit_name) + " (ns, us, ms, s, m or h)");

    std::int64_t value = 0;
    for (char c : whole) {
      if (value > (kMax - (c - '0')) / 10) return Fail("duration too large");
      value = value * 10 + (c - '0');
    }
    if (value > kMax / unit->nanoseconds) return Fail("duration too large");
    value *= unit->nanoseconds;
    // The fraction adds less than one unit; double keeps nanoseconds exact up to
    // about 104 days, far beyond any fraction written by hand.
    const auto part = static_cast<std::int64_t>(Fraction(fraction) * static_cast<double>(unit->nanoseconds));
    if (value > kMax - part || total > kMax - value - part) return Fail("duration too large");
    total += value + part;
  }
  return {nanoseconds(total), {}};
}

std::string FormatDuration(nanoseconds duration) {
  const std::int64_t ns = duration.count();
  if (ns == 0) return "0s";
  const std::string sign = ns < 0 ? "-" : "";
  // Every int64 but the most negative has a magnitude that fits.
  const std::uint64_t magnitude = ns < 0 ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  const auto n = static_cast<std::int64_t>(magnitude > static_cast<std::uint64_t>(kMax) ? kMax : magnitude);

  if (n < 1'000) return sign + std::to_string(n) + "ns";
  if (n < 1'000'000) return sign + WithFraction(n / 1'000, n % 1'000, 3) + "\u00b5s";
  if (n < 1'000'000'000) return sign + WithFraction(n / 1'000'000, n % 1'000'000, 6) + "ms";

  const std::int64_t hours = n / 3'600'000'000'000;
  const std::int64_t minutes = n / 60'000'000'000 % 60;
  const std::int64_t in_minute = n % 60'000'000'000;
  std::string text = sign;
  if (hours > 0) text += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) text += std::to_string(minutes) + "m";
  return text + WithFraction(in_minute / 1'000'000'000, in_minute % 1'000'000'000, 9) + "s";
}

}  // namespace runner::internal
