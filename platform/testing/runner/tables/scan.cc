#include "scan.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>

namespace runner::tables {
namespace {

// ---- Tokens ----

enum class Kind { kIdentifier, kPunctuator, kLiteral };

struct Token {
  Kind kind;
  std::string_view text;
  int line;
};

bool IsIdentifierStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_'; }
bool IsIdentifierChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Splits C++ source into identifiers, punctuators ("::" is one) and literals,
// dropping comments and preprocessor lines. Good enough to find definitions at
// namespace scope; it does not check that the source is valid.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view text) : text_(text) {}

  base::Result<std::vector<Token>> Run() {
    std::vector<Token> tokens;
    bool line_start = true;  // only blanks so far on this line
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '\n') {
        ++line_;
        ++pos_;
        line_start = true;
        continue;
      }
      if (std::isspace(static_cast<unsigned char>(c)) != 0) {
        ++pos_;
        continue;
      }
      if (c == '#' && line_start) {
        if (base::Error err = Directive()) return {{}, err};
        continue;
      }
      if (Excluded()) {  // a group the compiler never sees: not even its literals count
        SkipPast("\n", /*keep_end=*/true);
        continue;
      }
      line_start = false;
      if (Starts("//")) {
        SkipPast("\n", /*keep_end=*/true);
        continue;
      }
      if (Starts("/*")) {
        if (!SkipPast("*/", false)) return Fail("a comment that does not end");
        continue;
      }
      const std::size_t start = pos_;
      const int line = line_;
      if (IsIdentifierStart(c)) {
        while (pos_ < text_.size() && IsIdentifierChar(text_[pos_])) ++pos_;
        // An encoding prefix or R makes the identifier part of a literal.
        if (pos_ < text_.size() && (text_[pos_] == '"' || text_[pos_] == '\'') && IsLiteralPrefix(start)) {
          if (base::Error err = SkipLiteral(text_[pos_ - 1] == 'R')) return {{}, err};
          tokens.push_back({Kind::kLiteral, text_.substr(start, pos_ - start), line});
          continue;
        }
        tokens.push_back({Kind::kIdentifier, text_.substr(start, pos_ - start), line});
        continue;
      }
      if (std::isdigit(static_cast<unsigned char>(c)) != 0 ||
          (c == '.' && pos_ + 1 < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_ + 1])) != 0)) {
        SkipNumber();
        tokens.push_back({Kind::kLiteral, text_.substr(start, pos_ - start), line});
        continue;
      }
      if (c == '"' || c == '\'') {
        if (base::Error err = SkipLiteral(false)) return {{}, err};
        tokens.push_back({Kind::kLiteral, text_.substr(start, pos_ - start), line});
        continue;
      }
      pos_ += Starts("::") ? 2 : 1;
      tokens.push_back({Kind::kPunctuator, text_.substr(start, pos_ - start), line});
    }
    if (!groups_.empty()) {
      return {{}, base::Error::New(std::to_string(groups_.back().line) + ": an #if without its #endif")};
    }
    return {std::move(tokens), {}};
  }

 private:
  // One #if ... #endif whose condition is a literal 0 or 1 (true, false): only its
  // chosen branch is compiled. Any other condition cannot be told here, and all of
  // its branches count.
  struct Group {
    int line;            // of its #if
    bool known = false;  // every condition so far was a literal
    bool active = true;  // the branch being read is compiled (as far as is known)
    bool taken = false;  // a known branch before this one was compiled
    bool in_else = false;
  };

  bool Excluded() const {
    return std::any_of(groups_.begin(), groups_.end(), [](const Group& g) { return g.known && !g.active; });
  }

  // 1 or 0 for a literal condition, -1 for any other.
  static int Literal(std::string_view condition) {
    while (condition.size() >= 2 && condition.front() == '(' && condition.back() == ')') {
      condition = Trimmed(condition.substr(1, condition.size() - 2));
    }
    if (condition == "0" || condition == "false") return 0;
    if (condition == "1" || condition == "true") return 1;
    return -1;
  }

  static std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0) text.remove_suffix(1);
    return text;
  }

  // A preprocessor line: the conditionals are followed, the rest is skipped.
  base::Error Directive() {
    const int line = line_;
    const std::string text = ReadDirective();
    std::string_view rest = Trimmed(std::string_view(text).substr(1));  // after the "#"
    std::size_t name_end = 0;
    while (name_end < rest.size() && IsIdentifierChar(rest[name_end])) ++name_end;
    const std::string_view name = rest.substr(0, name_end);
    const std::string_view condition = Trimmed(rest.substr(name_end));
    const auto fail = [line](std::string_view what) {
      return base::Error::New(std::to_string(line) + ": " + std::string(what));
    };
    if (name == "if" || name == "ifdef" || name == "ifndef") {
      const int value = name == "if" ? Literal(condition) : -1;
      groups_.push_back({line, value >= 0, value != 0, value == 1});
    } else if (name == "elif" || name == "elifdef" || name == "elifndef" || name == "else") {
      if (groups_.empty()) return fail("an #" + std::string(name) + " without its #if");
      Group& group = groups_.back();
      if (group.in_else) return fail("an #" + std::string(name) + " after its #else");
      group.in_else = name == "else";
      const int value = name == "else" ? 1 : name == "elif" ? Literal(condition) : -1;
      if (!group.known) {
        group.active = true;
      } else if (group.taken) {
        group.active = false;
      } else {
        group.known = value >= 0;
        group.active = value != 0;
        group.taken = value == 1;
      }
    } else if (name == "endif") {
      if (groups_.empty()) return fail("an #endif without its #if");
      groups_.pop_back();
    }
    return {};
  }

  bool Starts(std::string_view s) const { return text_.substr(pos_, s.size()) == s; }

  base::Result<std::vector<Token>> Fail(std::string_view what) const {
    return {{}, base::Error::New(std::to_string(line_) + ": " + std::string(what))};
  }

  // Moves past the next `end`, counting lines; false when there is none.
  bool SkipPast(std::string_view end, bool keep_end) {
    const std::size_t found = text_.find(end, pos_);
    const std::size_t stop = found == std::string_view::npos ? text_.size() : found + (keep_end ? 0 : end.size());
    line_ += static_cast<int>(std::count(text_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                         text_.begin() + static_cast<std::ptrdiff_t>(stop), '\n'));
    pos_ = stop;
    return found != std::string_view::npos;
  }

  // A preprocessor line with its continuations, its comments left out.
  std::string ReadDirective() {
    std::string text;
    while (pos_ < text_.size() && text_[pos_] != '\n') {
      if (Starts("\\\n")) {
        pos_ += 2;
        ++line_;
      } else if (Starts("/*")) {
        SkipPast("*/", false);
        text += ' ';
      } else if (Starts("//")) {
        SkipPast("\n", /*keep_end=*/true);
      } else {
        text += text_[pos_++];
      }
    }
    return text;
  }

  bool IsLiteralPrefix(std::size_t start) const {
    const std::string_view word = text_.substr(start, pos_ - start);
    for (std::string_view prefix : {"R", "u8", "u", "U", "L", "u8R", "uR", "UR", "LR"}) {
      if (word == prefix) return true;
    }
    return false;
  }

  // A string or character literal starting at pos_ (the quote), with its escapes.
  base::Error SkipLiteral(bool raw) {
    const char quote = text_[pos_++];
    if (raw) {
      const std::size_t open = text_.find('(', pos_);
      if (open == std::string_view::npos) return base::Error::New(std::to_string(line_) + ": a raw string without (");
      const std::string end = ")" + std::string(text_.substr(pos_, open - pos_)) + "\"";
      pos_ = open + 1;
      if (!SkipPast(end, false)) return base::Error::New(std::to_string(line_) + ": a raw string that does not end");
      return {};
    }
    while (pos_ < text_.size() && text_[pos_] != quote) {
      if (text_[pos_] == '\n') return base::Error::New(std::to_string(line_) + ": a literal that does not end");
      pos_ += text_[pos_] == '\\' ? 2 : 1;
    }
    if (pos_ >= text_.size()) return base::Error::New(std::to_string(line_) + ": a literal that does not end");
    ++pos_;
    return {};
  }

  // A number, digit separators and exponent signs included (1'000, 0x1p-3).
  void SkipNumber() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      const char before = text_[pos_ - 1];
      const bool sign = (c == '+' || c == '-') && (before == 'e' || before == 'E' || before == 'p' || before == 'P');
      if (!IsIdentifierChar(c) && c != '.' && c != '\'' && !sign) break;
      ++pos_;
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  int line_ = 1;
  std::vector<Group> groups_;  // the open #if groups, innermost last
};

