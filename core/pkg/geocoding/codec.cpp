/*
 * Converts location and name records between the program's own structs and protobuf bytes. Each
 * Decode parses the bytes into a generated message and copies that into plain structs; each Encode
 * fills a message, checks text for valid UTF-8 on the way, and serializes it. The codecs work on
 * local messages only, so calls share no state here, and a failure comes back as an Error in place
 * of a partial result.
 */
#include "geocoding/codec.h"

#include <climits>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "protobuf/core/location.pb.h"
#include "protobuf/core/name.pb.h"
#include "utils/text.h"

namespace orvanta::geocoding {
namespace {

// ParseFromArray takes an int length, so the size is tested before the cast; a larger value would
// not fit. Malformed bytes give the same error, which names the message type.
template <class M>
Error parse(M& message, std::string_view bytes) {
  if (bytes.size() > static_cast<size_t>(INT_MAX) ||
      !message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return Errorf("proto: cannot parse {}", M::descriptor()->full_name());
  }
  return {};
}

// Maps are written in key order, so that equal records give equal bytes.
template <class M>
Result<std::string> serialize(const M& message) {
  std::string out;
  {
    // The inner block ends both streams before out is returned. The string stream grows out ahead
    // of what is written, and the coded stream gives back the unused tail in its destructor, so
    // out has its final length only after that.
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    // This orders map fields only. Repeated fields such as regions, cities and names keep the
    // caller's order, so the same entries in another order give different bytes.
    coded.SetSerializationDeterministic(true);
    if (!message.SerializeToCodedStream(&coded)) {
      return Errorf("proto: cannot serialize {}", M::descriptor()->full_name());
    }
  }
  return out;
}

// The error carries the field's name and not the offending text.
Error checkText(std::string_view text, std::string_view field) {
  if (IsValidUTF8(text)) return {};
  return Errorf("proto: invalid UTF-8 in {}", field);
}

// An unset point can be passed too: protobuf accessors then return a default instance, never null.
// The accessor is long_ because long is a C++ keyword.
Point fromMessage(const protobuf::Point& p) { return Point{p.lat(), p.long_()}; }

void toMessage(const Point& p, protobuf::Point& out) {
  out.set_lat(p.Lat);
  out.set_long_(p.Long);
}

// Takes a plain int, so a number outside the two known categories falls to the default and becomes
// 0.
int categoryFromMessage(int value) {
  switch (value) {
    case protobuf::CITY:
      return kCategoryCity;
    case protobuf::CITY_DISTRICT:
      return kCategoryCityDistrict;
    default:
      return 0;
  }
}

// Entries stay a list in message order; repeated keys are neither merged nor dropped.
LanguageValues fromMessage(const protobuf::LanguageValues& m) {
  LanguageValues out;
  out.reserve(static_cast<size_t>(m.values_size()));
  for (const auto& v : m.values()) out.push_back(LanguageValue{v.key(), {v.values().begin(), v.values().end()}});
  return out;
}

// Appends to out and stops at the first invalid name, leaving the earlier entries in it. Callers
// pass a fresh message and discard it on error.
Error toMessage(const LanguageValues& values, protobuf::LanguageValues& out) {
  for (const LanguageValue& v : values) {
    auto* m = out.add_values();
    m->set_key(v.Key);
    for (const std::string& name : v.Values) {
      if (auto err = checkText(name, "protobuf.LanguageValue.values")) return err;
      m->add_values(name);
    }
  }
  return {};
}

}  // namespace

Result<GeoHashData> LocationCodec::Decode(std::string_view bytes) const {
  protobuf::GeoHashData m;
  if (auto err = parse(m, bytes)) return err;
  GeoHashData out;
  out.RegionShapes.reserve(static_cast<size_t>(m.regionshapes_size()));
  for (const auto& r : m.regionshapes()) {
    RegionShape shape;
    shape.RegionID = r.regionid();
    // An absent country id and an empty one both decode to an empty string.
    shape.CountryID = r.has_countryid() ? r.countryid() : "";
    shape.BoundingBox = Rect{fromMessage(r.boundingbox().southwest()), fromMessage(r.boundingbox().northeast())};
    shape.Geometry.reserve(static_cast<size_t>(r.geometry_size()));
    for (const auto& polygon : r.geometry()) {
      Polygon p;
      p.Points.reserve(static_cast<size_t>(polygon.rings_size()));
      for (const auto& ring : polygon.rings()) {
        // Polygon::Points is a list of rings, each a list of points. The reference stays valid
        // because no other ring is added until this one is filled.
        auto& points = p.Points.emplace_back();
        points.reserve(static_cast<size_t>(ring.points_size()));
        for (const auto& point : ring.points()) points.push_back(fromMessage(point));
      }
      shape.Geometry.push_back(std::move(p));
    }
    out.RegionShapes.push_back(std::move(shape));
  }
  out.Cities.reserve(static_cast<size_t>(m.cities_size()));
  for (const auto& c : m.cities()) {
    // The values are given by position, so their order must match what Location expects.
    out.Cities.push_back(Location{fromMessage(c.centerpoint()), c.locationid(), c.regionid(),
                                  categoryFromMessage(static_cast<int>(c.category()))});
  }
  return out;
}

Result<std::string> LocationCodec::Encode(const GeoHashData& data) const {
  protobuf::GeoHashData m;
  for (const RegionShape& shape : data.RegionShapes) {
    auto* r = m.add_regionshapes();
    r->set_regionid(shape.RegionID);
    if (auto err = checkText(shape.CountryID, "protobuf.RegionShape.countryID")) return err;
    // Set even when empty, which marks the field as present in the bytes.
    r->set_countryid(shape.CountryID);
    toMessage(shape.BoundingBox.SouthWest, *r->mutable_boundingbox()->mutable_southwest());
    toMessage(shape.BoundingBox.NorthEast, *r->mutable_boundingbox()->mutable_northeast());
    for (const Polygon& polygon : shape.Geometry) {
      auto* p = r->add_geometry();
      for (const auto& ring : polygon.Points) {
        auto* rm = p->add_rings();
        for (const Point& point : ring) toMessage(point, *rm->add_points());
      }
    }
  }
  for (const Location& city : data.Cities) {
    auto* c = m.add_cities();
    toMessage(city.CenterPoint, *c->mutable_centerpoint());
    c->set_locationid(city.LocationID);
    c->set_regionid(city.RegionID);
    // Every category other than kCategoryCityDistrict is written as CITY, including the 0 that
    // Decode gives for an unknown one.
    c->set_category(city.Category == kCategoryCityDistrict ? protobuf::CITY_DISTRICT : protobuf::CITY);
  }
  return serialize(m);
}

Result<LanguageValues> NameCodec::Decode(std::string_view bytes) const {
  protobuf::LanguageValues m;
  if (auto err = parse(m, bytes)) return err;
  return fromMessage(m);
}

Result<std::string> NameCodec::Encode(const LanguageValues& values) const {
  protobuf::LanguageValues m;
  if (auto err = toMessage(values, m)) return err;
  return serialize(m);
}

Result<LanguageValuesByLang> MultiLangCodec::Decode(std::string_view bytes) const {
  protobuf::MultiLanguageValues m;
  if (auto err = parse(m, bytes)) return err;
  LanguageValuesByLang out;
  // Language keys are unique in a protobuf map, so emplace does not meet a duplicate from this
  // message.
  for (const auto& [lang, table] : m.values()) out.emplace(lang, fromMessage(table));
  return out;
}

Result<std::string> MultiLangCodec::Encode(const LanguageValuesByLang& values) const {
  protobuf::MultiLanguageValues m;
  for (const auto& [lang, table] : values) {
    // The language is the map key, so the error names the map field itself.
    if (auto err = checkText(lang, "protobuf.MultiLanguageValues.values")) return err;
    protobuf::LanguageValues tm;
    if (auto err = toMessage(table, tm)) return err;
    (*m.mutable_values())[lang] = std::move(tm);
  }
  // Here the deterministic order matters most: the languages sit in a map field, and the bytes do
  // not depend on the order in which values was walked.
  return serialize(m);
}

}  // namespace orvanta::geocoding
