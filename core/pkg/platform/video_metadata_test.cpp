/*
 * These tests check the path from ffprobe's JSON text to a VideoMetaData record. The table tests
 * need no tool: they build documents as text, parse them with ParseFFMpegData, convert them and
 * compare the result together with the log lines. The probe tests make short clips with ffmpeg and
 * send them through a DesktopPlatform, by file path and as zip members, so they need ffmpeg and
 * ffprobe on the machine. Within that fixture a script placed in the app folder can take the place
 * of ffprobe, which lets a test fix the tool's output and exit status.
 */
#include "platform/video_metadata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/tools_testing.h"
#include "platform/video_metadata_json.h"
#include "platform/zip_testing.h"
#include "utils/bytes_testing.h"
#include "utils/error_testing.h"
#include "utils/fs.h"
#include "utils/slog_testing.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::platform {

using temp_dir_testing::TempDir;

// GoogleTest finds this through argument-dependent lookup, which does not look into an unnamed
// namespace, so it has to stand out here. It makes a failed comparison print the record's own
// text.
void PrintTo(const VideoMetaData& v, std::ostream* os) { *os << v.String(); }

namespace {

using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using tools_testing::MustRun;
using tools_testing::WriteScript;

// The conversion reads positions and the durations of streams other than video at 32 bits, so an
// exact comparison needs the same rounding: 4.3 becomes about 4.30000019.
double single(double d) { return static_cast<float>(d); }

// One video stream with these extra members, and the format's tags.
std::string doc(std::string_view streams, std::string_view formatTags = "{}") {
  // The text of streams goes between the brackets unchanged, so a case can pass several objects
  // joined by commas. The nb_streams of 1 stays the same then, which does no harm because the
  // conversion does not read it. Doubled braces are fmt's escape for one brace.
  return fmt::format(R"({{"streams":[{}],"format":{{"tags":{},"nb_streams":1,"format_name":"mov"}}}})", streams,
                     formatTags);
}

// The record every case starts from: named "clip.mov", 1,000,000 bytes.
VideoMetaData base() {
  // Fields left alone here keep their defaults, so a case that expects base() unchanged also
  // proves that nothing else was set.
  VideoMetaData v;
  v.Name = "clip.mov";
  v.Size = 1000000;
  return v;
}

// Each case is parsed, converted and compared as a whole record, so a field that changes by
// accident fails the case even when its name speaks of another field. None of these documents may
// cause a log line.
TEST(VideoMetaDataConversionTest, Documents) {
  // The object is left open on purpose: a case appends further members such as tags or
  // side_data_list and then closes the brace itself.
  const std::string video1080 =
      R"({"codec_type":"video","width":1920,"height":1080,"duration":"4.000000","avg_frame_rate":"30/1","bit_rate":"6000000")";
  struct Case {
    std::string name;
    std::string json;
    // This is the size handed to the conversion. A case that differs from the 1,000,000 of base()
    // must set Size in its expected record as well.
    int64_t size;
    VideoMetaData want;
  };
  // Applies one change to a fresh base record and returns it, so a case spells out just the fields
  // that differ.
  auto with = [](auto change) {
    VideoMetaData v = base();
    change(v);
    return v;
  };
  // What video1080 converts to. The bit rate is the stream's own 6,000,000; derived from the size
  // it would be 1,000,000 × 8 / 4 = 2,000,000, so this value also shows that the stream's figure
  // comes first.
  auto hd = [](VideoMetaData& v) {
    v.Width = 1920;
    v.Height = 1080;
    v.DurationInSeconds = 4;
    v.Fps = 30;
    v.BitsPerSecond = 6000000;
  };
  // Order within a document matters in several cases. A video stream assigns the duration
  // outright, while another stream can only raise it, so 9.5 seconds of audio ahead of the video
  // are lost but 4.3 seconds after it are kept.
  const Case cases[] = {
      {"plain video", doc(video1080 + "}"), 1000000, with(hd)},
      {"display matrix -90 swaps",
       doc(video1080 + R"(,"side_data_list":[{"side_data_type":"Display Matrix","rotation":-90}]})"), 1000000,
       with([&](VideoMetaData& v) {
         // The swap is applied after hd has set the sides, giving 1080 × 1920; the other facts do
         // not depend on the rotation.
         hd(v);
         std::swap(v.Width, v.Height);
       })},
      {"display matrix 90 swaps",
       doc(video1080 + R"(,"side_data_list":[{"side_data_type":"Display Matrix","rotation":90}]})"), 1000000,
       with([&](VideoMetaData& v) {
         hd(v);
         std::swap(v.Width, v.Height);
       })},
      {"180 and 270 and other side data keep the size",
       doc(video1080 +
           R"(,"side_data_list":[{"side_data_type":"Display Matrix","rotation":180},)"
           R"({"side_data_type":"Display Matrix","rotation":270},{"side_data_type":"Stereo 3D","rotation":90}]})"),
       1000000, with(hd)},
      {"longer audio after the video wins at single precision",
       doc(video1080 + R"(},{"codec_type":"audio","duration":"4.300000"})"), 1000000, with([&](VideoMetaData& v) {
         hd(v);
         // The bit rate stays that of the video stream, as the longer duration matters to it only
         // when no stream gave one.
         v.DurationInSeconds = single(4.3);
       })},
      {"longer audio before the video is overwritten",
       doc(R"({"codec_type":"audio","duration":"9.5"},)" + video1080 + "}"), 1000000, with(hd)},
      {"shorter audio and a stream without duration change nothing",
       doc(video1080 + R"(},{"codec_type":"audio","duration":"3.9"},{"codec_type":"data"})"), 1000000, with(hd)},
      {"NTSC rate and the bit rate from the size",
       doc(R"({"codec_type":"video","width":640,"height":360,"duration":"4.2","avg_frame_rate":"30000/1001"})"),
       10000000, with([](VideoMetaData& v) {
         v.Size = 10000000;
         v.Width = 640;
         v.Height = 360;
         v.DurationInSeconds = 4.2;
         // The same double division as in the conversion, so exact equality holds.
         v.Fps = 30000.0 / 1001.0;
         // The duration is rounded up before dividing: 4.2 becomes 5 seconds, and 10,000,000 × 8 /
         // 5 = 16,000,000.
         v.BitsPerSecond = 16000000;
       })},
      {"a size too large to count in bits gives no bit rate",
       doc(R"({"codec_type":"video","width":640,"height":360,"duration":"4.2"})"), int64_t{1} << 61,
       with([](VideoMetaData& v) {
         // 2^61 bytes are 2^64 bits, past the largest int64_t. The conversion compares the size
         // with that maximum divided by 8 before it multiplies, so BitsPerSecond stays 0 while
         // Size is still reported as given.
         v.Size = int64_t{1} << 61;
         v.Width = 640;
         v.Height = 360;
         v.DurationInSeconds = 4.2;
       })},
      {"a negative size gives no bit rate", doc(R"({"codec_type":"video","duration":"2"})"), -8,
       with([](VideoMetaData& v) {
         // A negative size is kept in Size but not used for the bit rate, which would otherwise
         // come out as -64 / 2 = -32.
         v.Size = -8;
         v.DurationInSeconds = 2;
       })},
      // A hostile file can make the tool print anything: nothing negative is taken.
      {"negative sizes, duration and rate read as 0",
       doc(R"({"codec_type":"video","width":-1920,"height":-1,"duration":"-4.5","avg_frame_rate":"30000/-1001"})"),
       1000000, base()},
      {"unknown rates read as 0",
       doc(R"({"codec_type":"video","avg_frame_rate":"0/0"},{"codec_type":"video","avg_frame_rate":"25/0"})"), 1000000,
       base()},
      {"a rate without a slash keeps the earlier stream's",
       doc(R"({"codec_type":"video","avg_frame_rate":"25/1"},{"codec_type":"video","avg_frame_rate":"25"})"), 1000000,
       with([](VideoMetaData& v) { v.Fps = 25; })},
      {"the last video stream wins field by field",
       doc(video1080 + R"(,"tags":{"creation_time":"2020-01-01T00:00:00.000000Z"}},)"
                       R"({"codec_type":"video","width":320,"height":240,"bit_rate":"0","duration":"x"})"),
       1000000, with([](VideoMetaData& v) {
         // The second stream replaces the sides, and its unreadable duration \"x\" resets the 4
         // seconds to 0. Having no creation_time, it also empties the timestamp. The frame rate
         // and bit rate survive, because a missing avg_frame_rate and a bit rate of 0 assign
         // nothing.
         v.Width = 320;
         v.Height = 240;
         v.Fps = 30;
         v.BitsPerSecond = 6000000;
       })},
      {"stream creation time", doc(video1080 + R"(,"tags":{"creation_time":"2020-01-01T00:00:00.000000Z"}})"), 1000000,
       with([&](VideoMetaData& v) {
         hd(v);
         // A creation_time is copied as text, so its fraction of zeros stays; only the QuickTime
         // date is parsed and written anew.
         v.Timestamp = "2020-01-01T00:00:00.000000Z";
       })},
      {"format creation time replaces the stream's",
       doc(video1080 + R"(,"tags":{"creation_time":"2020-01-01T00:00:00.000000Z"}})",
           R"({"creation_time":"2021-02-03T04:05:06.000000Z"})"),
       1000000, with([&](VideoMetaData& v) {
         hd(v);
         // Format tags are read after the streams, which is why theirs is the value that remains.
         v.Timestamp = "2021-02-03T04:05:06.000000Z";
       })},
      {"quicktime creation date with a compact offset",
       doc(video1080 + "}",
           R"({"com.apple.quicktime.creationdate":"2023-06-01T12:34:56+0200","creation_time":"2023-06-01T10:34:56Z"})"),
       1000000, with([&](VideoMetaData& v) {
         hd(v);
         // The QuickTime date is preferred to creation_time. Its local time and offset are kept
         // instead of being turned into UTC, and the offset gains its colon.
         v.Timestamp = "2023-06-01T12:34:56+02:00";
       })},
      {"quicktime creation date in RFC 3339, fraction dropped",
       doc(video1080 + "}", R"({"com.apple.quicktime.creationdate":"2023-06-01T10:34:56.75Z"})"), 1000000,
       with([&](VideoMetaData& v) {
         hd(v);
         // The compact form wants a four-digit offset at the end, so the \"Z\" sends this text on
         // to the RFC 3339 reading. The output format has no place for the .75.
         v.Timestamp = "2023-06-01T10:34:56Z";
       })},
      {"camera and position",
       doc(video1080 + "}", R"({"com.apple.quicktime.make":"Apple","com.apple.quicktime.model":"iPhone 12",)"
                            R"("com.apple.quicktime.location.ISO6709":"+48.2082+016.3738+171.000/"})"),
       1000000, with([&](VideoMetaData& v) {
         hd(v);
         v.DeviceInfo = DeviceInfo{"iPhone 12", "Apple"};
         // The pattern also takes the height, 171.000, but the conversion reads just the first two
         // numbers.
         v.GpsCoordinates = GPSCoordinates{single(48.2082), single(16.3738)};
       })},
      {"model alone, location overrides ISO6709",
       doc(video1080 + "}", R"({"com.apple.quicktime.model":"Pixel","location":"-33.8688+151.2093/",)"
                            R"("com.apple.quicktime.location.ISO6709":"+48.2082+016.3738+171.000/"})"),
       1000000, with([&](VideoMetaData& v) {
         hd(v);
         v.DeviceInfo = DeviceInfo{"Pixel", ""};
         // The conversion looks the two keys up in a fixed order, ISO6709 first and location
         // second, so the later one overwrites the position whatever their order in the document.
         v.GpsCoordinates = GPSCoordinates{single(-33.8688), single(151.2093)};
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<FFMpegData> data = ParseFFMpegData(c.json);
    ASSERT_OK(data);
    // Capturing from the debug level up means a message of lower rank than a warning would fail
    // the case too.
    slog_testing::Capture logs(slog::LevelDebug);
    LocalMediaItem item;
    item.Name = "clip.mov";
    Result<VideoMetaData> md = convertFFMpegDataToVideoMetaData(*data, item, c.size, logs.logger);
    ASSERT_OK(md);
    EXPECT_EQ(*md, c.want);
    EXPECT_THAT(logs.Lines(), IsEmpty());
  }
}

// A display matrix's rotation however the tool prints it: rounded to a quarter turn when it is a
// finite number within a full turn, else 0 with a warning. Only a quarter turn swaps the sides.
TEST(VideoMetaDataConversionTest, DisplayMatrixRotations) {
  // A few rows worked out: -89.5 / 90 is about -0.99 and rounds to -1, a quarter turn; 44 / 90 is
  // about 0.49 and rounds to 0. The word \"inf\" is reported as nan because it becomes null before
  // parsing, and null reads as NaN. A quoted \"90\" is no JSON number and also reads as NaN, while
  // 1e3 is finite but beyond a full turn.
  struct Case {
    std::string rotation;  // as it stands in the document
    bool swapped;
    std::string warned;  // the value the warning names; empty: none
  } cases[] = {
      {"-90", true, ""},
      {"90.000000", true, ""},
      {"-89.5", true, ""},
      {"270", false, ""},
      {"180.0", false, ""},
      {"44", false, ""},
      {"-nan", false, "nan"},
      {"nan", false, "nan"},
      {"inf", false, "nan"},
      {"-inf", false, "nan"},
      {"null", false, "nan"},
      {R"("90")", false, "nan"},
      {"-9223372036854775808", false, "-9.223372036854776e+18"},
      {"1e3", false, "1000"},
  };
  LocalMediaItem item;
  item.Name = "clip.mov";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rotation);
    // The rotation is pasted in without quotes, so words such as -nan reach the parser as the tool
    // would print them. The escape inside displaymatrix makes the scan for such words step over a
    // backslash within a string.
    Result<FFMpegData> data = ParseFFMpegData(
        doc(R"({"codec_type":"video","width":1920,"height":1080,"side_data_list":[)"
            R"({"side_data_type":"Display Matrix","displaymatrix":"\n00000000: 0","rotation":)" +
            c.rotation + "}]}"));
    ASSERT_OK(data);
    slog_testing::Capture logs(slog::LevelDebug);
    Result<VideoMetaData> md = convertFFMpegDataToVideoMetaData(*data, item, 100, logs.logger);
    ASSERT_OK(md);
    EXPECT_EQ(md->Width, c.swapped ? 1080 : 1920);
    EXPECT_EQ(md->Height, c.swapped ? 1920 : 1080);
    // The conversion leaves Rotation at 0 in every row; a quarter turn shows in the swapped sides
    // alone.
    EXPECT_EQ(md->Rotation, 0);
    if (c.warned.empty()) {
      EXPECT_THAT(logs.Lines(), IsEmpty());
    } else {
      EXPECT_THAT(logs.Tails(),
                  ElementsAre("level=WARN msg=\"ignoring invalid display matrix rotation: " + c.warned + "\"\n"));
    }
  }

  // Only words where a value stands are read as null; the same words in texts stay.
  Result<FFMpegData> data =
      ParseFFMpegData(R"({"streams":[{"tags":{"title":"-nan, inf"},"side_data_list":[{"rotation":-nan}]}]})");
  ASSERT_OK(data);
  EXPECT_EQ(data->Streams.at(0).Tags.at("title"), "-nan, inf");
  // NaN is unequal to itself, so this needs isnan and not an equality check.
  EXPECT_TRUE(std::isnan(data->Streams.at(0).SideDataList.at(0).Rotation.Value));
  // Whole words are compared, so \"nonsense\" is passed on as it stands and the JSON parser
  // rejects it.
  EXPECT_FALSE(ParseFFMpegData(R"({"streams":[{"index":nonsense}]})"));
}

// Bad tags have two outcomes: a position without the form or off the globe costs a warning and
// leaves the position empty, while a matching position with an unreadable number, or an unreadable
// creation date, fails the conversion.
TEST(VideoMetaDataConversionTest, MalformedTags) {
  LocalMediaItem item;
  item.Name = "clip.mov";
  // The caller supplies the capture so that it can look at the lines afterwards. A parse failure
  // is wrapped explicitly because both returns of the lambda must have the same type.
  auto convert = [&](std::string_view tags, slog_testing::Capture& logs) {
    Result<FFMpegData> data = ParseFFMpegData(doc(R"({"codec_type":"video","width":2,"height":2})", tags));
    if (!data) return Result<VideoMetaData>(Fail(data.error()));
    return convertFFMpegDataToVideoMetaData(*data, item, 100, logs.logger);
  };

  // A position text without the form is logged and skipped.
  slog_testing::Capture logs(slog::LevelDebug);
  // The pattern asks for a sign before each number and a closing slash; this text has neither.
  Result<VideoMetaData> md = convert(R"({"com.apple.quicktime.location.ISO6709":"48.2082,16.3738"})", logs);
  ASSERT_OK(md);
  EXPECT_FALSE(md->GpsCoordinates.has_value());
  EXPECT_THAT(logs.Tails(), ElementsAre("level=WARN msg=\"ignoring invalid iso6709 location tag: 48.2082,16.3738\"\n"));

  // So is a position off the globe; the edges are positions.
  for (std::string_view text : {"+52.5200+213.4050+034.000/", "-90.5+013.4/", "+10+180.0001/"}) {
    // The outer capture still holds the first warning, so each text gets its own and can expect
    // exactly one line. Reading at 32 bits does not hide the smallest excess here: floats near 180
    // lie about 0.000015 apart, so 180.0001 stays above 180.
    slog_testing::Capture off(slog::LevelDebug);
    md = convert(fmt::format(R"({{"location":"{}"}})", text), off);
    ASSERT_OK(md);
    EXPECT_FALSE(md->GpsCoordinates.has_value()) << text;
    EXPECT_THAT(off.Tails(), ElementsAre(fmt::format("level=WARN msg=\"ignoring invalid iso6709 location tag: {}\"\n", text)));
  }
  md = convert(R"({"location":"-90+180/"})", logs);
  ASSERT_OK(md);
  // Both limits are exact as floats, so they need no single().
  EXPECT_EQ(md->GpsCoordinates, (GPSCoordinates{-90, 180}));
  struct Bad {
    std::string tags;
    std::string error;  // empty: the RFC 3339 reading's error of date
    std::string date;
  };
  // The pattern accepts digits and dots in any mix, so \"+1.2.3\" passes it and fails later in
  // ParseFloat, whose error is returned. The month 13 is refused by the compact reading first, and
  // then the RFC 3339 reading supplies the error.
  const Bad bad[] = {
      {R"({"com.apple.quicktime.location.ISO6709":"+1.2.3+4/"})",
       R"(strconv.ParseFloat: parsing "+1.2.3": invalid syntax)", ""},
      {R"({"location":"+10+4..5/"})", R"(strconv.ParseFloat: parsing "+4..5": invalid syntax)", ""},
      {R"({"com.apple.quicktime.creationdate":"June 1st"})", "", "June 1st"},
      {R"({"com.apple.quicktime.creationdate":"2023-13-01T12:34:56+0200"})", "", "2023-13-01T12:34:56+0200"},
  };
  for (const Bad& b : bad) {
    slog_testing::Capture quiet(slog::LevelDebug);
    Result<VideoMetaData> r = convert(b.tags, quiet);
    ASSERT_FALSE(r) << b.tags;
    if (b.date.empty()) {
      EXPECT_EQ(r.error().Text(), b.error);
    } else {
      // The expected text is taken from the same parser, so this test does not depend on how that
      // message is worded.
      Result<Time> rfc = Time::ParseRFC3339(b.date);
      ASSERT_FALSE(rfc);
      EXPECT_EQ(r.error().Text(), rfc.error().Text());
    }
  }
}

// The document mixes what the reader has to cope with: unknown keys such as disposition and
// filename, a key in capitals, and a negative bit rate, which is a valid number as far as parsing
// goes. Two video streams follow the audio one to show that the accessor picks by type and takes
// the first.
TEST(FFMpegDataTest, DocumentAndAccessors) {
  Result<FFMpegData> data = ParseFFMpegData(R"({
    "streams": [
      {"index": 0, "codec_name": "aac", "codec_type": "audio", "avg_frame_rate": "0/0", "bit_rate": "128000",
       "disposition": {"default": 1}},
      {"index": 1, "codec_name": "h264", "CODEC_TYPE": "video", "width": 1920, "height": 1080,
       "avg_frame_rate": "30000/1001", "bit_rate": "-5", "tags": {"language": "und"},
       "side_data_list": [{"side_data_type": "Display Matrix", "displaymatrix": "...", "rotation": -90}]},
      {"index": 2, "codec_type": "video", "avg_frame_rate": "25/1/1"}
    ],
    "format": {"filename": "x", "nb_streams": 3, "format_name": "mov,mp4", "tags": {"major_brand": "qt"}}})");
  ASSERT_OK(data);
  ASSERT_EQ(data->Streams.size(), 3u);
  EXPECT_EQ(data->Format, (Format{{{"major_brand", "qt"}}, 3, "mov,mp4"}));
  std::optional<Stream> video = data->GetVideoStream();
  ASSERT_TRUE(video.has_value());
  // CODEC_TYPE was matched in spite of its capitals, and displaymatrix left no trace in the side
  // data. The missing duration stays an empty text.
  EXPECT_EQ(
      *video,
      (Stream{
          1, "h264", "video", 1920, 1080, "", "30000/1001", {-5}, {{"language", "und"}}, {{"Display Matrix", -90}}}));
  EXPECT_EQ(data->GetAudioStream()->BitRate.Value, 128000);

  struct Rate {
    std::string text;
    double fps;
  };
  // GetFPS is stricter than the conversion: it wants exactly two parts that are both integers.
  // \"25/1/1\" and \"2.5/1\" give 0 here, while the conversion reads the first two parts as
  // decimals and would give 25 and 2.5.
  const Rate rates[] = {{"30000/1001", 30000.0 / 1001.0},
                        {"25/1", 25},
                        {"0/0", 0},
                        {"24/0", 0},
                        {"25/1/1", 0},
                        {"25", 0},
                        {"2.5/1", 0},
                        {"", 0}};
  for (const Rate& r : rates) {
    Stream s;
    s.AvgFrameRate = r.text;
    EXPECT_EQ(s.GetFPS(), r.fps) << r.text;
  }

  EXPECT_FALSE(FFMpegData{}.GetVideoStream().has_value());

  // The bit rate travels as a string of digits; anything else fails the document.
  for (std::string_view badRate : {R"("12k")", R"("")", R"(" 12")", "12", R"("99999999999999999999")"}) {
    // Each value breaks another rule: trailing bytes, an empty text, a leading blank, a bare
    // number in place of a string, and twenty digits that overflow 64 bits.
    Result<FFMpegData> bad = ParseFFMpegData(fmt::format(R"({{"streams":[{{"bit_rate":{}}}]}})", badRate));
    ASSERT_FALSE(bad) << badRate;
    EXPECT_THAT(bad.error().Text(), HasSubstr("Stream.bit_rate: json: ")) << badRate;
  }
  Stream withRate;
  withRate.BitRate.Value = 48144;
  // Writing goes the same way as reading: the number leaves as a quoted string.
  Result<std::string> json = api::json::Marshal(withRate);
  ASSERT_OK(json);
  EXPECT_THAT(*json, HasSubstr(R"("bit_rate":"48144")"));

  // One document and nothing else.
  EXPECT_OK(ParseFFMpegData("\n {\"streams\":[]}\n\n"));
  // Text after the value fails the document, so a tool warning mixed into the output would not go
  // unnoticed.
  EXPECT_FALSE(ParseFFMpegData("{} warning: something odd"));
  EXPECT_FALSE(ParseFFMpegData(""));
}

// Real ffprobe on clips made with ffmpeg, through the platform.
class VideoMetaDataProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tool is looked for in the app folder as well as in the search path. No app folder is set
    // up here, so the real tools serve until a test writes a script under app + \"/3rdparty\".
    platform = NewDesktopPlatform("desktop", dir.Join("data"), logs.logger, false, ToolFolders{app, "/usr/bin:/bin"});
  }

  // A 320 × 180 H.264 clip of `seconds` with, when audioSeconds is above 0, an AAC track of that
  // length; moov up front, so it can be probed from a pipe.
  std::string clip(const std::string& name, double seconds, double audioSeconds, std::vector<std::string> extra = {}) {
    std::string path = dir.Join(name);
    std::vector<std::string> args = {"-v",
                                     "error",
                                     "-y",
                                     "-f",
                                     "lavfi",
                                     "-i",
                                     fmt::format("testsrc=size=320x180:rate=30000/1001:duration={}", seconds)};
    if (audioSeconds > 0) {
      // ffmpeg applies options to the file named after them, so this second input has to come
      // before the encoder options, which belong to the output.
      args.insert(args.end(), {"-f", "lavfi", "-i", fmt::format("sine=frequency=440:duration={}", audioSeconds)});
    }
    args.insert(args.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p"});
    if (audioSeconds > 0) args.insert(args.end(), {"-c:a", "aac"});
    args.insert(args.end(), {"-movflags", "+faststart"});
    // The extra options go after the fixed ones and before the output path, the last place where
    // they still apply to that output.
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(path);
    MustRun("ffmpeg", args);
    return path;
  }

  // The order of these members matters. app is initialised from dir, and destruction runs in
  // reverse, so the platform is released before the capture it logs to and before the folder.
  TempDir dir;
  std::string app = dir.Join("app");
  // Warnings and above only, so a test can expect an exact number of lines without the debug
  // output of a probe.
  slog_testing::Capture logs{slog::LevelWarn};
  std::shared_ptr<DesktopPlatform> platform;
};

