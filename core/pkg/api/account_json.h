// JSON keys of the account and login records (api/account.h). Included only by the code that
// sends or reads them, so that the records stay free of the JSON library.
#pragma once

#include <type_traits>

#include "api/account.h"
#include "api/id_json.h"
#include "api/json.h"

namespace orvanta::api {

// The argument is an empty tag that carries only the type, so overload resolution picks the table
// without a KdfRequest being built. An unqualified call finds the overload through
// argument-dependent lookup, because the record's namespace counts as associated; the table must
// therefore stay in orvanta::api.
inline auto JsonFields(std::type_identity<KdfRequest>) {
  // The key text and the member pointer are independent: renaming the member leaves the JSON
  // alone, while editing the string changes what is sent and read.
  return json::Record("KdfRequest", json::Field("email", &KdfRequest::Email));
}

// LoginResponse nests this record under "kdfSettings", so a key changed here changes the login
// answer as well as the answer of KdfParams.
inline auto JsonFields(std::type_identity<KdfSettings>) {
  return json::Record("KdfSettings", json::Field("algorithm", &KdfSettings::Algorithm),
                      json::Field("iterations", &KdfSettings::Iterations));
}

inline auto JsonFields(std::type_identity<LoginRequest>) {
  // A login without a code still sends the third key, with an empty string as its value.
  return json::Record("LoginRequest", json::Field("email", &LoginRequest::Email),
                      json::Field("authToken", &LoginRequest::AuthToken),
                      json::Field("secondFactor", &LoginRequest::SecondFactor));
}

inline auto JsonFields(std::type_identity<LoginResponse>) {
  using R = LoginResponse;
  // The wrapped keys are byte strings and travel as Base64 text. The apiKey may be missing, as in
  // the answer to GetLoginInfo, and the member is then empty.
  return json::Record("LoginResponse", json::Field("id", &R::Id), json::Field("firstName", &R::FirstName),
                      json::Field("lastName", &R::LastName), json::Field("email", &R::Email),
                      json::Field("wrappedMainKey", &R::WrappedMainKey),
                      json::Field("defaultCollection", &R::DefaultCollection),
                      json::Field("wrappedDefaultCollectionKey", &R::WrappedDefaultCollectionKey),
                      json::Field("language", &R::Language), json::Field("status", &R::Status),
                      json::Field("apiKey", &R::ApiKey), json::Field("kdfSettings", &R::KdfSettings));
}

// Account nests this record under "quota", so these keys sit one level below the account's own.
inline auto JsonFields(std::type_identity<Quota>) {
  return json::Record("Quota", json::Field("storageUsed", &Quota::StorageUsed),
                      json::Field("storageAvailable", &Quota::StorageAvailable),
                      json::Field("storageUsedByMe", &Quota::StorageUsedByMe),
                      json::Field("accountsUsed", &Quota::AccountsUsed),
                      json::Field("accountsAvailable", &Quota::AccountsAvailable),
                      json::Field("isOwner", &Quota::IsOwner), json::Field("ownerFirstName", &Quota::OwnerFirstName),
                      json::Field("ownerLastName", &Quota::OwnerLastName));
}

inline auto JsonFields(std::type_identity<Account>) {
  using A = Account;
  // featureFlags maps flag names to booleans, so a new flag is one more map entry and needs no
  // field here. Dates such as cancellationAt may be absent, which leaves the member empty.
  return json::Record("Account", json::Field("id", &A::Id), json::Field("firstName", &A::FirstName),
                      json::Field("lastName", &A::LastName), json::Field("language", &A::Language),
                      json::Field("email", &A::Email), json::Field("supportToken", &A::SupportToken),
                      json::Field("quota", &A::Quota), json::Field("status", &A::Status),
                      json::Field("wrappedDefaultCollectionKey", &A::WrappedDefaultCollectionKey),
                      json::Field("currentPeriodEnd", &A::CurrentPeriodEnd),
                      json::Field("cancellationAt", &A::CancellationAt),
                      json::Field("cancellationByOwner", &A::CancellationByOwner),
                      json::Field("newsLetterEnabled", &A::NewsLetterEnabled),
                      json::Field("featureFlags", &A::FeatureFlags));
}

inline auto JsonFields(std::type_identity<ReferralRedemption>) {
  using R = ReferralRedemption;
  // A redemption can come without a firstName; the member is then empty.
  return json::Record("ReferralRedemption", json::Field("firstName", &R::FirstName), json::Field("bytes", &R::Bytes),
                      json::Field("status", &R::Status), json::Field("date", &R::Date));
}

inline auto JsonFields(std::type_identity<ReferralInfo>) {
  using R = ReferralInfo;
  // The key totalBonusBytes differs from its member TotalBonus, so keys cannot be derived from
  // member names. The elements of redemptions take their keys from the ReferralRedemption table
  // above.
  return json::Record("ReferralInfo", json::Field("code", &R::Code), json::Field("shareUrl", &R::ShareUrl),
                      json::Field("totalBonusBytes", &R::TotalBonus), json::Field("bonusBytes", &R::BonusBytes),
                      json::Field("redemptions", &R::Redemptions));
}

// The key is the one Account uses, so flags are written in the same shape in which they are read.
inline auto JsonFields(std::type_identity<ChangeFeatureSettingsRequest>) {
  return json::Record("ChangeFeatureSettingsRequest",
                      json::Field("featureFlags", &ChangeFeatureSettingsRequest::FeatureFlags));
}

}  // namespace orvanta::api
