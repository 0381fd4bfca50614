/*
 * Checks the mapping from library record to host item, and the duration text on its own. The tests
 * start from one base record, change the fields a case is about and compare the resulting item.
 * Videos get real encoded metadata, so decoding is exercised along with the mapping. No database
 * or service is involved; only the translations object carries state, namely the locale.
 */
#include "core/media_item.h"

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "db/models.h"
#include "i18n/translations.h"
#include "utils/error_testing.h"

namespace orvanta::core {
namespace {

// A library record as the media table holds one, with a capture time in December 2024 (+01:00).
db::Medium record() {
  db::Medium m;
  m.ID = 7;
  // 123'400'000 nanoseconds are .1234 s, and the last argument is the offset in seconds: 3600 is
  // +01:00.
  m.Ts = Time::Date(2024, 12, 24, 18, 30, 0, 123'400'000, 3600);
  m.Type = 0;
  m.State = db::MediaState::Queued;
  m.FileName = "IMG_0001.JPG";
  // Larger than 32 bits can hold, so a narrowed Order would show.
  m.SortOrder = 9'876'543'210;
  return m;
}

// Throws because a gtest ASSERT cannot be used in a function that returns a value; the exception
// ends the test as failed.
Bytes encoded(const api::MediaMetaData& md) {
  auto bytes = db::EncodeMetaData(md);
  if (!bytes) throw std::runtime_error(bytes.error().Text());
  return *bytes;
}

// Without seconds the record still has metadata, only no video details. That differs from a record
// with no metadata at all, which a test makes by resetting MetaData.
db::Medium video(std::optional<float> seconds) {
  db::Medium m = record();
  m.Type = 1;
  api::MediaMetaData md;
  md.MediaType = api::MediaType::Video;
  if (seconds) md.VideoMetaData = api::VideoMetaData{.DurationInSeconds = *seconds, .Fps = 30, .Bitrate = 1000};
  m.MetaData = encoded(md);
  return m;
}

class MapMediumTest : public ::testing::Test {
 protected:
  // A failed mapping is recorded and gives a default item, so the caller's comparisons still run.
  // Tests that expect a failure call mapMedium directly.
  MediaItem map(const db::Medium& m, std::string_view url = "", int64_t account = 42) {
    auto item = mapMedium(*tr, url, account, m);
    EXPECT_OK(item);
    return item ? *item : MediaItem{};
  }

