#include "search/face/indexer.h"

#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vips/vips8>

#include "platform/image_testing.h"
#include "search/face/face_testing.h"
#include "search/index_service.h"
#include "search/search_testing.h"
#include "utils/error_testing.h"
#include "utils/fs.h"
#include "utils/gate_testing.h"
#include "utils/slog_testing.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::search::face {
namespace {

namespace fs = std::filesystem;
using face_testing::Checkered;
using face_testing::Disc;
using face_testing::PaintRows;
using face_testing::Row;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using temp_dir_testing::TempDir;

// Three faces side by side on a sharp 640 x 480 picture: the detector rows (in its 640 input,
// which is the picture's own scale) and red eyes at their landmarks, so the profile embedder
// gives every good face a vector.
struct Face {
  double cx;
  double conf;  // 0.9 good; 0.6 low quality ("conf")
};
RGBAImage facesPicture(const std::vector<Face>& faces) {
  RGBAImage im = Checkered(640, 480);
  std::vector<std::vector<double>> rows;
  for (const Face& f : faces) {
    rows.push_back(Row(f.cx, 250, 150, 180, f.conf));
    Disc(im, f.cx - 150.0 / 4, 250 - 180.0 / 6, 6, {255, 0, 0});
    Disc(im, f.cx + 150.0 / 4, 250 - 180.0 / 6, 6, {255, 0, 0});
  }
  rows.resize(3, std::vector<double>(16, 0.0));  // the detector reads three rows; empty ones drop out
  PaintRows(im, rows);
  return im;
}

vips::VImage toVips(const RGBAImage& im) {
  vips::VImage v = vips::VImage::new_from_memory(const_cast<uint8_t*>(im.Pix()), im.Stride() * im.Height(),
                                                 im.Width(), im.Height(), 4, VIPS_FORMAT_UCHAR);
  return v.extract_band(0, vips::VImage::option()->set("n", 3)).copy_memory();
}

// Lossless files, so the painted rows reach the detector unchanged; WebP with an EXIF
// orientation when one is given (the pixels stored turned back).
void savePng(const RGBAImage& im, const std::string& path) { toVips(im).pngsave(path.c_str()); }
void saveWebp(const RGBAImage& im, const std::string& path, int orientation = 0) {
  vips::VImage v = toVips(im);
  if (orientation == 6) v = v.rot(VIPS_ANGLE_D270);  // shown turned 90° clockwise
  v.webpsave(path.c_str(), vips::VImage::option()->set("lossless", true));
  if (orientation != 0) platform::image_testing::SetOrientation(path, uint32_t(orientation));
}

// "1920le" files by medium; the "orig" of a medium is its local reference. With a gate, every
// lookup first waits there.
class MapThumbnails final : public media_cache::ThumbnailProvider {
 public:
  Result<std::string> GetFaceThumbnailPath(const Context&, int64_t, std::string_view) override {
    return Fail(Error("not used"));
  }
  std::optional<std::string> GetThumbnailPath(const Context&, int64_t mediaID, std::string_view rep) override {
    if (gate) gate->Wait();
    std::lock_guard lock(mu);
    auto it = paths.find({mediaID, std::string(rep)});
    if (it == paths.end()) return std::nullopt;
    return it->second;
  }
  void Put(int64_t id, const std::string& rep, const std::string& path) {
    std::lock_guard lock(mu);
    paths[{id, rep}] = path;
  }
  // Set before the lookups start.
  gate_testing::Gate* gate = nullptr;

 private:
  std::mutex mu;
  std::map<std::pair<int64_t, std::string>, std::string> paths;
};

class FaceIndexerTest : public search::search_testing::SearchFixture {
 protected:
  void SetUp() override { build("painted3", false); }

  void build(const std::string& models, bool debug) {
    if (indexer) indexer->Close();
    platform = face_testing::PlatformWith(models, dir.Join("data"));
    auto recognizer = std::make_shared<Yolov5FaceRecognizer>(platform, logs.logger, debug);
    auto embedder = std::make_shared<FaceEmbedder>(platform, logs.logger, debug);
    auto provider = std::make_shared<media_cache::Provider>(nullptr, platform, platform, logs.logger);
    indexer = NewFaceIndexer(repo, thumbs, platform, recognizer, embedder, provider, logs.logger);
    service = std::make_unique<IndexService>(repo, logs.logger, EnglishTranslations(), 2,
                                             std::vector<std::shared_ptr<Indexer>>{indexer});
  }

