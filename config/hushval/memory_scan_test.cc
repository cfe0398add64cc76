// A String's text is nowhere in the process's memory but in the pages excluded
// from core dumps, however the Strings are held, and wiped wherever a String let
// it go.
//
// Built twice: as is, and with ignore_dump_advice.cc (HUSHVAL_DUMP_ADVICE_IGNORED
// set), whose madvise ignores the exclusion as some kernels do. There every held
// text must turn up outside the excluded pages: the scan finds what it looks for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hushval/testing/holdings.h"
#include "hushval/testing/process_memory.h"

namespace {

using namespace hushval::testing;

constexpr bool kAdviceIgnored = HUSHVAL_DUMP_ADVICE_IGNORED;

TEST(MemoryScan, HeldTextsLieOnlyInPagesExcludedFromDumps) {
  const std::vector<Needle> needles = Needles();
  std::vector<ComputedText> texts = TextsOf(needles);
  // A plain string's text, where the scan must always find it.
  const ComputedText plain_text(1'000'000, 64);
  texts.push_back(plain_text);
  std::string plain(plain_text.size(), '\0');
  plain_text.CopyTo(plain.data());

  const Holdings held;
  const MemoryCounts counts = CountInOwnMemory(texts);

  for (std::size_t k = 0; k < needles.size(); ++k) {
    const std::size_t live = needles[k].held->live_copies;
    EXPECT_EQ(counts.outside[k], kAdviceIgnored ? live : 0)
        << needles[k].held->how << " (" << needles[k].part << "): copies outside the excluded pages";
    EXPECT_EQ(counts.inside[k], kAdviceIgnored ? 0 : live)
        << needles[k].held->how << " (" << needles[k].part << "): copies inside the excluded pages";
  }
  EXPECT_EQ(counts.outside.back(), 1) << "the plain string";
  EXPECT_EQ(counts.inside.back(), 0) << "the plain string";
}

}  // namespace
