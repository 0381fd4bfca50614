#include "platform/resizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop_platform.h"
#include "platform/image_decode.h"
#include "platform/image_resize.h"
#include "platform/image_testing.h"
#include "platform/tools_testing.h"
#include "platform/vips.h"
#include "platform/zip_testing.h"
#include "utils/error_testing.h"
#include "utils/file_name.h"
#include "utils/fs.h"
#include "utils/fs_testing.h"
#include "utils/process_testing.h"
#include "utils/slog_testing.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::platform {
namespace {

using namespace std::chrono_literals;
using image_testing::Corner;
using image_testing::MarkedImage;
using image_testing::RedCorner;
using image_testing::Save;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using temp_dir_testing::TempDir;

TEST(ComputeTargetSizeTest, FitsTheBox) {
  struct Case {
    int sw, sh, W, H, wantW, wantH;
  };
  const Case cases[] = {
      {4000, 3000, 1920, 1920, 1920, 1440}, {100, 50, 40, 0, 40, 20},     {100, 50, 0, 25, 50, 25},
      {3, 2, 1, 1, 1, 1},                   {800, 600, 1600, 1600, 1600, 1200}, {3000, 4000, 1920, 1080, 810, 1080},
      {100, 50, 0, 0, 2, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(computeTargetSize(c.sw, c.sh, c.W, c.H), std::make_pair(c.wantW, c.wantH))
        << c.sw << "x" << c.sh << " in " << c.W << "x" << c.H;
  }
}

// The chunks of a RIFF WebP file by their four-letter names.
std::map<std::string, std::string> webpChunks(const std::string& bytes) {
  std::map<std::string, std::string> out;
  for (size_t at = 12; at + 8 <= bytes.size();) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at + 4);
    size_t n = p[0] | p[1] << 8 | p[2] << 16 | size_t(p[3]) << 24;
    out[bytes.substr(at, 4)] = bytes.substr(at + 8, n);
    at += 8 + n + (n & 1);
  }
  return out;
}

TEST(WriteWebPTest, EncodesAsTheLibvipsSaverWithoutMetadata) {
  InitVips();
  TempDir dir;
  vips::VImage noise = vips::VImage::gaussnoise(301, 203, vips::VImage::option()->set("sigma", 50)->set("mean", 128));
  vips::VImage rgb = vips::VImage::bandjoin({noise, noise.rot(VIPS_ANGLE_D180), noise.flip(VIPS_DIRECTION_HORIZONTAL)})
                         .cast(VIPS_FORMAT_UCHAR)
                         .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  vips::VImage grey = noise.cast(VIPS_FORMAT_UCHAR).copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W));
  struct Case {
    std::string name;
    vips::VImage im;
    int quality;
  };
  const Case cases[] = {
      {"rgb", rgb, 85},
      {"rgba", rgb.bandjoin_const({200}).copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)), 85},
      {"grey", grey, 85},
      {"rgb16", rgb.colourspace(VIPS_INTERPRETATION_RGB16), 60},
      {"low quality", rgb, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.Join("out/" + c.name + ".webp");
    ASSERT_OK(writeWebP(path, c.im, slog::Logger(), c.quality));
    std::ifstream in(path, std::ios::binary);
    std::map<std::string, std::string> ours = webpChunks(std::string(std::istreambuf_iterator<char>(in), {}));
    VipsBlob* blob = c.im.webpsave_buffer(vips::VImage::option()->set("Q", c.quality)->set("strip", true));
    size_t len = 0;
    const char* data = static_cast<const char*>(vips_blob_get(blob, &len));
    std::map<std::string, std::string> theirs = webpChunks(std::string(data, len));
    vips_area_unref(VIPS_AREA(blob));

    ASSERT_TRUE(ours.contains("VP8 ")) << "not a lossy WebP";
    ASSERT_EQ(ours.contains("ALPH"), c.name == "rgba");
    for (const char* chunk : {"VP8 ", "ALPH"}) {
      if (!ours.contains(chunk)) continue;
      EXPECT_TRUE(ours.at(chunk) == theirs.at(chunk)) << chunk << " differs from the libvips saver's";
    }
    for (const char* meta : {"EXIF", "XMP ", "ICCP"}) EXPECT_FALSE(ours.contains(meta)) << meta;
  }
}

