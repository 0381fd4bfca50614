/*
 * Checks the search bar at two levels. The pure text functions are called directly with fixed
 * inputs, while the fixture writes media, labels and persons into the test library through the
 * repo and then asks the core, as a host would. Results are compared as whole records, and
 * captured log lines show which operations ran and which failed. The tests switch language on the
 * Translations object the core itself reads, so a SetLocale affects the calls after it, and
 * expected values depend on that order.
 */
#include "core/search_area/search_filter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "core/core.h"
#include "core/core_testing.h"
#include "core/media_core_testing.h"
#include "core/search_area/search_area.h"
#include "db/media_testing.h"
#include "db/models.h"
#include "db/repo.h"
#include "i18n/translations.h"
#include "utils/error_testing.h"

namespace orvanta::core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAre;

// Type, description and query of each entry, in order.
std::vector<std::tuple<std::string, std::string, std::string>> Entries(const FilterList& list) {
  // Tuples let one matcher compare whole records, so a wrong query beside a right caption still
  // fails. The loop stays below Size(), where Get gives an entry and not null.
  std::vector<std::tuple<std::string, std::string, std::string>> out;
  for (int64_t i = 0; i < list.Size(); ++i)
    out.emplace_back(list.Get(i)->Type, list.Get(i)->Description, list.Get(i)->Query);
  return out;
}

// ---- Pure texts ----

TEST(SearchFilterTest, MapCompletionTypeNamesOnlyTheFirstFiveTypes) {
  // 5, 6, 7, 10 and -1 all take the default branch; a suggestion of such a type is still shown,
  // just without a type word.
  const std::pair<int, const char*> cases[] = {
      {0, "time"}, {1, "location"}, {2, "text"}, {3, "category"}, {4, "person"},
      {5, ""},     {6, ""},         {7, ""},     {10, ""},        {-1, ""},
  };
  // The function returns a std::string, so this compares contents and not pointers; the number is
  // printed to tell the cases apart.
  for (const auto& [type, word] : cases) EXPECT_EQ(mapCompletionType(type), word) << type;
}