  // A local photo whose original is the picture (PNG); optionally a "1920le" file too.
  int64_t localPhoto(const std::string& name, const RGBAImage& original) {
    std::string path = dir.Join(name + ".png");
    savePng(original, path);
    int64_t id = AddMedium(std::nullopt, Bytes{1}, 0, path);
    thumbs->Put(id, "orig", path);
    return id;
  }
  void large(int64_t id, const RGBAImage& picture) {
    std::string path = dir.Join("1920le_" + std::to_string(id) + ".webp");
    saveWebp(picture, path);
    thumbs->Put(id, "1920le", path);
  }

  Error indexAll() { return service->IndexMediaItemsForType(ctx, kIndexerFace, nullptr); }
  std::vector<db::FaceEmbedding> facesOf(int64_t id) {
    std::vector<db::FaceEmbedding> out;
    auto all = repo->GetAllFaceEmbeddings(ctx);
    EXPECT_OK(all);
    if (all) {
      for (const db::FaceEmbedding& f : *all) {
        if (f.MediaID == id) out.push_back(f);
      }
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.MinX < b.MinX; });
    return out;
  }
  bool placeholderOf(int64_t id) {
    return Scalar<int64_t>(
               "SELECT count(*) FROM search_label_media r JOIN search_label l ON l.id = r.label_id "
               "WHERE r.media_id = ? AND r.state = 0 AND l.label_type = 4 AND l.text = ''",
               id) == 1;
  }

  TempDir dir;
  slog_testing::Capture logs{slog::LevelDebug};
  std::shared_ptr<platform::DesktopPlatform> platform;
  std::shared_ptr<MapThumbnails> thumbs = std::make_shared<MapThumbnails>();
  std::shared_ptr<FaceIndexer> indexer;
  std::unique_ptr<IndexService> service;
};

TEST_F(FaceIndexerTest, GoodAndPoorFacesOfOriginalsAndRepresentations) {
  const RGBAImage three = facesPicture({{120, 0.9}, {320, 0.9}, {520, 0.6}});
  int64_t photo = localPhoto("three", three);
  int64_t blank = localPhoto("blank", facesPicture({}));
  int64_t poorOnly = localPhoto("poor", facesPicture({{320, 0.6}}));

  // An original that does not decode, a video and a photo known only from the service: their
  // "1920le" files.
  std::string broken = dir.Join("broken.png");
  ASSERT_OK(WriteFileAtomic(broken, "not a picture", 0600));
  int64_t undecodable = AddMedium(std::nullopt, Bytes{1}, 0, broken);
  int64_t video = AddMedium(std::nullopt, Bytes{1}, 1, dir.Join("clip.mp4"));
  int64_t remote = AddMedium(std::nullopt, Bytes{1}, 0);
  for (int64_t id : {undecodable, video, remote}) large(id, three);

  ASSERT_OK(indexAll());
  EXPECT_THAT(WorkList(kIndexerFace), IsEmpty());

  // Two good faces with their vectors, then the poor one with zeros; all on "orig".
  auto faces = facesOf(photo);
  ASSERT_THAT(faces, SizeIs(3));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(faces[i].Representation, "orig");
    EXPECT_NEAR(faces[i].MinX, (120 + 200 * i - 75) / 640.0, 1e-4) << i;
    EXPECT_NEAR(faces[i].MinY, (250 - 90) / 640.0, 1e-4) << i;
    EXPECT_NEAR(faces[i].Width, 150 / 640.0, 1e-4) << i;
    EXPECT_NEAR(faces[i].Height, 180 / 640.0, 1e-4) << i;
  }
  EXPECT_EQ(faces[0].Model, 1);
  EXPECT_EQ(faces[1].Model, 1);
  EXPECT_EQ(faces[2].Model, -1);
  EXPECT_NE(faces[0].Embedding, std::vector<float>(128, 0.0f));
  EXPECT_NE(faces[1].Embedding, std::vector<float>(128, 0.0f));
  EXPECT_EQ(faces[2].Embedding, std::vector<float>(128, 0.0f));

  // No face: nothing stored, and still done. Only poor faces: zero vectors only.
  EXPECT_THAT(facesOf(blank), IsEmpty());
  auto poor = facesOf(poorOnly);
  ASSERT_THAT(poor, SizeIs(1));
  EXPECT_EQ(poor[0].Model, -1);
  EXPECT_EQ(poor[0].Embedding, std::vector<float>(128, 0.0f));

  for (int64_t id : {undecodable, video, remote}) {
    auto got = facesOf(id);
    ASSERT_THAT(got, SizeIs(3)) << id;
    for (const auto& f : got) EXPECT_EQ(f.Representation, "1920le") << id;
  }
  for (int64_t id : {photo, blank, poorOnly, undecodable, video, remote}) EXPECT_TRUE(placeholderOf(id)) << id;
  bool warned = false;
  for (const std::string& l : logs.Tails()) warned |= l.starts_with("level=WARN msg=\"Error decoding original image\"");
  EXPECT_TRUE(warned);
}