// The debug log names the fields the client reads, never the clip's tags.
TEST_F(VideoMetaDataProbeTest, DebugLogKeepsTheTagsOut) {
  std::string plain = clip("plain.mp4", 1, 0);
  std::string phone = dir.Join("IMG_0002.MOV");
  // The mov muxer writes keys of its own choosing unless use_metadata_tags is set; without it the
  // com.apple.quicktime keys would not reach the file, and the check for their absence from the
  // log would prove nothing.
  MustRun("ffmpeg", {"-v", "error", "-i", plain, "-c", "copy", "-movflags", "use_metadata_tags", "-metadata",
                     "com.apple.quicktime.location.ISO6709=+48.2082+016.3738+171.000/", "-metadata",
                     "com.apple.quicktime.model=iPhone 12", phone});
  slog_testing::Capture debug{slog::LevelDebug};
  // The fixture's logger starts at warnings, so the debug lines need a second platform with its
  // own capture.
  auto verbose = NewDesktopPlatform("desktop", dir.Join("data"), debug.logger, false, ToolFolders{app, "/usr/bin:/bin"});
  ASSERT_OK(verbose->GetVideoMetaData(phone));
  const std::vector<std::string> lines = debug.Lines();
  EXPECT_THAT(lines, Contains(HasSubstr("msg=\"ffprobe finished\" logger=desktop exit=0 stdout_bytes=")));
  EXPECT_THAT(lines, Contains(HasSubstr("msg=\"video metadata\" logger=desktop width=320 height=180 duration=1")));
  for (const std::string& l : lines) EXPECT_THAT(l, Not(AnyOf(HasSubstr("48.2082"), HasSubstr("iPhone")))) << l;
}

