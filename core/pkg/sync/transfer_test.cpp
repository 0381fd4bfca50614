/*
 * Exercises the encrypted upload of media files, from the small text and progress helpers up to
 * whole items sent by several threads to a fake storage service. A transfer test wraps bytes in a
 * MemorySource, has fileFor announce the envelope and build the UploadFile, runs UploadEncrypted,
 * and compares the returned checksum with what the fake received or kept. Failures and changed
 * content come from injected answers and from the source's hooks. Thread order is steered by gates
 * and rendezvous whose waits have time limits, not by sleeps. The fake must be started before an
 * address is announced, and the pool must end before the client and the fake that its work uses.
 */
#include "sync/transfer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/http_testing.h"
#include "crypto/envelope.h"
#include "crypto/hash.h"
#include "crypto/keys.h"
#include "sync/upload_observer.h"
#include "sync/upload_service.h"
#include "testing/fake_service.h"
#include "utils/error_testing.h"
#include "utils/slog_testing.h"

namespace orvanta::sync {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Gives repeatable bytes that differ from their neighbours and wrap modulo 256: with seed 7 they
// begin 7, 38, 69. Two seeds that differ modulo 256 give different bytes at every position, so
// files mixed up with one another show in a comparison.
std::vector<uint8_t> pattern(size_t n, uint8_t seed = 7) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; i++) out[i] = uint8_t(i * 31 + seed);
  return out;
}

