/*
 * Runs whole exports against a fake server that holds a logged-in account, and checks what lands
 * in a temporary export folder E. A test first puts media and albums into the server's state. It
 * then calls the core, which pulls them into the local database, downloads the originals into
 * E/media and builds the album tree in E/collections. The results are read back from the returned
 * report, the recorded progress, the log and the file tree itself. Media have two ids here:
 * reports carry the local one, known after a pull, while file names in E/media carry the server's.
 * The naming helpers are tested on their own first, without a core.
 */
#include "core/export/export_area.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/core_testing.h"
#include "core/export.h"
#include "core/export_testing.h"
#include "core/task_observer.h"
#include "di/di.h"
#include "i18n/translations.h"
#include "testing/logged_in_library.h"
#include "utils/error_testing.h"
#include "utils/fs.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::core {
namespace {

namespace fs = std::filesystem;
using core_testing::CoreAccess;
using export_testing::MediumToAdd;
using export_testing::RemoteMedium;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// Records the progress the export reports; runs onMessage at each message.
class recordingObserver final : public AsyncTaskObserver {
 public:
  // Plain vectors without a lock suffice, because the export calls its observer from the caller's
  // thread and not from the download workers.
  void SetTotal(int64_t total) override { totals.push_back(total); }
  void SetFinished(int64_t finished) override { this->finished.push_back(finished); }
  void SetMessage(const std::string& message) override {
    // Recorded before the hook runs, so that a hook which cancels the export still finds its own
    // message counted.
    messages.push_back(message);
    if (onMessage) onMessage();
  }
  std::vector<int64_t> totals, finished;
  std::vector<std::string> messages;
  std::function<void()> onMessage;
};

// One file as tree() sees it. The defaulted comparison includes inode and link count, so two equal
// trees mean that files were left in place and no link was added, not merely that the bytes agree.
struct fileInfo {
  ino_t inode = 0;
  nlink_t links = 0;
  mode_t mode = 0;
  std::string content;
  bool operator==(const fileInfo&) const = default;
};

// Gives each test a core on top of the fake library, with an existing, empty export folder. The
// core works with the library's own components, so a change made through lib->di, such as the
// locale or a database row, is what the export sees.
class ExportTest : public fake::LoggedInLibraryTest {
 protected:
  void SetUp() override {
    LoggedInLibraryTest::SetUp();
    // A failed ASSERT in the base class ends just that function, not this one; going on would use
    // a library that was never set up.
    if (HasFatalFailure()) return;
    auto made = NewOrvantaCoreWithComponents(lib->platform, *lib->di);
    ASSERT_TRUE(made) << made.error().Text();
    core = *made;
    E = lib->home.Join("export");
    // The export refuses a folder that does not exist and does not make it, so it has to be there
    // first.
    fs::create_directories(E);
  }
  void TearDown() override {
    // The core is null when SetUp stopped early. Otherwise it is closed and released before the
    // base class tears down the library whose components it was built from.
    if (core) {
      EXPECT_OK(core->Close());
    }
    core.reset();
    LoggedInLibraryTest::TearDown();
  }

  // Adds a medium on the server alone; the local database learns of it at the next pull. On
  // failure the test is marked failed but continues with an empty record.
  RemoteMedium add(MediumToAdd medium) {
    auto m =
        lib->fake.WithState([&](fake::FakeState& s) { return export_testing::AddMedium(s, lib->account, medium); });
    EXPECT_OK(m);
    return m ? *m : RemoteMedium{};
  }
  // The name holds the folder levels separated by "|||": "Family|||2019|||Summer" ends up as
  // collections/Family/2019/Summer. An empty level is dropped, so "|||Rome/Paris?" is the single
  // folder Rome_Paris_.
  void album(const std::string& name, const std::vector<RemoteMedium>& media) {
    lib->fake.WithState([&](fake::FakeState& s) { export_testing::AddAlbum(s, lib->account, name, media); });
  }
  // The local id of a medium after the export's pull.
  int64_t localId(const RemoteMedium& m) {
    // Works after a pull has stored the row; before that the lookup fails the test and 0 is
    // returned.
    auto row = lib->repo->FindMediaByRemoteId(lib->ctx, api::ID(m.id));
    EXPECT_TRUE(row) << m.id;
    return row ? row->ID : 0;
  }

