// The process-wide structured logger.
//
// A `Logger` turns a call such as
//
//   log.Warn("upload failed", slog::String("name", name), slog::Int64("size", n), slog::Err(err));
//
// into a `Record` (time, level, message, ordered attributes) and hands it to its `Handler`, the
// replaceable back end with four operations: Enabled, Handle, WithAttrs and WithGroup. The text
// back end (NewTextHandler) writes one line per record:
//
//   time=2026-01-02T03:04:05.006+01:00 level=WARN msg="upload failed" name=a.jpg size=12 err="..."
//
// Levels are signed integers; any integer is a valid level. A call below the back end's threshold
// returns after one Enabled test and allocates nothing: attributes borrow their strings (string
// views, literals and lvalue strings are referenced, strings passed as rvalues are moved in), so
// build them in the log call itself. Logger::With copies what it keeps.
//
// When a Redactor is installed (SetRedactor), every record's message and attributes, and the
// attributes given to With, pass through it before any back end sees them.
//
// Loggers are cheap values (one shared pointer) and all operations are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "utils/error.h"
#include "utils/time.h"

namespace orvanta::slog {

using Level = int;
inline constexpr Level LevelDebug = -4;
inline constexpr Level LevelInfo = 0;
inline constexpr Level LevelWarn = 4;
inline constexpr Level LevelError = 8;

// "DEBUG", "INFO", "WARN" or "ERROR"; any other level is the nearest named level below it with the
// signed difference: -6 "DEBUG-2", 2 "INFO+2", 5 "WARN+1", 16 "ERROR+8".
std::string LevelString(Level level);

// A string that is either borrowed (valid only as long as what it views) or owned.
class Str {
 public:
  Str() = default;
  Str(std::string_view s) : v_(s) {}                   // NOLINT: implicit by design
  Str(const char* s) : v_(std::string_view(s)) {}      // NOLINT
  Str(const std::string& s) : v_(std::string_view(s)) {}  // NOLINT
  Str(std::string&& s) : v_(std::move(s)) {}           // NOLINT

  std::string_view View() const {
    return v_.index() == 0 ? std::get<0>(v_) : std::string_view(std::get<1>(v_));
  }
  bool Owned() const { return v_.index() == 1; }
  Str Own() const { return Owned() ? *this : Str(std::string(View())); }

 private:
  std::variant<std::string_view, std::string> v_;
};

struct Attr;

enum class Kind { String, Int64, Uint64, Float64, Bool, Duration, Time, Error, Group };

class Value {
 public:
  Value() = default;  // the empty string
  explicit Value(Str s) : v_(std::move(s)) {}
  explicit Value(int64_t i) : v_(i) {}
  explicit Value(uint64_t u) : v_(u) {}
  explicit Value(double f) : v_(f) {}
  explicit Value(bool b) : v_(b) {}
  explicit Value(std::chrono::nanoseconds d) : v_(d) {}
  explicit Value(const orvanta::Time& t) : v_(t) {}
  explicit Value(const orvanta::Error& e) : v_(e) {}
  explicit Value(std::vector<Attr> group);

  Kind GetKind() const { return static_cast<Kind>(v_.index()); }

  // Accessors for the value's kind; asking for another kind is a broken invariant.
  std::string_view GetString() const { return std::get<0>(v_).View(); }
  int64_t GetInt64() const { return std::get<1>(v_); }
  uint64_t GetUint64() const { return std::get<2>(v_); }
  double GetFloat64() const { return std::get<3>(v_); }
  bool GetBool() const { return std::get<4>(v_); }
  std::chrono::nanoseconds GetDuration() const { return std::get<5>(v_); }
  const orvanta::Time& GetTime() const { return std::get<6>(v_); }
  const orvanta::Error& GetError() const { return std::get<7>(v_); }
  std::span<const Attr> GetGroup() const;