// A plaintext in memory that counts its resets and closes, and lets a test act when it is
// rewound (rewrite it between passes) or first read (hold or meet other sources).
class MemorySource final : public media::ReadCloserWithSize {
 public:
  explicit MemorySource(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

  Result<size_t> Read(std::span<uint8_t> dst) override {
    // The flag belongs to the source's whole life, not to a pass: Reset leaves it set, so the hook
    // runs once even when the file is hashed first or sent again. It is set before the hook runs,
    // so a hook that fails is not called again by a later attempt.
    if (!started_) {
      started_ = true;
      if (onFirstRead) {
        if (Error err = onFirstRead(); err) return Fail(err);
      }
    }
    // The inner min keeps the unsigned subtraction from wrapping when a hook has shortened the
    // bytes below the position. At the end n is 0, which is how a reader learns that the plaintext
    // is over.
    size_t n = std::min(dst.size(), bytes_.size() - std::min(pos_, bytes_.size()));
    std::copy_n(bytes_.begin() + std::ptrdiff_t(pos_), n, dst.begin());
    pos_ += n;
    return n;
  }
  Error Close() override {
    closes++;
    // Runs on whichever thread closes the source, so a hook that touches state shared between
    // files has to lock it itself.
    if (onClose) onClose();
    return {};
  }
  Error Release() override { return {}; }
  Error Reset() override {
    pos_ = 0;
    resets++;
    // The hook runs after the rewind and before the pass reads anything, so a change made at count
    // 1 is seen by the first pass and one made at count 2 by the second pass only.
    if (onReset) onReset(resets, bytes_);
    return {};
  }
  // Gives the length at this moment, so a hook that resizes the bytes makes it differ from the
  // size that the UploadFile was built with.
  int64_t Size() override { return int64_t(bytes_.size()); }

  // Called with the count of resets so far (this one included) and the bytes to change.
  std::function<void(int, std::vector<uint8_t>&)> onReset;
  std::function<Error()> onFirstRead;
  std::function<void()> onClose;
  int resets = 0;
  // Atomic because the files of an item may be closed on pool threads while the test owns the
  // source.
  std::atomic<int> closes{0};

 private:
  std::vector<uint8_t> bytes_;
  size_t pos_ = 0;
  bool started_ = false;
};

// Keeps every progress report of an upload.
class RecordingObserver final : public UploadObserver {
 public:
  void Confirming(int64_t) override {}
  void Error(int64_t, const orvanta::Error&) override {}
  void Processing(int64_t) override {}
  void Uploaded(int64_t) override {}
  void Uploading(int64_t) override {}
  void UploadProgress(int64_t mediaId, int64_t sent, int64_t total) override {
    // Files sent side by side may report from different threads, so both the append and the copy
    // in Reports hold the lock.
    std::lock_guard lock(mu_);
    reports_.emplace_back(mediaId, sent, total);
  }
  std::vector<std::tuple<int64_t, int64_t, int64_t>> Reports() const {
    std::lock_guard lock(mu_);
    return reports_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::tuple<int64_t, int64_t, int64_t>> reports_;
};

// Waits, at most a limit, until it is opened.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    // The gate is never shut again, so a Wait that begins after Open returns at once and the order
    // of the two calls does not matter.
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // The predicate covers spurious wakeups and a gate opened early. The result is false only when
    // the limit passes with the gate still shut, which lets a caller turn a missing event into a
    // failure.
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// ---- texts ---------------------------------------------------------------------------------------

TEST(UploadFileTextTest, KeyFallsBackFromProgressKeyToNameToUrl) {
  // The first non-empty text wins in the order progress key, name, address. The address is used
  // whole, its query included, unlike in the printed texts.
  struct Case {
    std::string progressKey, name, url, want;
  };
  for (const Case& c : std::vector<Case>{
           {"video_1920le_0001", "seg", "https://s/a", "video_1920le_0001"},
           {"", "thumb", "https://s/a", "thumb"},
           {"", "", "https://s/a?sig=1", "https://s/a?sig=1"},
       }) {
    UploadFile f{.Name = c.name, .Url = c.url, .ProgressKey = c.progressKey};
    EXPECT_EQ(f.key(), c.want) << c.progressKey << "|" << c.name;
  }
}

TEST(UploadFileTextTest, TextsLeaveTheQueryOutAndSumTheSizes) {
  UploadFile a{.Name = "a.jpg", .Url = "https://s.example/1/orig?X-Signature=secret", .Size = 1028};
  UploadFile b{.Name = "b", .Url = "https://s.example/1/150sq", .Size = 100};
  EXPECT_EQ(a.String(), "UploadFile{Name: a.jpg, Url: https://s.example/1/orig}");
  UploadFiles files{.UploadFiles = {a, b}};
  EXPECT_EQ(files.String(),
            "UploadFiles{UploadFiles: [UploadFile{Name: a.jpg, Url: https://s.example/1/orig} "
            "UploadFile{Name: b, Url: https://s.example/1/150sq}]}");
  // 1028 + 100 = 1128. The empty list below gives 0 and a pair of empty brackets.
  EXPECT_EQ(files.TotalSize(), 1128);
  EXPECT_EQ(UploadFiles{}.String(), "UploadFiles{UploadFiles: []}");
  EXPECT_EQ(UploadFiles{}.TotalSize(), 0);
}

TEST(UploadFileTextTest, ChecksumHeader) {
  struct Case {
    crypto::Xxh3Hash hash;
    bool enabled;
    std::string want;
  };
  // The eight bytes are read as one big-endian number and written in lower-case hex without
  // leading zeros. So 00 0a bc 00 00 00 01 02 becomes abc0000000102, where the zeros inside stay,
  // and a hash of nothing but zeros still gives one digit. When the header is disabled the text is
  // empty.
  for (const Case& c : std::vector<Case>{
           {{0, 0, 0, 0, 0, 0, 0, 255}, true, "ff"},
           {{0, 0, 0, 0, 0, 0, 0, 0}, true, "0"},
           {{0, 0x0a, 0xbc, 0, 0, 0, 0x01, 0x02}, true, "abc0000000102"},
           {{0xff, 0xee, 0xdd, 0xcc, 0xbb, 0xaa, 0x99, 0x88}, true, "ffeeddccbbaa9988"},
           {{0, 0, 0, 0, 0, 0, 0, 255}, false, ""},
       }) {
    EXPECT_EQ(checksumXXH3Header(c.hash, c.enabled), c.want) << c.want;
  }
  // A hash that is not eight bytes long is a programming error, so it throws instead of returning
  // a failed Result.
  const std::vector<uint8_t> seven(7, 1);
  EXPECT_THROW(checksumXXH3Header(seven, true), std::logic_error);
}

TEST(UploadFileTextTest, FormatSpeed) {
  struct Case {
    double bytesPerSecond;
    std::string want;
  };
  // Units step by 1024 and the unit is chosen before rounding: 1048575 is still below a megabyte,
  // and 1023.999 KB then rounds to 1024.00 KB/s. Gigabytes are not left for a larger unit, even at
  // 4096.
  for (const Case& c : std::vector<Case>{
           {0, "0.00 B/s"},
           {1023, "1023.00 B/s"},
           {1024, "1.00 KB/s"},
           {1.5 * 1048576, "1.50 MB/s"},
           {1048575, "1024.00 KB/s"},
           {2.25 * 1073741824, "2.25 GB/s"},
           {4096.0 * 1073741824, "4096.00 GB/s"},
       }) {
    EXPECT_EQ(formatSpeed(c.bytesPerSecond), c.want) << c.bytesPerSecond;
  }
}

// ---- the tracker -------------------------------------------------------------------------------

TEST(ItemUploadProgressTrackerTest, SumsFilesAndReportsEveryChange) {
  using Report = std::tuple<int64_t, int64_t, int64_t>;
  struct Step {
    std::string key;
    int64_t sent, total;
    std::optional<Report> want;  // nothing: no report
  };
  struct Case {
    std::string name;
    int64_t total;
    std::vector<Step> steps;
  };
  // Each step replaces one file's own figure, and the report carries the sum over all files. In
  // the first case a at 100 and b at 150 give 250, and b back at 0 gives 100 again. In the second
  // case the first file's total of 100 becomes the item's total, so 50 + 300 is reported as 100.
  for (const Case& c : std::vector<Case>{
           {"fixed total",
            400,
            {
                {"a", 100, 100, Report{7, 100, 400}},
                {"b", 150, 300, Report{7, 250, 400}},
                {"b", 150, 300, std::nullopt},        // the same sum
                {"b", 300, 300, Report{7, 400, 400}},
                {"b", 0, 300, Report{7, 100, 400}},   // a restarted attempt drops the sum
                {"a", 500, 100, std::nullopt},        // capped at the file's total
                {"c", -5, -1, Report{7, 100, 400}},   // a total of 0 always reports
                {"c", 0, 0, Report{7, 100, 400}},
            }},
           {"total from the files",
            0,
            {
                {"a", 50, 100, Report{7, 50, 100}},
                {"b", 300, 300, Report{7, 100, 100}},  // the total stays, the sum is capped
                {"a", 0, 100, std::nullopt},           // 300 bytes, still capped at 100
                {"b", 20, 300, Report{7, 20, 100}},
            }},
       }) {
    RecordingObserver observer;
    auto tracker = newItemUploadProgressTracker(7, c.total, &observer);
    // Making the tracker already reports a sum of 0, with the total as given, which is 0 in the
    // second case.
    std::vector<Report> want{{7, 0, c.total}};
    EXPECT_EQ(observer.Reports(), want) << c.name << ": reported when made";
    for (size_t i = 0; i < c.steps.size(); i++) {
      const Step& s = c.steps[i];
      tracker->SetFileProgress(s.key, s.sent, s.total);
      if (s.want) want.push_back(*s.want);
      // The whole history is compared after every step, so an unwanted extra report fails at the
      // step that caused it.
      EXPECT_EQ(observer.Reports(), want) << c.name << ", step " << i;
    }
  }
  // Without an observer nobody is told and nothing fails.
  auto quiet = newItemUploadProgressTracker(8, 10, nullptr);
  quiet->SetFileProgress("a", 5, 10);
}

// Two files report from two threads while the observer is still busy with the first report:
// the second sum must not reach it first, or the medium's last figure is an old one.
TEST(ItemUploadProgressTrackerTest, ReportsReachTheObserverInTheOrderOfTheirSums) {
  // Stalls inside the report of 100 so that a second thread has time to overtake it. If the
  // tracker called the observer without keeping the order of the sums, 300 would be stored before
  // 100.
  class HoldingObserver final : public UploadObserver {
   public:
    void Confirming(int64_t) override {}
    void Error(int64_t, const orvanta::Error&) override {}
    void Processing(int64_t) override {}
    void Uploaded(int64_t) override {}
    void Uploading(int64_t) override {}
    void UploadProgress(int64_t, int64_t sent, int64_t) override {
      if (sent == 100) {
        entered.Open();
        // Held until the other report has arrived or cannot arrive before this one.
        release.Wait(std::chrono::seconds(1));
      }
      // Taken only after the wait. Holding it during the wait would block the second report here
      // as well and hide the very overtaking that the test looks for.
      std::lock_guard lock(mu);
      sums.push_back(sent);
      if (sent == 300) second.Open();
    }
    Gate entered, release, second;
    std::mutex mu;
    std::vector<int64_t> sums;
  } observer;

  auto tracker = newItemUploadProgressTracker(7, 400, &observer);
  std::thread first([&] { tracker->SetFileProgress("a", 100, 100); });
  // The second thread starts only once the first report is inside the observer, so the sum of 100
  // is certain to be the earlier one.
  ASSERT_TRUE(observer.entered.Wait(std::chrono::seconds(30)));
  std::thread next([&] { tracker->SetFileProgress("b", 200, 300); });
  // The result is ignored on purpose: with ordered reports 300 cannot arrive while the first is
  // held, so this wait is expected to run out.
  observer.second.Wait(std::chrono::milliseconds(200));  // arrives at once if not held back
  observer.release.Open();
  first.join();
  next.join();
  std::lock_guard lock(observer.mu);
  // The 0 comes from making the tracker, then a gives 100, and b adds 200 for 300.
  EXPECT_EQ(observer.sums, (std::vector<int64_t>{0, 100, 300}));
}

// ---- one file against the fake ------------------------------------------------------------------

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_OK(fake.Start()); }