  Result<DownloadReport> exportNow(AsyncTaskObserver& observer) { return core->Export(NewCoreContext(), E, observer); }
  Result<DownloadReport> exportNow() {
    NilTaskObserver nobody;
    return exportNow(nobody);
  }

  // Every file below E by its path relative to E.
  std::map<std::string, fileInfo> tree() {
    // Directories are left out, so an empty album folder does not show up in a comparison of
    // trees.
    std::map<std::string, fileInfo> out;
    for (const auto& entry : fs::recursive_directory_iterator(E)) {
      if (!entry.is_regular_file()) continue;
      struct stat st;
      EXPECT_EQ(::stat(entry.path().c_str(), &st), 0);
      auto content = ReadFile(entry.path().string());
      // The mask drops the file type bits and keeps the permissions, so that a mode can be
      // compared with 0600 directly.
      out[fs::relative(entry.path(), E).string()] = {st.st_ino, st.st_nlink, mode_t(st.st_mode & 07777),
                                                     content ? *content : ""};
    }
    return out;
  }
  // The suffix brings its own dot and may be empty: id 12 with ".MOV" gives "media/12.MOV", with
  // "" it gives "media/12".
  std::string mediaFile(const RemoteMedium& m, std::string_view suffix) {
    return "media/" + std::to_string(m.id) + std::string(suffix);
  }

  std::shared_ptr<OrvantaCore> core;
  std::string E;  // the export folder
};

TEST(ExportNames, MakeNamesSafeAndShort) {
  struct sanitizeCase {
    std::string in, want;
  };
  // Each forbidden character becomes one underscore. "." and ".." have a meaning as path elements
  // and turn into a single "_", while "..." is an ordinary name and stays. An empty name stays
  // empty, which lets the folder builder drop that level.
  for (const sanitizeCase& c : std::vector<sanitizeCase>{
           {"Rome/Paris?", "Rome_Paris_"},
           {R"(a\b%c*d:e|f"g<h>i,j;k=l)", "a_b_c_d_e_f_g_h_i_j_k_l"},
           {".", "_"},
           {"..", "_"},
           {"...", "..."},
           {"", ""},
           {"Sommer 2019 ü", "Sommer 2019 ü"},
       }) {
    EXPECT_EQ(sanitizeDirName(c.in), c.want) << c.in;
  }

  struct extensionCase {
    std::string name, want;
  };
  // The extension runs from the last dot and keeps its letter case. It counts up to 10 characters
  // after the dot; 11 of them, a space, a slash or a non-ASCII letter give no extension at all. In
  // "x.a/../../evil" the last dot is followed by "/evil", hence the empty result.
  for (const extensionCase& c : std::vector<extensionCase>{
           {"IMG_1.JPG", ".JPG"},
           {"a.tar.gz", ".gz"},
           {"clip.Mp4", ".Mp4"},
           {"noext", ""},
           {"trailing.", ""},
           {"x.a/../../evil", ""},
           {"a." + std::string(11, 'x'), ""},
           {"a." + std::string(10, 'x'), "." + std::string(10, 'x')},
           {"photo.jp g", ""},
           {"photo.jpé", ""},
       }) {
    EXPECT_EQ(exportExtension(c.name), c.want) << c.name;
  }

  // 2-byte characters: a cut never splits one, and the extension stays.
  const std::string umlauts = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "ü";
    return s;
  }();
  struct shortenCase {
    std::string name;
    size_t max;
    bool withExtension;
    std::string want;
  };
  // The limit counts bytes. With 255 and ".jpg", 251 bytes remain for the stem; "ü" takes two, so
  // 250 are used and the name has 254. The 300 x are too long to be an extension, so that name is
  // simply cut at 255. With a limit of 5 one byte is left beside ".jpg"; with 4 none is, and the
  // plain cut "abcd" results.
  for (const shortenCase& c : std::vector<shortenCase>{
           {"short.jpg", 255, true, "short.jpg"},
           {umlauts + ".jpg", 255, true, umlauts.substr(0, 250) + ".jpg"},
           {umlauts, 255, false, umlauts.substr(0, 254)},
           {"a." + std::string(300, 'x'), 255, true, "a." + std::string(253, 'x')},
           {"abcdef.jpg", 5, true, "a.jpg"},
           {"abcdef.jpg", 4, true, "abcd"},  // no room for the extension
       }) {
    const std::string got = shortenName(c.name, c.max, c.withExtension);
    EXPECT_EQ(got, c.want) << c.name.size();
    EXPECT_LE(got.size(), c.max);
  }
}

