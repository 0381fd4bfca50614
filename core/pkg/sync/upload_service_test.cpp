/*
 * Drives the upload service through its public calls and checks what it leaves in the media table,
 * in the cache folder and with an observer. The fixture builds a file-system cache, an access
 * cache and a platform inside a temporary home folder, then joins them into a service that each
 * test starts from. One group of tests queues rows and reads them back with SQL. Another opens
 * plain files and zip members, reads them through the returned source and looks at the disk before
 * and after the release. The rest cover the concurrency setting, the sweep done while a service is
 * built, and the refusal of null collaborators.
 */
#include "sync/upload_service.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cache/access_cache.h"
#include "cache/cache_testing.h"
#include "cache/file_cache.h"
#include "db/repo.h"
#include "db/repo_testing.h"
#include "media_cache/provider.h"
#include "platform/desktop_platform.h"
#include "platform/measuring_platform.h"
#include "platform/zip_testing.h"
#include "utils/error_testing.h"
#include "utils/fs_testing.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::sync {
namespace {

namespace fs = std::filesystem;
using cache::cache_testing::ModeOf;
using platform::zip_testing::Member;
using platform::zip_testing::Pattern;
using platform::zip_testing::WriteZip;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr int64_t kGiB = 1'073'741'824;

// Every MediaStateUpdated call, in order.
class StateRecorder final : public MediaObserver {
 public:
  std::string Identifier() const override { return "state_recorder"; }
  void MediaAdded(const db::Medium&) override {}
  void MediaHideChanged(int64_t, bool) override {}
  void MediaLikeChanged(int64_t, bool) override {}
  void MediaRemoved(int64_t) override {}
  void MediaStateUpdated(int64_t id, db::MediaState state) override {
    std::lock_guard lock(mu_);
    calls_.emplace_back(id, state);
  }
  std::vector<std::pair<int64_t, db::MediaState>> Calls() const {
    // The copy is made under the lock, so a matcher works on a snapshot that a later call cannot
    // change.
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  // Mutable so that the const Calls() can lock it too.
  mutable std::mutex mu_;
  std::vector<std::pair<int64_t, db::MediaState>> calls_;
};

// Opens nothing and reports no error: a host whose reader comes back empty.
class EmptyOriginalReader final : public platform::PlatformOriginalReader {
 public:
  Result<std::unique_ptr<media::ReadCloserWithSize>> GetOriginalReader(const std::string&) override {
    // The Result counts as a success and holds a null pointer. Code that checks only for an error
    // would go on to dereference it, and PlainFileErrors uses this to reach the check for a null
    // reader.
    return std::unique_ptr<media::ReadCloserWithSize>();
  }
};

// The rest of the reader's content.
Bytes readToEnd(Reader& r) {
  // Starts at the reader's current position and does not rewind, which is why the tests can call
  // it after Reset() or Seek() and compare exactly the bytes that are left. A read of zero bytes
  // is the end. A read error throws, which makes the running test fail.
  Bytes out;
  uint8_t buf[64 << 10];
  for (;;) {
    auto n = r.Read(buf);
    if (!n) throw std::runtime_error(n.error().Text());
    if (*n == 0) return out;
    out.insert(out.end(), buf, buf + *n);
  }
}

void writeBytes(const std::string& path, const Bytes& b) {
  fs::create_directories(fs::path(path).parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // bytes can be read back as soon as the function returns.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// The regular files below root, as paths relative to it, sorted.
std::vector<std::string> filesBelow(const std::string& root) {
  // A missing root gives an empty list, because the error code turns the iterator into the end
  // iterator instead of throwing. Links to folders are not entered and are not regular files
  // themselves, so neither they nor what they point to is listed.
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), root).string());
  }
  // Directory order is unspecified; ElementsAre and std::set_difference both depend on a sorted
  // list.
  std::sort(out.begin(), out.end());
  return out;
}

// Holds the collaborators that a service is built from. The members stay reachable because tests
// build further services from them, with another original reader or another concurrency, on the
// same repository and cache folder.
class UploadServiceTest : public db::repo_testing::RepoFixture {
 protected:
  void SetUp() override {
    // The order follows the dependencies: the desktop platform names the cache folder, the file
    // cache is opened there, the access cache wraps it, and newService needs the access cache and
    // the measuring platform.
    desktop = std::make_shared<platform::DesktopPlatform>("device", home.Join("orvanta"), log.logger, false);
    measuring = std::make_shared<platform::MeasuringPlatform>(desktop, log.logger);
    cacheDir = desktop->CacheDirectory().value();
    auto files = cache::NewFileSystemCache(cacheDir);
    ASSERT_OK(files);
    accessCache = cache::NewAccessCache(repo, *files, kGiB, log.logger);
    service = newService(desktop, 4);
  }