class ResizerTest : public ::testing::Test {
 protected:
  // A 2000 x 1500 marked JPEG.
  std::string photo(const std::string& name = "photo.jpg") {
    std::string path = dir.Join(name);
    Save(MarkedImage(2000, 1500), path);
    return path;
  }
  ResizeSettingList cascade(std::vector<std::pair<int, int>> sizes) {
    ResizeSettingList list;
    for (auto [w, h] : sizes) {
      list.Items.push_back({w, h, 85, dir.Join(fmt::format("reps/{}x{}.webp", w, h))});
    }
    return list;
  }
  std::shared_ptr<DesktopResizer> resizer(const ToolFolders& tools) {
    return NewDesktopResizer(ctx, cap.logger, NewOriginalOpener(), tools);
  }
  // A stand-in vipsthumbnail that logs its arguments, answers the probe with these formats and
  // runs `onResize` for a resize.
  ToolFolders fakeTool(const std::string& formats, const std::string& onResize) {
    tools_testing::WriteScript(dir.Join("app/3rdparty/vipsthumbnail"),
                               "echo \"$@\" >> " + calls() + "\n"
                               "case \"$1\" in\n"
                               "  --version) echo vips-8.14.1; exit 0;;\n"
                               "  --vips-config) printf '" + formats + "'; exit 0;;\n"
                               "esac\n" + onResize);
    return {dir.Join("app"), dir.Join("nothing")};
  }
  std::string calls() const { return dir.Join("calls.txt"); }
  // The resize runs the stand-in saw (probe calls left out).
  std::vector<std::string> resizeCalls() const {
    std::vector<std::string> out;
    std::ifstream in(calls());
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("--")) out.push_back(line);
    }
    return out;
  }
  static vips::VImage load(const std::string& path) {
    return vips::VImage::new_from_file(path.c_str()).copy_memory();
  }
  static mode_t modeOf(const std::string& path) {
    struct stat st{};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
  }

  TempDir dir;
  Context ctx;
  slog_testing::Capture cap{slog::LevelDebug};
  const std::string kAll = "PNG load/save with libpng: true\\nHEIC/AVIF load/save with libheif: true\\n"
                           "JPEG load/save with libjpeg: true\\nWebP load/save with libwebp: true\\n";
};

TEST_F(ResizerTest, InProcessCascade) {
  struct Case {
    std::vector<std::pair<int, int>> sizes;
    std::vector<std::pair<int, int>> want;
  };
  const Case cases[] = {
      {{{1920, 1080}, {350, 250}, {150, 150}}, {{1440, 1080}, {333, 250}, {150, 150}}},
      // Later settings take the height alone, from the first output.
      {{{1920, 1080}, {100, 250}}, {{1440, 1080}, {333, 250}}},
      {{{150, 150}, {0, 100}}, {{150, 150}, {100, 100}}},
  };
  auto r = resizer({dir.Join("none"), dir.Join("none")});
  ASSERT_FALSE(r->VipsAvailable());
  std::string src = photo();
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir.Join("reps"));
    ResizeSettingList settings = cascade(c.sizes);
    ASSERT_OK(r->ResizeAll(ctx, src, settings));
    for (size_t i = 0; i < c.want.size(); i++) {
      const std::string& out = settings.Items[i].TargetPath;
      SCOPED_TRACE(out);
      vips::VImage im = load(out);
      EXPECT_EQ(im.width(), c.want[i].first);
      EXPECT_EQ(im.height(), c.want[i].second);
      EXPECT_STREQ(im.get_string("vips-loader"), "webpload");
      EXPECT_EQ(modeOf(out), 0600);
    }
    EXPECT_EQ(modeOf(dir.Join("reps")), 0700);
    // Nothing but the outputs is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Join("reps")), {}),
              static_cast<long>(c.want.size()));
  }
}

TEST_F(ResizerTest, InProcessOutputsAreUpright) {
  std::string src = photo("turned.jpg");
  image_testing::SetOrientation(src, 6);
  auto r = resizer({dir.Join("none"), dir.Join("none")});
  ResizeSettingList settings = cascade({{1920, 1080}, {0, 250}});
  ASSERT_OK(r->ResizeAll(ctx, src, settings));
  vips::VImage big = load(settings.Items[0].TargetPath);
  EXPECT_EQ(big.width(), 810);
  EXPECT_EQ(big.height(), 1080);
  EXPECT_EQ(RedCorner(big), Corner::TopRight);
  EXPECT_EQ(RedCorner(load(settings.Items[1].TargetPath)), Corner::TopRight);
  // The original's EXIF block (camera, place) is not carried into the outputs.
  for (const ResizeSetting& s : settings.Items) {
    std::ifstream in(s.TargetPath, std::ios::binary);
    EXPECT_FALSE(webpChunks(std::string(std::istreambuf_iterator<char>(in), {})).contains("EXIF")) << s.TargetPath;
  }
}

TEST_F(ResizerTest, ProbeWithoutTheTool) {
  auto r = resizer({dir.Join("none"), dir.Join("none")});
  EXPECT_FALSE(r->VipsAvailable());
  std::vector<std::string> lines = cap.Tails();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("level=INFO msg=\"vipsthumbnail not available, always using fallback \""));

  // Every job takes the in-process path, also for types the tool would take.
  ASSERT_OK(r->ResizeAll(ctx, photo(), cascade({{150, 150}})));
  EXPECT_EQ(load(dir.Join("reps/150x150.webp")).width(), 150);
}

