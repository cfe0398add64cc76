// hushval/testing/holdings.h: Strings held the ways programs hold them, for the
// tests that look for their texts in memory and in core dumps.
//
// Each case holds a text of its own length in its own way (moved, copied,
// reassigned, inside vectors and maps, destroyed) and says how many live copies
// of the text the Strings hold afterwards:
//
//   const std::vector<Needle> needles = Needles();
//   const Holdings held;                        // every case, at once
//   const MemoryCounts counts = CountInOwnMemory(TextsOf(needles));
//   // needles[k] is expected needles[k].held->live_copies times
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hushval/opaque.h"
#include "hushval/testing/process_memory.h"

namespace hushval::testing {

enum class Holding {
  kMovedTwice,         // move-constructed, then move-assigned into a map
  kCopiedAround,       // copied into a vector and a map; the original destroyed
  kInAGrowingVector,   // pushed into a vector that then reallocates
  kCopyAssignedBoxed,  // copy-assigned into a vector, and copied into a String on the heap
  kMovedOutOfAVector,  // moved out of a vector's element into a map
  kAssignedOver,       // held, then assigned an empty String
  kOverwrittenByCopy,  // held, then copy-assigned another String
  kDestroyed,          // held, with a copy, in a vector that is gone
};

struct HeldCase {
  const char* how;
  std::size_t length;
  Holding holding;
  std::size_t live_copies;
};

// Short texts (what std::string keeps inside its object), long ones, and ones
// longer than the arena's largest slot.
extern const std::vector<HeldCase> kHeldCases;

// The text of each case, in the order of kHeldCases. `salt` gives another set.
std::vector<ComputedText> HeldTexts(std::uint64_t salt = 0);

// What the tests look for, each expected as often as its case has live copies:
// every case's text and, for texts of 16 bytes or more, the text without its
// first 8 bytes, the rest that an unwiped free slot would keep beside its link.
struct Needle {
  const HeldCase* held;
  const char* part;  // "whole" or "tail"
  ComputedText text;
};
std::vector<Needle> Needles(std::uint64_t salt = 0);
std::vector<ComputedText> TextsOf(const std::vector<Needle>& needles);

// A String holding `text`. The plain strings it is built through are wiped.
String MakeHeld(const ComputedText& text);

// Every case of kHeldCases, held for as long as this object lives.
class Holdings {
 public:
  explicit Holdings(std::uint64_t salt = 0);

 private:
  void Hold(const HeldCase& c, const ComputedText& text);

  const String replacement_{std::string("not a secret")};
  std::vector<String> list_;
  std::map<std::string, String> by_name_;
  std::vector<std::unique_ptr<String>> boxed_;
};

}  // namespace hushval::testing