  // The original reader is a parameter apart from the measuring platform, so a test can replace
  // only the way originals are opened. The repository, access cache and platform are shared by
  // each service built here.
  std::shared_ptr<UploadService> newService(std::shared_ptr<platform::PlatformOriginalReader> originals,
                                            int concurrency) {
    auto provider = std::make_shared<media_cache::Provider>(accessCache, measuring, std::move(originals), log.logger);
    return NewUploadService(repo, log.logger, provider, measuring,
                            api::ApiClient(std::make_shared<api::RestClient>("", "orvanta/test", log.logger)),
                            api::HttpClient{}, concurrency);
  }

  // A row in the given state with the given error count.
  int64_t row(const std::string& name, int64_t state, int64_t errors = 0) {
    // Inserts the row as NotQueued and then overwrites state and error count with SQL, so a test
    // can start from a combination of its choice without going through the service. The path is
    // only recorded; no file is written there.
    auto m = repo->InsertNotImported(ctx, home.Join("photos/" + name), name, Time::Unix(1700000000, 0), 0,
                                     db::MediaState::NotQueued, "", {}, false, false);
    EXPECT_OK(m);
    // An ASSERT macro cannot be used in a function that returns a value, so the failure is
    // recorded above and 0 is returned.
    if (!m) return 0;
    MustExec("UPDATE media SET state = ?, error_count = ? WHERE id = ?", state, errors, m->ID);
    return m->ID;
  }

  // Repeats the naming of PrepareUploadSource: id 5 gives "/takeout/upload_000005" below the cache
  // folder.
  std::string staging(int64_t id) const { return cacheDir + fmt::format("/takeout/upload_{:06d}", id); }

  temp_dir_testing::TempDir home{"upload_home"};
  std::shared_ptr<platform::DesktopPlatform> desktop;
  std::shared_ptr<platform::MeasuringPlatform> measuring;
  std::string cacheDir;
  std::shared_ptr<cache::AccessCache> accessCache;
  std::shared_ptr<UploadService> service;
};

TEST_F(UploadServiceTest, AddUploadQueuesRowsNotYetUploaded) {
  struct Case {
    const char* name;
    int64_t state, errors;
    int64_t wantState, wantErrors;
    bool told;
  } cases[] = {
      {"not queued", -6, 3, -5, 0, true},
      {"queued already", -5, 2, -5, 2, true},
      {"found, never queued", 0, 1, 0, 1, true},
      {"uploaded", 1, 0, 1, 0, false},
      {"trashed", 2, 0, 2, 0, false},
      {"deleted", 3, 0, 3, 0, false},
  };
  // Only the row at -6 is changed: it goes to -5 and its three errors are reset to 0. A row
  // already at -5 keeps its count of 2, and a row at 0 keeps both values. The rows at 1, 2 and 3
  // are left alone and the observer hears nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t id = row(std::string(c.name) + ".jpg", c.state, c.errors);
    StateRecorder observer;
    ASSERT_OK(service->AddUpload(ctx, id, observer));
    EXPECT_EQ(Scalar<int64_t>("SELECT state FROM media WHERE id = ?", id), c.wantState);
    EXPECT_EQ(Scalar<int64_t>("SELECT error_count FROM media WHERE id = ?", id), c.wantErrors);
    if (c.told) {
      // Queued is announced even where the stored state was not touched, as for the row at 0, so
      // the call cannot be used to infer the value in the table.
      EXPECT_THAT(observer.Calls(), ElementsAre(std::pair<int64_t, db::MediaState>(id, db::MediaState::Queued)));
    } else {
      EXPECT_THAT(observer.Calls(), IsEmpty());
    }
  }
}

TEST_F(UploadServiceTest, AddUploadOfAMissingRowFails) {
  StateRecorder observer;
  Error err = service->AddUpload(ctx, 4711, observer);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "could not find media with id: 4711");
  EXPECT_THAT(observer.Calls(), IsEmpty());
}

