// Links hushval built from source inside another project, with nothing else: exits
// 0 only if every rendering shows the mask and the explicit conversion gives the
// held text back.
#include <hushval/opaque.h>

#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

int main() {
  const hushval::String s(std::string("s3cr3t"));
  std::ostringstream streamed;
  streamed << s;
  const auto [text, err] = s.MarshalText();

  struct Case {
    std::string_view what;
    std::string got;
    std::string_view want;
  };
  const Case cases[] = {
      {"ostream", streamed.str(), "[REDACTED]"},
      {"ToString", s.ToString(), "[REDACTED]"},
      {"SourceString", s.SourceString(), "\"[REDACTED]\""},
      {"MarshalText", std::string(text.begin(), text.end()), "[REDACTED]"},
      {"MarshalText error", err ? err.message() : "", ""},
      {"explicit conversion", static_cast<std::string>(s), "s3cr3t"},
  };
  int failed = 0;
  for (const Case& c : cases) {
    if (c.got == c.want) continue;
    std::cerr << c.what << ": got '" << c.got << "', want '" << c.want << "'\n";
    ++failed;
  }
  return failed == 0 ? 0 : 1;
}
