#include "core/qr_code.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <vips/vips8>

#include "exec/exec.h"
#include "platform/image_decode.h"
#include "utils/error_testing.h"
#include "utils/slog_testing.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::core {
namespace {

using temp_dir_testing::TempDir;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// A share link with its password after "#", a text beyond ASCII, and the shortest text.
const std::string kShareLink = "https://share.orvanta.app/s/7361842012345?k=9#Zq8wXy3LmN0pQrStUvWx1234AbCdEf";
const std::string kNonAscii = "Grüße aus Köln — 写真 📷";
const std::string kOneChar = "x";

// The image read back and measured: each pixel dark (below 128) or light, as a scanner sees it.
struct Measured {
  int side = 0;
  std::vector<uint8_t> dark;  // side x side, row by row

  bool Dark(int x, int y) const { return dark[size_t(y) * side + x] != 0; }
};

Measured Measure(const std::vector<uint8_t>& jpeg) {
  platform::InitVips();
  vips::VImage im = vips::VImage::new_from_buffer(jpeg.data(), jpeg.size(), "");
  EXPECT_EQ(im.width(), im.height()) << "not square";
  vips::VImage grey = im.colourspace(VIPS_INTERPRETATION_B_W).extract_band(0).cast(VIPS_FORMAT_UCHAR);
  size_t size = 0;
  auto* px = static_cast<uint8_t*>(grey.write_to_memory(&size));
  Measured m{im.width(), std::vector<uint8_t>(size)};
  for (size_t i = 0; i < size; ++i) m.dark[i] = px[i] < 128;
  g_free(px);
  return m;
}

// Checks the geometry of a QR image; the number of modules per side, or 0 when it does not hold.
int Modules(const Measured& m) {
  const int inner = m.side - 2 * kQrBorderPixels;
  if (inner <= 0 || inner % kQrModulePixels != 0) {
    ADD_FAILURE() << "side " << m.side << " is no border and whole modules";
    return 0;
  }
  const int modules = inner / kQrModulePixels;
  EXPECT_EQ((modules - 17) % 4, 0) << modules << " modules are no QR version";
  // The border: white all round (two pixels next to the code may carry the JPEG's smear).
  int darkInBorder = 0;
  for (int y = 0; y < m.side; ++y) {
    for (int x = 0; x < m.side; ++x) {
      const bool inBorder = x < kQrBorderPixels - 2 || y < kQrBorderPixels - 2 || x >= m.side - kQrBorderPixels + 2 ||
                            y >= m.side - kQrBorderPixels + 2;
      if (inBorder && m.Dark(x, y)) ++darkInBorder;
    }
  }
  EXPECT_EQ(darkInBorder, 0);
  // Every module one colour over its 20 x 20 pixels (but two at each edge).
  int mixed = 0;
  for (int my = 0; my < modules; ++my) {
    for (int mx = 0; mx < modules; ++mx) {
      const int x0 = kQrBorderPixels + mx * kQrModulePixels, y0 = kQrBorderPixels + my * kQrModulePixels;
      const bool dark = m.Dark(x0 + kQrModulePixels / 2, y0 + kQrModulePixels / 2);
      for (int y = y0 + 2; y < y0 + kQrModulePixels - 2; ++y) {
        for (int x = x0 + 2; x < x0 + kQrModulePixels - 2; ++x) mixed += m.Dark(x, y) != dark;
      }
    }
  }
  EXPECT_EQ(mixed, 0);
  // The finder pattern of the top-left corner: 7 dark modules, then a light one.
  for (int i = 0; i < 7; ++i) {
    EXPECT_TRUE(m.Dark(kQrBorderPixels + i * kQrModulePixels + 10, kQrBorderPixels + 10)) << "finder module " << i;
  }
  EXPECT_FALSE(m.Dark(kQrBorderPixels + 7 * kQrModulePixels + 10, kQrBorderPixels + 10));
  return modules;
}

// What zbarimg reads from the image.
std::string Scan(const std::vector<uint8_t>& jpeg) {
  TempDir dir("qr_scan");
  const std::string path = dir.Join("code.jpg");
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()), std::streamsize(jpeg.size()));
  exec::Output out = exec::Command{.Path = "zbarimg", .Args = {"--quiet", "--raw", "-Sbinary", path}}.Run(Context());
  EXPECT_OK(out.Err) << out.Stderr;
  return out.Stdout;
}

