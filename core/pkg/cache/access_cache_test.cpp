#include "cache/access_cache.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cache/cache_testing.h"
#include "db/queries_cache.h"
#include "db/repo.h"
#include "db/repo_testing.h"
#include "utils/bytes_testing.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::cache {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
namespace fs = std::filesystem;
using bytes_testing::AsBytes;
using cache_testing::FilesIn;
using cache_testing::Immutable;
using cache_testing::WriteFileOrDie;
using temp_dir_testing::TempDir;

constexpr int64_t kGiB = 1'073'741'824;

// (type, reference) -> recorded size.
using Rows = std::map<std::pair<int64_t, int64_t>, int64_t>;

class AccessCacheTest : public db::repo_testing::RepoFixture {
 protected:
  void SetUp() override {
    auto files = NewFileSystemCache(dir.Join("cache"));
    ASSERT_OK(files);
    fsCache = *files;
    cache = NewAccessCache(repo, fsCache, kGiB, log.logger);
  }

  // Moves the clock on, so that every recording is later than the one before.
  void Tick() { clock->Set(clock->Now().Add(std::chrono::seconds(1))); }

  void Store(const Key& k, std::string_view content = "data") {
    Tick();
    ASSERT_OK(PutByteSlice(*cache, AsBytes(content), k));
  }
  // A file in place and a row with a large recorded size, as a long-used cache would have.
  void Recorded(const Key& k, int64_t size) {
    Tick();
    ASSERT_OK(PutByteSlice(*fsCache, AsBytes("x"), k));
    ASSERT_OK(repo->CachePut(ctx, k.Type, k.Reference, k.Part, size, k.Extension));
  }

  Rows AllRows() {
    auto rows = db::CacheGetAll(lib.Db(), ctx);
    EXPECT_OK(rows);
    Rows out;
    for (const auto& r : rows.value_or(std::vector<db::CacheAccessStat>{})) out[{r.Type, r.Reference}] = r.Size;
    return out;
  }
  int64_t AccessedAt(int64_t type, int64_t reference) {
    return Scalar<int64_t>("SELECT accessed_at FROM cache_access_stat WHERE type = ? AND reference = ?", type, reference);
  }

  TempDir dir;
  std::shared_ptr<FileSystemCache> fsCache;
  std::shared_ptr<AccessCache> cache;
};

TEST_F(AccessCacheTest, AStoreOverTheLimitEvictsTheLeastRecentlyUsedAboveSquares) {
  const int64_t tenth = kGiB / 10;
  Recorded(NewPhotoRepKey("150sq", 1), 6 * tenth);  // the oldest, but never evicted
  for (int64_t ref = 2; ref <= 7; ++ref) Recorded(NewPhotoRepKey("1920le", ref), tenth + 1);
  // 0.6 GiB + 6 x 0.1 GiB recorded; a 250h store passes the limit by 0.2 GiB and its own size.
  Store(NewPhotoRepKey("250h", 8), "thumb");
  EXPECT_EQ(AllRows(), (Rows{{{10, 1}, 6 * tenth},
                             {{30, 5}, tenth + 1},
                             {{30, 6}, tenth + 1},
                             {{30, 7}, tenth + 1},
                             {{20, 8}, 5}}));
  for (int64_t ref : {2, 3, 4}) EXPECT_FALSE(cache->Has(NewPhotoRepKey("1920le", ref))) << ref;
  EXPECT_TRUE(cache->Has(NewPhotoRepKey("1920le", 5)));
  EXPECT_TRUE(cache->Has(NewPhotoRepKey("150sq", 1)));
  // The attribute `key` is among the names the log redaction hides.
  EXPECT_THAT(LogLinesWith("deleting cache key"), ElementsAre("level=DEBUG msg=\"deleting cache key\" key=redacted\n",
                                                              HasSubstr("deleting"), HasSubstr("deleting")));

  // Squares alone above the limit: every evictable entry goes, the new one too; the squares
  // stay, and a square store starts no cleanup at all.
  Recorded(NewPhotoRepKey("150sq", 9), 2 * kGiB);
  Store(NewPhotoRepKey("150sq", 10));
  EXPECT_EQ(AllRows().size(), 7u);
  Store(NewPhotoRepKey("250h", 11));
  EXPECT_EQ(AllRows(), (Rows{{{10, 1}, 6 * tenth}, {{10, 9}, 2 * kGiB}, {{10, 10}, 4}}));
  EXPECT_TRUE(cache->Has(NewPhotoRepKey("150sq", 10)));
}

