// Share links: their creation, opening and acceptance, the account's shares, and the reading
// of a link (core/share.h).
#include "core/share/share_area.h"

#include <cctype>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/api.h"
#include "core/observer.h"
#include "core/qr_code.h"
#include "core/runtime/runtime.h"
#include "core/share.h"
#include "crypto/envelope.h"
#include "crypto/keys.h"
#include "db/models.h"
#include "db/repo.h"
#include "platform/platform.h"
#include "sync/remote_sync.h"
#include "utils/id_list.h"
#include "utils/measure_time.h"
#include "utils/text.h"

namespace orvanta::core {
namespace {

// The span views the string's own bytes without a copy, so the string has to outlive it. The
// creation methods pass fields of `params`, which live through the whole Encrypt call.
std::span<const uint8_t> bytesOf(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// ---- Links ----

struct parsedURL {
  // Empty when the link has no "//" part. A user part before "@" is dropped, so it does not reach
  // LinkDisplay.
  std::string host;  // with its port
  std::string path;  // percent-decoded
  // Percent-decoded like the path. It is empty both without a "#" and with nothing after it, so
  // ExtractURLParts answers both cases with the same error.
  std::string fragment;
};

// The value 0 to 15 of one hex digit in either case, so "f" and "F" both give 15; -1 marks any
// other character, which unescape turns into a failure.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes s; nothing when an escape is not "%" and two hex digits. "+" stays.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must exist before they are read: "%4" has size 2 and fails as 0 + 2 >= 2, while
    // "%41" has size 3 and passes.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "%2F" the digits are 2 and 15, and 2 * 16 + 15 = 47 is "/".
    out += static_cast<char>(hi * 16 + lo);
    // Skips the two digits; the loop's own step then passes the "%".
    i += 2;
  }
  return out;
}

// Takes the port with its leading colon. A bare ":" passes, as in "host:", and the digits are
// checked for form only, not for their range.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A URL read as the service's links are written: [scheme:][//[user@]host][path][?query][#fragment].
// Errors quote the link without its fragment and never a piece of the fragment.
Result<parsedURL> parseURL(std::string_view link) {
  // Each parse error is built here, so the "#" part with the password is cut off in one place
  // before the link is quoted.
  auto fail = [&](std::string_view fault) {
    return Fail(Error(fmt::format("parse {}: {}", Quote(linkWithoutFragment(link)), fault)));
  };
  for (char c : link) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would otherwise be
    // negative, compare below 0x20 and be refused as a control character.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("invalid control character in URL");
  }
  parsedURL u;
  std::string_view rest = link;
  // The fragment is cut at the first "#" before anything else is looked for, so a "?", "/", ":" or
  // "@" inside a password cannot be taken for a part of the address.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto fragment = unescape(rest.substr(hash + 1));
    if (!fragment) return fail("invalid URL escape in fragment");
    u.fragment = std::move(*fragment);
    rest = rest.substr(0, hash);
  }
  // The scheme: a letter, then letters, digits, "+", "-" or "." up to ":".
  bool hasScheme = false;
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      hasScheme = true;
      // Changing `rest` inside the loop over it works only because the break below follows at
      // once; a further round would use an index into the old text.
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  // With the path left empty, ExtractURLParts reports that it could not find the share id, while
  // linkDisplay returns an empty text.
  if (hasScheme && !rest.starts_with('/')) return u;  // opaque ("mailto:x"): no path
  if (!hasScheme) {
    const size_t colon = rest.find(':');
    if (colon != std::string_view::npos && colon < rest.find('/')) {
      return fail("first path segment in URL cannot contain colon");
    }
  }
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    // The slash stays with the path, so "//host/share/5" gives the path "/share/5". Without a
    // slash the authority is all that was left and the path is empty.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    const size_t bracket = authority.rfind(']');
    const size_t colon = authority.rfind(':');
    // A colon counts as the start of a port only after the last "]", because an IPv6 address holds
    // colons itself. In "[::1]:8080" the bracket is at 4 and the colon at 5, so ":8080" is
    // checked; in "[::1]" the last colon is at 2 and belongs to the address.
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket) &&
        !validOptionalPort(authority.substr(colon))) {
      return fail("invalid port after host");
    }
    u.host = std::string(authority);
  }
  // Decoding comes after all the cuts, so an escaped "%3F" or "%23" stays in the path instead of
  // starting a query or fragment. An escaped "%2F" does become a "/" that ExtractURLParts sees
  // when it looks for the last segment.
  auto path = unescape(rest);
  if (!path) return fail("invalid URL escape in path");
  u.path = std::move(*path);
  return u;
}