// ---- Definitions at namespace scope ----

bool HasRegistrableSuffix(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return false;
  return name.size() == prefix.size() || std::islower(static_cast<unsigned char>(name[prefix.size()])) == 0;
}

// TestMain is the name of the test-main hook, never a test.
bool IsTestName(std::string_view name) { return HasRegistrableSuffix(name, "Test") && name != "TestMain"; }
bool IsExampleName(std::string_view name) { return HasRegistrableSuffix(name, "Example"); }

bool Is(const Token& token, std::string_view text) { return token.kind != Kind::kLiteral && token.text == text; }

// What a "{" at namespace scope opens.
enum class Block { kNamespace, kLinkage, kOther };

// One open brace at namespace scope or inside one.
struct Scope {
  Block block;
  std::string name;  // a namespace's name; "" when unnamed
};

class Scanner {
 public:
  Scanner(std::string_view file, std::vector<Token> tokens) : file_(file), tokens_(std::move(tokens)) {}

  base::Result<FileScan> Run() {
    std::size_t statement = 0;  // first token of the statement being read at namespace scope
    for (std::size_t i = 0; i < tokens_.size(); ++i) {
      const Token& token = tokens_[i];
      if (Is(token, ";")) {
        if (base::Error err = Declaration(statement, i)) return {{}, err};
        statement = i + 1;
      } else if (Is(token, "{")) {
        const Block block = Opens(statement, i);
        if (block == Block::kOther) {
          const std::optional<Head> head = FunctionHead(statement, i);
          const bool function = head.has_value();
          if (function) {
            if (base::Error err = Function(*head)) return {{}, err};
          }
          i = MatchingBrace(i);
          if (i == tokens_.size()) return Fail(token.line, "a \"{\" that is never closed");
          // A function body ends its definition; a class or an initializer is
          // followed by the rest of its declaration.
          if (function) statement = i + 1;
          continue;
        }
        scopes_.push_back({block, block == Block::kNamespace ? NamespaceName(statement, i) : ""});
        statement = i + 1;
      } else if (Is(token, "}")) {
        if (scopes_.empty()) return Fail(token.line, "a \"}\" without its \"{\"");
        scopes_.pop_back();
        statement = i + 1;
      }
    }
    if (!scopes_.empty()) return Fail(tokens_.back().line, "a namespace that is never closed");
    return {std::move(found_), {}};
  }