TEST_F(UploadServiceTest, AddUploadReturnsTheRepositoryError) {
  int64_t id = row("a.jpg", -6);
  // Must come after row(), which runs an UPDATE of its own that the trigger would abort. The row
  // starts at -6 because that is a state AddUpload has to write.
  MustExec("CREATE TRIGGER refuse BEFORE UPDATE ON media BEGIN SELECT RAISE(ABORT, 'media are read-only'); END");
  StateRecorder observer;
  Error err = service->AddUpload(ctx, id, observer);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), ::testing::HasSubstr("media are read-only"));
  EXPECT_TRUE(Is(err, ErrorKind::Sqlite));
  EXPECT_THAT(observer.Calls(), IsEmpty()) << "told although nothing was queued";
}

TEST_F(UploadServiceTest, PlainFileOpensThroughTheProvidersReader) {
  // Larger than the 64 KiB buffer of readToEnd, so the content takes at least five reads and the
  // position has to carry over between them.
  const Bytes content = Pattern(300'000, 7);
  const std::string path = home.Join("photos/Holiday/IMG_0001.jpg");
  writeBytes(path, content);

  auto source = service->PrepareUploadSource(7, path);
  ASSERT_OK(source);
  EXPECT_EQ(source->LocalReference, path);
  // An empty staging directory marks a source that owns nothing on disk, so Release() has no
  // folder to remove.
  EXPECT_EQ(source->StagingDirectory(), "");
  ASSERT_NE(source->Reader, nullptr);
  EXPECT_EQ(source->Reader->Size(), int64_t(content.size()));
  EXPECT_EQ(readToEnd(*source->Reader), content);
  ASSERT_OK(source->Reader->Reset());
  EXPECT_EQ(readToEnd(*source->Reader), content);

  ASSERT_OK(source->Release());
  EXPECT_TRUE(fs::exists(path)) << "releasing a plain file removed it";
  // Not even the parent of the staging folders is created for a plain file.
  EXPECT_FALSE(fs::exists(cacheDir + "/takeout"));
}

TEST_F(UploadServiceTest, PlainFileErrors) {
  const std::string missing = home.Join("photos/gone.jpg");
  // The provider's error is passed on as it is, so both its text and its kind reach the caller.
  auto gone = service->PrepareUploadSource(8, missing);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "open " + missing + ": No such file or directory");
  EXPECT_TRUE(Is(gone.error(), ErrorKind::NotExist));

  // The path is the same missing one, but the stub replaces the original reader, so the message
  // comes from the null check and not from a failed open.
  auto empty = newService(std::make_shared<EmptyOriginalReader>(), 4)->PrepareUploadSource(8, missing);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "failed to get original reader for " + missing + ": nil reader returned");
}

TEST_F(UploadServiceTest, ArchiveMemberIsStagedAndReleased) {
  const Bytes content = Pattern(700'000, 3);
  const std::string archive = home.Join("imports/takeout-1.zip");
  fs::create_directories(fs::path(archive).parent_path());
  WriteZip(archive, {{"a/", {}, false, true}, {"a/b.jpg", content, true}, {"c.jpg", Pattern(10), false}});

  // A member is addressed by the archive's path, a slash and its name inside the archive.
  auto source = service->PrepareUploadSource(42, archive + "/a/b.jpg");
  ASSERT_OK(source);
  const std::string folder = cacheDir + "/takeout/upload_000042";
  EXPECT_EQ(source->StagingDirectory(), folder);
  EXPECT_EQ(source->LocalReference, folder + "/a/b.jpg");
  EXPECT_EQ(fs_testing::ReadBytes(source->LocalReference), content);
  // The copy and each folder from "takeout" down are closed to other users, since the staged file
  // is a second copy of the user's photo.
  EXPECT_EQ(ModeOf(source->LocalReference), 0600u);
  EXPECT_EQ(ModeOf(folder + "/a"), 0700u);
  EXPECT_EQ(ModeOf(folder), 0700u);
  EXPECT_EQ(ModeOf(cacheDir + "/takeout"), 0700u);
  // Only the requested member is on disk; c.jpg from the same archive was not extracted.
  EXPECT_THAT(filesBelow(cacheDir), ElementsAre("takeout/upload_000042/a/b.jpg"));

  // Read, rewound and read again, and sought like a file.
  EXPECT_EQ(source->Reader->Size(), int64_t(content.size()));
  EXPECT_EQ(readToEnd(*source->Reader), content);
  ASSERT_OK(source->Reader->Reset());
  EXPECT_EQ(readToEnd(*source->Reader), content);
  // The reader's static type does not promise seeking, so the test asks the object itself.
  auto* seeker = dynamic_cast<ReadSeeker*>(source->Reader.get());
  ASSERT_NE(seeker, nullptr) << "a staged member must be seekable";
  // 1000 bytes before the end of 700,000 is position 699,000, and the read that follows must
  // return just that tail.
  auto at = seeker->Seek(-1000, Whence::End);
  ASSERT_OK(at);
  EXPECT_EQ(*at, int64_t(content.size()) - 1000);
  EXPECT_EQ(readToEnd(*source->Reader), Bytes(content.end() - 1000, content.end()));

  ASSERT_OK(source->Release());
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(archive));
  // The first release cleared the staging path after removing the folder, so the second has
  // nothing left to delete.
  EXPECT_OK(source->Release()) << "a second release";

  // Ids beyond six digits are written whole.
  auto big = service->PrepareUploadSource(1234567, archive + "/c.jpg");
  ASSERT_OK(big);
  EXPECT_EQ(big->LocalReference, cacheDir + "/takeout/upload_1234567/c.jpg");
  ASSERT_OK(big->Release());
}