// ---- Keys and sealing ----

std::string textOf(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// The shared permission of a record's flag.
api::CollectionPermission permissionOf(bool allowUploads) {
  return allowUploads ? api::CollectionPermission::CanAdd : api::CollectionPermission::ReadOnly;
}

// The "Share <local date and time>" name of an ad-hoc share.
std::string generatedShareName(const Time& now) {
  // The creator's local time becomes plain text within the name, so a receiver in another time
  // zone reads the same digits.
  const Civil c = now.Local().ToCivil();
  return fmt::format("Share {:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour, c.minute,
                     c.second);
}

// Hands an asynchronous creation's outcome to the host's callback.
class shareCallbackAdapter final : public asyncCallback<ShareResult> {
 public:
  // Shares ownership, so the host's callback lives as long as the adapter does. It must not be
  // null, since both methods call through it unchecked.
  explicit shareCallbackAdapter(std::shared_ptr<ShareCallback> callback) : callback_(std::move(callback)) {}
  void Error(const std::string& message) override { callback_->Error(message); }
  void Result(const ShareResult& result) override { callback_->Result(result); }

 private:
  std::shared_ptr<ShareCallback> callback_;
};

}  // namespace

// ---- Free functions ----

shareKeys getShareKeys(std::string_view password, uint64_t iterations) {
  // The count comes from the service's answer, so a low one ends the call before the password is
  // used. The functions that call this run inside rt.guarded, because this one throws instead of
  // returning a Result.
  if (iterations < kMinShareIterations) throw std::invalid_argument("invalid iteration count");
  auto base = crypto::Pbkdf2Sha512(password, kShareSalt, iterations, crypto::kKeySize);
  if (!base) throw std::runtime_error(base.error().Text());
  // The two labels keep the keys independent: the access key is sent to the service, and the index
  // key cannot be worked out from it. A changed label, salt or key size would give other keys for
  // the same password, and links already handed out would no longer open.
  auto access = crypto::Hkdf(*base, "authToken", crypto::kKeySize);
  if (!access) throw std::runtime_error(access.error().Text());
  auto index = crypto::Hkdf(*base, "indexKey", crypto::kKeySize);
  if (!index) throw std::runtime_error(index.error().Text());
  return shareKeys{std::move(*access), std::move(*index)};
}

// Without a "#" find gives npos and the whole link is returned. It needs no valid URL, which lets
// parseURL use it while reporting a link that does not parse.
std::string linkWithoutFragment(std::string_view link) { return std::string(link.substr(0, link.find('#'))); }

Result<shareURLParts> ExtractURLParts(std::string_view link) {
  auto u = parseURL(link);
  if (!u) return Fail(u.error());
  const size_t lastSlash = u->path.rfind('/');
  if (lastSlash == std::string::npos) return Fail(Error("invalid URL structure, could not find shareId"));
  if (u->fragment.empty()) return Fail(Error("password not found in URL"));
  // For "/share/5001" the last slash is at 6 and the id is read from "5001". An id of 0 is not
  // refused here but goes on to the caller.
  return shareURLParts{api::IDFromString(std::string_view(u->path).substr(lastSlash + 1)), std::move(u->fragment)};
}

Result<std::string> linkDisplay(std::string_view link) {
  auto u = parseURL(link);
  if (!u) return Fail(u.error());
  return u->host + u->path;
}

// ---- Creation ----