// The answer depends on what lies in the folder at the time of the call, so the same arguments are
// tried before and after the plain name is taken.
TEST(ExportNames, BuildFileNameTakesTheIdPrefixedNameWhenThePlainOneIsTaken) {
  temp_dir_testing::TempDir dir("export_names");
  const std::string folder = dir.Path().string();
  EXPECT_EQ(buildFileName(folder, "a/b.jpg", "77"), folder + "/a_b.jpg");
  ASSERT_OK(WriteFileAtomic(folder + "/a_b.jpg", "x"));
  EXPECT_EQ(buildFileName(folder, "a/b.jpg", "77"), folder + "/77_a_b.jpg");
  // No file can bear an empty name, so the id and its underscore stand alone. ".." becomes "_",
  // which is still free here and therefore gets no prefix.
  EXPECT_EQ(buildFileName(folder, "", "77"), folder + "/77_");
  EXPECT_EQ(buildFileName(folder, "..", "77"), folder + "/_");
}

TEST(ExportNames, BuildCollectionDirectoryCreatesTheLevelsBelowCollections) {
  temp_dir_testing::TempDir dir("export_dirs");
  const std::string E = dir.Path().string();
  // The empty level in the middle is skipped rather than becoming a folder; with nothing but empty
  // levels, as below, the collections folder itself is the result.
  auto made = buildCollectionDirectory(E, {"Family", "", "2019"});
  ASSERT_OK(made);
  EXPECT_EQ(*made, E + "/collections/Family/2019");
  EXPECT_TRUE(fs::is_directory(*made));
  auto root = buildCollectionDirectory(E, {"", ""});
  ASSERT_OK(root);
  EXPECT_EQ(*root, E + "/collections");
  // Levels come from outside: ".." vanishes as a path element, so the folder stays below
  // collections even where a caller forgot sanitizeDirName.
  auto climbing = buildCollectionDirectory(E, {"..", "..", "x"});
  ASSERT_OK(climbing);
  EXPECT_EQ(*climbing, E + "/collections/x");
}