TEST_F(FaceIndexerTest, WithoutARepresentationTheMediumStaysInTheWorkList) {
  int64_t video = AddMedium(std::nullopt, Bytes{1}, 1, dir.Join("clip.mp4"));
  auto got = indexer->IndexMediaItem(ctx, Row(video), *EnglishTranslations());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "could not get image path");

  ASSERT_OK(indexAll());
  EXPECT_THAT(WorkList(kIndexerFace), ElementsAre(video));
  EXPECT_FALSE(placeholderOf(video));
}

TEST_F(FaceIndexerTest, PictureAndDetectorFailuresStoreNothing) {
  // A "1920le" that is no picture; a missing original falls back to it.
  std::string garbage = dir.Join("garbage.webp");
  ASSERT_OK(WriteFileAtomic(garbage, "not a picture", 0600));
  int64_t undecodable = AddMedium(std::nullopt, Bytes{1}, 1, dir.Join("clip.mp4"));
  thumbs->Put(undecodable, "1920le", garbage);
  int64_t missing = AddMedium(std::nullopt, Bytes{1}, 0, dir.Join("gone.png"));
  thumbs->Put(missing, "1920le", garbage);
  // A picture the detector cannot run on: no neural-network runner.
  int64_t photo = localPhoto("three", facesPicture({{120, 0.9}, {320, 0.9}, {520, 0.6}}));
  build("", false);

  struct Case {
    int64_t id;
    std::string prefix;
  };
  for (const Case& c : {Case{undecodable, "could not decode image: "}, Case{missing, "could not decode image: "},
                        Case{photo, "could not recognize face: "}}) {
    auto got = indexer->IndexMediaItem(ctx, Row(c.id), *EnglishTranslations());
    ASSERT_FALSE(got) << c.id;
    EXPECT_THAT(got.error().Text(), ::testing::StartsWith(c.prefix)) << c.id;
  }
  bool warned = false;
  for (const std::string& l : logs.Tails()) warned |= l.starts_with("level=WARN msg=\"Failed to get original reader\"");
  EXPECT_TRUE(warned);
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM face_embeddings"), 0);
}

TEST_F(FaceIndexerTest, TurnedOriginalsAreReadUpright) {
  // The original stored turned, with orientation 6: the detector sees it upright, and the boxes
  // are those of the upright picture, as on "1920le".
  std::string path = dir.Join("turned.webp");
  saveWebp(facesPicture({{120, 0.9}, {320, 0.9}}), path, 6);
  int64_t id = AddMedium(std::nullopt, Bytes{1}, 0, path);
  auto got = indexer->IndexMediaItem(ctx, Row(id), *EnglishTranslations());
  ASSERT_OK(got);
  auto faces = facesOf(id);
  ASSERT_THAT(faces, SizeIs(2));
  EXPECT_NEAR(faces[0].MinX, 45 / 640.0, 1e-4);
  EXPECT_NEAR(faces[1].MinX, 245 / 640.0, 1e-4);
  EXPECT_EQ(faces[0].Representation, "orig");
}

