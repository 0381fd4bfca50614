// Values crossing the SQLite boundary: what a statement argument binds as, how a column is read
// into a field, and how records name their fields.
//
// Binding (Arg / ToArg):
//   integers -> INTEGER; bool -> INTEGER 1 or 0; floating point -> REAL; text -> TEXT;
//   Bytes -> BLOB (an empty byte string is a zero-length BLOB, never NULL);
//   Time -> TEXT "YYYY-MM-DD HH:MM:SS[.frac]+hh:mm" (see sqlite_time.h);
//   std::optional<T> -> NULL when empty, else as T; std::nullopt -> NULL.
//
// Reading (ReadColumn), by the field's type:
//   int64_t   INTEGER; a REAL with an integral value; TEXT holding a decimal integer.
//   enum      as its underlying integer (binding too).
//   double    REAL or INTEGER.
//   bool      INTEGER: true when greater than 0.
//   string    TEXT or BLOB as is; INTEGER and REAL as their decimal text.
//   Time      TEXT in a column declared DATETIME, TIMESTAMP or DATE by the column forms of
//             sqlite_time.h (no match reads as the zero time); TEXT elsewhere by the same forms
//             (no match is an error); INTEGER as Unix seconds, or milliseconds when its absolute
//             value exceeds 10^12, in UTC.
//   Bytes     BLOB or TEXT (a copy); NULL reads as empty. Records that must tell NULL from an
//             empty byte string use std::optional<Bytes>.
//   std::vector<float>  a BLOB in the vec0 float32 form (utils DeserializeFloat32).
//   std::optional<T>    NULL reads as empty, anything else as T.
// NULL into any other field is a scan error, as is any other mismatch.
//
// Records. A params or row record is a plain aggregate whose fields follow the placeholder or
// column order; ORVANTA_DB_FIELDS lists them once, in that order:
//
//   struct AddMediaToCollectionParams {
//     int64_t MediaID = 0;
//     int64_t CollectionID = 0;
//     ORVANTA_DB_FIELDS(MediaID, CollectionID)
//   };
//
// A record passed as an argument binds its fields in order; a record scanned from a row takes
// column i into field i, and the column count must equal the field count.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "utils/bytes.h"
#include "utils/error.h"
#include "utils/time.h"

struct sqlite3_stmt;

#define ORVANTA_DB_FIELDS(...)                           \
  auto Fields() { return std::tie(__VA_ARGS__); }        \
  auto Fields() const { return std::tie(__VA_ARGS__); }

namespace orvanta::db {

template <class T>
concept Record = requires(T& r, const T& c) {
  r.Fields();
  c.Fields();
};

// One bound argument. Text and blob arguments view the caller's memory; times own their text.
class Arg {
 public:
  enum class Type : uint8_t { Null, Integer, Real, Text, Blob };

  Arg() = default;  // NULL
  static Arg Integer(int64_t v) { Arg a; a.type_ = Type::Integer; a.int_ = v; return a; }
  static Arg Real(double v) { Arg a; a.type_ = Type::Real; a.real_ = v; return a; }
  static Arg Text(std::string_view v) { Arg a; a.type_ = Type::Text; a.view_ = v; return a; }
  static Arg OwnedText(std::string v) { Arg a; a.type_ = Type::Text; a.owned_ = std::move(v); a.owns_ = true; return a; }
  static Arg Blob(std::span<const uint8_t> v) {
    Arg a;
    a.type_ = Type::Blob;
    a.view_ = std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
    return a;
  }

  Type Kind() const { return type_; }
  int64_t Int64() const { return int_; }
  double Double() const { return real_; }
  // Text or blob bytes.
  std::string_view View() const { return owns_ ? std::string_view(owned_) : view_; }

