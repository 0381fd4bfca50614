// Debug dumps of the library tables as text tables.
#include <fmt/format.h>

#include <iostream>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "db/migration_queries.h"
#include "db/queries_cache.h"
#include "db/queries_cluster.h"
#include "db/queries_collection.h"
#include "db/queries_label.h"
#include "db/queries_settings.h"
#include "db/queries_upload.h"
#include "db/queries_user.h"
#include "db/repo.h"
#include "db/sqlite_time.h"
#include "utils/date_text.h"
#include "utils/id_list.h"
#include "utils/text_table.h"

namespace orvanta::db {

namespace {

// Reads library tables through the query functions and renders them as text tables, one cell per
// string. The small helpers turn typed columns into cells, so absent values, flags, states and
// times look alike from one dump to the next. Each dump builds a titled TextTable, adds a row per
// record and hands it to print, which writes to the given stream or to standard output. A query
// that fails leaves the table with its title and header but no rows, and the caller gets no error.
// Key columns show only Y or N, and secret settings only Y.
std::string flag(bool b) { return b ? "true" : "false"; }

// An absent value becomes the word NULL, so a column that really stores the text "NULL" prints the
// same way.
template <class T>
std::string orNull(const std::optional<T>& v) {
  if (!v) return "NULL";
  return fmt::format("{}", *v);
}

// The time keeps the offset it was read with: a stored 10:00:00.25+02:00 prints as
// 2024-05-01T10:00:00.25+02:00 and is not moved to UTC.
std::string pointInTime(const std::optional<Time>& t) { return t ? t->RFC3339() : "NULL"; }

// The first ten lowercase hex digits of the bytes (all when fewer) and "...".
std::string hexPrefix(const Bytes& b) {
  std::string out;
  for (uint8_t byte : b) {
    // Each byte adds two digits, so the loop stops after five bytes: 01 23 45 67 89 ab gives
    // "0123456789...". Empty input gives just "...".
    if (out.size() >= 10) break;
    out += fmt::format("{:02x}", byte);
  }
  out.resize(std::min<size_t>(out.size(), 10));
  return out + "...";
}

// With both hashes present the cell holds two lines, SHA1 above XXH3, and the table spreads the
// row over two text lines. With one hash it holds that one alone, and with none "NULL".
std::string hashCell(const Medium& m) {
  std::string out = m.Sha1 ? "SHA1:" + hexPrefix(*m.Sha1) : "NULL";
  if (m.Xxh3) {
    // The hash is stored as a signed 64-bit integer, so the cast brings back the unsigned value: a
    // stored -1 prints as 18446744073709551615.
    const std::string xxh3 = fmt::format("XXH3:{}", static_cast<uint64_t>(*m.Xxh3));
    out = m.Sha1 ? out + "\n" + xxh3 : xxh3;
  }
  return out;
}

// Metadata that does not decode prints "NULL" just like a missing record, so the cell does not
// tell the two apart.
std::string metadataCell(const Medium& m) {
  if (!m.MetaData) return "NULL";
  auto md = DecodeMetaData(*m.MetaData);
  return md ? md->String() : "NULL";
}

std::string str(int64_t v) { return std::to_string(v); }
// A stored state as its number.
template <class E>
  requires std::is_enum_v<E>
std::string str(E v) {
  return std::to_string(std::to_underlying(v));
}

// A null stream means standard output, which lets callers dump to the console without passing one.
void print(std::ostream* out, const TextTable& table) { (out ? *out : std::cout) << table.Render() << "\n"; }

}  // namespace

// The plain "Settings" line goes out before the titled table, so this dump is one line longer than
// a bare table. Query and printing both run inside the Write callback.
void Repo::DumpSettings(const std::string& title, const Context& ctx, std::ostream* out) {
  Write([&](Db& db) {
    (out ? *out : std::cout) << "Settings\n";
    TextTable t("Settings " + title);
    t.SetHeader({"Key", "Value"});
    if (auto rows = db::GetAllSettings(db, ctx)) {
      // The key is still listed, so a reader can see that a secret is set without seeing its
      // value. A setting that must not be shown has to be recognised by IsSecretSetting.
      for (const Setting& s : *rows) t.AddRow({s.Key, IsSecretSetting(s.Key) ? "Y" : s.Value});
    }
    print(out, t);
  });
}

void Repo::DumpMedia(const std::string& title, const Context& ctx, std::ostream* out) {
  TextTable t("Media " + title);
  t.SetHeader({"ID", "Type", "State", "Timestamp", "Key", "Local Reference", "Remote ID", "updated At", "version",
               "format", "hash", "Meta data", "Sort order", "Error Count", "Liked", "Hidden"});
  if (auto rows = db::GetAllMedia(db_, ctx)) {
    for (const Medium& m : *rows) {
      // The cells must follow the header's order, since nothing ties a cell to its column but its
      // position. The key is reduced to Y or N here so its bytes never reach the output.
      t.AddRow({str(m.ID), str(m.Type), str(m.State), pointInTime(m.Ts), m.Key ? "Y" : "N", orNull(m.LocalReference),
                orNull(m.RemoteID), pointInTime(m.UpdatedAt), str(m.Version), str(m.Format), hashCell(m),
                metadataCell(m), str(m.SortOrder), str(m.ErrorCount), str(m.Liked), str(m.Hidden)});
    }
  }
  print(out, t);
}

void Repo::DumpCache(const std::string& title, const Context& ctx, std::ostream* out) {
  TextTable t("Cache access stat " + title);
  t.SetHeader({"Type", "Reference", "Part", "Size", "Accessed at"});
  if (auto rows = db::CacheGetAll(db_, ctx)) {
    for (const CacheAccessStat& c : *rows) {
      t.AddRow({str(c.Type), str(c.Reference), str(c.Part), str(c.Size), str(c.AccessedAt)});
    }
  }
  print(out, t);
}

void Repo::DumpSearchLabel(const std::string& title, const Context& ctx, std::ostream* out) {
  Write([&](Db& db) {
    TextTable t("Search Labels " + title);
    t.SetHeader({"ID", "Label Type", "Language", "Value", "autocomplete_order", "dirty", "state", "remote_id",
                 "visible"});
    if (auto rows = db::SearchLabelDump(db, ctx)) {
      for (const SearchLabel& l : *rows) {
        t.AddRow({str(l.ID), str(l.LabelType), str(l.Language), l.Text, str(l.AutocompleteOrder), str(l.Dirty),
                  str(l.State), orNull(l.RemoteID), flag(l.Visible)});
      }
    }
    print(out, t);
  });
}

void Repo::DumpMediaSearchlabels(const std::string& title, const Context& ctx, std::ostream* out) {
  Write([&](Db& db) {
    TextTable t("Media Search Labels " + title);
    t.SetHeader({"ID", "Local  Reference", "Labels"});
    if (auto rows = db::SearchLabelMediaDump(db, ctx)) {
      for (const SearchLabelMediaDumpRow& r : *rows) t.AddRow({str(r.MediaID), orNull(r.LocalReference), r.Labels});
    }
    print(out, t);
  });
}

void Repo::DumpCollection(const std::string& title, const Context& ctx, std::ostream* out) {
  TextTable t("Collection " + title);
  t.SetHeader({"ID", "Name", "Id", "State", "Dirty", "updated_at", "version", "Key", "adhoc", "is_share", "dirty",
               "permission", "owner_id", "share_id"});
  if (auto rows = db::DumpCollections(db_, ctx)) {
    for (const Collection& c : *rows) {
      std::vector<std::string> row = {str(c.ID),         c.Name,           orNull(c.RemoteID),
                                      str(c.State),      str(c.Dirty),     TimeText(c.UpdatedAt),
                                      str(c.Version),    c.Key ? "Y" : "N", flag(c.IsAdhoc),
                                      flag(c.ReceivedShare), str(c.Dirty)};
      // The last three columns are filled only for received shares, with blanks for values that
      // are absent. Other albums get three blanks instead, so either way the 11 cells above grow
      // to the header's 14.
      if (c.ReceivedShare) {
        row.push_back(c.Permission ? str(*c.Permission) : "");
        row.push_back(c.OwnerID ? str(*c.OwnerID) : "");
        row.push_back(c.ShareID.value_or(""));
      } else {
        row.insert(row.end(), {"", "", ""});
      }
      t.AddRow(std::move(row));
    }
  }
  print(out, t);
}

void Repo::DumpCollectionMedia(const std::string& title, const Context& ctx, std::ostream* out) {
  TextTable t("Collection Media " + title);
  t.SetHeader({"CollectionID", "MediaID", "Dirty", "UpdatedAt", "Version", "State"});
  if (auto rows = db::DumpCollectionMedia(db_, ctx)) {
    for (const CollectionMedium& m : *rows) {
      t.AddRow({str(m.CollectionID), str(m.MediaID), str(m.Dirty), TimeText(m.UpdatedAt), str(m.Version),
                str(m.State)});
    }
  }
  print(out, t);
}

void Repo::DumpFaces(const std::string& title, const Context& ctx, std::ostream* out) {
  TextTable t("Faces " + title);
  t.SetHeader({"ID", "Media ID", "Type", "Model", "Cluster"});
  if (auto rows = GetAllFaceEmbeddings(ctx)) {
    for (const FaceEmbedding& f : *rows) {
      t.AddRow({str(f.ID), str(f.MediaID), str(f.Model), str(f.State), orNull(f.ClusterID)});
    }
  }
  print(out, t);
}

void Repo::DumpFaceClusters(const std::string& title, const Context& ctx, std::ostream* out) {
  TextTable t("Face Clusters " + title);
  t.SetHeader({"ID", "Name", "Thumbnail ID", "Merged With", "Hidden", "Remote ID", "State", "Updated At"});
  auto rows = db::DumpFaceClusters(New(db_.GetSQLDb()), ctx);
  while (rows && rows->Next()) {
    // Every column as its text, then turned into its cell in column order; the first column that
    // does not read ends the row.
    DumpFaceClustersRow r;
    // A row that fails to scan ends the loop; the rows added before it are still printed.
    if (rows->Scan(r)) break;
    const std::optional<std::string> v[8] = {r.ID,     r.Name,     r.ThumbnailID, r.MergedWith,
                                             r.Hidden, r.RemoteID, r.State,       r.UpdatedAt};
    std::vector<std::string> row;
    // Parses the text and prints the number again. No result, for NULL as well as for text that is
    // not an integer, means the column does not read and the row ends there.
    auto integer = [](const std::optional<std::string>& s) -> std::optional<std::string> {
      if (!s) return std::nullopt;
      auto n = ParseInt64(*s);
      return n ? std::optional(str(*n)) : std::nullopt;
    };
    // Here NULL is a normal value and prints as such; only text that is not an integer ends the
    // row.
    auto optionalInteger = [&](const std::optional<std::string>& s) -> std::optional<std::string> {
      if (!s) return "NULL";
      return integer(s);
    };
    // The second parse cannot fail, because n was itself printed from a parsed number. Values
    // above 0 print "true", 0 and negative ones "false".
    auto hidden = [&](const std::optional<std::string>& s) -> std::optional<std::string> {
      auto n = integer(s);
      if (!n) return std::nullopt;
      return flag(*ParseInt64(*n) > 0);
    };
    // NULL gives no cell, while text that is not a time falls back to the default Time and still
    // prints.
    auto updated = [](const std::optional<std::string>& s) -> std::optional<std::string> {
      if (!s) return std::nullopt;
      return ParseColumnTime(*s).value_or(Time()).RFC3339();
    };
    const std::optional<std::string> cells[8] = {
        integer(v[0]), v[1], optionalInteger(v[2]), optionalInteger(v[3]), hidden(v[4]),
        v[5] ? v[5] : "NULL", integer(v[6]), updated(v[7])};
    // Stops at the first column without a value, even when later ones read well. A cluster 32
    // named Ben with hidden 'x' and state 1 gives 32, Ben, NULL, 31 and nothing after.
    for (const auto& cell : cells) {
      if (!cell) break;
      row.push_back(*cell);
    }
    // Fills the cut-off row with empty cells up to the eight header columns.
    row.resize(8);
    t.AddRow(std::move(row));
  }
  print(out, t);
}

void Repo::DumpFaceClusterExclusions(const std::string& title, const Context& ctx, std::ostream* out) {
  Write([&](Db& db) {
    TextTable t("Face Cluster Exclusions " + title);
    t.SetHeader({"Cluster ID", "Face ID"});
    if (auto rows = db::DumpFaceClusterExclusions(db, ctx)) {
      for (const FaceClusterExclusion& e : *rows) t.AddRow({str(e.ClusterID), str(e.FaceID)});
    }
    print(out, t);
  });
}

void Repo::DumpFailedUploads(const std::string& title, const Context& ctx, std::ostream* out) {
  TextTable t("Media " + title);
  t.SetHeader({"ID", "Type", "State", "Timestamp", "Local Reference", "Error Count", "Error"});
  if (auto rows = db::GetFailedUploads(db_, ctx)) {
    for (const Medium& m : *rows) {
      t.AddRow({str(m.ID), str(m.Type), str(m.State), pointInTime(m.Ts), orNull(m.LocalReference), str(m.ErrorCount),
                orNull(m.ErrorMessage)});
    }
  }
  print(out, t);
}

void Repo::DumpSearchLabelMedia(const std::string& title, const Context& ctx, std::ostream* out) {
  Write([&](Db& db) {
    TextTable t("Search Label Media " + title);
    t.SetHeader({"Media ID", "Label ID", "Dirty", "State"});
    if (auto rows = db::DumpSearchLabelMedia(db, ctx)) {
      for (const SearchLabelMedium& r : *rows) t.AddRow({str(r.MediaID), str(r.LabelID), str(r.Dirty), str(r.State)});
    }
    print(out, t);
  });
}

// Runs the dumps one after another, each with its own query, so a write in between can show up in
// the later tables only. DumpFailedUploads and DumpSearchLabelMedia are not part of it and must be
// called separately.
void Repo::DumpAll(const std::string& title, const Context& ctx, std::ostream* out) {
  DumpSettings(title, ctx, out);
  DumpMedia(title, ctx, out);
  DumpCache(title, ctx, out);
  DumpSearchLabel(title, ctx, out);
  DumpMediaSearchlabels(title, ctx, out);
  DumpCollection(title, ctx, out);
  DumpCollectionMedia(title, ctx, out);
  DumpFaces(title, ctx, out);
  DumpFaceClusters(title, ctx, out);
  DumpFaceClusterExclusions(title, ctx, out);
}

}  // namespace orvanta::db