TEST_F(ResizerTest, ProbeOfATool) {
  struct Case {
    std::string formats;
    bool available;
    std::vector<std::string> fallback;
    std::string log;
  };
  const Case cases[] = {
      {"PNG load/save with libpng: true\\nJPEG load/save with libjpeg: true\\n", true, {"heic", "heif", "webp"},
       "level=INFO msg=\"vipsthumbnail available\" version=\"vips-8.14.1\\n\" supported_formats=\"png, jpeg\""},
      {kAll, true, {}, "vipsthumbnail available"},
      {"nothing\\n", false, {"heic", "heif", "webp"},
       "level=WARN msg=\"vipsthumbnail does not support any formats, always using fallback\""},
  };
  for (const Case& c : cases) {
    cap.writer->Clear();
    auto r = resizer(fakeTool(c.formats, "exit 1"));
    EXPECT_EQ(r->VipsAvailable(), c.available) << c.formats;
    for (const std::string type : {"heic", "heif", "webp", "heics", "hif", "jpg"}) {
      bool want = c.available && std::find(c.fallback.begin(), c.fallback.end(), type) != c.fallback.end();
      EXPECT_EQ(r->UsesFallback(type), want) << c.formats << " " << type;
    }
    EXPECT_THAT(cap.Tails(), Contains(HasSubstr(c.log)));
  }
}

// A second resizer over the same binary takes the first one's answer; a rewritten binary is asked
// again.
TEST_F(ResizerTest, OneBinaryIsProbedOncePerProcess) {
  auto probes = [&] {
    std::ifstream in(calls());
    size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.starts_with("--");
    return n;
  };
  const ToolFolders tools = fakeTool(kAll, "exit 1");
  ASSERT_TRUE(resizer(tools)->VipsAvailable());
  ASSERT_EQ(probes(), 2u);
  cap.writer->Clear();
  auto again = resizer(tools);
  EXPECT_TRUE(again->VipsAvailable());
  EXPECT_FALSE(again->UsesFallback("webp"));
  EXPECT_EQ(probes(), 2u);
  EXPECT_THAT(cap.Tails(), Contains(HasSubstr("supported_formats=\"png, heic, jpeg, webp\"")));

  fakeTool("PNG load/save with libpng: true\\n", "exit 1");
  auto rewritten = resizer(tools);
  EXPECT_EQ(probes(), 4u);
  EXPECT_TRUE(rewritten->UsesFallback("webp"));
}

// A private copy left in the temporary folder by a process that ended during it (a member's
// part, or the folder alone) is removed when the next resizer starts; a copy that a running
// process holds, and what other programs keep there, stay.
TEST_F(ResizerTest, AStartRemovesTheCopiesOfProcessesThatEnded) {
  const std::string temp = dir.Join("tmp");
  std::filesystem::create_directories(temp);
  process_testing::ScopedEnv env{{"TMPDIR", temp}};
  auto copy = [&](const std::string& name) {
    std::filesystem::create_directories(temp + "/" + name);
    std::ofstream(temp + "/" + name + "/original") << "the first part of a member";
    return temp + "/" + name;
  };
  const std::string ended = copy("orvanta-resize-a1B2c3");
  const std::string begun = temp + "/orvanta-resize-d4E5f6";
  std::filesystem::create_directories(begun);
  const std::string running = copy("orvanta-resize-g7H8i9");
  const std::string other = copy("other-program");
  Result<UniqueFd> held = OpenFile(running, O_RDONLY | O_DIRECTORY);
  ASSERT_OK(held);
  ASSERT_EQ(::flock(held->Get(), LOCK_SH), 0);

  resizer({dir.Join("none"), dir.Join("none")});
  EXPECT_FALSE(std::filesystem::exists(ended));
  EXPECT_FALSE(std::filesystem::exists(begun));
  EXPECT_TRUE(std::filesystem::exists(running + "/original"));
  EXPECT_TRUE(std::filesystem::exists(other + "/original"));
  EXPECT_THAT(cap.Tails(), Contains(HasSubstr("removed a leftover copy")));
}

TEST_F(ResizerTest, ToolFailuresMoveTheTypeInProcess) {
  std::string src = photo();
  auto r = resizer(fakeTool(kAll, "echo 'VipsJpeg: Premature end of input file' >&2; exit 1"));
  ASSERT_TRUE(r->VipsAvailable());
  ResizeSettingList settings = cascade({{1920, 1080}, {350, 250}, {150, 150}});
  ASSERT_OK(r->ResizeAll(ctx, src, settings));
  EXPECT_EQ(resizeCalls().size(), 1u);
  EXPECT_TRUE(r->UsesFallback("jpg"));
  EXPECT_EQ(load(settings.Items[2].TargetPath).width(), 150);
  EXPECT_THAT(cap.Tails(), Contains(HasSubstr("level=WARN msg=\"vipsthumbnail failed, resizing in process\"")));

  // Later jobs of the type never call the tool; other types still do.
  ASSERT_OK(r->ResizeAll(ctx, src, settings));
  EXPECT_EQ(resizeCalls().size(), 1u);
  EXPECT_FALSE(r->UsesFallback("png"));
}

TEST_F(ResizerTest, MissingInputStaysOnTheTool) {
  auto r = resizer(fakeTool(kAll, "echo \"VipsForeignLoad: file \\\"$1\\\" does not exist\" >&2; exit 1"));
  std::string missing = dir.Join("gone.jpg");
  Error err = r->ResizeAll(ctx, missing, cascade({{150, 150}}));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), ::testing::StartsWith("couldn't resize non-existing file: " + missing +
                                                ": could not resize with vipsthumbnail "));
  EXPECT_THAT(err.Text(), HasSubstr("does not exist"));
  EXPECT_FALSE(r->UsesFallback("jpg"));
  EXPECT_FALSE(std::filesystem::exists(dir.Join("reps/150x150.webp")));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Join("reps")), {}), 0);
}

