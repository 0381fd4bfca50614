// JSON forms of the media, collection, share and label records of the fake service, and a
// reader for the fields of request bodies. Shared by fake_media.cpp, fake_sync.cpp and
// fake_collection.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fake_routes.h"

namespace orvanta::fake {

// The short-key record of a media item ("i", "u", "s", "v", "f", "ty", "t", "a", "m", "by",
// "li", "hi"); "by" is the owner.
Json MediaJson(const FakeMedia& m);
Json CollectionJson(const FakeCollection& c);
Json SearchLabelJson(const FakeSearchLabel& l);
// {"id", "firstName", "lastName"} of an account (names empty when it is unknown).
Json UserJson(FakeState& state, int64_t accountId);

// The item when the account may read it: its own, or in a collection shared with the account.
const FakeMedia* Readable(FakeState& state, std::optional<int64_t> mediaId, int64_t account);

// "http://host:port" as the client addressed this service.
std::string BaseOf(const httplib::Request& request);
// A decimal id, or nothing.
std::optional<int64_t> ParseId(std::string_view text);
// A JSON id (a quoted decimal), or nothing.
std::optional<int64_t> IdOf(const nlohmann::json& value);
// A query parameter parsed as a decimal id, or nothing.
std::optional<int64_t> IdParam(const httplib::Request& request, const std::string& name);

// Reads members of one JSON object the way the service does: a missing member or null reads as
// zero; a member of the wrong form (an id that is not a quoted decimal, bytes that are not
// Base64, ...) makes Ok() false.
class Fields {
 public:
  explicit Fields(const nlohmann::json& object) : o_(object), ok_(object.is_object()) {}

  int64_t Id(std::string_view key);
  std::optional<int64_t> OptionalId(std::string_view key);
  std::string Bytes(std::string_view key);
  int64_t Int(std::string_view key);
  double Number(std::string_view key);
  bool Bool(std::string_view key);
  std::optional<Time> OptionalTime(std::string_view key);
  const nlohmann::json* Member(std::string_view key) const;

  bool Ok() const { return ok_; }
  // Marks the object as malformed.
  void Fail() { ok_ = false; }

 private:
  const nlohmann::json& o_;
  bool ok_;
};

// The body as a JSON array, or nothing.
std::optional<nlohmann::json> JsonArrayBody(const httplib::Request& request);

}  // namespace orvanta::fake
