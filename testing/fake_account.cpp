/*
 * Keeps the fake service's accounts and sessions in memory and answers the account routes from
 * them. Login checks the credentials in a request body and starts a session, which is an entry
 * from API key to account id; BySession follows that entry back to the account. Handlers
 * registered with Authed read c.account without a null check, while the Public ones work from the
 * body and the shared state alone. Small functions turn one struct each into the JSON of a reply.
 */
#include "fake_account.h"

#include <random>

#include <fmt/format.h>

#include "fake_routes.h"

namespace orvanta::fake {

// The reference points into the accounts vector, so a later Add may reallocate and leave it
// dangling. The same holds for the pointers the Find methods return.
FakeAccount& AccountArea::Add(FakeAccount account) {
  accounts.push_back(std::move(account));
  return accounts.back();
}

FakeAccount* AccountArea::FindByEmail(std::string_view email) {
  for (auto& a : accounts) {
    if (a.email == email) return &a;
  }
  return nullptr;
}

FakeAccount* AccountArea::FindById(int64_t id) {
  for (auto& a : accounts) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

// Two lookups: key to id, then id to account. A session whose id names no account therefore gives
// nullptr too.
FakeAccount* AccountArea::BySession(std::string_view apiKey) {
  auto it = sessions.find(std::string(apiKey));
  return it == sessions.end() ? nullptr : FindById(it->second);
}

std::string AccountArea::StartSession(int64_t accountId) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  // Each 64-bit draw is padded to 16 hex digits, so a key always has 32 characters.
  std::string key = fmt::format("{:016x}{:016x}", rng(), rng());
  sessions[key] = accountId;
  return key;
}

// Clears what the account stored, not the account itself: its entry in accounts, its settings and
// its sessions stay, so the caller's API key works on after a reset.
void FakeState::ResetAccountData(int64_t accountId) {
  media.Reset(accountId, storage);
  collections.Reset(accountId);
  labels.Reset(accountId);
}

namespace {

Json KdfJson(const std::string& algorithm, uint64_t iterations) {
  return Json{{"algorithm", algorithm}, {"iterations", iterations}};
}

// Only the login that starts a session passes an apiKey; the GET route passes nullopt and the
// member is then left out, not written as null.
Json LoginJson(const FakeAccount& a, const std::optional<std::string>& apiKey) {
  Json j{
      {"id", IdJson(a.id)},
      {"firstName", a.firstName},
      {"lastName", a.lastName},
      {"email", a.email},
      {"wrappedMainKey", Base64(a.wrappedMainKey)},
      {"defaultCollection", IdJson(a.defaultCollection)},
      {"wrappedDefaultCollectionKey", Base64(a.wrappedDefaultCollectionKey)},
      {"language", a.language},
      {"status", a.status},
  };
  if (apiKey) j["apiKey"] = *apiKey;
  j["kdfSettings"] = KdfJson(a.kdfAlgorithm, a.kdfIterations);
  return j;
}

// The quota's figures count the bytes the account's media hold on top of the configured ones.
Json AccountJson(const FakeAccount& a, int64_t stored) {
  // Works on a copy, so the configured quota never accumulates the stored bytes. With storageUsed
  // 100 and 50 bytes stored, each call reports 150.
  FakeQuota q = a.quota;
  q.storageUsed += stored;
  q.storageUsedByMe += stored;
  return Json{
      {"id", IdJson(a.id)},
      {"firstName", a.firstName},
      {"lastName", a.lastName},
      {"language", a.language},
      {"email", a.email},
      {"supportToken", a.supportToken},
      {"quota",
       {{"storageUsed", q.storageUsed},
        {"storageAvailable", q.storageAvailable},
        {"storageUsedByMe", q.storageUsedByMe},
        {"accountsUsed", q.accountsUsed},
        {"accountsAvailable", q.accountsAvailable},
        {"isOwner", q.isOwner},
        {"ownerFirstName", q.ownerFirstName},
        {"ownerLastName", q.ownerLastName}}},
      {"status", a.status},
      {"wrappedDefaultCollectionKey", Base64(a.wrappedDefaultCollectionKey)},
      {"currentPeriodEnd", OptionalTimeJson(a.currentPeriodEnd)},
      {"cancellationAt", OptionalTimeJson(a.cancellationAt)},
      {"cancellationByOwner", a.cancellationByOwner},
      {"newsLetterEnabled", a.newsLetterEnabled},
      {"featureFlags", a.featureFlags},
  };
}

Json ReferralsJson(const FakeReferrals& r) {
  Json redemptions = Json::array();
  for (const auto& x : r.redemptions) {
    redemptions.push_back(Json{{"firstName", x.firstName ? Json(*x.firstName) : Json(nullptr)},
                               {"bytes", x.bytes},
                               {"status", x.status},
                               {"date", TimeJson(x.date)}});
  }
  return Json{{"code", r.code},
              {"shareUrl", r.shareUrl},
              {"totalBonusBytes", r.totalBonusBytes},
              {"bonusBytes", r.bonusBytes},
              {"redemptions", redemptions}};
}

Reply Kdf(Call& c) {
  auto body = c.JsonBody();
  auto email = body ? TextMember(*body, "email") : std::nullopt;
  if (!email) return ErrorReply(400, "invalid request");
  if (const FakeAccount* a = c.state.accounts.FindByEmail(*email)) {
    return JsonReply(KdfJson(a->kdfAlgorithm, a->kdfIterations));
  }
  return JsonReply(KdfJson("PBKDF2-SHA512", c.state.accounts.unknownEmailIterations));
}

Reply Login(Call& c) {
  auto body = c.JsonBody();
  auto email = body ? TextMember(*body, "email") : std::nullopt;
  auto token = body ? TextMember(*body, "authToken") : std::nullopt;
  if (!email || !token) return ErrorReply(400, "invalid request");
  auto tokenBytes = FromBase64(*token);
  FakeAccount* a = c.state.accounts.FindByEmail(*email);
  if (!a || !tokenBytes || *tokenBytes != a->authToken) return ErrorReply(401, "invalid credentials");
  // A body without "secondFactor" counts as an empty code, which can't equal a non-empty factor,
  // so it gets the 403 that asks for one. The session is started only after this last check.
  if (!a->secondFactor.empty() && TextMember(*body, "secondFactor").value_or("") != a->secondFactor) {
    return ErrorReply(403, "second factor required");
  }
  return JsonReply(LoginJson(*a, c.state.accounts.StartSession(a->id)));
}

Reply FeatureSettings(Call& c) {
  auto body = c.JsonBody();
  if (!body || !body->contains("featureFlags") || !(*body)["featureFlags"].is_object()) {
    return ErrorReply(400, "invalid request");
  }
  const auto& flags = (*body)["featureFlags"];
  // All values are checked before one is stored, so a rejected body changes no flag. The second
  // loop then merges: flags the body doesn't name keep their value.
  for (auto it = flags.begin(); it != flags.end(); ++it) {
    if (!it->is_boolean()) return ErrorReply(400, "invalid request");
  }
  for (auto it = flags.begin(); it != flags.end(); ++it) c.account->featureFlags[it.key()] = it->get<bool>();
  return EmptyReply();
}

Reply Logout(Call& c) {
  // Ends just the session of this request; other keys of the same account stay valid.
  c.state.accounts.sessions.erase(c.request.get_header_value("X-API-KEY"));
  return EmptyReply();
}

}  // namespace

void AddAccountRoutes(Router& r) {
  r.Public("POST", "/api/v1/account/kdf", Kdf);
  r.Public("POST", "/api/v1/account/login", Login);
  r.Authed("GET", "/api/v1/account/login", [](Call& c) { return JsonReply(LoginJson(*c.account, std::nullopt)); });
  r.Authed("GET", "/api/v1/account",
           [](Call& c) { return JsonReply(AccountJson(*c.account, c.state.media.Stored(c.account->id))); });
  r.Authed("GET", "/api/v1/account/referrals", [](Call& c) { return JsonReply(ReferralsJson(c.account->referrals)); });
  r.Authed("PUT", "/api/v1/account/feature-settings", FeatureSettings);
  r.Authed("POST", "/api/v1/account/logout", Logout);
  r.Authed("PUT", "/api/v1/account/reset", [](Call& c) {
    c.state.ResetAccountData(c.account->id);
    return EmptyReply();
  });
  r.Public("GET", "/api/v1/version", [](Call& c) {
    Reply reply;
    // The version is already JSON text, so it becomes the body as it stands.
    reply.body = c.state.accounts.version;
    return reply;
  });
}

}  // namespace orvanta::fake