TEST_F(ResizerTest, ZipMembersAndPercentFoldersGoInProcess) {
  std::string src = photo();
  std::string zip = dir.Join("takeout.zip");
  zip_testing::WriteZip(zip, {{"Photos/photo.jpg", fs_testing::ReadBytes(src)}});
  auto r = resizer(fakeTool(kAll, "exit 1"));

  ResizeSettingList settings = cascade({{150, 150}});
  ASSERT_OK(r->ResizeAll(ctx, zip + "/Photos/photo.jpg", settings));
  EXPECT_EQ(load(settings.Items[0].TargetPath).width(), 150);

  settings.Items[0].TargetPath = dir.Join("100%s/x.webp");
  ASSERT_OK(r->ResizeAll(ctx, src, settings));
  EXPECT_EQ(load(settings.Items[0].TargetPath).width(), 150);

  EXPECT_THAT(resizeCalls(), IsEmpty());
  EXPECT_FALSE(r->UsesFallback("jpg"));
}

TEST_F(ResizerTest, RealTool) {
  auto r = resizer({dir.Join("app"), "/usr/bin:/bin"});
  ASSERT_TRUE(r->VipsAvailable());
  ResizeSettingList settings = cascade({{1920, 1080}, {0, 250}, {150, 150}});
  ASSERT_OK(r->ResizeAll(ctx, photo(), settings));
  const std::pair<int, int> want[] = {{1440, 1080}, {333, 250}, {150, 150}};
  for (size_t i = 0; i < 3; i++) {
    vips::VImage im = load(settings.Items[i].TargetPath);
    EXPECT_EQ(std::make_pair(im.width(), im.height()), want[i]) << settings.Items[i].TargetPath;
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Join("reps")), {}), 3);
  EXPECT_FALSE(r->UsesFallback("jpg"));
}

TEST_F(ResizerTest, OutputSizesFollowThePicturesSizeOnBothEngines) {
  // The boxes are the representations' of the displayed size ("1920le", "250h", "150sq"). In
  // process the first output is fitted from the picture's size (however far the decoder shrank
  // it), the later ones from the first output by height; the tool fits each from the picture.
  using Size = std::pair<int, int>;
  struct Case {
    int w, h, orientation;  // as stored
    Size boxes[3];
    Size inProcess[3];
    Size tool[3];
  };
  const Case cases[] = {
      {10791, 350, 0, {{1920, 62}, {7708, 250}, {250, 250}}, {{1912, 62}, {7710, 250}, {250, 250}},
       {{1912, 62}, {7708, 250}, {250, 250}}},
      {1737, 5360, 0, {{622, 1920}, {82, 250}, {250, 250}}, {{622, 1919}, {81, 250}, {250, 250}},
       {{622, 1919}, {81, 250}, {250, 250}}},
      // Shown turned: 5360 x 1737.
      {1737, 5360, 6, {{1920, 622}, {772, 250}, {250, 250}}, {{1919, 622}, {771, 250}, {250, 250}},
       {{1919, 622}, {771, 250}, {250, 250}}},
      {1925, 7993, 0, {{462, 1920}, {60, 250}, {250, 250}}, {{462, 1918}, {60, 250}, {250, 250}},
       {{462, 1918}, {60, 249}, {250, 250}}},
      {2500, 1667, 0, {{1920, 1280}, {374, 250}, {250, 250}}, {{1920, 1280}, {375, 250}, {250, 250}},
       {{1920, 1280}, {374, 249}, {250, 250}}},
      {1921, 1081, 0, {{1920, 1080}, {444, 250}, {250, 250}}, {{1919, 1080}, {444, 250}, {250, 250}},
       {{1919, 1080}, {444, 250}, {250, 250}}},
  };
  auto inProcess = resizer({dir.Join("none"), dir.Join("none")});
  auto tool = resizer({dir.Join("app"), "/usr/bin:/bin"});
  ASSERT_TRUE(tool->VipsAvailable());
  for (const Case& c : cases) {
    const std::string name = fmt::format("{}x{}o{}", c.w, c.h, c.orientation);
    SCOPED_TRACE(name);
    std::string src = dir.Join(name + ".jpg");
    Save(vips::VImage::black(c.w, c.h, vips::VImage::option()->set("bands", 3)) + 128, src, c.orientation);
    for (auto [r, want] : {std::pair{inProcess.get(), c.inProcess}, std::pair{tool.get(), c.tool}}) {
      ResizeSettingList settings;
      for (int i = 0; i < 3; i++) {
        settings.Items.push_back({c.boxes[i].first, c.boxes[i].second, 85, dir.Join(fmt::format("reps/{}-{}.webp", name, i))});
      }
      ASSERT_OK(r->ResizeAll(ctx, src, settings));
      for (int i = 0; i < 3; i++) {
        vips::VImage out = load(settings.Items[size_t(i)].TargetPath);
        EXPECT_EQ(std::make_pair(out.width(), out.height()), want[i]) << (r->VipsAvailable() ? "tool " : "in process ") << i;
      }
    }
  }
  EXPECT_FALSE(tool->UsesFallback("jpg"));
}