TEST_F(AccessCacheTest, RecordedSizes) {
  // A single file stored again replaces its size; a video's chunks add up in one row.
  Store(NewPhotoRepKey("250h", 1), "first version");
  Store(NewPhotoRepKey("250h", 1), "v2");
  for (int part = 0; part < 3; ++part) Store(NewVideoChunkKey(2, part), "0123456789");
  Store(NewOrigKey(3, "a.jpg"), "jpeg bytes");
  Store(NewPhotoRepKey("orig", 3), "webp");  // replaces the original on disk and in the row
  EXPECT_EQ(AllRows(), (Rows{{{20, 1}, 2}, {{50, 2}, 30}, {{70, 3}, 4}}));
  auto chunkRow = repo->CacheGetAllByReference(ctx, 2);
  ASSERT_OK(chunkRow);
  ASSERT_EQ(chunkRow->size(), 1u);
  EXPECT_EQ((*chunkRow)[0].Part, 0);
  EXPECT_EQ((*chunkRow)[0].Extension, "m4s");
  EXPECT_EQ(repo->CacheGetTotalSize(ctx).value(), 36);
}

// A clock that holds the one thread it is armed for at its next reading until released; the
// other threads read the fixture's clock. The repository reads it once a store has linked its
// file and before it records the row, so that a test can run another store of the same key in
// between.
class GateClock final : public Clock {
 public:
  explicit GateClock(std::shared_ptr<Clock> inner) : inner_(std::move(inner)) {}
  Time Now() const override {
    std::unique_lock lock(mu_);
    if (armed_ == std::this_thread::get_id()) {
      armed_ = {};
      reached_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    }
    return inner_->Now();
  }
  void Arm(std::thread::id thread) {
    std::lock_guard lock(mu_);
    armed_ = thread;
  }
  // Waits until the armed thread is held (a generous bound as a safety net).
  bool WaitReached() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(2), [&] { return reached_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  const std::shared_ptr<Clock> inner_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::thread::id armed_;
  mutable bool reached_ = false;
  bool released_ = false;
};

TEST_F(AccessCacheTest, TwoStoresOfOneKeyLeaveTheRowWithTheSizeOfTheFileThatStays) {
  struct Case {
    std::string name;
    Key key;
  };
  const std::vector<Case> cases = {{"single file", NewPhotoRepKey("1920le", 1)}, {"original", NewOrigKey(2, "a.jpg")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<GateClock>(clock);
    auto gated = NewAccessCache(db::NewRepo(lib.Db(), log.logger, protector, gate), fsCache, kGiB, log.logger);
    // The first store links its file and is held before it records; the second replaces the
    // file and records; then the first records.
    std::thread first([&] {
      gate->Arm(std::this_thread::get_id());
      EXPECT_OK(PutByteSlice(*gated, AsBytes("first"), c.key));
    });
    const bool held = gate->WaitReached();
    if (held) {
      EXPECT_OK(PutByteSlice(*gated, AsBytes("the second, longer"), c.key));
    }
    gate->Release();
    first.join();
    ASSERT_TRUE(held);
    EXPECT_EQ(fsCache->Size(c.key), 18);
    EXPECT_EQ((AllRows()[{c.key.Type, c.key.Reference}]), 18);
  }
}

TEST_F(AccessCacheTest, AStoreWhoseRecordingFailsStillHoldsTheLimit) {
  // The library refuses the row of reference 9 only.
  MustExec(R"(CREATE TRIGGER refuse BEFORE INSERT ON cache_access_stat WHEN NEW.reference = 9
              BEGIN SELECT RAISE(ABORT, 'refused'); END)");
  Store(NewPhotoRepKey("250h", 1));
  EXPECT_EQ(PutByteSlice(*cache, AsBytes("x"), NewPhotoRepKey("250h", 9)).Text(), "refused");
  EXPECT_TRUE(cache->Has(NewPhotoRepKey("250h", 9)));  // the file stays, unrecorded
  EXPECT_EQ(AllRows(), (Rows{{{20, 1}, 4}}));

  // Over the limit the cleanup runs all the same, and its result is what the store returns.
  cache->SetMaxSize(0);
  Tick();
  EXPECT_OK(PutByteSlice(*cache, AsBytes("x"), NewPhotoRepKey("250h", 9)));
  EXPECT_THAT(AllRows(), IsEmpty());
  EXPECT_FALSE(cache->Has(NewPhotoRepKey("250h", 1)));
}

TEST_F(AccessCacheTest, DeletingAChunkRowRemovesEveryChunkOfTheMedium) {
  for (int part = 0; part < 3; ++part) Store(NewVideoChunkKey(2, part));
  Store(NewVideoChunkKey(20, 0));
  Store(NewPhotoRepKey("250h", 2));
  // Eviction reaches the chunk row through its first part.
  ASSERT_OK(cache->RunCleanup(0));
  EXPECT_THAT(FilesIn(dir.Join("cache/chunk")), ElementsAre("000020_0000.m4s"));
  EXPECT_EQ(AllRows(), (Rows{{{50, 20}, 4}, {{20, 2}, 4}}));
}

TEST_F(AccessCacheTest, RunCleanupOfZeroEvictsExactlyOne) {
  ASSERT_OK(cache->RunCleanup(0));  // nothing recorded: nothing to do
  Store(NewPhotoRepKey("150sq", 1));
  Store(NewPhotoRepKey("1920le", 2));
  Store(NewPhotoRepKey("250h", 3));
  Tick();
  ASSERT_OK(cache->Get(NewPhotoRepKey("1920le", 2)));  // now the most recently used
  ASSERT_OK(cache->RunCleanup(0));
  EXPECT_EQ(AllRows(), (Rows{{{10, 1}, 4}, {{30, 2}, 4}}));
  EXPECT_FALSE(cache->Has(NewPhotoRepKey("250h", 3)));

  auto keys = cache->EvictableKeys(10);
  ASSERT_OK(keys);
  EXPECT_THAT(*keys, ElementsAre(Key{30, 2, -1, "webp", ""}));
}

TEST_F(AccessCacheTest, MovedInEntriesAreEvictedAndFoundByReference) {
  // Far above the limit, a move starts no cleanup.
  Store(NewPhotoRepKey("250h", 4));
  cache->SetMaxSize(1);
  WriteFileOrDie(dir.Join("work/5.webp"), "resized!", 0644);
  Tick();
  ASSERT_OK(cache->MoveFileIntoCache(dir.Join("work/5.webp"), NewPhotoRepKey("1920le", 5)));
  EXPECT_EQ(AllRows(), (Rows{{{20, 4}, 4}, {{30, 5}, 8}}));
  cache->SetMaxSize(kGiB);
  ASSERT_OK(cache->Delete(NewPhotoRepKey("250h", 4)));
  EXPECT_THAT(LogLinesWith("moving file into cache"),
              ElementsAre(HasSubstr("src=" + dir.Join("work/5.webp") + " key=")));
  ASSERT_OK(cache->RunCleanup(0));
  EXPECT_THAT(AllRows(), IsEmpty());
  EXPECT_FALSE(fs::exists(dir.Join("cache/1920le/000005.webp")));

  // Everything of medium 42, the face crop with id 42 included; medium 43 stays.
  WriteFileOrDie(dir.Join("work/IMG_42.HEIC"), "heic", 0644);
  ASSERT_OK(cache->MoveFileIntoCache(dir.Join("work/IMG_42.HEIC"), NewOrigKey(42, "IMG_42.HEIC")));
  Store(NewPhotoRepKey("250h", 42));
  Store(NewPhotoRepKey("150sq", 42));
  Store(NewFaceKey(42));
  Store(NewPhotoRepKey("250h", 43));
  ASSERT_OK(cache->DeleteAllReps(ctx, 42));
  EXPECT_EQ(AllRows(), (Rows{{{20, 43}, 4}}));
  EXPECT_FALSE(fs::exists(dir.Join("cache/orig/000042")));
  EXPECT_FALSE(cache->Has(NewFaceKey(42)));
  EXPECT_FALSE(cache->Has(NewPhotoRepKey("150sq", 42)));
  EXPECT_TRUE(cache->Has(NewPhotoRepKey("250h", 43)));

  // A source that is not there: nothing recorded.
  Error missing = cache->MoveFileIntoCache(dir.Join("work/none.webp"), NewPhotoRepKey("1920le", 6));
  EXPECT_EQ(missing.Text(), "stat " + dir.Join("work/none.webp") + ": No such file or directory");
  EXPECT_EQ(AllRows().size(), 1u);
}

TEST_F(AccessCacheTest, ReadsRecordAccessAndDropRowsOfVanishedFiles) {
  const Key k = NewPhotoRepKey("250h", 1);
  Store(k);
  const int64_t stored = AccessedAt(20, 1);
  Tick();
  auto bytes = GetByteSlice(*cache, k);
  ASSERT_OK(bytes);
  EXPECT_EQ(*bytes, AsBytes("data"));
  EXPECT_EQ(AccessedAt(20, 1), stored + 1'000'000);
  Tick();
  EXPECT_EQ(cache->GetAsPath(k), dir.Join("cache/250h/000001.webp"));
  EXPECT_EQ(AccessedAt(20, 1), stored + 2'000'000);

  // Removed behind the cache's back: Get reports it as missing and drops the row.
  fs::remove(dir.Join("cache/250h/000001.webp"));
  auto gone = cache->Get(k);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrorKind::NotExist));
  EXPECT_THAT(AllRows(), IsEmpty());

