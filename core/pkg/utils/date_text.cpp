/*
 * Reads dates out of typed queries and file names with a small hand-written matcher, and prints a
 * time as text. The matchers move a Cursor over the text and fill a Stamp with raw numbers; range
 * checks come afterwards, so a match may still hold month 13. For file names, leftmost tries one
 * form at each digit and ExtractTimeFromName judges the result before it goes on to the next form.
 * Queries must match a layout from end to end instead. TimeText stands apart and is the one
 * function here that reads the local zone.
 */
#include "utils/date_text.h"

#include <fmt/format.h>
#include <time.h>

namespace orvanta {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSep(char c) { return c == '-' || c == '_'; }
bool isSepOrSpace(char c) { return isSep(c) || c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// A forward cursor over the text. Every form here has exactly one way to match at a given
// start (digits and separators never overlap), so greedy steps without backtracking find the
// same match a regular expression would.
struct Cursor {
  std::string_view s;
  size_t i;

  // Reads exactly n digits. On failure neither i nor out changes, which dayFirstAt relies on for
  // its optional seconds. The subtraction needs i <= s.size(); the steps keep that, since they
  // move only past characters they have checked.
  bool digits(int n, int& out) {
    if (s.size() - i < size_t(n)) return false;
    int v = 0;
    for (int k = 0; k < n; k++) {
      char c = s[i + k];
      if (!isDigit(c)) return false;
      v = v * 10 + (c - '0');
    }
    i += n;
    out = v;
    return true;
  }
  template <class Pred>
  void optional(Pred p) {
    if (i < s.size() && p(s[i])) i++;
  }
  template <class Pred>
  void many(Pred p) {
    while (i < s.size() && p(s[i])) i++;
  }
  bool literal(std::string_view l) {
    if (s.substr(i).starts_with(l)) {
      i += l.size();
      return true;
    }
    return false;
  }
  bool literal(char c) {
    if (i < s.size() && s[i] == c) {
      i++;
      return true;
    }
    return false;
  }
};

// Numbers as read, not yet checked. Fields a form does not contain stay 0, so a date without a
// time means midnight.
struct Stamp {
  int year, month, day, hour = 0, minute = 0, second = 0;
};

// yyyy[-_]mm[-_]dd, the start shared by the first two forms.
bool date8(Cursor& c, Stamp& st) {
  if (!c.digits(4, st.year)) return false;
  c.optional(isSep);
  if (!c.digits(2, st.month)) return false;
  c.optional(isSep);
  return c.digits(2, st.day);
}

std::optional<Stamp> dateTimeAt(std::string_view s, size_t start) {
  Cursor c{s, start};
  Stamp st{};
  if (!date8(c, st)) return std::nullopt;
  c.optional(isSepOrSpace);
  if (!c.digits(2, st.hour)) return std::nullopt;
  c.optional(isSep);
  if (!c.digits(2, st.minute)) return std::nullopt;
  c.optional(isSep);
  if (!c.digits(2, st.second)) return std::nullopt;
  return st;
}

std::optional<Stamp> dateOnlyAt(std::string_view s, size_t start) {
  Cursor c{s, start};
  Stamp st{};
  if (!date8(c, st)) return std::nullopt;
  // The capital letter is looked at but not consumed: "20230415_Z" matches, "20230415-a.jpg" does
  // not. Without this condition on what follows, any run of eight digits would pass as a date.
  if (c.i + 1 < s.size() && isSep(s[c.i]) && s[c.i + 1] >= 'A' && s[c.i + 1] <= 'Z') return st;
  for (std::string_view ext : {".jpg", ".png", ".mp4", ".mov"}) {
    if (c.literal(ext)) return st;
  }
  return std::nullopt;
}

// The groups in reading order: day, month, two-digit year, then the time.
std::optional<Stamp> dayFirstAt(std::string_view s, size_t start) {
  Cursor c{s, start};
  Stamp st{};
  if (!c.digits(2, st.day) || !c.literal('.') || !c.digits(2, st.month) || !c.literal('.') ||
      !c.digits(2, st.year)) {
    return std::nullopt;
  }
  c.many(isSepOrSpace);
  // Both words are optional, so the results are ignored; "03.04.99um10.30" and "01.02.03_-_10.20"
  // both match.
  if (!c.literal("um")) c.literal("at");
  c.many(isSepOrSpace);
  if (!c.digits(2, st.hour) || !c.literal('.') || !c.digits(2, st.minute)) return std::nullopt;
  // Seconds are tried on a copy, and st.second is written only when two digits follow the dot.
  // "10.30.x" therefore still matches, as 10:30:00.
  Cursor seconds = c;
  if (seconds.literal('.') && seconds.digits(2, st.second)) c = seconds;
  return st;
}

// The leftmost match of one form.
template <class Match>
std::optional<Stamp> leftmost(std::string_view s, Match match) {
  // Each digit is a possible start, even inside a longer run: "120230415.jpg" fails at the first
  // 1, where "1202-30-41" is followed by 5, and matches one place further as 2023-04-15.
  for (size_t i = 0; i < s.size(); i++) {
    if (!isDigit(s[i])) continue;
    if (auto st = match(s, i)) return st;
  }
  return std::nullopt;
}

// Does not look at the length of the month; Time::Date rolls the excess over, so 31 April becomes
// 1 May.
bool plausibleDate(const Stamp& st) { return st.month >= 1 && st.month <= 12 && st.day >= 1 && st.day <= 31; }
bool plausibleTime(const Stamp& st) { return st.hour <= 23 && st.minute <= 59 && st.second <= 59; }

Time utc(const Stamp& st) { return Time::Date(st.year, st.month, st.day, st.hour, st.minute, st.second, 0, 0); }

// month must be 1 to 12, as it indexes the table. 2000 is a leap year, 1900 is not.
int daysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// One or two digits, as a day or month of a day-first layout.
bool shortNumber(Cursor& c, int& out) {
  // Takes two digits whenever two are there, so "123.4.2021" reads 12 and the caller then fails on
  // the 3 where it needs a dot.
  if (c.i >= c.s.size() || !isDigit(c.s[c.i])) return false;
  if (c.i + 1 < c.s.size() && isDigit(c.s[c.i + 1])) return c.digits(2, out);
  return c.digits(1, out);
}

enum class Layout { DayMonthYear, DayMonthDot, DayMonth };

// Parses the whole text in one layout; a missing year counts as year 0 (a leap year).
std::optional<Stamp> parseLayout(std::string_view q, Layout layout) {
  Cursor c{q, 0};
  Stamp st{};
  if (!shortNumber(c, st.day) || !c.literal('.') || !shortNumber(c, st.month)) return std::nullopt;
  if (layout == Layout::DayMonthYear) {
    if (!c.literal('.') || !c.digits(4, st.year)) return std::nullopt;
  } else if (layout == Layout::DayMonthDot && !c.literal('.')) {
    return std::nullopt;
  }
  // Text left over rejects the query: "5.3.20211" has one digit too many, "5.3.2021 " a space.
  if (c.i != q.size()) return std::nullopt;
  // The month is tested first because daysIn must not see one outside 1 to 12.
  if (st.month < 1 || st.month > 12 || st.day < 1 || st.day > daysIn(st.month, st.year)) return std::nullopt;
  return st;
}

}  // namespace

std::string NormalizeDateQuery(std::string_view q) {
  if (auto st = parseLayout(q, Layout::DayMonthYear)) return fmt::format("{:02d}.{:02d}.{:04d}", st->day, st->month, st->year);
  // The order of the layouts does not matter, since a text that matches one to its end cannot
  // match another.
  for (Layout l : {Layout::DayMonthDot, Layout::DayMonth}) {
    if (auto st = parseLayout(q, l)) return fmt::format("{:02d}.{:02d}.", st->day, st->month);
  }
  return std::string(q);
}

std::optional<Time> ExtractTimeFromName(std::string_view name) {
  // An implausible match moves on to the next form, not to a later occurrence of this one:
  // "a_20231301_103000_20230415_103000" stops at month 13 and yields nothing.
  if (auto st = leftmost(name, dateTimeAt)) {
    if (st->year > 1900 && st->year < 2100 && plausibleDate(*st) && plausibleTime(*st)) return utc(*st);
  }
  if (auto st = leftmost(name, dateOnlyAt)) {
    if (st->year > 1900 && st->year < 2100 && plausibleDate(*st)) return utc(*st);
  }
  if (auto st = leftmost(name, dayFirstAt)) {
    // 49 becomes 2049 and 50 becomes 1950. The result lies within 1950 to 2049, so no year check
    // follows.
    st->year += st->year >= 50 ? 1900 : 2000;
    if (plausibleDate(*st) && plausibleTime(*st)) return utc(*st);
  }
  return std::nullopt;
}

std::string TimeText(const Time& t) {
  const Civil c = t.ToCivil();
  std::string fraction;
  if (c.nanosecond != 0) {
    // Nine padded digits, then the trailing zeros go: 120 ns is ".000000120" and ends as
    // ".00000012". The loop stops because a nonzero fraction has a nonzero digit.
    fraction = fmt::format(".{:09d}", c.nanosecond);
    while (fraction.back() == '0') fraction.pop_back();
  }
  const int32_t off = t.Offset();
  // The sign is split off before dividing: -12600 seconds gives 210 minutes, printed "-0330".
  const int32_t minutes = (off < 0 ? -off : off) / 60;
  const std::string offset = fmt::format("{}{:02d}{:02d}", off < 0 ? '-' : '+', minutes / 60, minutes % 60);
  std::string zone = offset;
  const time_t sec = time_t(t.Unix());
  struct tm local {};
  // Compares with the local offset at t's own instant, not today's. In Berlin a July time at 3600
  // differs from the summer offset of 7200, so it gets "+0100" instead of a zone name.
  if (localtime_r(&sec, &local) && local.tm_gmtoff == off && local.tm_zone) {
    zone = local.tm_zone;
  } else if (off == 0) {
    zone = "UTC";
  }
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}{} {} {}", c.year, c.month, c.day, c.hour, c.minute,
                     c.second, fraction, offset, zone);
}

}  // namespace orvanta
