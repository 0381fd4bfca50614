/*
 * Checks the details texts and the bulk edit on two levels. The conversion tests fill a record or
 * a local item by hand and compare the resulting texts, mostly from tables of cases. The fixture
 * tests go through the core: helpers insert media or register files, the operation runs, and the
 * outcome is read back from the database and from the captured log lines. Those lines accumulate
 * during a test, so expected counts depend on the order of the calls. Tests of a successful bulk
 * edit wait for the index run before they look at its results.
 */
#include "core/media_details.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/metadata.h"
#include "core/core.h"
#include "core/media_core_testing.h"
#include "db/media_testing.h"
#include "db/models.h"
#include "db/repo.h"
#include "i18n/translations.h"
#include "platform/types.h"
#include "utils/error_testing.h"

namespace orvanta::core {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// ---- The record's texts ----

struct detailsCase {
  const char* name;
  std::optional<api::PhotoMetaData> photo;
  std::optional<api::VideoMetaData> video;
  const char* details;
};

// Each case sets just the photo and video blocks and leaves the rest of the record at its
// defaults, so CaptureDetails depends on nothing else.
TEST(ConvertApiMetaDataTest, CaptureDetailsOfPhotosAndVideos) {
  // The borders are covered: exactly one second is still written in seconds, and 1.0f / 120 must
  // come back as 120 although the single-precision reciprocal need not be exact. A video with
  // nothing but a bitrate gives an empty text, since the bitrate is not one of the parts.
  const detailsCase cases[] = {
      {"aperture alone", api::PhotoMetaData{.Aperture = 2.8f}, {}, "ƒ/2.8"},
      {"photo without values", api::PhotoMetaData{}, {}, ""},
      {"every photo part",
       api::PhotoMetaData{.IsoSpeed = 100, .ExposureTime = 1.0f / 120, .FocalLength = 4.2f, .Aperture = 1.8f},
       {},
       "ƒ/1.8 | 1/120 s | 4.2 mm | ISO 100"},
      {"two seconds", api::PhotoMetaData{.ExposureTime = 2.0f}, {}, "2.0 s"},
      {"one second", api::PhotoMetaData{.ExposureTime = 1.0f}, {}, "1.0 s"},
      {"short exposure", api::PhotoMetaData{.ExposureTime = 0.004f}, {}, "1/250 s"},
      {"shortest exposure", api::PhotoMetaData{.ExposureTime = 1.0f / 8000}, {}, "1/8000 s"},
      // 1/0.4 is 2.5 in single precision: halves go up.
      {"half reciprocal", api::PhotoMetaData{.ExposureTime = 0.4f}, {}, "1/3 s"},
      {"iso and focal length", api::PhotoMetaData{.IsoSpeed = 3200, .FocalLength = 26.0f}, {}, "26.0 mm | ISO 3200"},
      {"video", {}, api::VideoMetaData{.DurationInSeconds = 90.7f, .Fps = 29.97f}, "30.0 fps | 1m30s"},
      {"video an hour long", {}, api::VideoMetaData{.DurationInSeconds = 3600}, "1h0m0s"},
      {"video frame rate alone", {}, api::VideoMetaData{.Fps = 25}, "25.0 fps"},
      {"video without values", {}, api::VideoMetaData{.Bitrate = 4000}, ""},
      {"photo wins", api::PhotoMetaData{.Aperture = 2.0f}, api::VideoMetaData{.DurationInSeconds = 10, .Fps = 30},
       "ƒ/2.0"},
      {"neither", {}, {}, ""},
  };
  i18n::Translations translations;
  for (const detailsCase& c : cases) {
    SCOPED_TRACE(c.name);
    api::MediaMetaData md;
    md.PhotoMetaData = c.photo;
    md.VideoMetaData = c.video;
    EXPECT_EQ(ConvertApiMetaData(md, translations).CaptureDetails, c.details);
  }
}

struct timeCase {
  // Carries its own offset, given to Time::Date as the last argument in seconds east of UTC: 5 *
  // 3600 + 1800 is +05:30.
  Time taken;
  const char* locale;
  const char* date;
  const char* weekday;
  const char* time;
  const char* zone;
};

TEST(ConvertApiMetaDataTest, DateAndTimeAreThoseOfTheCaptureTimesOwnZone) {
  // The same moment appears under "en" and "de": the weekday's language and the clock's form
  // change, while the date keeps its day.month.year layout. "de-AT" shows that a regional tag also
  // gets the German texts.
  const timeCase cases[] = {
      {Time::Date(2024, 3, 10, 14, 5, 9, 0, 0), "en", "10.03.2024", "Sunday", "02:05:09 PM", "UTC+00:00"},
      // Already Monday in UTC, still Sunday evening where it was taken.
      {Time::Date(2024, 3, 10, 23, 30, 0, 0, -3 * 3600), "en", "10.03.2024", "Sunday", "11:30:00 PM", "UTC-03:00"},
      {Time::Date(2024, 3, 11, 0, 15, 0, 0, 5 * 3600 + 1800), "en", "11.03.2024", "Monday", "12:15:00 AM", "UTC+05:30"},
      {Time::Date(2024, 3, 10, 23, 30, 0, 0, -3 * 3600), "de", "10.03.2024", "Sonntag", "23:30:00", "UTC-03:00"},
      {Time::Date(2023, 12, 31, 12, 0, 0, 0, 3600), "de-AT", "31.12.2023", "Sonntag", "12:00:00", "UTC+01:00"},
  };
  for (const timeCase& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.taken.RFC3339(), c.locale));
    // Created anew for each case, so that a locale set by one case cannot leak into the next.
    i18n::Translations translations;
    translations.SetLocale(c.locale);
    api::MediaMetaData md;
    md.Timestamp = c.taken;
    const MediaMetaData got = ConvertApiMetaData(md, translations);
    EXPECT_EQ(got.Date, c.date);
    EXPECT_EQ(got.WeekDay, c.weekday);
    EXPECT_EQ(got.Time, c.time);
    EXPECT_EQ(got.TimeZone, c.zone);
  }
}

