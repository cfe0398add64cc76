// runner/internal/temp_dirs.h: the directories that T::TempDir hands out.
//
//   auto [root, err] = MakeTempRoot("TestParse/two_words");  // "/tmp/TestParse_two_words4fGh2k"
//   auto [dir, err2] = MakeNumberedDir(root, 1);              // root + "/001"
//   base::Error gone = RemoveTree(root);                      // and all it holds
//
// A root is made with mkdtemp under $TMPDIR (or /tmp when that is unset or empty),
// mode 0700, its name made from the test's name: letters, digits and "-_.+=@,"
// kept, anything else "_", at most 64 bytes. RemoveTree does not follow symbolic
// links: a link inside the tree is removed, not what it points to. A directory in
// the tree that its owner may not write or search (a test's read-only fixture) is
// given those rights back first, then removed. Errors name the path and the
// system's reason.
//
// Internal to the runner.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace runner::internal {

base::Result<std::string> MakeTempRoot(std::string_view test_name);
base::Result<std::string> MakeNumberedDir(const std::string& root, int number);
base::Error RemoveTree(const std::string& root);

}  // namespace runner::internal