  // The default text form: strings as they are, decimal integers, the shortest float that reads
  // back, true/false, Go duration text ("1.5s"), RFC 3339 with milliseconds in the time's own
  // offset, the error's text ("<nil>" when empty), and a group as "[k=v k2=v2]" (unquoted).
  void AppendText(std::string& out) const;
  std::string ToText() const;

  // A copy that owns every string it holds, groups included.
  Value Own() const;

 private:
  std::variant<Str, int64_t, uint64_t, double, bool, std::chrono::nanoseconds, orvanta::Time,
               orvanta::Error, std::shared_ptr<const std::vector<Attr>>>
      v_;
};

struct Attr {
  Str key;
  Value value;

  std::string_view Key() const { return key.View(); }
  Attr Own() const { return Attr{key.Own(), value.Own()}; }
};

inline Attr String(Str key, Str value) { return Attr{std::move(key), Value(std::move(value))}; }
inline Attr Int64(Str key, int64_t v) { return Attr{std::move(key), Value(v)}; }
inline Attr Int(Str key, int64_t v) { return Attr{std::move(key), Value(v)}; }
inline Attr Uint64(Str key, uint64_t v) { return Attr{std::move(key), Value(v)}; }
inline Attr Float64(Str key, double v) { return Attr{std::move(key), Value(v)}; }
inline Attr Bool(Str key, bool v) { return Attr{std::move(key), Value(v)}; }
inline Attr Duration(Str key, std::chrono::nanoseconds v) { return Attr{std::move(key), Value(v)}; }
inline Attr Time(Str key, const orvanta::Time& t) { return Attr{std::move(key), Value(t)}; }
// An error attribute under "err" (its text is written; an empty error as "<nil>").
inline Attr Err(const orvanta::Error& e) { return Attr{Str("err"), Value(e)}; }
inline Attr Err(Str key, const orvanta::Error& e) { return Attr{std::move(key), Value(e)}; }
// A group: the text back end writes its members as "key.member=value"; an empty group is left
// out, a group with an empty key is written inline. Building a group allocates.
inline Attr Group(Str key, std::vector<Attr> members) { return Attr{std::move(key), Value(std::move(members))}; }
template <class... A>
Attr Group(Str key, A&&... members) {
  std::vector<Attr> v;
  v.reserve(sizeof...(A));
  (v.push_back(Attr(std::forward<A>(members))), ...);
  return Group(std::move(key), std::move(v));
}

// One log event. Its message and attributes are borrowed from the call that made it: a back end
// that keeps anything past Handle must copy it (Attr::Own).
struct Record {
  orvanta::Time time;  // the zero time: no time field is written
  Level level = LevelInfo;
  std::string_view message;
  std::span<const Attr> attrs;
};

// A back end. Instances are immutable and shared; every operation may be called from any thread.
class Handler : public std::enable_shared_from_this<Handler> {
 public:
  virtual ~Handler() = default;
  // Whether a record of this level would be handled; the logger asks before building a record.
  virtual bool Enabled(Level level) const = 0;
  // Handles one record the logger found enabled. The logger ignores the result.
  virtual Error Handle(const Record& record) const = 0;
  // A back end that adds `attrs` (owned) to every record, after those it already adds.
  virtual std::shared_ptr<const Handler> WithAttrs(std::span<const Attr> attrs) const = 0;
  // A back end that puts later attributes into the group `name`.
  virtual std::shared_ptr<const Handler> WithGroup(std::string_view name) const = 0;
};

// A threshold that back ends read on every call.
class Leveler {
 public:
  virtual ~Leveler() = default;
  virtual slog::Level Level() const = 0;
};

// A fixed threshold.
std::shared_ptr<const Leveler> FixedLevel(Level level);

// A process-wide pass that removes secrets from records before any back end sees them.
// Implementations must be thread-safe and outlive every log call.
class Redactor {
 public:
  virtual ~Redactor() = default;
  // The message without secrets, or nothing when it may stay as it is.
  virtual std::optional<std::string> RedactMessage(std::string_view message) const = 0;
  // The attribute without secrets (groups included), or nothing when it may stay as it is.
  virtual std::optional<Attr> RedactAttr(const Attr& attr) const = 0;
};

// Installs the process-wide redactor (nullptr removes it). The object is not owned.
void SetRedactor(const Redactor* redactor);
const Redactor* GetRedactor();

class Logger {
 public:
  // A logger without a back end: nothing is enabled, nothing is written.
  Logger() = default;
  explicit Logger(std::shared_ptr<const Handler> handler) : handler_(std::move(handler)) {}