// Three rounds over one library: a first export, a second that must change nothing, and the album
// tree rebuilt alone.
TEST_F(ExportTest, WritesOriginalsAndTheAlbumTreeAndAddsNothingTheSecondTime) {
  const RemoteMedium a = add({.fileName = "IMG_1.JPG", .original = "first original"});
  const RemoteMedium b = add({.fileName = "IMG_1.JPG", .original = "another with that name"});
  const RemoteMedium live =
      add({.fileName = "live.HEIC", .original = "live still", .type = 2, .liveVideo = "live video"});
  const RemoteMedium trashed = add({.fileName = "old.png", .original = "trashed one", .status = 2});
  const RemoteMedium nameless = add({.fileName = "", .original = "nameless"});  // the pull names it "unnamed"
  album("Family|||2019|||Summer", {a, b});
  // The slash inside a level must not open a further folder; it is replaced along with the
  // question mark.
  album("|||Rome/Paris?", {a, trashed});
  album("Trips|||..", {trashed, live});

  recordingObserver observer;
  auto report = exportNow(observer);
  ASSERT_OK(report);
  EXPECT_THAT(report->DownloadedIds,
              UnorderedElementsAre(localId(a), localId(b), localId(live), localId(trashed), localId(nameless)));
  // Six paths for five ids, since the live photo also brings its .MOV.
  EXPECT_THAT(report->DownloadedPaths,
              UnorderedElementsAre(E + "/" + mediaFile(a, ".JPG"), E + "/" + mediaFile(b, ".JPG"),
                                   E + "/" + mediaFile(live, ".HEIC"), E + "/" + mediaFile(live, ".MOV"),
                                   E + "/" + mediaFile(trashed, ".png"), E + "/" + mediaFile(nameless, "")));
  EXPECT_THAT(report->FailedIds, IsEmpty());
  EXPECT_THAT(observer.totals, ElementsAre(5));
  // The count rises by one per medium, the live photo's video included in its medium's step. The
  // four workers finish in no fixed order, so names are compared unordered while the numbers are
  // still strictly rising.
  EXPECT_THAT(observer.finished, ElementsAre(1, 2, 3, 4, 5));
  EXPECT_THAT(observer.messages, UnorderedElementsAre("IMG_1.JPG", "IMG_1.JPG", "live.HEIC", "old.png", "unnamed"));

  const std::map<std::string, fileInfo> files = tree();
  // The first membership met takes the plain name; the other medium of that name gets its id.
  const std::string summer = "collections/Family/2019/Summer/";
  ASSERT_TRUE(files.contains(summer + "IMG_1.JPG"));
  // Which of the two media is linked first is not fixed, so the content behind the plain name
  // decides what the id-prefixed name must be.
  const bool aFirst = files.at(summer + "IMG_1.JPG").content == a.original;
  const RemoteMedium& second = aFirst ? b : a;
  const std::map<std::string, std::string> links = {
      {summer + "IMG_1.JPG", mediaFile(aFirst ? a : b, ".JPG")},
      {summer + std::to_string(second.id) + "_IMG_1.JPG", mediaFile(second, ".JPG")},
      {"collections/Rome_Paris_/IMG_1.JPG", mediaFile(a, ".JPG")},
      {"collections/Trips/_/live.HEIC", mediaFile(live, ".HEIC")},
      {"collections/Trips/_/live.MOV", mediaFile(live, ".MOV")},
      // Trashed media lie in the trash only, once however many albums hold them.
      {"collections/Trash/old.png", mediaFile(trashed, ".png")},
      {"collections/not in any collection/unnamed", mediaFile(nameless, "")},
  };
  std::set<std::string> want;
  for (const auto& [link, original] : links) {
    want.insert(link);
    want.insert(original);
    ASSERT_TRUE(files.contains(link)) << link;
    // An equal inode proves a hard link; a copy with the same bytes would fail here.
    EXPECT_EQ(files.at(link).inode, files.at(original).inode) << link << " is a hard link to " << original;
  }
  std::set<std::string> got;
  for (const auto& [path, info] : files) {
    got.insert(path);
    EXPECT_EQ(info.mode, 0600) << path;
  }
  // Compares the whole tree, so a leftover temporary file or a surplus link fails too. The seven
  // links share six originals, because one medium lies in two albums, which makes 13 paths.
  EXPECT_EQ(got, want);
  EXPECT_EQ(files.at(mediaFile(live, ".MOV")).content, "live video");
  EXPECT_EQ(files.at(mediaFile(nameless, "")).content, "nameless");

  auto again = exportNow();
  ASSERT_OK(again);
  EXPECT_THAT(again->DownloadedIds, IsEmpty());
  EXPECT_THAT(again->DownloadedPaths, IsEmpty());
  EXPECT_THAT(again->FailedIds, IsEmpty());
  // Link counts are part of the comparison: the medium in two albums has three names, its original
  // and two links, and must still have three.
  EXPECT_EQ(tree(), files);

  // The album tree alone, into fresh collections folders, links the same originals again.
  fs::remove_all(E + "/collections");
  recordingObserver restoreObserver;
  ASSERT_OK(core->RestoreCollections(NewCoreContext(), E, restoreObserver));
  EXPECT_EQ(tree(), files);
  EXPECT_THAT(restoreObserver.messages, IsEmpty());
}

TEST_F(ExportTest, GermanNamesTheTrashAndTheFolderOfMediaWithoutAlbum) {
  // Set after the core was made and before the export: the folder names follow the locale in force
  // when the tree is built.
  lib->di->Translations.Get()->SetLocale("de-DE");
  add({.fileName = "t.jpg", .original = "t", .status = 2});
  add({.fileName = "u.jpg", .original = "u"});
  ASSERT_OK(exportNow());
  EXPECT_TRUE(fs::is_regular_file(E + "/collections/Papierkorb/t.jpg"));
  EXPECT_TRUE(fs::is_regular_file(E + "/collections/Ohne Album/u.jpg"));
}

