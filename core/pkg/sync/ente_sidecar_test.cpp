/*
 * Checks how the JSON metadata file lying beside a photo is read and how its values are merged
 * into the photo's record. The reader is tested by itself first: it fills an item and returns an
 * error, and one call can do both. The merge then runs through a fixture that lays out a media
 * folder with a metadata subfolder, calls checkForEnteMetadata on a prepared record and compares
 * the outcome. Table loops reuse one path, so the file is rewritten before the call that reads it.
 */
#include "sync/ente_sidecar.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "utils/error_testing.h"
#include "utils/slog.h"
#include "utils/slog_testing.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::sync {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Opening the stream truncates, so a second call on the same path replaces the text; the table
// loops rely on that. Binary mode keeps the bytes exactly as given.
void writeText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Makes the process logger a capture at DEBUG for the length of a scope.
class ProcessLogCapture {
 public:
  // Members are built in declaration order, so capture exists and previous_ holds the old logger
  // before the body swaps them. The destructor puts the old logger back while capture is still
  // alive.
  ProcessLogCapture() : previous_(slog::Default()) { slog::SetDefault(capture.logger); }
  ~ProcessLogCapture() { slog::SetDefault(previous_); }
  slog_testing::Capture capture{slog::LevelDebug};

 private:
  slog::Logger previous_;
};

// Zero and negative seconds count as no time at all, so the epoch itself cannot be expressed: 0
// gives a zero Time while 1 gives one second past the epoch. A real time comes back in the local
// zone with its Unix seconds unchanged.
TEST(EnteTimestampDisplayTest, ToTimeGivesNoTimeUpToZero) {
  struct Case {
    int64_t timestamp;
    bool zero;
  } cases[] = {{0, true}, {-1, true}, {-86400, true}, {1, false}, {1700000000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timestamp);
    const Time t = EnteTimestampDisplay{.Timestamp = c.timestamp}.ToTime();
    EXPECT_EQ(t.IsZero(), c.zero);
    if (!c.zero) {
      EXPECT_EQ(t.Unix(), c.timestamp);
      EXPECT_TRUE(t.IsLocal());
    }
  }
}