Error ShareArea::uploadBeforeSharing(const CoreContext& ctx, int64_t id) {
  // An Error tests true when it holds a failure, so the `{}` at the end means success. The state
  // is written first, and the upload is tried only if that worked.
  if (Error err = rt.repo->SetMediaState(ctx, id, db::MediaState::Queued))
    return Wrap(err, "failed to set media state to scanned");
  if (Error err = uploadNow_(ctx, id)) return Wrap(err, fmt::format("failed to upload media {} before sharing", id));
  return {};
}

// Derives the keys of a new share with the iteration count of the logged-in account, asked from
// the service on each call. OpenShare asks for the count by share id instead, and the keys match
// only if both answers carry the same count. A count that is too low leaves this method as an
// exception, not as a failed Result.
Result<shareKeys> ShareArea::accountShareKeys(const Context& ctx, const std::string& password) {
  const std::string email = rt.repo->GetSetting(ctx, "email").value_or("");
  auto kdf = rt.apiClient->KdfParams(ctx, email);
  if (!kdf) return Fail(kdf.error());
  return getShareKeys(password, kdf->Iterations);
}

Result<ShareResult> ShareArea::shareResultOf(const api::CreateShareResponse& answer, const std::string& password) {
  auto display = linkDisplay(answer.Link);
  if (!display) return Fail(display.error());
  ShareResult result;
  result.RemoteID = answer.Id.String();
  result.Link = answer.Link + "#" + password;
  result.LinkDisplay = std::move(*display);
  // The code is made from the finished Link, so it carries the password as well and Link has to be
  // set before this call.
  auto qr = GenerateQrCode(rt.logger, result.Link);
  if (!qr) return Fail(qr.error());
  result.QRCode = std::move(*qr);
  return result;
}

Result<ShareResult> ShareArea::CreateAdHocShareSync(const CoreContext& ctx, ShareParameters& params) {
  // The whole body runs inside rt.guarded because getShareKeys, reached through accountShareKeys,
  // reports failures by throwing.
  return rt.guarded([&]() -> Result<ShareResult> {
    rt.logger.Debug("called CreateAdHocShareSync", slog::String("idList", params.IDList),
                    slog::String("name", params.Name), slog::Bool("allowUploads", params.AllowUploads));
    return MeasureDurationV(rt.logger, "CreateAdHocShareSync", [&]() -> Result<ShareResult> {
      if (rt.systemInterface->GetConnectionType() == "offline") return Fail(Error("common.offline"));
      if (Error err = rt.requiredLoggedIn()) return Fail(err);
      // An empty text is an empty list, not one empty id.
      if (params.IDList.empty()) return Fail(Error("common.invalid_params"));
      auto ids = IDListFromString(params.IDList);
      if (!ids) return Fail(ids.error());

      std::vector<db::Medium> media;
      media.reserve(ids->size());
      for (int64_t id : *ids) {
        auto medium = rt.repo->FindMediaById(ctx, id);
        // One unknown id ends the whole creation. Media earlier in the list may have been uploaded
        // by then and stay uploaded.
        if (!medium) return Fail(Errorf("failed to find media by id or media is not uploaded: {}", id));
        if (!medium->RemoteID) {
          if (Error err = uploadBeforeSharing(ctx, id)) return Fail(err);
          // The record read above is a copy from before the upload, so it has to be read again to
          // get the service id. The check that follows is what allows `*m.RemoteID` further down.
          medium = rt.repo->FindMediaById(ctx, id);
          if (!medium || !medium->RemoteID) {
            return Fail(Errorf("creating local media remotely did not work, remoteID is still nil: {}", id));
          }
        }
        media.push_back(std::move(*medium));
      }

      // One reading serves both the generated name and the end of the share: at 09:30:00 with 60
      // minutes, the name says 09:30:00 and the share ends at 10:30:00. It is taken after the
      // uploads, so a slow upload does not use up the share's time.
      const Time now = rt.clock->Now();
      if (params.Name.empty()) params.Name = generatedShareName(now);
      if (params.Password.empty()) params.Password = crypto::NewTextSecret();
      auto keys = accountShareKeys(ctx, params.Password);
      if (!keys) return Fail(keys.error());

      // An ad-hoc share gets an album of its own with a fresh key. The key is sealed twice: with
      // the share index key for whoever holds the link, and with the account's index key for the
      // creator.
      const std::vector<uint8_t> albumKey = crypto::NewKey();
      api::CreateAdHocShareRequest request;
      auto cryKey = crypto::Encrypt(albumKey, keys->IndexKey);
      if (!cryKey) return Fail(cryKey.error());
      auto albumCryKey = crypto::Encrypt(albumKey, rt.repo->GetIndexKey(ctx));
      if (!albumCryKey) return Fail(albumCryKey.error());
      // Sealed with the album key, so a receiver who has unsealed that key can read the name, as
      // OpenShare does.
      auto cryName = crypto::Encrypt(bytesOf(params.Name), albumKey);
      if (!cryName) return Fail(cryName.error());
      // Keeps the password readable for the creator: mapShare opens it with the album key to build
      // the full link again.
      auto cryPassword = crypto::Encrypt(bytesOf(params.Password), albumKey);
      if (!cryPassword) return Fail(WrapText(cryPassword.error(), "failed to encrypt password with indexKey"));

      request.CryKey = std::move(*cryKey);
      // Of the two derived keys only the access key goes into the request; the index key is used
      // for sealing and stays in this call.
      request.AccessKey = std::move(keys->AccessKey);
      request.CryPassword = std::move(*cryPassword);
      request.Permission = permissionOf(params.AllowUploads);
      request.ValidUntil = now.Add(std::chrono::minutes(params.ValidMinutes));
      request.Collection = api::CreateCollectionRequest{std::move(*cryName), std::move(*albumCryKey), std::nullopt};
      for (const db::Medium& m : media) {
        // Each medium's key is sealed anew with the album key, so a receiver who has that one key
        // can open the keys of all items.
        auto mediaKey = crypto::Encrypt(m.Key.value_or(std::vector<uint8_t>{}), albumKey);
        if (!mediaKey) return Fail(mediaKey.error());
        request.Medias.push_back(api::AdHocItem{api::IDFromString(*m.RemoteID), std::move(*mediaKey)});
      }
      auto answer = rt.apiClient->CreateAdHocShare(ctx, request);
      if (!answer) return Fail(answer.error());
      return shareResultOf(*answer, params.Password);
    });
  });
}

