// Place names: which names a place of a geohash cell has for a user of a given language.
//
// `NameRetrieverService` reads the cell's name tables from the geodata store:
//   <base>/geodata/v1/<cell>/values_<lang>.pb     one language's table (LanguageValues)
//   <base>/geodata/v1/<cell>/values_native.pb     the native table (MultiLanguageValues)
// with a plain GET that carries no header of the service's own and no credentials. A table is
// downloaded once, decoded, and only then kept as <directory>/<cell>/values_<lang>.pb (folder
// 0700, file 0600, written under a temporary name and renamed into place, so a file on disk is
// always whole and decodable) and in memory for the life of the process. A table the store
// answers with 404 is remembered in memory for the life of the process: it is asked for once
// and warned about once. Asking again on every lookup would send, outside any decoy batch, one
// request after another for the very cell the user's photos are in.
//
// Downloads are bounded: the HTTP client's body cap and stall limit apply, and a client without
// them gets the service's own (kMaxNameTableBytes, kNameTableStallLimit).
//
// A cell is two characters of the geohash alphabet "0123456789bcdefghjkmnpqrstuvwxyz"; a
// language is 1 to 32 letters, digits, "_" or "-". Anything else is refused with "invalid
// geohash %q" / "invalid language %q" before any file or request is made from it.
//
// Thread safety: all operations may be called from many threads at once. Two threads that miss
// the same table both fetch it; the later store wins.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "geocoding/codec.h"
#include "geocoding/country.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/slog.h"

namespace orvanta::geocoding {

// One name of a place.
struct NameEntry {
  std::string Name;
  std::string Language;  // the language the name belongs to; "" for a default name
  // True for at most one entry of a result: the first name in a language spoken at the place,
  // or else the first default name.
  bool IsPrimaryNative = false;
  friend bool operator==(const NameEntry&, const NameEntry&) = default;
};

// "geocoding: language does not exist": the store has no table of that language for the cell.
const Error& ErrLanguageDoesNotExist();

class NameRetriever {
 public:
  virtual ~NameRetriever() = default;
  // The GeoNames id of a two-letter ISO country code; 0 for a code not in the country table.
  virtual int64_t CountryIsoCodeToGeoNameId(std::string_view isoCode) const = 0;
  // The names of place `id` in `geoHash` for a user of `lang`, ordered: the user's language,
  // then the languages of `countryCode`, then the default names; see NameRetrieverService.
  virtual Result<std::vector<NameEntry>> GetNames(const Context& ctx, std::string_view geoHash,
                                                  std::string_view lang, int64_t id,
                                                  std::optional<std::string_view> countryCode) const = 0;
  // True when the names of the cell in `lang` can be given without a download.
  virtual bool NameDataInCache(std::string_view geoHash, std::string_view lang) const = 0;
};

inline constexpr size_t kMaxNameTableBytes = 64u << 20;
inline constexpr std::chrono::milliseconds kNameTableStallLimit{60'000};

class NameRetrieverService final : public NameRetriever {
 public:
  int64_t CountryIsoCodeToGeoNameId(std::string_view isoCode) const override;

  // Builds the list from the native table, which is loaded first (every failure, a 404
  // included, is returned). The names in `lang` come first: from the native table when it has
  // that language, else from the language's own table (a table the store does not have is
  // skipped with the WARN "Language package does not exist, skipping", lang=<lang>, the first
  // time). For a country code in the table, the native table's names in each of the country's
  // languages but `lang` follow, in table order (an empty languages field reads the default
  // names), and last each default name (the native table's "" language) that no entry above
  // already has. The first name appended from the native table is the primary one; names from
  // the language's own table never are.
  // A place without names gives an empty list. A table listing one place twice uses the later
  // entry. Decode errors are returned as the codec gives them and nothing is kept of the table.
  // `lang` "native" fails with "expected anguageValuesMap, got map[string]LanguageValuesMap".
  //
  // Errors of loading one table, in the order they can happen:
  //   "could not read geo names data for geohash %s language %s from cache: %w"
  //   "could not retrieve geo name for geoHash %s language %s: %w" (the request failed)
  //   ErrLanguageDoesNotExist (404, now or earlier in the process)
  //   "invalid status code for geoHash %s language %s: %d"
  //   the codec's error
  //   "could not create cache directory for geohash %s: %w", "could not cache geo names data: %w"
  Result<std::vector<NameEntry>> GetNames(const Context& ctx, std::string_view geoHash,
                                          std::string_view lang, int64_t id,
                                          std::optional<std::string_view> countryCode) const override;

  // True when GetNames of the cell in `lang` makes no request: the native table is in memory or
  // on disk (read and kept in memory here, never downloaded) and holds `lang`, or the table of
  // `lang` is on disk or in memory (or known to be missing); also when the store answered 404
  // for the native table earlier in the process (every lookup of the cell then fails with
  // ErrLanguageDoesNotExist without a request), or when the native file on disk cannot be read
  // or decoded (GetNames fails with that error without a request).
  bool NameDataInCache(std::string_view geoHash, std::string_view lang) const override;

  struct State;
  explicit NameRetrieverService(std::unique_ptr<State> state);
  ~NameRetrieverService() override;

 private:
  std::unique_ptr<State> s_;
};

// Creates `directory` with its parents (0700; failure: "could not create cache directory: %w"),
// loads the built-in country table ("could not get country data: %w") and returns the service
// with an empty memory cache. `remoteBaseUrl` is the store's address without a trailing slash.
Result<std::unique_ptr<NameRetrieverService>> NewNameRetrieverService(
    std::string directory, std::string remoteBaseUrl, api::HttpClient client,
    std::shared_ptr<const LanguageValuesCodec> codec, std::shared_ptr<const MultiLanguageValuesCodec> nativeCodec,
    slog::Logger log);

}  // namespace orvanta::geocoding