  const std::shared_ptr<const Handler>& GetHandler() const { return handler_; }

  bool Enabled(Level level) const { return handler_ && handler_->Enabled(level); }

  template <class... A>
  void Log(Level level, std::string_view msg, A&&... attrs) const {
    if (!Enabled(level)) return;
    if constexpr (sizeof...(A) == 0) {
      emit(level, msg, {});
    } else {
      const Attr list[] = {Attr(std::forward<A>(attrs))...};
      emit(level, msg, list);
    }
  }
  template <class... A>
  void Debug(std::string_view msg, A&&... attrs) const { Log(LevelDebug, msg, std::forward<A>(attrs)...); }
  template <class... A>
  void Info(std::string_view msg, A&&... attrs) const { Log(LevelInfo, msg, std::forward<A>(attrs)...); }
  template <class... A>
  void Warn(std::string_view msg, A&&... attrs) const { Log(LevelWarn, msg, std::forward<A>(attrs)...); }
  template <class... A>
  void Error(std::string_view msg, A&&... attrs) const { Log(LevelError, msg, std::forward<A>(attrs)...); }

  // Logs with attributes already in a list.
  void LogAttrs(Level level, std::string_view msg, std::span<const Attr> attrs) const {
    if (Enabled(level)) emit(level, msg, attrs);
  }

  // A logger whose records all carry these attributes (copied) before their own.
  template <class... A>
  Logger With(A&&... attrs) const {
    if constexpr (sizeof...(A) == 0) {
      return *this;
    } else {
      const Attr list[] = {Attr(std::forward<A>(attrs))...};
      return withAttrs(list);
    }
  }
  Logger WithAttrs(std::span<const Attr> attrs) const { return withAttrs(attrs); }
  // A logger whose later attributes go into the group `name` (an empty name changes nothing).
  Logger WithGroup(std::string_view name) const;

 private:
  void emit(Level level, std::string_view msg, std::span<const Attr> attrs) const;
  Logger withAttrs(std::span<const Attr> attrs) const;

  std::shared_ptr<const Handler> handler_;
};

// The process's default logger. Until SetDefault it is a text back end on standard error at INFO.
Logger Default();
void SetDefault(Logger logger);

// Where the text back end writes. Write receives one whole line (ending in a line feed) per call
// and must be safe to call from several threads at once.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::string_view line) = 0;
};

std::shared_ptr<Writer> StderrWriter();
std::shared_ptr<Writer> StdoutWriter();

struct TextHandlerOptions {
  std::shared_ptr<const Leveler> level;  // the threshold; INFO when empty
};

// The text line back end: "time=" (local time, milliseconds, "Z" or "±hh:mm"), "level=", "msg=",
// then key=value per attribute, groups as "group.key". A key, message or value is quoted with Go
// escapes when it is empty or holds a space, "=", a quote, a control character, DEL, invalid
// UTF-8, a non-printable character or Unicode white space. A failed write loses that line only.
std::shared_ptr<const Handler> NewTextHandler(std::shared_ptr<Writer> writer, TextHandlerOptions options = {});

// Appends `s` as the text back end writes a key, message or value (quoted when needed).
void AppendTextValue(std::string& out, std::string_view s);
bool NeedsQuoting(std::string_view s);

}  // namespace orvanta::slog