TEST_F(ResizerTest, EnginesAndTheSizeReaderAgreeOnOrientation) {
  auto platform = NewDesktopPlatform("desktop", dir.Join("data"), cap.logger, false);
  auto inProcess = resizer({dir.Join("none"), dir.Join("none")});
  auto tool = resizer({dir.Join("app"), "/usr/bin:/bin"});
  ASSERT_TRUE(tool->VipsAvailable());
  for (const std::string ext : {"jpg", "png", "tif", "webp"}) {
    SCOPED_TRACE(ext);
    // Stored 400 x 300 and shown turned a quarter clockwise.
    std::string src = dir.Join("turned." + ext);
    Save(MarkedImage(400, 300), src, 6);
    Result<Dimensions> size = platform->GetOriginalImageDimensions(src);
    ASSERT_OK(size);
    EXPECT_EQ(*size, (Dimensions{300, 400}));
    for (auto* r : {inProcess.get(), tool.get()}) {
      ResizeSettingList settings;
      settings.Items.push_back({300, 400, 85, dir.Join("reps/" + ext + "-1920le.webp")});
      settings.Items.push_back({188, 250, 85, dir.Join("reps/" + ext + "-250h.webp")});
      ASSERT_OK(r->ResizeAll(ctx, src, settings));
      vips::VImage big = load(settings.Items[0].TargetPath);
      EXPECT_EQ(std::make_pair(big.width(), big.height()), std::make_pair(300, 400)) << r->VipsAvailable();
      EXPECT_EQ(RedCorner(big), Corner::TopRight) << r->VipsAvailable();
      vips::VImage small = load(settings.Items[1].TargetPath);
      EXPECT_EQ(std::make_pair(small.width(), small.height()), std::make_pair(188, 250)) << r->VipsAvailable();
    }
  }
  EXPECT_FALSE(tool->UsesFallback("png"));
  EXPECT_FALSE(tool->UsesFallback("tif"));
}

TEST_F(ResizerTest, ToolOutputsCarryNoMetadata) {
  // A photo with a place and a 30 KB maker note.
  std::string src = photo("tagged.jpg");
  {
    auto img = Exiv2::ImageFactory::open(src);
    img->readMetadata();
    Exiv2::ExifData exif;
    exif["Exif.Image.Make"] = "Orvanta";
    exif["Exif.GPSInfo.GPSLatitudeRef"] = "N";
    exif["Exif.GPSInfo.GPSLatitude"] = "48/1 8/1 30/1";
    exif["Exif.GPSInfo.GPSLongitudeRef"] = "E";
    exif["Exif.GPSInfo.GPSLongitude"] = "11/1 34/1 12/1";
    std::vector<uint8_t> note = zip_testing::Pattern(30 * 1024);
    Exiv2::DataValue value(note.data(), static_cast<long>(note.size()), Exiv2::invalidByteOrder, Exiv2::undefined);
    exif.add(Exiv2::ExifKey("Exif.Photo.MakerNote"), &value);
    img->setExifData(exif);
    img->writeMetadata();
  }
  ASSERT_GT(fs_testing::ReadBytes(src).size(), 30u * 1024);
  auto expectNoMetadata = [&](const std::string& path, int width) {
    SCOPED_TRACE(path);
    std::vector<uint8_t> bytes = fs_testing::ReadBytes(path);
    std::map<std::string, std::string> chunks = webpChunks(std::string(bytes.begin(), bytes.end()));
    ASSERT_TRUE(chunks.contains("VP8 ")) << "not a lossy WebP";
    for (const char* meta : {"EXIF", "XMP ", "ICCP"}) EXPECT_FALSE(chunks.contains(meta)) << meta;
    // Nor does the extended header announce any.
    if (chunks.contains("VP8X")) {
      EXPECT_EQ(uint8_t(chunks.at("VP8X")[0]) & 0x2C, 0);
    }
    EXPECT_EQ(load(path).width(), width);
  };
  auto tool = resizer({dir.Join("app"), "/usr/bin:/bin"});
  ResizeSettingList settings = cascade({{1920, 1440}, {150, 150}});
  ASSERT_OK(tool->ResizeAll(ctx, src, settings));
  for (const ResizeSetting& s : settings.Items) expectNoMetadata(s.TargetPath, s.Width);
  EXPECT_LT(fs_testing::ReadBytes(settings.Items[1].TargetPath).size(), 10u * 1024);
  EXPECT_FALSE(tool->UsesFallback("jpg"));
  // The tool called directly: an output others read is replaced whole, a private one rewritten.
  for (ResizeOutput use : {ResizeOutput::Final, ResizeOutput::Private}) {
    const std::string out = dir.Join(use == ResizeOutput::Final ? "direct/final.webp" : "direct/private.webp");
    ASSERT_OK(VIPSResizeExact(ctx, src, 320, 240, out, 80, {dir.Join("app"), "/usr/bin:/bin"}, use));
    expectNoMetadata(out, 320);
  }
}

