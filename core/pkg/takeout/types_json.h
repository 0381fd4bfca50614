// JSON forms of the export's album metadata files.
#pragma once

#include <type_traits>

#include "api/json.h"
#include "takeout/types.h"

namespace orvanta::takeout {

namespace json = api::json;

// The unnamed argument carries no data; its type selects the overload. Argument-dependent lookup
// finds it through the struct's namespace, so each overload belongs in the namespace of its
// struct.
inline auto JsonFields(std::type_identity<googTimeObject>) {
  // The timestamp is bound to a string, so it stays text here and becomes an instant only in
  // googTimeObject::Time.
  return json::Record("googTimeObject", json::Field("timestamp", &googTimeObject::timestamp),
                      json::Field("formatted", &googTimeObject::formatted));
}

// Plain doubles cannot tell a missing coordinate from 0. GoogleMetaData therefore wraps the whole
// record in an optional, while GoogleAlbumInfo does not.
inline auto JsonFields(std::type_identity<googGeoData>) {
  return json::Record("googGeoData", json::Field("latitude", &googGeoData::latitude),
                      json::Field("longitude", &googGeoData::longitude),
                      json::Field("altitude", &googGeoData::altitude));
}

// Coordinates are integers here but doubles in googGeoData, so the two records are not
// interchangeable.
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

// Nests three levels deep: an enrichment holds a map or location record, and these hold
// googAlbumLocation values. Each level has its own overload.
inline auto JsonFields(std::type_identity<googAlbumEnrichments>) {
  return json::Record("googAlbumEnrichments", json::Field("mapEnrichment", &googAlbumEnrichments::mapEnrichment),
                      json::Field("locationEnrichment", &googAlbumEnrichments::locationEnrichment));
}

// Unlike in GoogleMetaData, date is no optional: an album without one keeps an empty timestamp,
// which Time turns into the zero Time.
inline auto JsonFields(std::type_identity<GoogleAlbumInfo>) {
  return json::Record("GoogleAlbumInfo", json::Field("title", &GoogleAlbumInfo::title),
                      json::Field("description", &GoogleAlbumInfo::description),
                      json::Field("access", &GoogleAlbumInfo::access), json::Field("date", &GoogleAlbumInfo::date),
                      json::Field("location", &GoogleAlbumInfo::location),
                      json::Field("geoData", &GoogleAlbumInfo::geoData),
                      json::Field("enrichments", &GoogleAlbumInfo::enrichments));
}

// These keys are capitalised, yet "text" fills Text as well, since keys match without regard to
// ASCII case.
inline auto JsonFields(std::type_identity<googEnrichments>) {
  return json::Record("googEnrichments", json::Field("Text", &googEnrichments::Text),
                      json::Field("Latitude", &googEnrichments::Latitude),
                      json::Field("Longitude", &googEnrichments::Longitude));
}

inline auto JsonFields(std::type_identity<Person>) {
  return json::Record("Person", json::Field("name", &Person::name));
}

// This list is separate from the struct: a member added to GoogleMetaData is not decoded until it
// has an entry here.
inline auto JsonFields(std::type_identity<GoogleMetaData>) {
  return json::Record(
      "GoogleMetaData", json::Field("title", &GoogleMetaData::title),
      json::Field("description", &GoogleMetaData::description), json::Field("category", &GoogleMetaData::category),
      json::Field("date", &GoogleMetaData::date), json::Field("photoTakenTime", &GoogleMetaData::photoTakenTime),
      json::Field("creationTime", &GoogleMetaData::creationTime),
      json::Field("geoDataExif", &GoogleMetaData::geoDataExif), json::Field("geoData", &GoogleMetaData::geoData),
      json::Field("trashed", &GoogleMetaData::trashed), json::Field("archived", &GoogleMetaData::archived),
      json::Field("url", &GoogleMetaData::url), json::Field("favorited", &GoogleMetaData::favorited),
      json::Field("enrichments", &GoogleMetaData::enrichments), json::Field("people", &GoogleMetaData::people));
}

// The wrapped form of a sidecar: {"albumData": {...}}.
struct wrappedGoogleMetaData {
  // Optional so that UnmarshalJSON can tell the two forms apart. Unknown keys are ignored, so a
  // flat {"title": "a"} also decodes as this record, and only the empty albumData shows that the
  // text must be read as the flat form.
  std::optional<GoogleMetaData> albumData;
};

inline auto JsonFields(std::type_identity<wrappedGoogleMetaData>) {
  return json::Record("wrappedGoogleMetaData", json::Field("albumData", &wrappedGoogleMetaData::albumData));
}

}  // namespace orvanta::takeout
