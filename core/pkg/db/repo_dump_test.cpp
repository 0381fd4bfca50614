// The debug dumps: what each prints of a library holding one row of every kind, and that no dump
// shows key material or a secret setting.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <sstream>
#include <string>
#include <vector>

#include "api/metadata.h"
#include "db/repo.h"
#include "db/repo_testing.h"
#include "utils/process_testing.h"

namespace orvanta::db {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Runs the dumps against a fixture library and checks the text they print. Print captures a dump
// in a string, Lines splits it, and DataRows with Cells turns the rendered table back into trimmed
// cells that can be compared by column. The tests cover a fresh library, a library with seeded
// rows of the different kinds, and dumps run with a cancelled context. Rows are seeded mostly by
// plain SQL, so the expected cells follow from the literals in the inserts and not from the
// repository's own writers.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The cells of a rendered row line "| a | b |", trimmed.
std::vector<std::string> Cells(const std::string& line) {
  std::vector<std::string> out;
  std::string cell;
  // Starts after the leading '|'; each later '|' closes one cell. A value that itself contains '|'
  // would be split in two, so the seeded values avoid it.
  for (size_t i = 1; i < line.size(); i++) {
    if (line[i] != '|') {
      cell += line[i];
      continue;
    }
    // A cell of nothing but spaces has no first non-space character and becomes "", which is how
    // blank columns are matched below.
    const size_t b = cell.find_first_not_of(' '), e = cell.find_last_not_of(' ');
    out.push_back(b == std::string::npos ? "" : cell.substr(b, e - b + 1));
    cell.clear();
  }
  return out;
}

// The data row lines of the one table in `text` (after the header's closing rule).
std::vector<std::vector<std::string>> DataRows(const std::string& text) {
  std::vector<std::vector<std::string>> out;
  // The first rule opens the table and the second closes the header, so only '|' lines seen while
  // the count is 2 are data. A cell of several lines yields one entry per text line, not one per
  // record. Text holding more than one table would give the rows of the first only.
  int rules = 0;
  for (const std::string& line : Lines(text)) {
    if (line.starts_with("+")) {
      rules++;
    } else if (rules == 2 && line.starts_with("|")) {
      out.push_back(Cells(line));
    }
  }
  return out;
}

class RepoDumpTest : public repo_testing::RepoFixture {
 protected:
  // Passes a real stream, so the dump does not fall back to standard output.
  template <class F>
  std::string Print(F dump) {
    std::ostringstream out;
    dump(&out);
    return out.str();
  }

  // Fixes the local time zone, because the album dump prints zone names: the offset +01:00 in
  // January is expected as "+0100 CET", which would differ on a machine set to another zone.
  process_testing::ScopedTZ tz_{"Europe/Berlin"};
  // The two keys differ and are easy to spot in the output, so the search for secrets at the end
  // can tell which one leaked.
  const Bytes mediaKey{0xde, 0xad, 0xbe, 0xef, 0x42, 0x42, 0x42, 0x42};
  const Bytes albumKey{0xca, 0xfe, 0xba, 0xbe, 0x17, 0x17, 0x17, 0x17};
};

TEST_F(RepoDumpTest, AFreshLibraryDumpsItsDefaultSettingsAndEmptyTables) {
  const std::string text = Print([&](std::ostream* out) { repo->DumpAll("at start", ctx, out); });
  const std::vector<std::string> lines = Lines(text);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "Settings");

  std::vector<std::string> titles;
  for (const std::string& line : lines) {
    // The bare "Settings" line lacks the title's ending and is not collected, which leaves one
    // title per dump, in the order DumpAll runs them.
    if (line.ends_with("at start")) titles.push_back(line);
  }
  EXPECT_THAT(titles, ElementsAre("Settings at start", "Media at start", "Cache access stat at start",
                                  "Search Labels at start", "Media Search Labels at start", "Collection at start",
                                  "Collection Media at start", "Faces at start", "Face Clusters at start",
                                  "Face Cluster Exclusions at start"));