  // GetAsPath likewise.
  const Key other = NewFaceKey(3);
  Store(other);
  fs::remove(dir.Join("cache/face/000003.jpg"));
  EXPECT_EQ(cache->GetAsPath(other), "");
  EXPECT_THAT(AllRows(), IsEmpty());
}

TEST_F(AccessCacheTest, AnEntryThatCannotBeDeletedKeepsItsRowAndEvictionGoesOn) {
  const Key stuck = NewPhotoRepKey("250h", 1);
  Store(stuck);
  Store(NewPhotoRepKey("250h", 2));
  Store(NewPhotoRepKey("250h", 3));
  // A non-empty folder where the oldest entry's file was: not even root removes it as a file.
  fs::remove(dir.Join("cache/250h/000001.webp"));
  WriteFileOrDie(dir.Join("cache/250h/000001.webp/inside"), "x", 0600);

  Error err = cache->RunCleanup(0);
  EXPECT_THAT(err.Text(), HasSubstr("remove " + dir.Join("cache/250h/000001.webp") + ": "));
  EXPECT_EQ(AllRows(), (Rows{{{20, 1}, 4}, {{20, 3}, 4}}));
  EXPECT_THAT(LogLinesWith("could not evict cache entry"), ElementsAre(HasSubstr("Directory not empty")));
  EXPECT_FALSE(cache->Has(NewPhotoRepKey("250h", 2)));

  EXPECT_TRUE(cache->Delete(stuck));
  EXPECT_EQ(AllRows().size(), 2u);
}