  // The presigned storage address of a key announced with the size.
  std::string announce(const std::string& key, int64_t size) {
    return fake.WithState([&](fake::FakeState& s) {
      auto& m = s.media.media[1];
      m.id = 1;
      m.objects[key] = size;
      return fake.BaseUrl() + s.storage.PresignedPath("PUT", key);
    });
  }

  // Builds a file whose address, size and keys agree with one another. The size is fixed here from
  // the source's present length, so 1000 plaintext bytes are announced as an envelope of 1028, and
  // later changes to the source no longer match it.
  UploadFile fileFor(const std::string& key, const std::shared_ptr<MemorySource>& source, bool header) {
    const int64_t size = crypto::EncryptedSize(source->Size());
    // Every open returns the same shared source, so its reset and close counts add up over the
    // whole transfer and the test can read them afterwards.
    return UploadFile{
        .openSource = [source]() -> Result<std::shared_ptr<media::ReadCloserWithSize>> { return source; },
        .Name = key,
        .Url = announce(key, size),
        .Size = size,
        .ProgressKey = "progress_" + key,
        .UseXXH3ChecksumHeader = header,
        .S3Key = key,
    };
  }

  // What the fake keeps under the key, opened with the media key.
  std::vector<uint8_t> opened(const std::string& key) {
    std::string bytes = fake.WithState([&](fake::FakeState& s) { return s.storage.objects[key]; });
    auto plain = crypto::Decrypt({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, mediaKey);
    if (!plain) {
      ADD_FAILURE() << key << ": " << plain.error().Text();
      return {};
    }
    return *plain;
  }
  // Empty when the storage holds nothing under the key, which is how the tests check that a failed
  // transfer left no object behind.
  std::optional<uint64_t> kept(const std::string& key) {
    return fake.WithState([&](fake::FakeState& s) { return s.storage.Checksum(key); });
  }
  std::vector<fake::RecordedRequest> putsTo(const std::string& key) {
    return fake.RequestsTo("PUT", "/storage/" + key);
  }

  // Declared first and so destroyed after the client and the threads, which may still be talking
  // to it.
  fake::FakeService fake;
  const api::HttpClient client = SetupUploadClient();
  // Made anew for each test, so no test can rely on fixed envelope bytes. Content is compared only
  // after decrypting, and checksums only with what the fake computed.
  const std::vector<uint8_t> mediaKey = crypto::NewKey();
  const slog::Logger logger;
  // Last: joined first.
  OnDemandThreads threads{"upload-file", 16, 60s};
};

using Sent = std::pair<int64_t, int64_t>;
using Progress = std::vector<Sent>;

// With the header the checksum must be known before the body leaves, which costs a hashing pass
// ahead of the sending pass. Without it one pass does both. The bytes that arrive must meet the
// same checks either way.
TEST_F(TransferTest, SendsTheEnvelopeThatTheMediaKeyOpens) {
  for (bool header : {false, true}) {
    SCOPED_TRACE(header ? "with the checksum header" : "without the checksum header");
    const std::string key = header ? "1/orig_h" : "1/orig";
    auto source = std::make_shared<MemorySource>(pattern(1000));
    Progress progress;
    auto sum = fileFor(key, source, header)
                   .UploadEncrypted(logger, Context::Background(), client, mediaKey,
                                    [&](int64_t sent, int64_t total) { progress.emplace_back(sent, total); });
    ASSERT_OK(sum);

    auto puts = putsTo(key);
    ASSERT_EQ(puts.size(), 1u);
    const auto& put = puts[0];
    EXPECT_EQ(put.bodySize, 1028);
    ASSERT_NE(put.Header("Content-Length"), nullptr);
    EXPECT_EQ(*put.Header("Content-Length"), "1028");
    ASSERT_NE(put.Header("Content-Type"), nullptr);
    EXPECT_EQ(*put.Header("Content-Type"), "application/octet-stream");
    if (header) {
      ASSERT_NE(put.Header("X-Checksum-XXH3"), nullptr);
      // The returned checksum is a number while the header is hex text, so it is formatted without
      // padding to match the header's dropped leading zeros.
      EXPECT_EQ(*put.Header("X-Checksum-XXH3"), fmt::format("{:x}", *sum));
    } else {
      EXPECT_EQ(put.Header("X-Checksum-XXH3"), nullptr);
    }
    EXPECT_EQ(put.bodyXxh3, *sum);
    EXPECT_EQ(kept(key), *sum);
    EXPECT_EQ(opened(key), pattern(1000));

    // Two reports of 0 and at least one with the full size. How many come in between depends on
    // the chunks, so only the ends and the rising order are checked.
    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(progress[0], Sent(0, 1028)) << "before the attempts";
    EXPECT_EQ(progress[1], Sent(0, 1028)) << "the attempt's start";
    EXPECT_EQ(progress.back(), Sent(1028, 1028));
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(source->resets, header ? 2 : 1) << "a hashing pass and a sending pass with the header";
    EXPECT_EQ(source->closes, 1);
  }
}

TEST_F(TransferTest, RefusedSourcesSendNothing) {
  struct Case {
    std::string name;
    std::function<Result<std::shared_ptr<media::ReadCloserWithSize>>()> open;
    std::string want;
  };
  auto empty = std::make_shared<MemorySource>(std::vector<uint8_t>{});
  // The three cases stop at different points: nothing to open, an open that fails, and a source
  // that opens but has no bytes. Only the last one has anything to close. The message uses the
  // file's Name, not its storage key.
  for (const Case& c : std::vector<Case>{
           {"no source", nullptr, "upload source \"thumb\" not set"},
           {"open fails",
            []() -> Result<std::shared_ptr<media::ReadCloserWithSize>> { return Fail(Error("disk gone")); },
            "could not open upload source: disk gone"},
           {"empty plaintext",
            [empty]() -> Result<std::shared_ptr<media::ReadCloserWithSize>> { return empty; },
            "error encrypting file for upload: must not encrypt empty data"},
       }) {
    UploadFile f = fileFor("1/thumb", std::make_shared<MemorySource>(pattern(10)), false);
    f.openSource = c.open;
    f.Name = "thumb";
    auto sum = f.UploadEncrypted(logger, Context::Background(), client, mediaKey, nullptr);
    ASSERT_FALSE(sum) << c.name;
    EXPECT_EQ(sum.error().Text(), c.want) << c.name;
  }
  EXPECT_EQ(empty->closes, 1) << "an opened source is closed whatever happens";
  EXPECT_THAT(putsTo("1/thumb"), ::testing::IsEmpty());
}

TEST_F(TransferTest, RefusedPutFailsAfterFiveAttemptsWithTheStatusAndACappedBody) {
  const std::string key = "1/250h";
  // Three control characters follow the word denied, and each must come back as U+FFFD, which
  // takes three bytes in UTF-8. The 3000 letters push the body well over the cap.
  std::string body = "denied\x01\n\x7f" + std::string(3000, 'x');
  fake.Inject("PUT", "/storage/" + key, fake::Injection::Answer(403, body, "text/plain"));
  auto source = std::make_shared<MemorySource>(pattern(100));
  Progress progress;
  auto sum = fileFor(key, source, true)
                 .UploadEncrypted(logger, Context::Background(), client, mediaKey,
                                  [&](int64_t sent, int64_t total) { progress.emplace_back(sent, total); });
  ASSERT_FALSE(sum);
  const std::string prefix =
      fmt::format("could not upload file to {}/storage/{}: invalid response code: 403: ", fake.BaseUrl(), key);
  const std::string& text = sum.error().Text();
  ASSERT_THAT(text, StartsWith(prefix));
  const std::string shown = text.substr(prefix.size());
  EXPECT_THAT(shown, StartsWith("denied\uFFFD\uFFFD\uFFFDxxx"));
  // The cap counts bytes after the replacement: 6 for the word, 9 for the three replaced
  // characters and 1009 letters make 1024.
  EXPECT_EQ(shown.size(), 1024u);
  // The address in the message ends before its query, so the presigned part cannot reach a log or
  // a user through the error.
  EXPECT_THAT(text, Not(HasSubstr("X-Signature")));

  EXPECT_EQ(putsTo(key).size(), 5u);
  // 100 plaintext bytes make an envelope of 128. One report before the attempts and one at the
  // start of each of the five give 6.
  EXPECT_EQ(std::count(progress.begin(), progress.end(), Sent(0, 128)), 6)
      << "once before the attempts and once as each starts";
  EXPECT_EQ(source->closes, 1);
  EXPECT_FALSE(kept(key));
}

TEST_F(TransferTest, AnySuccessStatusCounts) {
  // The answers differ in having a body and having none. Neither is a 200, yet both must end the
  // transfer after one request, with a checksum that matches the bytes received.
  for (int status : {201, 204}) {
    const std::string key = fmt::format("1/s{}", status);
    fake.Inject("PUT", "/storage/" + key, fake::Injection::Answer(status, status == 201 ? "<created/>" : ""));
    auto sum = fileFor(key, std::make_shared<MemorySource>(pattern(64)), false)
                   .UploadEncrypted(logger, Context::Background(), client, mediaKey, nullptr);
    ASSERT_OK(sum) << status;
    auto puts = putsTo(key);
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].bodyXxh3, *sum) << status;
  }
}

