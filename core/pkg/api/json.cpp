#include "api/json.h"

#include <cctype>
#include <cmath>

namespace orvanta::api::json {

namespace detail {

const char* JsonTypeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

Error TypeError(const Value& v, std::string_view expected) {
  return Errorf("json: cannot unmarshal {} into value of type {}", JsonTypeName(v), expected);
}

Error WriteDouble(double d, Value& out) {
  if (!std::isfinite(d)) {
    return Errorf("json: unsupported value: {}", std::isnan(d) ? "NaN" : d > 0 ? "+Inf" : "-Inf");
  }
  // Integral values are written without a fraction ("0", "1"), as the service's own encoder
  // writes them; nlohmann would write "0.0".
  if (d == std::trunc(d) && !(d == 0 && std::signbit(d))) {
    if (d >= -9.2e18 && d <= 9.2e18) {
      out = static_cast<int64_t>(d);
      return {};
    }
    if (d > 0 && d < 1.8e19) {
      out = static_cast<uint64_t>(d);
      return {};
    }
  }
  out = d;
  return {};
}

Result<double> ReadDouble(const Value& in) {
  if (!in.is_number()) return Fail(TypeError(in, "float64"));
  return in.get<double>();
}

Result<int64_t> ReadSigned(const Value& in, int64_t min, int64_t max, std::string_view name) {
  if (in.is_number_unsigned()) {
    auto u = in.get<uint64_t>();
    if (u > static_cast<uint64_t>(max)) return Fail(TypeError(in, name));
    return static_cast<int64_t>(u);
  }
  if (!in.is_number_integer()) return Fail(TypeError(in, name));
  auto x = in.get<int64_t>();
  if (x < min || x > max) return Fail(TypeError(in, name));
  return x;
}

Result<uint64_t> ReadUnsigned(const Value& in, uint64_t max, std::string_view name) {
  // The parser keeps non-negative integers unsigned; a signed one here is negative.
  if (!in.is_number_unsigned()) return Fail(TypeError(in, name));
  auto u = in.get<uint64_t>();
  if (u > max) return Fail(TypeError(in, name));
  return u;
}

}  // namespace detail

Error Codec<Bytes>::Read(const Value& in, Bytes& v) {
  if (in.is_null()) {
    v.clear();
    return {};
  }
  if (!in.is_string()) return detail::TypeError(in, Name());
  auto bytes = DecodeBinary(in.get_ref<const std::string&>());
  if (!bytes) return bytes.error();
  v = std::move(*bytes);
  return {};
}

Error Codec<Time>::Write(const Time& v, Value& out) {
  int64_t year = v.ToCivil().year;
  if (year < 0 || year > 9999) return Error("Time.MarshalJSON: year outside of range [0,9999]");
  out = v.RFC3339();
  return {};
}

Error Codec<Time>::Read(const Value& in, Time& v) {
  if (in.is_null()) return {};
  if (!in.is_string()) return detail::TypeError(in, Name());
  auto t = Time::ParseRFC3339(in.get_ref<const std::string&>());
  if (!t) return Error("json: string is not an RFC 3339 time");  // the parser's text quotes it
  v = *t;
  return {};
}

namespace {

// Builds the document like nlohmann's own DOM parser, but stops at kMaxDepth levels of nesting
// and keeps the parser's error without the text it was reading.
class BoundedDomParser {
 public:
  explicit BoundedDomParser(Value& root) : dom_(root, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Value::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Value::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Value::number_float_t v, const std::string& s) { return dom_.number_float(v, s); }
  bool string(std::string& v) { return dom_.string(v); }
  bool binary(Value::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool key(std::string& v) { return dom_.key(v); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while
    // parsing value - invalid literal; last read: 'tru_'": the bracketed id and the last read
    // token go; the rest is the parser's own wording and holds no input.
    std::string_view what = e.what();
    if (what.starts_with("[json.exception.")) what.remove_prefix(std::min(what.size(), what.find("] ") + 2));
    if (size_t cut = what.find("; last read: "); cut != std::string_view::npos) what = what.substr(0, cut);
    err_ = Errorf("json: {}", what);
    return false;
  }

  const Error& Err() const { return err_; }

 private:
  bool enter() {
    if (++depth_ <= kMaxDepth) return true;
    err_ = Errorf("json: value nested deeper than {} levels", kMaxDepth);
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<Value> dom_;
  size_t depth_ = 0;
  Error err_;
};

}  // namespace

namespace {

Result<Value> parse(std::string_view text, bool whole) {
  size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return ErrEOF();
  Value v;
  BoundedDomParser sax(v);
  bool ok = false;
  try {
    ok = Value::sax_parse(text.data() + start, text.data() + text.size(), &sax, nlohmann::json::input_format_t::json,
                          whole);
  } catch (const nlohmann::json::exception&) {
    return Error("json: invalid document");
  }
  if (!ok) return sax.Err() ? sax.Err() : Error("json: invalid document");
  return v;
}

}  // namespace

// Not strict: one value is read and what follows it is left alone.
Result<Value> ParseFirstValue(std::string_view text) { return parse(text, false); }

Result<Value> ParseValue(std::string_view text) { return parse(text, true); }

}  // namespace orvanta::api::json