// An error and a filled item are not exclusive. With latitude "47" as text, the error names
// EnteMediaItem.geoData.latitude, latitude stays 0, and longitude 8 and timestamp 7 still arrive.
// A syntax error is the exception: there the description stays empty although it stands before the
// break in the text.
TEST(ReadEnteMediaItemTest, FieldsByKeyWithWrongTypesSkipped) {
  struct Case {
    const char* name;
    const char* json;
    int64_t creation;
    int64_t modification;
    double latitude, longitude;
    std::optional<std::string> description;
    const char* wantError;  // a part of the error text; null: no error
  } cases[] = {
      {"every field",
       R"({"title":"a.jpg","creationTime":{"timestamp":"1600000000","formatted":"x"},
           "modificationTime":{"timestamp":"1600000100"},"geoData":{"latitude":47.5,"longitude":8.25},
           "description":"beach"})",
       1600000000, 1600000100, 47.5, 8.25, "beach", nullptr},
      {"keys in another case", R"({"CreationTime":{"TIMESTAMP":"42"},"GEODATA":{"Latitude":1,"LONGITUDE":2}})", 42, 0,
       1, 2, std::nullopt, nullptr},
      {"negative seconds", R"({"creationTime":{"timestamp":"-5"}})", -5, 0, 0, 0, std::nullopt, nullptr},
      {"null description", R"({"description":null})", 0, 0, 0, 0, std::nullopt, nullptr},
      {"a number where the timestamp is text",
       R"({"creationTime":{"timestamp":1600000000},"geoData":{"latitude":47.5,"longitude":8.25},"description":"d"})", 0,
       0, 47.5, 8.25, "d", "EnteMediaItem.creationTime.timestamp"},
      {"a timestamp text that is no integer", R"({"creationTime":{"timestamp":"12a"},"description":"d"})", 0, 0, 0, 0,
       "d", "EnteMediaItem.creationTime.timestamp: not a decimal integer"},
      {"an empty timestamp text", R"({"creationTime":{"timestamp":""}})", 0, 0, 0, 0, std::nullopt,
       "not a decimal integer"},
      {"a timestamp past 64 bits", R"({"creationTime":{"timestamp":"99999999999999999999"},"description":"d"})", 0, 0,
       0, 0, "d", "out of the 64-bit range"},
      {"a text latitude", R"({"geoData":{"latitude":"47","longitude":8},"creationTime":{"timestamp":"7"}})", 7, 0, 0, 8,
       std::nullopt, "EnteMediaItem.geoData.latitude"},
      {"a number description", R"({"description":5,"creationTime":{"timestamp":"7"}})", 7, 0, 0, 0, std::nullopt,
       "EnteMediaItem.description"},
      {"geo data as a list", R"({"geoData":[1,2],"description":"d"})", 0, 0, 0, 0, "d", "EnteMediaItem.geoData"},
      {"a syntax error fills nothing", R"({"description":"d","creationTime":{"timestamp":"7"},)", 0, 0, 0, 0,
       std::nullopt, "parse error"},
      {"not an object", R"(["description"])", 0, 0, 0, 0, std::nullopt, "cannot read array"},
  };
  temp_dir_testing::TempDir dir("ente_read");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Join("a.jpg.json");
    writeText(path, c.json);
    // A new item per case, so the zeros expected for skipped fields are defaults and not leftovers
    // of the case before.
    EnteMediaItem item;
    Error err = ReadEnteMediaItem(path, item);
    if (c.wantError) {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.Text(), HasSubstr(c.wantError));
    } else {
      EXPECT_OK(err);
    }
    // These checks run after a failed read as well, since what a failing read still filled in is
    // part of the contract the merge builds on.
    EXPECT_EQ(item.CreationTime.Timestamp, c.creation);
    EXPECT_EQ(item.ModificationTime.Timestamp, c.modification);
    EXPECT_EQ(item.GeoData.Latitude, c.latitude);
    EXPECT_EQ(item.GeoData.Longitude, c.longitude);
    EXPECT_EQ(item.Description, c.description);
  }
}

// Reading goes on past the first wrong field: the title and the timestamp are both named in one
// error text, and the valid description after them is still taken.
TEST(ReadEnteMediaItemTest, EveryWrongFieldIsReported) {
  temp_dir_testing::TempDir dir("ente_read");
  const std::string path = dir.Join("a.jpg.json");
  writeText(path, R"({"title":1,"creationTime":{"timestamp":2},"description":"kept"})");
  EnteMediaItem item;
  Error err = ReadEnteMediaItem(path, item);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("EnteMediaItem.title"));
  EXPECT_THAT(err.Text(), HasSubstr("EnteMediaItem.creationTime.timestamp"));
  EXPECT_EQ(item.Description, "kept");
}

// Absence has its own error kind, so a caller can tell a photo without metadata from a metadata
// file that is broken.
TEST(ReadEnteMediaItemTest, AMissingFileIsNotExist) {
  temp_dir_testing::TempDir dir("ente_read");
  EnteMediaItem item;
  Error err = ReadEnteMediaItem(dir.Join("none.json"), item);
  EXPECT_TRUE(Is(err, ErrorKind::NotExist)) << err.Text();
}

class CheckForEnteMetadataTest : public ::testing::Test {
 protected:
  // The item of folder/a.jpg, whose metadata file gets `json` when it is not null.
  platform::LocalMediaItem itemWith(const char* json) {
    // A null json leaves the metadata file out; otherwise it is written at
    // Trip/metadata/a.jpg.json, which is the media file's folder, then metadata, then the full
    // file name plus .json.
    if (json) writeText(dir.Join("Trip/metadata/a.jpg.json"), json);
    platform::LocalMediaItem item;
    item.LocalReference = dir.Join("Trip/a.jpg");
    item.Name = "a.jpg";
    // The media file gets placeholder text, which is enough because these tests never decode it as
    // a picture.
    writeText(item.LocalReference, "jpeg");
    return item;
  }

