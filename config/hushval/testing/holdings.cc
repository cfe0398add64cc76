/*
 * Computes a text for each case in the table and puts Strings through the moves, copies and
 * destructions that the case names. HeldTexts derives the texts from a salt; Needles turns them
 * into search terms, and Holdings turns the same texts into Strings. A test must therefore give
 * both the same salt for the counts to correspond. The Strings left in the members of Holdings
 * once its constructor returns are the ones that `live_copies` counts.
 */
#include "hushval/testing/holdings.h"

#include <string.h>

#include <utility>

#include "hushval/internal/secret_arena.h"

namespace hushval::testing {

// `live_copies` must agree with what Hold leaves behind for that `holding`. `how` is also the key
// in Holdings::by_name_, so two cases there with the same name would collide.
const std::vector<HeldCase> kHeldCases = {
    {"short, moved twice", 8, Holding::kMovedTwice, 1},
    {"short, copied around", 15, Holding::kCopiedAround, 2},
    {"short, destroyed", 12, Holding::kDestroyed, 0},
    {"16 bytes, in a growing vector", 16, Holding::kInAGrowingVector, 1},
    {"long, copy-assigned and boxed", 44, Holding::kCopyAssignedBoxed, 2},
    {"long, moved out of a vector", 47, Holding::kMovedOutOfAVector, 1},
    {"long, assigned over", 100, Holding::kAssignedOver, 0},
    {"long, overwritten by a copy", 255, Holding::kOverwrittenByCopy, 0},
    {"long, destroyed", 1000, Holding::kDestroyed, 0},
    {"4 KiB, copy-assigned and boxed", 4096, Holding::kCopyAssignedBoxed, 2},
    {"largest slot, moved twice", internal::kLargestSlot, Holding::kMovedTwice, 1},
    {"own mapping, copied around", internal::kLargestSlot + 1, Holding::kCopiedAround, 2},
    {"own mapping, destroyed", 2 * internal::kLargestSlot, Holding::kDestroyed, 0},
};

std::vector<ComputedText> HeldTexts(std::uint64_t salt) {
  std::vector<ComputedText> texts;
  // Each salt has its own block of 1000 ids: salt 2 gives 2000, 2001 and so on, salt 3 starts at
  // 3000.
  for (std::size_t k = 0; k < kHeldCases.size(); ++k) texts.emplace_back(salt * 1000 + k, kHeldCases[k].length);
  return texts;
}

std::vector<Needle> Needles(std::uint64_t salt) {
  const std::vector<ComputedText> texts = HeldTexts(salt);
  std::vector<Needle> needles;
  for (std::size_t k = 0; k < kHeldCases.size(); ++k) {
    needles.push_back({&kHeldCases[k], "whole", texts[k]});
    // A whole copy contains its tail, so both needles expect the same count. For 47 bytes the tail
    // is the last 39.
    if (texts[k].size() >= 16) needles.push_back({&kHeldCases[k], "tail", texts[k].Tail(8)});
  }
  return needles;
}

std::vector<ComputedText> TextsOf(const std::vector<Needle>& needles) {
  std::vector<ComputedText> texts;
  for (const Needle& n : needles) texts.push_back(n.text);
  return texts;
}

String MakeHeld(const ComputedText& text) {
  std::string plain(text.size(), '\0');
  text.CopyTo(plain.data());
  String held(plain);  // wipes its own copy of `plain`
  // Clears the whole capacity, through a call the compiler may not drop although `plain` is about
  // to die.
  explicit_bzero(plain.data(), plain.capacity());
  return held;
}

Holdings::Holdings(std::uint64_t salt) {
  const std::vector<ComputedText> texts = HeldTexts(salt);
  for (std::size_t k = 0; k < kHeldCases.size(); ++k) Hold(kHeldCases[k], texts[k]);
}

void Holdings::Hold(const HeldCase& c, const ComputedText& text) {
  switch (c.holding) {
    case Holding::kMovedTwice: {
      String first = MakeHeld(text);
      String second(std::move(first));
      by_name_[c.how] = std::move(second);
      break;
    }
    case Holding::kCopiedAround: {
      const String original = MakeHeld(text);
      list_.push_back(original);
      by_name_.emplace(c.how, original);
      break;
    }
    case Holding::kInAGrowingVector:
      list_.push_back(MakeHeld(text));
      // The empty Strings make list_ outgrow its storage, which relocates this text and those that
      // earlier cases left there.
      for (int i = 0; i < 100; ++i) list_.emplace_back();
      break;
    case Holding::kCopyAssignedBoxed: {
      const String original = MakeHeld(text);
      String copy;
      copy = original;
      list_.push_back(std::move(copy));
      // With the String just moved into list_ this makes two copies; `original` ends with the
      // scope.
      boxed_.push_back(std::make_unique<String>(original));
      break;
    }
    case Holding::kMovedOutOfAVector: {
      std::vector<String> source;
      source.push_back(MakeHeld(text));
      by_name_[c.how] = std::move(source.front());
      break;
    }
    case Holding::kAssignedOver:
      list_.push_back(MakeHeld(text));
      list_.back() = String();
      break;
    case Holding::kOverwrittenByCopy:
      by_name_[c.how] = MakeHeld(text);
      // Same key as the line above, so this assigns over the String that holds the text and adds
      // no entry.
      by_name_[c.how] = replacement_;
      break;
    case Holding::kDestroyed: {
      std::vector<String> gone;
      gone.push_back(MakeHeld(text));
      // Two Strings hold the text here, and both end with `gone`, leaving none.
      gone.push_back(gone.front());
      break;
    }
  }
}

}  // namespace hushval::testing
