/*
 * Checks the JSON form of a crash event in both directions and the cutting of texts to a byte
 * limit. A shared sample event is marshalled, compared with an exact string and read back, so a
 * change in key order, time format or escaping shows up here. Other cases feed hand-written JSON
 * to the reader, some to be accepted and some to be refused. The tests share no mutable state.
 */
#include "crash/event.h"
#include "utils/error_testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace orvanta::crash {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

CrashEvent sampleEvent() {
  CrashEvent e;
  e.Id = "0b6f3c2e-8d1a-4f7e-9c3b-2a1d0e5f6a7b";
  // The last two arguments are nanoseconds and the offset in seconds: 500'000'000 is written as .5
  // and 7200 as +02:00.
  e.Timestamp = Time::Date(2024, 5, 1, 10, 0, 0, 500'000'000, 2 * 3600);
  e.AppVersion = "os: linux, arch: amd64, version: 1a2b3c4";
  e.Device = "desktop";
  e.Runtime = "linux-amd64: gcc 12.2.0";
  e.Message = "panic: boom";
  e.StackTrace = "frame 1\nframe 2\n";
  // zeta stands before accountId here, but std::map orders by key, so the JSON has accountId
  // first.
  e.Context = {{"zeta", "1"}, {"accountId", "42"}};
  return e;
}

TEST(CrashEventTest, WritesSnakeCaseKeysInFieldOrder) {
  EXPECT_EQ(MarshalCrashEvent(sampleEvent()),
            R"({"id":"0b6f3c2e-8d1a-4f7e-9c3b-2a1d0e5f6a7b","timestamp":"2024-05-01T10:00:00.5+02:00",)"
            R"("app_version":"os: linux, arch: amd64, version: 1a2b3c4","device_info":"desktop",)"
            R"("runtime":"linux-amd64: gcc 12.2.0","message":"panic: boom","stack_trace":"frame 1\nframe 2\n",)"
            R"("context":{"accountId":"42","zeta":"1"}})");
}

TEST(CrashEventTest, WritesEmptyContextAsObjectAndUTCAsZ) {
  CrashEvent e;
  e.Timestamp = Time::Date(2024, 5, 1, 10, 0, 0, 0, 0);
  std::string json = MarshalCrashEvent(e);
  EXPECT_THAT(json, HasSubstr(R"("timestamp":"2024-05-01T10:00:00Z")"));
  EXPECT_THAT(json, HasSubstr(R"("context":{})"));
}

TEST(CrashEventTest, ReplacesInvalidUTF8) {
  CrashEvent e;
  // 0xC3 announces a two-byte character but a space follows, so that one byte becomes the three
  // bytes of U+FFFD and the space stays.
  e.Message = "bad \xC3 end";
  EXPECT_THAT(MarshalCrashEvent(e), HasSubstr("\"message\":\"bad \xEF\xBF\xBD end\""));
}

TEST(CrashEventTest, ReadsBackWhatItWrites) {
  CrashEvent e = sampleEvent();
  // PersistCrashLog ends its files with this line feed, so the reader has to accept it after the
  // object.
  auto back = UnmarshalCrashEvent(MarshalCrashEvent(e) + "\n");
  ASSERT_OK(back);
  EXPECT_EQ(*back, e);
  EXPECT_EQ(back->Timestamp.Offset(), 2 * 3600);
}

TEST(CrashEventTest, ReadsKeysWithoutRegardToCaseAndIgnoresUnknownOnes) {
  auto e = UnmarshalCrashEvent(
      R"({"ID":"x","Message":"m","message":"exact wins","Stack_Trace":"s","extra":[1,2],"device_info":null,)"
      R"("CONTEXT":{"a":"b","n":null}})");
  ASSERT_OK(e);
  EXPECT_EQ(e->Id, "x");
  EXPECT_EQ(e->Message, "exact wins");
  EXPECT_EQ(e->StackTrace, "s");
  EXPECT_EQ(e->Device, "");
  EXPECT_TRUE(e->Timestamp.IsZero());
  // A null field keeps its default, but a null inside the context still makes an entry, with an
  // empty text.
  EXPECT_EQ(e->Context, (std::map<std::string, std::string>{{"a", "b"}, {"n", ""}}));
}

TEST(CrashEventTest, RefusesWhatIsNotAnEvent) {
  for (std::string_view text : {
           "",
           "not json",
           R"({"id":"a"} trailing)",
           "[1,2]",
           R"({"id":5})",
           R"({"timestamp":"yesterday"})",
           R"({"context":[]})",
           R"({"context":{"a":1}})",
       }) {
    EXPECT_FALSE(UnmarshalCrashEvent(text)) << text;
  }
}

TEST(CrashEventTest, RequestHoldsEventsInGivenOrder) {
  CrashEvent a = sampleEvent(), b = sampleEvent();
  a.Id = "a";
  b.Id = "b";
  auto body = MarshalCrashEventsRequest({b, a});
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, R"({"events":[)" + MarshalCrashEvent(b) + "," + MarshalCrashEvent(a) + "]}");
  EXPECT_EQ(*MarshalCrashEventsRequest({}), R"({"events":[]})");
}

TEST(CrashEventTest, TruncatesAtCharacterBoundaries) {
  const std::string euro = "\xE2\x82\xAC";  // 3 bytes
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd"},
      {"ab" + euro, 5, "ab" + euro},
      {"ab" + euro + "x", 5, "ab" + euro},
      {"ab" + euro, 4, "ab"},
      {"ab" + euro, 3, "ab"},
      {"ab" + euro, 2, "ab"},
      {euro, 2, ""},
      {"a\xF0\x9F\x98\x80", 4, "a"},  // a 4-byte character cut after its third byte
      {"\x80\x80\x80\x80\x80\x80", 5, "\x80\x80"},  // invalid text: at most three bytes are given up
  };
  // For "ab" plus the euro sign and a limit of 4, the cut starts at index 4, steps back over the
  // continuation bytes 0xAC and 0x82 and stops at 0xE2 on index 2, leaving "ab".
  for (const auto& c : cases) {
    EXPECT_EQ(TruncateBytes(c.in, c.max), c.want) << c.in << " / " << c.max;
  }
}

}  // namespace
}  // namespace orvanta::crash
