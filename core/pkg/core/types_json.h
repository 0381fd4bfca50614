// JSON forms of the host records that reach the desktop front end as JSON (api/json.h): the
// library counts under their field names, and the state list's rows as "key" and "value".
#pragma once

#include <type_traits>

#include "api/json.h"
#include "core/types.h"

namespace orvanta::core {

inline auto JsonFields(std::type_identity<MediaInfo>) {
  namespace json = api::json;
  return json::Record("MediaInfo", json::Field("Photos", &MediaInfo::Photos), json::Field("Videos", &MediaInfo::Videos),
                      json::Field("LivePhotos", &MediaInfo::LivePhotos),
                      json::Field("NotUploaded", &MediaInfo::NotUploaded));
}

inline auto JsonFields(std::type_identity<KeyValue>) {
  namespace json = api::json;
  return json::Record("KeyValue", json::Field("key", &KeyValue::Key), json::Field("value", &KeyValue::Value));
}

}  // namespace orvanta::core
