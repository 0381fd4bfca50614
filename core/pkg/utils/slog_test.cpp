/*
 * Tests the logger from two sides. Text output is compared byte for byte by giving hand-built
 * records with a fixed time straight to the text handler, while level checks, copying and
 * redaction are tested through Logger, with a handler that stores records or a writer that keeps
 * lines in memory. The expected times rely on the Berlin time zone being set for the process,
 * except where a test switches it.
 */
#include "utils/slog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>

#include "utils/process_testing.h"
#include "utils/slog_testing.h"

namespace orvanta {
namespace {

using namespace std::chrono_literals;
using process_testing::ScopedDefaultLogger;
using process_testing::ScopedRedactor;
using process_testing::ScopedTZ;

using bufferWriter = slog_testing::MemoryWriter;

// Keeps owned copies of the records it receives.
struct captured {
  slog::Level level;
  std::string message;
  std::vector<slog::Attr> attrs;
};

// Handlers derived through WithAttrs share out_, so records logged through a child logger show up
// in Records() of the handler the test created.
class recordingHandler final : public slog::Handler {
 public:
  explicit recordingHandler(slog::Level min, std::shared_ptr<std::vector<captured>> out = nullptr,
                            std::vector<slog::Attr> pre = {})
      : min_(min), out_(out ? out : std::make_shared<std::vector<captured>>()), pre_(std::move(pre)) {}
  bool Enabled(slog::Level l) const override { return l >= min_; }
  Error Handle(const slog::Record& r) const override {
    // Starting from pre_ puts the attributes given to With ahead of the record's own, the order
    // the Handler interface asks for.
    captured c{r.level, std::string(r.message), pre_};
    // The record's strings are borrowed from the log call and may be gone once Handle returns, so
    // they are copied.
    for (const auto& a : r.attrs) c.attrs.push_back(a.Own());
    out_->push_back(std::move(c));
    return {};
  }
  std::shared_ptr<const slog::Handler> WithAttrs(std::span<const slog::Attr> attrs) const override {
    auto pre = pre_;
    // Stores the attributes without calling Own, because Logger has already made owned copies.
    // WithCopiesWhatItKeeps depends on this: a copy made here would hide a missing one in Logger.
    pre.insert(pre.end(), attrs.begin(), attrs.end());
    return std::make_shared<recordingHandler>(min_, out_, std::move(pre));
  }
  std::shared_ptr<const slog::Handler> WithGroup(std::string_view) const override { return shared_from_this(); }
  const std::vector<captured>& Records() const { return *out_; }

 private:
  slog::Level min_;
  std::shared_ptr<std::vector<captured>> out_;
  std::vector<slog::Attr> pre_;
};

// Joins attributes as "k=v" with the default text form, so nothing is quoted and a group appears
// as "g=[k=v]".
std::string attrsText(const std::vector<slog::Attr>& attrs) {
  std::string out;
  for (const auto& a : attrs) {
    if (!out.empty()) out += ' ';
    out += a.Key();
    out += '=';
    a.value.AppendText(out);
  }
  return out;
}

// 2026-01-02 03:04:05.006999 in Berlin (TZ is pinned for the tests).
Time fixedTime() { return Time::DateLocal(2026, 1, 2, 3, 4, 5, 6'999'999); }

struct textFixture {
  std::shared_ptr<bufferWriter> writer = std::make_shared<bufferWriter>();
  std::shared_ptr<const slog::Handler> handler =
      slog::NewTextHandler(writer, {slog::FixedLevel(slog::LevelDebug)});

