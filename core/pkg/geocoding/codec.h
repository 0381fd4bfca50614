// Codecs between the geodata files and their records (records.h).
//
// A location tile is one protobuf message GeoHashData (core/location.proto); a name table of one
// language one LanguageValues message, the native table one MultiLanguageValues message
// (core/name.proto). Decoding keeps the order of every list.
//
// Decode fails with "proto: cannot parse <message>" for bytes that are not a valid message of
// its kind. A region shape without a bounding box or corner, and a location without a centre
// point, read as zero coordinates.
//
// Encode always writes a region shape's country code (an empty code as "") and its bounding
// box; a location's category 1 is written as CITY, 2 as CITY_DISTRICT, and any other value as
// the default, which reads back as CITY (1). A name table's language field is neither written
// nor read. A map is written in key order, so equal records give equal bytes. Encode fails with
// "proto: invalid UTF-8 in <field>" for a text that is not valid UTF-8 (the message could not be
// read back).
//
// The codecs hold no state: one may be used from any number of threads at once.
#pragma once

#include <string>
#include <string_view>

#include "geocoding/records.h"
#include "utils/error.h"

namespace orvanta::geocoding {

class GeoHashDataCodec {
 public:
  virtual ~GeoHashDataCodec() = default;
  virtual Result<GeoHashData> Decode(std::string_view bytes) const = 0;
  virtual Result<std::string> Encode(const GeoHashData& data) const = 0;
};

class LanguageValuesCodec {
 public:
  virtual ~LanguageValuesCodec() = default;
  virtual Result<LanguageValues> Decode(std::string_view bytes) const = 0;
  virtual Result<std::string> Encode(const LanguageValues& values) const = 0;
};

class MultiLanguageValuesCodec {
 public:
  virtual ~MultiLanguageValuesCodec() = default;
  virtual Result<LanguageValuesByLang> Decode(std::string_view bytes) const = 0;
  virtual Result<std::string> Encode(const LanguageValuesByLang& values) const = 0;
};

// Location tiles: "location.pb".
class LocationCodec final : public GeoHashDataCodec {
 public:
  Result<GeoHashData> Decode(std::string_view bytes) const override;
  Result<std::string> Encode(const GeoHashData& data) const override;
};

// One language's name table: "values_<lang>.pb".
class NameCodec final : public LanguageValuesCodec {
 public:
  Result<LanguageValues> Decode(std::string_view bytes) const override;
  Result<std::string> Encode(const LanguageValues& values) const override;
};

// The native name table: "values_native.pb".
class MultiLangCodec final : public MultiLanguageValuesCodec {
 public:
  Result<LanguageValuesByLang> Decode(std::string_view bytes) const override;
  Result<std::string> Encode(const LanguageValuesByLang& values) const override;
};

}  // namespace orvanta::geocoding