TEST_F(UploadServiceTest, SourcesMoveAndCleanUpWhenDroppedUnreleased) {
  const std::string archive = home.Join("imports/one.zip");
  fs::create_directories(fs::path(archive).parent_path());
  WriteZip(archive, {{"x.jpg", Pattern(5000), false}});
  {
    auto source = service->PrepareUploadSource(5, archive + "/x.jpg");
    ASSERT_OK(source);
    // The move empties the staging path of the source moved from. Both objects die at the end of
    // this block, and only "moved" still names the folder and removes it.
    UploadSource moved = std::move(*source);
    EXPECT_EQ(moved.StagingDirectory(), staging(5));
    EXPECT_TRUE(fs::exists(staging(5) + "/x.jpg"));
  }
  EXPECT_FALSE(fs::exists(staging(5))) << "a dropped source left its staged copy";
}

TEST_F(UploadServiceTest, ArchiveMembersStayInsideTheStagingFolder) {
  const std::string archive = home.Join("imports/tricky.zip");
  fs::create_directories(fs::path(archive).parent_path());
  // Each member has its own seed, so comparing content also shows which stored entry was
  // extracted.
  const Bytes evil = Pattern(2000, 11), abs = Pattern(2000, 12), climb = Pattern(2000, 13), dots = Pattern(10, 14);
  WriteZip(archive, {{"../evil.jpg", evil}, {"/abs.jpg", abs}, {"a/../../x.jpg", climb}, {"...", dots}});

  struct Case {
    std::string member;  // after the archive path
    std::string staged;  // below the staging folder; empty: refused
    Bytes content;
    std::string err;
  } cases[] = {
      // Written with "\", the reference reaches the stored names; the copies land inside.
      {"/..\\evil.jpg", "evil.jpg", evil, ""},
      {"/\\abs.jpg", "abs.jpg", abs, ""},
      {"/a\\..\\..\\x.jpg", "a/x.jpg", climb, ""},
      // Written with "/", cleaning the reference leaves no member (a plain file, which the
      // archive in its way keeps from being opened), or another name.
      {"/../evil.jpg", "", {}, "open " + archive + "/../evil.jpg: Not a directory"},
      {"/a/../../x.jpg", "", {}, "open " + archive + "/a/../../x.jpg: Not a directory"},
      {"//abs.jpg", "", {}, "file abs.jpg not found in zip"},
      // A name that sanitises to nothing would be the folder itself.
      {"/...", "", {}, "invalid file path: " + archive + "/..."},
  };
  // Watching starts one level above the cache folder. Joined as it stands, "../evil.jpg" would
  // land in "takeout", beside the staging folder, and the listing would show it there.
  const std::string parent = fs::path(cacheDir).parent_path().string();
  const std::string folder = fs::relative(staging(9), parent).string();
  // The baseline allows for files that are already there; each case compares with it instead of
  // expecting an empty folder.
  const auto before = filesBelow(parent);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    auto source = service->PrepareUploadSource(9, archive + c.member);
    if (c.staged.empty()) {
      ASSERT_FALSE(source);
      EXPECT_EQ(source.error().Text(), c.err);
      EXPECT_FALSE(fs::exists(staging(9)));
      EXPECT_EQ(filesBelow(parent), before);
      continue;
    }
    ASSERT_OK(source);
    EXPECT_EQ(source->LocalReference, staging(9) + "/" + c.staged);
    EXPECT_EQ(readToEnd(*source->Reader), c.content);
    auto after = filesBelow(parent);
    std::vector<std::string> added;
    // Both lists come sorted from filesBelow, as the algorithm requires. Exactly one new path may
    // appear, the staged copy.
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
    EXPECT_THAT(added, ElementsAre(folder + "/" + c.staged));
    ASSERT_OK(source->Release());
    EXPECT_EQ(filesBelow(parent), before);
  }
  // The archive's own folder lies apart from the listing above, so it is checked on its own.
  EXPECT_EQ(filesBelow(fs::path(archive).parent_path().string()), std::vector<std::string>{"tricky.zip"});
}