  // Calls Handle directly, which skips the level test and the redactor and lets the caller choose
  // the time instead of the current one.
  std::string Line(const std::shared_ptr<const slog::Handler>& h, slog::Level level, std::string_view msg,
                   const std::vector<slog::Attr>& attrs, Time t = fixedTime()) {
    writer->Clear();
    (void)h->Handle(slog::Record{t, level, msg, attrs});
    auto lines = writer->Lines();
    // Any count other than one returns a placeholder, so the caller's comparison fails and shows
    // how many lines there were.
    return lines.size() == 1 ? lines[0] : "<" + std::to_string(lines.size()) + " lines>";
  }
};

TEST(SlogTest, LevelText) {
  // Includes values just below a named level (-1, 7), which still count up from the level beneath,
  // and one far under DEBUG.
  const std::pair<slog::Level, std::string> cases[] = {
      {-4, "DEBUG"}, {0, "INFO"},    {4, "WARN"},     {8, "ERROR"},   {-6, "DEBUG-2"}, {-3, "DEBUG+1"},
      {-1, "DEBUG+3"}, {2, "INFO+2"}, {5, "WARN+1"}, {16, "ERROR+8"}, {7, "WARN+3"},   {-100, "DEBUG-96"},
  };
  for (const auto& [level, want] : cases) EXPECT_EQ(slog::LevelString(level), want) << level;
}

TEST(SlogTest, TextLinesAreByteExact) {
  textFixture f;
  // The fixed time has 6.999999 ms, so ".006" also shows that milliseconds are truncated and not
  // rounded.
  const std::string t = "time=2026-01-02T03:04:05.006+01:00 ";
  struct Case {
    slog::Level level;
    std::string msg;
    std::vector<slog::Attr> attrs;
    std::string want;  // after the time field
  };
  // Some values sit on a boundary: 100000 and 0.0001 are the last powers of ten in plain form,
  // while 1e6 and 1e-5 already use an exponent. 0.1 + 0.2 needs 17 digits to read back, and
  // negative zero keeps its sign.
  const Case cases[] = {
      {slog::LevelInfo, "hello", {}, "level=INFO msg=hello\n"},
      {5, "hello world", {slog::Int("n", 1)}, "level=WARN+1 msg=\"hello world\" n=1\n"},
      {16, "crash", {}, "level=ERROR+8 msg=crash\n"},
      {-6, "", {}, "level=DEBUG-2 msg=\"\"\n"},
      {slog::LevelWarn, "m", {slog::String("b", "2"), slog::String("a", "1"), slog::String("c", "3")},
       "level=WARN msg=m b=2 a=1 c=3\n"},
      // Quoting: empty, space, '=', quote, controls, DEL, invalid UTF-8, non-printable, Unicode space.
      {0, "m",
       {slog::String("empty", ""), slog::String("sp", "a b"), slog::String("eq", "a=b"),
        slog::String("q", "say \"hi\""), slog::String("nl", "a\nb\tc"), slog::String("del", "a\x7f"),
        slog::String("bad", "a\xff"), slog::String("zw", "a\u200b"), slog::String("nbsp", "a\u00a0b")},
       "level=INFO msg=m empty=\"\" sp=\"a b\" eq=\"a=b\" q=\"say \\\"hi\\\"\" nl=\"a\\nb\\tc\" "
       "del=\"a\\x7f\" bad=\"a\\xff\" zw=\"a\\u200b\" nbsp=\"a\\u00a0b\"\n"},
      // Not quoted: backslash alone, printable non-ASCII, punctuation.
      {0, "⏱️ ✅ finished",
       {slog::String("path", "C:\\x\\y"), slog::String("name", "café⏱️"), slog::String("u", "https://a/b?c#d")},
       "level=INFO msg=\"⏱️ ✅ finished\" path=C:\\x\\y name=café⏱️ u=https://a/b?c#d\n"},
      // Quoted keys.
      {0, "m", {slog::String("a key", "v"), slog::String("", "v")}, "level=INFO msg=m \"a key\"=v \"\"=v\n"},
      // Kinds.
      {0, "m",
       {slog::Int64("i", -7), slog::Uint64("u", std::numeric_limits<uint64_t>::max()), slog::Bool("b", false),
        slog::Duration("d", 350123400ns), slog::Duration("z", 0ns), slog::Err(Error("boom: it failed")),
        slog::Err("e2", Error()), slog::Time("at", Time::Date(2024, 5, 1, 10, 0, 0, 500'000'000, 7200)),
        slog::Time("utc", Time::Date(2024, 5, 1, 10, 0, 0, 0, 0))},
       "level=INFO msg=m i=-7 u=18446744073709551615 b=false d=350.1234ms z=0s err=\"boom: it failed\" "
       "e2=<nil> at=2024-05-01T10:00:00.500+02:00 utc=2024-05-01T10:00:00.000Z\n"},
      {0, "m",
       {slog::Float64("a", 1.5), slog::Float64("b", 1e6), slog::Float64("c", 100000), slog::Float64("d", 1e-5),
        slog::Float64("e", 0.0001), slog::Float64("f", 1234567.0), slog::Float64("g", -0.0),
        slog::Float64("h", std::nan("")), slog::Float64("i", -INFINITY), slog::Float64("j", 1e21),
        slog::Float64("k", 0.1 + 0.2)},
       "level=INFO msg=m a=1.5 b=1e+06 c=100000 d=1e-05 e=0.0001 f=1.234567e+06 g=-0 h=NaN i=-Inf j=1e+21 "
       "k=0.30000000000000004\n"},
      // Groups: nested keys, empty group left out, empty-key group inlined.
      {0, "m",
       {slog::Group("req", slog::String("method", "GET"), slog::Group("h", slog::Int("n", 2))),
        slog::Group("none", std::vector<slog::Attr>{}), slog::Group("", slog::Int("inline", 1)),
        slog::String("after", "x")},
       "level=INFO msg=m req.method=GET req.h.n=2 inline=1 after=x\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.Line(f.handler, c.level, c.msg, c.attrs), t + c.want) << c.want;
}

TEST(SlogTest, TimeFieldIsLocalWithMillisecondsAndOffset) {
  textFixture f;
  // Summer time in Berlin; an instant given in another offset is shown in local time.
  EXPECT_EQ(f.Line(f.handler, 0, "m", {}, Time::Date(2026, 7, 1, 10, 0, 0, 999'999'999, 0)),
            "time=2026-07-01T12:00:00.999+02:00 level=INFO msg=m\n");
  // The zero time writes no time field.
  EXPECT_EQ(f.Line(f.handler, 0, "m", {}, Time()), "level=INFO msg=m\n");

  std::string utcLine;
  {
    // The handler converts to local time while formatting, so the line has to be built inside this
    // scope; the comparison can wait until after it.
    ScopedTZ utc("UTC");
    utcLine = f.Line(f.handler, 0, "m", {}, Time::Unix(1767323045, 6'000'000));
  }
  EXPECT_EQ(utcLine, "time=2026-01-02T03:04:05.006Z level=INFO msg=m\n");
}

TEST(SlogTest, WithAttrsAndGroupsKeepOrder) {
  textFixture f;
  // "logger" is added before any group is open and gets no prefix, "pass" gets "sync.", and the
  // empty group name changes nothing, so "up" nests directly under "sync".
  auto h = f.handler->WithAttrs(std::vector<slog::Attr>{slog::String("logger", "desktop")})
               ->WithGroup("sync")
               ->WithAttrs(std::vector<slog::Attr>{slog::Int("pass", 3)})
               ->WithGroup("")
               ->WithGroup("up");
  EXPECT_EQ(f.Line(h, slog::LevelWarn, "m", {slog::String("k", "v"), slog::Group("g", slog::Int("n", 1))}),
            "time=2026-01-02T03:04:05.006+01:00 level=WARN msg=m logger=desktop sync.pass=3 sync.up.k=v "
            "sync.up.g.n=1\n");
  // The parent is unchanged.
  EXPECT_EQ(f.Line(f.handler, 0, "m", {}), "time=2026-01-02T03:04:05.006+01:00 level=INFO msg=m\n");
}

TEST(SlogTest, LoggerChecksLevelBeforeHandling) {
  // With the threshold at WARN, the Debug and Info calls below are dropped and three records
  // remain.
  auto h = std::make_shared<recordingHandler>(slog::LevelWarn);
  slog::Logger log(h);
  EXPECT_FALSE(log.Enabled(slog::LevelInfo));
  EXPECT_TRUE(log.Enabled(slog::LevelWarn));
  log.Debug("d", slog::Int("n", 1));
  log.Info("i");
  log.Warn("w", slog::Int("n", 2));
  log.Error("e");
  log.Log(16, "crash");
  ASSERT_EQ(h->Records().size(), 3u);
  EXPECT_EQ(h->Records()[0].level, slog::LevelWarn);
  EXPECT_EQ(h->Records()[0].message, "w");
  EXPECT_EQ(attrsText(h->Records()[0].attrs), "n=2");
  EXPECT_EQ(h->Records()[1].level, slog::LevelError);
  EXPECT_EQ(h->Records()[2].level, 16);

  // A logger without a back end writes nothing and says so.
  slog::Logger none;
  EXPECT_FALSE(none.Enabled(slog::LevelError));
  none.Error("dropped");
  // With on a logger that has no handler returns an equally empty logger instead of dereferencing
  // null.
  EXPECT_FALSE(none.With(slog::Int("a", 1)).Enabled(slog::LevelError));
}

TEST(SlogTest, WithCopiesWhatItKeeps) {
  auto h = std::make_shared<recordingHandler>(slog::LevelDebug);
  slog::Logger log(h);
  slog::Logger child;
  {
    std::string name(100, 'x');
    // Passing a view makes the attribute borrow the buffer, while the key, a temporary string, is
    // moved in and owned. Both ways of holding text are covered, and the group checks that nested
    // members are copied too.
    std::string_view view = name;
    child = log.With(slog::String(std::string("owner") + "-key", view), slog::Group("g", slog::String("k", view)));
    name.assign(100, 'y');  // the child must not see the caller's buffer
  }
  // Runs after name has been destroyed, so the child can only print the right text from its own
  // copies. The record's attribute comes last, after those given to With.
  child.Info("m", slog::String("own", std::string(50, 'z')));
  ASSERT_EQ(h->Records().size(), 1u);
  EXPECT_EQ(attrsText(h->Records()[0].attrs),
            "owner-key=" + std::string(100, 'x') + " g=[k=" + std::string(100, 'x') + "] own=" + std::string(50, 'z'));
}

// Replaces a message containing "secret" and the value of a "password" attribute; returning
// nothing for the rest exercises the path where the original is kept.
class upperRedactor final : public slog::Redactor {
 public:
  std::optional<std::string> RedactMessage(std::string_view m) const override {
    if (m.find("secret") == std::string_view::npos) return std::nullopt;
    return std::string("redacted message");
  }
  std::optional<slog::Attr> RedactAttr(const slog::Attr& a) const override {
    if (a.Key() == "password") return slog::String(a.key, "redacted");
    return std::nullopt;
  }
};

TEST(SlogTest, RedactorSeesEveryRecordAndWithAttrs) {
  // The redactor is installed as a bare pointer and is not owned, so the object must outlive every
  // log call that may use it; static storage ensures that.
  static const upperRedactor redactor;
  ScopedRedactor restore(&redactor);
  auto w = std::make_shared<bufferWriter>();
  slog::Logger log(slog::NewTextHandler(w, {slog::FixedLevel(slog::LevelDebug)}));
  // The first password is redacted while the child logger is made, the second when the record is
  // emitted. The unchanged "user" and "n" beside them check that replacing one attribute leaves
  // its neighbours and the order intact.
  log.With(slog::String("password", "p1"), slog::String("user", "ann"))
      .Info("the secret is out", slog::String("password", "p2"), slog::Int("n", 1));
  log.Info("plain", slog::String("user", "bob"));
  // With the redactor removed, the next call must come through unaltered, although it holds both a
  // trigger word and a password.
  slog::SetRedactor(nullptr);
  log.Info("secret", slog::String("password", "p3"));

  auto lines = w->Lines();
  ASSERT_EQ(lines.size(), 3u);
  // Logger stamps records with the current time, so the time field is cut off before comparing;
  // the + 1 also drops the space before "level=".
  auto tail = [](const std::string& l) { return l.substr(l.find(" level=") + 1); };
  EXPECT_EQ(tail(lines[0]), "level=INFO msg=\"redacted message\" password=redacted user=ann password=redacted n=1\n");
  EXPECT_EQ(tail(lines[1]), "level=INFO msg=plain user=bob\n");
  EXPECT_EQ(tail(lines[2]), "level=INFO msg=secret password=p3\n");
}

TEST(SlogTest, DefaultLoggerIsReplaceable) {
  slog::Logger old = slog::Default();
  ASSERT_TRUE(old.GetHandler() != nullptr);
  EXPECT_TRUE(old.Enabled(slog::LevelInfo));
  // Expects the initial default with its INFO threshold, so this relies on no replacement being in
  // force when the test starts.
  EXPECT_FALSE(old.Enabled(slog::LevelDebug));

  auto w = std::make_shared<bufferWriter>();
  {
    // Declared before the threads, so it is destroyed after them: each jthread joins in its
    // destructor, and all the logging ends before this scope does.
    ScopedDefaultLogger replaced(slog::Logger(slog::NewTextHandler(w)));
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; i++) {
      threads.emplace_back([i] {
        for (int j = 0; j < 50; j++) slog::Default().Info("line", slog::Int("t", i), slog::Int("j", j));
      });
    }
  }
  EXPECT_EQ(slog::Default().GetHandler(), old.GetHandler());
  auto lines = w->Lines();
  // 4 threads times 50 calls. The loop below then checks each entry for its own ending and prefix.
  EXPECT_EQ(lines.size(), 200u);
  for (const auto& l : lines) EXPECT_TRUE(l.ends_with("\n") && l.find(" level=INFO msg=line t=") != std::string::npos) << l;
}

TEST(SlogTest, QuotingRule) {
  // The less obvious entries: a backslash alone needs no quotes, the bytes EF BF BD are a valid
  // U+FFFD and stay plain while a lone FF does not, and JSON text is quoted for its double quotes,
  // not its braces or brackets.
  const std::pair<std::string, bool> cases[] = {
      {"", true},        {"plain", false},   {"a b", true},          {"a=b", true},     {"a\"b", true},
      {"a\\b", false},   {"a\x01", true},    {"a\x7f", true},        {"\xff", true},    {"\u00e9t\u00e9", false},
      {"a\u2003b", true}, {"\u200b", true},  {"\xef\xbf\xbd", false}, {"{\"k\":1}", true}, {"[1,2]", false},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(slog::NeedsQuoting(s), want) << s;
}

}  // namespace
}  // namespace orvanta
