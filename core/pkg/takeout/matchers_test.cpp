/*
 * Runs tables of names through the path helpers, GetFileIndex and the four matchers, and compares
 * each result with the expected one. The matcher table calls each rule directly through its
 * function pointer, so a row shows what that rule alone accepts, whatever the others would say.
 * The last checks cover the list that GetMatchers returns.
 */
#include "takeout/matchers.h"

#include <gtest/gtest.h>

#include <string>

namespace orvanta::takeout {
namespace {

TEST(TakeoutNames, ElementsBaseNamesAndIndexes) {
  EXPECT_EQ(lastElement(""), ".");
  EXPECT_EQ(lastElement("///"), "/");
  EXPECT_EQ(lastElement("a/b/"), "b");
  EXPECT_EQ(extension("Trip v1.2/IMG"), "");
  EXPECT_EQ(extension("a/IMG_1.jpg.json"), ".json");
  EXPECT_EQ(withoutExtension("a/IMG_1.jpg.json"), "a/IMG_1.jpg");

  // The cut is at the first dot of the last element, so the dot in the folder "a.b" leaves
  // "README" whole and ".hidden" gives an empty base name.
  struct Base {
    std::string entry, base;
  };
  for (const Base& c : {Base{"Takeout/Photos/IMG_1234.jpg", "IMG_1234"}, Base{"IMG_1234.jpg.json", "IMG_1234"},
                        Base{"x/IMG_1234.jpg.supplemental-metadata.json", "IMG_1234"},
                        Base{"IMG_1234(1).jpg", "IMG_1234(1)"}, Base{"a.b/README", "README"}, Base{"x/.hidden", ""}}) {
    EXPECT_EQ(getBaseName(c.entry), c.base) << c.entry;
  }

  // A name that is refused comes back unchanged with an empty index. That holds for "a()b", for
  // the reversed brackets of "a)1(b", and for a number too large for 64 bits.
  struct Index {
    std::string name, rest, index;
  };
  for (const Index& c : {Index{"IMG_1234(1).jpg", "IMG_1234.jpg", "1"}, Index{"IMG_1234.jpg(2).json", "IMG_1234.jpg.json", "2"},
                         Index{"Trip (x)/A.jpg", "Trip (x)/A.jpg", ""}, Index{"a()b", "a()b", ""},
                         Index{"a(-3)b", "ab", "-3"}, Index{"a(+3)b", "ab", "+3"}, Index{"a(+-3)b", "a(+-3)b", ""},
                         Index{"a)1(b", "a)1(b", ""}, Index{"a(1)b(2)c", "a(1)bc", "2"},
                         Index{"a(99999999999999999999)", "a(99999999999999999999)", ""}}) {
    auto [rest, index] = GetFileIndex(c.name);
    EXPECT_EQ(rest, c.rest) << c.name;
    EXPECT_EQ(index, c.index) << c.name;
  }
}

// Repeats whole units, so n counts characters even for "ä", which takes two bytes.
std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(TakeoutMatchers, EachRuleOnItsCases) {
  // With ".jpg" added this is 50 bytes and 50 characters, enough to reach the comparison of the
  // first 46 characters.
  const std::string ascii46 = repeat("a", 46);
  const std::string umlaut47 = repeat("ä", 47);  // 94 bytes
  // With ".jpg" added this is 66 bytes but only 36 characters, which leads to the last comparison
  // in matchNormal.
  const std::string umlaut30 = repeat("ä", 30) + "bc";  // 62 bytes, 32 characters
  struct Case {
    Matcher matcher;
    const char* name;
    std::string json, media;
    bool match;
  };
  // The "forgotten" rows sit on both sides of the limit: "P/IMG" has 5 characters, so a media name
  // without extension must have fewer than 15; nine extra digits pass and ten fail.
  const Case cases[] = {
      {matchFastTrack, "fast", "P/IMG_1234.jpg.json", "P/IMG_1234.jpg", true},
      {matchFastTrack, "fast", "P/IMG_1234.jpg.supplemental-metadata.json", "P/IMG_1234.jpg", false},
      {matchNormal, "normal", "P/IMG_1234.jpg.supplemental-metadata.json", "P/IMG_1234.jpg", true},
      {matchNormal, "normal", "P/IMG_1234.json", "P/IMG_1234", true},
      {matchNormal, "normal", "P/IMG_1234(1).json", "P/IMG_1234(1)", true},
      {matchNormal, "normal", "P/IMG_1234.jpg(1).json", "P/IMG_1234(1).jpg", false},  // left to the neighbours
      {matchNormal, "normal", "P/IMG_1234.jpg(1).json", "P/IMG_1234.jpg", false},  // indexes differ
      // A long name is cut to 46 characters before ".json".
      {matchNormal, "normal", "P/" + ascii46 + ".json", "P/" + ascii46 + ".jpg", true},
      {matchNormal, "normal", "P/" + repeat("a", 45) + ".json", "P/" + ascii46 + ".jpg", false},
      {matchNormal, "normal", "P/" + repeat("ä", 46) + ".json", "P/" + umlaut47 + ".jpg", true},
      {matchNormal, "normal", "P/" + repeat("ä", 23) + ".json", "P/" + umlaut47 + ".jpg", false},  // 46 bytes
      // More than 46 bytes in at most 46 characters: the name without extension and last character.
      {matchNormal, "normal", "P/" + repeat("ä", 30) + "b.json", "P/" + umlaut30 + ".jpg", true},
      // A dot in a folder takes part in the cut: "Trip v1.2/IMG_1.json" becomes "Trip v1.json".
      {matchNormal, "normal", "Trip v1.2/IMG_1.json", "Trip v1", true},
      {matchEditedName, "edited", "P/IMG_1234.jpg.json", "P/IMG_1234-edited.jpg", true},
      {matchEditedName, "edited", "P/IMG_1234.JPG.supplemental-metadata.json", "P/IMG_1234-edited.mov", true},
      {matchEditedName, "edited", "P/IMG_1234.jpg.json", "P/IMG_999.jpg", false},
      {matchEditedName, "edited", "IMG_1234.jpg(1).json", "IMG_1234(1).jpg", true},
      {matchEditedName, "edited", "Trip v1.2/IMG_1.json", "Trip v1.2/other.jpg", true},
      {matchForgottenDuplicates, "forgotten", "P/IMG_1234.json", "P/IMG_1234(1).jpg", true},
      {matchForgottenDuplicates, "forgotten", "P/IMG.json", "P/IMG123456789.jpg", true},
      {matchForgottenDuplicates, "forgotten", "P/IMG.json", "P/IMG1234567890.jpg", false},
      {matchForgottenDuplicates, "forgotten", "P/IMG.json", "P/IMGäääääääää.jpg", true},  // characters, not bytes
  };
  for (const Case& c : cases) {
    // The label and both names are printed on failure, because a function pointer would not tell
    // which rule was called.
    EXPECT_EQ(c.matcher(c.json, c.media), c.match) << c.name << ": " << c.json << " / " << c.media;
  }
  auto all = GetMatchers();
  // ASSERT rather than EXPECT, since the indexing below would run past the end of a shorter list.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0], matchFastTrack);
  EXPECT_EQ(all[3], matchForgottenDuplicates);
}

}  // namespace
}  // namespace orvanta::takeout
