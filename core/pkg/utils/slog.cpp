/*
 * Carries a log call from Logger to a line on a file descriptor. Logger passes the message and
 * attributes through the installed redactor and gives the record to its handler; the text handler
 * formats it into one string and hands that to a writer in a single call. Handlers are never
 * changed after construction: adding attributes or a group builds a new one that shares the writer
 * and the threshold. The redactor pointer and the default handler are process-wide and held in
 * atomics, so they can be replaced while other threads log.
 */
#include "utils/slog.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>

#include "utils/text.h"

namespace orvanta::slog {

// The first branch has no lower bound, so levels under DEBUG get a negative difference (-100
// becomes "DEBUG-96"); in the other branches the difference is zero or positive.
std::string LevelString(Level level) {
  auto named = [](std::string_view base, Level diff) {
    return diff == 0 ? std::string(base) : fmt::format("{}{:+d}", base, diff);
  };
  if (level < LevelInfo) return named("DEBUG", level - LevelDebug);
  if (level < LevelWarn) return named("INFO", level - LevelInfo);
  if (level < LevelError) return named("WARN", level - LevelWarn);
  return named("ERROR", level - LevelError);
}

// ---- values ----

Value::Value(std::vector<Attr> group) : v_(std::make_shared<const std::vector<Attr>>(std::move(group))) {}

// Index 8 is the group alternative, matching Kind::Group. A null pointer reads as an empty group.
// The span borrows from the shared vector, so it must not outlive the values that hold it.
std::span<const Attr> Value::GetGroup() const {
  const auto& g = std::get<8>(v_);
  return g ? std::span<const Attr>(*g) : std::span<const Attr>();
}

namespace {

// The shortest text that reads back, as Go's 'g' form writes it: exponent form below 1e-4 and from
// 1e6 on ("1e+06", "0.001", "1.5", "NaN", "+Inf").
void appendFloat(std::string& out, double f) {
  if (std::isnan(f)) {
    out += "NaN";
    return;
  }
  if (std::isinf(f)) {
    out += f > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  // Without a precision argument to_chars yields the shortest digits that read back exactly. The
  // code below splits them into digits and exponent and lays them out again.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  (void)ec;  // 64 bytes always suffice
  std::string_view sci(buf, size_t(end - buf));
  size_t e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  int exp = 0;
  // from_chars accepts a leading '-' but not a '+', so a plus sign is skipped by hand.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.remove_prefix(1);
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  if (neg) out += '-';
  // 1234567 has the digits "1234567" and exponent 6, and becomes "1.234567e+06". The exponent is
  // padded to at least two digits.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    return;
  }
  // 0.001 has the digit "1" and exponent -3, so two zeros go between the point and the digit.
  if (exp < 0) {
    out += "0.";
    out.append(size_t(-exp - 1), '0');
    out += digits;
    return;
  }
  // The integer part has exp + 1 digits. 100000 has the single digit "1" and exponent 5, so five
  // zeros are appended; 1.5 has the digits "15" and exponent 0, so the point goes after the first.
  size_t intLen = size_t(exp) + 1;
  if (digits.size() <= intLen) {
    out += digits;
    out.append(intLen - digits.size(), '0');
  } else {
    out.append(digits, 0, intLen);
    out += '.';
    out.append(digits, intLen);
  }
}

}  // namespace

void Value::AppendText(std::string& out) const {
  switch (GetKind()) {
    case Kind::String: out += GetString(); break;
    case Kind::Int64: fmt::format_to(std::back_inserter(out), "{}", GetInt64()); break;
    case Kind::Uint64: fmt::format_to(std::back_inserter(out), "{}", GetUint64()); break;
    case Kind::Float64: appendFloat(out, GetFloat64()); break;
    case Kind::Bool: out += GetBool() ? "true" : "false"; break;
    case Kind::Duration: out += DurationString(GetDuration()); break;
    case Kind::Time: out += GetTime().RFC3339Millis(); break;
    case Kind::Error: out += GetError() ? std::string_view(GetError().Text()) : "<nil>"; break;
    // Members are written unquoted and nested groups recurse. The text handler does not use this
    // form for group attributes; it flattens them into dotted keys.
    case Kind::Group: {
      out += '[';
      bool first = true;
      for (const Attr& a : GetGroup()) {
        if (!first) out += ' ';
        first = false;
        out += a.Key();
        out += '=';
        a.value.AppendText(out);
      }
      out += ']';
      break;
    }
  }
}

std::string Value::ToText() const {
  std::string out;
  AppendText(out);
  return out;
}

// Only strings and group members can hold borrowed text, so for the other kinds a plain copy is
// enough. Groups are rebuilt member by member, at every depth.
Value Value::Own() const {
  switch (GetKind()) {
    case Kind::String: return Value(std::get<0>(v_).Own());
    case Kind::Group: {
      std::vector<Attr> members;
      members.reserve(GetGroup().size());
      for (const Attr& a : GetGroup()) members.push_back(a.Own());
      return Value(std::move(members));
    }
    default: return *this;
  }
}

// ---- levels, redaction ----

namespace {

class fixedLeveler final : public Leveler {
 public:
  explicit fixedLeveler(slog::Level l) : level_(l) {}
  slog::Level Level() const override { return level_; }