 private:
  base::Result<FileScan> Fail(int line, std::string_view what) const {
    return {{}, base::Error::New(std::string(file_) + ":" + std::to_string(line) + ": " + std::string(what))};
  }
  base::Error Error(int line, std::string_view what) const { return Fail(line, what).err; }

  // What the "{" at `open` opens, read backwards from it: a statement may begin with
  // what came before (the rest of a constructor's initializers, say).
  Block Opens(std::size_t begin, std::size_t open) const {
    if (open - begin >= 2 && Is(tokens_[open - 2], "extern") && tokens_[open - 1].kind == Kind::kLiteral) {
      return Block::kLinkage;
    }
    return NamespaceKeyword(begin, open) ? Block::kNamespace : Block::kOther;
  }

  // Where "namespace" is in `namespace a::inline b {` before `open`.
  std::optional<std::size_t> NamespaceKeyword(std::size_t begin, std::size_t open) const {
    for (std::size_t i = open; i > begin; --i) {
      const Token& token = tokens_[i - 1];
      if (Is(token, "namespace")) return i - 1;
      if (token.kind != Kind::kIdentifier && !Is(token, "::")) return std::nullopt;
    }
    return std::nullopt;
  }

  std::string NamespaceName(std::size_t begin, std::size_t open) const {
    std::string name;
    for (std::size_t i = *NamespaceKeyword(begin, open) + 1; i < open; ++i) {
      if (!Is(tokens_[i], "inline")) name += tokens_[i].text;
    }
    return name;
  }

