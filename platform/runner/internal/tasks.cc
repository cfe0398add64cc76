#include "runner/internal/tasks.h"

#include <system_error>
#include <thread>

namespace runner::internal {

base::Error Tasks::Run(const std::function<void()>& body) {
  std::thread thread;
  try {
    thread = std::thread(std::cref(body));  // by reference: it is joined before body goes away
  } catch (const std::system_error& e) {
    return base::Error::New(std::string("cannot start a task thread: ") + e.what());
  }
  thread.join();
  return {};
}

}  // namespace runner::internal
