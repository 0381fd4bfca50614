/*
 * Runs the crash handler against a temporary folder, a captured log and a fake service, and checks
 * what each of them saw. The fixture starts the service and offers helpers that build handlers and
 * read back files, uploads and log lines. Many tests create a handler without an endpoint, so that
 * event files stay in the folder for inspection; others set one and count the requests. Building a
 * handler already attempts an upload, so log lines and requests can stem from that step. The last
 * test calls PostCrashReports directly, without a handler.
 */
#include "crash/handler.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "crash/upload.h"
#include "testing/fake_service.h"
#include "utils/build.h"
#include "utils/error_testing.h"
#include "utils/process_testing.h"
#include "utils/slog_testing.h"
#include "utils/temp_dir_testing.h"
#include "utils/text.h"

namespace orvanta::crash {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using orvanta::fake::FakeService;
using orvanta::fake::Injection;
using Json = nlohmann::ordered_json;
using process_testing::ScopedDefaultLogger;
using temp_dir_testing::TempDir;

constexpr char kCrashPath[] = "/api/v1/crash";

std::string readFile(const fs::path& p) {
  // Binary mode keeps the bytes as they are, which the checks on line feeds rely on. A file that
  // cannot be opened reads as empty.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

template <class F>
Error guarded(CrashHandler& h, F&& fn) {
  try {
    std::forward<F>(fn)();
    return {};
  } catch (...) {
    // The default argument std::current_exception() is evaluated at this call, so it has to stay
    // inside the catch block; elsewhere Recover would get a null pointer and report nothing.
    return h.Recover();
  }
}

class CrashHandlerTest : public ::testing::Test {
 protected:
  // Start reports an error value, so false means that the service is up. BaseUrl is used by the
  // tests after this point.
  void SetUp() override { ASSERT_FALSE(fake.Start()); }

  std::string endpoint() const { return fake.BaseUrl() + kCrashPath; }

  std::shared_ptr<CrashHandler> newHandler(const std::string& endpoint) {
    auto h = NewCrashHandler(dir, endpoint, "test version", "desktop");
    EXPECT_OK(h);
    // Returns null when construction failed; tests check the pointer before they use it.
    return h ? *h : nullptr;
  }

  // Names in the folder, sorted.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted to allow comparison with fixed
    // lists.
    std::sort(out.begin(), out.end());
    return out;
  }

  // The only event file of the folder, parsed.
  Json onlyEvent() const {
    auto names = files();
    // ASSERT macros work only in functions returning void, so this one records the failure with
    // EXPECT and then returns a null value instead of indexing an empty list.
    EXPECT_EQ(names.size(), 1u);
    if (names.size() != 1) return Json();
    return Json::parse(readFile(fs::path(dir) / names[0]));
  }

  std::vector<orvanta::fake::RecordedRequest> uploads() const { return fake.RequestsTo("POST", kCrashPath); }

  // The "id"s of the events in a request body, in order.
  static std::vector<std::string> idsIn(const std::string& body) {
    std::vector<std::string> ids;
    Json request = Json::parse(body);
    for (const auto& e : request.at("events")) ids.push_back(e.at("id"));
    return ids;
  }

  // With a fixed id and time the file name is known in advance: eventAt("e", 1000) is written as
  // "1000_e.log".
  CrashEvent eventAt(std::string id, int64_t unixMilli) {
    CrashEvent e;
    e.Id = std::move(id);
    e.Timestamp = Time::UnixMilli(unixMilli);
    e.Message = "m";
    return e;
  }

  bool logged(std::string_view level, std::string_view text) const {
    for (const auto& line : capture.Tails()) {
      // The space after the level is part of the prefix, and the text may stand anywhere in the
      // same line. Earlier lines match too, unless the test cleared the capture.
      if (line.starts_with(fmt::format("level={} ", level)) && line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // The order of these members matters: root and dir are built from tmp, and logs from capture.
  // Destruction runs in reverse, so the logger is given back before the capture it writes to is
  // gone.
  TempDir tmp{"crash_test"};
  fs::path root = tmp.Path();
  std::string dir = (root / "cache" / "crash_logs").string();
  slog_testing::Capture capture{slog::LevelDebug};
  ScopedDefaultLogger logs{capture.logger};
  FakeService fake;
};

TEST_F(CrashHandlerTest, RecoverReportsPanicAndWritesOneEvent) {
  // A thrown Error keeps its text without the "panic: " prefix, though its kind still becomes
  // Panic. A value that is neither an exception nor a text, such as 42, gets a fixed text.
  struct Case {
    std::string name;
    std::function<void()> raise;
    std::string want;
  } cases[] = {
      {"exception", [] { throw std::runtime_error("boom"); }, "panic: boom"},
      {"text", [] { throw std::string("a text"); }, "panic: a text"},
      {"c string", [] { throw "a c string"; }, "panic: a c string"},
      {"error value", [] { throw Error("disk on fire"); }, "disk on fire"},
      {"other value", [] { throw 42; }, "panic: unknown exception"},
  };
  auto h = newHandler("");
  ASSERT_TRUE(h);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with an empty folder and log, because onlyEvent expects exactly one file
    // and the checks below index the first two log lines.
    h->Clear();
    capture.writer->Clear();
    Error err = guarded(*h, c.raise);
    EXPECT_TRUE(Is(err, ErrorKind::Panic));
    EXPECT_EQ(err.Text(), c.want);
    Json event = onlyEvent();
    EXPECT_EQ(event.value("message", ""), c.want);
    EXPECT_THAT(event.value("stack_trace", ""), HasSubstr("\n"));
    auto tails = capture.Tails();
    ASSERT_GE(tails.size(), 2u);
    // The logger quotes the value only when it needs it, so the expected line follows the same
    // rule for texts with spaces.
    EXPECT_EQ(tails[0], fmt::format("level=ERROR msg=\"recovering from panic\" err={}\n",
                                    slog::NeedsQuoting(c.want) ? Quote(c.want) : c.want));
    EXPECT_THAT(tails[1], StartsWith("level=ERROR msg="));
    EXPECT_TRUE(logged("DEBUG", "capturing error: " + c.want));
  }
}

TEST_F(CrashHandlerTest, RecoverKeepsAThrownPanicErrorAsItIs) {
  auto h = newHandler("");
  ASSERT_TRUE(h);
  Error thrown = PanicError("inner");
  Error err = guarded(*h, [&] { throw thrown; });
  // A matching text would not be enough: panicError has to hand back the thrown error itself when
  // its kind is already Panic, not build a new one.
  EXPECT_TRUE(err.SameAs(thrown));
}

TEST_F(CrashHandlerTest, RecoverWithoutExceptionDoesNothing) {
  // The endpoint is a working one, so an unwanted upload would show up in the service's requests.
  auto h = newHandler(endpoint());
  ASSERT_TRUE(h);
  // Construction has already logged its own upload attempt; without this the check for an empty
  // log would fail.
  capture.writer->Clear();
  // No exception is being handled here, so the default argument is null. The guarded call below
  // succeeds and does not reach Recover at all.
  EXPECT_FALSE(h->Recover());
  EXPECT_FALSE(guarded(*h, [] {}));
  EXPECT_THAT(files(), IsEmpty());
  EXPECT_THAT(capture.Lines(), IsEmpty());
  EXPECT_THAT(uploads(), IsEmpty());
}

TEST_F(CrashHandlerTest, EventFileHoldsTheEventAsOneJSONLine) {
  const std::string version = ProcessBuildInfo().String();
  auto made = NewCrashHandler(dir, "", version, "desktop");
  ASSERT_OK(made);
  auto h = *made;
  h->SetContext("accountId", "7");
  // The two times enclose the capture, so the event's timestamp can be checked without a fixed
  // clock.
  Time before = Time::Now();
  h->CaptureCrashWithTrace("something stupid happened", "trace line\n");
  Time after = Time::Now();

  auto names = files();
  ASSERT_EQ(names.size(), 1u);
  std::smatch m;
  // The first group is the time in milliseconds and the second the id. The 4 opening the third
  // block and the 8, 9, a or b opening the fourth are the marks of a version 4 UUID.
  ASSERT_TRUE(std::regex_match(names[0], m, std::regex(R"((\d+)_([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})\.log)")))
      << names[0];
  std::string text = readFile(fs::path(dir) / names[0]);
  ASSERT_TRUE(text.ends_with("}\n"));
  // The stack text ends in a line feed of its own; it has to be written as an escape, so that the
  // file's last byte is the sole raw one.
  EXPECT_EQ(text.find('\n'), text.size() - 1);

  Json e = Json::parse(text);
  std::vector<std::string> keys;
  // Json is the ordered variant, which keeps the keys as they stand in the file; the plain one
  // would sort them and hide a wrong order.
  for (const auto& [k, v] : e.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("id", "timestamp", "app_version", "device_info", "runtime", "message", "stack_trace",
                                "context"));
  EXPECT_EQ(e["id"], m[2].str());
  EXPECT_EQ(e["app_version"], version);
  EXPECT_EQ(e["device_info"], "desktop");
  EXPECT_EQ(e["runtime"], h->Runtime);
  EXPECT_EQ(h->Runtime, RuntimeDescription());
  EXPECT_EQ(e["message"], "something stupid happened");
  EXPECT_EQ(e["stack_trace"], "trace line\n");
  EXPECT_EQ(e["context"], Json({{"accountId", "7"}}));
  auto ts = Time::ParseRFC3339(e["timestamp"].get<std::string>());
  ASSERT_TRUE(ts);
  EXPECT_FALSE(ts->Before(before));
  EXPECT_FALSE(ts->After(after));
  EXPECT_EQ(ts->Offset(), Time::Now().Offset());
  // Name and content come from the same Timestamp, so the number in the name has to match to the
  // millisecond.
  EXPECT_EQ(m[1].str(), std::to_string(ts->UnixMilli()));

  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((fs::path(dir) / names[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The event kept its own copy of the context.
  h->Clear();
  // After clearing both files and context, a new capture has to show an empty object rather than
  // the entry set above.
  h->ClearContext();
  h->CaptureCrashWithTrace("again", "");
  EXPECT_EQ(onlyEvent()["context"], Json::object());
}

TEST_F(CrashHandlerTest, FolderAndFilesAreClosedToOthersWhateverTheirModeBefore) {
  const mode_t mask = umask(0);  // the most permissive umask: nothing is taken away by it
  fs::create_directories(dir);
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  std::ofstream(fs::path(dir) / "1_old.log") << "{}";
  ASSERT_EQ(chmod((fs::path(dir) / "1_old.log").c_str(), 0644), 0);
  auto h = newHandler("");
  ASSERT_TRUE(h);
  h->CaptureCrashWithTrace("secret details", "stack");
  ASSERT_FALSE(h->PersistCrashLog(eventAt("e", 1000)));
  // The umask belongs to the whole process, so the earlier value is put back before the checks.
  umask(mask);

  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  size_t events = 0;
  for (const auto& name : files()) {
    // The old file is skipped because the handler sets modes on the folder and on files it writes,
    // not on files already there.
    if (name == "1_old.log") continue;
    ASSERT_EQ(stat((fs::path(dir) / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    events++;
  }
  // One event comes from the capture and one from PersistCrashLog. The count makes sure that the
  // loop really checked files.
  EXPECT_EQ(events, 2u);
}

TEST_F(CrashHandlerTest, CutsMessageAndStackWithoutSplittingCharacters) {
  auto h = newHandler("");
  ASSERT_TRUE(h);
  // With "panic: " the é takes bytes 1000 and 1001.
  const std::string longText = std::string(992, 'a') + "\xC3\xA9" + std::string(600, 'b');
  Error err = guarded(*h, [&] { throw std::runtime_error(longText); });
  EXPECT_EQ(err.Text(), "panic: " + longText);  // the caller and the log get it whole
  EXPECT_TRUE(logged("ERROR", longText));
  Json e = onlyEvent();
  std::string message = e["message"];
  // The prefix has 7 bytes, so the é starts at index 999. The cut at 1000 lands on its second
  // byte, moves back by one and leaves 999 bytes.
  EXPECT_EQ(message, "panic: " + std::string(992, 'a'));

  h->Clear();
  // The euro sign covers indexes 16383 to 16385. The cut at 16384 hits its second byte and moves
  // back to 16383, which drops the whole character.
  const std::string stack = std::string(16383, 's') + "\xE2\x82\xAC" + "tail";
  h->CaptureCrashWithTrace(std::string(1000, 'x') + "y", stack);
  e = onlyEvent();
  EXPECT_EQ(e["message"], std::string(1000, 'x'));
  EXPECT_EQ(e["stack_trace"], std::string(16383, 's'));
  h->Clear();
  // An ASCII byte stands right behind the limit, so nothing is backed over and the full 16384
  // bytes remain.
  h->CaptureCrashWithTrace("m", std::string(16384, 's') + "t");
  EXPECT_EQ(onlyEvent()["stack_trace"], std::string(16384, 's'));
}

TEST_F(CrashHandlerTest, ConstructionSendsPendingEventsSortedAndDeletesThem) {
  // Name order is the reverse of time order: "300000_c" < "40000_b" < "5000_a".
  {
    // This handler has no endpoint and only fills the folder; the upload is left to the one built
    // below.
    auto h = newHandler("");
    ASSERT_TRUE(h);
    for (auto [id, ms] : {std::pair{"c", 300000}, {"a", 5000}, {"b", 40000}}) {
      ASSERT_FALSE(h->PersistCrashLog(eventAt(id, ms)));
    }
  }
  std::ofstream(fs::path(dir) / "notes.txt") << "not an event";
  // Neither this file nor the notes decode as an event. They must not stop the upload of the
  // others, and they have to be still there afterwards.
  std::ofstream(fs::path(dir) / "9_broken.log") << "{\"id\":";
  capture.writer->Clear();

  auto h = newHandler(endpoint());
  ASSERT_TRUE(h);
  auto sent = uploads();
  ASSERT_EQ(sent.size(), 1u);
  // The times are 5000, 40000 and 300000, so a, b, c is time order.
  EXPECT_THAT(idsIn(sent[0].body), ElementsAre("a", "b", "c"));
  ASSERT_NE(sent[0].Header("Content-Type"), nullptr);
  EXPECT_EQ(*sent[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].Header("X-API-KEY"), nullptr);
  EXPECT_EQ(fake.WithState([](auto& s) { return s.crashes.events.size(); }), 3u);
  EXPECT_THAT(files(), ElementsAre("9_broken.log", "notes.txt"));
  // The quotation mark before count closes the quoted message: the address ends the message and
  // the number is a separate attribute.
  EXPECT_TRUE(logged("DEBUG", "trying to send crash logs: POST " + endpoint() + "\" count=3"));
  EXPECT_TRUE(logged("DEBUG", "cleanup crashlog at " + (fs::path(dir) / "5000_a.log").string()));
}

TEST_F(CrashHandlerTest, KeepsFilesUnlessTheServiceAccepted) {
  struct Case {
    int status;
    bool accepted;
  } cases[] = {{200, true}, {201, true}, {204, true}, {299, true},
               {302, false}, {400, false}, {404, false}, {500, false}};
  // The folder is still empty at this point, so construction sends nothing and the request count
  // below starts at zero.
  auto h = newHandler(endpoint());
  ASSERT_TRUE(h);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    h->Clear();
    // Without this, the answer injected for the previous case could still be in force.
    fake.ClearInjections();
    // The Location header gives the 302 case a target; following it would add a request and a
    // different path to the record checked at the end.
    fake.Inject("POST", kCrashPath, Injection::Answer(c.status, "nope").Header("Location", "/elsewhere"));
    ASSERT_FALSE(h->PersistCrashLog(eventAt("e", 1000)));
    Error err = h->trySendingCrashReports();
    if (c.accepted) {
      EXPECT_OK(err);
      EXPECT_THAT(files(), IsEmpty());
    } else {
      EXPECT_EQ(err.Text(), fmt::format("POST {} backend returned status {}", endpoint(), c.status));
      EXPECT_THAT(files(), ElementsAre("1000_e.log"));
    }
  }
  auto all = fake.Requests();
  EXPECT_EQ(all.size(), std::size(cases));  // the redirect was not followed
  for (const auto& r : all) EXPECT_EQ(r.path, kCrashPath);
}

TEST_F(CrashHandlerTest, TimeoutKeepsFilesAndASecondAttemptMeanwhileIsSkipped) {
  auto h = newHandler(endpoint());
  ASSERT_TRUE(h);
  // 30 seconds is far beyond the handler's 2-second limit, so the first upload runs into it. Later
  // requests are not delayed.
  fake.Inject("POST", kCrashPath, Injection::Delay(std::chrono::seconds(30)).Times(1));
  ASSERT_FALSE(h->PersistCrashLog(eventAt("first", 1000)));

  Error firstErr;
  std::thread first([&] { firstErr = h->trySendingCrashReports(); });
  // Once the request has arrived, the first thread holds the send lock and has already read the
  // folder, so the event captured next cannot slip into its body.
  if (auto arrived = fake.WaitForRequests("POST", kCrashPath, 1); !arrived) {
    // Destroying a joinable thread ends the program, so it is joined before the test gives up.
    first.join();
    FAIL() << arrived.message();
  }
  h->CaptureCrashWithTrace("second", "s");  // returns at once: the first upload holds the lock
  EXPECT_TRUE(logged("DEBUG", "crash reports already being sent, skipping"));
  // firstErr is written by the other thread and may be read only after this join.
  first.join();

  EXPECT_TRUE(Is(firstErr, ErrorKind::DeadlineExceeded)) << firstErr.Text();
  EXPECT_THAT(firstErr.Text(), StartsWith("sending crash reports failed: POST " + endpoint() + ": "));
  EXPECT_THAT(idsIn(uploads().at(0).body), ElementsAre("first"));
  EXPECT_EQ(files().size(), 2u);

  // A failure after a capture is only logged.
  fake.Inject("POST", kCrashPath, Injection::Answer(500, "down").Times(1));
  // This capture makes the second request, which gets the 500, so the third file joins the two
  // already waiting.
  h->CaptureCrashWithTrace("third", "s");
  EXPECT_TRUE(logged("DEBUG", fmt::format("failed delivering crash logs: POST {} backend returned status 500", endpoint())));
  EXPECT_EQ(files().size(), 3u);

  // The next attempt sends all of them at once.
  ASSERT_FALSE(h->trySendingCrashReports());
  auto sent = uploads();
  // The three requests are the delayed one, the refused one and the accepted one; the last carries
  // all three events.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(Json::parse(sent[2].body)["events"].size(), 3u);
  EXPECT_THAT(files(), IsEmpty());
}

TEST_F(CrashHandlerTest, ConcurrentCapturesAllReachTheService) {
  auto h = newHandler(endpoint());
  ASSERT_TRUE(h);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&, i] { h->CaptureCrashWithTrace(fmt::format("crash {}", i), ""); });
  }
  for (auto& t : threads) t.join();
  // Captures that meet a running upload leave their file behind, so one more attempt with no
  // competitor is needed to empty the folder.
  ASSERT_FALSE(h->trySendingCrashReports());  // whatever a skipped attempt left behind
  EXPECT_THAT(files(), IsEmpty());
  std::set<std::string> messages;
  for (const auto& text : fake.WithState([](auto& s) { return s.crashes.events; })) {
    messages.insert(Json::parse(text)["message"].get<std::string>());
  }
  // The texts "crash 0" to "crash 7" differ, so eight entries in the set mean that no capture was
  // lost.
  EXPECT_EQ(messages.size(), 8u);
}

TEST_F(CrashHandlerTest, NothingIsSentWithoutEndpointOrWhenSwitchedOff) {
  auto h = newHandler("");
  ASSERT_TRUE(h);
  h->CaptureCrashWithTrace("kept", "");
  EXPECT_TRUE(logged("DEBUG", "not sending crash logs due to missing endpoint"));
  EXPECT_EQ(files().size(), 1u);

  h->SetEndpoint(endpoint());
  // An endpoint is set by now, so the switch alone holds the upload back.
  h->SendCrashLogs = false;
  EXPECT_FALSE(h->trySendingCrashReports());
  EXPECT_TRUE(logged("DEBUG", "not sending crash logs due to config"));
  EXPECT_EQ(files().size(), 1u);
  EXPECT_THAT(uploads(), IsEmpty());

  h->SendCrashLogs = true;
  // Neither setter sends anything by itself; the file kept since the first capture goes out with
  // this explicit attempt.
  EXPECT_FALSE(h->trySendingCrashReports());
  EXPECT_EQ(uploads().size(), 1u);
  EXPECT_THAT(files(), IsEmpty());
}

TEST_F(CrashHandlerTest, OnlyAnUncreatableFolderStopsConstruction) {
  fs::create_directories(root / "cache");
  std::ofstream(root / "cache" / "file") << "x";
  // The path runs through a regular file, so mkdir fails whatever rights the test has.
  const std::string bad = (root / "cache" / "file" / "crash_logs").string();
  auto h = NewCrashHandler(bad, endpoint(), "v", "d");
  ASSERT_FALSE(h);
  EXPECT_THAT(h.error().Text(), StartsWith("could not create crash logs directory " + bad + ": mkdir "));

  // An endpoint that cannot be reached is no reason to fail.
  EXPECT_TRUE(NewCrashHandler(dir, "http://127.0.0.1:1/api/v1/crash", "v", "d"));
}

TEST_F(CrashHandlerTest, FailedWriteIsLoggedAndOnCrashStillRuns) {
  auto h = newHandler(endpoint());
  ASSERT_TRUE(h);
  int calls = 0;
  h->SetOnCrash([&] { calls++; });
  h->CaptureCrashWithTrace("one", "");
  EXPECT_EQ(calls, 1);

  // PersistCrashLog does not create the folder again, so opening the file fails from here on.
  fs::remove_all(dir);
  Error err = h->PersistCrashLog(eventAt("e", 1000));
  const std::string path = (fs::path(dir) / "1000_e.log").string();
  // The path appears twice, once from the handler's own message and once from the cause.
  EXPECT_EQ(err.Text(), fmt::format("failed to create new crash log {}: open {}: No such file or directory", path, path));
  // The kind of the cause has to survive the added text, so that callers can still test for it.
  EXPECT_TRUE(Is(err, ErrorKind::NotExist));

  // With the folder gone, the upload step finds nothing pending and the failed write is what gets
  // logged; the callback runs all the same.
  h->CaptureCrashWithTrace("two", "");
  EXPECT_TRUE(logged("ERROR", "failed to create new crash log " + dir));
  EXPECT_EQ(calls, 2);
}

TEST_F(CrashHandlerTest, ClearRemovesEveryEntry) {
  auto h = newHandler("");
  ASSERT_TRUE(h);
  h->CaptureCrashWithTrace("one", "");
  // This name does not follow the crash log pattern, which shows that Clear goes by folder and not
  // by name.
  std::ofstream(fs::path(dir) / "other") << "x";
  h->Clear();
  EXPECT_THAT(files(), IsEmpty());
}

// Refused before anything is sent: no server is needed, and none is reached.
TEST(CrashUploadTest, RefusesAddressesTheTransportDoesNotSpeakTo) {
  // An address that cannot be read fails while the request is created, one with a refused scheme
  // or host while it is sent. The second case also expects the query string to be left out of the
  // error text.
  struct Case {
    std::string url;
    std::string error;
  } cases[] = {
      {"not an address", "creating request failed: invalid address"},
      {"http://crash.example.com/api/v1/crash?token=secret",
       "sending crash reports failed: POST http://crash.example.com/api/v1/crash: plain http is only allowed to the "
       "local machine"},
      {"ftp://127.0.0.1/api/v1/crash", "sending crash reports failed: POST ftp://127.0.0.1/api/v1/crash: unsupported "
                                       "protocol scheme \"ftp\""},
  };
  for (const auto& c : cases) {
    auto status = PostCrashReports(c.url, "{}", std::chrono::seconds(2));
    ASSERT_FALSE(status) << c.url;
    EXPECT_EQ(status.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace orvanta::crash
