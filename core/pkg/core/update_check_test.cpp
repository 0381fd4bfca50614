/*
 * Tests the version rules on plain strings, then the whole check over HTTP against a fake download
 * server. Each server test publishes a checksums text for a folder, runs the check and looks at
 * the answer, the error or the requests the fake recorded. Injected delays and statuses stand for
 * a slow or failing server, which lets the time limit and cancellation be tested while a request
 * is under way.
 */
#include "core/update_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_service.h"
#include "utils/build_constants.h"
#include "utils/error_testing.h"

namespace orvanta::core {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

TEST(UpdateCheckTest, VersionsCompareAsNumbersPartByPart) {
  const struct {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"v1.7.0", "1.7.0", 0}, {"1.10.0", "1.9.9", 1},     {"1.7", "1.7.0", 0},     {"1.7.0-rc1", "1.7.0", 0},
      {"2", "1.99.99", 1},    {"1.6.4", "1.6.5", -1},     {"1.2.3.9", "1.2.3", 0}, {"", "0.0.0", 0},
      {"x.y.z", "v0", 0},     {"0.0.1", "0.0.0-beta", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, so each row also covers the opposite order.
    EXPECT_EQ(compareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(UpdateCheckTest, VersionPartsThatDoNotReadCountAsZero) {
  using Parts = std::array<int64_t, 3>;
  EXPECT_EQ(parseVersion("v1.2.3"), (Parts{1, 2, 3}));
  EXPECT_EQ(parseVersion("1.7"), (Parts{1, 7, 0}));
  EXPECT_EQ(parseVersion("1.7.0-rc1"), (Parts{1, 7, 0}));
  EXPECT_EQ(parseVersion("x.2.3"), (Parts{0, 2, 3}));
  // An empty part between two dots counts as 0 without shifting the parts after it.
  EXPECT_EQ(parseVersion("1..3"), (Parts{1, 0, 3}));
  // The first number is too large for 64 bits and counts as 0; the next part is still read.
  EXPECT_EQ(parseVersion("99999999999999999999.1"), (Parts{0, 1, 0}));
  // Only one leading "v" is dropped, and the "v1" that remains is not an integer.
  EXPECT_EQ(parseVersion("vv1"), (Parts{0, 0, 0}));
}

// The check against the fake download server.
class UpdateCheckServerTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp also keeps the test body from running without a server.
  void SetUp() override { ASSERT_FALSE(fake.Start()); }

  // Publishing to the same folder again replaces its text.
  void Publish(const std::string& folder, const std::string& text) {
    fake.WithState([&](fake::FakeState& s) { s.downloads.checksums[folder] = text; });
  }
  Result<std::optional<UpdateInfo>> Check(std::string_view current, std::string_view component = "desktop",
                                          std::chrono::milliseconds timeout = kUpdateCheckTimeout) {
    return CheckForUpdateComponent(ctx, current, component, fake.BaseUrl(), timeout);
  }
  std::vector<std::string> Paths() const {
    std::vector<std::string> out;
    for (const auto& r : fake.Requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  fake::FakeService fake;
  Context ctx;
};

// The highest version stands between lower ones and would lose to 1.9.9 if compared as text. One
// line ends in CRLF, one has a version but no release name, and the last repeats 1.10.0 without a
// line break.
constexpr char kReleases[] =
    "3f2a  orvanta-desktop-1.6.4-x86_64.AppImage\n"
    "9c1b  orvanta-desktop-1.10.0-x86_64.AppImage\r\n"
    "not a release line 7.7.7\n"
    "77aa  orvanta-desktop-1.9.9-x86_64.AppImage\n"
    "0b0b  orvanta-desktop-1.10.0-arm64.AppImage";

TEST_F(UpdateCheckServerTest, TheHighestListedVersionIsNewerOnlyWhenAboveTheCurrentOne) {
  Publish("desktop", kReleases);
  const UpdateInfo newer{"1.10.0", fake.BaseUrl() + "/downloads/desktop/"};
  const struct {
    const char* current;
    std::optional<UpdateInfo> want;
  } cases[] = {
      {"1.6.4", newer}, {"v1.9.9", newer}, {"1.10", std::nullopt}, {"1.10.0", std::nullopt}, {"2.0.0", std::nullopt},
  };
  // "1.10" reads as 1.10.0, equal to the highest listed version, so it gets no update.
  for (const auto& c : cases) {
    auto info = Check(c.current);
    ASSERT_OK(info);
    EXPECT_EQ(*info, c.want) << c.current;
  }
  // One request for each of the five rows: no answer is reused from an earlier check.
  EXPECT_THAT(fake.RequestsTo("GET", "/downloads/desktop/checksums.txt"), SizeIs(5));

  // The running build asks too.
  auto info = Check(build::kVersion);
  ASSERT_OK(info);
  // Holds only while build::kVersion ranks below 1.10.0 and is not "SNAPSHOT".
  EXPECT_EQ(*info, newer);
}

TEST_F(UpdateCheckServerTest, OnlyTheCommandLineComponentReadsItsOwnFolder) {
  // The folders list different versions, so the answer itself shows which file was read.
  Publish("desktop", "orvanta-desktop-2.0.0.exe\n");
  Publish("cli", "aa orvanta-cli-1.7.0-linux\n");
  auto cli = Check("1.6.4", "cli");
  ASSERT_OK(cli);
  EXPECT_EQ(*cli, (UpdateInfo{"1.7.0", fake.BaseUrl() + "/downloads/cli/"}));
  // An unknown component name falls back to the desktop folder.
  auto other = Check("1.6.4", "tray");
  ASSERT_OK(other);
  EXPECT_EQ(*other, (UpdateInfo{"2.0.0", fake.BaseUrl() + "/downloads/desktop/"}));
  EXPECT_THAT(Paths(), ElementsAre("GET /downloads/cli/checksums.txt", "GET /downloads/desktop/checksums.txt"));
}

TEST_F(UpdateCheckServerTest, AFileWithoutReleaseLinesAnswersNone) {
  // The last text comes close twice: "1.7" lacks a third number, and "prefix-2.0.0" lacks the
  // "orvanta-" start.
  for (const char* text : {"", "\n\n", "checksums of nothing\norvanta-desktop-1.7.exe\nprefix-2.0.0\n"}) {
    Publish("desktop", text);
    auto info = Check("1.0.0");
    ASSERT_OK(info);
    EXPECT_EQ(*info, std::nullopt) << text;
  }
}

TEST_F(UpdateCheckServerTest, ADevelopmentBuildSendsNothing) {
  Publish("desktop", kReleases);
  auto info = Check("SNAPSHOT");
  ASSERT_OK(info);
  EXPECT_EQ(*info, std::nullopt);
  // An empty answer alone would not prove this, since a check that finds nothing newer gives the
  // same.
  EXPECT_THAT(fake.Requests(), IsEmpty());
}

TEST_F(UpdateCheckServerTest, FailuresAreErrors) {
  auto missing = Check("1.6.4");  // nothing published: 404
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "failed to fetch checksums: HTTP 404");

  Publish("desktop", kReleases);
  fake.Inject("GET", "/downloads/desktop/checksums.txt", fake::Injection::Answer(503, "busy").Times(1));
  auto busy = Check("1.6.4");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Text(), "failed to fetch checksums: HTTP 503");

  // The middle line has 71680 bytes, over the limit of 65536. The 1.7.0 before it has already been
  // read by then, yet the check fails as a whole rather than answering from part of the file.
  Publish("desktop", "orvanta-desktop-1.7.0.exe\n" + std::string(70 << 10, 'x') + "\norvanta-desktop-9.0.0.exe\n");
  auto longLine = Check("1.6.4");
  ASSERT_FALSE(longLine);
  EXPECT_EQ(longLine.error().Text(), "failed to read checksums: line exceeds 65536 bytes");

  // An endless answer is not held whole.
  Publish("desktop", std::string(kMaxChecksumsBytes + 1, '\n'));
  auto huge = Check("1.6.4");
  ASSERT_FALSE(huge);
  // The body is one byte over the size limit and made of empty lines, so the line limit cannot be
  // what produces this error.
  EXPECT_THAT(huge.error().Text(), HasSubstr("exceeds"));
}

TEST_F(UpdateCheckServerTest, AServerThatDoesNotAnswerRunsIntoTheTimeLimit) {
  Publish("desktop", kReleases);
  fake.Inject("GET", "/downloads/desktop/checksums.txt", fake::Injection::Delay(30s));
  // The limit of 200 ms is far below the injected 30 s, so only the limit can end this request
  // early.
  auto info = Check("1.6.4", "desktop", 200ms);
  ASSERT_FALSE(info);
  EXPECT_TRUE(Is(info.error(), ErrorKind::DeadlineExceeded)) << info.error().Text();
}

TEST_F(UpdateCheckServerTest, ACancelledContextEndsTheCheck) {
  Publish("desktop", kReleases);
  fake.Inject("GET", "/downloads/desktop/checksums.txt", fake::Injection::Delay(30s));
  auto [cancelled, cancel] = WithCancel(ctx);
  // The thread waits until the request has reached the server, so the cancel hits an exchange in
  // progress and not one still to be sent. It holds its own copy of the cancel function.
  std::thread canceller([&, cancel = cancel] {
    EXPECT_TRUE(fake.WaitForRequests("GET", "/downloads/desktop/checksums.txt", 1));
    cancel();
  });
  auto info = CheckForUpdateComponent(cancelled, "1.6.4", "desktop", fake.BaseUrl());
  // Joined before the assertions: a fatal one returns at once, and destroying a thread that is
  // still joinable ends the program.
  canceller.join();
  ASSERT_FALSE(info);
  // The default time limit applies here too, so the kind tells a cancel from a timeout.
  EXPECT_TRUE(Is(info.error(), ErrorKind::Cancelled)) << info.error().Text();
}

}  // namespace
}  // namespace orvanta::core