TEST_F(VideoMetaDataProbeTest, PhoneClipWithDisplayMatrixAndQuickTimeKeys) {
  // One second of video with two seconds of audio, so the duration expected below can come only
  // from the audio track.
  std::string plain = clip("plain.mp4", 1, 2);
  // A quarter turn written as 270 degrees, which ffprobe reports as -90.
  std::string phone = dir.Join("IMG_0001.MOV");
  MustRun("ffmpeg", {"-v", "error", "-i", plain, "-c", "copy", "-metadata:s:v:0", "rotate=270", "-movflags",
                     "use_metadata_tags", "-metadata", "com.apple.quicktime.creationdate=2023-06-01T12:34:56+0200",
                     "-metadata", "com.apple.quicktime.location.ISO6709=+48.2082+016.3738+171.000/", "-metadata",
                     "com.apple.quicktime.make=Apple", "-metadata", "com.apple.quicktime.model=iPhone 12", phone});

  Result<VideoMetaData> md = platform->GetVideoMetaData(phone);
  ASSERT_OK(md);
  Result<std::string> bytes = ReadFile(phone);
  ASSERT_OK(bytes);
  EXPECT_EQ(md->Name, "IMG_0001.MOV");
  EXPECT_EQ(md->Size, static_cast<int64_t>(bytes->size()));
  // The clip is stored as 320 × 180; the -90 of the display matrix swaps the sides.
  EXPECT_EQ(md->Width, 180);
  EXPECT_EQ(md->Height, 320);
  EXPECT_EQ(md->Rotation, 0);
  EXPECT_EQ(md->GetCorrectedWidth(), 180);
  // The audio track is longer and comes after the video.
  EXPECT_NEAR(md->DurationInSeconds, 2.0, 0.05);
  EXPECT_NEAR(md->Fps, 29.97, 0.01);
  EXPECT_GT(md->BitsPerSecond, 0);
  EXPECT_EQ(md->Timestamp, "2023-06-01T12:34:56+02:00");
  EXPECT_EQ(md->DeviceInfo, (DeviceInfo{"iPhone 12", "Apple"}));
  EXPECT_EQ(md->GpsCoordinates, (GPSCoordinates{single(48.2082), single(16.3738)}));
  EXPECT_TRUE(md->Codec.empty());

  // The same document from the file probe itself.
  Result<FFMpegData> data = ExtractProbeData(Context::Background(), phone, *platform);
  ASSERT_OK(data);
  ASSERT_TRUE(data->GetVideoStream().has_value());
  // The parsed document keeps the rotation as the tool gave it; only the conversion turns it into
  // swapped sides.
  EXPECT_THAT(data->GetVideoStream()->SideDataList, ElementsAre(SideDataItem{"Display Matrix", -90}));
  EXPECT_EQ(data->Format.Tags.at("com.apple.quicktime.make"), "Apple");
  EXPECT_EQ(data->Format.NbStreams, 2);
}

