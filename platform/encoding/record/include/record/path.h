// record/path.h: where a value sits inside a document, for error messages.
//
// Encoders and decoders keep one Path while they walk a value and open a scope for
// each step down; the scope's end steps back up.
//
//   record::Path path;
//   auto field = path.Member("Censored");
//   auto item = path.Index(2);
//   path.String();  // ".Censored[2]"
//
// The notation: "." for the whole document, ".Name" for a record field, "[2]" for a
// list element and "{#1}" for a map entry, counted from zero in the map's order. Map
// keys are data, so a path never repeats them: an error message must not carry text
// that might be secret.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace record {

class Path {
 public:
  // Steps back to where the path stood when the scope was opened.
  class [[nodiscard]] Scope {
   public:
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope() { path_.text_.resize(size_); }

   private:
    friend class Path;
    Scope(Path& path, std::size_t size) : path_(path), size_(size) {}

    Path& path_;
    std::size_t size_;
  };

  Scope Member(std::string_view name) { return Step(".", name, ""); }
  Scope Index(std::size_t index) { return Step("[", std::to_string(index), "]"); }
  Scope Entry(std::size_t position) { return Step("{#", std::to_string(position), "}"); }

  std::string String() const { return text_.empty() ? std::string(".") : text_; }

 private:
  Scope Step(std::string_view open, std::string_view label, std::string_view close) {
    const std::size_t size = text_.size();
    text_.append(open).append(label).append(close);
    return Scope(*this, size);
  }

  std::string text_;
};

}  // namespace record
