/*
 * Turns stored records into short-key JSON and reads the same conventions back from requests. On
 * the way out, identifiers and times become strings and encrypted fields Base64. On the way in,
 * the `Fields` readers look a key up through `Member`, check its JSON type and convert it,
 * returning a zero or empty value on a mismatch. Since such a failure sticks, a handler can read
 * several fields and test `Ok()` once afterwards.
 */
#include "fake_records.h"

#include <charconv>

namespace orvanta::fake {

// Takes the whole text or nothing: "42" gives 42 and "-7" gives -7, while "42x" stops short of the
// end and " 42", "+42" and values beyond 64 bits fail.
std::optional<int64_t> ParseId(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

Json MediaJson(const FakeMedia& m) {
  return Json{{"i", IdJson(m.id)},       {"u", TimeJson(m.updatedAt)}, {"s", m.status},
              {"v", m.version},          {"f", m.format},              {"ty", m.type},
              {"t", m.timestamp},        {"a", m.aspectRatio},         {"m", Base64(m.cryMeta)},
              {"by", IdJson(m.owner)},   {"li", m.liked},              {"hi", m.hidden}};
}

Json CollectionJson(const FakeCollection& c) {
  return Json{{"i", IdJson(c.id)},
              {"u", TimeJson(c.updatedAt)},
              {"s", c.status},
              {"v", c.version},
              {"by", IdJson(c.owner)},
              {"n", Base64(c.cryName)},
              {"k", Base64(c.cryKey)},
              {"cover", c.cover ? Json(IdJson(*c.cover)) : Json(nullptr)},
              {"p", c.permission},
              {"adhoc", c.adhoc}};
}

Json SearchLabelJson(const FakeSearchLabel& l) {
  return Json{{"i", IdJson(l.id)}, {"u", TimeJson(l.updatedAt)}, {"s", l.status}, {"v", l.version},
              {"l", Base64(l.cryLabel)}};
}

Json UserJson(FakeState& state, int64_t accountId) {
  const FakeAccount* a = state.accounts.FindById(accountId);
  return Json{{"id", IdJson(accountId)}, {"firstName", a ? a->firstName : ""}, {"lastName", a ? a->lastName : ""}};
}

// The pointer refers into the state's map, so use it only while the state lock is held and the
// entry exists.
const FakeMedia* Readable(FakeState& state, std::optional<int64_t> mediaId, int64_t account) {
  // A missing id becomes `end()`, so the next line returns before `*mediaId` is read further down.
  auto it = mediaId ? state.media.media.find(*mediaId) : state.media.media.end();
  // Status 0 rules a media item out, even for its owner, whereas receipts, shares and memberships
  // must have status 0 to count.
  if (it == state.media.media.end() || it->second.status == 0) return nullptr;
  if (it->second.owner == account) return &it->second;
  const auto& area = state.collections;
  for (const auto& r : area.receipts) {
    auto share = area.shares.find(r.shareId);
    // The `end()` test has to precede the read of `share->second`, as a receipt may name a share
    // that is not in the map.
    if (r.account != account || r.status != 0 || share == area.shares.end() || share->second.status != 0) continue;
    for (const auto& m : area.memberships) {
      if (m.collectionId == share->second.collectionId && m.mediaId == *mediaId && m.status == 0) return &it->second;
    }
  }
  return nullptr;
}

std::string BaseOf(const httplib::Request& request) { return "http://" + request.get_header_value("Host"); }

std::optional<int64_t> IdOf(const nlohmann::json& value) {
  return value.is_string() ? ParseId(value.get_ref<const std::string&>()) : std::nullopt;
}

std::optional<int64_t> IdParam(const httplib::Request& request, const std::string& name) {
  if (!request.has_param(name)) return std::nullopt;
  return ParseId(request.get_param_value(name));
}

// Null and absent look alike to the readers, and neither marks the object as malformed.
const nlohmann::json* Fields::Member(std::string_view key) const {
  if (!o_.is_object()) return nullptr;
  auto it = o_.find(key);
  if (it == o_.end() || it->is_null()) return nullptr;
  return &*it;
}

int64_t Fields::Id(std::string_view key) { return OptionalId(key).value_or(0); }

std::optional<int64_t> Fields::OptionalId(std::string_view key) {
  const auto* v = Member(key);
  if (!v) return std::nullopt;
  auto id = IdOf(*v);
  if (!id) Fail();
  return id;
}

std::string Fields::Bytes(std::string_view key) {
  const auto* v = Member(key);
  if (!v) return "";
  // The type check comes first because `get_ref` throws on a value that is not a string.
  auto bytes = v->is_string() ? FromBase64(v->get_ref<const std::string&>()) : std::nullopt;
  if (!bytes) Fail();
  return bytes.value_or("");
}

int64_t Fields::Int(std::string_view key) {
  const auto* v = Member(key);
  if (!v) return 0;
  // A number written as 3.0 is a float to the parser and fails here, though `Number` accepts both
  // 3 and 3.0.
  if (!v->is_number_integer()) {
    Fail();
    return 0;
  }
  return v->get<int64_t>();
}

double Fields::Number(std::string_view key) {
  const auto* v = Member(key);
  if (!v) return 0;
  if (!v->is_number()) {
    Fail();
    return 0;
  }
  return v->get<double>();
}

bool Fields::Bool(std::string_view key) {
  const auto* v = Member(key);
  if (!v) return false;
  if (!v->is_boolean()) {
    Fail();
    return false;
  }
  return v->get<bool>();
}

std::optional<Time> Fields::OptionalTime(std::string_view key) {
  const auto* v = Member(key);
  if (!v) return std::nullopt;
  auto t = v->is_string() ? Time::ParseRFC3339(v->get_ref<const std::string&>()) : Result<Time>(Error("not text"));
  if (!t) {
    Fail();
    return std::nullopt;
  }
  return *t;
}

std::optional<nlohmann::json> JsonArrayBody(const httplib::Request& request) {
  // With exceptions turned off, a syntax error yields a discarded value, tested below.
  auto j = nlohmann::json::parse(request.body, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return std::nullopt;
  return j;
}

}  // namespace orvanta::fake