  std::size_t MatchingBrace(std::size_t open) const {
    int depth = 0;
    for (std::size_t i = open; i < tokens_.size(); ++i) {
      if (Is(tokens_[i], "{")) ++depth;
      if (Is(tokens_[i], "}") && --depth == 0) return i;
    }
    return tokens_.size();
  }

  // The named namespaces around the current position, or nothing when one of them
  // is unnamed (or the position is not at namespace scope at all).
  std::optional<std::string> Qualification() const {
    std::string scope;
    for (const Scope& s : scopes_) {
      if (s.block == Block::kLinkage) continue;
      if (s.name.empty()) return std::nullopt;
      if (!scope.empty()) scope += "::";
      scope += s.name;
    }
    return scope;
  }

  // The parts of `[specifiers] name(parameters) [qualifiers] [-> type] {`, read
  // backwards from the "{".
  struct Head {
    std::size_t specifiers;  // the first token of the return type and specifiers
    std::size_t name;
    std::size_t close;  // the ")" of the parameters
    bool returns_void;
  };

  static bool IsTypeToken(const Token& token) {
    return token.kind == Kind::kIdentifier || Is(token, "::") || Is(token, "<") || Is(token, ">") || Is(token, "*") ||
           Is(token, "&") || Is(token, ",");
  }

  std::optional<Head> FunctionHead(std::size_t begin, std::size_t open) const {
    std::size_t close = open;
    // A trailing return type: "-" ">" and a type.
    std::optional<std::size_t> arrow;
    for (std::size_t i = open; i > begin + 1 && IsTypeToken(tokens_[i - 1]); --i) {
      if (Is(tokens_[i - 1], ">") && Is(tokens_[i - 2], "-")) {
        arrow = i - 2;
        break;
      }
    }
    if (arrow) close = *arrow;
    while (close > begin && tokens_[close - 1].kind == Kind::kIdentifier) --close;  // noexcept, const, ...
    if (close == begin || !Is(tokens_[close - 1], ")")) return std::nullopt;
    --close;
    std::size_t paren = close;  // its "("
    for (int depth = 0;; --paren) {
      if (Is(tokens_[paren], ")")) ++depth;
      if (Is(tokens_[paren], "(") && --depth == 0) break;
      if (paren == begin) return std::nullopt;
    }
    if (paren == begin || tokens_[paren - 1].kind != Kind::kIdentifier) return std::nullopt;
    Head head{paren - 1, paren - 1, close, false};
    // The specifiers: back to whatever ends the declaration before (an attribute's
    // brackets belong to them).
    while (head.specifiers > begin &&
           (IsTypeToken(tokens_[head.specifiers - 1]) || Is(tokens_[head.specifiers - 1], "[") ||
            Is(tokens_[head.specifiers - 1], "]"))) {
      --head.specifiers;
    }
    const bool typed = head.name > head.specifiers;
    if (arrow) {  // auto name(...) -> void
      head.returns_void = typed && Is(tokens_[head.name - 1], "auto") && *arrow + 3 == open &&
                          Is(tokens_[*arrow + 2], "void");
    } else {
      head.returns_void = typed && Is(tokens_[head.name - 1], "void");
    }
    return head;
  }

  // A function definition at namespace scope: a test or an example, or neither.
  base::Error Function(const Head& head) {
    const Token& name = tokens_[head.name];
    const bool test = IsTestName(name.text);
    if (!test && !IsExampleName(name.text)) return {};
    if (head.name > head.specifiers && Is(tokens_[head.name - 1], "::")) return {};  // a member or a qualified name
    const std::string what = std::string(name.text);
    const bool fits = ParametersFit(test, head.name + 2, head.close);
    if (!head.returns_void) {
      // A function named as a test that takes a test handle is meant as one; an
      // example's name is also a fine name for a function that makes an example.
      if (!test || !fits) return {};
      return Error(name.line, what + " does not return void: write it void " + what +
                                  "(runner::T& t), or give a function that is no test a name not starting with Test");
    }
    for (std::size_t i = head.specifiers; i < head.name; ++i) {
      if (Is(tokens_[i], "static") || Is(tokens_[i], "inline") || Is(tokens_[i], "template") ||
          Is(tokens_[i], "constexpr")) {
        return Error(name.line, what + " is " + std::string(tokens_[i].text) +
                                    ": the entry can call only a plain function defined in its file");
      }
    }
    if (!fits) {
      return Error(name.line,
                   what + " has the wrong parameters: write it void " + what + (test ? "(runner::T& t)" : "()"));
    }
    const std::optional<std::string> scope = Qualification();
    if (!scope) {
      return Error(name.line, what + " is in an unnamed namespace, where the entry cannot call it");
    }
    (test ? found_.tests : found_.examples).push_back({*scope, what, std::string(file_), name.line, true});
    return {};
  }