TEST(QrCodeTest, ImagesAreSquareWithABorderAndWholeModules) {
  slog_testing::Capture log(slog::LevelDebug);
  for (const std::string& text : {kShareLink, kNonAscii, kOneChar}) {
    SCOPED_TRACE(text);
    auto jpeg = GenerateQrCode(log.logger, text);
    ASSERT_OK(jpeg);
    ASSERT_THAT(*jpeg, Not(IsEmpty()));
    EXPECT_EQ((*jpeg)[0], 0xff);
    EXPECT_EQ((*jpeg)[1], 0xd8);  // a JPEG
    const Measured m = Measure(*jpeg);
    const int modules = Modules(m);
    EXPECT_EQ(m.side, (modules + 4) * kQrModulePixels);
  }
}

TEST(QrCodeTest, ALongerTextOnlyAddsModules) {
  slog_testing::Capture log(slog::LevelDebug);
  // Lower-case letters go as bytes: at level Q version 1 holds 11, version 2 20, version 3 32.
  std::vector<int> sides;
  for (size_t n : {11u, 12u, 20u, 21u}) {
    auto jpeg = GenerateQrCode(log.logger, std::string(n, 'q'));
    ASSERT_OK(jpeg);
    const Measured m = Measure(*jpeg);
    EXPECT_GT(Modules(m), 0);
    sides.push_back(m.side);
  }
  EXPECT_EQ(sides, (std::vector<int>{500, 580, 580, 660}));  // 21, 25, 25 and 29 modules
}

TEST(QrCodeTest, AScannerReadsTheTextBack) {
  slog_testing::Capture log(slog::LevelDebug);
  for (const std::string& text : {kShareLink, kNonAscii, kOneChar}) {
    auto jpeg = GenerateQrCode(log.logger, text);
    ASSERT_OK(jpeg);
    EXPECT_EQ(Scan(*jpeg), text);  // binary mode: the bytes as they are, no line feed
  }
  // The password after "#" never reaches the log.
  EXPECT_THAT(log.Tails(), Not(Contains(HasSubstr("Zq8wXy3LmN0pQrStUvWx1234AbCdEf"))));
  EXPECT_THAT(log.Tails(), Not(Contains(HasSubstr("share.orvanta.app"))));
}

TEST(QrCodeTest, CallsAreLoggedAndTimedWithoutTheirText) {
  slog_testing::Capture log(slog::LevelDebug);
  ASSERT_OK(GenerateQrCode(log.logger, kShareLink));
  auto lines = log.Tails();
  ASSERT_THAT(lines, Not(IsEmpty()));
  EXPECT_EQ(lines[0], "level=DEBUG msg=\"called GenerateQrCode\"\n");
  EXPECT_THAT(lines, Contains(StartsWith("level=DEBUG msg=\"⏱️ started\" name=GenerateQrCode")));
  for (const auto& line : lines) EXPECT_THAT(line, Not(HasSubstr("#"))) << line;
}

TEST(QrCodeTest, TextsNoCodeCanHoldFailWithoutBytes) {
  slog_testing::Capture log(slog::LevelDebug);
  // Version 40 at level Q holds 1663 bytes.
  const std::string tooLong = kShareLink + std::string(1700, 'q');
  auto refused = GenerateQrCode(log.logger, tooLong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "could not generate QRCode: text too long for any QR code version");
  auto nul = GenerateQrCode(log.logger, std::string("abc\0def", 7));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().Text(), "could not generate QRCode: text contains a NUL byte");

  EXPECT_THAT(log.Tails(), Contains(StartsWith("level=ERROR msg=\"⏱️ ❌ failed\" name=GenerateQrCode")));
  EXPECT_THAT(log.Tails(), Not(Contains(HasSubstr("Zq8wXy3LmN0pQrStUvWx1234AbCdEf"))));

  // The longest text that fits still makes a code, of version 40.
  auto longest = GenerateQrCode(log.logger, std::string(1663, 'q'));
  ASSERT_OK(longest);
  EXPECT_EQ(Measure(*longest).side, (177 + 4) * kQrModulePixels);
}

}  // namespace
}  // namespace orvanta::core