TEST_F(FaceIndexerTest, AgainAfterAResetKeepsTheFacesAndRunsNoModel) {
  int64_t photo = localPhoto("three", facesPicture({{120, 0.9}, {320, 0.9}, {520, 0.6}}));
  ASSERT_OK(indexAll());
  auto before = facesOf(photo);
  ASSERT_THAT(before, SizeIs(3));
  ASSERT_OK(repo->SetClusterForFaceEmbedding(ctx, before[0].ID, 77, true));

  // The index is reset: the medium is in the work list again. Without models any detection
  // would fail and keep it there.
  ASSERT_OK(repo->ResetIndex(ctx));
  ASSERT_THAT(WorkList(kIndexerFace), ElementsAre(photo));
  build("", false);
  ASSERT_OK(indexAll());
  EXPECT_THAT(WorkList(kIndexerFace), IsEmpty());
  auto after = facesOf(photo);
  ASSERT_THAT(after, SizeIs(3));
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(after[i].ID, before[i].ID);
  EXPECT_EQ(after[0].ClusterID, 77);
}

// The detector of one model set and the embedder of another.
class SplitRunner final : public platform::OnnxRunner {
 public:
  SplitRunner(std::shared_ptr<platform::OnnxRunner> detector, std::shared_ptr<platform::OnnxRunner> embedder)
      : detector_(std::move(detector)), embedder_(std::move(embedder)) {}
  Result<platform::FloatRows> RunOnnx(const std::string& modelName, std::span<const uint8_t> input,
                                      std::span<const int64_t> shape) override {
    return (modelName == "yolov5s" ? detector_ : embedder_)->RunOnnx(modelName, input, shape);
  }

 private:
  std::shared_ptr<platform::OnnxRunner> detector_, embedder_;
};

TEST_F(FaceIndexerTest, AFailedEmbeddingStoresNoFace) {
  // Detection works, the embedder answers NaN: nothing of the medium is stored and it stays in
  // the work list.
  int64_t photo = localPhoto("three", facesPicture({{120, 0.9}, {320, 0.9}, {520, 0.6}}));
  platform->AttachOnnxRunner(
      std::make_shared<SplitRunner>(ml::NewDefaultOnnxRunner(face_testing::ModelRoot() + "/painted3"),
                                    ml::NewDefaultOnnxRunner(face_testing::ModelRoot() + "/nan")));
  auto got = indexer->IndexMediaItem(ctx, Row(photo), *EnglishTranslations());
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), ::testing::StartsWith("could not generate face embeddings: "));
  ASSERT_OK(indexAll());
  EXPECT_THAT(facesOf(photo), IsEmpty());
  EXPECT_THAT(WorkList(kIndexerFace), ElementsAre(photo));
}

TEST_F(FaceIndexerTest, OnlyVectorsOfUnitLengthAreStored) {
  // Embedders answering 1e20 or 1e-30 everywhere fail the medium and store none of its faces;
  // a sound answer is stored scaled to length 1.
  struct Case {
    std::string embedder, error;
  };
  const Case cases[] = {
      {"overflow", "vector length 1.13137e+21 is out of range"},
      {"underflow", "vector length 1.13137e-29 is out of range"},
      {"painted3", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.embedder);
    int64_t photo = localPhoto(c.embedder, facesPicture({{120, 0.9}, {320, 0.9}, {520, 0.6}}));
    platform->AttachOnnxRunner(
        std::make_shared<SplitRunner>(ml::NewDefaultOnnxRunner(face_testing::ModelRoot() + "/painted3"),
                                      ml::NewDefaultOnnxRunner(face_testing::ModelRoot() + "/" + c.embedder)));
    auto got = indexer->IndexMediaItem(ctx, Row(photo), *EnglishTranslations());
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(),
                "could not generate face embeddings: failed to decode embedding results for face 0: " + c.error);
      EXPECT_THAT(facesOf(photo), IsEmpty());
      continue;
    }
    ASSERT_OK(got);
    auto faces = facesOf(photo);
    ASSERT_THAT(faces, SizeIs(3));
    int good = 0;
    for (const db::FaceEmbedding& f : faces) {
      if (f.Model < 0) continue;
      good++;
      double sum = 0;
      for (float x : f.Embedding) sum += double(x) * x;
      EXPECT_NEAR(std::sqrt(sum), 1, 1e-6);
    }
    EXPECT_EQ(good, 2);
  }
}