  // (runner::T& [name]) for a test, () or (void) for an example; attributes such as
  // [[maybe_unused]] aside.
  bool ParametersFit(bool test, std::size_t first, std::size_t close) const {
    std::vector<std::string_view> words;
    int brackets = 0;
    for (std::size_t i = first; i < close; ++i) {
      if (Is(tokens_[i], "[")) ++brackets;
      if (brackets == 0) words.push_back(tokens_[i].text);
      if (Is(tokens_[i], "]") && brackets > 0) --brackets;
    }
    if (!words.empty() && words.front() == "::") words.erase(words.begin());
    if (!test) return words.empty() || (words.size() == 1 && words[0] == "void");
    if (words.size() == 5 && tokens_[close - 1].kind == Kind::kIdentifier) words.pop_back();
    return words == std::vector<std::string_view>{"runner", "::", "T", "&"};
  }

  // A declaration ending in ";" at namespace scope: an output constant, or nothing.
  base::Error Declaration(std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const Token& name = tokens_[i];
      if (name.kind != Kind::kIdentifier || !name.text.ends_with("_output") || !IsExampleName(name.text)) continue;
      // Declared here, not used: a type (or its last part) comes right before the name.
      const bool declarator = i > begin && (tokens_[i - 1].kind == Kind::kIdentifier || Is(tokens_[i - 1], ">") ||
                                            Is(tokens_[i - 1], "*") || Is(tokens_[i - 1], "&"));
      if (!declarator) continue;
      const bool defined = i + 1 < end && (Is(tokens_[i + 1], "=") || Is(tokens_[i + 1], "{"));
      const bool declared = i + 1 == end;
      if (!defined && !declared) continue;
      const std::string what = std::string(name.text);
      bool external = false;
      for (std::size_t j = begin; j < i; ++j) external = external || Is(tokens_[j], "extern");
      const bool string_view = i >= begin + 3 && Is(tokens_[i - 1], "string_view") && Is(tokens_[i - 2], "::") &&
                               Is(tokens_[i - 3], "std");
      if (!string_view) return Error(name.line, what + " must be a std::string_view");
      const std::optional<std::string> scope = Qualification();
      if (!scope) return Error(name.line, what + " is in an unnamed namespace, where the entry cannot read it");
      if (declared) {
        if (external) declared_.push_back(*scope + "::" + what);
        return {};
      }
      external = external || std::find(declared_.begin(), declared_.end(), *scope + "::" + what) != declared_.end();
      if (!external) {
        return Error(name.line, what + " is not extern: write extern const std::string_view " + what +
                                    ", so that the entry can read it");
      }
      found_.outputs.push_back({*scope, what, std::string(file_), name.line, true});
      return {};
    }
    return {};
  }

  std::string_view file_;
  std::vector<Token> tokens_;
  std::vector<Scope> scopes_;
  std::vector<std::string> declared_;  // "scope::name" of extern declarations seen so far
  FileScan found_;
};

std::string Qualified(const Found& f) { return f.scope.empty() ? f.name : f.scope + "::" + f.name; }

std::string Where(const Found& f) { return f.file + ":" + std::to_string(f.line); }

// Declarations grouped by namespace, in the order the namespaces first appear.
class Declarations {
 public:
  void Add(const std::string& scope, std::string line) {
    auto it = std::find_if(groups_.begin(), groups_.end(), [&](const auto& g) { return g.first == scope; });
    if (it == groups_.end()) it = groups_.insert(groups_.end(), {scope, {}});
    it->second.push_back(std::move(line));
  }