TEST(SearchFilterTest, FormatDescriptionCutsLongTextsAtTheWordTheSeedStarts) {
  // 45 code points, so past the limit of 20 and always cut. "beach" starts at position 20 and
  // "beach volleyball" is exactly 16 long; "more" starts at 41, so its excerpt ends with the text
  // after 4.
  constexpr const char* kHoliday = "Holiday at the sea, beach volleyball and more";
  struct Case {
    const char* seed;
    const char* text;
    const char* excerpt;
  };
  // With "beach" the needle is " beach", found at byte 20 of the blank-led text; the 20 code
  // points before it give the start. The empty seed becomes a single blank, which matches the
  // added leading blank and so starts at 0. "Größte Dateien ÄÖÜ" has 23 bytes but 18 code points,
  // so it passes the second limit and not the first. In the "Österreich" case the word starts at
  // code point 16.
  const Case cases[] = {
      {"zzz", "sunset", "sunset"},
      {"zzz", "abcdefghijklmnopqrstuvwxy", "abcdefghijklmnop"},
      {"beach", kHoliday, "beach volleyball"},
      {"each", kHoliday, "Holiday at the s"},  // only inside "beach": no word start
      {"BeAcH", kHoliday, "beach volleyball"},
      {"holiday", kHoliday, "Holiday at the s"},
      {"more", kHoliday, "more"},
      {"beach ", kHoliday, "beach volleyball"},  // the seed as typed, trailing blank included
      {" beach", kHoliday, "Holiday at the s"},  // two blanks match nowhere
      {"", kHoliday, "Holiday at the s"},
      // At most 20 code points stays whole, line breaks and multi-byte letters included.
      {"b", "a\nb", "a\nb"},
      {"x", "Größte Dateien ÄÖÜ", "Größte Dateien ÄÖÜ"},
      // Longer: Unicode letters are lowered and counted as one each.
      {"österreich", "Urlaub in Wien, Österreich im Sommer", "Österreich im So"},
      // A line break is no blank: no word starts after it.
      {"zweite", "erste Zeile\nzweite Zeile hier", "erste Zeile\nzwei"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatDescription(c.seed, c.text), c.excerpt) << c.seed << " / " << c.text;
}

// The whole list is pinned, order included, because type words and queries are plain strings that
// the compiler cannot check against their users.
TEST(SearchFilterTest, BuiltinFiltersInTheirOrderWithCaptionsOfTheLanguage) {
  i18n::Translations translations;
  EXPECT_THAT(Entries(builtinSearchFilters(translations)),
              ElementsAre(std::tuple("on_this_day", "On this day", "builtin:query_on_this_day"),
                          std::tuple("favorite", "Favorites", "builtin:query_liked"),
                          std::tuple("photo", "Photos", "builtin:query_photos"),
                          std::tuple("video", "Videos", "builtin:videos"),
                          std::tuple("motion_photo", "Motion Photos", "builtin:motion_photos"),
                          std::tuple("unsorted", "Unsorted", "builtin:unsorted"),
                          std::tuple("largest", "Largest files", "builtin:largest"),
                          std::tuple("hidden", "Hidden", "builtin:query_hidden"),
                          std::tuple("trash", "Trash", "builtin:query_trashed"),
                          std::tuple("uploaded", "Uploaded", "builtin:uploaded"),
                          std::tuple("not_uploaded", "Not uploaded", "builtin:not_uploaded")));

  // Captions are copied into the list when it is built, so the list has to be built again after
  // the switch; types and queries do not depend on the language.
  translations.SetLocale("de-DE");
  std::vector<std::string> captions;
  const FilterList german = builtinSearchFilters(translations);
  for (const Filter& f : german.Items) captions.push_back(f.Description);
  EXPECT_THAT(captions, ElementsAre("Am heutigen Tag", "Favoriten", "Fotos", "Videos", "Motion Photos", "Unsortiert",
                                    "Größte Dateien", "Ausgeblendet", "Papierkorb", "Gesichert", "Nicht hochgeladen"));
  // Valid positions are 0 to 10; one past the end answers null instead of failing.
  EXPECT_EQ(german.Get(11), nullptr);
}

// ---- The core's operations ----

class SearchBarTest : public media_core_testing::MediaCoreTest {
 protected:
  // The counter gives each medium of a test its own file name, m1.jpg, m2.jpg and so on.
  int64_t Medium() {
    db::Medium m;
    m.FileName = fmt::format("m{}.jpg", ++media_);
    m.State = db::MediaState::Uploaded;
    m.Ts = Time::Date(2024, 7, 1, 12, 0, 0, 0, 0);
    return db::media_testing::InsertMedium(*lib->di->Db.Get(), lib->ctx, m);
  }
  // Returns nothing because ASSERT_OK leaves the function on failure. That ends this helper only,
  // and the calling test runs on with the failure recorded.
  void Label(int64_t medium, int64_t language, int64_t type, const std::string& text, int64_t order = 0,
             bool visible = true) {
    ASSERT_OK(lib->repo->InsertSearchLabelsForMedium(
        lib->ctx, medium,
        {db::MediumLabel{
            .Language = language, .LabelType = type, .Text = text, .AutocompleteOrder = order, .Visible = visible}}));
  }
  // The id of the label with that text.
  int64_t LabelId(const std::string& text) {
    // Stays 0 when no row is found, and the failed scan is reported as well. The lookup is by text
    // alone, so a test should not use one text for two labels.
    int64_t id = 0;
    EXPECT_OK(
        lib->di->Db.Get()->QueryRowContext(lib->ctx, "SELECT id FROM search_label WHERE text = ?", text).Scan(id));
    return id;
  }
  // A named person with one face on the medium.
  int64_t Person(const std::string& name, int64_t medium) {
    // A failed insert is reported and answered with 0, before the cluster's id is needed for the
    // face.
    auto cluster = lib->repo->InsertCluster(lib->ctx, name);
    EXPECT_TRUE(cluster) << cluster.error().Text();
    if (!cluster) return 0;
    db::FaceEmbedding face;
    face.MediaID = medium;
    face.Embedding = std::vector<float>(128, 0.25f);
    face.Model = 1;
    face.Width = face.Height = 0.2;
    face.Representation = "orig";
    face.ClusterID = cluster->ID;
    EXPECT_OK(lib->repo->InsertFaceEmbeddingsBulk(lib->ctx, {face}, false));
    return cluster->ID;
  }
  // Value of each label, in order.
  static std::vector<std::string> Values(const SearchLabelList& labels) {
    std::vector<std::string> out;
    for (const SearchLabel& l : labels.Items) out.push_back(l.Value);
    return out;
  }

  // Starts at 0 in every test, since GoogleTest builds a new fixture object for each.
  int media_ = 0;
};

TEST_F(SearchBarTest, TheFilterListIsLookedUpInTheLanguageOfEachCall) {
  // The core's search bar delegate has asked once while the core was built.
  const size_t before = LinesWith("called GetSearchFilter").size();
  // Counts are compared with the number taken before, so the two calls here are what adds 2.
  const FilterList english = core->GetSearchFilter();
  ASSERT_EQ(english.Size(), 11);
  EXPECT_EQ(english.Get(0)->Description, "On this day");

  lib->di->Translations.Get()->SetLocale("de-AT");
  const FilterList german = core->GetSearchFilter();
  ASSERT_EQ(german.Size(), 11);
  EXPECT_EQ(german.Get(0)->Description, "Am heutigen Tag");
  EXPECT_EQ(german.Get(0)->Query, "builtin:query_on_this_day");
  EXPECT_THAT(LinesWith("called GetSearchFilter"), SizeIs(before + 2));
}

// Labels get ascending orders 1 to 3 so that the expected sequence is fixed, with the person after
// them. "Bearbeitung" also starts with the seed but is German, so it must not show up under
// English. "bear" has type 6 and therefore an empty type word.
TEST_F(SearchBarTest, SuggestionsCarryTheirTypeWordExcerptAndQuery) {
  const int64_t m = Medium();
  Label(m, i18n::kLanguageEnglish, 3, "beach", 1);
  Label(m, i18n::kLanguageAny, 1, "Bournemouth Beach, Dorset, United Kingdom", 2);
  Label(m, i18n::kLanguageEnglish, 6, "bear", 3);
  Label(m, i18n::kLanguageGerman, 3, "Bearbeitung", 4);
  const int64_t beatrice = Person("Beatrice", m);

  // The location text has 41 code points and its second word starts at 12, so the excerpt is the
  // 16 from there, "Beach, Dorset, U". The query carries the label's id, so the cut does not touch
  // what is searched for.
  const FilterList got = core->GetSearchAutocomplete("bea");
  EXPECT_THAT(
      Entries(got),
      ElementsAre(std::tuple("category", "beach", fmt::format("builtin:labelid:{}", LabelId("beach"))),
                  std::tuple("location", "Beach, Dorset, U",
                             fmt::format("builtin:labelid:{}", LabelId("Bournemouth Beach, Dorset, United Kingdom"))),
                  std::tuple("", "bear", fmt::format("builtin:labelid:{}", LabelId("bear"))),
                  std::tuple("", "Beatrice", fmt::format("builtin:person:{}", beatrice))));
  EXPECT_THAT(LinesWith("called GetSearchAutocomplete"), ElementsAre(HasSubstr("seed=bea")));

  // The host's variant: the same records, no entry line; the caller's context reaches the
  // library reads.
  SearchArea& search = core_testing::CoreAccess::Search(*core);
  EXPECT_EQ(Entries(search.timedAutocomplete("bea", lib->ctx)), Entries(got));
  EXPECT_THAT(LinesWith("called getSearchAutocomplete"), IsEmpty());
  // Cancelled before the call. The same seed has just given four records, so the empty list can
  // only come from the context being passed down.
  auto [cancelled, cancel] = WithCancel(lib->ctx);
  cancel();
  EXPECT_EQ(search.timedAutocomplete("bea", cancelled).Size(), 0);

  // Blanks only: an empty list, not none.
  EXPECT_EQ(core->GetSearchAutocomplete("   ").Size(), 0);
  EXPECT_EQ(search.timedAutocomplete(" \t ", lib->ctx).Size(), 0);
}

// Five labels cover the rules: type 0 is the date that GetSearchLabels skips, the invisible
// keyword is left out, and of "dog" and "Hund" only the one in the selected language comes back.
// "Vienna" belongs to any language and stays throughout.
TEST_F(SearchBarTest, LabelsOfAMediumInTheSelectedLanguageWithoutDates) {
  const int64_t m = Medium();
  Label(m, i18n::kLanguageAny, 0, "2024");
  Label(m, i18n::kLanguageAny, 1, "Vienna");
  Label(m, i18n::kLanguageEnglish, 3, "dog");
  Label(m, i18n::kLanguageGerman, 3, "Hund");
  Label(m, i18n::kLanguageEnglish, 6, "hidden keyword", 0, /*visible=*/false);

  auto english = core->GetSearchLabels(m);
  ASSERT_OK(english);
  EXPECT_THAT(Values(*english), UnorderedElementsAre("Vienna", "dog"));
  for (const SearchLabel& l : english->Items) {
    EXPECT_EQ(l.Id, LabelId(l.Value));
    EXPECT_EQ(l.Type, l.Value == "Vienna" ? 1 : 3);
  }

  // Regional German counts as German, and a language without labels of its own falls back to
  // English.
  const std::pair<const char*, const char*> locales[] = {{"de", "Hund"}, {"de-AT", "Hund"}, {"fr-FR", "dog"}};
  for (const auto& [locale, thing] : locales) {
    lib->di->Translations.Get()->SetLocale(locale);
    auto labels = core->GetSearchLabels(m);
    ASSERT_OK(labels);
    EXPECT_THAT(Values(*labels), UnorderedElementsAre("Vienna", thing)) << locale;
  }

  // A medium whose labels are all dates succeeds with an empty list, which differs from a failed
  // read.
  const int64_t datesOnly = Medium();
  Label(datesOnly, i18n::kLanguageAny, 0, "01.07.2024");
  auto none = core->GetSearchLabels(datesOnly);
  ASSERT_OK(none);
  EXPECT_EQ(none->Size(), 0);
  // One call in English, three in the locale loop and one for the dates make five.
  EXPECT_THAT(LinesWith("called GetSearchLabels"), SizeIs(5));
}

TEST_F(SearchBarTest, ALabelReadFailureIsAnsweredWithoutAList) {
  const int64_t m = Medium();
  // Removing the table makes the repo's read fail, so the error must travel out through the timing
  // wrapper, which logs it once, and reach the caller with the database's text.
  ASSERT_OK(lib->di->Db.Get()->ExecContext(lib->ctx, "DROP TABLE search_label_media"));
  auto labels = core->GetSearchLabels(m);
  ASSERT_FALSE(labels);
  EXPECT_THAT(labels.error().Text(), HasSubstr("search_label_media"));
  EXPECT_THAT(LinesWith("⏱️ ❌ failed"), ElementsAre(HasSubstr("GetSearchLabels")));
}

}  // namespace
}  // namespace orvanta::core