 private:
  slog::Level level_;
};

std::atomic<const Redactor*> gRedactor{nullptr};

}  // namespace

std::shared_ptr<const Leveler> FixedLevel(Level level) { return std::make_shared<fixedLeveler>(level); }

// The release store pairs with the acquire load in GetRedactor, so a thread that sees the pointer
// also sees the object fully constructed.
void SetRedactor(const Redactor* redactor) { gRedactor.store(redactor, std::memory_order_release); }
const Redactor* GetRedactor() { return gRedactor.load(std::memory_order_acquire); }

// ---- logger ----

void Logger::emit(Level level, std::string_view msg, std::span<const Attr> attrs) const {
  Record r{orvanta::Time::Now(), level, msg, attrs};
  // The record only borrows its text, so these two locals hold the redacted copies and must stay
  // alive until Handle returns.
  std::optional<std::string> redactedMsg;
  std::vector<Attr> redacted;
  if (const Redactor* red = GetRedactor()) {
    redactedMsg = red->RedactMessage(msg);
    if (redactedMsg) r.message = *redactedMsg;
    for (size_t i = 0; i < attrs.size(); i++) {
      std::optional<Attr> a = red->RedactAttr(attrs[i]);
      if (!a) continue;
      // The list is copied at the first changed attribute, whole, so that index i still matches;
      // when nothing changes, the caller's list is used without a copy.
      if (redacted.empty()) redacted.assign(attrs.begin(), attrs.end());
      redacted[i] = std::move(*a);
    }
    if (!redacted.empty()) r.attrs = redacted;
  }
  (void)handler_->Handle(r);
}

// Redaction happens here because the handler may format these attributes at once, and emit later
// passes only the record's own attributes through the redactor. A redactor installed afterwards
// therefore does not reach attributes added earlier.
Logger Logger::withAttrs(std::span<const Attr> attrs) const {
  if (!handler_ || attrs.empty()) return *this;
  const Redactor* red = GetRedactor();
  std::vector<Attr> owned;
  owned.reserve(attrs.size());
  for (const Attr& a : attrs) {
    std::optional<Attr> r = red ? red->RedactAttr(a) : std::nullopt;
    // The redacted attribute may itself borrow strings, so it is copied too.
    owned.push_back(r ? r->Own() : a.Own());
  }
  return Logger(handler_->WithAttrs(owned));
}

Logger Logger::WithGroup(std::string_view name) const {
  if (!handler_ || name.empty()) return *this;
  return Logger(handler_->WithGroup(name));
}

// ---- writers ----

namespace {

// The lock is held across the whole loop, so a line that takes several write calls is not mixed
// with lines from other threads using the same writer. The descriptor is not closed on
// destruction.
class fdWriter final : public Writer {
 public:
  explicit fdWriter(int fd) : fd_(fd) {}
  Error Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    while (!line.empty()) {
      ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Errorf("write: {}", std::strerror(errno));
      }
      // write may accept only part of the line; the loop goes on with the rest.
      line.remove_prefix(size_t(n));
    }
    return {};
  }

 private:
  std::mutex mu_;
  int fd_;
};

}  // namespace

std::shared_ptr<Writer> StderrWriter() {
  // One instance per process means that all users of this stream share one mutex.
  static const auto w = std::make_shared<fdWriter>(STDERR_FILENO);
  return w;
}

std::shared_ptr<Writer> StdoutWriter() {
  static const auto w = std::make_shared<fdWriter>(STDOUT_FILENO);
  return w;
}

// ---- text back end ----

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b <= 0x20 || b == '=' || b == '"' || b == 0x7f) return true;
      i++;
      continue;
    }
    DecodedRune r = DecodeRune(s, i);
    // A correctly encoded U+FFFD decodes to the same rune with size 3, so only size 1 marks
    // invalid UTF-8.
    if ((r.rune == kRuneError && r.size == 1) || IsSpaceRune(r.rune) || !IsPrintRune(r.rune)) return true;
    i += size_t(r.size);
  }
  return false;
}

