// Built from hushval.pc alone, with no other library linked: every rendering, the
// source-literal one included, comes from the hushval archive itself.
#include <hushval/opaque.h>

#include <iostream>
#include <sstream>
#include <string>

int main() {
  const hushval::String s(std::string("s3cr3t"));
  std::ostringstream streamed;
  streamed << s;
  const auto [text, err] = s.MarshalText();
  const bool ok = streamed.str() == "[REDACTED]" && s.SourceString() == "\"[REDACTED]\"" && !err &&
                  std::string(text.begin(), text.end()) == "[REDACTED]" && static_cast<std::string>(s) == "s3cr3t";
  if (!ok) std::cerr << "a rendering through hushval.pc is wrong\n";
  return ok ? 0 : 1;
}