// A clip whose track matrix is all zeros has no rotation the tool can compute: its metadata comes
// with the stored size and rotation 0, from a file and from an archive member alike.
TEST_F(VideoMetaDataProbeTest, ClipWithAZeroDisplayMatrix) {
  // Without audio the clip has a single track, so the first \"tkhd\" found is the video's.
  Result<std::string> bytes = ReadFile(clip("plain.mp4", 1, 0));
  ASSERT_OK(bytes);
  // The track header ("tkhd", version 0): after its type come 1 + 3 bytes of version and flags,
  // 20 of times, id and duration, 8 reserved, 8 of layer, group, volume and reserve, then the
  // matrix of nine 32-bit numbers.
  size_t tkhd = bytes->find("tkhd");
  ASSERT_NE(tkhd, std::string::npos);
  // Another version may lay the times out in wider fields, which would move the matrix and make
  // the offset below overwrite something else.
  ASSERT_EQ((*bytes)[tkhd + 4], '\0') << "a version 0 track header";
  // The matrix starts 4 + 4 + 20 + 8 + 8 = 44 bytes after the start of the type, and nine numbers
  // of 4 bytes make 36. Replacing 36 bytes by 36 leaves the offsets stored elsewhere in the file
  // valid.
  bytes->replace(tkhd + 4 + 4 + 20 + 8 + 8, 36, std::string(36, '\0'));
  const std::string zero = dir.Join("zero-matrix.mp4");
  ASSERT_OK(WriteFileAtomic(zero, *bytes));
  std::string archive = dir.Join("zero.zip");
  zip_testing::WriteZip(archive, {{"zero-matrix.mp4", bytes_testing::AsBytes(*bytes)}});

  // A member is addressed by the archive's path followed by its name within the archive.
  for (const std::string& reference : {zero, archive + "/zero-matrix.mp4"}) {
    SCOPED_TRACE(reference);
    // The capture is shared by both rounds, and each expects exactly one warning.
    logs.writer->Clear();
    Result<VideoMetaData> md = platform->GetVideoMetaData(reference);
    ASSERT_OK(md);
    EXPECT_EQ(md->Width, 320);
    EXPECT_EQ(md->Height, 180);
    EXPECT_EQ(md->Rotation, 0);
    EXPECT_NEAR(md->DurationInSeconds, 1.0, 0.05);
    // The value at the end is left open, since a matrix of zeros may be reported as a word for NaN
    // or as the smallest 64-bit integer.
    EXPECT_THAT(logs.Lines(), ElementsAre(HasSubstr("ignoring invalid display matrix rotation: ")));
  }
}

