// The sealed record in which one search label or one person travels between the devices of an
// account: a `SearchLabelSync` message (protobuf/sync/searchlabel.proto) encrypted with the
// account's label key in the common envelope (crypto/envelope.h), carried as the `CryLabel` of a
// service SearchLabel. Type 10 marks a person; any other type is a search label.
//
// Presence: `visible` is always written (a label's flag; a person's negated hidden flag);
// `mergedWith` and `thumbnailId` only for a person that has them. Reading, a person is hidden
// only when `visible` is present and false; a label is visible only when `visible` is present and
// true.
//
// The pull and the push of labels and persons are RemoteSyncService's SyncRemoteSearchLabels and
// SyncLocalSearchLabels (sync/remote_sync.h). Plain functions and values: stateless, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "api/id.h"
#include "api/sync_listings.h"
#include "search/indexer.h"
#include "utils/error.h"

namespace orvanta::sync {

// The record type of a person.
inline constexpr int32_t kPersonLabelType = 10;

// A person (face cluster) as the record carries it.
struct Person {
  std::string Name;
  std::optional<api::ID> mergedWith;  // the person it was merged into (the system's name)
  bool Hidden = false;
  std::optional<int64_t> ThumbnailID;  // the face shown for the person

  friend bool operator==(const Person&, const Person&) = default;
};

// One decrypted entry of the service's label listing: its shared fields and exactly one record.
struct RemoteSearchLabel : api::DefaultFields<api::SearchLabelStatus> {
  std::variant<search::SearchLabel, Person> Label;
};

// The label's record: type, text, language, autocomplete order and visible. Text that is not
// UTF-8 fails ("proto: string field contains invalid UTF-8"), as it could not be read back.
Result<std::vector<uint8_t>> Encode(const search::SearchLabel& label);
// The person's record: type 10, the name as text, visible = !Hidden, mergedWith and thumbnailId
// when set. The same UTF-8 check.
Result<std::vector<uint8_t>> EncodePerson(const Person& person);
// A record read back: type 10 gives a Person, any other type a SearchLabel. Bytes that do not
// parse: "proto: cannot parse protobuf.SearchLabelSync: invalid wire format or UTF-8".
Result<std::variant<search::SearchLabel, Person>> Decode(std::span<const uint8_t> data);

// The listing entry opened with the label key and decoded. Errors: "error decrypting
// collectionKey for search label <id>: %w" (the system's wording), "error decoding search label
// <id>: %w".
Result<RemoteSearchLabel> decryptSearchLabelFromApi(std::span<const uint8_t> labelKey, const api::SearchLabel& label);
// Encoded, then sealed. Errors: "error encoding search label <text>: %w", "error encrypting
// search label <text>: %w"; for a person "error encoding person <name>: %w", "error encrypting
// person <name>: %w".
Result<std::vector<uint8_t>> encryptSearchLabelToApi(const search::SearchLabel& label,
                                                     std::span<const uint8_t> labelKey);
Result<std::vector<uint8_t>> encryptPersonToApi(const Person& person, std::span<const uint8_t> labelKey);

}  // namespace orvanta::sync
