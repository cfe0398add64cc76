/*
 * Turns a JSON tree into text, with nlohmann writing scalars, names and compact documents, and
 * IndentedWriter laying out non-empty containers by recursion. Both entry points turn an exception
 * into an error value, so half-written text never gets out.
 */
#include "json/write.h"

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

namespace json {
namespace {

// -1 selects the one-line form and false keeps non-ASCII text unescaped. Under the library's
// default handler a bad UTF-8 byte would throw.
std::string Dump(const Value& v) { return v.dump(-1, ' ', false, Value::error_handler_t::replace); }

class IndentedWriter {
 public:
  IndentedWriter(std::string_view prefix, std::string_view indent) : prefix_(prefix), indent_(indent) {}

  // `depth` is that of the line on which `v` starts. For [7] at depth 0 the item goes on a line at
  // depth 1 and the bracket returns to depth 0.
  void Write(const Value& v, std::size_t depth) {
    if (v.is_object() && !v.empty()) {
      out_ += '{';
      bool first = true;
      for (const auto& [name, member] : v.get_ref<const Value::object_t&>()) {
        StartItem(first, depth + 1);
        // A name goes through Dump as a string value, so it gets the same quoting and escaping.
        out_ += Dump(Value(name));
        out_ += ": ";
        Write(member, depth + 1);
      }
      NewLine(depth);
      out_ += '}';
    } else if (v.is_array() && !v.empty()) {
      out_ += '[';
      bool first = true;
      for (const Value& element : v.get_ref<const Value::array_t&>()) {
        StartItem(first, depth + 1);
        Write(element, depth + 1);
      }
      NewLine(depth);
      out_ += ']';
    } else {
      out_ += Dump(v);  // scalars and the empty "{}" / "[]"
    }
  }

  std::string Take() { return std::move(out_); }

 private:
  void StartItem(bool& first, std::size_t depth) {
    if (!first) out_ += ',';
    first = false;
    NewLine(depth);
  }

  void NewLine(std::size_t depth) {
    out_ += '\n';
    out_ += prefix_;
    for (std::size_t i = 0; i < depth; ++i) out_ += indent_;
  }

  // Both are views, so the caller's text must outlive the writer.
  std::string_view prefix_;
  std::string_view indent_;
  std::string out_;
};

}  // namespace

base::Result<std::string> WriteCompact(const Value& tree) {
  try {
    return {Dump(tree), {}};
  } catch (...) {
    return {{}, base::Error::New("json: cannot write the document")};
  }
}

base::Result<std::string> WriteIndented(const Value& tree, std::string_view prefix, std::string_view indent) {
  try {
    IndentedWriter writer(prefix, indent);
    writer.Write(tree, 0);
    return {writer.Take(), {}};
  } catch (...) {
    return {{}, base::Error::New("json: cannot write the document")};
  }
}

}  // namespace json
