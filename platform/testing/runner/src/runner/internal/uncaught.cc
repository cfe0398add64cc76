#include "runner/internal/uncaught.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string_view>
#include <typeinfo>

namespace runner::internal {
namespace {

std::string Demangle(const char* mangled) {
  int status = 0;
  const std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                         &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

}  // namespace

std::string DescribeCurrentException() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "no exception";
  std::string text = Demangle(type->name());
  try {
    throw;
  } catch (const std::exception& e) {
    const char* what = e.what();  // null from a careless override
    text += ": ";
    text += what != nullptr ? what : "(null)";
  } catch (const char* message) {
    text += ": ";
    text += message != nullptr ? message : "(null)";
  } catch (const std::string& message) {
    text += ": " + message;
  } catch (...) {
    // A type with no message of its own: its name says what there is to say.
  }
  return text;
}

}  // namespace runner::internal