TEST_F(VideoMetaDataProbeTest, ClipWithoutAudioOrCreationTagAndAZipMember) {
  std::string silent = clip("silent.mp4", 1, 0);
  Result<VideoMetaData> md = platform->GetVideoMetaData(silent);
  ASSERT_OK(md);
  EXPECT_EQ(md->Width, 320);
  EXPECT_EQ(md->Height, 180);
  EXPECT_NEAR(md->DurationInSeconds, 1.0, 0.05);
  EXPECT_TRUE(md->Timestamp.empty());
  EXPECT_FALSE(md->DeviceInfo.has_value());
  EXPECT_FALSE(md->GpsCoordinates.has_value());

  // The same clip as a deflated member, read from the tool's standard input.
  Result<std::string> bytes = ReadFile(silent);
  ASSERT_OK(bytes);
  std::string archive = dir.Join("videos.zip");
  zip_testing::WriteZip(archive, {{"2020/silent.mp4", bytes_testing::AsBytes(*bytes), true}});
  Result<VideoMetaData> member = platform->GetVideoMetaData(archive + "/2020/silent.mp4");
  ASSERT_OK(member);
  // The record of the file is the yardstick for the member, so both ways of probing must agree in
  // every compared field, the bit rate included.
  VideoMetaData want = *md;
  want.Size = static_cast<int64_t>(bytes->size());
  EXPECT_EQ(*member, want);

  // Failures: a missing file fails the lookup, a missing member the opening; a member that is
  // no video fails the tool.
  Result<VideoMetaData> missing = platform->GetVideoMetaData(dir.Join("missing.mp4"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrorKind::NotExist)) << missing.error().Text();
  Result<VideoMetaData> noMember = platform->GetVideoMetaData(archive + "/2020/other.mp4");
  ASSERT_FALSE(noMember);
  EXPECT_EQ(noMember.error().Text(), "file 2020/other.mp4 not found in zip");
  zip_testing::WriteZip(archive, {{"x.mp4", bytes_testing::AsBytes("not a video")}});
  Result<VideoMetaData> notVideo = platform->GetVideoMetaData(archive + "/x.mp4");
  ASSERT_FALSE(notVideo);
  // The prefix comes from the probe through standard input; a failed probe of a plain file returns
  // the run's error text without it.
  EXPECT_THAT(notVideo.error().Text(), StartsWith("call to ffmpeg failed: exit status 1\nexit_code:\n1"));
}