Result<ShareResult> ShareArea::CreateCollectionShareSync(const CoreContext& ctx, ShareCollectionParameters& params) {
  return rt.guarded([&]() -> Result<ShareResult> {
    rt.logger.Debug("called CreateCollectionShareSync", slog::Int64("collectionId", params.CollectionId),
                    slog::Bool("allowUploads", params.AllowUploads));
    return MeasureDurationV(rt.logger, "CreateCollectionShareSync", [&]() -> Result<ShareResult> {
      if (rt.systemInterface->GetConnectionType() == "offline") return Fail(Error("common.offline"));
      if (Error err = rt.requiredLoggedIn()) return Fail(err);
      // The local record must exist, but it may still lack a service id; that case is settled
      // after the uploads.
      auto album = rt.repo->GetCollectionById(ctx, params.CollectionId);
      if (!album) return Fail(Errorf("invalid collectionID: {}", params.CollectionId));
      auto media = rt.repo->GetMediaForCollection(ctx, params.CollectionId);
      if (!media)
        return Fail(Wrap(media.error(), fmt::format("failed to get media for collection {}", params.CollectionId)));
      // An empty album passes through without an upload and can still be shared. Media that
      // already have a service id are left alone.
      for (const db::Medium& m : *media) {
        if (m.RemoteID) continue;
        if (Error err = uploadBeforeSharing(ctx, m.ID)) return Fail(err);
      }
      if (!album->RemoteID) {
        // The request below names the album by its service id, so an album known only locally has
        // to be synced first.
        if (Error err = rt.remoteSyncService->SyncLocalChanges(ctx, nullptr, false)) {
          return Fail(Wrap(err, "failed to sync local changes before sharing"));
        }
        // `album` still holds the state from before the sync, so it is read again for the new id,
        // and the sync is not taken as proof that the album now has one.
        album = rt.repo->GetCollectionById(ctx, params.CollectionId);
        if (!album || !album->RemoteID) {
          return Fail(Errorf("creating local collection remotely did not work, remoteID is still nil: {}",
                             params.CollectionId));
        }
      }

      if (params.Password.empty()) params.Password = crypto::NewTextSecret();
      auto keys = accountShareKeys(ctx, params.Password);
      if (!keys) return Fail(keys.error());
      // Unlike an ad-hoc share, this one reuses the album's existing key, so neither the name nor
      // the media keys have to be sealed again and the request carries none of them.
      const std::vector<uint8_t> albumKey = album->Key.value_or(std::vector<uint8_t>{});
      auto cryKey = crypto::Encrypt(albumKey, keys->IndexKey);
      if (!cryKey) return Fail(cryKey.error());
      auto cryPassword = crypto::Encrypt(bytesOf(params.Password), albumKey);
      if (!cryPassword) return Fail(WrapText(cryPassword.error(), "failed to encrypt password with indexKey"));

      api::CreateShareRequest request;
      request.CryKey = std::move(*cryKey);
      request.AccessKey = std::move(keys->AccessKey);
      request.CryPassword = std::move(*cryPassword);
      request.Permission = permissionOf(params.AllowUploads);
      // The clock is read after the uploads and the sync, so ValidMinutes counts from the moment
      // the request is built.
      request.ValidUntil = rt.clock->Now().Add(std::chrono::minutes(params.ValidMinutes));
      request.CollectionId = api::IDFromString(*album->RemoteID);
      auto answer = rt.apiClient->CreateCollectionShare(ctx, request);
      if (!answer) return Fail(answer.error());
      return shareResultOf(*answer, params.Password);
    });
  });
}

