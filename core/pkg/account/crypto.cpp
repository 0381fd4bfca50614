/*
 * Opens an account's keys in a chain where each step needs the result of the one before. The
 * password route derives the encryption key and passes it to UnlockKeyChain, which a caller
 * already holding that key can use directly. The first failing step ends the chain, so an Account
 * is returned only with all four keys filled.
 */
#include "account/crypto.h"

#include <fmt/format.h>

#include "crypto/envelope.h"
#include "crypto/keys.h"

namespace orvanta::account {
namespace {

Error StepError(const Error& cause, std::string_view what, std::string_view email) {
  return WrapAs(cause, fmt::format("could not {} for {}: {}", what, email, cause.Text()));
}

}  // namespace

Result<std::vector<uint8_t>> DeriveSearchLabelKey(std::span<const uint8_t> indexKey) {
  return crypto::Hkdf(indexKey, "searchLabelKey", crypto::kKeySize);
}

Result<Account> DecryptAccountFromLoginResponse(const api::LoginResponse& response, std::string_view password) {
  auto pre = crypto::DerivePreKeys(response.Email, password, response.KdfSettings.Iterations);
  if (!pre) return StepError(pre.error(), "derive encryption key", response.Email);
  return detail::UnlockKeyChain(response, pre->EncryptionKey);
}

Result<Account> detail::UnlockKeyChain(const api::LoginResponse& response, std::span<const uint8_t> encryptionKey) {
  const std::string& email = response.Email;
  auto mainKey = crypto::Decrypt(response.WrappedMainKey, encryptionKey);
  if (!mainKey) return StepError(mainKey.error(), "decrypt main key", email);
  // A decrypted main key of the wrong length is caught here: 31 bytes give "invalid base key
  // length: 31".
  auto indexKey = crypto::Hkdf(*mainKey, "indexKey", crypto::kKeySize);
  if (!indexKey) return StepError(indexKey.error(), "derive index key", email);
  auto collectionKey = crypto::Decrypt(response.WrappedDefaultCollectionKey, *indexKey);
  if (!collectionKey) return StepError(collectionKey.error(), "decrypt default collection key", email);
  auto labelKey = DeriveSearchLabelKey(*indexKey);
  if (!labelKey) return StepError(labelKey.error(), "derive label key", email);

  // The keys are moved out only now, because the derivations above still read the main and index
  // keys in place.
  return Account{
      .Id = response.Id,
      .FirstName = response.FirstName,
      .LastName = response.LastName,
      .DefaultCollection = response.DefaultCollection,
      .Email = email,
      .IndexKey = std::move(*indexKey),
      .DefaultCollectionKey = std::move(*collectionKey),
      .LabelKey = std::move(*labelKey),
      .MainKey = std::move(*mainKey),
  };
}

}  // namespace orvanta::account