TEST_F(UploadServiceTest, FailedExtractionsLeaveNoStagingFolder) {
  const Bytes content = Pattern(400'000, 5);
  const std::string good = home.Join("imports/good.zip");
  fs::create_directories(fs::path(good).parent_path());
  WriteZip(good, {{"a/b.jpg", content, false}});
  auto bytes = fs_testing::ReadBytes(good);

  // Cut in half: the central directory at the end is gone.
  const std::string truncated = home.Join("imports/truncated.zip");
  writeBytes(truncated, Bytes(bytes.begin(), bytes.begin() + std::ptrdiff_t(bytes.size() / 2)));
  // Bytes in the middle of the stored member changed: the archive opens, the copy fails at its
  // end, when the checksum does not match.
  const std::string damaged = home.Join("imports/damaged.zip");
  // The member is stored uncompressed, so its first 64 bytes can be found literally in the
  // archive, and their position is where its data begins.
  auto at = std::search(bytes.begin(), bytes.end(), content.begin(), content.begin() + 64);
  ASSERT_NE(at, bytes.end());
  Bytes broken = bytes;
  // Half of 400,000 puts the damage 200,000 bytes into the data, clear of the zip headers. XOR
  // with 0xff changes each of the 16 bytes whatever its value was.
  for (size_t i = 0; i < 16; i++) broken[size_t(at - bytes.begin()) + content.size() / 2 + i] ^= 0xff;
  writeBytes(damaged, broken);

  struct Case {
    std::string reference;
    std::string err;
  } cases[] = {
      {good + "/a/missing.jpg", "file a/missing.jpg not found in zip"},
      {truncated + "/a/b.jpg", "zip " + truncated + ": Not a zip archive"},
      {damaged + "/a/b.jpg", "zip a/b.jpg: CRC error"},
      // No archive there: a plain file, missing.
      {home.Join("imports/absent.zip") + "/a/b.jpg",
       "open " + home.Join("imports/absent.zip") + "/a/b.jpg: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    auto source = service->PrepareUploadSource(77, c.reference);
    ASSERT_FALSE(source);
    EXPECT_EQ(source.error().Text(), c.err);
    EXPECT_FALSE(fs::exists(staging(77)));
    // Looks at the whole cache folder, so a partial copy left outside the staging folder would
    // fail the test as well.
    EXPECT_THAT(filesBelow(cacheDir), IsEmpty());
  }
}

TEST_F(UploadServiceTest, ConcurrencyOverride) {
  EXPECT_EQ(service->currentUploadConcurrency(), 4);
  struct Step {
    int override;  // below -1: clear
    int want;
  } steps[] = {{0, 4}, {8, 8}, {-2, 4}, {1, 1}, {-1, 4}, {3, 3}};
  // The steps run on one service, so each also shows that the earlier override is gone. After 8,
  // clearing brings back 4; 0 and -1 count as no override and give the configured 4 too.
  for (const auto& s : steps) {
    if (s.override < -1) {
      service->ClearUploadConcurrencyOverride();
    } else {
      service->SetUploadConcurrencyOverride(s.override);
    }
    EXPECT_EQ(service->currentUploadConcurrency(), s.want) << s.override;
  }
  service->ClearUploadConcurrencyOverride();
  EXPECT_EQ(service->currentUploadConcurrency(), 4);
  // Here the configured value itself is 0, and the service still answers 1.
  EXPECT_EQ(newService(desktop, 0)->currentUploadConcurrency(), 1) << "no concurrency below 1";
}

TEST_F(UploadServiceTest, ConcurrencyOverrideFromManyThreads) {
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    // The loop variable is captured by value, because it changes while the thread is running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; i++) {
        if (i % 3 == 0) {
          service->ClearUploadConcurrencyOverride();
        } else {
          service->SetUploadConcurrencyOverride(8 + t);
        }
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; i++) {
        int n = service->currentUploadConcurrency();
        // The writers set 8 + t for t from 0 to 3, and clearing gives the configured 4. A reader
        // may therefore see 4 or 8 to 11, and nothing else.
        if (n != 4 && (n < 8 || n > 11)) bad = true;
      }
    });
  }
  // Joining first makes the check of the flag final and leaves the clear below as the last write
  // to the override.
  for (auto& t : threads) t.join();
  EXPECT_FALSE(bad) << "a reader saw a value nobody set";
  service->ClearUploadConcurrencyOverride();
  EXPECT_EQ(service->currentUploadConcurrency(), 4);
}