void ShareArea::CreateAdHocShare(const CoreContext& ctx, ShareParameters params,
                                 std::shared_ptr<ShareCallback> callback) {
  rt.logger.Debug("called CreateAdHocShare", slog::String("idList", params.IDList));
  rt.wrapSyncCall<ShareParameters, ShareResult>(
      ctx, std::move(params),
      [this](const Context& runCtx, const ShareParameters& given) {
        // The synchronous method writes a generated password and name into its record, and `given`
        // is const, so it works on a copy. The caller learns the generated password only from the
        // result's Link. The lambda holds `this`, so the area must outlive the running call.
        ShareParameters own = given;
        return CreateAdHocShareSync(NewCoreContextWithParent(runCtx), own);
      },
      std::make_shared<shareCallbackAdapter>(std::move(callback)));
}

void ShareArea::CreateCollectionShare(const CoreContext& ctx, ShareCollectionParameters params,
                                      std::shared_ptr<ShareCallback> callback) {
  rt.logger.Debug("called CreateCollectionShare", slog::Int64("collection", params.CollectionId));
  rt.wrapSyncCall<ShareCollectionParameters, ShareResult>(
      ctx, std::move(params),
      [this](const Context& runCtx, const ShareCollectionParameters& given) {
        // A copy for the same reason as in CreateAdHocShare: a generated password is written into
        // the record.
        ShareCollectionParameters own = given;
        return CreateCollectionShareSync(NewCoreContextWithParent(runCtx), own);
      },
      std::make_shared<shareCallbackAdapter>(std::move(callback)));
}

Result<ShareResult> ShareArea::CreateAdHocShareIOS(const std::string& password, const std::string& name,
                                                   const std::string& idList, int64_t validMinutes, bool allowUploads) {
  // Filled by position, so the order has to follow the fields of ShareParameters; swapping two of
  // the strings would still compile.
  ShareParameters params{password, name, validMinutes, idList, allowUploads};
  return CreateAdHocShareSync(NewCoreContext(), params);
}

// ---- Opening and accepting links ----

