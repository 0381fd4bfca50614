/*
 * Checks that file paths and archive paths reach the right reader and give correct sizes and
 * hashes. The fixture writes one plain photo and one zip with a single member, then notes the open
 * descriptors. The tests go through the platform's methods, and the teardown compares the
 * descriptors again, so each test also checks for readers left open, on failing paths too.
 */
#include "platform/originals.h"

#include <gtest/gtest.h>

#include <fstream>

#include "crypto/hash.h"
#include "platform/desktop_platform.h"
#include "platform/readers.h"
#include "platform/zip_reader.h"
#include "platform/zip_testing.h"
#include "utils/bytes_testing.h"
#include "utils/error_testing.h"
#include "utils/slog_testing.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::platform {
namespace {

using bytes_testing::AsBytes;
using temp_dir_testing::TempDir;
using zip_testing::OpenDescriptors;
using zip_testing::Pattern;

class OriginalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(photo, std::ios::binary).write(reinterpret_cast<const char*>(fileBytes.data()),
                                                 static_cast<std::streamsize>(fileBytes.size()));
    zip_testing::WriteZip(dir.Join("takeout.zip"), {{"Photos/2020/IMG_1.jpg", memberBytes, true}});
    // Taken last, so that whatever the platform and the set-up keep open belongs to the baseline.
    baseline = OpenDescriptors();
  }
  // Runs after the test body's readers are gone but before the fixture's members are destroyed, so
  // the platform's own descriptors still match the baseline.
  void TearDown() override { EXPECT_EQ(OpenDescriptors(), baseline) << "a descriptor was left open"; }

  // The order of the fields matters: platform, photo and member are built from dir, and platform
  // from logs as well, so those two must come first.
  TempDir dir{"originals_test"};
  slog_testing::Capture logs{slog::LevelDebug};
  std::shared_ptr<DesktopPlatform> platform = NewDesktopPlatform("desktop", dir.Join("data"), logs.logger, false);
  const std::string photo = dir.Join("photo.jpg");
  const std::string member = dir.Join("takeout.zip/Photos/2020/IMG_1.jpg");
  // The two contents differ in length, so a size taken from the wrong source shows.
  const std::vector<uint8_t> fileBytes = Pattern(123457, 1);
  const std::vector<uint8_t> memberBytes = Pattern(200003, 2);
  std::vector<int> baseline;
};

TEST_F(OriginalsTest, ReferencesWithZipGoToTheArchiveReader) {
  auto file = platform->GetOriginalReader(photo);
  ASSERT_OK(file);
  // Both readers come back behind the same interface; the cast tells which kind was made.
  auto* path = dynamic_cast<PathReadCloserSizer*>(file->get());
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(path->Path(), photo);

  auto zip = platform->GetOriginalReader(member);
  ASSERT_OK(zip);
  auto* entry = dynamic_cast<ZipFileReader*>(zip->get());
  ASSERT_NE(entry, nullptr);
  // The path inside the archive only, without the part that leads to the zip.
  EXPECT_EQ(entry->FilePath(), "Photos/2020/IMG_1.jpg");
  EXPECT_OK((*file)->Close());
  EXPECT_OK((*zip)->Close());

  // ".zip" inside a folder name, or a folder named like an archive: plain files.
  for (const std::string folder : {"x.zip.d", "trip.zipline", "folder.zip"}) {
    // "folder.zip" is a real directory here, so the ending of a name is not enough to make it an
    // archive.
    std::filesystem::create_directories(dir.Join(folder));
    std::ofstream(dir.Join(folder + "/a.jpg")) << "plain";
    auto inFolder = platform->GetOriginalReader(dir.Join(folder + "/a.jpg"));
    ASSERT_OK(inFolder) << folder;
    EXPECT_NE(dynamic_cast<PathReadCloserSizer*>(inFolder->get()), nullptr) << folder;
    EXPECT_OK((*inFolder)->Close());
  }
}

TEST_F(OriginalsTest, SizesOfFilesAndMembers) {
  struct Case {
    std::string reference;
    int64_t size;
    std::string error;
  } cases[] = {
      {photo, 123457, ""},
      {member, 200003, ""},
      {dir.Join("missing.jpg"), 0, "open " + dir.Join("missing.jpg") + ": No such file or directory"},
      {dir.Join("takeout.zip/missing.jpg"), 0, "file missing.jpg not found in zip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    auto size = platform->GetOriginalSize(c.reference);
    if (c.error.empty()) {
      ASSERT_OK(size);
      EXPECT_EQ(*size, c.size);
    } else {
      ASSERT_FALSE(size);
      EXPECT_EQ(size.error().Text(), c.error);
    }
  }
}

TEST_F(OriginalsTest, HashesEqualTheHashesOfTheSameBytes) {
  struct Case {
    std::string reference;
    const std::vector<uint8_t>& bytes;
  } cases[] = {{photo, fileBytes}, {member, memberBytes}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    BytesReader a(c.bytes), b(c.bytes);
    auto wantXx = crypto::XxHash3Reader(a);
    auto wantSha = crypto::Sha1HashReader(b);
    ASSERT_OK(wantXx);
    ASSERT_OK(wantSha);
    auto xx = platform->XxHashMedia(c.reference);
    auto sha = platform->Sha1HashMedia(c.reference);
    ASSERT_OK(xx);
    ASSERT_OK(sha);
    EXPECT_EQ(*xx, std::vector<uint8_t>(wantXx->begin(), wantXx->end()));
    EXPECT_EQ(*sha, *wantSha);
    EXPECT_EQ(sha->size(), 20u);
    LocalMediaItem local;
    local.LocalReference = c.reference;
    auto item = local.Sha1();
    ASSERT_OK(item);
    EXPECT_EQ(*item, *wantSha);
  }
  // The member's hash is not the archive's.
  auto whole = crypto::Sha1HashFile(dir.Join("takeout.zip"));
  ASSERT_OK(whole);
  auto sha = platform->Sha1HashMedia(member);
  ASSERT_OK(sha);
  EXPECT_NE(*sha, *whole);

  for (const std::string& missing : {dir.Join("missing.jpg"), dir.Join("takeout.zip/none.jpg")}) {
    EXPECT_FALSE(platform->XxHashMedia(missing)) << missing;
    EXPECT_FALSE(platform->Sha1HashMedia(missing)) << missing;
    LocalMediaItem local;
    local.LocalReference = missing;
    EXPECT_FALSE(local.Sha1()) << missing;
  }
}

}  // namespace
}  // namespace orvanta::platform
