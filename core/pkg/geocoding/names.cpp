/*
 * Looks up the names of a place in tables kept per cell and language, going from memory to disk to
 * an HTTP download. GetNames checks the cell and language, loads the native table, and merges
 * names from it and, where needed, from the requested language's own table. Both table loaders
 * take the same path: lookup in geoNamesCache, fetchRawData, decode, keep for a fresh download,
 * then store. The order matters, because a table may reach the disk and the memory cache only
 * after it has decoded. Callers share the cache under one mutex, which is not held during file or
 * network work.
 */
#include "geocoding/names.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <variant>

#include <fmt/format.h>

#include "utils/fs.h"
#include "utils/text.h"

namespace orvanta::geocoding {
namespace {

constexpr std::string_view kGeoHashAlphabet = "0123456789bcdefghjkmnpqrstuvwxyz";
constexpr std::string_view kNative = "native";

// A cell becomes a folder name and a URL segment, so both characters must come from the alphabet,
// which has neither '.' nor '/'. "u2" passes; ".." and "ua" do not, the latter because 'a' is left
// out.
bool validGeoHash(std::string_view cell) {
  return cell.size() == 2 && std::all_of(cell.begin(), cell.end(), [](char c) {
           return kGeoHashAlphabet.find(c) != std::string_view::npos;
         });
}

// The language goes into a file name and a URL, so '/', '.' and '?' must fail here. The ranges are
// spelled out, which keeps the result independent of the locale.
bool validLanguage(std::string_view lang) {
  return !lang.empty() && lang.size() <= 32 && std::all_of(lang.begin(), lang.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
         });
}

using NativeTable = std::unordered_map<std::string, LanguageValuesMap>;

// A table the store answered with 404.
struct MissingTable {};

using CacheEntry =
    std::variant<std::shared_ptr<const LanguageValuesMap>, std::shared_ptr<const NativeTable>, MissingTable>;

// The case numbers follow the order of the alternatives in CacheEntry, so a change of that order
// has to be made here too.
std::string_view kindName(const CacheEntry& e) {
  switch (e.index()) {
    case 0:
      return "LanguageValuesMap";
    case 1:
      return "map[string]LanguageValuesMap";
    default:
      return "missing table";
  }
}

// Later entries for the same place replace earlier ones.
LanguageValuesMap languageValuesToMap(LanguageValues values) {
  LanguageValuesMap out;
  out.reserve(values.size());
  for (LanguageValue& v : values) out.insert_or_assign(v.Key, std::move(v.Values));
  return out;
}

const std::vector<std::string>* namesOf(const LanguageValuesMap& table, int64_t id) {
  auto it = table.find(id);
  return it == table.end() ? nullptr : &it->second;
}

}  // namespace

const Error& ErrLanguageDoesNotExist() {
  static const Error err("geocoding: language does not exist");
  return err;
}

// A table that is neither in memory nor on disk, for the questions that must not download.
const Error& notOnHand() {
  static const Error err("geocoding: table not on hand");
  return err;
}

// NewNameRetrieverService fills in the settings, client, codecs and country table before the
// service exists, and the const methods here leave them alone. geoNamesCache is the part that
// changes later, hence its mutex.
struct NameRetrieverService::State {
  std::string directory;
  std::string remoteBaseUrl;
  api::HttpClient client;
  std::shared_ptr<const LanguageValuesCodec> codec;
  std::shared_ptr<const MultiLanguageValuesCodec> nativeCodec;
  slog::Logger log;
  CountryData countryData;

  mutable std::shared_mutex mu;
  mutable std::unordered_map<std::string, CacheEntry> geoNamesCache;

  // No separator is needed, since a valid cell has exactly two characters: "u2" and "en" give
  // "u2en", and no other valid pair gives that key. The native table shares this key space under
  // the language "native".
  static std::string memCacheKey(std::string_view cell, std::string_view lang) {
    return std::string(cell) + std::string(lang);
  }
  std::string fileCacheKey(std::string_view cell, std::string_view lang) const {
    return fmt::format("{}/{}/values_{}.pb", directory, cell, lang);
  }
  std::string toRemoteUrl(std::string_view cell, std::string_view lang) const {
    return fmt::format("{}/geodata/v1/{}/values_{}.pb", remoteBaseUrl, cell, lang);
  }
  bool hasKey(std::string_view cell, std::string_view lang) const {
    struct stat st {};
    return ::stat(fileCacheKey(cell, lang).c_str(), &st) == 0;
  }