  // The settings table holds the defaults; each other table is its title, header and two rules.
  const std::string settings = Print([&](std::ostream* out) { repo->DumpSettings("at start", ctx, out); });
  std::vector<std::string> keys;
  for (const auto& row : DataRows(settings)) keys.push_back(row[0]);
  EXPECT_THAT(keys, ::testing::UnorderedElementsAre("backupCamera", "backupVideos", "gridGrouping", "gridColumnCount",
                                                    "installDate"));
  const std::vector<std::string> settingsLines = Lines(settings);
  // DumpAll prints ten tables. The settings part is measured by dumping it alone, and the other
  // nine take 4 lines each when empty, 36 in all, so a stray row or blank line in one of them
  // breaks the count.
  ASSERT_EQ(lines.size(), settingsLines.size() + 9 * 4);
  for (size_t i = settingsLines.size(); i < lines.size(); i += 4) {
    EXPECT_TRUE(lines[i].ends_with("at start")) << lines[i];
    EXPECT_THAT(lines[i + 1], StartsWith("+"));
    EXPECT_THAT(lines[i + 2], StartsWith("| "));
    EXPECT_THAT(lines[i + 3], StartsWith("+"));
  }
  // The media table comes right after the settings; its title is at offset 0, the opening rule at
  // 1 and the header at 2.
  EXPECT_THAT(Cells(lines[settingsLines.size() + 2]),
              ElementsAre("ID", "Type", "State", "Timestamp", "Key", "Local Reference", "Remote ID", "updated At",
                          "version", "format", "hash", "Meta data", "Sort order", "Error Count", "Liked", "Hidden"));
}