void AppendTextValue(std::string& out, std::string_view s) {
  if (!NeedsQuoting(s)) {
    out += s;
    return;
  }
  out += '"';
  AppendQuotedBody(out, s);
  out += '"';
}

namespace {

// Writes " key=value", with the leading space, so results can be appended one after another.
// Groups recurse with a longer prefix: "req" holding "h" holding n=2 gives " req.h.n=2". A group
// with an empty key passes the prefix on unchanged.
void appendTextAttr(std::string& out, std::string_view prefix, const Attr& a) {
  if (a.value.GetKind() == Kind::Group) {
    std::span<const Attr> members = a.value.GetGroup();
    if (members.empty()) return;
    std::string inner(prefix);
    if (!a.Key().empty()) {
      inner += a.Key();
      inner += '.';
    }
    for (const Attr& m : members) appendTextAttr(out, inner, m);
    return;
  }
  out += ' ';
  if (prefix.empty()) {
    AppendTextValue(out, a.Key());
  } else {
    // Prefix and key are joined before the quoting test, so quotes enclose the whole dotted key
    // and not just its last part.
    std::string key(prefix);
    key += a.Key();
    AppendTextValue(out, key);
  }
  out += '=';
  if (a.value.GetKind() == Kind::String) {
    AppendTextValue(out, a.value.GetString());
  } else {
    std::string text;
    a.value.AppendText(text);
    AppendTextValue(out, text);
  }
}

// Attributes from WithAttrs are formatted once, when added, and their text is copied into each
// line. They keep the group prefix in force at that moment; a later WithGroup affects only what
// follows.
class textHandler final : public Handler {
 public:
  textHandler(std::shared_ptr<Writer> w, std::shared_ptr<const Leveler> level, std::string preformatted,
              std::string groupPrefix)
      : writer_(std::move(w)),
        level_(std::move(level)),
        preformatted_(std::move(preformatted)),
        groupPrefix_(std::move(groupPrefix)) {}

  bool Enabled(Level level) const override { return level >= level_->Level(); }

  Error Handle(const Record& r) const override {
    std::string line;
    line.reserve(160 + preformatted_.size());
    if (!r.time.IsZero()) {
      line += "time=";
      line += (r.time.IsLocal() ? r.time : r.time.Local()).RFC3339Millis();
      line += ' ';
    }
    line += "level=";
    line += LevelString(r.level);
    line += " msg=";
    AppendTextValue(line, r.message);
    // Goes in before the record's attributes and brings its own leading spaces.
    line += preformatted_;
    for (const Attr& a : r.attrs) appendTextAttr(line, groupPrefix_, a);
    line += '\n';
    return writer_->Write(line);
  }

  std::shared_ptr<const Handler> WithAttrs(std::span<const Attr> attrs) const override {
    std::string pre = preformatted_;
    for (const Attr& a : attrs) appendTextAttr(pre, groupPrefix_, a);
    return std::make_shared<textHandler>(writer_, level_, std::move(pre), groupPrefix_);
  }

  std::shared_ptr<const Handler> WithGroup(std::string_view name) const override {
    // shared_from_this needs the handler to be owned by a shared_ptr, which make_shared ensures in
    // this code.
    if (name.empty()) return shared_from_this();
    return std::make_shared<textHandler>(writer_, level_, preformatted_, fmt::format("{}{}.", groupPrefix_, name));
  }

 private:
  std::shared_ptr<Writer> writer_;
  std::shared_ptr<const Leveler> level_;
  std::string preformatted_;  // " k=v" of the attributes added by WithAttrs
  std::string groupPrefix_;   // "g1.g2." of the open groups
};

}  // namespace

std::shared_ptr<const Handler> NewTextHandler(std::shared_ptr<Writer> writer, TextHandlerOptions options) {
  // Enabled dereferences the threshold on each call, so an absent one is replaced here.
  if (!options.level) options.level = FixedLevel(LevelInfo);
  return std::make_shared<textHandler>(std::move(writer), std::move(options.level), std::string(), std::string());
}

// ---- default logger ----

namespace {

// A function-local static is built on first use, so logging also works during the initialization
// of other static objects.
std::atomic<std::shared_ptr<const Handler>>& defaultHandler() {
  static std::atomic<std::shared_ptr<const Handler>> h{NewTextHandler(StderrWriter())};
  return h;
}

}  // namespace

// The returned logger holds its own reference to the handler, so a concurrent SetDefault cannot
// destroy the handler under it; it also means that a logger kept from before goes on using the old
// one.
Logger Default() { return Logger(defaultHandler().load()); }

void SetDefault(Logger logger) { defaultHandler().store(logger.GetHandler()); }

}  // namespace orvanta::slog