TEST_F(FaceIndexerTest, BoxesFarLargerThanThePictureAreStoredInsideIt) {
  // Detector rows with boxes of 1e6, 2.5e9 and 1e10 pixels (painted as 0.01, 25 and 100, times
  // 1e8) go through detection, measures and the debug drawing; every face is stored with its box
  // held to the picture (640 x 480: 0..1 across, 0..0.75 down).
  build("hugeboxes", true);
  RGBAImage picture = Checkered(640, 480);
  PaintRows(picture, {face_testing::Row(320, 240, 0.01, 0.01, 0.9), face_testing::Row(320, 240, 25, 25, 0.9),
                      face_testing::Row(320, 240, 100, 100, 0.9)});
  int64_t photo = localPhoto("huge", picture);
  ASSERT_OK(indexer->IndexMediaItem(ctx, Row(photo), *EnglishTranslations()));
  indexer->Close();
  auto faces = facesOf(photo);
  ASSERT_THAT(faces, SizeIs(3));
  for (const db::FaceEmbedding& f : faces) {
    EXPECT_DOUBLE_EQ(f.MinX, 0);
    EXPECT_DOUBLE_EQ(f.MinY, 0);
    EXPECT_DOUBLE_EQ(f.Width, 1);
    EXPECT_DOUBLE_EQ(f.Height, 0.75);
  }
  auto cache = platform->CacheDirectory();
  ASSERT_OK(cache);
  EXPECT_TRUE(fs::exists(*cache + "/face/huge.png"));
  for (const std::string& l : logs.Tails()) EXPECT_FALSE(l.starts_with("level=WARN")) << l;
}

TEST_F(FaceIndexerTest, DebugPictureIsDrawnAfterTheCallAndCloseWaitsForIt) {
  build("painted3", true);
  int64_t photo = localPhoto("three", facesPicture({{120, 0.9}, {320, 0.9}, {520, 0.6}}));
  auto got = indexer->IndexMediaItem(ctx, Row(photo), *EnglishTranslations());
  ASSERT_OK(got);
  EXPECT_THAT(*got, IsEmpty());
  indexer->Close();
  auto cache = platform->CacheDirectory();
  ASSERT_OK(cache);
  EXPECT_TRUE(fs::exists(*cache + "/face/three.png")) << *cache;
  for (const std::string& l : logs.Tails()) EXPECT_FALSE(l.starts_with("level=WARN")) << l;
}

TEST_F(FaceIndexerTest, CloseFromTwoThreadsAtOnceReturnsOnceTheDrawingInProgressHasEnded) {
  build("painted3", true);
  gate_testing::Gate drawing;
  thumbs->gate = &drawing;  // only the drawing looks a picture up: the call reads the original
  int64_t photo = localPhoto("three", facesPicture({{120, 0.9}, {320, 0.9}, {520, 0.6}}));
  ASSERT_OK(indexer->IndexMediaItem(ctx, Row(photo), *EnglishTranslations()));
  ASSERT_TRUE(drawing.WaitArrived(1)) << "no drawing started";
  auto cache = platform->CacheDirectory();
  ASSERT_OK(cache);
  auto drawn = [&] { return fs::exists(*cache + "/face/three.png"); };
  EXPECT_THAT(face_testing::CloseFromTwoThreads([&] { indexer->Close(); }, drawing, drawn), ElementsAre(true, true));

  // A later call returns at once, and no drawing starts any more.
  indexer->Close();
  int64_t again = localPhoto("again", facesPicture({{120, 0.9}, {320, 0.9}, {520, 0.6}}));
  ASSERT_OK(indexer->IndexMediaItem(ctx, Row(again), *EnglishTranslations()));
  EXPECT_EQ(drawing.Arrived(), 1);
  EXPECT_FALSE(fs::exists(*cache + "/face/again.png"));
}

}  // namespace
}  // namespace orvanta::search::face