Result<Share> ShareArea::OpenShare(const CoreContext& ctx, const std::string& link) {
  return rt.guarded([&]() -> Result<Share> {
    // The full link contains the password, so only the part before "#" is logged.
    rt.logger.Debug("called OpenShare", slog::String("link", linkWithoutFragment(link)));
    return MeasureDurationV(rt.logger, "OpenShare", [&]() -> Result<Share> {
      auto parts = ExtractURLParts(link);
      if (!parts) return Fail(parts.error());
      // The count has to be known before any key can be derived, so opening takes two requests:
      // this one with the id alone, then GetShare with the access key. No login is required here;
      // the link is enough.
      auto kdf = rt.apiClient->ShareKdfParams(ctx, parts->ShareId);
      if (!kdf) return Fail(kdf.error());
      shareKeys keys = getShareKeys(parts->Password, kdf->Iterations);
      auto opened = rt.apiClient->GetShare(ctx, parts->ShareId, keys.AccessKey);
      if (!opened) return Fail(opened.error());
      // Unsealing goes in two steps: the index key from the password opens the album key, and the
      // album key opens the name.
      auto albumKey = crypto::Decrypt(opened->CryKey, keys.IndexKey);
      if (!albumKey) return Fail(Wrap(albumKey.error(), "could not decrypt collection key"));
      auto name = crypto::Decrypt(opened->CryName, *albumKey);
      if (!name) return Fail(Wrap(name.error(), "could not decrypt collection name"));
      Share share;
      share.Name = textOf(*name);
      share.RemoteId = opened->Id.String();
      share.UploadEnabled = opened->Permission == api::SharePermission::CanAdd;
      // The password can be moved out now, as the keys are already derived and `parts` is not read
      // for it again.
      share.Password = std::move(parts->Password);
      // The link is kept as given, password included, so the record must be treated as a secret.
      // ValidUntil is not filled here, unlike in mapShare.
      share.Link = link;
      share.Key = std::move(*albumKey);
      share.CollectionID = opened->CollectionId.Int64();
      share.CreatedBy = opened->CreatedBy.Int64();
      return share;
    });
  });
}

Error ShareArea::ReceiveShare(const CoreContext& ctx, const std::string& link) {
  return rt.guarded([&]() -> Error {
    return MeasureDurationE(rt.logger, "ReceiveShare", [&]() -> Error {
      if (rt.requireOnline()) return Error("common.offline");
      if (Error err = rt.requiredLoggedIn()) return err;
      const std::string email = rt.repo->GetSetting(ctx, "email").value_or("");
      auto kdf = rt.apiClient->KdfParams(ctx, email);
      if (!kdf) return kdf.error();
      auto parts = ExtractURLParts(link);
      if (!parts) return Wrap(parts.error(), "invalid share link");
      shareKeys keys = getShareKeys(parts->Password, kdf->Iterations);
      auto opened = rt.apiClient->GetShare(ctx, parts->ShareId, keys.AccessKey);
      if (!opened) return opened.error();
      auto albumKey = crypto::Decrypt(opened->CryKey, keys.IndexKey);
      if (!albumKey) return Wrap(albumKey.error(), "failed to decrypt collection key");
      // The album key is sealed again with the account's own index key, so the account can open
      // the album later without the share password.
      auto cryKey = crypto::Encrypt(*albumKey, rt.repo->GetIndexKey(ctx));
      if (!cryKey) return cryKey.error();
      // The access key is moved only here because GetShare above still needed it. The service
      // receives it again together with the newly sealed album key.
      api::ReceiveShareRequest request{parts->ShareId, std::move(keys.AccessKey), std::move(*cryKey)};
      if (Error err = rt.apiClient->ReceiveShare(ctx, request)) return err;
      // Reached only after the service has accepted the request, so a failed acceptance leaves no
      // pending link. The link is passed on whole, with its password.
      rt.remoteSyncService->SetPendingShareLink(parts->ShareId.String(), link);
      return {};
    });
  });
}

// ---- The account's shares ----