TEST_F(UploadServiceTest, BuildingRemovesTheFoldersOfUploadsThatAnEarlierRunLeft) {
  // As a process killed in the middle of uploads leaves them: an archive member's staged copy, a
  // video's work folder with its rendition; beside them what is not an upload's.
  const std::string data = home.Join("orvanta");
  const std::string outside = home.Join("elsewhere");
  writeBytes(outside + "/keep.jpg", Bytes{1});
  const std::vector<std::string> leftovers = {staging(7) + "/Takeout/a.jpg", staging(123456789) + "/b.jpg",
                                              data + "/uploads/000012/1920le/seg-0.ts", data + "/uploads/000013/x"};
  // Each path misses the pattern of a leftover in some way: no digits after the prefix, another
  // name, characters after the digits, a regular file where a folder is expected, or a place
  // outside both parents.
  const std::vector<std::string> kept = {cacheDir + "/takeout/upload_abc/c.jpg", cacheDir + "/takeout/export/d.jpg",
                                         cacheDir + "/takeout/upload_000009", data + "/uploads/notes.txt",
                                         data + "/uploads/000014x/y", data + "/uploads/000015", data + "/data.bin",
                                         outside + "/keep.jpg"};
  for (const std::string& p : leftovers) writeBytes(p, Bytes{1});
  for (const std::string& p : kept) writeBytes(p, Bytes{1});
  // Both links carry names that would match, and they point to a folder with a file in it. Were a
  // link followed during the sweep, keep.jpg would be gone.
  fs::create_directory_symlink(outside, data + "/uploads/000016");
  fs::create_directory_symlink(outside, cacheDir + "/takeout/upload_000017");
  fs::create_directories(data + "/uploads/000018");

  // The sweep happens while a service is built. The one from SetUp was built before these files
  // existed, so a second one is needed.
  service = newService(desktop, 4);

  EXPECT_THAT(filesBelow(cacheDir + "/takeout"), ElementsAre("export/d.jpg", "upload_000009", "upload_abc/c.jpg"));
  EXPECT_THAT(filesBelow(data + "/uploads"), ElementsAre("000014x/y", "000015", "notes.txt"));
  for (const std::string& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::is_symlink(data + "/uploads/000016")) << "a link is not a work folder";
  EXPECT_TRUE(fs::is_symlink(cacheDir + "/takeout/upload_000017"));

  // Nothing there: nothing to do.
  fs::remove_all(cacheDir + "/takeout");
  fs::remove_all(data + "/uploads");
  service = newService(desktop, 4);
  EXPECT_FALSE(fs::exists(data + "/uploads"));
  EXPECT_THAT(log.Tails(), ::testing::Not(::testing::Contains(::testing::HasSubstr("earlier upload"))));
}

TEST_F(UploadServiceTest, CollaboratorsAreRequired) {
  api::ApiClient client(std::make_shared<api::RestClient>("", "orvanta/test", log.logger));
  // The repository and the provider are null while the logger, platform and client are real. The
  // refusal has to come at construction, before anything could use the null pointers.
  EXPECT_THROW(NewUploadService(nullptr, log.logger, nullptr, measuring, client, {}, 2), std::invalid_argument);
}

}  // namespace
}  // namespace orvanta::sync