  std::string Text() const {
    std::string text;
    for (const auto& [scope, lines] : groups_) {
      if (!scope.empty()) text += "namespace " + scope + " {\n";
      for (const std::string& line : lines) text += line + "\n";
      if (!scope.empty()) text += "}  // namespace " + scope + "\n";
      text += "\n";
    }
    return text;
  }

 private:
  std::vector<std::pair<std::string, std::vector<std::string>>> groups_;
};

std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

base::Result<FileScan> Scan(std::string_view file, std::string_view text) {
  auto [tokens, err] = Tokenizer(text).Run();
  if (err) return {{}, base::Error::New(std::string(file) + ":" + err.Message())};
  return Scanner(file, std::move(tokens)).Run();
}

base::Result<Tables> Assemble(const std::vector<FileScan>& files) {
  Tables tables;
  std::map<std::string, const Found*> names;  // every registered name: the runner reports them unqualified
  const auto add = [&names](const Found& f) -> base::Error {
    const auto [it, inserted] = names.emplace(f.name, &f);
    if (inserted) return {};
    return base::Error::New(Where(f) + ": " + f.name + " is defined twice; the other is at " + Where(*it->second));
  };
  for (const FileScan& file : files) {
    for (const Found& test : file.tests) {
      if (base::Error err = add(test)) return {{}, err};
      tables.tests.push_back(test);
    }
  }
  for (const FileScan& file : files) {
    for (const Found& function : file.examples) {
      if (base::Error err = add(function)) return {{}, err};
      const Found* ordered = nullptr;
      const Found* unordered = nullptr;
      for (const Found& output : file.outputs) {
        if (output.scope != function.scope) continue;
        if (output.name == function.name + "_output") ordered = &output;
        if (output.name == function.name + "_unordered_output") unordered = &output;
      }
      if (ordered != nullptr && unordered != nullptr) {
        return {{},
                base::Error::New(Where(*unordered) + ": " + function.name +
                                 " has two expected outputs; the other is at " + Where(*ordered))};
      }
      if (ordered == nullptr && unordered == nullptr) {
        return {{},
                base::Error::New(Where(function) + ": " + function.name +
                                 " has no expected output: define extern const std::string_view " + function.name +
                                 "_output (or " + function.name + "_unordered_output) beside it")};
      }
      tables.examples.push_back({function, (ordered != nullptr ? ordered : unordered)->name, unordered != nullptr});
    }
  }
  return {std::move(tables), {}};
}

std::string Header(const Tables& tables) {
  Declarations declarations;
  for (const Found& test : tables.tests) declarations.Add(test.scope, "void " + test.name + "(runner::T& t);");
  for (const Example& example : tables.examples) {
    declarations.Add(example.function.scope, "void " + example.function.name + "();");
    declarations.Add(example.function.scope, "extern const std::string_view " + example.output + ";");
  }

  std::string text =
      "// The test program's registration tables, generated by runner_tables from the\n"
      "// test sources: edit those, not this file.\n"
      "#pragma once\n\n"
      "#include <array>\n#include <string_view>\n\n#include \"runner/runner.h\"\n\n";
  text += declarations.Text();
  text += "namespace {\n\n";
  text += "constexpr std::array<runner::TestEntry, " + std::to_string(tables.tests.size()) + "> tests = {{\n";
  for (const Found& test : tables.tests) {
    text += "    {" + Quoted(test.name) + ", " + Qualified(test) + "},  // " + Where(test) + "\n";
  }
  text += "}};\n\n";
  text += "constexpr std::array<runner::BenchmarkEntry, 0> benchmarks = {};\n";
  text += "constexpr std::array<runner::FuzzEntry, 0> fuzz_targets = {};\n\n";
  text += "const std::array<runner::ExampleEntry, " + std::to_string(tables.examples.size()) + "> examples = {{\n";
  for (const Example& example : tables.examples) {
    const Found& f = example.function;
    const std::string output = f.scope.empty() ? example.output : f.scope + "::" + example.output;
    text += "    {" + Quoted(f.name) + ", " + Qualified(f) + ", " + output + ", " +
            (example.unordered ? "true" : "false") + "},  // " + Where(f) + "\n";
  }
  text += "}};\n\n";
  text += "}  // namespace\n";
  return text;
}

}  // namespace runner::tables
