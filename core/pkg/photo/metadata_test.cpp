/*
 * Checks the photo record and the keyword list against pictures made on the spot, and the tag
 * steps against tag sets built by hand. The fixture saves a picture, writes tags into it with
 * exiv2, opens it again through a file reader and hands that to the extraction together with a
 * platform wrapper. The wrapper's name selects the branch that picks the size, and its call log
 * shows whether the platform was asked. Wrappers share the fixture's one desktop platform, so a
 * change of UTC offset there reaches them too. Results of times without zone depend on the process
 * time zone, so the tests that check such times pin it first.
 */
#include "photo/metadata.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <exiv2/exiv2.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/desktop_platform.h"
#include "platform/exiv2_setup.h"
#include "platform/forwarding_testing.h"
#include "platform/image_testing.h"
#include "platform/readers.h"
#include "platform/tools_testing.h"
#include "utils/error_testing.h"
#include "utils/fs.h"
#include "utils/process_testing.h"
#include "utils/reader.h"
#include "utils/slog.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::photo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace image_testing = platform::image_testing;
using temp_dir_testing::TempDir;

// The desktop platform under another name, with the image dimensions answered here when set.
class renamedPlatform final : public platform::forwarding_testing::ForwardingPlatform {
 public:
  // Takes shared ownership of the real platform and passes it to the base, which keeps it as p_.
  // With the name "android" the extraction leaves the desktop branch although a desktop platform
  // still stands behind it.
  renamedPlatform(std::shared_ptr<platform::DesktopPlatform> p, std::string name)
      : ForwardingPlatform(std::move(p)), name_(std::move(name)) {}

  // While unset, the question goes on to the real platform, which has to open the referenced file.
  // Set it to sizes unlike the file's to see which source won.
  std::optional<platform::Dimensions> dims;
  // The references asked for, in call order. An empty list proves that the size came from the file
  // alone.
  std::vector<std::string> dimensionCalls;

  // The call is logged before it is answered, so a forwarded call that fails is counted as well.
  Result<platform::Dimensions> GetOriginalImageDimensions(const std::string& reference) override {
    dimensionCalls.push_back(reference);
    if (dims) return *dims;
    return p_->GetOriginalImageDimensions(reference);
  }
  Result<std::string> Name() override { return name_; }

 private:
  std::string name_;
};

// What a fixture writes into a photo with exiv2.
struct photoTags {
  // An unset callback is skipped by photo(); with none set, exiv2 never reopens the saved picture.
  // Each callback gets an empty container to fill, not the tags already in the file.
  std::function<void(Exiv2::ExifData&)> exif;
  std::function<void(Exiv2::IptcData&)> iptc;
  std::function<void(Exiv2::XmpData&)> xmp;
};

// These helpers set one source each. For a mix, take the result of one and assign another field,
// as the description and keyword tests do.
photoTags withExif(std::function<void(Exiv2::ExifData&)> f) {
  photoTags t;
  t.exif = std::move(f);
  return t;
}
photoTags withIptc(std::function<void(Exiv2::IptcData&)> f) {
  photoTags t;
  t.iptc = std::move(f);
  return t;
}
photoTags withXmp(std::function<void(Exiv2::XmpData&)> f) {
  photoTags t;
  t.xmp = std::move(f);
  return t;
}

// The position stays at its default, and an empty dateAdded leaves the record without that
// fallback for its time.
platform::LocalMediaItem itemOf(std::string reference, std::string name, std::string dateAdded = "") {
  platform::LocalMediaItem item;
  item.LocalReference = std::move(reference);
  item.Name = std::move(name);
  item.DateAdded = std::move(dateAdded);
  return item;
}

// The temp directory belongs to one test, so file names need to differ only within a test, and
// saving under a name twice replaces the first picture.
class PhotoMetadataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the first use of exiv2, which the fixture's photo() makes as soon as a test
    // has tags to write.
    platform::InitExiv2();
    desktop_ = platform::NewDesktopPlatform("device", dir_.Join("data"), slog::Default(), false);
    // A fixed +01:00. It differs from Berlin's summer offset of +02:00, so a summer time that
    // comes out at +02:00 was read by the zone's rules and not with this value.
    desktop_->SetTimeZoneMinutes(60);
  }

  // A w x h picture at name (its suffix picks the format) with the given tags.
  std::string photo(const std::string& name, int w, int h, const photoTags& tags = {}) {
    // Returns the full path of the saved file, which the tests also use as the item's
    // LocalReference.
    std::string path = dir_.Join(name);
    image_testing::Save(image_testing::MarkedImage(w, h), path);
    if (tags.exif || tags.iptc || tags.xmp) {
      auto img = Exiv2::ImageFactory::open(path);
      // The file's own metadata is read first, then EXIF and XMP are replaced as a whole, even by
      // an empty set, while IPTC is replaced only when the fixture supplies some. Nothing reaches
      // the file before writeMetadata().
      img->readMetadata();
      Exiv2::ExifData exif;
      Exiv2::IptcData iptc;
      Exiv2::XmpData xmp;
      if (tags.exif) tags.exif(exif);
      if (tags.iptc) tags.iptc(iptc);
      if (tags.xmp) tags.xmp(xmp);
      img->setExifData(exif);
      if (tags.iptc) img->setIptcData(iptc);
      img->setXmpData(xmp);
      img->writeMetadata();
    }
    return path;
  }

  // Each call gives a wrapper with its own canned size and call log, but they all point to the
  // same desktop_.
  renamedPlatform platformNamed(const std::string& name) { return renamedPlatform(desktop_, name); }

  // Fills in only what the item lacks: the path as reference and the file name as Name. The name
  // therefore counts in the results, both in error texts and as a source of the date.
  Result<api::MediaMetaData> extract(platform::Platform& p, const std::string& path,
                                     platform::LocalMediaItem item = {}) {
    if (item.LocalReference.empty()) item.LocalReference = path;
    if (item.Name.empty()) item.Name = std::filesystem::path(path).filename().string();
    // A fresh reader for each call, because the extraction leaves the reader at its end.
    auto reader = platform::NewFileReader(path);
    if (!reader) return Fail(reader.error());
    return ExtractPhotoMetaData(Context::Background(), item, p, **reader);
  }

  TempDir dir_;
  std::shared_ptr<platform::DesktopPlatform> desktop_;
};