TEST_F(AccessCacheTest, APassListsMoreRowsUntilTheAmountIsFreed) {
  // Enough entries that the oldest ones do not come in one short listing, with undeletable ones
  // among them, which each later listing returns again.
  for (int64_t ref = 1; ref <= 100; ++ref) Store(NewPhotoRepKey("250h", ref), "1234");
  for (int64_t ref : {3, 20, 45}) {
    fs::remove(dir.Join(fmt::format("cache/250h/{:06d}.webp", ref)));
    WriteFileOrDie(dir.Join(fmt::format("cache/250h/{:06d}.webp/inside", ref)), "x", 0600);
  }
  // 60 entries of 4 bytes: the 63 oldest but the three stuck ones.
  EXPECT_TRUE(cache->RunCleanup(60 * 4));
  Rows left = AllRows();
  EXPECT_EQ(left.size(), 40u);
  for (int64_t ref = 1; ref <= 100; ++ref) {
    const bool stuck = ref == 3 || ref == 20 || ref == 45;
    EXPECT_EQ(left.contains({20, ref}), stuck || ref > 63) << ref;
  }
  EXPECT_EQ(LogLinesWith("could not evict cache entry").size(), 3u);

  // An amount beyond every row: everything that can go goes, the rest is left, each tried once.
  log.writer->Clear();
  EXPECT_TRUE(cache->RunCleanup(kGiB));
  EXPECT_EQ(AllRows(), (Rows{{{20, 3}, 4}, {{20, 20}, 4}, {{20, 45}, 4}}));
  EXPECT_EQ(LogLinesWith("could not evict cache entry").size(), 3u);
}

