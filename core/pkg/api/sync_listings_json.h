// JSON keys of the sync listing records (api/sync_listings.h). Included only by the code that
// sends or reads them, so that the records stay free of the JSON library.
#pragma once

#include <type_traits>

#include "api/media_json.h"
#include "api/paging_json.h"
#include "api/sync_listings.h"

namespace orvanta::api {

inline auto JsonFields(std::type_identity<MediaWithKey>) {
  // Extend adds to the keys of Media and renames the record, so a bad "i", which is a key of
  // Media, is reported as "MediaWithKey.i".
  return json::Extend(JsonFields(std::type_identity<Media>{}), "MediaWithKey",
                      json::OmitEmpty("k", &MediaWithKey::CryKey));
}

inline auto JsonFields(std::type_identity<Collection>) {
  using C = Collection;
  // OmitEmpty drops zero values on writing: a read-only collection has no "p", and a missing "p"
  // reads back as ReadOnly, which is 0.
  return json::Extend(DefaultFieldsJson<CollectionStatus>(), "Collection", json::OmitEmpty("by", &C::CreatedBy),
                      json::OmitEmpty("n", &C::CryName), json::OmitEmpty("k", &C::CryKey),
                      json::OmitEmpty("cover", &C::CoverMediaId), json::OmitEmpty("p", &C::Permission),
                      json::OmitEmpty("adhoc", &C::IsAdhoc));
}

inline auto JsonFields(std::type_identity<CollectionMedia>) {
  using C = CollectionMedia;
  // "i" is the media's id, as a membership has no id of its own. It does not build on
  // DefaultFields, so "u", "s" and "v" are listed here.
  return json::Record("CollectionMedia", json::OmitEmpty("i", &C::MediaId), json::OmitEmpty("c", &C::CollectionId),
                      json::OmitEmpty("u", &C::UpdatedAt), json::OmitEmpty("s", &C::Status),
                      json::OmitEmpty("v", &C::Version));
}

inline auto JsonFields(std::type_identity<User>) {
  // Unlike the listing records around it, a person has full key names, and all three are written
  // even when empty.
  return json::Record("User", json::Field("id", &User::Id), json::Field("firstName", &User::FirstName),
                      json::Field("lastName", &User::LastName));
}

inline auto JsonFields(std::type_identity<ReceivedShare>) {
  using R = ReceivedShare;
  // "by" holds a User object here, while in Collection it is a plain ID.
  return json::Extend(DefaultFieldsJson<ShareStatus>(), "ReceivedShare", json::OmitEmpty("ci", &R::CollectionId),
                      json::OmitEmpty("n", &R::CryName), json::OmitEmpty("k", &R::CryKey),
                      json::OmitEmpty("cover", &R::CoverMediaId), json::OmitEmpty("p", &R::Permission),
                      json::OmitEmpty("adhoc", &R::IsAdhoc), json::OmitEmpty("by", &R::CreatedBy),
                      json::OmitEmpty("vu", &R::ValidUntil), json::OmitEmpty("cv", &R::CollectionVersion));
}

inline auto JsonFields(std::type_identity<ReceivedShareMediaItem>) {
  using R = ReceivedShareMediaItem;
  // Starts from the media keys without the creator, because "by" is mapped to the User below and
  // one key cannot fill both. R::CreatedBy names the derived member, which hides the one in Media.
  return json::Extend(detail::MediaJsonWithoutCreator("ReceivedShareMediaItem"), "ReceivedShareMediaItem",
                      json::OmitEmpty("k", &R::CryKey), json::OmitEmpty("ci", &R::CollectionId),
                      json::OmitEmpty("cms", &R::CollectionMediaStatus), json::OmitEmpty("by", &R::CreatedBy));
}

inline auto JsonFields(std::type_identity<SearchLabel>) {
  return json::Extend(DefaultFieldsJson<SearchLabelStatus>(), "SearchLabel",
                      json::OmitEmpty("l", &SearchLabel::CryLabel));
}

inline auto JsonFields(std::type_identity<AnonymousUpload>) {
  using A = AnonymousUpload;
  // "k" is a Field, so an empty record is written as {"k":""}.
  return json::Record("AnonymousUpload", json::OmitEmpty("i", &A::MediaId), json::Field("k", &A::CryKey),
                      json::OmitEmpty("ci", &A::CollectionId), json::OmitEmpty("ck", &A::CollectionKey));
}

}  // namespace orvanta::api