TEST_F(TransferTest, EachAttemptSealsUnderAFreshNonceAndTheLastOneCounts) {
  for (bool header : {false, true}) {
    SCOPED_TRACE(header ? "with the checksum header" : "without the checksum header");
    const std::string key = header ? "1/1920le_h" : "1/1920le";
    // The first two requests are refused and the third reaches the storage, so the transfer
    // succeeds within its attempts.
    fake.Inject("PUT", "/storage/" + key, fake::Injection::Answer(500, "busy").Times(2));
    auto source = std::make_shared<MemorySource>(pattern(5000));
    Progress progress;
    auto sum = fileFor(key, source, header)
                   .UploadEncrypted(logger, Context::Background(), client, mediaKey,
                                    [&](int64_t sent, int64_t total) { progress.emplace_back(sent, total); });
    ASSERT_OK(sum);
    auto puts = putsTo(key);
    ASSERT_EQ(puts.size(), 3u);
    std::set<std::string> nonces;
    // The envelope begins with its nonce, so the first kNonceSize bytes of each body are enough to
    // tell the attempts apart. A set of three means that none was reused.
    for (const auto& put : puts) nonces.insert(put.body.substr(0, crypto::kNonceSize));
    EXPECT_EQ(nonces.size(), 3u) << "a fresh nonce per attempt";
    // Each fresh nonce changes the envelope and with it the checksum. The result must therefore
    // belong to the last body, not to one computed for a refused attempt.
    EXPECT_EQ(puts.back().bodyXxh3, *sum);
    EXPECT_EQ(kept(key), *sum);
    EXPECT_EQ(opened(key), pattern(5000));
    EXPECT_FALSE(std::is_sorted(progress.begin(), progress.end())) << "a retried attempt starts again at 0";
    EXPECT_EQ(progress.back(), Sent(5028, 5028));
  }
}