// Walks down the precedence of the size sources: each picture below lacks what the previous step
// relied on.
TEST_F(PhotoMetadataTest, SizeByPlatformOrientationAndExifDimensions) {
  // The C++ type picks the type exiv2 stores: uint16_t becomes an EXIF SHORT, the type of
  // Orientation. Value 6 is a quarter turn, so 400 x 300 is reported as 300 x 400.
  auto rotated = [](Exiv2::ExifData& e) { e["Exif.Image.Orientation"] = uint16_t(6); };
  const std::string jpeg = photo("rotated.jpg", 400, 300, withExif(rotated));

  // Off the desktop the reader's pixel size, turned by the orientation.
  renamedPlatform android = platformNamed("android");
  auto md = extract(android, jpeg);
  ASSERT_OK(md);
  EXPECT_EQ(md->Width, 300);
  EXPECT_EQ(md->Height, 400);
  EXPECT_TRUE(android.dimensionCalls.empty());

  // On the desktop and the command line the platform's answer as it comes.
  for (const char* name : {"desktop", "cli"}) {
    renamedPlatform p = platformNamed(name);
    // Matches neither the file's 400 x 300 nor its turned size. Getting 4000 x 3000 back shows
    // that the orientation is not applied to the platform's answer.
    p.dims = platform::Dimensions{4000, 3000};
    md = extract(p, jpeg);
    ASSERT_OK(md);
    EXPECT_EQ(md->Width, 4000) << name;
    EXPECT_EQ(md->Height, 3000) << name;
    EXPECT_THAT(p.dimensionCalls, ElementsAre(jpeg));
  }

  // A 1 x 1 picture: the EXIF dimensions, turned as well; the platform is not asked off the
  // desktop while they are known.
  const std::string tiny = photo("tiny.jpg", 1, 1, withExif([](Exiv2::ExifData& e) {
                                   e["Exif.Image.Orientation"] = uint16_t(6);
                                   e["Exif.Photo.PixelXDimension"] = uint32_t(4000);
                                   e["Exif.Photo.PixelYDimension"] = uint16_t(3000);
                                 }));
  renamedPlatform other = platformNamed("android");
  md = extract(other, tiny);
  ASSERT_OK(md);
  EXPECT_EQ(md->Width, 3000);
  EXPECT_EQ(md->Height, 4000);
  EXPECT_TRUE(other.dimensionCalls.empty());

  // Nothing known: the platform's dimensions, whatever its name.
  other.dims = platform::Dimensions{640, 480};
  md = extract(other, photo("plain.jpg", 1, 1));
  ASSERT_OK(md);
  EXPECT_EQ(md->Width, 640);
  EXPECT_EQ(md->Height, 480);
}

TEST_F(PhotoMetadataTest, FormatsWithoutUsableTagsRestOnThePlatform) {
  // A HEIC without EXIF on the desktop: the desktop platform's own dimensions.
  const std::string heic = photo("still.heic", 320, 240);
  auto heicReader = platform::NewFileReader(heic);
  ASSERT_OK(heicReader);
  auto md = ExtractPhotoMetaData(Context::Background(), itemOf(heic, "still.heic"), *desktop_, **heicReader);
  ASSERT_OK(md);
  EXPECT_EQ(md->Width, 320);
  EXPECT_EQ(md->Height, 240);
  // Neither an exposure tag nor an orientation was found, and without one of them the details are
  // absent rather than present with zeros.
  EXPECT_FALSE(md->PhotoMetaData.has_value());

  // BMP is no format of the tag reader: no error, the platform's size and the item's date.
  const std::string bmp = dir_.Join("old.bmp");
  platform::tools_testing::MustRun("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "color=c=red:s=64x48", "-frames:v",
                                              "1", "-y", bmp});
  renamedPlatform p = platformNamed("desktop");
  p.dims = platform::Dimensions{64, 48};
  md = extract(p, bmp, itemOf(bmp, "old.bmp", "2020-02-03T04:05:06Z"));
  ASSERT_OK(md);
  EXPECT_EQ(md->Width, 64);
  EXPECT_EQ(md->Height, 48);
  EXPECT_EQ(md->Name, "old.bmp");
  // The name holds no date, so DateAdded decides. It keeps its own Z and is not moved to the
  // platform's +01:00.
  EXPECT_EQ(md->Timestamp.RFC3339(), "2020-02-03T04:05:06Z");
  EXPECT_FALSE(md->Device.has_value());
  EXPECT_FALSE(md->GpsCoords.has_value());
}

