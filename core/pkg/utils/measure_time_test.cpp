/*
 * Checks the log lines and return values of the three MeasureDuration forms. Each test runs
 * operations against a capturing logger and compares the captured lines, which come in pairs of
 * opening and closing line when DEBUG is on. Since timing varies between runs, durations are
 * matched by pattern, and the exact slow boundary is tested on IsSlow without any waiting.
 */
#include "utils/measure_time.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <thread>

#include "utils/slog_testing.h"

namespace orvanta {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Go duration text as the closing lines carry it.
const std::string kDur = R"(duration=[0-9]+(\.[0-9]+)?(ns|µs|ms|s)\n)";
// A successful closing line. A loaded machine (sanitizers, parallel tests) can make even a
// trivial operation pass 200 ms, so the slow form is accepted too; the boundary itself is
// tested through IsSlow and with a sleeping operation.
const std::string kOk = R"((level=DEBUG msg="⏱️ ✅ finished"|level=WARN msg="⏱️(🐢)? ✅ finished slowly"))";

TEST(MeasureTimeTest, SlowMeansMoreThan200WholeMilliseconds) {
  const std::pair<std::chrono::nanoseconds, bool> cases[] = {
      {0ns, false}, {199ms, false}, {200ms, false}, {200ms + 999999ns, false}, {201ms, true}, {5s, true},
  };
  // 200 ms plus 999999 ns is cut to 200 whole milliseconds, which is not above the threshold; 201
  // ms is.
  for (const auto& [d, want] : cases) EXPECT_EQ(measure_detail::IsSlow(d), want) << d.count();
}

TEST(MeasureTimeTest, FastOperationsLogStartAndOneClosingLine) {
  Error boom("boom: it failed");
  struct Case {
    std::string name;
    // Takes only the logger, so that operations with different result types fit in one table; each
    // lambda checks its own result.
    std::function<void(const slog::Logger&)> run;
    std::string closing;  // regex of the closing line
  };
  const Case cases[] = {
      {"E ok", [](auto& l) { EXPECT_FALSE(MeasureDurationE(l, "Logout", [] { return Error(); })); },
       kOk + " name=Logout " + kDur},
      {"E error",
       [&](auto& l) {
         Error got = MeasureDurationE(l, "Logout", [&] { return boom; });
         EXPECT_TRUE(got.SameAs(boom)) << "returned unchanged";
       },
       R"(level=ERROR msg="⏱️ ❌ failed" name=Logout err="boom: it failed" )" + kDur},
      {"V ok with empty value",
       [](auto& l) {
         Result<std::string> r = MeasureDurationV(l, "GetLanguage", [] { return Result<std::string>(""); });
         ASSERT_TRUE(r.has_value());
         EXPECT_EQ(*r, "");
       },
       kOk + " name=GetLanguage " + kDur},
      {"V result error",
       [&](auto& l) {
         Result<int> r = MeasureDurationV(l, "GetClusters", [&] { return Result<int>(boom); });
         ASSERT_FALSE(r.has_value());
         EXPECT_TRUE(r.error().SameAs(boom));
       },
       R"(level=ERROR msg="⏱️ ❌ failed" name=GetClusters err="boom: it failed" )" + kDur},
      {"R result error",
       [&](auto& l) {
         Result<std::shared_ptr<int>> r =
             MeasureDurationR(l, "AccountInfo", [&] { return Result<std::shared_ptr<int>>(boom); });
         ASSERT_FALSE(r.has_value());
         EXPECT_TRUE(r.error().SameAs(boom));
       },
       R"(level=ERROR msg="⏱️ ❌ failed" name=AccountInfo err="boom: it failed" )" + kDur},
      {"R ok with none",
       [](auto& l) {
         Result<std::shared_ptr<int>> r =
             MeasureDurationR(l, "GetItem", [] { return Result<std::shared_ptr<int>>(nullptr); });
         ASSERT_TRUE(r.has_value()) << "a null reference is a value";
         EXPECT_EQ(*r, nullptr);
       },
       kOk + " name=GetItem " + kDur},
      {"R result ok",
       [](auto& l) {
         auto r = MeasureDurationR(l, "index a.jpg with date",
                                   [] { return Result<std::shared_ptr<int>>(std::make_shared<int>(3)); });
         ASSERT_TRUE(r.has_value());
         EXPECT_EQ(**r, 3);
       },
       kOk + " name=\"index a.jpg with date\" " + kDur},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so the count of two below covers that case alone.
    slog_testing::Capture cap;
    c.run(cap.logger);
    auto tails = cap.Tails();
    ASSERT_EQ(tails.size(), 2u) << c.name;
    // Cut before the name, so that one expected text serves all cases.
    EXPECT_EQ(tails[0].substr(0, tails[0].find(" name=")), "level=DEBUG msg=\"⏱️ started\"") << c.name;
    EXPECT_EQ(tails[0].find("duration="), std::string::npos) << c.name << ": only the closing line has a duration";
    // regex_match must cover the whole line, including the newline that ends kDur, so extra
    // attributes would fail here.
    EXPECT_TRUE(std::regex_match(tails[1], std::regex(c.closing))) << c.name << ": " << tails[1];
  }
}

TEST(MeasureTimeTest, SlowFinishIsWarnAndOnlyTheValueFormsHaveTheTurtle) {
  // sleep_for waits at least the given time, so 205 ms is past the 200 ms threshold however the
  // machine is loaded.
  auto slowOp = [] { std::this_thread::sleep_for(205ms); };
  slog_testing::Capture cap;
  EXPECT_FALSE(MeasureDurationE(cap.logger, "EmptyTrash", [&] { slowOp(); return Error(); }));
  (void)MeasureDurationV(cap.logger, "GetMediaFile", [&] { slowOp(); return Result<int>(1); });
  (void)MeasureDurationR(cap.logger, "Export", [&] { slowOp(); return Result<std::shared_ptr<int>>(nullptr); });
  // A slow failure is still only the failure line.
  (void)MeasureDurationE(cap.logger, "Login", [&] { slowOp(); return Error("denied"); });
  auto tails = cap.Tails();
  // Four operations with two lines each; the closing lines are at the odd indices 1, 3, 5 and 7.
  ASSERT_EQ(tails.size(), 8u);
  // No ns or µs here, because each operation sleeps for at least 205 ms.
  const std::string durRe = R"( duration=[0-9.]+(ms|s)\n)";
  EXPECT_TRUE(std::regex_match(tails[1], std::regex("level=WARN msg=\"⏱️ ✅ finished slowly\" name=EmptyTrash" + durRe)))
      << tails[1];
  EXPECT_TRUE(std::regex_match(tails[3], std::regex("level=WARN msg=\"⏱️🐢 ✅ finished slowly\" name=GetMediaFile" + durRe)))
      << tails[3];
  EXPECT_TRUE(std::regex_match(tails[5], std::regex("level=WARN msg=\"⏱️🐢 ✅ finished slowly\" name=Export" + durRe)))
      << tails[5];
  // Failed does not look at the elapsed time, so a slow failure gets no slow wording and stays at
  // ERROR.
  EXPECT_TRUE(std::regex_match(tails[7], std::regex("level=ERROR msg=\"⏱️ ❌ failed\" name=Login err=denied" + durRe)))
      << tails[7];
}

TEST(MeasureTimeTest, AtWarnAFastSuccessLeavesNoTrace) {
  slog_testing::Capture cap(slog::LevelWarn);
  EXPECT_FALSE(MeasureDurationE(cap.logger, "LikeItems", [] { return Error(); }));
  EXPECT_TRUE(MeasureDurationV(cap.logger, "GetEnvironment", [] { return Result<int>(1); }).has_value());
  // Nothing but a slow finish (possible on a loaded machine) may pass the WARN threshold.
  for (const auto& t : cap.Tails()) EXPECT_THAT(t, MatchesRegex("level=WARN msg=\".* finished slowly\" .*"));
  // Slow finishes may already have been captured, so the failure is counted relative to this.
  size_t before = cap.Tails().size();
  (void)MeasureDurationE(cap.logger, "LikeItems", [] { return Error("no"); });
  auto tails = cap.Tails();
  // The failing call adds one line, not two, because its opening line is at DEBUG and is dropped.
  ASSERT_EQ(tails.size(), before + 1);
  EXPECT_THAT(tails.back(), MatchesRegex("level=ERROR .* name=LikeItems err=no duration=.*"));
}

TEST(MeasureTimeTest, ExceptionsPassThroughWithoutClosingLine) {
  slog_testing::Capture cap;
  // The lambda only throws, so without the explicit return type it would be deduced as void and
  // could not initialise an Error.
  EXPECT_THROW((void)MeasureDurationE(cap.logger, "Sync", []() -> Error { throw std::runtime_error("bug"); }),
               std::runtime_error);
  auto tails = cap.Tails();
  // The opening line was logged before the operation ran; the exception leaves before Failed or
  // Finished is reached.
  ASSERT_EQ(tails.size(), 1u);
  EXPECT_EQ(tails[0], "level=DEBUG msg=\"⏱️ started\" name=Sync\n");
}

}  // namespace
}  // namespace orvanta
