// JSON forms of what App hands the front end (api/json.h): the shell's upload record in
// snake_case with every key always written, the error payload, and the core's records under
// their field names. Included by App's sources and tests only.
#pragma once

#include <string>
#include <type_traits>

#include "api/json.h"
#include "core/core.h"
#include "core/observer.h"
#include "core/settings_json.h"
#include "core/types_json.h"
#include "db/models_json.h"
#include "desktop/app.h"

namespace orvanta::api::json {

// Any JSON value, passed through as it is; empty when null.
template <>
struct Codec<Value> {
  static Error Write(const Value& v, Value& out) {
    out = v;
    return {};
  }
  static Error Read(const Value& in, Value& v) {
    v = in;
    return {};
  }
  static bool IsEmpty(const Value& v) { return v.is_null(); }
  static std::string Name() { return "any"; }
};

}  // namespace orvanta::api::json

namespace orvanta::desktop {

// The payload of every error event: title and description are keys of the front end's
// dictionary; data is shown below the description and left out when null.
struct ErrorMessage {
  std::string Title;
  std::string Description;
  Json Data;
};

inline auto JsonFields(std::type_identity<ErrorMessage>) {
  namespace json = api::json;
  return json::Record("ErrorMessage", json::Field("title", &ErrorMessage::Title),
                      json::Field("description", &ErrorMessage::Description),
                      json::OmitEmpty("data", &ErrorMessage::Data));
}

inline auto JsonFields(std::type_identity<UploadItem>) {
  namespace json = api::json;
  return json::Record(
      "UploadItem", json::Field("id", &UploadItem::ID), json::Field("type", &UploadItem::Type),
      json::Field("state", &UploadItem::State), json::Field("name", &UploadItem::Name),
      json::Field("local_reference", &UploadItem::LocalReference), json::Field("size", &UploadItem::Size),
      json::Field("error_message", &UploadItem::ErrorMessage), json::Field("finished_at", &UploadItem::FinishedAt),
      json::Field("uploaded_bytes", &UploadItem::UploadedBytes), json::Field("total_bytes", &UploadItem::TotalBytes),
      json::Field("progress", &UploadItem::Progress),
      json::Field("uploaded_bytes_human", &UploadItem::UploadedBytesHuman),
      json::Field("total_bytes_human", &UploadItem::TotalBytesHuman),
      json::Field("already_uploaded", &UploadItem::AlreadyUploaded));
}

inline auto JsonFields(std::type_identity<UploadViewModel>) {
  namespace json = api::json;
  return json::Record(
      "UploadViewModel", json::Field("items", &UploadViewModel::Items),
      json::Field("progress", &UploadViewModel::Progress), json::Field("total_items", &UploadViewModel::TotalItems),
      json::Field("finished_items", &UploadViewModel::FinishedItems),
      json::Field("pending_items", &UploadViewModel::PendingItems), json::Field("finished", &UploadViewModel::Finished),
      json::Field("running", &UploadViewModel::Running));
}

inline auto JsonFields(std::type_identity<Account>) {
  namespace json = api::json;
  return json::Record("Account", json::Field("Email", &Account::Email), json::Field("FirstName", &Account::FirstName),
                      json::Field("LastName", &Account::LastName), json::Field("AccountID", &Account::AccountID));
}

inline auto JsonFields(std::type_identity<ClusteringParameters>) {
  namespace json = api::json;
  return json::Record("ClusteringParameters", json::Field("threshold", &ClusteringParameters::Threshold),
                      json::Field("minDensity", &ClusteringParameters::MinDensity));
}

}  // namespace orvanta::desktop

// The core's records that only the desktop front end gets as JSON, under their field names. Here,
// beside their one user, rather than in core/types_json.h, which does not see core/core.h.
namespace orvanta::core {

inline auto JsonFields(std::type_identity<StorageInfo>) {
  namespace json = api::json;
  return json::Record("StorageInfo", json::Field("StorageUsedPercent", &StorageInfo::StorageUsedPercent),
                      json::Field("StorageAvailableBytes", &StorageInfo::StorageAvailableBytes),
                      json::Field("StorageUsedBytes", &StorageInfo::StorageUsedBytes),
                      json::Field("StorageAvailableHuman", &StorageInfo::StorageAvailableHuman),
                      json::Field("StorageUsedHuman", &StorageInfo::StorageUsedHuman));
}

inline auto JsonFields(std::type_identity<SyncState>) {
  namespace json = api::json;
  return json::Record("SyncState", json::Field("State", &SyncState::State),
                      json::Field("Pending", &SyncState::Pending));
}

}  // namespace orvanta::core