 private:
  Type type_ = Type::Null;
  bool owns_ = false;
  int64_t int_ = 0;
  double real_ = 0;
  std::string_view view_;
  std::string owned_;
};

inline Arg ToArg(std::nullopt_t) { return Arg(); }
inline Arg ToArg(bool v) { return Arg::Integer(v ? 1 : 0); }
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
Arg ToArg(T v) {
  return Arg::Integer(static_cast<int64_t>(v));  // uint64_t keeps its 64 bits, as a signed value
}
template <class T>
requires std::is_enum_v<T> Arg ToArg(T v) { return Arg::Integer(static_cast<int64_t>(std::to_underlying(v))); }
template <std::floating_point T>
Arg ToArg(T v) {
  return Arg::Real(static_cast<double>(v));
}
inline Arg ToArg(std::string_view v) { return Arg::Text(v); }
inline Arg ToArg(const std::string& v) { return Arg::Text(v); }
inline Arg ToArg(const char* v) { return Arg::Text(v); }
inline Arg ToArg(const Bytes& v) { return Arg::Blob(v); }
inline Arg ToArg(std::span<const uint8_t> v) { return Arg::Blob(v); }
Arg ToArg(const Time& v);
template <class T>
Arg ToArg(const std::optional<T>& v) {
  return v ? ToArg(*v) : Arg();
}
inline Arg ToArg(const Arg& a) { return a; }

// Number of bound values an argument stands for: a record binds each of its fields.
template <class T>
constexpr size_t ArgCount() {
  if constexpr (Record<T>) {
    return std::tuple_size_v<decltype(std::declval<const T&>().Fields())>;
  } else {
    return 1;
  }
}

// The arguments of one call, records flattened into their fields.
template <class... A>
std::array<Arg, (ArgCount<A>() + ... + 0)> MakeArgs(const A&... args) {
  std::array<Arg, (ArgCount<A>() + ... + 0)> out;
  [[maybe_unused]] size_t i = 0;
  [[maybe_unused]] auto put = [&](const auto& a) {
    using T = std::remove_cvref_t<decltype(a)>;
    if constexpr (Record<T>) {
      std::apply([&](const auto&... f) { ((out[i++] = ToArg(f)), ...); }, a.Fields());
    } else {
      out[i++] = ToArg(a);
    }
  };
  (put(args), ...);
  return out;
}

// One column of the current row of a statement.
class Column {
 public:
  Column(sqlite3_stmt* stmt, int index) : stmt_(stmt), index_(index) {}
  int Index() const { return index_; }
  std::string Name() const;
  // SQLite's storage class of the value: SQLITE_INTEGER, _FLOAT, _TEXT, _BLOB or _NULL.
  int Type() const;
  bool IsNull() const;
  // True when the column is declared DATETIME, TIMESTAMP or DATE (any letter case).
  bool DeclaredTime() const;
  int64_t Int64() const;
  double Double() const;
  std::string_view Text() const;  // TEXT, or BLOB bytes; valid until the next step
  std::span<const uint8_t> Blob() const;

  // An error naming this column: `sql: Scan error on column index N, name "x": <what>`.
  Error ScanError(std::string_view what) const;

 private:
  sqlite3_stmt* stmt_;
  int index_;
};

// The column read as T, one of the field types above but std::optional (see ReadField).
template <class T>
Result<T> ReadColumn(const Column& c);
template <>
Result<int64_t> ReadColumn<int64_t>(const Column& c);
template <>
Result<double> ReadColumn<double>(const Column& c);
template <>
Result<bool> ReadColumn<bool>(const Column& c);
template <>
Result<std::string> ReadColumn<std::string>(const Column& c);
template <>
Result<Time> ReadColumn<Time>(const Column& c);
template <>
Result<Bytes> ReadColumn<Bytes>(const Column& c);
template <>
Result<std::vector<float>> ReadColumn<std::vector<float>>(const Column& c);

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

// The column read as a field of type T: std::optional<U> is empty for NULL, else read as U.
template <class T>
Result<T> ReadField(const Column& c) {
  if constexpr (detail::IsOptional<T>::value) {
    if (c.IsNull()) return T();
    auto v = ReadColumn<typename T::value_type>(c);
    if (!v) return Fail(v.error());
    return T(std::move(*v));
  } else if constexpr (std::is_enum_v<T>) {
    auto v = ReadColumn<int64_t>(c);
    if (!v) return Fail(v.error());
    return static_cast<T>(*v);
  } else {
    return ReadColumn<T>(c);
  }
}

// Number of columns a destination takes: a record one per field.
template <class T>
constexpr int DestCount() {
  if constexpr (Record<T>) {
    return int(std::tuple_size_v<decltype(std::declval<T&>().Fields())>);
  } else {
    return 1;
  }
}

// Reads the current row into the destinations, records expanded into their fields. The column
// count must equal the number of fields.
template <class... D>
Error ScanRow(sqlite3_stmt* stmt, int columnCount, D&... dest) {
  constexpr int want = (DestCount<D>() + ... + 0);
  if (columnCount != want) {
    return Errorf("sql: expected {} destination arguments in Scan, not {}", columnCount, want);
  }
  [[maybe_unused]] int i = 0;
  Error err;
  [[maybe_unused]] auto read = [&](auto& d) {
    if (err) return;
    auto v = ReadField<std::remove_cvref_t<decltype(d)>>(Column(stmt, i++));
    if (v) {
      d = std::move(*v);
    } else {
      err = v.error();
    }
  };
  [[maybe_unused]] auto put = [&](auto& d) {
    using T = std::remove_cvref_t<decltype(d)>;
    if constexpr (Record<T>) {
      std::apply([&](auto&... f) { (read(f), ...); }, d.Fields());
    } else {
      read(d);
    }
  };
  (put(dest), ...);
  return err;
}

}  // namespace orvanta::db
