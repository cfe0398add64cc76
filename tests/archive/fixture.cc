// One symbol of each kind that symbols.sh must report, beside kinds it must leave
// alone.
#include <algorithm>
#include <string>
#include <string_view>

// Reported: a function in another namespace, a variable in the global one, a
// template instantiated there and an inline variable of another namespace.
namespace verb {
std::string Format(std::string_view text) { return std::string(text); }
}  // namespace verb

int counter = 0;

template <class T>
T Twice(T v) {
  return v + v;
}
template int Twice<int>(int);

namespace base {
inline int shared = 1;
}  // namespace base

// Left alone: names in namespace hushval (a class with its typeinfo and vtable, a
// function-local static with its guard), a standard library function they use, and
// what is local to this file.
namespace hushval {

struct Hook {
  virtual ~Hook();
  virtual int Value() const { return counter; }
};
Hook::~Hook() = default;

inline int& Calls() {
  static int calls = counter;
  return calls;
}

int* shared = &base::shared;
const int& (*min)(const int&, const int&) = &std::min<int>;

namespace {
int Hidden() { return ++Calls(); }
}  // namespace
int Visible() { return Hidden(); }

}  // namespace hushval
