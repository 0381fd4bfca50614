/*
 * Answers the collection, share and search label routes from in-memory records that are tied
 * together by ids. A membership puts a media item into a collection, a share opens one collection
 * to others, and a receipt records that an account took a share. Deleting through a route mostly
 * sets status to 1 and stamps a new updatedAt from sync.Tick(), so the record stays; only the
 * resets and the label purge erase entries. Handlers that take a list check every entry before
 * they change the first, so a refused request leaves the records as they were.
 */
#include "fake_collection.h"

#include <fmt/format.h>

#include "fake_records.h"

namespace orvanta::fake {

// Id 0 asks for a fresh id, any other is kept and replaces an entry already stored under it. With
// nextId at 7, an entry with id 0 is stored as 7 and the counter moves to 8; one with id 50 stays
// 50 and the counter doesn't move.
FakeCollection& CollectionArea::Add(FakeCollection c) {
  if (c.id == 0) c.id = nextId++;
  return collections[c.id] = std::move(c);
}

// Status is not looked at, so a removed membership is found as well. AddMedia relies on that to
// revive the old record instead of adding a second one for the pair.
FakeMembership* CollectionArea::Membership(int64_t collectionId, int64_t mediaId) {
  for (auto& m : memberships) {
    if (m.collectionId == collectionId && m.mediaId == mediaId) return &m;
  }
  return nullptr;
}

// Finds a receipt the account has left, too, which lets ReceiveShare take it up again.
FakeReceipt* CollectionArea::Receipt(int64_t shareId, int64_t account) {
  for (auto& r : receipts) {
    if (r.shareId == shareId && r.account == account) return &r;
  }
  return nullptr;
}

// The order matters: memberships and receipts find their owner through collections and shares, so
// those two are erased last. Erased first, they would leave records behind that no lookup could
// assign to the account.
void CollectionArea::Reset(int64_t account) {
  std::erase_if(memberships, [&](const FakeMembership& m) {
    auto c = collections.find(m.collectionId);
    // Decided by who owns the collection, not by addedBy: media the account put into someone
    // else's collection stays there.
    return c != collections.end() && c->second.owner == account;
  });
  std::erase_if(receipts, [&](const FakeReceipt& r) {
    auto s = shares.find(r.shareId);
    // Goes both ways: what the account received, and what others received from it.
    return r.account == account || (s != shares.end() && s->second.owner == account);
  });
  std::erase_if(shares, [&](const auto& entry) { return entry.second.owner == account; });
  std::erase_if(collections, [&](const auto& entry) { return entry.second.owner == account; });
}

void SearchLabelArea::Reset(int64_t owner) {
  std::erase_if(labels, [&](const auto& entry) { return entry.second.owner == owner; });
}

namespace {

// ---- collections ------------------------------------------------------------------------------

FakeCollection* OwnedCollection(Call& c, int64_t id) {
  // Missing and foreign collections both give nullptr, so callers answer them alike. A deleted one
  // is still returned; callers that need a live collection check status themselves.
  auto it = c.state.collections.collections.find(id);
  return it == c.state.collections.collections.end() || it->second.owner != c.account->id ? nullptr : &it->second;
}

// A collection from a creation body ("cryName", "cryKey", "coverMediaId"); nothing when malformed.
std::optional<FakeCollection> ReadCollection(Call& c, const nlohmann::json& body) {
  Fields f(body);
  FakeCollection col;
  col.owner = c.account->id;
  col.cryName = f.Bytes("cryName");
  col.cryKey = f.Bytes("cryKey");
  col.cover = f.OptionalId("coverMediaId");
  // The client always sends "coverMediaId", null when there is no cover.
  if (!f.Ok() || col.cryKey.empty() || !body.contains("coverMediaId")) return std::nullopt;
  return col;
}

Reply CreateCollection(Call& c) {
  auto body = c.JsonBody();
  auto col = body ? ReadCollection(c, *body) : std::nullopt;
  if (!col) return ErrorReply(400, "invalid request");
  col->updatedAt = c.state.sync.Tick();
  return JsonReply(CollectionJson(c.state.collections.Add(std::move(*col))));
}

Reply UpdateCollection(Call& c) {
  auto body = c.JsonBody();
  if (!body) return ErrorReply(400, "invalid request");
  Fields f(*body);
  int64_t id = f.Id("id");
  std::string name = f.Bytes("cryName");
  auto cover = f.OptionalId("coverMediaId");
  int64_t version = f.Int("version");
  if (!f.Ok()) return ErrorReply(400, "invalid request");
  FakeCollection* col = OwnedCollection(c, id);
  if (col == nullptr || col->status != 0) return ErrorReply(404, "collection not found");
  // The client must send the version it last saw. If two clients both hold version 3, the first
  // update succeeds and makes it 4, and the second, still sending 3, gets the 409 and overwrites
  // nothing. The reply carries the new version for the next update.
  if (version != col->version) return ErrorReply(409, "version conflict");
  col->cryName = std::move(name);
  // Assigned even when there is no value, which clears a former cover.
  col->cover = cover;
  ++col->version;
  col->updatedAt = c.state.sync.Tick();
  return JsonReply(Json{{"u", TimeJson(col->updatedAt)}, {"version", col->version}});
}

Reply DeleteCollection(Call& c) {
  auto id = IdParam(c.request, "id");
  FakeCollection* col = id ? OwnedCollection(c, *id) : nullptr;
  if (col == nullptr) return ErrorReply(404, "collection not found");
  // The entry has to stay in the map: OpenShare and CreatedShares fetch a share's collection with
  // at(), which throws when the id is gone.
  col->status = 1;
  col->updatedAt = c.state.sync.Tick();
  return EmptyReply();
}

// Whether the account may add media to the collection: its own, or received with permission 1.
bool MayAdd(Call& c, const FakeCollection& col) {
  if (col.owner == c.account->id) return true;
  for (const auto& r : c.state.collections.receipts) {
    auto s = c.state.collections.shares.find(r.shareId);
    // Both sides must still stand: the receipt not left and the share not deleted. One matching
    // receipt is enough, even if another share of the same collection grants less.
    if (r.account == c.account->id && r.status == 0 && s != c.state.collections.shares.end() &&
        s->second.collectionId == col.id && s->second.status == 0 && s->second.permission == 1) {
      return true;
    }
  }
  return false;
}

Reply AddMedia(Call& c) {
  auto items = JsonArrayBody(c.request);
  if (!items) return ErrorReply(400, "invalid request");
  auto& area = c.state.collections;
  // First pass, checks only. If the third entry is bad, the first two have not been applied. The
  // second pass reads the same fields again and can rely on these checks.
  for (const auto& item : *items) {
    Fields f(item);
    int64_t colId = f.Id("collectionId");
    int64_t mediaId = f.Id("mediaId");
    if (!f.Ok() || f.Bytes("cryKey").empty()) return ErrorReply(400, "invalid request");
    auto col = area.collections.find(colId);
    if (col == area.collections.end() || col->second.status != 0 || !c.state.media.media.contains(mediaId)) {
      return ErrorReply(404, "not found");
    }
    if (!MayAdd(c, col->second)) return ErrorReply(403, "read-only collection");
  }
  for (const auto& item : *items) {
    Fields f(item);
    int64_t colId = f.Id("collectionId");
    int64_t mediaId = f.Id("mediaId");
    // Looked up afresh for each entry, so a pair named twice in one body creates one membership,
    // and the second mention only replaces the key and raises the version.
    FakeMembership* m = area.Membership(colId, mediaId);
    if (m == nullptr) {
      m = &area.memberships.emplace_back();
      m->collectionId = colId;
      m->mediaId = mediaId;
    } else {
      ++m->version;
    }
    m->cryKey = f.Bytes("cryKey");
    m->addedBy = c.account->id;
    // Brings a formerly removed membership back to life.
    m->status = 0;
    m->updatedAt = c.state.sync.Tick();
  }
  return EmptyReply();
}

Reply RemoveMedia(Call& c) {
  auto items = JsonArrayBody(c.request);
  if (!items) return ErrorReply(400, "invalid request");
  // The pointers stay good because nothing is added to memberships between collecting them and the
  // loop that changes them. Keep it so if this handler grows.
  std::vector<FakeMembership*> targets;
  for (const auto& item : *items) {
    Fields f(item);
    int64_t colId = f.Id("collectionId");
    int64_t mediaId = f.Id("mediaId");
    if (!f.Ok()) return ErrorReply(400, "invalid request");
    auto col = c.state.collections.collections.find(colId);
    FakeMembership* m = c.state.collections.Membership(colId, mediaId);
    if (col == c.state.collections.collections.end() || m == nullptr) return ErrorReply(404, "not found");
    if (!MayAdd(c, col->second)) return ErrorReply(403, "read-only collection");
    targets.push_back(m);
  }
  for (FakeMembership* m : targets) {
    // The membership is marked, not erased, and its version goes up so that the removal counts as
    // a change like any other.
    m->status = 1;
    ++m->version;
    m->updatedAt = c.state.sync.Tick();
  }
  return EmptyReply();
}

// ---- shares -----------------------------------------------------------------------------------

FakeShare* ActiveShare(Call& c, std::optional<int64_t> id) {
  // Takes an optional so that the result of IdParam can be passed straight in. No id, an unknown
  // id and a deleted share all give nullptr.
  if (!id) return nullptr;
  auto it = c.state.collections.shares.find(*id);
  return it == c.state.collections.shares.end() || it->second.status != 0 ? nullptr : &it->second;
}

std::string Link(Call& c, int64_t shareId) { return fmt::format("{}/share/{}", BaseOf(c.request), shareId); }

// The share fields of a creation body; nothing when malformed.
std::optional<FakeShare> ReadShare(Call& c, Fields& f) {
  FakeShare s;
  s.owner = c.account->id;
  s.cryKey = f.Bytes("cryKey");
  s.accessKey = f.Bytes("accessKey");
  s.cryPassword = f.Bytes("cryPassword");
  s.permission = static_cast<int32_t>(f.Int("permission"));
  s.validUntil = f.OptionalTime("validUntil");
  if (!f.Ok() || s.accessKey.empty() || s.cryKey.empty() || s.cryPassword.empty()) return std::nullopt;
  return s;
}

// Last step of both creation handlers. The caller must have set collectionId; id and updatedAt are
// filled in here. Shares draw from the same nextId as collections, so the two kinds don't get the
// same number from the counter.
Reply ShareCreated(Call& c, FakeShare share) {
  share.id = c.state.collections.nextId++;
  share.updatedAt = c.state.sync.Tick();
  // From here on only s may be used, since share has been moved from.
  const FakeShare& s = c.state.collections.shares[share.id] = std::move(share);
  return JsonReply(Json{{"id", IdJson(s.id)}, {"collectionId", IdJson(s.collectionId)}, {"link", Link(c, s.id)}});
}

Reply CreateShare(Call& c) {
  auto body = c.JsonBody();
  if (!body) return ErrorReply(400, "invalid request");
  Fields f(*body);
  auto share = ReadShare(c, f);
  int64_t colId = f.Id("collectionId");
  if (!share || !f.Ok()) return ErrorReply(400, "invalid request");
  FakeCollection* col = OwnedCollection(c, colId);
  if (col == nullptr || col->status != 0) return ErrorReply(404, "collection not found");
  share->collectionId = colId;
  return ShareCreated(c, std::move(*share));
}

// Creates a collection, its memberships and a share in one request. Everything is read and checked
// before the collection is added, so a foreign media id or an empty key leaves no half-built
// collection behind.
Reply CreateAdHocShare(Call& c) {
  auto body = c.JsonBody();
  if (!body) return ErrorReply(400, "invalid request");
  Fields f(*body);
  auto share = ReadShare(c, f);
  const nlohmann::json* colBody = f.Member("collection");
  auto col = colBody ? ReadCollection(c, *colBody) : std::nullopt;
  const nlohmann::json* medias = f.Member("medias");
  if (!share || !col || medias == nullptr || !medias->is_array() || medias->empty()) {
    return ErrorReply(400, "invalid request");
  }
  std::vector<std::pair<int64_t, std::string>> items;
  for (const auto& item : *medias) {
    Fields m(item);
    int64_t mediaId = m.Id("mediaId");
    std::string key = m.Bytes("cryKey");
    if (!m.Ok() || key.empty()) return ErrorReply(400, "invalid request");
    // Stricter than AddMedia, which only asks that the media exists: here each item must belong to
    // the account.
    if (c.state.media.Owned(mediaId, c.account->id) == nullptr) return ErrorReply(404, "media not found");
    items.emplace_back(mediaId, std::move(key));
  }
  col->adhoc = true;
  col->updatedAt = c.state.sync.Tick();
  const FakeCollection& added = c.state.collections.Add(std::move(*col));
  // Must follow Add, which settles the collection id that the memberships and the share refer to.
  for (auto& [mediaId, key] : items) {
    c.state.collections.memberships.push_back(
        FakeMembership{added.id, mediaId, std::move(key), c.account->id, c.state.sync.Tick()});
  }
  share->collectionId = added.id;
  return ShareCreated(c, std::move(*share));
}

Reply ShareKdf(Call& c) {
  if (ActiveShare(c, IdParam(c.request, "shareId")) == nullptr) return ErrorReply(404, "share not found");
  // The iteration count is one setting for the whole area, not stored per share.
  return JsonReply(Json{{"algorithm", "PBKDF2-SHA512"}, {"iterations", c.state.collections.shareIterations}});
}

Reply OpenShare(Call& c) {
  FakeShare* s = ActiveShare(c, IdParam(c.request, "shareId"));
  if (s == nullptr) return ErrorReply(404, "share not found");
  auto key = FromBase64(c.request.get_param_value("accessKey"));
  // Text that isn't valid Base64 is answered like a wrong key. The caller needs neither to own the
  // share nor to have received it; the access key decides.
  if (!key || *key != s->accessKey) return ErrorReply(403, "invalid access key");
  const FakeCollection& col = c.state.collections.collections.at(s->collectionId);
  Json medias = Json::array();
  for (const auto& m : c.state.collections.memberships) {
    auto media = c.state.media.media.find(m.mediaId);
    // Memberships outlive removal and may name media that no longer exists, so both the
    // membership's status and the media entry are checked before it is listed.
    if (m.collectionId != col.id || m.status != 0 || media == c.state.media.media.end() ||
        media->second.status != 1) {
      continue;
    }
    const FakeMedia& fm = media->second;
    Json urls = Json::object();
    for (const auto& [objectKey, size] : fm.objects) {
      // Drops everything up to the first slash: "42/preview" becomes "preview". A key without a
      // slash stays whole, because npos + 1 wraps to 0.
      std::string rep = objectKey.substr(objectKey.find('/') + 1);
      // Tested on the shortened name, so "42/chunks/0" is skipped and gets no URL.
      if (rep.starts_with("chunks/")) continue;
      urls[rep] = BaseOf(c.request) + c.state.storage.PresignedPath("GET", objectKey);
    }
    medias.push_back(Json{{"id", IdJson(fm.id)},
                          {"cryMeta", Base64(fm.cryMeta)},
                          {"cryKey", Base64(m.cryKey)},
                          {"type", fm.type},
                          {"timestamp", fm.timestamp},
                          {"aspectRatio", fm.aspectRatio},
                          {"urls", urls}});
  }
  return JsonReply(Json{{"id", IdJson(s->id)},
                        {"createdBy", IdJson(s->owner)},
                        {"permission", s->permission},
                        {"cryKey", Base64(s->cryKey)},
                        {"cryName", Base64(col.cryName)},
                        {"cryPassword", Base64(s->cryPassword)},
                        {"collectionId", IdJson(col.id)},
                        {"medias", medias}});
}

Reply UpdateShare(Call& c) {
  auto body = c.JsonBody();
  if (!body) return ErrorReply(400, "invalid request");
  Fields f(*body);
  FakeShare* s = ActiveShare(c, f.Id("id"));
  int64_t permission = f.Int("permission");
  auto validUntil = f.OptionalTime("validUntil");
  // The share was looked up above but is judged only after this, so a malformed body answers 400
  // even when its id matches nothing.
  if (!f.Ok()) return ErrorReply(400, "invalid request");
  if (s == nullptr || s->owner != c.account->id) return ErrorReply(404, "share not found");
  s->permission = static_cast<int32_t>(permission);
  // Replaces the old value outright; without a new one the share has no end date any more.
  s->validUntil = validUntil;
  s->updatedAt = c.state.sync.Tick();
  return EmptyReply();
}

// DELETE /api/v1/share?shareId= deletes an own share; ?collectionId= leaves received ones.
Reply DeleteOrLeaveShare(Call& c) {
  // With both parameters present, shareId wins and nothing is left.
  if (c.request.has_param("shareId")) {
    FakeShare* s = ActiveShare(c, IdParam(c.request, "shareId"));
    if (s == nullptr || s->owner != c.account->id) return ErrorReply(404, "share not found");
    s->status = 1;
    s->updatedAt = c.state.sync.Tick();
    return EmptyReply();
  }
  auto colId = IdParam(c.request, "collectionId");
  if (!colId) return ErrorReply(400, "invalid request");
  bool left = false;
  // Goes through all receipts, because an account may have received several shares of one
  // collection, and leaving ends them all. The share's own status is not asked, so a share its
  // owner has deleted can still be left. A second attempt finds only receipts with status 1 and
  // answers 404.
  for (auto& r : c.state.collections.receipts) {
    auto s = c.state.collections.shares.find(r.shareId);
    if (r.account != c.account->id || r.status != 0 || s == c.state.collections.shares.end() ||
        s->second.collectionId != *colId) {
      continue;
    }
    r.status = 1;
    r.updatedAt = c.state.sync.Tick();
    left = true;
  }
  return left ? EmptyReply() : ErrorReply(404, "share not found");
}

Reply CreatedShares(Call& c) {
  Json list = Json::array();
  for (const auto& [id, s] : c.state.collections.shares) {
    if (s.owner != c.account->id || s.status != 0) continue;
    const FakeCollection& col = c.state.collections.collections.at(s.collectionId);
    Json share{{"id", IdJson(s.id)},
               {"createdBy", UserJson(c.state, s.owner)},
               {"permission", s.permission},
               {"cryKey", Base64(s.cryKey)},
               {"cryName", Base64(col.cryName)},
               {"cryPassword", Base64(s.cryPassword)},
               {"link", Link(c, s.id)},
               {"validUntil", OptionalTimeJson(s.validUntil)},
               {"collectionId", IdJson(col.id)},
               {"updatedAt", TimeJson(s.updatedAt)}};
    // Without a cover the member is missing from the answer, while a missing validUntil goes
    // through OptionalTimeJson and keeps its member.
    if (col.cover) share["coverId"] = IdJson(*col.cover);
    list.push_back(std::move(share));
  }
  return JsonReply(list);
}

Reply ReceiveShare(Call& c) {
  auto body = c.JsonBody();
  if (!body) return ErrorReply(400, "invalid request");
  Fields f(*body);
  FakeShare* s = ActiveShare(c, f.Id("id"));
  std::string accessKey = f.Bytes("accessKey");
  std::string cryKey = f.Bytes("cryKey");
  if (!f.Ok() || cryKey.size() != 60) return ErrorReply(400, "invalid request");
  if (s == nullptr) return ErrorReply(404, "share not found");
  // Compares raw bytes, as Fields::Bytes has already decoded the value.
  if (accessKey != s->accessKey) return ErrorReply(403, "invalid access key");
  FakeReceipt* r = c.state.collections.Receipt(s->id, c.account->id);
  // One receipt per share and account: receiving again replaces the key and sets the status back
  // to 0, also after the account had left.
  if (r == nullptr) {
    r = &c.state.collections.receipts.emplace_back();
    r->shareId = s->id;
    r->account = c.account->id;
  }
  r->cryKey = std::move(cryKey);
  r->status = 0;
  r->updatedAt = c.state.sync.Tick();
  return EmptyReply();
}

// ---- search labels ----------------------------------------------------------------------------

FakeSearchLabel* OwnedLabel(Call& c, int64_t id) {
  auto it = c.state.labels.labels.find(id);
  return it == c.state.labels.labels.end() || it->second.owner != c.account->id ? nullptr : &it->second;
}

// Labels are collected first and stored only when all entries are good. The answer lists the new
// records in the order of the request.
Reply CreateLabels(Call& c) {
  auto entries = JsonArrayBody(c.request);
  if (!entries) return ErrorReply(400, "invalid request");
  std::vector<std::string> labels;
  for (const auto& e : *entries) {
    Fields f(e);
    labels.push_back(f.Bytes("cryLabel"));
    if (!f.Ok() || labels.back().empty()) return ErrorReply(400, "invalid request");
  }
  Json answer = Json::array();
  for (auto& label : labels) {
    FakeSearchLabel l{c.state.labels.nextId++, c.account->id, c.state.sync.Tick(), 0, 1, std::move(label)};
    // Reading l.id in the same expression is fine: std::move is only a cast, and the contents move
    // when the assignment runs, after the key has been read.
    answer.push_back(SearchLabelJson(c.state.labels.labels[l.id] = std::move(l)));
  }
  return JsonReply(answer);
}

Reply UpdateLabels(Call& c) {
  auto entries = JsonArrayBody(c.request);
  if (!entries) return ErrorReply(400, "invalid request");
  for (const auto& e : *entries) {
    Fields f(e);
    int64_t id = f.Id("id");
    // The results are dropped on purpose: reading the fields is what makes f.Ok() report a
    // malformed one before anything changes.
    f.Bytes("cryLabel");
    f.Bool("delete");
    if (!f.Ok()) return ErrorReply(400, "invalid request");
    if (OwnedLabel(c, id) == nullptr) return ErrorReply(404, "label not found");
  }
  for (const auto& e : *entries) {
    Fields f(e);
    // Dereferenced without a check because the first pass found each label, and this loop erases
    // none.
    FakeSearchLabel& l = *OwnedLabel(c, f.Id("id"));
    l.cryLabel = f.Bytes("cryLabel");
    // The flag only deletes; false leaves the status as it is and doesn't revive a deleted label.
    if (f.Bool("delete")) l.status = 1;
    ++l.version;
    l.updatedAt = c.state.sync.Tick();
  }
  return EmptyReply();
}

Reply RemoveLabels(Call& c) {
  std::string list = c.request.get_param_value("id");
  std::vector<FakeSearchLabel*> targets;
  for (size_t start = 0; start < list.size();) {
    // Splits a comma-separated list. For "12,15" the first round takes 12 and sets start to 3;
    // then find gives npos, min cuts it to the length 5, 15 is taken, and start 6 ends the loop.
    size_t comma = std::min(list.find(',', start), list.size());
    auto id = ParseId(std::string_view(list).substr(start, comma - start));
    FakeSearchLabel* l = id ? OwnedLabel(c, *id) : nullptr;
    if (!id) return ErrorReply(400, "invalid id");
    if (l == nullptr) return ErrorReply(404, "label not found");
    targets.push_back(l);
    start = comma + 1;
  }
  for (FakeSearchLabel* l : targets) {
    l->status = 1;
    l->updatedAt = c.state.sync.Tick();
  }
  return EmptyReply();
}

Reply PurgeLabels(Call& c) {
  // Erases for good, but only the caller's labels already marked deleted; live ones and those of
  // other accounts stay.
  std::erase_if(c.state.labels.labels,
                [&](const auto& entry) { return entry.second.owner == c.account->id && entry.second.status != 0; });
  return EmptyReply();
}

}  // namespace

// Every route here is Authed, since the handlers use c.account->id without a null check; making
// one Public would need that looked at first.
void AddCollectionRoutes(Router& r) {
  r.Authed("POST", "/api/v1/collection", CreateCollection);
  r.Authed("PUT", "/api/v1/collection", UpdateCollection);
  r.Authed("DELETE", "/api/v1/collection", DeleteCollection);
  r.Authed("POST", "/api/v1/collection/media", AddMedia);
  r.Authed("DELETE", "/api/v1/collection/media", RemoveMedia);

  r.Authed("POST", "/api/v1/share", CreateShare);
  r.Authed("POST", "/api/v1/share/adhoc", CreateAdHocShare);
  r.Authed("GET", "/api/v1/share/kdf", ShareKdf);
  r.Authed("GET", "/api/v1/share", OpenShare);
  r.Authed("PUT", "/api/v1/share", UpdateShare);
  r.Authed("DELETE", "/api/v1/share", DeleteOrLeaveShare);
  r.Authed("GET", "/api/v1/share/created", CreatedShares);
  r.Authed("POST", "/api/v1/share/receive", ReceiveShare);

  r.Authed("POST", "/api/v1/search-label", CreateLabels);
  r.Authed("PATCH", "/api/v1/search-label", UpdateLabels);
  r.Authed("DELETE", "/api/v1/search-label", RemoveLabels);
  r.Authed("DELETE", "/api/v1/search-label/purge", PurgeLabels);
}

}  // namespace orvanta::fake