  std::optional<CacheEntry> lookup(const std::string& key) const {
    // The entry is copied out under the lock. Its shared_ptr keeps the table alive afterwards,
    // even when another thread's store replaces the entry in the meantime.
    std::shared_lock lock(mu);
    auto it = geoNamesCache.find(key);
    if (it == geoNamesCache.end()) return std::nullopt;
    return it->second;
  }
  void store(const std::string& key, CacheEntry entry) const {
    std::unique_lock lock(mu);
    geoNamesCache.insert_or_assign(key, std::move(entry));
  }
  // Whether the store answered 404 for the table earlier in the process.
  bool knownMissing(const std::string& key) const {
    std::shared_lock lock(mu);
    auto it = geoNamesCache.find(key);
    return it != geoNamesCache.end() && std::holds_alternative<MissingTable>(it->second);
  }
  // Remembers a 404; true when this call was the first to.
  bool rememberMissing(const std::string& key) const {
    std::unique_lock lock(mu);
    // The check and the insertion happen under one exclusive lock, so of several threads that got
    // a 404 for the key just one sees true. An entry already present is left as it is.
    return geoNamesCache.try_emplace(key, MissingTable{}).second;
  }

  struct Raw {
    std::string bytes;
    bool downloaded = false;
  };

  // The table's bytes from disk, else from the store (with `local`, ErrNotOnHand instead).
  // Nothing is written here: a download is kept only once it has decoded (keep).
  Result<Raw> fetchRawData(const Context& ctx, std::string_view cell, std::string_view lang, bool local = false) const {
    // The file wins over the store: when it is there but cannot be read, the error is returned and
    // no download is tried.
    if (hasKey(cell, lang)) {
      auto cached = ReadFile(fileCacheKey(cell, lang));
      if (!cached) {
        return WrapAs(cached.error(), fmt::format("could not read geo names data for geohash {} language {} from cache: {}",
                                                  cell, lang, cached.error().Text()));
      }
      return Raw{std::move(*cached), false};
    }
    if (local) return notOnHand();
    api::HttpRequest req;
    req.method = "GET";
    req.url = toRemoteUrl(cell, lang);
    auto res = client.Do(ctx, std::move(req));
    if (!res) {
      return WrapAs(res.error(), fmt::format("could not retrieve geo name for geoHash {} language {}: {}", cell, lang,
                                             res.error().Text()));
    }
    // A 404 gets its own error because the loaders remember it. Other statuses and failed requests
    // leave nothing in the cache, so the next lookup asks again.
    if (res->status == 404) return ErrLanguageDoesNotExist();
    if (res->status != 200) {
      return Errorf("invalid status code for geoHash {} language {}: {}", cell, lang, res->status);
    }
    return Raw{std::move(res->body), true};
  }

  // Writes a decoded download to its file, whole or not at all.
  Error keep(std::string_view cell, std::string_view lang, std::string_view bytes) const {
    if (auto err = MakeFolders(fmt::format("{}/{}", directory, cell), 0700)) {
      return WrapAs(err, fmt::format("could not create cache directory for geohash {}: {}", cell, err.Text()));
    }
    return Wrap(WriteFileAtomic(fileCacheKey(cell, lang), bytes, 0600), "could not cache geo names data");
  }

  // A fetch that failed with 404: remembered; the first caller gets ErrLanguageDoesNotExist, a
  // caller that lost the race (or came later) a null table.
  template <class T>
  Result<std::shared_ptr<const T>> missing(const std::string& key) const {
    // The difference decides about logging: for a language's own table GetNames warns on the error
    // and stays silent on the null pointer. For the native table both end in
    // ErrLanguageDoesNotExist.
    if (rememberMissing(key)) return ErrLanguageDoesNotExist();
    return std::shared_ptr<const T>();
  }

