// JSON forms of the export's album metadata files.
#pragma once

#include <type_traits>

#include "api/json.h"
#include "takeout/types.h"

namespace orvanta::takeout {

namespace json = api::json;

inline auto JsonFields(std::type_identity<googTimeObject>) {
  return json::Record("googTimeObject", json::Field("timestamp", &googTimeObject::timestamp),
                      json::Field("formatted", &googTimeObject::formatted));
}

inline auto JsonFields(std::type_identity<googGeoData>) {
  return json::Record("googGeoData", json::Field("latitude", &googGeoData::latitude),
                      json::Field("longitude", &googGeoData::longitude),
                      json::Field("altitude", &googGeoData::altitude));
}

inline auto JsonFields(std::type_identity<googAlbumLocation>) {
  return json::Record("googAlbumLocation", json::Field("name", &googAlbumLocation::name),
                      json::Field("description", &googAlbumLocation::description),
                      json::Field("latitudeE7", &googAlbumLocation::latitudeE7),
                      json::Field("longitudeE7", &googAlbumLocation::longitudeE7));
}

inline auto JsonFields(std::type_identity<googMapEnrichment>) {
  return json::Record("googMapEnrichment", json::Field("origin", &googMapEnrichment::origin),
                      json::Field("destination", &googMapEnrichment::destination));
}

inline auto JsonFields(std::type_identity<googLocationEnrichment>) {
  return json::Record("googLocationEnrichment", json::Field("location", &googLocationEnrichment::location));
}

inline auto JsonFields(std::type_identity<googAlbumEnrichments>) {
  return json::Record("googAlbumEnrichments", json::Field("mapEnrichment", &googAlbumEnrichments::mapEnrichment),
                      json::Field("locationEnrichment", &googAlbumEnrichments::locationEnrichment));
}

inline auto JsonFields(std::type_identity<GoogleAlbumInfo>) {
  return json::Record("GoogleAlbumInfo", json::Field("title", &GoogleAlbumInfo::title),
                      json::Field("description", &GoogleAlbumInfo::description),
                      json::Field("access", &GoogleAlbumInfo::access), json::Field("date", &GoogleAlbumInfo::date),
                      json::Field("location", &GoogleAlbumInfo::location),
                      json::Field("geoData", &GoogleAlbumInfo::geoData),
                      json::Field("enrichments", &GoogleAlbumInfo::enrichments));
}

}  // namespace orvanta::takeout