TEST_F(ResizerTest, Failures) {
  auto inProcess = resizer({dir.Join("none"), dir.Join("none")});
  Error err = inProcess->ResizeAll(ctx, photo(), {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "no resize settings provided");

  err = inProcess->ResizeAll(ctx, dir.Join("gone.jpg"), cascade({{150, 150}}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "couldn't get original reader for " + dir.Join("gone.jpg") + ": open " +
                            dir.Join("gone.jpg") + ": No such file or directory");
  EXPECT_TRUE(Is(err, ErrorKind::NotExist));

  std::string avif = dir.Join("photo.avif");
  Save(MarkedImage(64, 48), avif);
  err = inProcess->ResizeAll(ctx, avif, cascade({{150, 150}}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "couldn't decode image " + avif + ": unsupported image format: avif");

  // A source that fails halfway through the decoding: the job fails and writes nothing.
  struct cutOpener final : PlatformOriginalReader {
    std::vector<uint8_t> bytes;
    Result<std::unique_ptr<media::ReadCloserWithSize>> GetOriginalReader(const std::string&) override {
      return std::make_unique<image_testing::CutReader>(bytes, bytes.size() / 2);
    }
  };
  auto opener = std::make_shared<cutOpener>();
  opener->bytes = fs_testing::ReadBytes(photo());
  auto cut = NewDesktopResizer(ctx, cap.logger, opener, {dir.Join("none"), dir.Join("none")});
  err = cut->ResizeAll(ctx, dir.Join("cut.jpg"), cascade({{1920, 1080}, {150, 150}}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "couldn't decode image " + dir.Join("cut.jpg") + ": disk on fire");
  EXPECT_FALSE(std::filesystem::exists(dir.Join("reps")));

  // A target below a file cannot be made.
  std::string src = photo();
  ResizeSettingList blocked = cascade({{150, 150}});
  blocked.Items[0].TargetPath = src + "/x.webp";
  err = inProcess->ResizeAll(ctx, src, blocked);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), ::testing::StartsWith("couldn't write 150x150 scaled image to " + src + "/x.webp: mkdir: "));

  // An ended context ends either path with its error and writes nothing.
  auto [done, cancel] = WithCancel(ctx);
  cancel();
  auto withTool = resizer(fakeTool(kAll, "exit 0"));
  for (auto* r : {inProcess.get(), withTool.get()}) {
    err = r->ResizeAll(done, src, cascade({{150, 150}}));
    EXPECT_TRUE(Is(err, ErrorKind::Cancelled)) << err.Text();
  }
  EXPECT_FALSE(std::filesystem::exists(dir.Join("reps/150x150.webp")));

  // A cancellation while the tool runs ends the job with the context's error, and the type stays.
  auto slow = resizer(fakeTool(kAll, "exec sleep 20"));
  auto [running, stop] = WithCancel(ctx);
  std::jthread canceller([&stop] {
    std::this_thread::sleep_for(200ms);
    stop();
  });
  err = slow->ResizeAll(running, src, cascade({{150, 150}}));
  EXPECT_TRUE(Is(err, ErrorKind::Cancelled)) << err.Text();
  EXPECT_FALSE(slow->UsesFallback("jpg"));
}

// Headers that no photo has never reach the tool: one declaring more than kMaxPicturePixels (a GIF
// of 35 bytes, a PNG whose data ends after a few dozen bytes, each declaring 30000 x 30000) and
// one that libvips cannot read. Each is refused as a content failure, and its type stays on the
// tool.
TEST_F(ResizerTest, HeadersNoPhotoHasAreRefusedBeforeTheTool) {
  const std::string gif = dir.Join("declared.gif");
  image_testing::WriteBytes(gif, image_testing::DeclaredGif(30000, 30000));
  const std::string png = dir.Join("declared.png");
  image_testing::WriteBytes(png, image_testing::DeclaredPng(30000, 30000));
  const std::string cut = dir.Join("cut.png");
  std::vector<uint8_t> head = image_testing::DeclaredPng(16, 12);
  head.resize(30);
  image_testing::WriteBytes(cut, head);
  ASSERT_GT(int64_t{30000} * 30000, kMaxPicturePixels);

  const ToolFolders tools = fakeTool(kAll, "exit 0");
  auto r = resizer(tools);
  struct Case {
    std::string path;
    std::string cause;  // empty: libvips' own text
  } cases[] = {{gif, "image too large: 30000x30000 pixels"}, {png, "image too large: 30000x30000 pixels"}, {cut, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Error err = r->ResizeAll(ctx, c.path, cascade({{1920, 1080}, {150, 150}}));
    ASSERT_TRUE(err);
    EXPECT_TRUE(Is(err, ErrorKind::Undecodable)) << err.Text();
    EXPECT_THAT(err.Text(), ::testing::StartsWith("couldn't decode image " + c.path + ": " + c.cause));
    if (!c.cause.empty()) {
      EXPECT_EQ(err.Text(), "couldn't decode image " + c.path + ": " + c.cause);
      ASSERT_NE(As<ImageTooLarge>(err), nullptr);
      EXPECT_EQ(As<ImageTooLarge>(err)->Size, (Dimensions{30000, 30000}));
    }
    EXPECT_FALSE(r->UsesFallback(LowerExtension(c.path)));

    // So is a resize asked of the tool directly.
    err = VIPSResize(ctx, c.path, 100, 100, false, dir.Join("direct.webp"), 85, tools);
    EXPECT_TRUE(Is(err, ErrorKind::Undecodable)) << err.Text();
    if (!c.cause.empty()) {
      EXPECT_EQ(err.Text(), c.cause);
    }
  }
  EXPECT_THAT(resizeCalls(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(dir.Join("reps/1920x1080.webp")));
}

TEST_F(ResizerTest, DesktopPlatformScalesAndMeasures) {
  auto platform = NewDesktopPlatform("desktop", dir.Join("data"), cap.logger, false);
  std::string src = photo();
  image_testing::SetOrientation(src, 6);
  Result<Dimensions> size = platform->GetOriginalImageDimensions(src);
  ASSERT_OK(size);
  EXPECT_EQ(*size, (Dimensions{1500, 2000}));
  size = platform->GetOriginalImageDimensions(dir.Join("gone.jpg"));
  ASSERT_FALSE(size);
  EXPECT_TRUE(Is(size.error(), ErrorKind::NotExist));

  ResizeSettingList settings = cascade({{1920, 1080}, {0, 250}, {150, 150}});
  auto task = platform->ScaleMediaAll(src, settings);
  ASSERT_OK(task);
  EXPECT_THAT(cap.Tails(), Contains(HasSubstr("msg=\"Scaling media\" logger=desktop uri=" + src)));
  ASSERT_OK((*task)->StartTask());
  EXPECT_EQ((*task)->Result(), "ok");
  EXPECT_EQ(load(settings.Items[0].TargetPath).height(), 1080);

  task = platform->ScaleMediaAll(dir.Join("gone.jpg"), settings);
  ASSERT_OK(task);
  EXPECT_TRUE((*task)->StartTask());
  EXPECT_EQ((*task)->Result(), "error");
}

// Pictures above the in-process decode limit (kMaxDecodePixels), each a suite of its own cost: the
// tool takes seconds and, for a GIF, most of a gigabyte for one of them.
class LargePictureTest : public ResizerTest {
 protected:
  // A grey w x h picture in the format of the name's suffix, made once per build tree.
  std::string large(const std::string& name, int w, int h) {
    const std::string path = dir.Join(name);
    const bool made = fs_testing::MakeOnce(path, fmt::format("resizer large picture {}x{} {}", w, h, name), [&] {
      InitVips();
      vips::VImage grey =
          (vips::VImage::black(w, h, vips::VImage::option()->set("bands", 3)) + 128).cast(VIPS_FORMAT_UCHAR);
      if (!path.ends_with(".gif")) {
        grey.write_to_file(path.c_str());
        return true;
      }
      // By the `vips` tool: the GIF encoder keeps an allocation past the end of a process, which
      // the leak checker would report.
      const std::string png = path + ".png";
      grey.write_to_file(png.c_str());
      tools_testing::MustRun("vips", {"copy", png, path});
      std::filesystem::remove(png);
      return true;
    });
    EXPECT_TRUE(made) << path;
    EXPECT_GT(int64_t{w} * h, kMaxDecodePixels);
    return path;
  }
  // The large representation's box alone: each output costs the tool a reading of the whole
  // picture.
  ResizeSettingList box(const std::string& name) {
    ResizeSettingList list;
    list.Items.push_back({1920, 1080, 85, dir.Join("reps/" + name + ".webp")});
    return list;
  }
  // The output is the picture's, fitted into 1920 x 1080.
  void expectMadeOf(const ResizeSettingList& settings, int w, int h) {
    ASSERT_TRUE(std::filesystem::exists(settings.Items[0].TargetPath)) << settings.Items[0].TargetPath;
    vips::VImage out = load(settings.Items[0].TargetPath);
    EXPECT_EQ(std::make_pair(out.width(), out.height()), computeTargetSize(w, h, 1920, 1080));
  }
};

// Through the platform, as an upload asks for its representations: a damaged file of a type does
// not keep a valid picture of that type that the tool can make from being made, also when it is
// too large to decode in process; a member of an archive too large to decode in process is made by
// the tool from a private copy, which is gone afterwards.
TEST_F(LargePictureTest, APictureTheToolCanMakeIsNotRefusedAfterAFailureOfItsType) {
  const std::string temp = dir.Join("tmp");
  std::filesystem::create_directories(temp);
  process_testing::ScopedEnv env{{"TMPDIR", temp}};
  auto platform = NewDesktopPlatform("desktop", dir.Join("data"), cap.logger, false);
  auto scale = [&](const std::string& reference, const ResizeSettingList& settings) {
    auto task = platform->ScaleMediaAll(reference, settings);
    EXPECT_OK(task);
    if (!task) return std::string("no task");
    (void)(*task)->StartTask();
    return (*task)->Result();
  };
  for (const std::string ext : {"png", "gif"}) {
    SCOPED_TRACE(ext);
    const std::string valid = large("large." + ext, 9248, 6144);
    // The first 30 bytes of a small picture of the type.
    const std::string damaged = dir.Join("damaged." + ext);
    Save(MarkedImage(64, 48), damaged);
    std::vector<uint8_t> bytes = fs_testing::ReadBytes(damaged);
    bytes.resize(30);
    image_testing::WriteBytes(damaged, bytes);

    EXPECT_EQ(scale(valid, box("first-" + ext)), "ok");
    expectMadeOf(box("first-" + ext), 9248, 6144);
    EXPECT_EQ(scale(damaged, box("damaged-" + ext)), "error");
    EXPECT_EQ(scale(valid, box("again-" + ext)), "ok");
    expectMadeOf(box("again-" + ext), 9248, 6144);
  }

  const std::string zip = dir.Join("takeout.zip");
  zip_testing::WriteZip(zip, {{"Photos/large.png", fs_testing::ReadBytes(large("large.png", 9248, 6144))}});
  EXPECT_EQ(scale(zip + "/Photos/large.png", box("member")), "ok");
  expectMadeOf(box("member"), 9248, 6144);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp), {}), 0) << "the copy is gone";
}

// Once the tool failed on a type, a picture of the type too large to decode in process goes to the
// tool all the same; an archive member goes through a copy readable by the user alone. Without the
// tool the in-process limit stands.
TEST_F(LargePictureTest, PicturesTooLargeToDecodeInProcessGoToTheTool) {
  const std::string temp = dir.Join("tmp");
  std::filesystem::create_directories(temp);
  process_testing::ScopedEnv env{{"TMPDIR", temp}};
  const std::string real = GetExecutablePath("vipsthumbnail", {dir.Join("none"), "/usr/bin:/bin"});
  // The real tool, which fails on files named "broken", and notes the permissions of each input
  // and of its folder.
  auto r = resizer(fakeTool(kAll,
                            "case \"$1\" in *broken*) echo 'VipsForeignLoad: libvips failed' >&2; exit 1;; esac\n"
                            "echo \"$1 $(stat -c %a \"$1\") $(stat -c %a \"$(dirname \"$1\")\")\" >> " +
                                dir.Join("inputs.txt") + "\nexec " + real + " \"$@\""));
  ASSERT_TRUE(r->VipsAvailable());
  struct Case {
    std::string name;
    int w, h;
  } cases[] = {{"large.png", 9248, 6144}, {"larger.png", 12247, 8165}, {"large.gif", 9248, 6144}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ext = LowerExtension(c.name);
    const std::string broken = dir.Join("broken." + ext);
    Save(MarkedImage(64, 48), broken);
    ASSERT_OK(r->ResizeAll(ctx, broken, box("broken-" + ext)));
    EXPECT_TRUE(r->UsesFallback(ext));

    ResizeSettingList settings = box(c.name);
    ASSERT_OK(r->ResizeAll(ctx, large(c.name, c.w, c.h), settings));
    expectMadeOf(settings, c.w, c.h);
  }
  EXPECT_THAT(cap.Tails(), Contains(HasSubstr("image too large to decode in process, resizing with vipsthumbnail")));

  const std::string zip = dir.Join("takeout.zip");
  zip_testing::WriteZip(zip, {{"Photos/large.png", fs_testing::ReadBytes(large("large.png", 9248, 6144))}});
  std::filesystem::remove(dir.Join("inputs.txt"));
  ResizeSettingList settings = box("member");
  ASSERT_OK(r->ResizeAll(ctx, zip + "/Photos/large.png", settings));
  expectMadeOf(settings, 9248, 6144);
  std::ifstream in(dir.Join("inputs.txt"));
  std::vector<std::string> inputs;
  for (std::string line; std::getline(in, line);) inputs.push_back(line);
  ASSERT_EQ(inputs.size(), 1u);
  for (const std::string& line : inputs) {
    EXPECT_THAT(line, ::testing::StartsWith(temp + "/"));
    EXPECT_THAT(line, ::testing::EndsWith(" 600 700"));
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp), {}), 0) << "the copy is gone";

  // Without the tool, or below a folder the tool cannot write into, the limit of the in-process
  // path stands: a content failure.
  auto inProcess = resizer({dir.Join("none"), dir.Join("none")});
  const std::string png = large("large.png", 9248, 6144);
  ResizeSettingList percent = box("percent");
  for (ResizeSetting& s : percent.Items)
    s.TargetPath = dir.Join("100%s/" + std::filesystem::path(s.TargetPath).filename().string());
  for (auto [engine, list] : {std::pair{inProcess.get(), box("none")}, std::pair{r.get(), percent}}) {
    Error err = engine->ResizeAll(ctx, png, list);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "couldn't decode image " + png + ": image too large: 9248x6144 pixels");
    EXPECT_TRUE(Is(err, ErrorKind::Undecodable));
  }
}

}  // namespace
}  // namespace orvanta::platform