TEST_F(PhotoMetadataTest, DeviceDescriptionDetailsAndPosition) {
  // 1999 one-byte letters put the two bytes of the next character at offsets 1999 and 2000. The
  // limit of 2000 counts bytes, so the expected text ends with the first of the two; the whole
  // text has 2500 bytes.
  std::string longText(1999, 'a');
  longText += "\xC3\xA4";  // "ä" across the 2000-byte cut
  longText += std::string(499, 'b');
  const std::string path = photo("details.jpg", 40, 30, withExif([&](Exiv2::ExifData& e) {
            // The blanks must be trimmed. Model is left out on purpose: the device is present with
            // an empty Model as soon as Make is a text.
            e["Exif.Image.Make"] = "  Canon ";
            e["Exif.Image.ImageDescription"] = "image description";
            e["Exif.Photo.FNumber"] = Exiv2::URational(28, 10);
            e["Exif.Photo.ExposureTime"] = Exiv2::URational(1, 250);
            e["Exif.Photo.FocalLength"] = Exiv2::URational(50, 1);
            // Two ISO values in one tag, of which the record takes the first, 400. add() stores a
            // copy, so the local value may go out of scope.
            Exiv2::UShortValue iso;
            iso.read("400 800");
            e.add(Exiv2::ExifKey("Exif.Photo.ISOSpeedRatings"), &iso);
            // The charset prefix is exiv2's notation for the comment's encoding and not part of
            // the text, so the expected description starts with the first 'a'. It also has to win
            // over the ImageDescription set above.
            e["Exif.Photo.UserComment"] = "charset=Ascii " + longText;
            e["Exif.GPSInfo.GPSLatitudeRef"] = "S";
            // 33 degrees, 52 minutes and 1800/100 = 18 seconds make 33 + 52/60 + 18/3600, about
            // 33.8717, and the reference S turns it negative.
            e["Exif.GPSInfo.GPSLatitude"] = "33/1 52/1 1800/100";
            e["Exif.GPSInfo.GPSLongitudeRef"] = "E";
            e["Exif.GPSInfo.GPSLongitude"] = "151/1 12/1 36/1";
          }));
  renamedPlatform p = platformNamed("android");
  auto md = extract(p, path);
  ASSERT_OK(md);
  ASSERT_TRUE(md->Device.has_value());
  EXPECT_EQ(md->Device->Maker, "Canon");
  EXPECT_EQ(md->Device->Model, "");
  ASSERT_TRUE(md->Description.has_value());
  EXPECT_EQ(*md->Description, longText.substr(0, 2000));
  ASSERT_TRUE(md->PhotoMetaData.has_value());
  EXPECT_FLOAT_EQ(md->PhotoMetaData->Aperture, 2.8f);
  EXPECT_FLOAT_EQ(md->PhotoMetaData->ExposureTime, 0.004f);
  EXPECT_FLOAT_EQ(md->PhotoMetaData->FocalLength, 50.f);
  EXPECT_EQ(md->PhotoMetaData->IsoSpeed, 400);
  ASSERT_TRUE(md->GpsCoords.has_value());
  EXPECT_NEAR(md->GpsCoords->Latitude, -(33 + 52 / 60.0 + 18 / 3600.0), 1e-9);
  EXPECT_NEAR(md->GpsCoords->Longitude, 151 + 12 / 60.0 + 36 / 3600.0, 1e-9);

  // The scanned item's position overrides the tags.
  platform::LocalMediaItem placed = itemOf(path, "details.jpg");
  // One non-zero coordinate is enough for the item to win. The latitude then is the item's 0 and
  // not the tag's -33.87: the two sources are not mixed.
  placed.GPSLongitude = 8.5;
  md = extract(p, path, placed);
  ASSERT_OK(md);
  ASSERT_TRUE(md->GpsCoords.has_value());
  EXPECT_EQ(md->GpsCoords->Latitude, 0);
  EXPECT_EQ(md->GpsCoords->Longitude, 8.5);
}

TEST_F(PhotoMetadataTest, DescriptionPrecedence) {
  struct Case {
    const char* name;
    photoTags tags;
    // No value means that the record must have no description at all, which is different from an
    // empty one.
    std::optional<std::string> want;
  };
  auto xmpDescriptions = [](Exiv2::XmpData& x) {
    // The lang prefix is exiv2's notation for the language of an alternative text and does not
    // show up in the value.
    x["Xmp.dc.description"] = "lang=\"x-default\" xmp description";
    x["Xmp.tiff.ImageDescription"] = "lang=\"x-default\" xmp image description";
  };
  auto caption = [](Exiv2::IptcData& i) { i["Iptc.Application2.Caption"] = "caption"; };
  photoTags both = withXmp(xmpDescriptions);
  both.iptc = caption;
  // In the first case one blank ends the prefix and the other three are the comment. A comment of
  // blanks is not empty, so it wins over ImageDescription and is returned untrimmed.
  const Case cases[] = {
      {"blank comment wins", withExif([](Exiv2::ExifData& e) {
         e["Exif.Photo.UserComment"] = "charset=Ascii    ";
         e["Exif.Image.ImageDescription"] = "image description";
       }),
       "   "},
      {"xmp before iptc", both, "xmp description"},
      {"iptc caption last", withIptc(caption), "caption"},
      {"no description", withExif([](Exiv2::ExifData& e) { e["Exif.Image.Make"] = "Canon"; }), std::nullopt},
  };
  renamedPlatform p = platformNamed("android");
  for (const Case& c : cases) {
    // The case name goes into the file name, so each case gets a picture of its own.
    auto md = extract(p, photo(std::string("d-") + c.name + ".jpg", 20, 20, c.tags));
    ASSERT_OK(md) << c.name;
    EXPECT_EQ(md->Description, c.want) << c.name;
  }
}