Result<ShareList> ShareArea::GetCreatedShares(const CoreContext& ctx) {
  return rt.guarded([&]() -> Result<ShareList> {
    rt.logger.Debug("called GetCreatedShares");
    return MeasureDurationV(rt.logger, "GetCreatedShares", [&]() -> Result<ShareList> {
      if (rt.requireOnline()) return Fail(Error("common.offline"));
      auto created = rt.apiClient->GetCreatedShares(ctx);
      if (!created) return Fail(created.error());
      const std::vector<uint8_t> indexKey = rt.repo->GetIndexKey(ctx);
      ShareList list;
      for (const api::Share& record : *created) {
        auto mapped = mapShare(ctx, indexKey, record);
        // A share that cannot be mapped is logged and left out, so one bad record does not hide
        // the others. The list can therefore be shorter than the service's answer while the call
        // still succeeds.
        if (!mapped) {
          rt.logger.Warn("failed to map share", slog::String("shareId", record.Id.String()),
                         slog::String("err", mapped.error().Text()));
          continue;
        }
        list.Items.push_back(std::move(*mapped));
      }
      return list;
    });
  });
}

Result<Share> ShareArea::mapShare(const Context& ctx, const std::vector<uint8_t>& indexKey, const api::Share& record) {
  // The album is looked up in the local database by its service id as decimal text, so a share
  // whose album is not stored locally fails here.
  auto album = rt.repo->FindCollectionByRemoteId(ctx, record.CollectionId.String());
  if (!album) return Fail(Errorf("could not find collection for share (ad hoc share): {}", record.CollectionId));
  const std::vector<uint8_t> albumKey = album->Key.value_or(std::vector<uint8_t>{});
  // Shares created here have their password sealed with the album key, so that key is tried first.
  // The account's index key is the second try, and if both fail the error of the second is
  // reported.
  auto password = record.Password(albumKey);
  if (!password) {
    auto byIndexKey = record.Password(indexKey);
    if (!byIndexKey) {
      return Fail(Wrap(byIndexKey.error(), "could not decrypt password with collection or index key"));
    }
    password = std::move(byIndexKey);
  }
  auto name = record.Name(albumKey);
  if (!name) return Fail(Wrap(name.error(), "could not decrypt collection name"));
  Share share;
  share.Name = std::move(*name);
  share.RemoteId = record.Id.String();
  share.UploadEnabled = record.Permission == api::SharePermission::CanAdd;
  share.Password = std::move(*password);
  // Uses share.Password, which was filled just above, because the local `password` has been moved
  // from.
  share.Link = record.Link + "#" + share.Password;
  // An empty text stands for a share without an end.
  share.ValidUntil = record.ValidUntil ? record.ValidUntil->RFC3339() : "";
  return share;
}

Error ShareArea::UpdateShare(const CoreContext& ctx, const std::string& shareId, const std::string& validUntil,
                             bool allowUploads) {
  return rt.guarded([&]() -> Error {
    rt.logger.Debug("called SetShareValidity", slog::String("shareId", shareId),
                    slog::String("validUntil", validUntil));
    return MeasureDurationE(rt.logger, "UpdateShare", [&]() -> Error {
      // Parsed before the online check, so a malformed date is reported even when offline and no
      // request is sent.
      auto until = Time::ParseRFC3339(validUntil);
      if (!until) return Wrap(until.error(), "could not parse validUntil");
      if (rt.requireOnline()) return Error("common.offline");
      // Permission and end travel together in each update, so a caller who wants to change one
      // must pass the current value of the other.
      return rt.apiClient->UpdateShare(
          ctx, api::UpdateShareRequest{api::IDFromString(shareId), permissionOf(allowUploads), *until});
    });
  });
}

Error ShareArea::DeleteShare(const CoreContext& ctx, const std::string& shareId) {
  return rt.guarded([&]() -> Error {
    rt.logger.Debug("called DeleteShare", slog::String("shareId", shareId));
    return MeasureDurationE(rt.logger, "DeleteShare", [&]() -> Error {
      if (rt.requireOnline()) return Error("common.offline");
      // Only the service is told; this method changes nothing in the local database.
      return rt.apiClient->DeleteShare(ctx, api::IDFromString(shareId));
    });
  });
}

}  // namespace orvanta::core