TEST(ConvertApiMetaDataTest, SizeNameDimensionsPositionCameraAndDescription) {
  i18n::Translations translations;
  api::MediaMetaData md;
  md.Name = "IMG_0001.HEIC";
  md.FileSize = 4'000'000'000u;  // above the signed 32-bit range
  md.Width = 4032;
  md.Height = 3024;
  // The negative longitude would reveal a lost sign or a swap with the latitude.
  md.GpsCoords = api::GpsCoordinates{.Latitude = 48.2082, .Longitude = -16.3738};
  md.Device = api::DeviceInfo{.Maker = "Apple", .Model = "iPhone 12"};
  md.Description = "Rathaus";

  MediaMetaData got = ConvertApiMetaData(md, translations);
  EXPECT_EQ(got.SizeBytes, 4'000'000'000);
  // Units step by 1024: 4,000,000,000 divided by 1024 three times is about 3.73, shown with one
  // decimal.
  EXPECT_EQ(got.SizeHuman, "3.7 GB");
  EXPECT_EQ(got.Name, "IMG_0001.HEIC");
  EXPECT_EQ(got.Dimensions, "4032x3024");
  ASSERT_TRUE(got.GPSCoordinates);
  // Exact comparison works because the coordinates are only copied in memory here. After a round
  // trip through the stored record they have single precision, and the bulk edit test compares
  // them accordingly.
  EXPECT_EQ(got.GPSCoordinates->Lat, 48.2082);
  EXPECT_EQ(got.GPSCoordinates->Long, -16.3738);
  EXPECT_EQ(got.Camera, "Apple iPhone 12");
  EXPECT_EQ(got.Description, "Rathaus");

  // A record without them: dimensions still written, no position, camera or description; a
  // device with one part keeps the blank.
  md = api::MediaMetaData{};
  got = ConvertApiMetaData(md, translations);
  EXPECT_EQ(got.Dimensions, "0x0");
  EXPECT_EQ(got.SizeHuman, "0 B");
  EXPECT_FALSE(got.GPSCoordinates);
  EXPECT_EQ(got.Camera, "");
  EXPECT_EQ(got.Description, "");
  md.Device = api::DeviceInfo{.Maker = "Canon"};
  EXPECT_EQ(ConvertApiMetaData(md, translations).Camera, "Canon ");
}

// ---- A local file's texts ----

TEST(ConvertLocalMediaItemTest, DimensionsOnlyWhenBothAreKnownAndDatesOnlyWhenTheyParse) {
  struct Case {
    int width, height;
    const char* added;
    const char* dimensions;
    const char* date;
    const char* time;
    const char* zone;
  };
  // The second case has a known width but no height, and its fraction of a second is accepted yet
  // not shown. In the third, the blank in place of the "T" makes the date unparsable, while the
  // dimensions are still written.
  const Case cases[] = {
      {0, 0, "2021-03-14T15:09:26Z", "", "14.03.2021", "03:09:26 PM", "UTC+00:00"},
      {640, 0, "2021-03-14T15:09:26.535+01:00", "", "14.03.2021", "03:09:26 PM", "UTC+01:00"},
      {640, 480, "2021-03-14 15:09:26", "640x480", "", "", ""},
      {640, 480, "", "640x480", "", "", ""},
  };
  i18n::Translations translations;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{} {}", c.width, c.height, c.added));
    platform::LocalMediaItem item;
    item.LocalReference = "/photos/a.jpg";
    item.Name = "a.jpg";
    item.Size = 1536;
    item.Width = c.width;
    item.Height = c.height;
    item.DateAdded = c.added;
    // The item is given a position so that its absence from the result proves the conversion
    // leaves it out, rather than that there was none to show.
    item.GPSLatitude = 48;
    item.GPSLongitude = 16;
    item.Camera = "Pixel 7";
    const MediaMetaData got = convertLocalMediaItem(item, translations);
    EXPECT_EQ(got.Dimensions, c.dimensions);
    EXPECT_EQ(got.Date, c.date);
    EXPECT_EQ(got.Time, c.time);
    EXPECT_EQ(got.TimeZone, c.zone);
    // The weekday itself is not compared; it must be filled exactly when the date is.
    EXPECT_EQ(got.WeekDay.empty(), std::string(c.date).empty());
    EXPECT_EQ(got.Name, "a.jpg");
    EXPECT_EQ(got.SizeBytes, 1536);
    EXPECT_EQ(got.SizeHuman, "1.5 kB");
    EXPECT_EQ(got.Camera, "Pixel 7");
    EXPECT_FALSE(got.GPSCoordinates) << "a file's position is not shown";
    EXPECT_EQ(got.CaptureDetails, "");
  }
}

