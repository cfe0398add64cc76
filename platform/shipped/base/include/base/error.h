// base/error.h: the error value that fallible operations return beside their result.
//
// An empty Error means success. A non-empty one carries a message for people; it is
// never thrown. Operations that produce a value return Result<T>, which reads well
// with structured bindings:
//
//   auto [text, err] = json::Marshal(record);
//   if (err) return err;
//
// Both are [[nodiscard]]: a call whose error is dropped draws a warning.
//
// Printed with verbs ("%v", "%+v", "%s") an Error shows its message.
#pragma once

#include <string>
#include <utility>

// The layer lives inside namespace hushval: the installed libhushval.a carries
// what the verb layer uses of it. Code in this repository calls it base::.
namespace hushval::base {

class [[nodiscard]] Error {
 public:
  // The empty error: success.
  Error() = default;

  // A failure with the given message. An empty message still counts as a failure.
  static Error New(std::string message) { return Error(std::move(message)); }

  // True when this is a failure.
  explicit operator bool() const noexcept { return failed_; }

  const std::string& Message() const noexcept { return message_; }

  // Printing hook: the message, or "<nil>" for success.
  std::string ToString() const { return failed_ ? message_ : "<nil>"; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  explicit Error(std::string message) : message_(std::move(message)), failed_(true) {}

  std::string message_;
  bool failed_ = false;
};

// A value and the error of the operation that produced it. When `err` is set,
// `value` is unspecified (usually default-constructed) and must not be used.
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error err;
};

}  // namespace hushval::base

namespace base = hushval::base;