  // The native table; null when the store has none (known from an earlier 404). With `local`,
  // only from memory or disk (else notOnHand()).
  Result<std::shared_ptr<const NativeTable>> getNativeLanguageData(const Context& ctx, std::string_view cell,
                                                                   bool local = false) const {
    const std::string key = memCacheKey(cell, kNative);
    if (auto e = lookup(key)) {
      if (auto* t = std::get_if<std::shared_ptr<const NativeTable>>(&*e)) return *t;
      if (std::holds_alternative<MissingTable>(*e)) return std::shared_ptr<const NativeTable>();
      return Errorf("expected map[string]LanguageValuesMap, got {}", kindName(*e));
    }
    auto raw = fetchRawData(ctx, cell, kNative, local);
    if (!raw) {
      if (Is(raw.error(), ErrLanguageDoesNotExist())) return missing<NativeTable>(key);
      return Fail(raw.error());
    }
    auto decoded = nativeCodec->Decode(raw->bytes);
    if (!decoded) return Fail(decoded.error());
    if (raw->downloaded) {
      // A failed write fails the lookup before store is reached, so the table is not in memory
      // either and the next call starts over.
      if (auto err = keep(cell, kNative, raw->bytes)) return err;
    }
    auto table = std::make_shared<NativeTable>();
    for (auto& [lang, values] : *decoded) table->emplace(lang, languageValuesToMap(std::move(values)));
    store(key, std::shared_ptr<const NativeTable>(table));
    return std::shared_ptr<const NativeTable>(std::move(table));
  }

  // One language's table; null when the store has none (known from an earlier 404).
  Result<std::shared_ptr<const LanguageValuesMap>> getLanguageData(const Context& ctx, std::string_view cell,
                                                                   std::string_view lang) const {
    const std::string key = memCacheKey(cell, lang);
    if (auto e = lookup(key)) {
      // The key does not tell the kind of table. Asked for "native" in cell u2, this finds the
      // NativeTable that GetNames has just loaded under "u2native", and the lookup ends in the
      // mismatch error below.
      if (auto* t = std::get_if<std::shared_ptr<const LanguageValuesMap>>(&*e)) return *t;
      if (std::holds_alternative<MissingTable>(*e)) return std::shared_ptr<const LanguageValuesMap>();
      return Errorf("expected anguageValuesMap, got {}", kindName(*e));
    }
    auto raw = fetchRawData(ctx, cell, lang);
    if (!raw) {
      if (Is(raw.error(), ErrLanguageDoesNotExist())) return missing<LanguageValuesMap>(key);
      return Fail(raw.error());
    }
    auto decoded = codec->Decode(raw->bytes);
    if (!decoded) return Fail(decoded.error());
    if (raw->downloaded) {
      if (auto err = keep(cell, lang, raw->bytes)) return err;
    }
    auto table = std::make_shared<const LanguageValuesMap>(languageValuesToMap(std::move(*decoded)));
    store(key, table);
    return table;
  }
};

NameRetrieverService::NameRetrieverService(std::unique_ptr<State> state) : s_(std::move(state)) {}

// Defined here because unique_ptr needs the complete State to delete it, and the header only
// declares that type.
NameRetrieverService::~NameRetrieverService() = default;

int64_t NameRetrieverService::CountryIsoCodeToGeoNameId(std::string_view isoCode) const {
  auto it = s_->countryData.find(std::string(isoCode));
  return it == s_->countryData.end() ? 0 : it->second.geoNamesId;
}

bool NameRetrieverService::NameDataInCache(std::string_view geoHash, std::string_view lang) const {
  if (!validGeoHash(geoHash) || !validLanguage(lang)) return false;
  // The native table from memory or disk: GetNames reads it first. One that is known to be
  // missing, or that cannot be read or decoded, ends GetNames without a request as well.
  auto native = s_->getNativeLanguageData(Context::Background(), geoHash, true);
  // notOnHand() is the one error that means a request would be needed. After any other, GetNames
  // would stop at the same local file, so the answer is true even though it has no names to give.
  if (!native) return !Is(native.error(), notOnHand());
  if (!*native || (*native)->contains(std::string(lang))) return true;
  // A language the native table lacks is read from its own table.
  return s_->hasKey(geoHash, lang) || s_->lookup(State::memCacheKey(geoHash, lang)).has_value();
}