  std::shared_ptr<i18n::Translations> tr = i18n::NewTranslations();
};

// 3599.5 rounds to 3600 and gives 60:00, neither 59:60 nor an hour field. NaN and infinity must
// give 00:00 without being converted to an integer.
TEST(FormatDurationTest, RoundsOnceAndKeepsMinutesWhole) {
  struct Case {
    double seconds;
    const char* text;
  } cases[] = {
      {0, "00:00"},      {0.49, "00:00"},   {0.5, "00:01"},      {59.4, "00:59"},
      {59.5, "01:00"},   {59.6, "01:00"},   {61, "01:01"},       {3599.5, "60:00"},
      {3725, "62:05"},   {360000, "6000:00"}, {-3, "00:00"},
      {std::numeric_limits<double>::quiet_NaN(), "00:00"}, {std::numeric_limits<double>::infinity(), "00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.seconds), c.text) << c.seconds;
}

TEST_F(MapMediumTest, DurationOnlyForVideosWithDetails) {
  // Carries a valid length of 3 s, so only its type can keep the duration empty.
  db::Medium livePhoto = video(3.0f);
  livePhoto.Type = 2;
  db::Medium videoWithoutMetadata = video(std::nullopt);
  videoWithoutMetadata.MetaData.reset();
  db::Medium photoWithBrokenMetadata = record();
  // These bytes would fail to decode; the photo maps all the same because metadata is read for
  // type 1 only.
  photoWithBrokenMetadata.MetaData = Bytes{0xff, 0xff};

  struct Case {
    const char* name;
    db::Medium medium;
    const char* duration;
  } cases[] = {
      {"59.6 s", video(59.6f), "01:00"},
      {"59.4 s", video(59.4f), "00:59"},
      {"3725 s", video(3725.0f), "62:05"},
      {"no video details", video(std::nullopt), ""},
      {"no metadata", videoWithoutMetadata, ""},
      {"live photo", livePhoto, ""},
      {"photo, metadata not read", photoWithBrokenMetadata, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(map(c.medium).Duration, c.duration) << c.name;
}

TEST_F(MapMediumTest, VideoWhoseMetadataDoesNotDecodeFails) {
  db::Medium m = video(10.0f);
  m.MetaData = Bytes{0x0a, 0x05, 0x61};  // a text field cut short
  // The expected cause comes from the same decoder, so the test does not depend on its wording.
  auto cause = db::DecodeMetaData(*m.MetaData);
  ASSERT_FALSE(cause);

  auto item = mapMedium(*tr, "", 42, m);
  ASSERT_FALSE(item);
  EXPECT_EQ(item.error().Text(), "failed to get video metadata id: 7: " + cause.error().Text());
  // The cause stays reachable as an error of its own, besides being part of the text.
  EXPECT_EQ(item.error().Cause().Text(), cause.error().Text());
}

// 23:30 on 31 December at offset -3600 is 00:30 on 1 January 2025 in UTC, yet the group must stay
// December 2024. Year 1 is printed without padding.
TEST_F(MapMediumTest, GridGroupIsTheTranslatedMonthOfTheStoredOffset) {
  struct Case {
    const char* locale;
    Time ts;
    const char* group;
  } cases[] = {
      {"en", Time::Date(2024, 12, 24, 18, 30, 0, 0, 3600), "December 2024"},
      {"de", Time::Date(2024, 12, 24, 18, 30, 0, 0, 3600), "Dezember 2024"},
      {"de-AT", Time::Date(2025, 1, 2, 9, 0, 0, 0, 3600), "Jänner 2025"},
      // Still December where it was taken, though January in UTC.
      {"en", Time::Date(2024, 12, 31, 23, 30, 0, 0, -3600), "December 2024"},
      {"en", Time::Date(1, 1, 1, 0, 0, 0, 0, 0), "January 1"},
  };
  for (const auto& c : cases) {
    tr->SetLocale(c.locale);
    db::Medium m = record();
    m.Ts = c.ts;
    EXPECT_EQ(map(m).GridGroup, c.group) << c.locale << " " << c.ts.RFC3339();
  }
}

// Trailing zeros go, so .123400000 becomes .1234, while a single nanosecond needs all nine digits.
// Offset 0 prints as Z, and -9000 s as -02:30.
TEST_F(MapMediumTest, TimestampKeepsOffsetAndShortestFraction) {
  struct Case {
    Time ts;
    const char* text;
  } cases[] = {
      {Time::Date(2024, 12, 24, 18, 30, 0, 123'400'000, 3600), "2024-12-24T18:30:00.1234+01:00"},
      {Time::Date(2024, 12, 24, 17, 30, 0, 0, 0), "2024-12-24T17:30:00Z"},
      {Time::Date(2024, 12, 24, 17, 30, 0, 1, -9000), "2024-12-24T17:30:00.000000001-02:30"},
  };
  for (const auto& c : cases) {
    db::Medium m = record();
    m.Ts = c.ts;
    EXPECT_EQ(map(m).Timestamp, c.text);
  }
}

// A medium without an owner counts as owned even when the account is 0; one with an owner needs an
// exact match.
TEST_F(MapMediumTest, OwnedByMeWithoutOwnerOrForTheGivenAccount) {
  struct Case {
    std::optional<int64_t> owner;
    int64_t account;
    bool owned;
  } cases[] = {
      {std::nullopt, 42, true},
      {42, 42, true},
      {43, 42, false},
      {43, 0, false},  // no account stored
      {std::nullopt, 0, true},
  };
  for (const auto& c : cases) {
    db::Medium m = record();
    m.OwnerID = c.owner;
    // The -1 only labels a missing owner in the failure message.
    EXPECT_EQ(map(m, "", c.account).OwnedByMe, c.owned) << c.owner.value_or(-1) << " " << c.account;
  }
}

TEST_F(MapMediumTest, FieldsComeFromTheRecordAndTheGivenAddress) {
  db::Medium m = record();
  // Set to values that differ from those of record(), so a field that is not carried over shows.
  m.State = db::MediaState::Uploaded;
  m.ErrorMessage = "upload failed";
  m.ErrorCount = 2;
  m.Liked = 1;
  m.Hidden = 1;
  m.LocalSize = 123456;
  m.LocalReference = "/photos/IMG_0001.JPG";
  m.RemoteID = "99";

  MediaItem item = map(m, "/cache/150sq/7");
  EXPECT_EQ(item.Id, 7);
  EXPECT_EQ(item.Type, 0);
  EXPECT_EQ(item.Url, "/cache/150sq/7");
  EXPECT_EQ(item.Order, 9'876'543'210);
  EXPECT_EQ(item.State, db::MediaState::Uploaded);
  EXPECT_EQ(item.ErrorMessage, "upload failed");
  EXPECT_EQ(item.ErrorCount, 2);
  EXPECT_EQ(item.Name, "IMG_0001.JPG");
  EXPECT_TRUE(item.Liked);
  EXPECT_TRUE(item.Hidden);
  EXPECT_EQ(item.Size, 123456);
  EXPECT_EQ(item.LocalReference, "/photos/IMG_0001.JPG");

  // Flags only when stored as 1; absent values leave their fields empty.
  db::Medium bare = record();
  // 2 and -1 would both count as true in a plain boolean test; only an exact 1 may set the flag.
  bare.Liked = 2;
  bare.Hidden = -1;
  // Without a capture time both GridGroup and Timestamp must stay empty.
  bare.Ts.reset();
  MediaItem empty = map(bare);
  EXPECT_FALSE(empty.Liked);
  EXPECT_FALSE(empty.Hidden);
  EXPECT_EQ(empty.Size, 0);
  EXPECT_EQ(empty.ErrorMessage, "");
  EXPECT_EQ(empty.LocalReference, "");
  EXPECT_EQ(empty.Url, "");
  EXPECT_EQ(empty.GridGroup, "");
  EXPECT_EQ(empty.Timestamp, "");
}

}  // namespace
}  // namespace orvanta::core
