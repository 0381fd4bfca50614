/*
 * Pins down what a host may rely on when it reads the core's records: index bounds of the lists,
 * exact texts, JSON forms, the two album rules and the removal of share copies. One typed suite
 * runs the same bounds test over the wrappers that have Get, reaching their vectors through
 * itemsOf. KeyValueList and the id list have their own tests, since they answer a bad index with
 * empty text and with an exception instead of null.
 */
#include "core/types.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/types_json.h"
#include "utils/error_testing.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::core {
namespace {

// Every list wrapper of the host interface, read through the same calls.
template <class W>
auto& itemsOf(W& w) {
  // CollectionList calls its vector Collections, the List template calls it Items. The branch must
  // be if constexpr: the one not taken is discarded, so a member the type lacks does not break the
  // build. Returning auto& lets a caller resize the list itself rather than a copy.
  if constexpr (std::is_same_v<W, CollectionList>) {
    return w.Collections;
  } else {
    return w.Items;
  }
}

// The fixture holds nothing; it is a template because a typed suite needs one instance per wrapper
// type.
template <class W>
class ListWrapperTest : public ::testing::Test {};

using Wrappers = ::testing::Types<MediaList, FilterList, CollectionList, FolderTreeItemList, SearchLabelList, ShareList,
                                  SearchCategoryList, SearchSampleList, SyncDirectoryList, FaceList, LogList>;
TYPED_TEST_SUITE(ListWrapperTest, Wrappers);

TYPED_TEST(ListWrapperTest, GetAnswersNothingOutsideTheList) {
  TypeParam list;
  EXPECT_EQ(list.Size(), 0);
  EXPECT_EQ(list.Get(0), nullptr);
  EXPECT_EQ(list.Get(-1), nullptr);

  // Growing by resize value-initialises the elements, so the test needs no sample data for any
  // record type.
  itemsOf(list).resize(2);
  ASSERT_EQ(list.Size(), 2);
  // Comparing addresses shows that Get hands out the stored element, not a copy.
  EXPECT_EQ(list.Get(0), &itemsOf(list)[0]);
  EXPECT_EQ(list.Get(1), &itemsOf(list)[1]);
  EXPECT_EQ(list.Get(-1), nullptr);
  EXPECT_EQ(list.Get(2), nullptr);
  // The extreme indexes must be turned away by the bounds check before the vector is touched.
  EXPECT_EQ(list.Get(INT64_MIN), nullptr);
  EXPECT_EQ(list.Get(INT64_MAX), nullptr);
}

TEST(KeyValueListTest, KeysAndValuesByIndexEmptyOutside) {
  KeyValueList list;
  EXPECT_EQ(list.Size(), 0);
  EXPECT_EQ(list.GetKey(0), "");
  EXPECT_EQ(list.GetValue(0), "");

  list.Items = {{"a", "1"}, {"b", "2"}};
  ASSERT_EQ(list.Size(), 2);
  EXPECT_EQ(list.GetKey(1), "b");
  EXPECT_EQ(list.GetValue(1), "2");
  // -1 and 2 are the nearest positions on either side of a list of two.
  for (int64_t index : {int64_t{-1}, int64_t{2}}) {
    EXPECT_EQ(list.GetKey(index), "") << index;
    EXPECT_EQ(list.GetValue(index), "") << index;
  }
}

TEST(IdListTest, ReadsTheWrappedIdsAndRefusesPositionsOutside) {
  // A repeated and a negative id show that the list neither sorts, drops duplicates nor checks the
  // sign.
  std::shared_ptr<const IDList> ids = toIDList({7, -3, 7});
  ASSERT_EQ(ids->Size(), 3);
  EXPECT_EQ(ids->Get(0), 7);
  EXPECT_EQ(ids->Get(1), -3);
  EXPECT_EQ(ids->Get(2), 7);
  EXPECT_THROW(ids->Get(3), std::out_of_range);
  // The cast to size_t turns -1 into a huge position, so the same at() check refuses it.
  EXPECT_THROW(ids->Get(-1), std::out_of_range);
  EXPECT_EQ(toIDList({})->Size(), 0);
}

TEST(RecordTextTest, VersionAndCountsInTheirOrder) {
  // Designated initialisers must follow the declaration order, Commit first, while the text begins
  // with Version.
  VersionInfo v{.Commit = "abc123", .BuildTime = "2024-05-01T10:00:00Z", .Version = "1.4.2",
                .ToolchainVersion = "gcc 12.2.0"};
  EXPECT_EQ(v.String(), "Version: 1.4.2, Commit: abc123, BuildTime: 2024-05-01T10:00:00Z, ToolchainVersion: gcc 12.2.0");

  MediaInfo m{.Photos = 1, .Videos = 2, .LivePhotos = 3, .NotUploaded = 4};
  EXPECT_EQ(m.String(), "Photos: 1, Videos: 2, Live: 3, NotUploaded: 4");
}

TEST(RecordTextTest, PositionIsLatitudeThenLongitudeWithoutSeparator) {
  // 0.2082 of a degree is 12.492 minutes, and 0.492 of a minute is 29.52 seconds.
  EXPECT_EQ((GPSCoordinates{.Lat = 48.2082, .Long = 16.3738}).FormattedString(), "48°12'29.52\"N16°22'25.68\"E");
  // The sign shows only in the letter: -33.5 becomes 33°30' with S.
  EXPECT_EQ((GPSCoordinates{.Lat = -33.5, .Long = -70.25}).FormattedString(), "33°30'0.00\"S70°15'0.00\"W");
}

TEST(RecordJsonTest, CountsUnderFieldNamesAndRowsAsKeyAndValue) {
  auto counts = api::json::Marshal(MediaInfo{.Photos = 5, .Videos = 0, .LivePhotos = 2, .NotUploaded = 7});
  ASSERT_OK(counts);
  // A count of 0 is still written out, not left off.
  EXPECT_EQ(*counts, R"({"Photos":5,"Videos":0,"LivePhotos":2,"NotUploaded":7})");

  auto row = api::json::Marshal(std::vector<KeyValue>{{"state", "idle"}});
  ASSERT_OK(row);
  EXPECT_EQ(*row, R"([{"key":"state","value":"idle"}])");

  auto back = api::json::Unmarshal<KeyValue>(R"({"key":"k","value":"v"})");
  ASSERT_OK(back);
  EXPECT_EQ(back->Key, "k");
  EXPECT_EQ(back->Value, "v");
}

TEST(CollectionFieldsTest, OwnNameIsWhatFollowsTheLastSeparator) {
  struct Case {
    const char* full;
    const char* name;
  } cases[] = {
      {"Holidays", "Holidays"},
      {"Trips|||2024|||Rome", "Rome"},
      {"Trips|||", ""},  // a folder placeholder
      {"|||Top", "Top"},
      {"a||||b", "b"},
      {"", ""},
  };
  // The texts convert to string_view on the call; an empty name yields an empty name.
  for (const auto& c : cases) EXPECT_EQ(CollectionName(c.full), c.name) << c.full;
}

TEST(CollectionFieldsTest, ReadOnlyOnlyForAStoredZeroPermission) {
  EXPECT_TRUE(CollectionReadOnly(int64_t{0}));
  EXPECT_FALSE(CollectionReadOnly(std::nullopt));
  EXPECT_FALSE(CollectionReadOnly(int64_t{1}));
  // A negative permission is not 0 either, so it does not make the album read-only.
  EXPECT_FALSE(CollectionReadOnly(int64_t{-1}));
}

TEST(ShareableFileTest, FinishRemovesOnlyTemporaryCopies) {
  temp_dir_testing::TempDir dir;
  auto make = [&](const std::string& name) {
    std::ofstream(dir.Join(name)) << "x";
    return dir.Join(name);
  };
  ShareableFile original{.Path = make("original.jpg"), .Size = 1, .shouldDelete = false};
  ShareableFile copy{.Path = make("copy.jpg"), .Size = 1, .shouldDelete = true};

  original.Finish();
  copy.Finish();
  EXPECT_TRUE(std::filesystem::exists(original.Path));
  EXPECT_FALSE(std::filesystem::exists(copy.Path));

  // A copy already gone, and one whose removal fails (a folder that is not empty), are ignored.
  copy.Finish();
  std::filesystem::create_directory(dir.Join("busy"));
  // remove deletes a directory only when it is empty, so this inner file makes the removal of
  // "busy" fail.
  make("busy/inner");
  ShareableFile busy{.Path = dir.Join("busy"), .Size = 0, .shouldDelete = true};
  busy.Finish();
  EXPECT_TRUE(std::filesystem::exists(dir.Join("busy/inner")));
}

}  // namespace
}  // namespace orvanta::core