TEST_F(AccessCacheTest, AStoreKeepsItsRowAndTheEvictionsThatWorkedWhenOthersFail) {
  for (int64_t ref = 1; ref <= 5; ++ref) Store(NewPhotoRepKey("250h", ref));
  // The oldest file cannot be removed, and the library refuses to delete the second one's row.
  fs::remove(dir.Join("cache/250h/000001.webp"));
  WriteFileOrDie(dir.Join("cache/250h/000001.webp/inside"), "x", 0600);
  MustExec(R"(CREATE TRIGGER keep BEFORE DELETE ON cache_access_stat WHEN OLD.reference = 2
              BEGIN SELECT RAISE(ABORT, 'kept'); END)");

  // Six entries of 4 bytes against a limit of 14: three evictions free enough.
  cache->SetMaxSize(14);
  Tick();
  Error err = PutByteSlice(*cache, AsBytes("data"), NewPhotoRepKey("250h", 6));
  EXPECT_THAT(err.Text(), HasSubstr("remove " + dir.Join("cache/250h/000001.webp") + ": "));
  EXPECT_EQ(AllRows(), (Rows{{{20, 1}, 4}, {{20, 2}, 4}, {{20, 6}, 4}}));
  EXPECT_THAT(FilesIn(dir.Join("cache/250h")), ElementsAre("000001.webp", "000006.webp"));
  EXPECT_THAT(LogLinesWith("could not evict cache entry"),
              ElementsAre(HasSubstr("Directory not empty"), HasSubstr("err=kept")));
}

TEST_F(AccessCacheTest, AStoreThatMustFreeMoreThanItsFirstListingGoesOn) {
  for (int64_t ref = 1; ref <= 40; ++ref) Store(NewPhotoRepKey("250h", ref));
  // 41 entries of 4 bytes against a limit of 44: the 30 oldest go, more than the first listing.
  cache->SetMaxSize(44);
  Store(NewPhotoRepKey("250h", 41));
  Rows want;
  for (int64_t ref = 31; ref <= 41; ++ref) want[{20, ref}] = 4;
  EXPECT_EQ(AllRows(), want);
  EXPECT_EQ(FilesIn(dir.Join("cache/250h")).size(), 11u);
  EXPECT_EQ(LogLinesWith("deleting cache key").size(), 30u);
}