TEST_F(ExportTest, NamesFromOtherClientsStayInsideTheExportAndWithinNameLimits) {
  std::string umlauts;
  for (int i = 0; i < 200; ++i) umlauts += "ü";
  const RemoteMedium climbing = add({.fileName = "climbing.jpg", .original = "c"});
  const RemoteMedium longExtension = add({.fileName = "a." + std::string(300, 'x'), .original = "l"});
  const RemoteMedium longName = add({.fileName = umlauts + ".jpg", .original = "n"});
  album(std::string(300, 'F') + "|||" + umlauts, {longName});
  // The pull keeps the last element of a name; a row may still hold a whole path.
  ASSERT_OK(core->GetEstimatedExportSize(NewCoreContext()));
  ASSERT_OK(lib->di->Db.Get()->ExecContext(lib->ctx, "UPDATE media SET file_name = ? WHERE remote_id = ?",
                                           std::string("x.a/../../evil"), std::to_string(climbing.id)));

  auto report = exportNow();
  ASSERT_OK(report);
  EXPECT_THAT(report->FailedIds, IsEmpty());
  const std::string unsorted = "collections/not in any collection/";
  const std::string longFolder = "collections/" + std::string(255, 'F') + "/" + umlauts.substr(0, 254) + "/";
  std::set<std::string> got;
  for (const auto& [path, info] : tree()) got.insert(path);
  // In E/media the bad or overlong extensions vanish and the id alone remains. In the album tree
  // the full name is kept, with slashes replaced and the length cut: 255 F for the first folder
  // level, 254 bytes of umlauts for the second.
  EXPECT_EQ(got, (std::set<std::string>{
                     mediaFile(climbing, ""),
                     mediaFile(longExtension, ""),
                     mediaFile(longName, ".jpg"),
                     unsorted + "x.a_.._.._evil",
                     unsorted + "a." + std::string(253, 'x'),
                     longFolder + umlauts.substr(0, 250) + ".jpg",
                 }));
  EXPECT_FALSE(fs::exists(lib->home.Join("evil")));
}

TEST_F(ExportTest, MakesTheAlbumTreeOfCopiesWhereHardLinksAreRefused) {
  // The lambda captures nothing because a plain function pointer is expected. It must set errno,
  // since the choice between a copy and an error rests on that value.
  CoreAccess::Export(*core).SetHardLink([](const char*, const char*) {
    errno = EPERM;  // as a FAT file system answers
    return -1;
  });
  const RemoteMedium a = add({.fileName = "a.jpg", .original = "bytes of a"});
  const RemoteMedium b = add({.fileName = "a.jpg", .original = "bytes of b"});
  album("Album", {a, b});

  auto report = exportNow();
  ASSERT_OK(report);
  EXPECT_THAT(report->FailedIds, IsEmpty());
  const std::map<std::string, fileInfo> files = tree();
  // Two originals and two copies. A link count of 1 on each shows that no hard link was made.
  ASSERT_EQ(files.size(), 4u);
  for (const auto& [path, info] : files) {
    EXPECT_EQ(info.links, 1u) << path;
    EXPECT_EQ(info.mode, 0600) << path;
  }
  // Compared as contents, since either medium may have received the plain name.
  std::multiset<std::string> albumContents;
  for (const auto& [path, info] : files) {
    if (path.starts_with("collections/Album/")) albumContents.insert(info.content);
  }
  EXPECT_EQ(albumContents, (std::multiset<std::string>{"bytes of a", "bytes of b"}));

  // The copies name their originals: a second export adds no id-prefixed copies.
  ASSERT_OK(exportNow());
  // A copy has an inode of its own, so comparing inodes cannot tell that it already stands for its
  // original; the second run must recognise it nonetheless.
  EXPECT_EQ(tree(), files);
}