TEST_F(PhotoMetadataTest, CaptureTimeFromTagsOrTheItem) {
  process_testing::ScopedTZ berlin("Europe/Berlin");
  renamedPlatform p = platformNamed("android");
  // Dated only in IPTC.
  auto md = extract(p, photo("iptc.jpg", 20, 20, withIptc([](Exiv2::IptcData& i) {
                                                    // In July Berlin is at +02:00, so +01:00 in the
                                                    // result can come only from the tag itself.
                                                    i["Iptc.Application2.DateCreated"] = "2019-07-04";
                                                    i["Iptc.Application2.TimeCreated"] = "15:30:00+01:00";
                                                  })));
  ASSERT_OK(md);
  EXPECT_EQ(md->Timestamp.RFC3339(), "2019-07-04T15:30:00+01:00");

  // EXIF with its offset, and a later modification.
  md = extract(p, photo("exif.jpg", 20, 20, withExif([](Exiv2::ExifData& e) {
                                               // The later DateTime has no offset and is read in
                                               // Berlin's zone. It is a month after the original,
                                               // so the original stands, with its own offset.
                                               e["Exif.Photo.DateTimeOriginal"] = "2021:06:01 12:00:00";
                                               e["Exif.Photo.OffsetTimeOriginal"] = "+02:00";
                                               e["Exif.Image.DateTime"] = "2021:07:01 12:00:00";
                                             })));
  ASSERT_OK(md);
  EXPECT_EQ(md->Timestamp.RFC3339(), "2021-06-01T12:00:00+02:00");
  EXPECT_EQ(md->Timestamp.UTC().RFC3339(), "2021-06-01T10:00:00Z");

  // No date anywhere: the date in the file name, else the date added.
  md = extract(p, photo("IMG_20230415_103000.jpg", 20, 20));
  ASSERT_OK(md);
  EXPECT_EQ(md->Timestamp.RFC3339(), "2023-04-15T10:30:00+02:00");
  const std::string plain = photo("plain.jpg", 20, 20);
  // This name has no date to offer, so the date added is used and keeps its Z.
  md = extract(p, plain, itemOf(plain, "plain.jpg", "2022-01-02T03:04:05Z"));
  ASSERT_OK(md);
  EXPECT_EQ(md->Timestamp.RFC3339(), "2022-01-02T03:04:05Z");
}

// An EXIF time without offset, and a date in the name of a photo without any, is a wall-clock
// time of the machine's zone: it takes the offset that zone had at that date, whatever the
// platform's offset is now (an import in winter or in summer).
TEST_F(PhotoMetadataTest, TimesWithoutZoneTakeTheLocalOffsetOfTheirOwnDate) {
  process_testing::ScopedTZ berlin("Europe/Berlin");
  // Captures the pointer only; that is enough because the callers pass string literals, which live
  // as long as the program.
  const auto taken = [](const char* at) {
    return withExif([at](Exiv2::ExifData& e) { e["Exif.Photo.DateTimeOriginal"] = at; });
  };
  // The pictures are written once and read in both rounds below, so only the platform's offset
  // differs between the rounds.
  const std::string june = photo("june.jpg", 20, 20, taken("2021:06:01 12:00:00"));
  const std::string december = photo("december.jpg", 20, 20, taken("2021:12:01 12:00:00"));
  // With its own offset the tag's instant stands.
  const std::string tagged = photo("tagged.jpg", 20, 20, withExif([](Exiv2::ExifData& e) {
                                     e["Exif.Photo.DateTimeOriginal"] = "2021:12:01 12:00:00";
                                     e["Exif.Photo.OffsetTimeOriginal"] = "+05:30";
                                   }));
  // Without any date in its tags.
  const std::string summerName = photo("IMG_20190704_120000.jpg", 20, 20);
  const std::string winterName = photo("IMG_20190104_120000.jpg", 20, 20);
  renamedPlatform p = platformNamed("android");
  for (int nowMinutes : {60, 120}) {
    SCOPED_TRACE(nowMinutes);
    // The wrapper p forwards to this same object and sees the new offset without being made again.
    desktop_->SetTimeZoneMinutes(nowMinutes);
    auto md = extract(p, june);
    ASSERT_OK(md);
    EXPECT_EQ(md->Timestamp.RFC3339(), "2021-06-01T12:00:00+02:00");
    // Offset() counts seconds east of UTC, so +02:00 is 7200.
    EXPECT_EQ(md->Timestamp.Offset(), 2 * 3600);
    md = extract(p, december);
    ASSERT_OK(md);
    EXPECT_EQ(md->Timestamp.RFC3339(), "2021-12-01T12:00:00+01:00");
    EXPECT_EQ(md->Timestamp.UTC().RFC3339(), "2021-12-01T11:00:00Z");
    md = extract(p, tagged);
    ASSERT_OK(md);
    // 12:00 at +05:30 is 06:30 in UTC. Berlin's December offset would have given 11:00.
    EXPECT_EQ(md->Timestamp.UTC().RFC3339(), "2021-12-01T06:30:00Z");
    EXPECT_EQ(md->Timestamp.Offset(), 5 * 3600 + 1800);
    // Noon in both names, but in UTC the July photo is at 10:00 and the January photo at 11:00, in
    // both rounds.
    for (auto [named, utc] :
         {std::pair{summerName, "2019-07-04T10:00:00Z"}, std::pair{winterName, "2019-01-04T11:00:00Z"}}) {
      md = extract(p, named);
      ASSERT_OK(md);
      EXPECT_EQ(md->Timestamp.UTC().RFC3339(), utc) << named;
    }
  }
}