TEST_F(TransferTest, SourceChangedBetweenThePassesFailsWithoutAnotherAttempt) {
  const std::string key = "1/live_web";
  auto source = std::make_shared<MemorySource>(pattern(3000));
  source->onReset = [](int resets, std::vector<uint8_t>& bytes) {
    // Flipping every bit of one byte is certain to change the content while the length stays 3000,
    // so only the comparison of the two passes can notice it. The test needs the header, as
    // without it there is no second pass.
    if (resets == 2) bytes[1500] ^= 0xff;  // after the hashing pass, before the send
  };
  auto sum = fileFor(key, source, true).UploadEncrypted(logger, Context::Background(), client, mediaKey, nullptr);
  ASSERT_FALSE(sum);
  EXPECT_EQ(sum.error().Text(), "source changed during upload");
  EXPECT_TRUE(IsContentChanged(sum.error()));
  EXPECT_EQ(putsTo(key).size(), 1u);
  EXPECT_FALSE(kept(key));
  EXPECT_EQ(source->resets, 2);
  EXPECT_EQ(source->closes, 1);
}

// A file that must hold known content (a photo's original and its record's hashes): its bytes
// sent are hashed on their way out, and a file that no longer holds that content fails, also
// when both passes read the same changed bytes.
TEST_F(TransferTest, PlaintextThatDoesNotHashToItsRecordFailsWithoutAnotherAttempt) {
  // Computes the record's hashes in the form that UploadFile expects: XXH3 as a number, SHA-1 as
  // bytes. Should hashing fail, the check is recorded and empty values are returned, so the test
  // goes on without reading a missing result.
  auto digests = [](const std::vector<uint8_t>& bytes) {
    crypto::Hasher h;
    h.Update(bytes);
    auto sums = h.Finish();
    EXPECT_OK(sums);
    return PlaintextHashes{.Xxh3 = sums ? crypto::XxHash3ToUint64(sums->Xxh3) : 0,
                           .Sha1 = sums ? sums->Sha1 : std::vector<uint8_t>{}};
  };
  // The unchanged runs show that setting Plaintext does not disturb a good transfer. The changed
  // runs with the header are the harder ones: both passes agree with each other, so only the
  // record's hashes reveal the change.
  for (bool header : {false, true}) {
    for (bool changed : {false, true}) {
      SCOPED_TRACE(fmt::format("header {}, changed {}", header, changed));
      const std::string key = fmt::format("1/orig_{}_{}", header, changed);
      auto source = std::make_shared<MemorySource>(pattern(2000));
      // A same-size rewrite before the transfer reads the file: every pass reads the new bytes.
      if (changed) source->onReset = [](int resets, std::vector<uint8_t>& b) { if (resets == 1) b[700] ^= 0x55; };
      UploadFile file = fileFor(key, source, header);
      // Taken from a separate copy of the original bytes, so the hook's change to the source
      // cannot reach the expected hashes.
      file.Plaintext = digests(pattern(2000));
      auto sum = file.UploadEncrypted(logger, Context::Background(), client, mediaKey, nullptr);
      EXPECT_EQ(source->resets, header ? 2 : 1) << "no further attempt";
      EXPECT_EQ(putsTo(key).size(), 1u);
      if (!changed) {
        ASSERT_OK(sum);
        EXPECT_EQ(opened(key), pattern(2000));
        continue;
      }
      ASSERT_FALSE(sum);
      EXPECT_EQ(sum.error().Text(), "source does not hold the content hashed for it");
      EXPECT_TRUE(IsContentChanged(sum.error()));
    }
  }
}