TEST_F(ExportTest, RemovesTheTemporaryFilesOfAnExportKilledPartWayAndNothingElse) {
  const RemoteMedium a = add({.fileName = "a.jpg", .original = "bytes of a"});
  // The temporary names to be removed consist of ".tmp-" in media or ".tmp-copy-" in the album
  // tree, the medium's number, an optional extension, and a dot with six letters or digits.
  album("Album", {a});
  // What a killed export leaves: downloads into E/media and copies in the album tree.
  const std::vector<std::string> left = {"media/.tmp-1284.mp4.8PDuYC",
                                         "media/.tmp-1021.jpg.pIQpok",
                                         "media/.tmp-77.MOV.a1B2c3",
                                         "media/.tmp-78.Xa9zZ0",
                                         "collections/Album/.tmp-copy-1284.mp4.Qw3rTy",
                                         "collections/A/B/.tmp-copy-77.MOV.000000"};
  // The user's own files, of other patterns, stay.
  const std::vector<std::string> kept = {"media/.tmp-notes.txt.8PDuYC", "media/.tmp-12.jpg.short",
                                         "media/.tmp-12.jpg.8PDuYC.bak", "media/b.jpg.tmp-Qw3rTy",
                                         "collections/Album/.tmp-1284.mp4.8PDuYC", "collections/Album/x.tmp-1234567",
                                         "mine.jpg.tmp-Qw3rTy"};
  for (const auto& names : {left, kept}) {
    for (const std::string& name : names) {
      fs::create_directories(fs::path(E + "/" + name).parent_path());
      ASSERT_OK(WriteFileAtomic(E + "/" + name, "partial"));
    }
  }
  // A link of that pattern is not followed, nor removed.
  fs::create_directories(E + "/elsewhere");
  ASSERT_OK(WriteFileAtomic(E + "/elsewhere/target", "keep"));
  // The link's own name fits the pattern, but it is no regular file.
  fs::create_symlink(E + "/elsewhere/target", E + "/media/.tmp-5.jpg.zzzzzz");

  ASSERT_OK(exportNow());
  for (const std::string& name : left) EXPECT_FALSE(fs::exists(E + "/" + name)) << name;
  for (const std::string& name : kept) EXPECT_TRUE(fs::exists(E + "/" + name)) << name;
  // Asks about the link itself, whereas exists() would follow it; the target is checked separately
  // below.
  EXPECT_TRUE(fs::is_symlink(E + "/media/.tmp-5.jpg.zzzzzz"));
  EXPECT_TRUE(fs::exists(E + "/elsewhere/target"));
  EXPECT_TRUE(fs::is_regular_file(E + "/" + mediaFile(a, ".jpg")));
  EXPECT_TRUE(fs::is_regular_file(E + "/collections/Album/a.jpg"));

  // The sweep alone, as the export runs it before and after its work; a folder without an
  // export is no error.
  for (const std::string& name : left) {
    fs::create_directories(fs::path(E + "/" + name).parent_path());
    ASSERT_OK(WriteFileAtomic(E + "/" + name, "partial"));
  }
  EXPECT_OK(SweepExportTemporaries(E));
  for (const std::string& name : left) EXPECT_FALSE(fs::exists(E + "/" + name)) << name;
  EXPECT_OK(SweepExportTemporaries(lib->home.Join("no export here")));
}

// Files of the user's own in the album tree whose names only look like temporary ones, as other
// programs name theirs ("<name>.tmp-" and six letters or digits), stay: through an export that
// makes copies where hard links are refused, and through the sweep alone.
TEST_F(ExportTest, AUsersFilesNamedLikeTemporariesSurviveTheSweep) {
  // Makes the export write copies into the album folder, the case that uses temporary files right
  // beside the user's.
  CoreAccess::Export(*core).SetHardLink([](const char*, const char*) {
    errno = EPERM;
    return -1;
  });
  const RemoteMedium a = add({.fileName = "a.jpg", .original = "bytes of a"});
  album("Album", {a});
  const std::vector<std::string> users = {
      "collections/Album/a.jpg.tmp-Qw3rTy",  // beside the link of the same name
      "collections/Album/notes.tmp-draft1",           "collections/A/B/c.HEIC.tmp-000000",
      "collections/Album/.tmp-copy-notes.txt.8PDuYC", "collections/Album/.tmp-copy-12.jpg.8PDuYC.bak",
  };
  for (const std::string& name : users) {
    fs::create_directories(fs::path(E + "/" + name).parent_path());
    ASSERT_OK(WriteFileAtomic(E + "/" + name, "mine"));
  }

  ASSERT_OK(exportNow());
  // The link name itself is free, so the medium still gets its plain name next to the user's
  // similarly named file.
  EXPECT_EQ(ReadFile(E + "/collections/Album/a.jpg").value_or(""), "bytes of a");
  ASSERT_OK(SweepExportTemporaries(E));
  for (const std::string& name : users) EXPECT_EQ(ReadFile(E + "/" + name).value_or(""), "mine") << name;
}