// Feeds photoTimestamp tag sets directly, without files, so that only the order among the sources
// is tested.
TEST(PhotoTimestamp, OrderOfPrecedence) {
  // Forms without zone are read in the local zone: one at +01:00 all year.
  process_testing::ScopedTZ tz("<+01>-1");
  using Set = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    // The keys are the plain tag names that photoTimestamp looks up, not exiv2 keys such as
    // Exif.Photo.DateTimeOriginal.
    Set exif, xmp, iptc;
    std::optional<std::string> want;  // RFC 3339
  };
  // In the "zero date" case neither EXIF text yields a time, one having month 0 and the other a
  // year before 1900, so XMP is reached. In "xmp create date" the original is a date without a
  // time, which fits no form, and CreateDate follows. An IPTC date without its time gives nothing,
  // not midnight.
  const Case cases[] = {
      {"original with offset before a later change",
       {{"DateTimeOriginal", "2021:06:01 12:00:00"}, {"OffsetTimeOriginal", "+02:00"},
        {"ModifyDate", "2021:06:02 12:00:00"}},
       {}, {}, "2021-06-01T12:00:00+02:00"},
      {"original without offset in the local zone",
       {{"DateTimeOriginal", "2021:06:01 12:00:00"}, {"ModifyDate", "2021:06:02 12:00:00"}}, {}, {},
       "2021-06-01T12:00:00+01:00"},
      {"earlier change wins",
       {{"DateTimeOriginal", "2021:06:01 12:00:00"}, {"ModifyDate", "2021:05:01 08:00:00"}, {"OffsetTime", "-05:00"}},
       {}, {}, "2021-05-01T08:00:00-05:00"},
      {"change alone", {{"ModifyDate", "2020:01:01 00:00:00"}}, {}, {}, "2020-01-01T00:00:00+01:00"},
      {"zero date skipped for xmp",
       {{"DateTimeOriginal", "0000:00:00 00:00:00"}, {"ModifyDate", "1899:12:31 23:59:59"}},
       {{"DateTimeOriginal", "2018-03-04T05:06:07.25Z"}}, {}, "2018-03-04T05:06:07.25Z"},
      {"xmp create date", {}, {{"DateTimeOriginal", "2018-03-04"}, {"CreateDate", "2017-01-02T03:04:05"}}, {},
       "2017-01-02T03:04:05+01:00"},
      {"iptc date and time", {}, {}, {{"DateCreated", "2019-07-04"}, {"TimeCreated", "15:30:00-03:00"}},
       "2019-07-04T15:30:00-03:00"},
      {"iptc date alone", {}, {}, {{"DateCreated", "2019-07-04"}}, std::nullopt},
      {"nothing", {}, {}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    TagSets tags;
    for (const auto& [k, v] : c.exif) tags.Exif[k] = v;
    for (const auto& [k, v] : c.xmp) tags.Xmp[k] = v;
    for (const auto& [k, v] : c.iptc) tags.Iptc[k] = v;
    std::optional<Time> t = photoTimestamp(tags);
    // Presence is compared first and ends the test on a mismatch, so neither optional is read
    // while empty.
    ASSERT_EQ(t.has_value(), c.want.has_value()) << c.name;
    if (t) {
      EXPECT_EQ(t->RFC3339(), *c.want) << c.name;
    }
  }

  // A tag of another kind than text counts as absent.
  TagSets numeric;
  // The number looks like a date but is no text, so it must not be parsed; ModifyDate then stands
  // alone.
  numeric.Exif["DateTimeOriginal"] = uint32_t(20210601);
  numeric.Exif["ModifyDate"] = "2020:01:01 00:00:00";
  // Overrides the +01:00 zone set at the top for the rest of the test, hence the Z in the expected
  // time.
  process_testing::ScopedTZ utc("UTC0");
  EXPECT_EQ(photoTimestamp(numeric)->RFC3339(), "2020-01-01T00:00:00Z");
}

