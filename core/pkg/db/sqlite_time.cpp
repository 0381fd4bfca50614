#include "db/sqlite_time.h"

#include "utils/text.h"

namespace orvanta::db {

namespace {

// The pieces of a time text. The parse is one pass; the two readers decide which shapes they
// accept.
struct Parsed {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t nsec = 0;
  int32_t offset = 0;
  char sep = 0;            // ' ' or 'T'; 0 for a date alone
  bool hasSeconds = false;
  bool hasFraction = false;
  char zone = 0;           // 0 none, 'Z', or '+' for a numeric offset
};

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool Digits(int n, int& out) {
    if (pos_ + size_t(n) > s_.size()) return false;
    out = 0;
    for (int i = 0; i < n; i++) {
      char c = s_[pos_ + size_t(i)];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    pos_ += size_t(n);
    return true;
  }
  bool Lit(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      pos_++;
      return true;
    }
    return false;
  }
  bool Peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool AtEnd() const { return pos_ == s_.size(); }
  // One or more digits: the first nine give the nanoseconds, the rest are dropped.
  bool Fraction(int64_t& nsec) {
    size_t start = pos_;
    int digits = 0;
    nsec = 0;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      if (digits < 9) {
        nsec = nsec * 10 + (s_[pos_] - '0');
        digits++;
      }
      pos_++;
    }
    for (; digits < 9; digits++) nsec *= 10;
    return pos_ > start;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

int daysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

std::optional<Parsed> parse(std::string_view s) {
  Scanner sc(s);
  Parsed p;
  if (!sc.Digits(4, p.year) || !sc.Lit('-') || !sc.Digits(2, p.month) || !sc.Lit('-') || !sc.Digits(2, p.day)) {
    return std::nullopt;
  }
  if (p.month < 1 || p.month > 12 || p.day < 1 || p.day > daysIn(p.year, p.month)) return std::nullopt;
  if (sc.AtEnd()) return p;
  if (sc.Lit(' ')) {
    p.sep = ' ';
  } else if (sc.Lit('T')) {
    p.sep = 'T';
  } else {
    return std::nullopt;
  }
  if (!sc.Digits(2, p.hour) || !sc.Lit(':') || !sc.Digits(2, p.minute)) return std::nullopt;
  if (p.hour > 23 || p.minute > 59) return std::nullopt;
  if (sc.Lit(':')) {
    if (!sc.Digits(2, p.second) || p.second > 59) return std::nullopt;
    p.hasSeconds = true;
    if (sc.Lit('.')) {
      if (!sc.Fraction(p.nsec)) return std::nullopt;
      p.hasFraction = true;
    }
  }
  if (sc.Lit('Z')) {
    p.zone = 'Z';
  } else if (sc.Peek('+') || sc.Peek('-')) {
    int sign = sc.Lit('-') ? -1 : (sc.Lit('+'), 1);
    int oh = 0, om = 0;
    if (!sc.Digits(2, oh) || !sc.Lit(':') || !sc.Digits(2, om) || oh > 24 || om > 59) return std::nullopt;
    p.zone = '+';
    p.offset = sign * (oh * 3600 + om * 60);
  }
  if (!sc.AtEnd()) return std::nullopt;
  return p;
}

Time toTime(const Parsed& p) {
  return Time::Date(p.year, p.month, p.day, p.hour, p.minute, p.second, p.nsec, p.offset);
}

}  // namespace

std::string FormatSQLiteTime(const Time& t) {
  // The text's offset holds hours and minutes only. An offset with seconds (a zone's local mean
  // time before its standard time, such as +00:19:32) is rounded to the nearest minute, half away
  // from zero, and the clock time shown in it, so that the text names the instant itself.
  Time shown = t;
  if (const int32_t off = t.Offset(); off % 60 != 0) {
    const int32_t minutes = (off < 0 ? off - 30 : off + 30) / 60;
    shown = t.In(minutes * 60);
  }
  // RFC 3339 with a blank for the "T" and a numeric offset for UTC.
  std::string s = shown.RFC3339();
  s[s.find('T')] = ' ';
  if (s.back() == 'Z') s.replace(s.size() - 1, 1, "+00:00");
  return s;
}

std::optional<Time> ParseColumnTime(std::string_view text) {
  if (text.ends_with('Z')) text.remove_suffix(1);
  auto p = parse(text);
  if (!p || p->zone == 'Z') return std::nullopt;
  // An offset needs seconds; hours and minutes alone take neither fraction nor offset.
  if (p->zone == '+' && !p->hasSeconds) return std::nullopt;
  return toTime(*p);
}

Result<Time> parseSQLiteTime(std::string_view text) {
  auto p = parse(text);
  bool ok = p && p->hasSeconds &&
            (p->sep == 'T' ? p->zone != 0            // RFC 3339: "Z" or an offset
                           : p->sep == ' ' && p->zone != 'Z');  // blank: an offset or no zone
  if (!ok) return Error(fmt::format("failed to parse sqlite time {}", Quote(text)));
  return toTime(*p);
}

}  // namespace orvanta::db