TEST_F(ExportTest, AMediumWhoseOriginalFailedIsReportedAndTheTreeGoesOn) {
  const RemoteMedium ok = add({.fileName = "ok.jpg", .original = "fine"});
  // The server lists this medium but has no original for it, so its download fails and there is
  // nothing to link to.
  const RemoteMedium gone = add({.fileName = "gone.jpg", .original = "never stored", .storeOriginal = false});
  album("Album", {ok, gone});

  auto report = exportNow();
  // Failures of single media go into the report; the export as a whole still succeeds.
  ASSERT_OK(report);
  EXPECT_THAT(report->DownloadedIds, ElementsAre(localId(ok)));
  EXPECT_THAT(report->FailedIds, ElementsAre(localId(gone)));  // once, though its link failed as well
  EXPECT_TRUE(fs::is_regular_file(E + "/collections/Album/ok.jpg"));
  EXPECT_FALSE(fs::exists(E + "/collections/Album/gone.jpg"));
  // Both steps log their own error for the medium, although its id is reported once.
  EXPECT_EQ(lib->log.LinesWith("failed to download original media").size(), 1u);
  EXPECT_EQ(lib->log.LinesWith("failed to link media").size(), 1u);
}

TEST_F(ExportTest, AStopAnswersTheWaitingMediaAsCancelledAndReturnsTheReportSoFar) {
  std::vector<RemoteMedium> media;
  for (int i = 0; i < 200; ++i) {
    media.push_back(add({.fileName = "IMG_" + std::to_string(i) + ".jpg", .original = "o" + std::to_string(i)}));
  }
  album("All", media);
  // Slow transfers, so that the stop finds most media waiting.
  lib->fake.Inject("GET", "/api/v1/media/url", fake::Injection::Delay(std::chrono::milliseconds(50)));

  CoreContext ctx = NewCoreContext();
  recordingObserver observer;
  // Runs on the exporting thread at the first result and again at each later one, so the context
  // is cancelled repeatedly.
  observer.onMessage = [&] { ctx.Cancel(); };
  auto report = core->Export(ctx, E, observer);
  ASSERT_OK(report);
  EXPECT_EQ(observer.messages.size(), 200u);  // every task was answered
  EXPECT_LT(report->DownloadedIds.size(), 200u);
  // Cancelled media get a message but no progress step, so the steps match the media that were
  // downloaded or failed.
  EXPECT_EQ(observer.finished.size(), report->DownloadedIds.size() + report->FailedIds.size());
  EXPECT_EQ(tree().size(), report->DownloadedIds.size());  // written originals only, no partial files
  // The folder is made before the downloads begin, while the links come after them; a cancelled
  // export therefore leaves it empty.
  EXPECT_TRUE(fs::is_empty(E + "/collections"));
}

TEST_F(ExportTest, RefusesAnExportPathThatIsNoFolder) {
  ASSERT_OK(WriteFileAtomic(E + "/file", "x"));
  struct refusal {
    std::string path, want;
  };
  // The first text comes from asking for the folder's status, the second from the export's own
  // check of what it found.
  for (const refusal& c : std::vector<refusal>{
           {E + "/missing", "stat " + E + "/missing: No such file or directory"},
           {E + "/file", E + "/file is not a directory"},
       }) {
    NilTaskObserver nobody;
    auto report = core->Export(NewCoreContext(), c.path, nobody);
    ASSERT_FALSE(report) << c.path;
    EXPECT_EQ(report.error().Text(), c.want);
  }
}