TEST_F(AccessCacheTest, ReconcileMakesTheRowsThoseOfTheFiles) {
  // Recorded and in place: stays as it is, access time and all.
  Store(NewPhotoRepKey("250h", 1), "kept");
  const int64_t keptAt = AccessedAt(20, 1);
  // Files that a killed process linked into place and never recorded.
  WriteFileOrDie(dir.Join("cache/150sq/000047.webp"), "square", 0600);
  WriteFileOrDie(dir.Join("cache/1920le/1234567.webp"), "seven digits", 0600);
  WriteFileOrDie(dir.Join("cache/chunk/000003_0002.m4s"), "22", 0600);
  WriteFileOrDie(dir.Join("cache/chunk/000003_0001.m4s"), "1", 0600);
  WriteFileOrDie(dir.Join("cache/orig/000005/IMG_5.HEIC"), "heic bytes", 0600);
  WriteFileOrDie(dir.Join("cache/orig/000006/original.webp"), "webp", 0600);
  WriteFileOrDie(dir.Join("cache/face/000008.jpg"), "face", 0600);
  WriteFileOrDie(dir.Join("cache/live_web/000009.mp4"), "video", 0600);
  // Recorded with another size than the file's.
  Store(NewPlaylistKey(10), "#EXTM3U");
  ASSERT_OK(repo->CacheReplace(ctx, 40, 10, -1, 999, "m3u8"));
  const int64_t playlistAt = AccessedAt(40, 10);
  // Recorded, and the file gone.
  Store(NewPhotoRepKey("1920le", 11));
  fs::remove(dir.Join("cache/1920le/000011.webp"));
  Store(NewOrigKey(12, "a.jpg"));
  fs::remove_all(dir.Join("cache/orig/000012"));
  // Names that no key gives stay unrecorded, and stay.
  const std::vector<std::string> others = {"cache/150sq/47.webp",         "cache/150sq/000047.jpg",
                                           "cache/250h/0000001.webp",     "cache/face/face_3.jpg",
                                           "cache/chunk/000003_1.m4s",    "cache/chunk/000003.m4s",
                                           "cache/250h/.tmp-000002.webp", "cache/u2/location.pb"};
  for (const std::string& other : others) WriteFileOrDie(dir.Join(other), "other", 0600);
  fs::create_directories(dir.Join("cache/orig/000013"));  // an empty folder is no entry
  fs::create_directories(dir.Join("cache/250h/000014.webp"));  // nor is a folder

  Tick();
  ASSERT_OK(cache->Reconcile());
  EXPECT_EQ(AllRows(), (Rows{{{20, 1}, 4},
                             {{10, 47}, 6},
                             {{30, 1234567}, 12},
                             {{50, 3}, 3},
                             {{70, 5}, 10},
                             {{70, 6}, 4},
                             {{80, 8}, 4},
                             {{100, 9}, 5},
                             {{40, 10}, 7}}));
  EXPECT_EQ(AccessedAt(20, 1), keptAt);
  EXPECT_EQ(AccessedAt(40, 10), playlistAt);
  EXPECT_GT(AccessedAt(10, 47), keptAt);
  EXPECT_EQ(repo->CacheGetTotalSize(ctx).value_or(-1), 4 + 6 + 12 + 3 + 10 + 4 + 4 + 5 + 7);
  for (const std::string& other : others) EXPECT_TRUE(fs::exists(dir.Join(other))) << other;
  auto chunk = repo->CacheGetAllByReference(ctx, 3);
  ASSERT_OK(chunk);
  ASSERT_EQ(chunk->size(), 1u);
  EXPECT_EQ((*chunk)[0].Part, 1);
  EXPECT_EQ((*chunk)[0].Extension, "m4s");
  auto heic = repo->CacheGetAllByReference(ctx, 5);
  ASSERT_OK(heic);
  ASSERT_EQ(heic->size(), 1u);
  EXPECT_EQ((*heic)[0].Extension, "HEIC");
  EXPECT_THAT(LogLinesWith("cache accounting matched to its files"),
              ElementsAre(HasSubstr("adopted=7 dropped=2 corrected=1")));

  // Adopted entries are evicted and deleted as recorded ones are.
  ASSERT_OK(cache->Delete(NewOrigKey(5, "IMG_5.HEIC")));
  EXPECT_FALSE(fs::exists(dir.Join("cache/orig/000005")));
  ASSERT_OK(cache->Delete(NewVideoChunkKey(3, 1)));
  EXPECT_FALSE(fs::exists(dir.Join("cache/chunk/000003_0002.m4s")));

  // Matched already: nothing changes, nothing is logged.
  log.writer->Clear();
  const Rows before = AllRows();
  ASSERT_OK(cache->Reconcile());
  EXPECT_EQ(AllRows(), before);
  EXPECT_THAT(LogLinesWith("cache accounting matched"), IsEmpty());
}