TEST_F(RepoDumpTest, OneRowOfEveryKind) {
  // Both settings hold recognisable values that must come out as "Y" and must not occur anywhere
  // in the text checked at the end.
  ASSERT_OK(repo->SetSetting(ctx, "apiKey", "clear-api-key-value"));
  ASSERT_OK(repo->SetSetting(ctx, "labelKey", "c2NvnfZ9SIjkOaHcGUhzkR=="));
  MustExec("INSERT INTO user (remote_id, first_name, last_name) VALUES (77, 'A', 'B')");

  api::MediaMetaData md;
  md.Name = "beach.jpg";
  md.Width = 640;
  const Bytes encoded = EncodeMetaData(md).value();
  const Bytes sha1 = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23,
                      0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67};
  // Both hashes, no metadata; then only the XXH3 (high bit set: printed unsigned) and metadata.
  const int64_t hashed = Scalar<int64_t>(
      "INSERT INTO media (sha1, xxh3, ts, key, type, state, sort_order, remote_id, updated_at, version, format) "
      "VALUES (?, 42, '2024-05-01 10:00:00.25+02:00', ?, 0, 1, 300, '9001', '2024-05-02 00:00:00+00:00', 3, 1) "
      "RETURNING id",
      sha1, mediaKey);
  // The -1 is the signed form of the largest unsigned 64-bit value, so this row shows whether the
  // hash is printed unsigned. Its state -5 and error text also make it one of the two failed
  // uploads.
  const int64_t described = Scalar<int64_t>(
      "INSERT INTO media (xxh3, meta_data, type, state, sort_order, local_reference, error_count, error_message) "
      "VALUES (-1, ?, 1, -5, 200, '/a/b.mp4', 2, 'PUT failed') RETURNING id",
      encoded);
  // Leaves out time, hashes, reference and error text, so its optional cells must print "NULL".
  // State -6 is the second failed state used here.
  const int64_t plain = Scalar<int64_t>(
      "INSERT INTO media (type, state, sort_order, error_count) VALUES (2, -6, 100, 1) RETURNING id");
  const std::string media = Print([&](std::ostream* out) { repo->DumpMedia("now", ctx, out); });
  const std::string expectedSha1Cell = "SHA1:0123456789...";
  const std::vector<std::string> mediaLines = Lines(media);
  EXPECT_EQ(mediaLines[0], "Media now");
  // The two-line hash cell: its second line carries the XXH3 alone in that column.
  auto firstLine = std::find_if(mediaLines.begin(), mediaLines.end(),
                                [&](const std::string& l) { return l.find(expectedSha1Cell) != std::string::npos; });
  // Must hold before the iterator is used, since the line after it is read as well.
  ASSERT_NE(firstLine, mediaLines.end());
  const auto first = Cells(*firstLine);
  const auto second = Cells(*(firstLine + 1));
  EXPECT_THAT(first, ElementsAre(std::to_string(hashed), "0", "1", "2024-05-01T10:00:00.25+02:00", "Y", "NULL", "9001",
                                 "2024-05-02T00:00:00Z", "3", "1", expectedSha1Cell, "NULL", "300", "0", "0", "0"));
  // All 16 columns are present on the continuation line, and only the hash column, the eleventh,
  // has text.
  EXPECT_THAT(second, ElementsAre("", "", "", "", "", "", "", "", "", "", "XXH3:42", "", "", "", "", ""));
  auto xxh3Only = std::find_if(mediaLines.begin(), mediaLines.end(), [&](const std::string& l) {
    return l.find("| XXH3:18446744073709551615 ") != std::string::npos;
  });
  ASSERT_NE(xxh3Only, mediaLines.end());
  const auto third = Cells(*xxh3Only);
  EXPECT_EQ(third[0], std::to_string(described));
  EXPECT_EQ(third[4], "N");
  EXPECT_EQ(third[5], "/a/b.mp4");
  // Only the first text line of the metadata is in this row; the file name stands on a later line
  // and is looked for in the whole text instead.
  EXPECT_THAT(third[11], StartsWith("MediaMetaData{")) << "the record's String, over several lines";
  EXPECT_THAT(media, HasSubstr("Name: beach.jpg"));
  EXPECT_THAT(media, HasSubstr("| " + std::to_string(plain) + " "));

  // Failed uploads only, highest sort order first.
  const std::string failed = Print([&](std::ostream* out) { repo->DumpFailedUploads("failed", ctx, out); });
  EXPECT_EQ(Lines(failed)[0], "Media failed");
  // The row with state 1 must be missing. The other two come by sort order, 200 before 100, and
  // their absent times, references and messages print as "NULL".
  EXPECT_THAT(DataRows(failed),
              ElementsAre(ElementsAre(std::to_string(described), "1", "-5", "NULL", "/a/b.mp4", "2", "PUT failed"),
                          ElementsAre(std::to_string(plain), "2", "-6", "NULL", "NULL", "1", "NULL")));

  // Albums: an own one with a key and a received share with permission, owner and share id.
  MustExec(
      "INSERT INTO collection (id, name, remote_id, key, updated_at, version, dirty, is_adhoc) "
      "VALUES (5, 'Trip', '123', ?, '2024-01-02 03:04:05.5+01:00', 2, 1, 1)",
      albumKey);
  // No remote id and no key, so those cells must be "NULL" and "N"; state, version and dirty are
  // left to the column defaults, expected as 0.
  MustExec(
      "INSERT INTO collection (id, name, updated_at, received_share, permission, owner_id, share_id) "
      "VALUES (6, 'Shared', '2024-07-02 03:04:05+05:30', 1, 2, 77, 'abc')");
  MustExec(
      "INSERT INTO collection_media (media_id, collection_id, updated_at, version, dirty, state) "
      "VALUES (?, 5, '2024-07-01 12:00:00+00:00', 4, 1, 0)",
      hashed);
  const std::string albums = Print([&](std::ostream* out) { repo->DumpCollection("a", ctx, out); });
  // The own album has blanks in its last three cells, the share its permission, owner and share
  // id. The offset +05:30 has no zone name here, so the offset is printed twice.
  EXPECT_THAT(DataRows(albums),
              ElementsAre(ElementsAre("5", "Trip", "123", "0", "1", "2024-01-02 03:04:05.5 +0100 CET", "2", "Y",
                                      "true", "false", "1", "", "", ""),
                          ElementsAre("6", "Shared", "NULL", "0", "0", "2024-07-02 03:04:05 +0530 +0530", "0", "N",
                                      "false", "true", "0", "2", "77", "abc")));
  const std::string members = Print([&](std::ostream* out) { repo->DumpCollectionMedia("m", ctx, out); });
  EXPECT_THAT(DataRows(members),
              ElementsAre(ElementsAre("5", std::to_string(hashed), "1", "2024-07-01 12:00:00 +0000 UTC", "4", "0")));

  // Labels and their relations.
  const int64_t label = Scalar<int64_t>(
      "INSERT INTO search_label (language, label_type, text, autocomplete_order, dirty, state, remote_id, visible) "
      "VALUES (2, 3, 'Hund', 7, 1, 0, '555', 1) RETURNING id");
  MustExec("INSERT INTO search_label_media (media_id, label_id, dirty, state) VALUES (?, ?, 1, 0)", described, label);
  const std::string labels = Print([&](std::ostream* out) { repo->DumpSearchLabel("l", ctx, out); });
  EXPECT_THAT(DataRows(labels),
              ElementsAre(ElementsAre(std::to_string(label), "3", "2", "Hund", "7", "1", "0", "555", "true")));
  const std::string relations = Print([&](std::ostream* out) { repo->DumpSearchLabelMedia("r", ctx, out); });
  EXPECT_EQ(Lines(relations)[0], "Search Label Media r");
  EXPECT_THAT(DataRows(relations), ElementsAre(ElementsAre(std::to_string(described), std::to_string(label), "1", "0")));
  const std::string perMedium = Print([&](std::ostream* out) { repo->DumpMediaSearchlabels("p", ctx, out); });
  EXPECT_THAT(perMedium, HasSubstr("| Local  Reference |"));
  // Looks for this one row among the others, so the test does not depend on whether media without
  // labels are listed.
  EXPECT_THAT(DataRows(perMedium), ::testing::Contains(ElementsAre(std::to_string(described), "/a/b.mp4", "Hund")));

  // Faces (one without a cluster), clusters, exclusions, cache rows.
  std::vector<float> v(128, 0.25f);
  Bytes blob(reinterpret_cast<const uint8_t*>(v.data()), reinterpret_cast<const uint8_t*>(v.data() + v.size()));
  MustExec(
      "INSERT INTO face_embeddings (embedding, id, media_id, model, representation, topleft_x, topleft_y, width, "
      "height, cluster_id, dirty, state, core) VALUES (?, 11, ?, 4, 'r', 0.0, 0.0, 1.0, 1.0, 0, 1, 2, 0), "
      "(?, 12, ?, 4, 'r', 0.0, 0.0, 1.0, 1.0, 31, 1, 0, 0)",
      blob, hashed, blob, hashed);
  const std::string faces = Print([&](std::ostream* out) { repo->DumpFaces("f", ctx, out); });
  // Face 11 was stored with cluster 0 and must print "NULL": 0 is read as having no cluster. The
  // order of the rows is left open.
  EXPECT_THAT(DataRows(faces), ::testing::UnorderedElementsAre(ElementsAre("11", std::to_string(hashed), "4", "2", "NULL"),
                                                               ElementsAre("12", std::to_string(hashed), "4", "0", "31")));
  // Cluster 31 fills nearly every column, with NULL only for the merge target. Cluster 32 has text
  // in the hidden column and NULL where the other has values, to test a row that stops partway.
  MustExec(
      "INSERT INTO clusters (id, name, thumbnail_id, merged_with, hidden, remote_id, state, updated_at) VALUES "
      "(31, 'Anna', 12, NULL, 1, '888', 0, '2024-03-04 05:06:07'), (32, 'Ben', NULL, 31, 'x', NULL, 1, NULL)");
  MustExec("INSERT INTO face_cluster_exclusions (face_id, cluster_id) VALUES (11, 31)");
  const std::string clusters = Print([&](std::ostream* out) { repo->DumpFaceClusters("c", ctx, out); });
  // For Ben the NULL thumbnail still prints, since that column may be empty, but 'x' is no
  // integer. The state 1 behind it is dropped too, and the row is filled with blanks.
  EXPECT_THAT(DataRows(clusters),
              ElementsAre(ElementsAre("31", "Anna", "12", "NULL", "true", "888", "0", "2024-03-04T05:06:07Z"),
                          // "hidden" holds text: the row ends before it.
                          ElementsAre("32", "Ben", "NULL", "31", "", "", "", "")));
  const std::string exclusions = Print([&](std::ostream* out) { repo->DumpFaceClusterExclusions("e", ctx, out); });
  // The insert names the face first, while the dump prints the cluster first.
  EXPECT_THAT(DataRows(exclusions), ElementsAre(ElementsAre("31", "11")));
  MustExec("INSERT INTO cache_access_stat (type, reference, part, size, accessed_at) VALUES (1, 2, 3, 4, 5)");
  const std::string cache = Print([&](std::ostream* out) { repo->DumpCache("k", ctx, out); });
  EXPECT_THAT(DataRows(cache), ElementsAre(ElementsAre("1", "2", "3", "4", "5")));

  // Nothing secret anywhere in the whole dump, in any spelling.
  const std::string all = Print([&](std::ostream* out) {
    repo->DumpAll("all", ctx, out);
    repo->DumpFailedUploads("all", ctx, out);
    repo->DumpSearchLabelMedia("all", ctx, out);
  });
  const std::string settings = Print([&](std::ostream* out) { repo->DumpSettings("s", ctx, out); });
  EXPECT_THAT(DataRows(settings), ::testing::Contains(ElementsAre("apiKey", "Y")));
  EXPECT_THAT(DataRows(settings), ::testing::Contains(ElementsAre("labelKey", "Y")));
  // Besides the two setting values, the list holds the start of each album and media key in
  // lowercase hex, an encoded text form and the raw bytes, so a key printed in one of these ways
  // is caught.
  for (const std::string& secret : {std::string("clear-api-key-value"), std::string("c2NvnfZ9SIjkOaHcGUhzkR=="),
                                    std::string("deadbeef"), std::string("cafebabe"), std::string("3q2+70JCQkI"),
                                    std::string("yv66vhcXFxc"), std::string(mediaKey.begin(), mediaKey.end()),
                                    std::string(albumKey.begin(), albumKey.end())}) {
    EXPECT_THAT(all, Not(HasSubstr(secret))) << secret;
  }
}

