/*
 * Checks the metadata codec in both directions and the text form of the record. The generated
 * protobuf class serves as a second, independent reader and writer: parse shows what Encode really
 * wrote, and serialize builds messages that Encode itself would not produce. Round trips through
 * encode and decode then show what survives and what is deliberately changed. Exact bytes are
 * compared where the presence of a field matters.
 */
#include "api/metadata_codec.h"

#include <cmath>

#include <gtest/gtest.h>

#include "protobuf/sync/metadata.pb.h"
#include "protobuf/wire_testing.h"

namespace orvanta::api {
namespace {

const MetadataCodec codec;

using wire_testing::Hex;

// The helper returns a value, so it reports a failure with ADD_FAILURE instead of an ASSERT macro
// and hands back an empty vector; the calling test goes on.
std::vector<uint8_t> encode(const MediaMetaData& md) {
  auto bytes = codec.Encode(md);
  if (!bytes) ADD_FAILURE() << bytes.error().Text();
  return bytes ? *bytes : std::vector<uint8_t>{};
}

// Works like encode: an error is recorded as a failure and an empty record is returned, so later
// checks may fail as a consequence.
MediaMetaData decode(std::span<const uint8_t> bytes) {
  auto md = codec.Decode(bytes);
  if (!md) ADD_FAILURE() << md.error().Text();
  return md ? *md : MediaMetaData{};
}

// Goes around the codec, so a test can store values as another writer might, for example texts
// that Encode would have cleaned.
std::vector<uint8_t> serialize(const ::protobuf::MediaMetaData& m) {
  std::string s = m.SerializeAsString();
  return {s.begin(), s.end()};
}

::protobuf::MediaMetaData parse(std::span<const uint8_t> bytes) {
  ::protobuf::MediaMetaData m;
  // Reading with the generated class keeps errors in Encode and Decode from cancelling each other
  // out.
  EXPECT_TRUE(m.ParseFromArray(bytes.data(), int(bytes.size())));
  return m;
}

// Builds 128 values in steps of 1/8, which floats hold exactly, so vectors can be compared with
// ==. A start of 0.5 runs from 0.5 to 16.375.
std::vector<float> ramp(float start) {
  std::vector<float> v(128);
  for (size_t i = 0; i < v.size(); i++) v[i] = start + float(i) / 8;
  return v;
}

// Sets every member of the record and of its face, with width and height different so that swapped
// fields show. StringListsTheRecord spells these values out, so changes here must be repeated
// there.
MediaMetaData fullRecord() {
  MediaMetaData md;
  md.MediaType = MediaType::LivePhoto;
  md.Name = "IMG_0001.HEIC";
  // Above 2^31, so a detour through a signed 32-bit number would show.
  md.FileSize = 4'000'000'000u;
  md.Width = 4032;
  md.Height = 3024;
  // Neither coordinate fits a float exactly, which makes the loss of precision in the stored form
  // visible.
  md.GpsCoords = GpsCoordinates{48.2081743, -16.3738189};
  md.Device = DeviceInfo{"Apple", "iPhone 15 Pro"};
  md.Timestamp = Time::Date(2024, 6, 1, 12, 0, 0, 0, 7200);
  md.XXH3Hash = 0x0172977c246d72cdu;
  // Four bytes are enough here: the codec copies the hash without checking its length.
  md.SHA1Hash = std::vector<uint8_t>{0xa9, 0x99, 0x3e, 0x36};
  md.PhotoMetaData = PhotoMetaData{6400, 0.008f, 6.86f, 1.78f};
  md.VideoMetaData = VideoMetaData{3.25f, 29.97f, 8'000'000};
  // The negative ID checks that the sign survives in the message.
  md.SearchLabels = {ID(11), ID(-1)};
  md.Description = "Stephansdom";
  FaceEmbedding face;
  face.Embedding = ramp(0.5f);
  face.Model = 1;
  face.Representation = 1;
  face.TopLeftX = 0.25f;
  face.TopLeftY = 0.125f;
  face.Width = 0.5f;
  face.Height = 0.375f;
  face.ClusterId = ID(77);
  face.Id = 1234;
  face.ExcludedClusterIds = {ID(5), ID(6)};
  face.IsCorePoint = true;
  md.FaceEmbeddings = {face};
  return md;
}

TEST(CodecTest, EveryFieldLandsInItsProtobufField) {
  const MediaMetaData md = fullRecord();
  const auto m = parse(encode(md));
  EXPECT_EQ(m.type(), ::protobuf::MEDIA_TYPE_LIVE_PHOTO);
  EXPECT_EQ(m.filename(), "IMG_0001.HEIC");
  EXPECT_EQ(m.sizeinbytes(), 4'000'000'000u);
  EXPECT_EQ(m.width(), 4032);
  EXPECT_EQ(m.height(), 3024);
  // Seconds are counted from 1900, in UTC. Noon at +02:00 is 10:00 UTC, which is 1,717,236,000 in
  // Unix time; adding the 2,208,988,800 seconds between 1900 and 1970 gives this value.
  EXPECT_EQ(m.timeinfo().secondssinceepochutc(), 3'926'224'800u);
  EXPECT_EQ(m.timeinfo().secondsutcoffset(), 7200);
  EXPECT_EQ(m.deviceinfo().maker(), "Apple");
  EXPECT_EQ(m.deviceinfo().model(), "iPhone 15 Pro");
  // The message holds coordinates in single precision, so the expected values are float literals.
  EXPECT_EQ(m.gps().lat(), 48.2081743f);
  EXPECT_EQ(m.gps().long_(), -16.3738189f);
  EXPECT_EQ(m.videodetails().druationinseconds(), 3.25f);
  EXPECT_EQ(m.videodetails().fps(), 29.97f);
  EXPECT_EQ(m.videodetails().bitrate(), 8'000'000u);
  EXPECT_EQ(m.photodetails().isospeed(), 6400u);
  EXPECT_EQ(m.photodetails().exposuretime(), 0.008f);
  EXPECT_EQ(m.photodetails().focallength(), 6.86f);
  EXPECT_EQ(m.photodetails().aperture(), 1.78f);
  ASSERT_EQ(m.searchlabels_size(), 2);
  EXPECT_EQ(m.searchlabels(0).remoteid(), 11);
  EXPECT_EQ(m.searchlabels(1).remoteid(), -1);
  EXPECT_EQ(m.xxh3hash(), 0x0172977c246d72cdu);
  EXPECT_EQ(m.sha1hash(), "\xa9\x99\x3e\x36");
  EXPECT_EQ(m.description(), "Stephansdom");
  ASSERT_EQ(m.faceembeddings_size(), 1);
  const auto& f = m.faceembeddings(0);
  EXPECT_EQ(std::vector<float>(f.embedding().begin(), f.embedding().end()), ramp(0.5f));
  EXPECT_EQ(f.model(), 1);
  EXPECT_EQ(f.representationtype(), ::protobuf::REPRESENTATION_TYPE_1920LE);
  EXPECT_EQ(f.topleftx(), 0.25f);
  EXPECT_EQ(f.toplefty(), 0.125f);
  EXPECT_EQ(f.width(), 0.5f);
  EXPECT_EQ(f.height(), 0.375f);
  EXPECT_TRUE(f.has_clusterid());
  EXPECT_EQ(f.clusterid(), 77);
  EXPECT_EQ(f.syncid(), 1234);
  EXPECT_EQ(std::vector<int64_t>(f.excludedclusterids().begin(), f.excludedclusterids().end()),
            (std::vector<int64_t>{5, 6}));
  EXPECT_TRUE(f.iscorepoint());
}

// Compares the fields one by one; the coordinates are the exception to equality, because they come
// back with single precision.
TEST(CodecTest, FullRecordRoundTrips) {
  const MediaMetaData md = fullRecord();
  const MediaMetaData back = decode(encode(md));
  EXPECT_EQ(back.MediaType, md.MediaType);
  EXPECT_EQ(back.Name, md.Name);
  EXPECT_EQ(back.FileSize, md.FileSize);
  EXPECT_EQ(back.Width, md.Width);
  EXPECT_EQ(back.Height, md.Height);
  ASSERT_TRUE(back.GpsCoords);
  EXPECT_EQ(back.GpsCoords->Latitude, double(48.2081743f));  // the nearest single-precision value
  EXPECT_EQ(back.GpsCoords->Longitude, double(-16.3738189f));
  ASSERT_TRUE(back.Device);
  EXPECT_EQ(back.Device->Maker, "Apple");
  EXPECT_EQ(back.Device->Model, "iPhone 15 Pro");
  EXPECT_EQ(back.Timestamp, md.Timestamp);
  // The offset is checked on its own because the capture time has to keep its zone as well as its
  // instant.
  EXPECT_EQ(back.Timestamp.Offset(), 7200);
  EXPECT_EQ(back.XXH3Hash, md.XXH3Hash);
  EXPECT_EQ(back.SHA1Hash, md.SHA1Hash);
  ASSERT_TRUE(back.PhotoMetaData);
  EXPECT_EQ(back.PhotoMetaData->IsoSpeed, 6400);
  EXPECT_EQ(back.PhotoMetaData->Aperture, 1.78f);
  ASSERT_TRUE(back.VideoMetaData);
  EXPECT_EQ(back.VideoMetaData->Bitrate, 8'000'000u);
  EXPECT_EQ(back.VideoMetaData->DurationInSeconds, 3.25f);
  EXPECT_EQ(back.SearchLabels, md.SearchLabels);
  EXPECT_EQ(back.Description, md.Description);
  ASSERT_EQ(back.FaceEmbeddings.size(), 1u);
  const auto& f = back.FaceEmbeddings[0];
  EXPECT_EQ(f.Embedding, ramp(0.5f));
  EXPECT_EQ(f.Model, 1);
  EXPECT_EQ(f.Representation, 1);
  EXPECT_EQ(f.TopLeftY, 0.125f);
  EXPECT_EQ(f.Height, 0.375f);
  EXPECT_EQ(f.ClusterId, ID(77));
  EXPECT_EQ(f.Id, 1234);
  EXPECT_EQ(f.ExcludedClusterIds, (std::vector<ID>{ID(5), ID(6)}));
  EXPECT_TRUE(f.IsCorePoint);
  // The two records differ in their coordinates, but both narrow to the same floats, so the bytes
  // are equal.
  EXPECT_EQ(encode(back), encode(md));
}

TEST(CodecTest, OnlyWhatIsSetIsWritten) {
  MediaMetaData video;
  video.MediaType = MediaType::Video;
  // The type is the one field set to something other than its default, so it alone is written. A
  // photo has type 0, the proto3 default, which is why the empty record further down gives no
  // bytes at all.
  EXPECT_EQ(Hex(encode(video)), "08 01");
  const MediaMetaData back = decode(encode(video));
  EXPECT_EQ(back.MediaType, MediaType::Video);
  EXPECT_TRUE(back.Timestamp.IsZero());
  // An empty name is not written, and decoding turns the missing name into the replacement text.
  EXPECT_EQ(back.Name, "unnamed");
  EXPECT_FALSE(back.Device || back.GpsCoords || back.PhotoMetaData || back.VideoMetaData || back.XXH3Hash ||
               back.SHA1Hash || back.Description);
  EXPECT_TRUE(back.SearchLabels.empty() && back.FaceEmbeddings.empty());

  EXPECT_TRUE(encode(MediaMetaData{}).empty());
  EXPECT_EQ(decode({}).MediaType, MediaType::Photo);

  // Zero values that are set are written and read back as set.
  MediaMetaData zeros;
  zeros.XXH3Hash = 0;
  zeros.SHA1Hash = std::vector<uint8_t>{};
  zeros.Description = "";
  zeros.Device = DeviceInfo{};
  zeros.GpsCoords = GpsCoordinates{};
  zeros.PhotoMetaData = PhotoMetaData{};
  zeros.VideoMetaData = VideoMetaData{};
  // Seven parts are set and seven appear, each as a tag with a zero value or zero length. The zero
  // fields inside the device, position, photo and video parts are not written themselves.
  EXPECT_EQ(Hex(encode(zeros)), "42 00 4a 00 52 00 5a 00 70 00 7a 00 8a 01 00");
  const MediaMetaData z = decode(encode(zeros));
  // Comparing with a filled optional tells a stored zero from a missing value.
  EXPECT_EQ(z.XXH3Hash, std::optional<uint64_t>(0));
  EXPECT_EQ(z.SHA1Hash, std::optional<std::vector<uint8_t>>(std::vector<uint8_t>{}));
  EXPECT_EQ(z.Description, std::optional<std::string>(""));
  EXPECT_TRUE(z.Device && z.GpsCoords && z.PhotoMetaData && z.VideoMetaData);

  // A number from a newer writer stays as it is.
  MediaMetaData future;
  future.MediaType = static_cast<MediaType>(7);
  EXPECT_EQ(Hex(encode(future)), "08 07");
  EXPECT_EQ(int(decode(encode(future)).MediaType), 7);
}

// Removal stops at the first usable byte. C3 announces a two-byte character, but 28 cannot
// continue it, so C3 goes and "(" stays. FF is not valid anywhere, and E2 82 is a three-byte
// character cut short, so both of its bytes go. The complete C3 A9 is kept.
TEST(CodecTest, TextsLoseInvalidUtf8OnTheWayOut) {
  MediaMetaData md;
  md.Name = "\xC3\x28.jpg";
  md.Device = DeviceInfo{"Can\xFFon", "EOS\xE2\x82"};
  md.Description = "caf\xC3\xA9 \xC3";
  const auto m = parse(encode(md));
  EXPECT_EQ(m.filename(), "(.jpg");
  EXPECT_EQ(m.deviceinfo().maker(), "Canon");
  EXPECT_EQ(m.deviceinfo().model(), "EOS");
  EXPECT_EQ(m.description(), "caf\xC3\xA9 ");
  EXPECT_EQ(md.Name, "\xC3\x28.jpg");  // the record itself is unchanged

  // A foreign description with invalid bytes is repaired when read.
  ::protobuf::MediaMetaData foreign;
  // Written through the generated class, since Encode would have removed the FF before storing it.
  foreign.set_description("ok\xFF!");
  EXPECT_EQ(decode(serialize(foreign)).Description, std::optional<std::string>("ok!"));
}

// The path is removed when reading, not when writing, so records stored with a full path are
// covered too. Both slash and backslash separate elements, and ".." does not count as a usable
// name.
TEST(CodecTest, NamesDecodeToTheirLastPathElement) {
  struct Case {
    const char* stored;
    const char* name;
  } cases[] = {
      {"C:\\Users\\ada\\Pictures\\IMG_0001.JPG", "IMG_0001.JPG"},
      {"/home/ada/../IMG_2.jpg", "IMG_2.jpg"},
      {"holiday/..", "unnamed"},
      {"/", "unnamed"},
      {"", "unnamed"},
  };
  for (const auto& c : cases) {
    MediaMetaData md;
    md.Name = c.stored;
    const auto bytes = encode(md);
    EXPECT_EQ(parse(bytes).filename(), c.stored);  // written unchanged
    EXPECT_EQ(decode(bytes).Name, c.name) << c.stored;
  }
}

// Decoding what was encoded from a decoded record gives that record again.
TEST(CodecTest, DecodedRecordsAreStable) {
  // Takes a function that fills a message and returns the serialized bytes, so that the table can
  // start from stored data instead of from a record.
  auto stored = [](auto fill) {
    ::protobuf::MediaMetaData m;
    fill(m);
    return serialize(m);
  };
  auto timeInfo = [](uint64_t seconds, int32_t offset) {
    // Captures by copy, because the returned function runs after the parameters of timeInfo are
    // gone.
    return [=](::protobuf::MediaMetaData& m) {
      m.mutable_timeinfo()->set_secondssinceepochutc(seconds);
      m.mutable_timeinfo()->set_secondsutcoffset(offset);
    };
  };
  // In the name cases drive prefixes are removed after the path, as often as they occur:
  // "b:c:d.jpg" leaves "d.jpg". In the time cases an impossible offset is dropped and the instant
  // kept. UINT64_MAX reads as -1, one second before 1900, and gives the zero time, while -1800
  // with an offset of 3600 is 00:30 on the first day of 1900 and stays. The huge count is held at
  // 9,223,372,036 seconds after 1900.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* wantName;
    const char* wantTime;
  } cases[] = {
      {"drive inside the last element",
       stored([](auto& m) { m.set_filename(std::string("/xdir/IMG_0/x:x\x12", 16)); }), "x\x12",
       "0001-01-01T00:00:00Z"},
      {"two drives", stored([](auto& m) { m.set_filename("a/b:c:d.jpg"); }), "d.jpg", "0001-01-01T00:00:00Z"},
      {"offset INT32_MIN", stored(timeInfo(3'913'056'000, INT32_MIN)), "unnamed", "2024-01-01T00:00:00Z"},
      {"offset INT32_MAX", stored(timeInfo(3'913'056'000, INT32_MAX)), "unnamed", "2024-01-01T00:00:00Z"},
      {"one second before 1900", stored(timeInfo(UINT64_MAX, 0)), "unnamed", "0001-01-01T00:00:00Z"},
      {"before 1900 with a bad offset", stored(timeInfo(UINT64_MAX, INT32_MIN)), "unnamed", "0001-01-01T00:00:00Z"},
      {"beyond the last second", stored(timeInfo(UINT64_MAX / 2, 3600)), "unnamed", "2192-04-11T00:47:16+01:00"},
      {"1900 only at its offset", stored(timeInfo(UINT64_MAX - 1799, 3600)), "unnamed",
       "1900-01-01T00:30:00+01:00"},
  };
  for (const auto& c : cases) {
    const MediaMetaData first = decode(c.bytes);
    EXPECT_EQ(first.Name, c.wantName) << c.name;
    EXPECT_EQ(first.Timestamp.RFC3339(), c.wantTime) << c.name;
    // The first decoding may change what was stored; from here on nothing may change any more,
    // neither the record nor its bytes.
    const auto bytes = encode(first);
    const MediaMetaData second = decode(bytes);
    EXPECT_EQ(second.Name, first.Name) << c.name;
    EXPECT_EQ(second.Timestamp, first.Timestamp) << c.name;
    EXPECT_EQ(second.Timestamp.Offset(), first.Timestamp.Offset()) << c.name;
    EXPECT_EQ(second.String(), first.String()) << c.name;
    EXPECT_EQ(encode(second), bytes) << c.name;
  }
}

// The stored count starts in 1900, so noon on the last day of 1899 has no place in it. The part is
// left out, and the time reads back as unknown.
TEST(CodecTest, CaptureTimesBefore1900AreLeftOut) {
  MediaMetaData md;
  md.Timestamp = Time::Date(1899, 12, 31, 12, 0, 0, 0, 0);
  const auto bytes = encode(md);
  EXPECT_FALSE(parse(bytes).has_timeinfo());
  EXPECT_TRUE(decode(bytes).Timestamp.IsZero());
}

TEST(CodecTest, NumbersAreCutOrWidenedAsTheFieldsRequire) {
  ::protobuf::MediaMetaData m;
  // 70000 minus 65536 is 4464, the value expected after the cut to 16 bits.
  m.mutable_photodetails()->set_isospeed(70000);
  m.set_width(-2);
  m.set_height(-1);
  auto* face = m.add_faceembeddings();
  face->set_model(-3);
  // This number has no name in the enum; it must come back unchanged instead of being replaced by
  // a default.
  face->set_representationtype(static_cast<::protobuf::RepresentationType>(-5));
  const MediaMetaData md = decode(serialize(m));
  EXPECT_EQ(md.PhotoMetaData->IsoSpeed, 4464);  // the low 16 bits
  EXPECT_EQ(md.Width, -2);
  EXPECT_EQ(md.Height, -1);
  ASSERT_EQ(md.FaceEmbeddings.size(), 1u);
  EXPECT_EQ(md.FaceEmbeddings[0].Model, -3);
  EXPECT_EQ(md.FaceEmbeddings[0].Representation, -5);

  MediaMetaData wide;
  // The other direction: 2^32 + 5 keeps 5 in its low 32 bits and 2^32 keeps 0. The model and
  // representation of the face are cut in the same way, to 2 and 1.
  wide.Width = (int64_t{1} << 32) + 5;
  wide.Height = int64_t{1} << 32;
  FaceEmbedding f;
  f.Model = (int64_t{1} << 32) + 2;
  f.Representation = (int64_t{1} << 32) + 1;
  wide.FaceEmbeddings = {f};
  const auto w = parse(encode(wide));
  EXPECT_EQ(w.width(), 5);
  EXPECT_EQ(w.height(), 0);
  EXPECT_EQ(w.faceembeddings(0).model(), 2);
  EXPECT_EQ(w.faceembeddings(0).representationtype(), 1);
}

// A negative model decides alone whether a vector counts. The first face has a filled one to show
// that it is ignored, and the second shows that its neighbour is unaffected.
TEST(CodecTest, FacesWithoutAModelCarryNoVector) {
  FaceEmbedding none;
  none.Model = -1;
  none.Embedding = ramp(1);
  FaceEmbedding some;
  some.Model = 1;
  some.Embedding = ramp(2);
  MediaMetaData md;
  md.FaceEmbeddings = {none, some};
  const auto bytes = encode(md);
  const auto m = parse(bytes);
  EXPECT_EQ(m.faceembeddings(0).embedding_size(), 0);
  EXPECT_EQ(m.faceembeddings(1).embedding_size(), 128);
  EXPECT_EQ(md.FaceEmbeddings[0].Embedding, ramp(1));  // the record keeps its vector

  const MediaMetaData back = decode(bytes);
  // The missing vector reads back as 128 zeros, so a reader finds the same length for both faces.
  EXPECT_EQ(back.FaceEmbeddings[0].Embedding, std::vector<float>(128, 0.0f));
  EXPECT_EQ(back.FaceEmbeddings[1].Embedding, ramp(2));

  // Whatever a foreign writer stored beside a negative model is replaced.
  ::protobuf::MediaMetaData foreign;
  auto* face = foreign.add_faceembeddings();
  face->set_model(-1);
  face->add_embedding(9);
  EXPECT_EQ(decode(serialize(foreign)).FaceEmbeddings[0].Embedding, std::vector<float>(128, 0.0f));
}

// Three different defects lead to one and the same message, and no partly filled record comes
// back.
TEST(CodecTest, DecodeReportsMalformedBytes) {
  const std::vector<std::vector<uint8_t>> bad = {
      {0x12, 0x05, 'a'},        // length beyond the end
      {0x12, 0x02, 0xC3, 0x28},  // invalid UTF-8 in a string field
      {0xff},                    // a truncated tag
  };
  for (const auto& b : bad) {
    auto md = codec.Decode(b);
    // ASSERT is needed here because error() is read on the next line, which makes sense just for a
    // failed result.
    ASSERT_FALSE(md) << Hex(b);
    EXPECT_EQ(md.error().Text(), "proto: cannot parse protobuf.MediaMetaData: invalid wire format or UTF-8");
  }
}

TEST(MediaMetaDataTest, AspectRatioIsSinglePrecision) {
  MediaMetaData md;
  md.Width = 4000;
  md.Height = 3000;
  EXPECT_EQ(md.AspectRatio(), 1.3333334f);
  // The division is done in floats, so a zero height gives infinity, and zero by zero gives NaN;
  // callers have to expect both.
  md.Height = 0;
  EXPECT_TRUE(std::isinf(md.AspectRatio()));
  md.Width = 0;
  EXPECT_TRUE(std::isnan(md.AspectRatio()));
}

TEST(MediaMetaDataTest, StringListsTheRecord) {
  // The text is compared as a whole, so spacing and commas count. The exposure time 0.008 rounds
  // to 0.01. SHA1 prints in hex but XXH3 in decimal, and the label ID(-1) prints as its unsigned
  // 64-bit value.
  EXPECT_EQ(fullRecord().String(),
            "MediaMetaData{\n"
            "  MediaType: 2,\n"
            "  Name: IMG_0001.HEIC,\n"
            "  Description: Stephansdom,\n"
            "  FileSize: 4000000000,\n"
            "  Width: 4032, Height: 3024,\n"
            "  GpsCoords: Latitude: 48.208174, Longitude: -16.373819,\n"
            "  Device: Maker: Apple, Model: iPhone 15 Pro,\n"
            "  Timestamp: 2024-06-01T12:00:00+02:00,\n"
            "  PhotoMetaData: IsoSpeed: 6400, ExposureTime: 0.01, FocalLength: 6.86, Aperture: 1.78,\n"
            "  VideoMetaData: DurationInSeconds: 3.25, Fps: 29.97,\n"
            " SHA1: a9993e36,\n"
            " XXH3: 104312300825834189\n"
            " SearchLabels: [11, 18446744073709551615]\n"
            "}");
  MediaMetaData empty;
  // The 0.6 seconds check that the time is cut to 05 and not rounded up to 06.
  empty.Timestamp = Time::Date(2024, 1, 2, 3, 4, 5, 600'000'000, 0);
  EXPECT_EQ(empty.String(),
            "MediaMetaData{\n"
            "  MediaType: 0,\n"
            "  Name: ,\n"
            "  Description: N/A,\n"
            "  FileSize: 0,\n"
            "  Width: 0, Height: 0,\n"
            "  GpsCoords: N/A,\n"
            "  Device: N/A,\n"
            "  Timestamp: 2024-01-02T03:04:05Z,\n"
            "  PhotoMetaData: N/A,\n"
            "  VideoMetaData: N/A,\n"
            " SHA1: N/A,\n"
            " XXH3: N/A\n"
            " SearchLabels: []\n"
            "}");
  // An unknown capture time is printed as the zero time, not as N/A like the optional parts.
  EXPECT_NE(MediaMetaData{}.String().find("  Timestamp: 0001-01-01T00:00:00Z,\n"), std::string::npos);
}

}  // namespace
}  // namespace orvanta::api