TEST_F(TransferTest, SourceChangingItsLengthFailsWithoutAnotherAttempt) {
  struct Case {
    std::string name;
    std::function<void(std::vector<uint8_t>&)> change;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"shrinks", [](std::vector<uint8_t>& b) { b.resize(600); },
            "error encrypting file for upload: could not read 1000 plaintext bytes: unexpected EOF"},
           {"grows", [](std::vector<uint8_t>& b) { b.push_back(1); },
            "error encrypting file for upload: source larger than expected 1000 bytes"},
       }) {
    const std::string key = "1/" + c.name;
    auto source = std::make_shared<MemorySource>(pattern(1000));
    // The change comes after fileFor has fixed the size and before the first byte is read. With
    // 600 bytes the read of the expected 1000 ends early, and with 1001 one byte is left over.
    source->onReset = [&](int resets, std::vector<uint8_t>& bytes) {
      if (resets == 1) c.change(bytes);
    };
    auto sum = fileFor(key, source, false).UploadEncrypted(logger, Context::Background(), client, mediaKey, nullptr);
    ASSERT_FALSE(sum) << c.name;
    EXPECT_EQ(sum.error().Text(), c.want);
    EXPECT_EQ(source->resets, 1) << c.name << ": no further attempt";
    // At most one, because the length may be found wrong before or after the request has reached
    // the fake. Either way no object may be kept.
    EXPECT_LE(putsTo(key).size(), 1u) << c.name;
    EXPECT_FALSE(kept(key)) << c.name;
    EXPECT_EQ(source->closes, 1) << c.name;
  }
}

TEST_F(TransferTest, CancelledContextEndsTheAttempts) {
  for (bool header : {false, true}) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Cancelled before the transfer starts, so no timing is involved. The source is still opened
    // and must be closed once, and the error must keep its Cancelled kind so that callers can tell
    // it from a failed upload.
    cancel();
    const std::string key = header ? "1/c_h" : "1/c";
    auto source = std::make_shared<MemorySource>(pattern(100));
    auto sum = fileFor(key, source, header).UploadEncrypted(logger, ctx, client, mediaKey, nullptr);
    ASSERT_FALSE(sum) << header;
    EXPECT_TRUE(Is(sum.error(), ErrorKind::Cancelled)) << sum.error().Text();
    EXPECT_FALSE(kept(key));
    EXPECT_EQ(source->closes, 1);
  }
}

TEST_F(TransferTest, TrafficLinesShowTheAddressWithoutItsQuery) {
  slog_testing::Capture cap(slog::LevelDebug);
  const std::string key = "1/150sq";
  ASSERT_OK(fileFor(key, std::make_shared<MemorySource>(pattern(1000)), false)
                .UploadEncrypted(cap.logger, Context::Background(), client, mediaKey, nullptr));
  const std::string url = fmt::format("{}/storage/{}", fake.BaseUrl(), key);
  auto lines = cap.Tails();
  ASSERT_EQ(lines.size(), 2u);
  // The request line gives the exact envelope size, 1028, while the answer line gives it rounded
  // for reading. The duration and speed vary from run to run, so only their labels are matched.
  EXPECT_EQ(lines[0], fmt::format("level=DEBUG msg=\"🌐 UPLOAD ->\" url={} method=PUT contentLength=1028\n", url));
  EXPECT_THAT(lines[1], AllOf(StartsWith(fmt::format("level=DEBUG msg=\"🌐 UPLOAD <-\" url={} method=PUT "
                                                     "contentLength=\"1 kB\" duration=",
                                                     url)),
                              HasSubstr(" speed=\"")));
  for (const auto& line : cap.Lines()) EXPECT_THAT(line, Not(HasSubstr("X-Signature")));
}

// ---- every file of an item -----------------------------------------------------------------------

TEST_F(TransferTest, FilesOfAnItemReturnTheChecksumsTheStorageKept) {
  for (bool header : {false, true}) {
    SCOPED_TRACE(header ? "with the checksum header" : "without the checksum header");
    const std::string p = header ? "1/h_" : "1/n_";
    // The sizes make envelopes of 70028, 300 and 100 bytes. Each size also seeds its pattern, so
    // bytes stored under the wrong key would fail the comparison below.
    const std::vector<std::pair<std::string, size_t>> plain = {{"orig", 70000}, {"1920le", 272}, {"150sq", 72}};
    UploadFiles files;
    for (const auto& [name, size] : plain) {
      files.UploadFiles.push_back(fileFor(p + name, std::make_shared<MemorySource>(pattern(size, uint8_t(size))), header));
    }
    // Sent, but not named in the answer.
    UploadFile unnamed = fileFor(p + "extra", std::make_shared<MemorySource>(pattern(10)), header);
    // Without a storage key the file has no name in the returned map, but it still counts towards
    // the total and must reach the storage.
    unnamed.S3Key.clear();
    files.UploadFiles.push_back(unnamed);

    RecordingObserver observer;
    auto tracker = newItemUploadProgressTracker(42, files.TotalSize(), &observer);
    auto sums = files.UploadEncrypted(logger, Context::Background(), client, threads, 2, tracker.get(), mediaKey);
    ASSERT_OK(sums);

    std::map<std::string, uint64_t> want;
    for (const auto& [name, size] : plain) {
      auto sum = kept(p + name);
      ASSERT_TRUE(sum) << name;
      want[p + name] = *sum;
      EXPECT_EQ(opened(p + name), pattern(size, uint8_t(size))) << name;
    }
    // The maps must be equal, so an entry for the unnamed file would fail here just as a missing
    // one would.
    EXPECT_EQ(*sums, want);
    EXPECT_TRUE(kept(p + "extra"));
    const auto reports = observer.Reports();
    const int64_t total = files.TotalSize();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front(), std::make_tuple(int64_t{42}, int64_t{0}, total));
    EXPECT_THAT(reports, Contains(std::make_tuple(int64_t{42}, total, total)));
  }
}