TEST(PhotoTimestamp, Forms) {
  // POSIX zone strings count hours west of UTC, so the trailing 2 means two hours behind. A text
  // without zone therefore reads as -02:00.
  process_testing::ScopedTZ tz("<-02>2");
  struct Case {
    const char* text;
    std::optional<std::string> want;
  };
  // The form has to cover the whole text, so one trailing blank is enough to refuse it. Fields are
  // checked against the calendar and not carried over: 29 February passes in 2024 but not in 2023,
  // and month 13 and hour 24 are refused.
  const Case cases[] = {
      {"2021-06-01T12:00:00.123Z", "2021-06-01T12:00:00.123Z"},
      {"2021-06-01T12:00:00+05:30", "2021-06-01T12:00:00+05:30"},
      {"2021-06-01T12:00:00", "2021-06-01T12:00:00-02:00"},
      {"2021:06:01 12:00:00+02:00", "2021-06-01T12:00:00+02:00"},
      {"2021:06:01 12:00:00.5", "2021-06-01T12:00:00.5-02:00"},
      {"2024:02:29 23:59:59", "2024-02-29T23:59:59-02:00"},
      {"2023:02:29 10:00:00", std::nullopt},
      {"2021:13:01 10:00:00", std::nullopt},
      {"2021:06:01 24:00:00", std::nullopt},
      {"2021:06:01", std::nullopt},
      {"2021:06:01 12:00:00 ", std::nullopt},
      {"1899:12:31 23:59:59", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<Time> t = parsePhotoTimestamp(c.text);
    ASSERT_EQ(t.has_value(), c.want.has_value()) << c.text;
    if (t) {
      EXPECT_EQ(t->RFC3339(), *c.want) << c.text;
    }
  }
}

TEST(PhotoTags, RationalsAndPositions) {
  // The first element of the list counts, 28/10 = 2.8. The text "2.8" is no rational, and a zero
  // denominator counts as absent instead of giving an infinite value.
  const TagValue list = TagList{URational{28, 10}, URational{1, 1}};
  const TagValue negative = SRational{-1, 3};
  const TagValue text = std::string("2.8");
  const TagValue empty = TagList{};
  const TagValue zero = URational{1, 0};
  EXPECT_FLOAT_EQ(firstRational(&list).value, 2.8f);
  EXPECT_TRUE(firstRational(&list).present);
  EXPECT_FLOAT_EQ(firstRational(&negative).value, -1.f / 3);
  // The cast gives the null pointer the type of the other elements; a plain nullptr would leave
  // the list without a common type.
  for (const TagValue* absent : {&text, &empty, &zero, static_cast<const TagValue*>(nullptr)}) {
    EXPECT_FALSE(firstRational(absent).present);
    EXPECT_EQ(firstRational(absent).value, 0);
  }

  TagSets tags;
  tags.Exif["GPSLatitudeRef"] = "N";
  tags.Exif["GPSLongitudeRef"] = "W";
  tags.Exif["GPSLatitude"] = TagList{URational{0, 1}, URational{0, 1}, URational{0, 1}};
  tags.Exif["GPSLongitude"] = TagList{URational{0, 1}, URational{0, 1}, URational{0, 1}};
  EXPECT_FALSE(photoGPSCoordinates(tags).has_value()) << "exactly (0, 0)";
  // 10 degrees and 30 minutes west are -10.5. The latitude is still 0, so a single zero coordinate
  // does not make the position absent.
  tags.Exif["GPSLongitude"] = TagList{URational{10, 1}, URational{30, 1}, URational{0, 1}};
  ASSERT_TRUE(photoGPSCoordinates(tags).has_value());
  EXPECT_EQ(photoGPSCoordinates(tags)->Longitude, -10.5);
  // The edges of the globe are positions; a sum of degrees, minutes and seconds past them is none.
  struct Edge {
    TagList lat, lon;
    bool position;
  };
  // In the second row each part is small enough but the sum is not: 89 + 60/60 + 0.01/3600 lies
  // just above 90. In the third, 179 + 3601/3600 lies just above 180. Exactly 90 and 180 are
  // accepted.
  const Edge edges[] = {
      {{URational{90, 1}, URational{0, 1}, URational{0, 1}}, {URational{180, 1}, URational{0, 1}, URational{0, 1}}, true},
      {{URational{89, 1}, URational{60, 1}, URational{1, 100}}, {URational{10, 1}, URational{0, 1}, URational{0, 1}}, false},
      {{URational{10, 1}, URational{0, 1}, URational{0, 1}}, {URational{179, 1}, URational{0, 1}, URational{3601, 1}}, false},
      {{URational{4294967295u, 1}, URational{0, 1}, URational{0, 1}}, {URational{1, 1}, URational{0, 1}, URational{0, 1}}, false},
  };
  for (size_t i = 0; i < std::size(edges); ++i) {
    // South from here on, while the longitude keeps its W from above, so the first edge is -90 and
    // -180: the limits hold on the negative side.
    tags.Exif["GPSLatitudeRef"] = "S";
    tags.Exif["GPSLatitude"] = edges[i].lat;
    tags.Exif["GPSLongitude"] = edges[i].lon;
    EXPECT_EQ(photoGPSCoordinates(tags).has_value(), edges[i].position) << "edge " << i;
  }
  tags.Exif.erase("GPSLatitudeRef");
  EXPECT_FALSE(photoGPSCoordinates(tags).has_value()) << "reference missing";
}

// Orientation alone makes the details present, with the fields that have no tag left at 0, while a
// position of exactly (0, 0) read from a file is dropped.
TEST_F(PhotoMetadataTest, PositionAtZeroAndOrientationAlone) {
  const std::string path = photo("zero.jpg", 30, 20, withExif([](Exiv2::ExifData& e) {
                                                       e["Exif.Image.Orientation"] = uint16_t(1);
                                                       e["Exif.GPSInfo.GPSLatitudeRef"] = "N";
                                                       e["Exif.GPSInfo.GPSLatitude"] = "0/1 0/1 0/1";
                                                       e["Exif.GPSInfo.GPSLongitudeRef"] = "E";
                                                       e["Exif.GPSInfo.GPSLongitude"] = "0/1 0/1 0/1";
                                                     }));
  renamedPlatform p = platformNamed("android");
  auto md = extract(p, path);
  ASSERT_OK(md);
  EXPECT_FALSE(md->GpsCoords.has_value());
  ASSERT_TRUE(md->PhotoMetaData.has_value());
  EXPECT_EQ(md->PhotoMetaData->IsoSpeed, 0);
  EXPECT_EQ(md->PhotoMetaData->Aperture, 0);
}

TEST_F(PhotoMetadataTest, SizeOfAHugeFileKeepsItsLowBits) {
  const std::string path = photo("huge.jpg", 20, 20);
  // The cast comes before the shift, as 5 << 30 does not fit a 32-bit int. The low 32 bits of 5
  // GiB + 12345 are 1 GiB + 12345, since 4 GiB drop out.
  const int64_t size = (int64_t(5) << 30) + 12345;  // sparse: no space taken
  ASSERT_EQ(::truncate(path.c_str(), size), 0);
  renamedPlatform p = platformNamed("android");
  // Opened here and not through extract(), which would hide the reader whose final position is
  // checked below.
  auto reader = platform::NewFileReader(path);
  ASSERT_OK(reader);
  auto md = ExtractPhotoMetaData(Context::Background(), itemOf(path, "huge.jpg"), p, **reader);
  ASSERT_OK(md);
  EXPECT_EQ(md->FileSize, 12345u + (uint64_t(1) << 30));
  // Seeking by 0 from the current position only reports where the reader stands.
  EXPECT_EQ(*(*reader)->Seek(0, Whence::Current), size) << "the reader is left at its end";
}

TEST_F(PhotoMetadataTest, Failures) {
  // Content that is not what its name says.
  const std::string fake = dir_.Join("fake.jpg");
  // The .jpg suffix does not help: the content decides. The error names the item, whose Name
  // extract() took from the path.
  image_testing::WriteBytes(fake, std::vector<uint8_t>(100, 'x'));
  renamedPlatform p = platformNamed("android");
  auto md = extract(p, fake);
  ASSERT_FALSE(md);
  EXPECT_THAT(md.error().Text(), HasSubstr("failed to decode photo metadata for fake.jpg: "));

  // The desktop platform cannot open the original.
  const std::string path = photo("gone.jpg", 20, 20);
  auto reader = platform::NewFileReader(path);
  ASSERT_OK(reader);
  // The reader holds a good picture while the item's reference points to a missing file. The tags
  // can be read, and the failure comes from the desktop platform opening the reference.
  md = ExtractPhotoMetaData(Context::Background(), itemOf(dir_.Join("missing.jpg"), "gone.jpg"), *desktop_, **reader);
  ASSERT_FALSE(md);
  EXPECT_THAT(md.error().Text(), HasSubstr("could not get image dimensions from platform: open "));
  // The kind of the cause has to survive the text wrapped around it.
  EXPECT_TRUE(Is(md.error(), ErrorKind::NotExist));
}

// A photo's bytes whose reads fail from a given offset on, as a disk that fails half-way would.
class failingReader final : public ReadSeeker {
 public:
  failingReader(std::vector<uint8_t> bytes, int64_t failFrom)
      : bytes_(BytesReader::Owning(std::move(bytes))), failFrom_(failFrom) {}

  // Judges by the length asked for, not by the bytes left, and never returns a part. With failFrom
  // 600, a read of 64 bytes at 512 ends at 576 and passes, while one of 100 bytes ends at 612 and
  // fails.
  Result<size_t> Read(std::span<uint8_t> dst) override {
    auto at = bytes_.Seek(0, Whence::Current);
    if (!at) return Fail(at.error());
    if (*at + int64_t(dst.size()) > failFrom_) return Fail(Error("read photo.jpg: input/output error"));
    return bytes_.Read(dst);
  }
  // Seeking keeps working past the failing offset, so the error arises from reading alone.
  Result<int64_t> Seek(int64_t offset, Whence whence) override { return bytes_.Seek(offset, whence); }

 private:
  BytesReader bytes_;
  int64_t failFrom_;
};

// A file whose bytes were read and do not decode fails for its content (Undecodable), on the
// desktop as elsewhere; a file that could not be read or is gone does not.
TEST_F(PhotoMetadataTest, ContentThatDoesNotDecodeIsUndecodableAReadFailureIsNot) {
  const std::string good = photo("good.jpg", 64, 48);
  auto goodBytes = ReadFile(good);
  ASSERT_OK(goodBytes);
  // A copy, because the intact bytes are needed again for the truncated case and the failing
  // reader.
  std::string noFrame = *goodBytes;
  // The frame header gone: the scan comes before any frame.
  const size_t frame = noFrame.find("\xFF\xC0");
  ASSERT_NE(frame, std::string::npos);
  std::fill_n(noFrame.begin() + int64_t(frame), 19, '\0');
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<std::string> platforms;  // where the record fails
  };
  // The file header.jpg keeps just the two bytes of the start-of-image marker, so it begins like a
  // JPEG and has nothing after that.
  const std::vector<Case> cases = {
      {"text.jpg", "not a picture", {"android", "desktop"}},
      {"zeros.jpg", std::string(4096, '\0'), {"android", "desktop"}},
      {"header.jpg", goodBytes->substr(0, 2), {"android", "desktop"}},
      // The tags read, and the EXIF pixel size suffices elsewhere; the desktop decodes the frame.
      {"noframe.jpg", noFrame, {"desktop"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.Join(c.name);
    image_testing::WriteBytes(path, std::vector<uint8_t>(c.bytes.begin(), c.bytes.end()));
    for (const std::string& platform : c.platforms) {
      SCOPED_TRACE(platform);
      // No canned size is set, so under the name "desktop" the real platform has to open the file.
      renamedPlatform p = platformNamed(platform);
      auto md = extract(p, path);
      ASSERT_FALSE(md);
      EXPECT_TRUE(Is(md.error(), ErrorKind::Undecodable)) << md.error().Text();
    }
  }

  // Reads that fail, before the format is known or in the middle of the tags.
  for (int64_t failFrom : {int64_t(0), int64_t(600)}) {
    SCOPED_TRACE(failFrom);
    failingReader reader(std::vector<uint8_t>(goodBytes->begin(), goodBytes->end()), failFrom);
    renamedPlatform p = platformNamed("android");
    auto md = ExtractPhotoMetaData(Context::Background(), itemOf(good, "good.jpg"), p, reader);
    ASSERT_FALSE(md);
    EXPECT_THAT(md.error().Text(), HasSubstr("input/output error"));
    // The bytes themselves are good here; calling them undecodable would blame the content for a
    // failure of the disk.
    EXPECT_FALSE(Is(md.error(), ErrorKind::Undecodable)) << md.error().Text();
  }

  // A file that is gone on the desktop.
  auto reader = platform::NewFileReader(good);
  ASSERT_OK(reader);
  auto md = ExtractPhotoMetaData(Context::Background(), itemOf(dir_.Join("missing.jpg"), "good.jpg"), *desktop_,
                                 **reader);
  ASSERT_FALSE(md);
  EXPECT_TRUE(Is(md.error(), ErrorKind::NotExist));
  EXPECT_FALSE(Is(md.error(), ErrorKind::Undecodable)) << md.error().Text();
}

TEST_F(PhotoMetadataTest, KeywordsAndSubjects) {
  // Passes the extension without its dot. The path must have one, as substr(1) throws on an empty
  // string.
  auto keywords = [&](const std::string& path) -> Result<std::vector<std::string>> {
    auto reader = platform::NewFileReader(path);
    if (!reader) return Fail(reader.error());
    std::string ext = std::filesystem::path(path).extension().string().substr(1);
    return ExtractPhotoTags(**reader, ext);
  };
  auto tagged = [](Exiv2::IptcData& i) {
    // IPTC keywords repeat their dataset, one keyword each.
    for (const char* text : {" alpha, beta,", "gamma"}) {
      // add() appends a second keyword where assignment by key would overwrite the first. The
      // first text ends in a comma, so it yields "alpha", "beta" and an empty piece.
      Exiv2::StringValue v(text);
      i.add(Exiv2::IptcKey("Iptc.Application2.Keywords"), &v);
    }
  };
  auto subjects = [](Exiv2::XmpData& x) {
    // Each read() appends one element to the bag, and add() then stores a copy. List elements are
    // trimmed, so " sea " becomes "sea", whereas the pdf Keywords text is split at its comma.
    Exiv2::Value::AutoPtr bag = Exiv2::Value::create(Exiv2::xmpBag);
    bag->read(" sea ");
    bag->read("sky");
    x.add(Exiv2::XmpKey("Xmp.dc.subject"), bag.get());
    x["Xmp.pdf.Keywords"] = "one,two";
  };
  // The lambda is called on the spot to build one set of tags with both IPTC and XMP.
  auto r = keywords(photo("k.jpg", 20, 20, [&] {
    photoTags t = withIptc(tagged);
    t.xmp = subjects;
    return t;
  }()));
  ASSERT_OK(r);
  // IPTC before XMP, whose properties come in the order exiv2 lists them.
  EXPECT_THAT(*r, ElementsAre("alpha", "beta", "", "gamma", "one", "two", "sea", "sky"));

  // The same XMP in other containers must give the same keywords in the same order.
  for (const char* name : {"k.png", "k.webp"}) {
    r = keywords(photo(name, 20, 20, withXmp(subjects)));
    ASSERT_OK(r) << name;
    EXPECT_THAT(*r, ElementsAre("one", "two", "sea", "sky")) << name;
  }

  // A readable picture without tags gives an empty list and no error, unlike the format refused
  // below.
  r = keywords(photo("none.jpg", 20, 20));
  ASSERT_OK(r);
  EXPECT_TRUE(r->empty());

  const std::string bmp = dir_.Join("k.bmp");
  platform::tools_testing::MustRun("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "color=c=red:s=8x8", "-frames:v",
                                              "1", "-y", bmp});
  r = keywords(bmp);
  ASSERT_FALSE(r);
  // The message carries the extension that was passed in, not the path.
  EXPECT_EQ(r.error().Text(), "unsupported image format: bmp");
}

}  // namespace
}  // namespace orvanta::photo