TEST_F(RepoDumpTest, TitlesPrintAsGivenAndFailuresPrintNoRows) {
  // Media and cache have a row each, so an empty table below comes from the failed read and not
  // from an empty library.
  MustExec("INSERT INTO media (type, state, sort_order) VALUES (0, 1, 1)");
  MustExec("INSERT INTO cache_access_stat (type, reference, part, size, accessed_at) VALUES (1, 2, 3, 4, 5)");
  // Holds printf and fmt placeholders. The title has to be joined as plain text; used as a format
  // string it would change or fail.
  const std::string title = "100% %s %d {} %%";
  EXPECT_EQ(Lines(Print([&](std::ostream* out) { repo->DumpCache(title, ctx, out); }))[0],
            "Cache access stat " + title);

  // Only this derived context is cancelled; ctx stays usable for the write at the end of the test.
  auto [cancelled, cancel] = WithCancel(ctx);
  cancel();
  struct Case {
    std::string name;
    std::function<void(std::ostream*)> dump;
  };
  // The cases mix dumps that read directly with the settings dump, which works inside Write, so
  // both ways of handling a failed query are run.
  const Case cases[] = {
      {"media", [&](std::ostream* o) { repo->DumpMedia("x", cancelled, o); }},
      {"cache", [&](std::ostream* o) { repo->DumpCache("x", cancelled, o); }},
      {"settings", [&](std::ostream* o) { repo->DumpSettings("x", cancelled, o); }},
      {"faces", [&](std::ostream* o) { repo->DumpFaces("x", cancelled, o); }},
      {"clusters", [&](std::ostream* o) { repo->DumpFaceClusters("x", cancelled, o); }},
  };
  for (const Case& c : cases) {
    const std::string text = Print(c.dump);
    EXPECT_THAT(DataRows(text), ::testing::IsEmpty()) << c.name;
    // The title line must be followed directly by the table's opening rule, which shows that the
    // empty table is still printed after a failure.
    EXPECT_THAT(text, HasSubstr("x\n+")) << c.name;
  }
  // The lock is given back after each: a writer gets in.
  ASSERT_OK(repo->SetSetting(ctx, "gridGrouping", "day"));
}

}  // namespace
}  // namespace orvanta::db