TEST_F(VideoMetaDataProbeTest, OnlyStandardOutputIsTheDocument) {
  std::string silent = clip("silent.mp4", 1, 0);
  // A stand-in that prints the document and a warning on standard error, as a real tool may.
  WriteScript(app + "/3rdparty/ffprobe",
              R"(echo '{"streams":[{"codec_type":"video","width":8,"height":6,"avg_frame_rate":"0/0","duration":"2"}]}'
echo 'warning: something odd' >&2)");
  Result<VideoMetaData> md = platform->GetVideoMetaData(silent);
  ASSERT_OK(md);
  // A width of 8 shows that the script's document was used and not a real probe of the 320-wide
  // clip.
  EXPECT_EQ(md->Width, 8);
  EXPECT_EQ(md->Fps, 0);

  WriteScript(app + "/3rdparty/ffprobe", "echo 'not json'");
  Result<FFMpegData> data = ExtractProbeData(Context::Background(), silent, *platform);
  ASSERT_FALSE(data);
  // The blank before the colon belongs to the message: the text wrapped around the cause ends in a
  // space.
  EXPECT_THAT(data.error().Text(), StartsWith("error unmarshalling json for " + silent + " : "));

  // The file reaches the tool as a "file:" argument after the fixed options and those that
  // confine the run to it.
  WriteScript(app + "/3rdparty/ffprobe", R"(printf '%s\n' "$@" >&2; exit 3)");
  // The script prints its arguments to standard error and exits with 3. A failed run carries that
  // output in its error text, which is how the test gets to see the command line.
  data = ExtractProbeData(Context::Background(), silent, *platform);
  ASSERT_FALSE(data);
  EXPECT_THAT(data.error().Text(),
              HasSubstr("stderr:\n-v\nquiet\n-print_format\njson\n-show_format\n-show_streams\n-protocol_whitelist\nfile\n"
                        "-format_whitelist\n" +
                        std::string(kMediaInputFormats) + "\nfile:" + silent));
}

}  // namespace
}  // namespace orvanta::platform