TEST_F(AccessCacheTest, ClearAll) {
  Store(NewPhotoRepKey("250h", 1));
  Store(NewPhotoRepKey("150sq", 1));
  WriteFileOrDie(dir.Join("cache/log.txt"), "log", 0644);
  WriteFileOrDie(dir.Join("cache/u2/location.pb"), "tile", 0644);
  {
    Immutable pinned(dir.Join("cache/u2/location.pb"));
    if (pinned.ok()) {
      Error err = cache->ClearAll();
      EXPECT_THAT(err.Text(), HasSubstr("failed to clear cache: remove " + dir.Join("cache/u2") + ": "));
      EXPECT_EQ(AllRows().size(), 2u);
    }
  }
  ASSERT_OK(cache->ClearAll());
  EXPECT_THAT(AllRows(), IsEmpty());
  EXPECT_THAT(FilesIn(dir.Join("cache")),
              UnorderedElementsAre("log.txt", "orig", "chunk", "geodata", "playlist", "1920le", "250h", "150sq"));
}

TEST_F(AccessCacheTest, FailuresOfTheRepository) {
  Store(NewPhotoRepKey("250h", 1));
  ASSERT_OK(repo->Close());

  // The read still hands out the file; the failed recording is logged.
  auto bytes = GetByteSlice(*cache, NewPhotoRepKey("250h", 1));
  ASSERT_OK(bytes);
  EXPECT_THAT(LogLinesWith("could not record cache access"),
              ElementsAre(HasSubstr("err=\"sql: database is closed\"")));

  EXPECT_EQ(PutByteSlice(*cache, AsBytes("x"), NewPhotoRepKey("250h", 2)).Text(),
            "failed to get total size: sql: database is closed");
  EXPECT_TRUE(cache->Has(NewPhotoRepKey("250h", 2)));  // the file stays
  EXPECT_EQ(PutByteSlice(*cache, AsBytes("x"), NewPhotoRepKey("150sq", 2)).Text(), "sql: database is closed");
  EXPECT_EQ(cache->DeleteAllReps(ctx, 1).Text(), "error getting all cache reps: sql: database is closed");
  EXPECT_EQ(cache->EvictableKeys(5).error().Text(), "error getting evictable keys: sql: database is closed");
  EXPECT_EQ(cache->RunCleanup(0).Text(), "sql: database is closed");
  WriteFileOrDie(dir.Join("work/x.webp"), "x", 0644);
  EXPECT_EQ(cache->MoveFileIntoCache(dir.Join("work/x.webp"), NewPhotoRepKey("1920le", 3)).Text(),
            "sql: database is closed");
  EXPECT_TRUE(fs::exists(dir.Join("work/x.webp")));  // nothing moved
}

}  // namespace
}  // namespace orvanta::cache