TEST_F(TransferTest, ChecksumsAboveTwoToTheFiftyThreeStayExact) {
  // Sources of the same length give envelopes with hashes spread over the whole 64-bit range.
  UploadFiles files;
  // A double holds whole numbers exactly only up to 2^53, so a checksum passed through one would
  // lose its low bits. A random 64-bit value stays below that with a chance of 1 in 2048, and all
  // eight together practically never.
  for (int i = 0; i < 8; i++) {
    files.UploadFiles.push_back(fileFor(fmt::format("1/big{}", i), std::make_shared<MemorySource>(pattern(50, uint8_t(i))), false));
  }
  auto sums = files.UploadEncrypted(logger, Context::Background(), client, threads, 8, nullptr, mediaKey);
  ASSERT_OK(sums);
  bool above = false;
  for (const auto& [key, sum] : *sums) {
    EXPECT_EQ(kept(key), sum) << key;
    above = above || sum > (uint64_t{1} << 53);
  }
  EXPECT_TRUE(above) << "eight random 64-bit values, none above 2^53";
}

TEST_F(TransferTest, TwoEnvelopesReportTheirSumAndARetryDropsIt) {
  // Envelopes of 100 and 300 bytes, one after the other; the second is refused once.
  UploadFiles files{.UploadFiles = {fileFor("1/a", std::make_shared<MemorySource>(pattern(72)), false),
                                    fileFor("1/b", std::make_shared<MemorySource>(pattern(272)), false)}};
  fake.Inject("PUT", "/storage/1/b", fake::Injection::Answer(500, "busy").Times(1));
  RecordingObserver observer;
  auto tracker = newItemUploadProgressTracker(9, files.TotalSize(), &observer);
  // Width 1 sends the files in list order, which makes the sequence of sums predictable.
  ASSERT_OK(files.UploadEncrypted(logger, Context::Background(), client, threads, 1, tracker.get(), mediaKey));
  std::vector<int64_t> sums;
  for (const auto& [id, sent, total] : observer.Reports()) {
    EXPECT_EQ(id, 9);
    EXPECT_EQ(total, 400);
    sums.push_back(sent);
  }
  // 0 when the tracker is made, 100 after the first file, and 400 when the second has sent its
  // 300. The refusal takes those 300 back, leaving 100, and the retry brings 400 again. The start
  // of a file adds no entry, since the sum has not changed.
  EXPECT_THAT(sums, ElementsAre(0, 100, 400, 100, 400));
}

TEST_F(TransferTest, WidthBoundsTheFilesInFlight) {
  constexpr int kFiles = 5;
  for (int width : {1, 2, 8}) {
    SCOPED_TRACE(fmt::format("width {}", width));
    // With 5 files, widths 1, 2 and 8 give 1, 2 and 5 at once.
    const int together = std::min(width, kFiles);
    api::http_testing::Rendezvous first(together);  // the first files meet before their first byte
    std::mutex mu;
    int inFlight = 0, most = 0;
    std::vector<int> opens;
    UploadFiles files;
    for (int i = 0; i < kFiles; i++) {
      auto source = std::make_shared<MemorySource>(pattern(100));
      // Only the first files wait for each other, which proves that the full width is reached. A
      // later file has no full group left to meet and would wait until the limit.
      if (i < together) {
        source->onFirstRead = [&first]() -> Error {
          return first.ArriveAndWait(20s) ? Error() : Error("the other files never came");
        };
      }
      source->onClose = [&] {
        std::lock_guard lock(mu);
        inFlight--;
      };
      UploadFile f = fileFor(fmt::format("1/w{}_{}", width, i), source, false);
      // A file counts as in flight from its open to its close, and the highest count is kept. The
      // index and the source are captured by value because the closure outlives this turn of the
      // loop.
      f.openSource = [&, i, source]() -> Result<std::shared_ptr<media::ReadCloserWithSize>> {
        std::lock_guard lock(mu);
        opens.push_back(i);
        most = std::max(most, ++inFlight);
        return source;
      };
      files.UploadFiles.push_back(f);
    }
    auto sums = files.UploadEncrypted(logger, Context::Background(), client, threads, width, nullptr, mediaKey);
    ASSERT_OK(sums);
    EXPECT_EQ(sums->size(), size_t(kFiles));
    // Equality checks both sides: more would break the bound, and fewer would mean that files
    // waited although there was room.
    EXPECT_EQ(most, together);
    if (width == 1) {
      EXPECT_THAT(opens, ElementsAreArray({0, 1, 2, 3, 4})) << "one after another, in list order";
    }
  }
}

TEST_F(TransferTest, FirstErrorToArriveWinsAndTheOtherFilesRunToTheirEnd) {
  // Width 2: file 0 waits until file 2 is opened, which happens only once file 1 has failed and
  // its worker took the next file; file 0 then fails too, later.
  Gate fileTwoOpened;
  // The hook holds only the first read. Once file 2 has opened, file 0's further attempts run
  // freely, which is why all five of its requests are seen.
  auto held = std::make_shared<MemorySource>(pattern(100));
  held->onFirstRead = [&]() -> Error { return fileTwoOpened.Wait(30s) ? Error() : Error("file 2 never opened"); };
  auto third = std::make_shared<MemorySource>(pattern(100));
  UploadFiles files{.UploadFiles = {fileFor("1/f0", held, false),
                                    fileFor("1/f1", std::make_shared<MemorySource>(pattern(100)), false),
                                    fileFor("1/f2", third, false)}};
  files.UploadFiles[2].openSource = [&]() -> Result<std::shared_ptr<media::ReadCloserWithSize>> {
    fileTwoOpened.Open();
    return third;
  };
  // Both answers are refusals with different bodies, so the final message shows which file's error
  // was kept.
  fake.Inject("PUT", "/storage/1/f0", fake::Injection::Answer(403, "no"));
  fake.Inject("PUT", "/storage/1/f1", fake::Injection::Answer(403, "expired"));

  auto sums = files.UploadEncrypted(logger, Context::Background(), client, threads, 2, nullptr, mediaKey);
  ASSERT_FALSE(sums);
  // File 1 failed first in time, though file 0 comes first in the list. The number in the message
  // is the file's place in the list, counted from 0.
  EXPECT_EQ(sums.error().Text(),
            fmt::format("error uploading file 1: could not upload file to {}/storage/1/f1: invalid response code: 403: "
                        "expired",
                        fake.BaseUrl()));
  EXPECT_EQ(putsTo("1/f0").size(), 5u) << "the held file ran to its end";
  EXPECT_TRUE(kept("1/f2"));
}