  temp_dir_testing::TempDir dir{"ente_check"};
};

// The merge treats its fields differently. Creation time wins if it is earlier than the record's
// or the record has none, a position fills a gap but replaces nothing, and a description that is
// not empty replaces the old one, cut to 2000 bytes. After a failed read the creation time is
// ignored even if it parsed well, while position and description still count.
TEST_F(CheckForEnteMetadataTest, SidecarFillsTheRecordByItsRules) {
  // Lies between the two timestamps used in the table, so 1600000000 is earlier and wins while
  // 1700000000 is later and loses.
  const Time fileTime = Time::Unix(1650000000);
  const api::GpsCoordinates filePosition{10, 20};
  // Longer than the 2000 bytes that are kept, so the cut shows as 500 missing characters.
  const std::string long2500(2500, 'x');
  struct Case {
    const char* name;
    std::string json;
    bool recordHasTime;
    bool recordHasPosition;
    std::optional<std::string> recordDescription;
    Time wantTime;
    std::optional<api::GpsCoordinates> wantPosition;
    std::optional<std::string> wantDescription;
    // The complete list of expected lines; an empty list demands that the merge logs nothing, also
    // when a value was refused.
    std::vector<std::string> wantLog;
  } cases[] = {
      {"earlier creation time replaces the file's",
       R"({"creationTime":{"timestamp":"1600000000"}})",
       true,
       false,
       std::nullopt,
       Time::Unix(1600000000),
       std::nullopt,
       std::nullopt,
       {"level=DEBUG msg=\"Using ente timestamp for a.jpg\""}},
      {"later creation time keeps the file's",
       R"({"creationTime":{"timestamp":"1700000000"}})",
       true,
       false,
       std::nullopt,
       fileTime,
       std::nullopt,
       std::nullopt,
       {}},
      {"creation time fills a record without one",
       R"({"creationTime":{"timestamp":"1700000000"}})",
       false,
       false,
       std::nullopt,
       Time::Unix(1700000000),
       std::nullopt,
       std::nullopt,
       {"level=DEBUG msg=\"Using ente timestamp for a.jpg\""}},
      {"timestamp 0 changes nothing",
       R"({"creationTime":{"timestamp":"0"}})",
       false,
       false,
       std::nullopt,
       Time(),
       std::nullopt,
       std::nullopt,
       {}},
      {"both coordinates give a position",
       R"({"geoData":{"latitude":47.5,"longitude":8.5}})",
       true,
       false,
       std::nullopt,
       fileTime,
       api::GpsCoordinates{47.5, 8.5},
       std::nullopt,
       {"level=DEBUG msg=\"Using ente gps coordinates for a.jpg\""}},
      {"latitude 0 gives none",
       R"({"geoData":{"latitude":0,"longitude":8.5}})",
       true,
       false,
       std::nullopt,
       fileTime,
       std::nullopt,
       std::nullopt,
       {}},
      {"the file's position stays",
       R"({"geoData":{"latitude":47.5,"longitude":8.5}})",
       true,
       true,
       std::nullopt,
       fileTime,
       filePosition,
       std::nullopt,
       {}},
      {"description replaces the file's",
       R"({"description":"from the export"})",
       true,
       false,
       "from the file",
       fileTime,
       std::nullopt,
       "from the export",
       {}},
      {"empty description keeps the file's",
       R"({"description":""})",
       true,
       false,
       "from the file",
       fileTime,
       std::nullopt,
       "from the file",
       {}},
      {"description cut to 2000 bytes",
       R"({"description":")" + long2500 + R"("})",
       true,
       false,
       std::nullopt,
       fileTime,
       std::nullopt,
       std::string(2000, 'x'),
       {}},
      {"a failed read still gives position and description",
       R"({"creationTime":{"timestamp":1600000000},"geoData":{"latitude":1,"longitude":2},"description":"d"})",
       true,
       false,
       std::nullopt,
       fileTime,
       api::GpsCoordinates{1, 2},
       "d",
       {"level=DEBUG msg=\"Using ente gps coordinates for a.jpg\""}},
      {"a failed read takes no creation time",
       R"({"creationTime":{"timestamp":"1600000000"},"description":5})",
       true,
       false,
       std::nullopt,
       fileTime,
       std::nullopt,
       std::nullopt,
       {}},
      {"a syntax error changes nothing",
       R"({"description":"d",)",
       true,
       false,
       std::nullopt,
       fileTime,
       std::nullopt,
       std::nullopt,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::LocalMediaItem item = itemWith(c.json.c_str());
    api::MediaMetaData md;
    if (c.recordHasTime) md.Timestamp = fileTime;
    if (c.recordHasPosition) md.GpsCoords = filePosition;
    md.Description = c.recordDescription;
    // Created after the record is prepared and destroyed at the end of the pass, so it holds the
    // lines of this one merge.
    ProcessLogCapture log;
    checkForEnteMetadata(item, md);
    EXPECT_EQ(md.Timestamp, c.wantTime) << md.Timestamp.RFC3339();
    // Has to be an ASSERT: the coordinates are dereferenced below, which is valid only when both
    // sides agree that there is a position.
    ASSERT_EQ(md.GpsCoords.has_value(), c.wantPosition.has_value());
    if (c.wantPosition) {
      EXPECT_EQ(md.GpsCoords->Latitude, c.wantPosition->Latitude);
      EXPECT_EQ(md.GpsCoords->Longitude, c.wantPosition->Longitude);
    }
    EXPECT_EQ(md.Description, c.wantDescription);
    std::vector<std::string> lines = log.capture.Tails();
    for (std::string& line : lines) {
      // The expected texts carry no line end, so a trailing newline is taken off before comparing.
      if (line.ends_with('\n')) line.pop_back();
    }
    EXPECT_EQ(lines, c.wantLog);
  }
}

// Each layout makes the lookup fail in another way, and the record must stay as it was. Since the
// files that do exist say "d", a description in the record would show that a wrong file was read.
TEST_F(CheckForEnteMetadataTest, NoMetadataFileChangesNothing) {
  struct Case {
    const char* name;
    std::string reference;
  } cases[] = {
      {"no metadata folder", dir.Join("Other/a.jpg")},
      {"the metadata file is a folder", dir.Join("Folder/a.jpg")},
      {"metadata is a file", dir.Join("Flat/a.jpg")},
      {"the file of another name", dir.Join("Trip/b.jpg")},
  };
  // Belongs to Trip/a.jpg. The last case asks for Trip/b.jpg while the item's Name is still a.jpg,
  // so it shows that the lookup goes by the reference and not by Name.
  writeText(dir.Join("Trip/metadata/a.jpg.json"), R"({"description":"d"})");
  // A folder sits where the file is expected, so the path exists but holds no JSON to read.
  fs::create_directories(dir.Join("Folder/metadata/a.jpg.json"));
  // Here metadata is itself a file, so no path below it can be opened.
  writeText(dir.Join("Flat/metadata"), R"({"description":"d"})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::LocalMediaItem item;
    item.LocalReference = c.reference;
    item.Name = "a.jpg";
    api::MediaMetaData md;
    checkForEnteMetadata(item, md);
    EXPECT_EQ(md.Description, std::nullopt);
  }
}

TEST_F(CheckForEnteMetadataTest, TrailingSlashOfTheReferenceIsIgnored) {
  platform::LocalMediaItem item = itemWith(R"({"description":"d"})");
  // The reference now ends in "a.jpg/". Taken literally its last part would be empty and the
  // sidecar's name lost, yet the description must still arrive.
  item.LocalReference += "/";
  api::MediaMetaData md;
  checkForEnteMetadata(item, md);
  EXPECT_EQ(md.Description, "d");
}

}  // namespace
}  // namespace orvanta::sync
