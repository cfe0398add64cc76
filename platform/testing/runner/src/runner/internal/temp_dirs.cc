/*
 * Makes a fresh directory for a test and numbered ones inside it, and removes the whole tree
 * again. MakeTempRoot comes first, since MakeNumberedDir makes only the last level of its path and
 * fails when the root is missing. Nothing is remembered between calls: the caller keeps the root's
 * path and picks the numbers.
 */
#include "runner/internal/temp_dirs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

namespace runner::internal {
namespace {

// Works byte by byte, so a character of two UTF-8 bytes becomes two underscores.
std::string NamePart(std::string_view test_name) {
  constexpr std::size_t kMaxBytes = 64;
  constexpr std::string_view kKept = "-_.+=@,";
  std::string part;
  for (char c : test_name.substr(0, kMaxBytes)) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    part += alnum || kKept.find(c) != std::string_view::npos ? c : '_';
  }
  return part;
}

base::Error SystemError(std::string_view what, const std::string& path, int error) {
  return base::Error::New(std::string(what) + " " + path + ": " + std::strerror(error));
}

}  // namespace

base::Result<std::string> MakeTempRoot(std::string_view test_name) {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string path = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  if (path.back() != '/') path += '/';
  path += NamePart(test_name) + "XXXXXX";
  // mkdtemp overwrites the six X in place and so needs a writable, null-terminated copy; `path`
  // keeps the pattern for the error text.
  std::vector<char> buffer(path.begin(), path.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) return {{}, SystemError("cannot make", path, errno)};
  return {std::string(buffer.data()), {}};
}

base::Result<std::string> MakeNumberedDir(const std::string& root, int number) {
  char name[16];
  std::snprintf(name, sizeof name, "/%03d", number);
  std::string path = root + name;
  // Fails when the directory exists, so a number used twice under one root is an error.
  if (::mkdir(path.c_str(), 0777) != 0) return {{}, SystemError("cannot make", path, errno)};
  return {std::move(path), {}};
}

namespace {

// Gives the owner every right on each directory of the tree (not on what a link
// points to), so that one a test made read-only can be emptied.
void OpenUp(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Comes before the listing, which needs these rights. Errors are dropped here: the second
  // removal in RemoveTree reports what is still in the way.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code status_ec;
    if (fs::is_directory(it->symlink_status(status_ec))) OpenUp(it->path());
  }
}

}  // namespace

base::Error RemoveTree(const std::string& root) {
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  if (ec && (ec.value() == EACCES || ec.value() == EPERM)) {
    OpenUp(root);
    ec.clear();
    std::filesystem::remove_all(root, ec);
  }
  if (ec) return SystemError("cannot remove", root, ec.value());
  return {};
}

}  // namespace runner::internal
