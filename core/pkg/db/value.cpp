/*
 * Reads SQLite column values into C++ types and binds times as text. Column wraps a statement and
 * a column index, and its accessors query the current row directly. The ReadColumn specializations
 * first switch on the storage class, because SQLite's own accessors would silently convert a
 * mismatched value. A combination they do not take ends in a scan error that names the column.
 */
#include "db/value.h"

#include <sqlite3.h>

#include <charconv>
#include <cmath>

#include "db/sqlite_time.h"
#include "utils/text.h"
#include "utils/vector.h"

namespace orvanta::db {

namespace {

const char* typeName(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

Error unsupported(const Column& c, std::string_view target) {
  return c.ScanError(fmt::format("converting {} to {} is unsupported", typeName(c.Type()), target));
}

// The whole text must be one number: "12" passes, while "12abc", " 12", "+12" and the empty text
// fail, as does a value out of T's range. For int64_t "3.0" fails too, since parsing stops at the
// point.
template <class T>
bool parseNumber(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

}  // namespace

// The formatted string is a temporary, so the argument has to own it; a view would dangle before
// the statement is bound.
Arg ToArg(const Time& v) { return Arg::OwnedText(FormatSQLiteTime(v)); }

std::string Column::Name() const {
  const char* n = sqlite3_column_name(stmt_, index_);
  return n ? n : "";
}

int Column::Type() const { return sqlite3_column_type(stmt_, index_); }
bool Column::IsNull() const { return Type() == SQLITE_NULL; }

// SQLite reports a declared type only for a direct table column, so an expression such as max(x)
// gives null and counts as undeclared. The whole declaration must match, apart from letter case.
bool Column::DeclaredTime() const {
  const char* d = sqlite3_column_decltype(stmt_, index_);
  return d && (EqualFoldAscii(d, "datetime") || EqualFoldAscii(d, "timestamp") || EqualFoldAscii(d, "date"));
}

int64_t Column::Int64() const { return sqlite3_column_int64(stmt_, index_); }
double Column::Double() const { return sqlite3_column_double(stmt_, index_); }

// The text is fetched before its length because fetching may convert the value, and the byte count
// must describe the result. Using the count keeps embedded zero bytes.
std::string_view Column::Text() const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index_));
  int n = sqlite3_column_bytes(stmt_, index_);
  return p ? std::string_view(p, size_t(n)) : std::string_view();
}

// SQLite returns a null pointer for a zero-length BLOB as well as for NULL, so both give an empty
// span; only Type() tells them apart.
std::span<const uint8_t> Column::Blob() const {
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, index_));
  int n = sqlite3_column_bytes(stmt_, index_);
  return p ? std::span<const uint8_t>(p, size_t(n)) : std::span<const uint8_t>();
}

Error Column::ScanError(std::string_view what) const {
  return Errorf("sql: Scan error on column index {}, name {}: {}", index_, Quote(Name()), what);
}

template <>
Result<int64_t> ReadColumn<int64_t>(const Column& c) {
  int64_t out{};
  switch (c.Type()) {
    case SQLITE_INTEGER:
      out = c.Int64();
      return out;
    case SQLITE_FLOAT: {
      double d = c.Double();
      // The trunc test rejects fractions and NaN: 3.0 reads as 3, 3.5 is an error. The upper bound
      // is exclusive because it equals 2^63, one past the largest int64_t, and casting it would be
      // undefined.
      if (std::trunc(d) == d && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18) {
        out = int64_t(d);
        return out;
      }
      break;
    }
    case SQLITE_TEXT:
      if (parseNumber(c.Text(), out)) return out;
      break;
  }
  return Fail(unsupported(c, "int64"));
}

template <>
Result<double> ReadColumn<double>(const Column& c) {
  double out{};
  switch (c.Type()) {
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
      out = c.Double();
      return out;
    case SQLITE_TEXT:
      if (parseNumber(c.Text(), out)) return out;
      break;
  }
  return Fail(unsupported(c, "float64"));
}

template <>
Result<bool> ReadColumn<bool>(const Column& c) {
  bool out{};
  // Stricter than the numeric readers: a REAL 1.0 or a TEXT "1" is an error. Negative integers
  // read as false.
  if (c.Type() != SQLITE_INTEGER) return Fail(unsupported(c, "bool"));
  out = c.Int64() > 0;
  return out;
}

template <>
Result<std::string> ReadColumn<std::string>(const Column& c) {
  std::string out{};
  switch (c.Type()) {
    case SQLITE_TEXT:
    case SQLITE_BLOB:
      out.assign(c.Text());
      return out;
    case SQLITE_INTEGER:
      out = fmt::format("{}", c.Int64());
      return out;
    case SQLITE_FLOAT:
      out = fmt::format("{}", c.Double());
      return out;
  }
  return Fail(unsupported(c, "string"));
}

template <>
Result<Time> ReadColumn<Time>(const Column& c) {
  Time out{};
  switch (c.Type()) {
    case SQLITE_TEXT:
      // The text is parsed whatever the column's declaration; the declaration only decides whether
      // a failed parse gives the zero time or an error.
      if (auto t = ParseColumnTime(c.Text())) {
        out = *t;
        return out;
      }
      if (c.DeclaredTime()) {  // a stored text in no known form reads as the zero time
        out = Time();
        return out;
      }
      return Fail(c.ScanError(fmt::format("cannot parse {} as a time", Quote(c.Text()))));
    // 1700000000 is taken as seconds and 1700000000000 as milliseconds; exactly 10^12 still counts
    // as seconds.
    case SQLITE_INTEGER: {
      int64_t v = c.Int64();
      // Milliseconds when too large to be a plausible count of seconds.
      out = (v > 1'000'000'000'000 || v < -1'000'000'000'000) ? Time::UnixMilli(v).UTC() : Time::Unix(v).UTC();
      return out;
    }
  }
  return Fail(unsupported(c, "time"));
}

template <>
Result<Bytes> ReadColumn<Bytes>(const Column& c) {
  Bytes out{};
  switch (c.Type()) {
    // The only ReadColumn here that accepts NULL; elsewhere a nullable column needs a
    // std::optional field, which ReadField handles before calling in.
    case SQLITE_NULL:
      out.clear();
      return out;
    case SQLITE_BLOB:
    case SQLITE_TEXT: {
      auto b = c.Blob();
      // Copied because SQLite's buffer does not outlive the current row.
      out.assign(b.begin(), b.end());
      return out;
    }
  }
  return Fail(unsupported(c, "bytes"));
}

template <>
Result<std::vector<float>> ReadColumn<std::vector<float>>(const Column& c) {
  std::vector<float> out{};
  if (c.Type() != SQLITE_BLOB) return Fail(unsupported(c, "float32 vector"));
  out = DeserializeFloat32(c.Blob());
  return out;
}

}  // namespace orvanta::db