// The kernel's id of the calling thread: unlike std::thread::id, not handed to a new thread as
// soon as the old one ends.
int64_t threadId() { return int64_t(::syscall(SYS_gettid)); }

TEST_F(TransferTest, MediaOneAfterAnotherShareTheBoundedThreads) {
  constexpr int kMedia = 12, kFiles = 4;
  OnDemandThreads few("upload-file", 3, 60s);
  std::mutex mu;
  std::set<int64_t> senders;
  for (int m = 0; m < kMedia; m++) {
    UploadFiles files;
    for (int i = 0; i < kFiles; i++) {
      auto source = std::make_shared<MemorySource>(pattern(100, uint8_t(i)));
      UploadFile f = fileFor(fmt::format("1/m{}_{}", m, i), source, false);
      // Notes which thread opens each file. The same lambda runs on several threads, so the set is
      // guarded by the mutex.
      f.openSource = [&, source]() -> Result<std::shared_ptr<media::ReadCloserWithSize>> {
        std::lock_guard lock(mu);
        senders.insert(threadId());
        return source;
      };
      files.UploadFiles.push_back(f);
    }
    auto sums = files.UploadEncrypted(logger, Context::Background(), client, few, kFiles, nullptr, mediaKey);
    ASSERT_OK(sums);
    EXPECT_EQ(sums->size(), size_t(kFiles));
  }
  EXPECT_LE(few.Workers(), 3u);
  std::lock_guard lock(mu);
  RecordProperty("senderThreads", int(senders.size()));
  // 12 media with 4 files each would need up to 36 helper threads if every medium started its own.
  // With the shared pool, 48 files go out over no more than four thread ids.
  EXPECT_LE(senders.size(), 4u) << "the calling thread and at most the pool's three, for all " << kMedia
                                << " media";
  EXPECT_TRUE(senders.contains(threadId())) << "the calling thread sends files too";
}

TEST_F(TransferTest, MediaOnEveryThreadOfThePoolSendTheirOwnFiles) {
  // Two media, each on one of the pool's two threads, want two helpers each: none gets a thread.
  // Each medium's thread takes all its files, and the last files of both meet, so no thread comes
  // free before every file has been taken.
  constexpr int kMedia = 2, kFiles = 3;
  // The first meeting makes sure that both pool threads are taken before either medium asks for
  // helpers. The second keeps both busy until their last files are reached.
  api::http_testing::Rendezvous started(kMedia), lastFiles(kMedia);
  std::mutex mu;
  std::condition_variable ended;
  int done = 0;
  std::vector<Error> errs(kMedia);
  std::vector<int64_t> mediumThread(kMedia);
  // A file that is never opened leaves its entry at 0, which is no thread's id and so fails the
  // comparison at the end.
  std::vector<std::vector<int64_t>> fileThreads(kMedia, std::vector<int64_t>(kFiles));
  std::vector<UploadFiles> media(kMedia);
  for (int m = 0; m < kMedia; m++) {
    for (int i = 0; i < kFiles; i++) {
      auto source = std::make_shared<MemorySource>(pattern(100, uint8_t(i)));
      if (i == kFiles - 1) {
        source->onFirstRead = [&lastFiles]() -> Error {
          return lastFiles.ArriveAndWait(30s) ? Error() : Error("the other medium's last file never came");
        };
      }
      UploadFile f = fileFor(fmt::format("1/p{}_{}", m, i), source, false);
      f.openSource = [&, m, i, source]() -> Result<std::shared_ptr<media::ReadCloserWithSize>> {
        std::lock_guard lock(mu);
        fileThreads[m][i] = threadId();
        return source;
      };
      media[m].UploadFiles.push_back(f);
    }
  }
  OnDemandThreads pool("upload-file", kMedia, 60s);  // after what its work uses: joined first
  for (int m = 0; m < kMedia; m++) {
    // An upload started from a pool thread must not wait for helpers to begin: both threads are
    // busy here, and such a wait could not end. The medium's own thread has to take the files
    // itself.
    pool.Enqueue([&, m] {
      {
        // Locked only for this assignment. The open hooks lock the same mutex during
        // UploadEncrypted, so holding it any longer would block the thread on itself.
        std::lock_guard lock(mu);
        mediumThread[m] = threadId();
      }
      Error err;
      if (!started.ArriveAndWait(30s)) {
        err = Error("the other medium never started");
      } else if (auto sums = media[m].UploadEncrypted(logger, Context::Background(), client, pool, kFiles, nullptr,
                                                      mediaKey);
                 !sums) {
        err = sums.error();
      }
      std::lock_guard lock(mu);
      errs[m] = err;
      ++done;
      ended.notify_all();
    });
  }
  // Declared after the pool, so on an early return the lock is released before the pool joins its
  // threads, whose work still needs the mutex to finish.
  std::unique_lock lock(mu);
  ASSERT_TRUE(ended.wait_for(lock, 60s, [&] { return done == kMedia; }));
  for (int m = 0; m < kMedia; m++) {
    SCOPED_TRACE(fmt::format("medium {}", m));
    EXPECT_OK(errs[m]);
    // All three files of a medium must carry the id of the thread that ran the medium, which shows
    // that no helper took one of them.
    EXPECT_THAT(fileThreads[m], ::testing::Each(mediumThread[m]));
    for (int i = 0; i < kFiles; i++) EXPECT_TRUE(kept(fmt::format("1/p{}_{}", m, i))) << i;
  }
}

}  // namespace
}  // namespace orvanta::sync
