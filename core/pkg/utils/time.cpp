/*
 * Converts between instants, calendar fields and RFC 3339 text. A Time holds UTC seconds and
 * nanoseconds plus an offset, and the offset matters only when fields or text are produced. Date
 * and DateLocal turn fields into an instant through civilSeconds, and ToCivil goes the other way.
 * The formatters start from ToCivil, while ParseRFC3339 builds its result with Date and uses
 * ToCivil to check it.
 */
#include "utils/time.h"

#include "utils/text.h"

#include <ctime>
#include <limits>

namespace orvanta {

// Counts in years that begin in March, so a leap day falls at the end, and in eras of 400 years,
// which are 146097 days long. For 1970-01-01 this gives era 4 and day 135080 of it: 584388 +
// 135080 - 719468 = 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Five months starting in March have 153 days, which lets the formula find the start of a month
  // without a table.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, using the same March-based years. Day 0 gives yoe 369, doy 306 and
// mp 10, which is 1 January; the last line then moves the year from 1969 to 1970.
CivilDate CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

namespace {

// Rounds toward negative infinity, which times before 1970 need: floorDiv(-1, 86400) is -1, where
// plain division gives 0.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Seconds since the epoch of a civil date-time read as UTC; months and days may be out of range.
int64_t civilSeconds(int64_t year, int month, int day, int hour, int minute, int second) {
  int64_t m0 = month - 1;
  // Carries months outside 1 to 12 into the year: month 13 becomes January of the next year, month
  // 0 December of the one before.
  year += floorDiv(m0, 12);
  m0 -= floorDiv(m0, 12) * 12;
  int64_t days = DaysFromCivil(year, unsigned(m0 + 1), 1) + (day - 1);
  return days * 86400 + int64_t(hour) * 3600 + int64_t(minute) * 60 + second;
}

// Takes values from 0 to 99; others would not give two digits.
void append2(std::string& out, int v) {
  out += char('0' + v / 10);
  out += char('0' + v % 10);
}

}  // namespace

int32_t LocalOffsetAt(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  if (!localtime_r(&t, &tm)) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// Brings nsec into 0 to 999999999 and moves the rest into sec, so callers may pass negative or
// large values. Second 5 with nsec -1 is stored as second 4 and 999999999.
Time::Time(int64_t sec, int64_t nsec, int32_t offset, bool local) : offset_(offset), local_(local) {
  sec += floorDiv(nsec, 1'000'000'000);
  nsec -= floorDiv(nsec, 1'000'000'000) * 1'000'000'000;
  sec_ = sec;
  nsec_ = static_cast<int32_t>(nsec);
}

Time Time::Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Unix(ts.tv_sec, ts.tv_nsec);
}

Time Time::Unix(int64_t sec, int64_t nsec) { return Time(sec, nsec, 0, false).Local(); }

Time Time::Local() const {
  Time t(sec_, nsec_, LocalOffsetAt(sec_), true);
  return t;
}

Time Time::Date(int64_t year, int month, int day, int hour, int minute, int second, int64_t nsec,
                int32_t offsetSeconds) {
  // Noon at an offset of 7200 is 10:00 UTC, so the offset is subtracted.
  return Time(civilSeconds(year, month, day, hour, minute, second) - offsetSeconds, nsec, offsetSeconds, false);
}

Time Time::DateLocal(int64_t year, int month, int day, int hour, int minute, int second, int64_t nsec) {
  int64_t asUTC = civilSeconds(year, month, day, hour, minute, second);
  // Guess the offset at the civil time read as UTC, then correct it once for the real instant.
  int32_t off = LocalOffsetAt(asUTC);
  off = LocalOffsetAt(asUTC - off);
  return Time(asUTC - off, nsec, 0, false).Local();
}

Civil Time::ToCivil() const {
  // Shifts to local wall time before splitting. A result of -1 gives day -1 and rem 86399, that is
  // 23:59:59 on 31 December 1969.
  int64_t s = sec_ + offset_;
  int64_t days = floorDiv(s, 86400);
  int64_t rem = s - days * 86400;
  CivilDate d = CivilFromDays(days);
  Civil c{};
  c.year = d.year;
  c.month = int(d.month);
  c.day = int(d.day);
  c.hour = int(rem / 3600);
  c.minute = int(rem / 60 % 60);
  c.second = int(rem % 60);
  c.nanosecond = nsec_;
  // Adding 11 keeps the sum positive for days before 1970. Day 0 gives 11 % 7 = 4, with Sunday as
  // 0.
  c.weekday = int(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  c.yearDay = int(days - DaysFromCivil(d.year, 1, 1) + 1);
  return c;
}

Time Time::Add(Duration d) const {
  int64_t n = d.count();
  // For a negative d the remainder is negative too; the constructor carries it into the seconds.
  return Time(sec_ + n / 1'000'000'000, int64_t(nsec_) + n % 1'000'000'000, offset_, local_);
}

Duration Time::Sub(const Time& earlier) const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Seconds times a billion can exceed 64 bits, so the difference is worked out in 128 bits and
  // then clamped to what Duration holds.
  __int128 n = (__int128(sec_) - earlier.sec_) * 1'000'000'000 + (nsec_ - earlier.nsec_);
  if (n > kMax) return Duration(kMax);
  if (n < kMin) return Duration(kMin);
  return Duration(int64_t(n));
}

std::string Time::OffsetText(bool zuluForUTC) const {
  if (offset_ == 0 && zuluForUTC) return "Z";
  std::string out;
  int64_t off = offset_;  // wide enough to negate INT32_MIN
  // The sign is taken from the whole offset, because -1800 has zero hours and would otherwise lose
  // it; it prints as -00:30.
  out += off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  if (off / 3600 < 100) {
    append2(out, int(off / 3600));
  } else {
    out += std::to_string(off / 3600);  // not a zone; still no garbled digits
  }
  out += ':';
  append2(out, int(off / 60 % 60));
  return out;
}

static std::string dateTimeText(const Civil& c) {
  // Years outside 0..9999 still print (with a sign or more digits); RFC 3339 has no form for them.
  std::string out = c.year >= 0 && c.year <= 9999 ? fmt::format("{:04d}", c.year) : fmt::format("{}", c.year);
  out += '-';
  append2(out, c.month);
  out += '-';
  append2(out, c.day);
  out += 'T';
  append2(out, c.hour);
  out += ':';
  append2(out, c.minute);
  out += ':';
  append2(out, c.second);
  return out;
}

std::string Time::RFC3339() const {
  Civil c = ToCivil();
  std::string out = dateTimeText(c);
  if (nsec_ != 0) {
    // Pads to nine digits before trimming zeros, so 1000 nanoseconds become .000001.
    std::string frac = fmt::format("{:09d}", nsec_);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += OffsetText(true);
  return out;
}

std::string Time::RFC3339Millis() const {
  Civil c = ToCivil();
  // Cuts off below the millisecond and does not round: 1999999 nanoseconds print as .001.
  return fmt::format("{}.{:03d}{}", dateTimeText(c), nsec_ / 1'000'000, OffsetText(true));
}

Result<Time> Time::ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Error(fmt::format("cannot parse {} as RFC 3339 time", Quote(s))); };
  // Accepts digits alone, so signs and spaces fail, and checks the bounds itself.
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + len; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  // The size test must stay ahead of the indexed characters. 20 is the shortest form: 19
  // characters of date and time plus a zone letter.
  if (!num(0, 4, y) || s.size() < 20 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) || s[16] != ':' ||
      !num(17, 2, se)) {
    return bad();
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return bad();
  size_t pos = 19;
  int64_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    size_t start = pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read but dropped.
      if (digits < 9) {
        nsec = nsec * 10 + (s[pos] - '0');
        digits++;
      }
      pos++;
    }
    if (pos == start) return bad();
    // Scales a short fraction up to nanoseconds: .5 becomes 500000000.
    for (; digits < 9; digits++) nsec *= 10;
  }
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    pos++;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!num(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !num(pos + 4, 2, om) || oh > 23 ||
        om > 59) {
      return bad();
    }
    // +05:30 becomes 19800 seconds.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  Time t = Date(y, mo, d, h, mi, se, nsec, offset);
  // Date rolls a day that its month lacks into the next month, so 31 April comes back as day 1 and
  // no longer matches.
  if (t.ToCivil().day != d) return bad();  // 31 April and friends
  return t;
}

}  // namespace orvanta