class LoggedOutExportTest : public ExportTest {
 protected:
  // Set in the constructor because googletest runs SetUp before the test body, where a change
  // would come too late.
  LoggedOutExportTest() { options.login = fake::LoggedInLibrary::Login::None; }
};

TEST_F(LoggedOutExportTest, NeedsAnAccount) {
  NilTaskObserver nobody;
  auto report = core->Export(NewCoreContext(), E, nobody);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().Text(), "requires logged in account");
  EXPECT_THAT(lib->log.LinesWith("export"), ::testing::Contains(::testing::HasSubstr("requires logged in account")));
  // The login is checked before folders are made, so a refused export leaves E untouched.
  EXPECT_FALSE(fs::exists(E + "/media"));
}

TEST_F(ExportTest, EstimatesTheSizeByTheMetadatasType) {
  // The estimate uses the file size given in the metadata, not the stored bytes: this one-byte
  // original counts 1000.
  add({.fileName = "p.jpg", .original = "p", .fileSize = 1000});
  add({.fileName = "v.mp4", .type = 1, .storeOriginal = false, .fileSize = 5000});
  add({.fileName = "l.heic", .type = 2, .format = 0, .fileSize = 2000});
  add({.fileName = "m.jpg", .type = 2, .format = 1, .fileSize = 3000});  // the video inside: a photo
  add({.fileName = "t.jpg", .status = 2, .fileSize = 400});              // trashed media count too
  const RemoteMedium bare = add({.fileName = "n.jpg", .fileSize = 700});
  // The row must exist before its metadata can be cleared; the pull of the second estimate leaves
  // it cleared.
  ASSERT_OK(core->GetEstimatedExportSize(NewCoreContext()));  // the pull
  ASSERT_OK(lib->di->Db.Get()->ExecContext(lib->ctx, "UPDATE media SET meta_data = NULL WHERE remote_id = ?",
                                           std::to_string(bare.id)));

  auto estimate = core->GetEstimatedExportSize(NewCoreContext());
  ASSERT_OK(estimate);
  EXPECT_EQ(estimate->Photos, 4);  // the one without metadata counts 0 bytes
  // 1000 + 3000 + 400 + 0: the plain photo, the one with its video inside, the trashed one and the
  // one without metadata.
  EXPECT_EQ(estimate->PhotosBytes, 4400);
  EXPECT_EQ(estimate->Videos, 1);
  EXPECT_EQ(estimate->VideosBytes, 5000);
  EXPECT_EQ(estimate->LivePhotos, 1);
  // The size of a live photo's video is not known beforehand, so a fixed 3,145,728 bytes is added
  // per live photo: 2000 becomes 3,147,728.
  EXPECT_EQ(estimate->LivePhotosBytes, 2000 + 3'145'728);
}

TEST_F(ExportTest, FindsTheExportPathsOfAMedium) {
  const RemoteMedium a = add({.fileName = "a.Jpeg", .original = "a"});
  // Its pull stores the row that the path lookups need; the local id is unknown before.
  ASSERT_OK(exportNow());
  const int64_t id = localId(a);
  const std::string base = E + "/media/" + std::to_string(a.id);

  auto path = core->FindExportPath(E, id);
  ASSERT_OK(path);
  EXPECT_EQ(*path, base + ".Jpeg");
  // The path is worked out from the id and does not require a video to exist; this medium was
  // added without one.
  auto video = core->FindSidecarExportPath(E, id, 0);
  ASSERT_OK(video);
  EXPECT_EQ(*video, base + ".MOV");

  struct failure {
    Result<std::string> got;
    std::string want;
  };
  // An unknown id fails in both lookups with the same text, while a known id with another sidecar
  // type gets an error of its own.
  for (const failure& f : std::vector<failure>{
           {core->FindExportPath(E, 999999), "could not find media with id: 999999"},
           {core->FindSidecarExportPath(E, 999999, 0), "could not find media with id: 999999"},
           {core->FindSidecarExportPath(E, id, 1), "unknown sidecar type: 1"},
       }) {
    ASSERT_FALSE(f.got) << f.want;
    EXPECT_EQ(f.got.error().Text(), f.want);
  }
}

}  // namespace
}  // namespace orvanta::core