// ---- The core's operations ----

class MediaDetailsTest : public media_core_testing::MediaCoreTest {
 protected:
  // An imported medium: its record (encoded), in state 1.
  int64_t Imported(const api::MediaMetaData& md, std::optional<std::string> reference = std::nullopt) {
    db::Medium m;
    m.FileName = md.Name;
    m.LocalReference = std::move(reference);
    // The capture time is stored twice, in this column and inside the encoded record, so both are
    // filled from the same value.
    m.Ts = md.Timestamp;
    m.MetaData = db::EncodeMetaData(md).value();
    m.State = db::MediaState::Uploaded;
    return db::media_testing::InsertMedium(*lib->di->Db.Get(), lib->ctx, m);
  }
  // A file of this device registered without metadata, as the desktop's scan registers it.
  int64_t Registered(const std::string& path) {
    // No file needs to exist at the path: one test registers a missing file on purpose.
    EXPECT_OK(core->AddLocalMediaItem(lib->ctx, path, "2021-03-14T15:09:26Z", 0, ""));
    auto m = lib->repo->FindMediaByLocalReference(lib->ctx, path);
    EXPECT_TRUE(m) << path;
    // After a failed expectation the test goes on, so a missing row yields 0 instead of reading an
    // empty optional.
    return m ? m->ID : 0;
  }
  // A file of `size` bytes last changed at the Unix time `modified`.
  std::string File(const std::string& name, size_t size, int64_t modified) {
    const std::string path = lib->home.Join(name);
    // The temporary stream is destroyed at the end of this statement, which writes and closes the
    // file. Setting the times must come afterwards, or the late write would replace them with the
    // current time.
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    // The first entry is the access time, the second the modification time; both get the same
    // whole second.
    const struct timespec times[2] = {{modified, 0}, {modified, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return path;
  }
  // Reads the medium afresh from the database and decodes it, so the tests see what was really
  // stored. A missing or undecodable record fails an expectation and yields an empty record, which
  // keeps the caller running.
  api::MediaMetaData Record(int64_t id) {
    auto m = lib->repo->FindMediaById(lib->ctx, id);
    EXPECT_TRUE(m) << id;
    // Both branches need one type, so the missing row is spelled out as a successful result
    // without a record.
    auto md = m ? m->GetMetaData() : Result<std::optional<api::MediaMetaData>>(std::nullopt);
    EXPECT_TRUE(md && *md) << id;
    return md && *md ? **md : api::MediaMetaData{};
  }
  // Counts the starts since the beginning of the test, not since the last call.
  int64_t IndexStarts() { return int64_t(LinesWith("Started indexing task").size()); }
};

TEST_F(MediaDetailsTest, AnImportedMediumShowsItsRecord) {
  api::MediaMetaData md;
  md.Name = "beach.jpg";
  md.FileSize = 2048;
  md.Width = 320;
  md.Height = 240;
  md.Timestamp = Time::Date(2023, 7, 1, 18, 0, 0, 0, 7200);
  md.PhotoMetaData =
      api::PhotoMetaData{.IsoSpeed = 100, .ExposureTime = 1.0f / 120, .FocalLength = 4.2f, .Aperture = 1.8f};
  // A file at the reference does not matter while the record is there.
  const int64_t id = Imported(md, File("other.jpg", 10, 1'600'000'000));

  const std::optional<MediaMetaData> got = core->GetMetaData(id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "beach.jpg");
  EXPECT_EQ(got->SizeHuman, "2 kB");
  EXPECT_EQ(got->Dimensions, "320x240");
  EXPECT_EQ(got->Date, "01.07.2023");
  EXPECT_EQ(got->WeekDay, "Saturday");
  EXPECT_EQ(got->TimeZone, "UTC+02:00");
  EXPECT_EQ(got->CaptureDetails, "ƒ/1.8 | 1/120 s | 4.2 mm | ISO 100");
  EXPECT_THAT(LinesWith("called GetMetaData"), SizeIs(1));

  // The selected language shows at the next call.
  lib->di->Translations.Get()->SetLocale("de-DE");
  // The texts are built at each call from the language then selected, so neither a new core nor a
  // change to the medium is needed.
  EXPECT_EQ(core->GetMetaData(id)->WeekDay, "Samstag");
}

TEST_F(MediaDetailsTest, ARegisteredFileShowsWhatTheFileTells) {
  const int64_t id = Registered(File("IMG_2001.jpg", 1536, 1'615'734'566));  // 2021-03-14 15:09:26 UTC

  const std::optional<MediaMetaData> got = core->GetMetaData(id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "IMG_2001.jpg");
  EXPECT_EQ(got->SizeBytes, 1536);
  EXPECT_EQ(got->SizeHuman, "1.5 kB");
  EXPECT_EQ(got->Date, "14.03.2021");
  EXPECT_EQ(got->WeekDay, "Sunday");
  EXPECT_EQ(got->Time, "03:09:26 PM");
  EXPECT_EQ(got->TimeZone, "UTC+00:00");
  EXPECT_EQ(got->Dimensions, "") << "the desktop platform reports no width or height";
  EXPECT_FALSE(got->GPSCoordinates);
  EXPECT_EQ(got->CaptureDetails, "");
  EXPECT_THAT(LinesWith("level=ERROR"), IsEmpty());
}

// The cases run in a deliberate order: those that must leave no error line come first, because the
// log keeps the lines of earlier calls.
TEST_F(MediaDetailsTest, NoneWithoutAnythingToShow) {
  const int64_t gone = Registered(lib->home.Join("gone.jpg"));
  api::MediaMetaData md;
  const int64_t unreadable = Imported(md);
  // Imported can only write a well-formed record, so the damaged bytes are put in by SQL. This
  // medium has no local reference to fall back on.
  ASSERT_OK(lib->di->Db.Get()->ExecContext(lib->ctx, "UPDATE media SET meta_data = X'FFFF' WHERE id = ?", unreadable));
  // This file does exist, so the exception is the sole reason for the first lookup to fail, and
  // the last call can succeed.
  const int64_t thrown = Registered(File("thrown.jpg", 1, 1'600'000'000));

  EXPECT_FALSE(core->GetMetaData(99999)) << "unknown id";
  EXPECT_THAT(LinesWith("level=ERROR"), IsEmpty());

  EXPECT_FALSE(core->GetMetaData(unreadable)) << "a record that does not decode and no file";
  EXPECT_THAT(LinesWith("level=ERROR"), IsEmpty());

  EXPECT_FALSE(core->GetMetaData(gone)) << "a registered file that is gone";
  const auto failed = LinesWith("failed to fetch local item for metadata");
  ASSERT_THAT(failed, SizeIs(1));
  EXPECT_THAT(failed[0], HasSubstr("level=ERROR"));
  EXPECT_THAT(failed[0], HasSubstr("localReference=" + lib->home.Join("gone.jpg")));
  // One failed timing in total: the unknown id and the undecodable record before it counted as
  // nothing to show, not as failures.
  EXPECT_THAT(LinesWith("⏱️ ❌ failed"), SizeIs(1));

  platform->lookupThrows = true;
  EXPECT_FALSE(core->GetMetaData(thrown)) << "an exception";
  EXPECT_THAT(LinesWith("recovering from panic"), SizeIs(1));
  platform->lookupThrows = false;
  EXPECT_TRUE(core->GetMetaData(thrown)) << "the core goes on";
}

TEST_F(MediaDetailsTest, BulkEditWithNothingToChangeFailsAndIndexesNothing) {
  api::MediaMetaData md;
  md.Timestamp = Time::Date(2020, 1, 1, 10, 0, 0, 0, 0);
  const int64_t id = Imported(md);

  // A missing time and an empty one must behave alike; with no position either, the repository has
  // nothing to write and refuses.
  for (const std::optional<std::string>& time : {std::optional<std::string>(), std::optional<std::string>("")}) {
    Error err = core->BulkEditMetadata(NewCoreContext(), coreIdList({id}), std::nullopt, time);
    EXPECT_EQ(err.Text(), "failed to bulk update metadata: Nothing to update");
    EXPECT_EQ(err.Cause().Text(), "Nothing to update") << "the repository's error is kept";
  }
  // The error returns before the index start, so there is no run to wait for.
  EXPECT_EQ(IndexStarts(), 0);
  EXPECT_EQ(Record(id).Timestamp, md.Timestamp);
}

TEST_F(MediaDetailsTest, BulkEditWithATimeThatDoesNotParseChangesNothing) {
  api::MediaMetaData md;
  md.Timestamp = Time::Date(2020, 1, 1, 10, 0, 0, 0, 0);
  const int64_t id = Imported(md);

  // The first text has the right form but names a day that does not exist, the second lacks the
  // "T" and the zone, and the third is no date at all.
  for (const char* text : {"2024-02-30T10:00:00Z", "2024-02-01 10:00:00", "yesterday"}) {
    SCOPED_TRACE(text);
    // A valid position goes along with the bad time, to show that it is not stored on its own
    // either.
    Error err = core->BulkEditMetadata(NewCoreContext(), coreIdList({id}), GPSCoordinates{.Lat = 1, .Long = 2}, text);
    EXPECT_THAT(err.Text(), ::testing::StartsWith("failed to parse timestamp: "));
    EXPECT_TRUE(err.Cause()) << "the parse error is kept";
  }
  EXPECT_EQ(Record(id).Timestamp, md.Timestamp);
  EXPECT_FALSE(Record(id).GpsCoords);
  EXPECT_EQ(IndexStarts(), 0);
}

TEST_F(MediaDetailsTest, BulkEditRewritesEveryListedMediumAndStartsIndexing) {
  api::MediaMetaData md;
  md.Name = "a.jpg";
  md.Timestamp = Time::Date(2020, 1, 1, 10, 0, 0, 0, 0);
  const int64_t a = Imported(md);
  md.Name = "b.jpg";
  const int64_t b = Imported(md);
  // Differs from b only in its id, so a change here would mean that the edit reached beyond the
  // list.
  const int64_t untouched = Imported(md);

  ASSERT_OK(core->BulkEditMetadata(NewCoreContext(), coreIdList({a, b}), GPSCoordinates{.Lat = 41.9, .Long = 12.5},
                                   "2024-05-01T09:30:00.25+02:00"));
  // The labels checked below are written by the index run, so they can be read only once it has
  // ended.
  core->WaitForIndex();

  // The record keeps whole seconds and single-precision positions.
  const Time expected = Time::Date(2024, 5, 1, 9, 30, 0, 0, 7200);
  for (int64_t id : {a, b}) {
    SCOPED_TRACE(id);
    const api::MediaMetaData stored = Record(id);
    // Comparing the instant alone would also accept 07:30 UTC. The offset is checked separately,
    // because the details show the time in the zone it carries.
    EXPECT_EQ(stored.Timestamp.Unix(), expected.Unix());
    EXPECT_EQ(stored.Timestamp.Offset(), 7200);
    ASSERT_TRUE(stored.GpsCoords);
    EXPECT_FLOAT_EQ(stored.GpsCoords->Latitude, 41.9);
    EXPECT_FLOAT_EQ(stored.GpsCoords->Longitude, 12.5);
    // The edit must change the time column together with the encoded record.
    EXPECT_EQ(lib->repo->FindMediaById(lib->ctx, id)->Ts->Unix(), expected.Unix());
  }
  EXPECT_EQ(Record(untouched).Timestamp, md.Timestamp);
  // One run serves the whole list; two edited media do not start two.
  EXPECT_EQ(IndexStarts(), 1);
  // The index run gave the media date labels of their new month.
  for (int64_t id : {a, b}) {
    std::vector<std::string> dates;
    const auto labels = lib->repo->GetSearchLabelsForMedia(lib->ctx, id, 1);
    ASSERT_OK(labels);
    for (const db::SearchLabel& l : *labels) {
      // Label type 0 is that of dates; labels of other types are skipped.
      if (l.LabelType == 0) dates.push_back(l.Text);
    }
    EXPECT_THAT(dates, ::testing::Contains("May 2024")) << id;
  }

  // A position alone, with an empty time text: the time stays.
  ASSERT_OK(core->BulkEditMetadata(NewCoreContext(), coreIdList({a}), GPSCoordinates{.Lat = -33.9, .Long = 151.2}, ""));
  core->WaitForIndex();
  // Still the time of the first edit: an empty text neither clears the time nor fails to parse
  // when a position is given.
  EXPECT_EQ(Record(a).Timestamp.Unix(), expected.Unix());
  EXPECT_FLOAT_EQ(Record(a).GpsCoords->Latitude, -33.9);
  // Two in total: one from the first edit, one from this one.
  EXPECT_EQ(IndexStarts(), 2);
}

TEST_F(MediaDetailsTest, BulkEditChangesAllOrNone) {
  api::MediaMetaData md;
  md.Timestamp = Time::Date(2020, 1, 1, 10, 0, 0, 0, 0);
  const int64_t a = Imported(md);

  // The existing id comes first, so its change is already under way when the unknown id fails. Its
  // unchanged time then shows that the edit is undone as a whole.
  Error err = core->BulkEditMetadata(NewCoreContext(), coreIdList({a, 99999}), std::nullopt, "2024-05-01T09:30:00Z");
  EXPECT_THAT(err.Text(), ::testing::StartsWith("failed to bulk update metadata: failed to get medium: "));
  EXPECT_EQ(Record(a).Timestamp, md.Timestamp) << "the first medium's change is rolled back";
  EXPECT_EQ(IndexStarts(), 0);
}

}  // namespace
}  // namespace orvanta::core