Result<std::vector<NameEntry>> NameRetrieverService::GetNames(const Context& ctx, std::string_view geoHash,
                                                              std::string_view lang, int64_t id,
                                                              std::optional<std::string_view> countryCode) const {
  if (!validGeoHash(geoHash)) return Errorf("invalid geohash {}", Quote(geoHash));
  if (!validLanguage(lang)) return Errorf("invalid language {}", Quote(lang));

  auto native = s_->getNativeLanguageData(ctx, geoHash);
  if (!native) return Fail(native.error());
  if (!*native) return ErrLanguageDoesNotExist();
  // This reference and the pointers from nativeNames lead into the table held by native, so that
  // variable has to live until the list is built.
  const NativeTable& nativeTable = **native;
  auto nativeNames = [&](std::string_view language) -> const std::vector<std::string>* {
    auto it = nativeTable.find(std::string(language));
    return it == nativeTable.end() ? nullptr : namesOf(it->second, id);
  };

  std::vector<NameEntry> out;
  // Turns false with the first name taken from the native table. A null or empty list leaves it
  // true, so the mark passes on to the next language and in the end to the default names.
  bool primary = true;
  auto appendNative = [&](const std::vector<std::string>* names, std::string_view language) {
    if (names == nullptr) return;
    for (const std::string& name : *names) {
      out.push_back(NameEntry{name, std::string(language), primary});
      primary = false;
    }
  };

  // The language decides here, not the place: when the native table has the language but no names
  // for this id, the language's own table is not asked for.
  if (nativeTable.contains(std::string(lang))) {
    appendNative(nativeNames(lang), lang);
  } else {
    auto table = s_->getLanguageData(ctx, geoHash, lang);
    if (!table) {
      if (!Is(table.error(), ErrLanguageDoesNotExist())) return Fail(table.error());
      s_->log.Warn("Language package does not exist, skipping", slog::String("lang", lang));
    } else if (*table) {
      if (const auto* names = namesOf(**table, id)) {
        // primary is left untouched: for Vienna in "en" with country AT, "Vienna" stays unmarked
        // and the German "Wien" that follows gets the mark.
        for (const std::string& name : *names) out.push_back(NameEntry{name, std::string(lang), false});
      }
    }
  }

  if (countryCode) {
    if (auto it = s_->countryData.find(std::string(*countryCode)); it != s_->countryData.end()) {
      for (const std::string& language : it->second.langs) {
        if (language != lang) appendNative(nativeNames(language), language);
      }
    }
  }

  if (const auto* defaults = nativeNames("")) {
    for (const std::string& name : *defaults) {
      // The search covers defaults added by this loop as well, and compares the text without the
      // language. With Vienna and Wien already listed, the defaults Wien, Vienna, Vindobona,
      // Vindobona add a single entry, Vindobona.
      bool listed = std::any_of(out.begin(), out.end(), [&](const NameEntry& e) { return e.Name == name; });
      if (!listed) {
        out.push_back(NameEntry{name, "", primary});
        primary = false;
      }
    }
  }
  return out;
}

Result<std::unique_ptr<NameRetrieverService>> NewNameRetrieverService(
    std::string directory, std::string remoteBaseUrl, api::HttpClient client,
    std::shared_ptr<const LanguageValuesCodec> codec, std::shared_ptr<const MultiLanguageValuesCodec> nativeCodec,
    slog::Logger log) {
  if (auto err = MakeFolders(directory, 0700)) return Wrap(err, "could not create cache directory");
  auto countries = GetCountryData();
  if (!countries) return Wrap(countries.error(), "could not get country data");
  // Zero counts as unset. The client was passed by value, so filling in the limits does not change
  // the caller's object. The cap is 64 << 20, that is 67,108,864 bytes, and the stall limit 60,000
  // ms.
  if (client.maxBodyBytes == 0) client.maxBodyBytes = kMaxNameTableBytes;
  if (client.stallTimeout.count() == 0) client.stallTimeout = kNameTableStallLimit;
  auto state = std::make_unique<NameRetrieverService::State>();
  state->directory = std::move(directory);
  state->remoteBaseUrl = std::move(remoteBaseUrl);
  state->client = std::move(client);
  state->codec = std::move(codec);
  state->nativeCodec = std::move(nativeCodec);
  state->log = std::move(log);
  state->countryData = std::move(*countries);
  return std::make_unique<NameRetrieverService>(std::move(state));
}

}  // namespace orvanta::geocoding
