// A whole backup from the real window (window_e2e_testing.h): the upload tab's folders through the
// GTK folder dialog, Sync over a generated folder of eight photos, a copy of one and one clip with
// its queue (file sizes, the copy already backed up) and progress up to 100 %, the folder's
// counts, a folder gone from disk, an item the service refuses and the status line that names it,
// the storage figure that follows each backup, the indexer with Cancel, and the settings tab's
// counts, account, switches, language and logout. Screenshots of each step go to the test's
// working folder in the build tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <vips/vips8>

#include "desktop/window_e2e_testing.h"
#include "platform/image_testing.h"
#include "platform/tools_testing.h"
#include "testing/fake_service.h"
#include "testing/fixtures.h"
#include "testing/webdriver.h"
#include "utils/error_testing.h"
#include "utils/fs_testing.h"
#include "utils/temp_dir_testing.h"
#include "utils/text.h"

#include <fmt/format.h>

namespace orvanta::desktop {
namespace {

using namespace std::chrono_literals;
using namespace window_e2e_testing;
using webdriver::Json;
namespace fs = std::filesystem;

// Records, from now on, every queue row the page shows (title, subtitle, icon kind and each right
// side it took), the run's percentages and the indexing card's (message, percentage) pairs.
constexpr const char* kRecorder = R"JS(
  const seen = window.__seen = { rows: {}, progress: [], indexing: [], indexingShown: false };
  const look = () => {
    for (const row of document.querySelectorAll('[data-test=queue-row]')) {
      const id = row.getAttribute('data-id');
      const r = seen.rows[id] ??= { rights: [] };
      r.title = row.querySelector('[data-test=queue-title]').textContent.trim();
      r.subtitle = row.querySelector('[data-test=queue-subtitle]').textContent.trim();
      r.kind = row.querySelector('[data-test=queue-icon]').getAttribute('data-kind');
      const right = row.getAttribute('data-right');
      if (r.rights[r.rights.length - 1] !== right) r.rights.push(right);
      const size = row.querySelector('[data-test=queue-size]');
      if (size) r.size = size.textContent.trim();
    }
    const percent = document.querySelector('[data-test=progress-percent]');
    if (percent) {
      const value = parseInt(percent.textContent, 10);
      if (seen.progress[seen.progress.length - 1] !== value) seen.progress.push(value);
    }
    if (document.querySelector('[data-test=indexing-card]')) seen.indexingShown = true;
    const shown = document.querySelector('[data-test=indexing-percent]');
    if (shown) {
      const pair = [document.querySelector('[data-test=indexing-message]').textContent, parseInt(shown.textContent, 10)];
      const last = seen.indexing[seen.indexing.length - 1];
      if (!last || last[0] !== pair[0] || last[1] !== pair[1]) seen.indexing.push(pair);
    }
  };
  new MutationObserver(look).observe(document.body, { childList: true, subtree: true, attributes: true, characterData: true });
  look();
)JS";

// Waits up to limit until pred holds; whether it did.
template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = kWait) {
  for (const auto until = std::chrono::steady_clock::now() + limit;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(100ms);
  }
}

// The names of the account's media on the service that are confirmed, each as often as it is.
std::multiset<std::string> confirmedNames(fake::FakeService& service, const fake::TestAccount& account,
                                          std::map<std::string, int>* types = nullptr) {
  std::multiset<std::string> names;
  const auto items = service.WithState([](fake::FakeState& s) { return s.media.media; });
  for (const auto& [id, item] : items) {
    if (item.status != 1) continue;
    auto opened = fake::OpenFakeMedia(account, item);
    EXPECT_OK(opened);
    if (!opened) continue;
    names.insert(opened->metadata.Name);
    if (types) (*types)[opened->metadata.Name] = item.type;
  }
  return names;
}

// The status line shows the failed mark.
constexpr const char* kFailedMark = "document.querySelector('[data-test=sync-status]')?.dataset.icon === '4'";

// The settings tab shows its storage line.
constexpr const char* kStorageShown =
    "document.querySelector('[data-test=storage-sizes]')?.textContent.includes(' / ')";

// Whether text is the front end's size text of bytes: base 1024, at most two decimals ("1.5 KB").
::testing::AssertionResult SizeTextOf(const std::string& text, int64_t bytes) {
  static const std::vector<std::string> kUnits = {"Bytes", "KB", "MB", "GB"};
  const size_t space = text.find(' ');
  if (space == std::string::npos) return ::testing::AssertionFailure() << "no unit in " << Quote(text);
  const auto unit = std::find(kUnits.begin(), kUnits.end(), text.substr(space + 1));
  if (unit == kUnits.end()) return ::testing::AssertionFailure() << "unknown unit in " << Quote(text);
  const double scale = std::pow(1024.0, double(unit - kUnits.begin()));
  const double shown = std::stod(text.substr(0, space)) * scale;
  if (bytes <= 0 || std::abs(shown - double(bytes)) > 0.005 * scale + 0.5) {
    return ::testing::AssertionFailure() << Quote(text) << " is not " << bytes << " bytes";
  }
  return ::testing::AssertionSuccess();
}

int folderCount(webdriver::Session& session) {
  auto n = session.Execute("return document.querySelectorAll('[data-test=folder]').length;");
  return n ? n->get<int>() : -1;
}

class OrvantaBackupWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(VIPS_INIT("orvanta_backup_window_test"), 0) << "libvips did not start"; }

  // Eight photos, a copy of one of them and one clip in a folder of their own.
  void SetUp() override {
    camera_ = media_.Path().string() + "/Camera Roll";
    fs::create_directories(camera_);
    for (int i = 0; i < 8; ++i) {
      const std::string name = fmt::format("IMG_{:04d}.jpg", i);
      platform::image_testing::WriteDatedPhoto(camera_ + "/" + name, i);
      files_.insert(name);
    }
    fs::copy_file(camera_ + "/IMG_0003.jpg", camera_ + "/" + kCopy);
    platform::tools_testing::MakeClip(camera_ + "/clip.mp4", {.rate = 25, .sound = true, .fast = true});
    files_.insert("clip.mp4");
    fs_testing::Settle(camera_);
  }

  // The copy of IMG_0003.jpg: one of the two is backed up, the other found to be backed up already.
  static constexpr const char* kCopy = "IMG_0003 copy.jpg";
  temp_dir_testing::TempDir media_{"orvanta_backup_media"};
  std::string camera_;
  std::multiset<std::string> files_;  // the distinct contents' names
};

TEST_F(OrvantaBackupWindowTest, BacksUpAFolderChosenInTheWindowAndShowsItInTheSettings) {
  WindowWorld world;
  ASSERT_OK(world.Start());
  const fake::TestAccount& account = world.Account();
  fake::FakeService& service = world.Service();

  auto s = world.OpenWindow();
  ASSERT_TRUE(s) << s.error().Text() << "\n" << world.Log();
  webdriver::Session& session = **s;
  ASSERT_OK(LogIn(session, account)) << world.Log();

  // Only the library folder that the post-login set-up added: removing it asks first and leaves
  // the large add button alone.
  const std::string library = world.Home() + "/orvanta/library";
  ASSERT_OK(session.WaitUntil("document.querySelectorAll('[data-test=folder]').length === 1", kWait)) << world.Log();
  EXPECT_EQ(ContentOf(session, "[data-test=folder-path]"), library);
  EXPECT_EQ(ContentOf(session, "[data-test=folders-heading]"), "Synced directories");
  Screenshot(session, "backup_library_folder.png");
  ASSERT_OK(ClickOn(session, "[data-test=folder-remove]"));
  ASSERT_OK(session.WaitFor("[data-test=dialog-action]", kWait));
  EXPECT_EQ(ContentOf(session, "[data-test=dialog-title]"), "Remove directory");
  Screenshot(session, "backup_remove_folder_dialog.png");
  EXPECT_EQ(folderCount(session), 1);
  ASSERT_OK(ClickOn(session, "[data-test=dialog-action]"));
  ASSERT_OK(session.WaitFor("[data-test=folders-add-large]", kWait));
  EXPECT_FALSE(session.Find("[data-test=folders-heading]"));
  EXPECT_FALSE(session.Find("[data-test=folder]"));
  auto folders = CallBound(session, "GetSyncDirectories");
  ASSERT_OK(folders);
  EXPECT_EQ(folders->size(), 0u) << folders->dump();
  Screenshot(session, "backup_no_folder.png");

  // The generated folder through the dialog.
  ASSERT_OK(ClickOn(session, "[data-test=folders-add-large]"));
  ASSERT_OK(AnswerFolderDialog(camera_));
  ASSERT_OK(session.WaitFor("[data-test=folder-path]", kWait)) << world.Log();
  EXPECT_EQ(ContentOf(session, "[data-test=folder-path]"), camera_);
  EXPECT_FALSE(session.Find("[data-test=folder-counts]")) << "nothing scanned yet";
  EXPECT_NE(ContentOf(session, "[data-test=sync-status-message]"), "Backup completed") << "no backup ran yet";
  Screenshot(session, "backup_folder_added.png");

  // The storage figure before any backup.
  ASSERT_OK(ClickOn(session, "[data-test=nav-tab-settings]"));
  ASSERT_OK(session.WaitUntil(kStorageShown, kWait));
  const std::string storageBefore = ContentOf(session, "[data-test=storage-sizes]");
  EXPECT_TRUE(storageBefore.starts_with("0 B / ")) << storageBefore;
  EXPECT_NE(ContentOf(session, "[data-test=sync-status-message]"), "Backup completed") << "no backup ran yet";
  ASSERT_OK(ClickOn(session, "[data-test=nav-tab-upload]"));
  ASSERT_OK(session.WaitFor("[data-test=upload-sync]", kWait));

  // Sync: rows with their icons, names and paths move to the check mark; the run's percentage.
  ASSERT_OK(session.Execute(kRecorder));
  ASSERT_OK(ClickOn(session, "[data-test=upload-sync]"));
  if (session.WaitFor("[data-test=queue-row]", kWait)) Screenshot(session, "backup_sync_queue.png");
  ASSERT_TRUE(waitFor([&] { return confirmedNames(service, account).size() >= files_.size(); }, 4 * kWait))
      << world.Log();
  // The run ends: its card goes, the rows with it.
  ASSERT_OK(session.WaitUntil("!document.querySelector('[data-test=progress-card]') && "
                              "!document.querySelector('[data-test=queue-row]')",
                              2 * kWait));
  Screenshot(session, "backup_sync_done.png");
  std::map<std::string, int> types;
  // Of the two files with one content, the one imported first is backed up.
  std::multiset<std::string> confirmed = confirmedNames(service, account, &types);
  std::string backedUpTwin = "IMG_0003.jpg", alreadyTwin = kCopy;
  if (confirmed.contains(kCopy)) std::swap(backedUpTwin, alreadyTwin);
  std::multiset<std::string> want = files_;
  want.erase("IMG_0003.jpg");
  want.insert(backedUpTwin);
  EXPECT_EQ(confirmed, want) << "each content confirmed exactly once";
  EXPECT_EQ(service.RequestsTo("PUT", "/api/v1/media/confirm-upload").size(), files_.size());
  EXPECT_EQ(types["clip.mp4"], 1);
  EXPECT_EQ(types["IMG_0000.jpg"], 0);

  auto seen = session.Execute("return window.__seen;");
  ASSERT_OK(seen);
  std::multiset<std::string> titles;
  for (const auto& [id, row] : (*seen)["rows"].items()) {
    SCOPED_TRACE(row.dump());
    const std::string title = row["title"];
    titles.insert(title);
    EXPECT_EQ(row["subtitle"], camera_ + "/" + title);
    EXPECT_EQ(row["kind"], title == "clip.mp4" ? "video" : "image");
    EXPECT_EQ(row["rights"].front(), "size") << "each row waits first, with its size";
    EXPECT_TRUE(SizeTextOf(row.value("size", ""), int64_t(fs::file_size(camera_ + "/" + title))));
    EXPECT_EQ(row["rights"].back(), title == alreadyTwin ? "already" : "done")
        << "each row ends with its check mark, the copy found in the library with its note";
  }
  std::multiset<std::string> listed = files_;
  listed.insert(kCopy);
  EXPECT_EQ(titles, listed);
  const Json& progress = (*seen)["progress"];
  ASSERT_FALSE(progress.empty()) << seen->dump();
  for (const Json& p : progress) EXPECT_TRUE(p.get<int>() >= 0 && p.get<int>() <= 100) << progress.dump();
  EXPECT_EQ(progress.back(), 100) << "the card ends at 100 %: " << progress.dump();

  // The folder's counts are those of its scan: nine photos and one clip.
  ASSERT_OK(session.WaitUntil("[...document.querySelectorAll('[data-test=folder-counts] span')]"
                              ".map((e) => e.textContent.trim()).join() === '9,1'",
                              kWait))
      << ContentOf(session, "[data-test=folder-counts]");
  auto scannedFolders = CallBound(session, "GetSyncDirectories");
  ASSERT_OK(scannedFolders);
  ASSERT_EQ(scannedFolders->size(), 1u);
  EXPECT_EQ((*scannedFolders)[0]["image_count"], 9) << scannedFolders->dump();
  EXPECT_EQ((*scannedFolders)[0]["video_count"], 1) << scannedFolders->dump();
  EXPECT_OK(session.WaitUntil(
      "document.querySelector('[data-test=sync-status-message]')?.textContent === 'Backup completed'", kWait))
      << ContentOf(session, "[data-test=sync-status-message]");

  // The settings tab: the counts, the account and its storage.
  ASSERT_OK(ClickOn(session, "[data-test=nav-tab-settings]"));
  ASSERT_OK(session.WaitUntil("document.querySelector('[data-test=account-id]')?.textContent.trim() !== ''", kWait));
  ASSERT_OK(session.WaitUntil(
      "[...document.querySelectorAll('[data-test=media-count-value]')].map((e) => e.textContent).join() === '8,1,0'",
      kWait));
  EXPECT_EQ(ContentOf(session, "[data-test=account-name]"), account.account.firstName + " " + account.account.lastName);
  EXPECT_EQ(ContentOf(session, "[data-test=account-email]"), account.account.email);
  EXPECT_EQ(ContentOf(session, "[data-test=account-id]"), std::to_string(account.account.id));
  const std::string sizes = ContentOf(session, "[data-test=storage-sizes]");
  EXPECT_NE(sizes.find(" / "), std::string::npos) << sizes;
  // The storage used is the service's figure, which counts what the backup stored.
  const int64_t stored = service.WithState([&](fake::FakeState& st) { return st.media.Stored(account.account.id); });
  EXPECT_GT(stored, 0);
  auto storage = CallBound(session, "GetStorage");
  ASSERT_OK(storage);
  EXPECT_EQ((*storage)["StorageUsedBytes"], stored) << storage->dump();
  EXPECT_TRUE(sizes.starts_with((*storage)["StorageUsedHuman"].get<std::string>() + " / ")) << sizes;
  EXPECT_NE(sizes, storageBefore);
  const std::string percent = ContentOf(session, "[data-test=storage-percent]");
  EXPECT_TRUE(!percent.empty() && percent.back() == '%') << percent;
  Screenshot(session, "backup_settings.png");
  ASSERT_OK(ClickOn(session, "[data-test=nav-tab-upload]"));
  ASSERT_OK(session.WaitFor("[data-test=upload-sync]", kWait));

  // The folder deleted on disk: Sync shows it; the action removes it and syncs again.
  fs::remove_all(camera_);
  ASSERT_OK(ClickOn(session, "[data-test=upload-sync]"));
  ASSERT_OK(session.WaitFor("[data-test=dialog-action]", kWait)) << world.Log();
  EXPECT_EQ(ContentOf(session, "[data-test=dialog-title]"), "Directory not found on disk");
  EXPECT_TRUE(ContentOf(session, "[data-test=dialog-description]").starts_with(camera_ + ": Directory has been since removed"))
      << ContentOf(session, "[data-test=dialog-description]");
  EXPECT_EQ(ContentOf(session, "[data-test=dialog-action]"), "Remove & sync");
  Screenshot(session, "backup_folder_gone.png");
  const size_t accountReads = service.RequestsTo("GET", "/api/v1/account").size();
  ASSERT_OK(ClickOn(session, "[data-test=dialog-action]"));
  ASSERT_OK(session.WaitFor("[data-test=folders-add-large]", kWait)) << world.Log() << world.Driver().Output();
  EXPECT_TRUE(service.WaitForRequests("GET", "/api/v1/account", accountReads + 1, kWait)) << "synced again";
  folders = CallBound(session, "GetSyncDirectories");
  ASSERT_OK(folders);
  EXPECT_EQ(folders->size(), 0u) << folders->dump();

  // An item that the service refuses: its error button with the message, and ignoring it.
  const std::string more = media_.Path().string() + "/More";
  fs::create_directories(more);
  platform::image_testing::WriteDatedPhoto(more + "/refused.jpg", 11);
  fs_testing::Settle(more);
  service.Inject("POST", "/api/v1/media", fake::Injection::Answer(500, R"({"error":"refused by the test"})").Times(1));
  ASSERT_OK(ClickOn(session, "[data-test=folders-add-large]"));
  ASSERT_OK(AnswerFolderDialog(more));
  ASSERT_OK(session.WaitFor("[data-test=folder-path]", kWait)) << world.Log();
  ASSERT_OK(ClickOn(session, "[data-test=upload-sync]"));
  ASSERT_OK(session.WaitFor("[data-test=queue-error]", 2 * kWait)) << world.Log();
  EXPECT_EQ(ContentOf(session, "[data-test=queue-title]"), "refused.jpg");
  EXPECT_TRUE(session.Find("[data-test=queue-ignore]"));
  // Once the run ends, the status line names the file as failed, not as waiting, in the singular,
  // here and in the settings.
  ASSERT_OK(session.WaitUntil(
      "document.querySelector('[data-test=sync-status-message]')?.textContent === '1 item failed to back up'", kWait))
      << ContentOf(session, "[data-test=sync-status-message]");
  Screenshot(session, "backup_item_failed.png");
  ASSERT_OK(ClickOn(session, "[data-test=nav-tab-settings]"));
  ASSERT_OK(session.WaitUntil(
      "document.querySelector('[data-test=sync-status-message]')?.textContent === '1 item failed to back up'", kWait))
      << ContentOf(session, "[data-test=sync-status-message]");
  EXPECT_OK(session.WaitUntil(kFailedMark, kWait)) << "the failed mark, not the waiting clock";
  ASSERT_OK(session.WaitFor("[data-test=last-error]", kWait));
  EXPECT_TRUE(ContentOf(session, "[data-test=last-error]").starts_with("Error during sync: "))
      << ContentOf(session, "[data-test=last-error]");
  Screenshot(session, "backup_item_failed_settings.png");
  ASSERT_OK(ClickOn(session, "[data-test=nav-tab-upload]"));
  ASSERT_OK(session.WaitFor("[data-test=queue-error]", kWait));
  ASSERT_OK(ClickOn(session, "[data-test=queue-error]"));
  ASSERT_OK(session.WaitFor("[data-test=dialog]", kWait));
  EXPECT_EQ(ContentOf(session, "[data-test=dialog-title]"), "Upload item failed!");
  EXPECT_NE(ContentOf(session, "[data-test=dialog-description]").find("500"), std::string::npos)
      << ContentOf(session, "[data-test=dialog-description]");
  Screenshot(session, "backup_item_failed_dialog.png");
  ASSERT_OK(ClickOn(session, "[data-test=dialog-close]"));
  ASSERT_OK(session.WaitUntil("!document.querySelector('[data-test=dialog]')", kWait));
  ASSERT_OK(ClickOn(session, "[data-test=queue-ignore]"));
  ASSERT_OK(session.WaitUntil("!document.querySelector('[data-test=queue-row]')", kWait));
  EXPECT_EQ(confirmedNames(service, account).count("refused.jpg"), 0u);

  // The ignore took the failure off the settings' line, and its error with it, in this session.
  ASSERT_OK(ClickOn(session, "[data-test=nav-tab-settings]"));
  EXPECT_OK(session.WaitUntil("document.querySelector('[data-test=sync-status-message]')?.textContent === "
                              "'Backup completed' && !document.querySelector('[data-test=last-error]')",
                              kWait))
      << ContentOf(session, "[data-test=sync-status-message]") << " / " << ContentOf(session, "[data-test=last-error]");
  Screenshot(session, "backup_item_ignored_settings.png");

  // A backup while the settings are shown: the storage figure and the counts follow it there.
  ASSERT_OK(session.WaitUntil(kStorageShown, kWait));
  const std::string storageBeforeLate = ContentOf(session, "[data-test=storage-sizes]");
  platform::image_testing::WriteDatedPhoto(more + "/late.jpg", 12, 1600, 1200);
  fs_testing::Settle(more);
  ASSERT_OK(session.Execute("window.__settingsTab = document.querySelector('[data-test=settings-tab]');"));
  ASSERT_OK(CallBound(session, "Sync"));
  ASSERT_TRUE(waitFor([&] { return confirmedNames(service, account).contains("late.jpg"); }, 2 * kWait)) << world.Log();
  ASSERT_OK(session.WaitUntil(
      "document.querySelector('[data-test=storage-sizes]').textContent.trim() !== " + Json(storageBeforeLate).dump(),
      kWait));
  storage = CallBound(session, "GetStorage");
  ASSERT_OK(storage);
  EXPECT_EQ((*storage)["StorageUsedBytes"],
            service.WithState([&](fake::FakeState& st) { return st.media.Stored(account.account.id); }));
  EXPECT_TRUE(ContentOf(session, "[data-test=storage-sizes]")
                  .starts_with((*storage)["StorageUsedHuman"].get<std::string>() + " / "));
  ASSERT_OK(session.WaitUntil(
      "[...document.querySelectorAll('[data-test=media-count-value]')].map((e) => e.textContent).join() === '9,1,0'",
      kWait));
  auto sameTab = session.Execute("return window.__settingsTab === document.querySelector('[data-test=settings-tab]');");
  ASSERT_OK(sameTab);
  EXPECT_EQ(*sameTab, true) << "the figures came with the run's end, not with a new tab";
  Screenshot(session, "backup_storage_followed.png");
  ASSERT_OK(ClickOn(session, "[data-test=nav-tab-upload]"));
  ASSERT_OK(session.WaitFor("[data-test=upload-index]", kWait));

  // Index: the card with a percentage that never goes down under one message, until the task ends.
  // The uploads indexed every photo already and the face indexer cannot run without its models:
  // with the search index cleared, the other indexers have the photos to do again.
  ASSERT_OK(CallBound(session, "StartTask", Json::array({"Clear Search Index"})));
  ASSERT_OK(session.Execute(kRecorder));
  ASSERT_OK(ClickOn(session, "[data-test=upload-index]"));
  ASSERT_OK(session.WaitUntil("window.__seen.indexingShown", kWait));
  ASSERT_OK(session.WaitFor("[data-test=upload-index]", 4 * kWait)) << world.Log();
  seen = session.Execute("return window.__seen;");
  ASSERT_OK(seen);
  const Json& indexed = (*seen)["indexing"];
  EXPECT_FALSE(indexed.empty()) << "a percentage was shown: " << seen->dump();
  for (size_t i = 1; i < indexed.size(); ++i) {
    if (indexed[i][0] == indexed[i - 1][0]) {
      EXPECT_GE(indexed[i][1], indexed[i - 1][1]) << indexed.dump();
    }
  }
  // Held at its first sync, Index shows the card until Cancel ends it.
  const size_t accountReadsBefore = service.RequestsTo("GET", "/api/v1/account").size();
  service.Inject("GET", "/api/v1/account", fake::Injection::Delay(5min).Times(1));
  ASSERT_OK(ClickOn(session, "[data-test=upload-index]"));
  ASSERT_OK(session.WaitFor("[data-test=indexing-card]", kWait));
  ASSERT_TRUE(service.WaitForRequests("GET", "/api/v1/account", accountReadsBefore + 1, kWait));
  EXPECT_FALSE(session.Find("[data-test=upload-sync]"));
  Screenshot(session, "backup_indexing.png");
  ASSERT_OK(ClickOn(session, "[data-test=upload-cancel]"));
  ASSERT_OK(session.WaitUntil("!document.querySelector('[data-test=indexing-card]')", kWait));
  ASSERT_OK(session.WaitFor("[data-test=upload-index]", kWait));
  Screenshot(session, "backup_indexing_cancelled.png");

  // Settings: the videos switch, the language, the logout.
  ASSERT_OK(ClickOn(session, "[data-test=nav-tab-settings]"));
  ASSERT_OK(session.WaitUntil(
      "document.querySelector('[data-test=backup-switch][data-key=\"media.videos\"] input')?.checked === true", kWait));
  ASSERT_OK(ClickOn(session, "[data-test=backup-switch][data-key=\"media.videos\"] input"));
  ASSERT_TRUE(waitFor([&] {
    auto settings = CallBound(session, "GetUploadSettings");
    return settings && (*settings)["Videos"] == false;
  })) << "the stored setting changes";
  auto settings = CallBound(session, "GetUploadSettings");
  ASSERT_OK(settings);
  EXPECT_EQ((*settings)["Camera"], true) << settings->dump();

  ASSERT_OK(ClickOn(session, "[data-test=language-select] option[value=\"de-DE\"]"));
  ASSERT_OK(session.WaitUntil("document.querySelector('[data-test=nav-tab-settings]').textContent.trim() === 'Einstellungen'",
                              kWait));
  EXPECT_EQ(ContentOf(session, "[data-test=settings-logout]"), "Abmelden");
  ASSERT_TRUE(waitFor([&] {
    auto language = CallBound(session, "GetLanguage");
    return language && *language == "de-DE";
  })) << "the language is stored";
  Screenshot(session, "backup_settings_de.png");

  ASSERT_OK(ClickOn(session, "[data-test=settings-logout]"));
  ASSERT_OK(session.WaitFor("[data-test=dialog-action]", kWait));
  Screenshot(session, "backup_logout_dialog.png");
  EXPECT_TRUE(session.Find("[data-test=settings-tab]")) << "the screen changes only after the confirmation";
  ASSERT_OK(ClickOn(session, "[data-test=dialog-action]"));
  ASSERT_OK(session.WaitFor("[data-test=login-form]", kWait)) << world.Log();
  EXPECT_TRUE(service.WaitForRequests("POST", "/api/v1/account/logout", 1, kWait));
  auto counts = CallBound(session, "GetMediaInfo");
  ASSERT_OK(counts);
  EXPECT_EQ((*counts)["Photos"], 0) << counts->dump();
  EXPECT_EQ((*counts)["Videos"], 0) << counts->dump();
  Screenshot(session, "backup_logged_out.png");

  ASSERT_OK(session.CloseWindow());
  ASSERT_TRUE(WaitForNoProcess(world.Home())) << world.Log();
  EXPECT_EQ(PageErrors(LogRecords(world.Home())), "");
}

// Three starts over one folder that holds a file that cannot be decoded and a copy of a photo:
// after every start the failed file is listed in the queue with its failed mark, its ignore and
// error buttons and a retry that tries it again, and the settings tell why it failed, with the
// failed mark; the folder's counts stay those of its files whatever the uploads merged; the status
// line and its last error follow the language chosen and the ignore; Index without the face models says so once and still indexes the rest.
TEST_F(OrvantaBackupWindowTest, AcrossRestartsTheFailedFileStaysNamedCountsStayAndLinesFollow) {
  std::ofstream(camera_ + "/broken.jpg") << "not a picture";
  fs_testing::Settle(camera_ + "/broken.jpg");
  WindowWorld world;
  ASSERT_OK(world.Start());
  const fake::TestAccount& account = world.Account();
  fake::FakeService& service = world.Service();

  // The folder's shown counts ("photos,videos"), or "<none>" without a counts line.
  const std::string counts =
      "(() => { const row = [...document.querySelectorAll('[data-test=folder]')].find((f) => "
      "f.querySelector('[data-test=folder-path]').textContent.trim() === " +
      Json(camera_).dump() +
      "); const c = row && row.querySelectorAll('[data-test=folder-counts] span'); "
      "return c && c.length ? [...c].map((e) => e.textContent.trim()).join() : '<none>'; })()";
  const std::string wantCounts = "'10,1'";  // eight photos, the copy and the broken file; one clip
  const std::string failedRow =
      "document.querySelector('[data-test=queue-row][data-right=error] [data-test=queue-title]')?.textContent.trim() "
      "=== 'broken.jpg'";
  const auto status = [](const std::string& text) {
    return "document.querySelector('[data-test=sync-status-message]')?.textContent === " + Json(text).dump();
  };
  const auto lastError = [](const std::string& text) {
    return "document.querySelector('[data-test=last-error]')?.textContent === " + Json(text).dump();
  };
  const auto logged = [&](std::string_view msg) {
    size_t n = 0;
    for (const auto& m : LogRecords(world.Home())) n += m.Msg.starts_with(msg);  // attributes follow
    return n;
  };
  // Sync and the end of its uploads: the run's card shows and goes.
  const auto syncAndWait = [&](webdriver::Session& session) -> Error {
    const size_t passes = service.RequestsTo("GET", "/api/v1/sync/media").size();
    if (Error err = ClickOn(session, "[data-test=upload-sync]")) return err;
    if (!service.WaitForRequests("GET", "/api/v1/sync/media", passes + 2, 4 * kWait)) {
      return Error("the uploads after Sync did not end");
    }
    auto ended = session.WaitUntil("!document.querySelector('[data-test=progress-card]')", 2 * kWait);
    return ended ? Error() : ended.error();
  };

  // Why the broken file failed, as the first start's error line tells it.
  std::string reason;

  // First start: the folder, Sync; the broken file fails, the copy is merged.
  {
    auto s = world.OpenWindow();
    ASSERT_TRUE(s) << s.error().Text() << "\n" << world.Log();
    webdriver::Session& session = **s;
    ASSERT_OK(LogIn(session, account)) << world.Log();
    ASSERT_OK(ClickOn(session, "[data-test=folders-add]"));
    ASSERT_OK(AnswerFolderDialog(camera_));
    ASSERT_OK(session.WaitUntil(counts + " === '<none>'", kWait)) << world.Log();
    ASSERT_OK(syncAndWait(session)) << world.Log();
    ASSERT_TRUE(waitFor([&] { return confirmedNames(service, account).size() >= files_.size(); }, 2 * kWait));
    ASSERT_OK(session.WaitUntil(failedRow, kWait)) << world.Log();
    ASSERT_OK(session.WaitUntil(counts + " === " + wantCounts, kWait)) << ContentOf(session, "[data-test=folders]");
    Screenshot(session, "restarts_first_sync.png");

    // The settings: the line and the last error, in English, then in German.
    ASSERT_OK(ClickOn(session, "[data-test=nav-tab-settings]"));
    ASSERT_OK(session.WaitUntil(status("1 item failed to back up"), kWait));
    ASSERT_OK(session.WaitUntil(
        "document.querySelector('[data-test=last-error]')?.textContent.startsWith('Error during sync: ')", kWait));
    EXPECT_OK(session.WaitUntil(kFailedMark, kWait));
    reason = ContentOf(session, "[data-test=last-error]").substr(std::string_view("Error during sync: ").size());
    EXPECT_NE(reason.find("broken.jpg"), std::string::npos) << reason;
    ASSERT_OK(ClickOn(session, "[data-test=language-select] option[value=\"de-DE\"]"));
    EXPECT_OK(session.WaitUntil(status("1 Medium konnte nicht gesichert werden"), kWait))
        << ContentOf(session, "[data-test=sync-status-message]");
    EXPECT_OK(
        session.WaitUntil("document.querySelector('[data-test=last-error]')?.textContent.startsWith("
                          "'Fehler bei der Synchronisierung: ')",
                          kWait))
        << ContentOf(session, "[data-test=last-error]");
    Screenshot(session, "restarts_settings_de.png");
    ASSERT_OK(session.CloseWindow());
  }
  ASSERT_TRUE(WaitForNoProcess(world.Home())) << world.Log();

  // Second start, in German: the failed file listed with its actions; Sync keeps the counts and
  // the line speaks German, then English; the retry tries the file again; Index says once that
  // faces are not indexed; the ignore takes the file off the line.
  {
    auto s = world.OpenWindow();
    ASSERT_TRUE(s) << s.error().Text() << "\n" << world.Log();
    webdriver::Session& session = **s;
    ASSERT_OK(session.WaitFor("[data-test=nav]", kWait)) << world.Log();
    ASSERT_OK(session.WaitUntil(failedRow, kWait)) << world.Log();
    EXPECT_TRUE(session.Find("[data-test=queue-row][data-right=error] [data-test=queue-ignore]"));
    EXPECT_TRUE(session.Find("[data-test=queue-row][data-right=error] [data-test=queue-error]"));
    EXPECT_FALSE(session.Find("[data-test=queue-size]")) << "not shown as waiting";
    EXPECT_EQ(ContentOf(session, "[data-test=queue-retry]"), "Fehlgeschlagene erneut versuchen");
    Screenshot(session, "restarts_second_start_de.png");
    ASSERT_OK(ClickOn(session, "[data-test=queue-row][data-right=error] [data-test=queue-error]"));
    ASSERT_OK(session.WaitFor("[data-test=dialog]", kWait));
    EXPECT_NE(ContentOf(session, "[data-test=dialog-description]"), "");
    ASSERT_OK(ClickOn(session, "[data-test=dialog-close]"));
    ASSERT_OK(session.WaitUntil("!document.querySelector('[data-test=dialog]')", kWait));

    // Sync: the counts stay, the file stays listed, the line speaks German; then English.
    ASSERT_OK(syncAndWait(session)) << world.Log();
    EXPECT_OK(session.WaitUntil(counts + " === " + wantCounts, kWait)) << ContentOf(session, "[data-test=folders]");
    ASSERT_OK(session.WaitUntil(failedRow, kWait)) << "still listed after the run";
    EXPECT_OK(session.WaitUntil(status("1 Medium konnte nicht gesichert werden"), kWait))
        << ContentOf(session, "[data-test=sync-status-message]");
    ASSERT_OK(ClickOn(session, "[data-test=nav-tab-settings]"));
    ASSERT_OK(ClickOn(session, "[data-test=language-select] option[value=\"en-US\"]"));
    EXPECT_OK(session.WaitUntil(status("1 item failed to back up"), kWait))
        << ContentOf(session, "[data-test=sync-status-message]");
    ASSERT_OK(ClickOn(session, "[data-test=nav-tab-upload]"));
    ASSERT_OK(session.WaitFor("[data-test=queue-retry]", kWait));

    ASSERT_EQ(logged("file cannot be decoded, not tried again until it changes"), 0u);
    ASSERT_OK(ClickOn(session, "[data-test=queue-retry]"));
    EXPECT_TRUE(
        waitFor([&] { return logged("file cannot be decoded, not tried again until it changes") == 1; }, 4 * kWait))
        << world.Log();
    ASSERT_OK(session.WaitUntil("!document.querySelector('[data-test=progress-card]')", 2 * kWait));
    ASSERT_OK(session.WaitUntil(failedRow, kWait)) << "failed again";
    ASSERT_OK(ClickOn(session, "[data-test=nav-tab-settings]"));
    EXPECT_OK(session.WaitUntil(status("1 item failed to back up") + " && " + lastError("Error during sync: " + reason),
                                kWait))
        << ContentOf(session, "[data-test=sync-status-message]") << " / " << ContentOf(session, "[data-test=last-error]");
    ASSERT_OK(ClickOn(session, "[data-test=nav-tab-upload]"));
    ASSERT_OK(session.WaitFor("[data-test=upload-index]", kWait));

    for (size_t press = 1; press <= 2; ++press) {
      ASSERT_OK(ClickOn(session, "[data-test=upload-index]"));
      ASSERT_OK(session.WaitFor("[data-test=notification]", kWait)) << world.Log();
      ASSERT_TRUE(waitFor([&] { return logged("indexer cannot run here, skipped") == press; }, 4 * kWait))
          << world.Log();
      ASSERT_OK(session.WaitFor("[data-test=upload-index]", 4 * kWait)) << world.Log();
    }
    auto notices = session.Execute(
        "return [...document.querySelectorAll('[data-test=notification]')].map((n) => "
        "n.querySelector('[data-test=notification-message]').textContent.trim());");
    ASSERT_OK(notices);
    EXPECT_EQ(*notices, Json::array({"Faces are not indexed"})) << "once";
    EXPECT_NE(ContentOf(session, "[data-test=notification-detail]").find("not installed"), std::string::npos);
    Screenshot(session, "restarts_faces_notice.png");
    EXPECT_EQ(logged("error indexing media item"), 0u);
    ASSERT_OK(ClickOn(session, "[data-test=notification-close]"));
    ASSERT_OK(session.WaitUntil("!document.querySelector('[data-test=notification]')", kWait));

    ASSERT_OK(session.WaitUntil(status("1 item failed to back up"), kWait));
    ASSERT_OK(ClickOn(session, "[data-test=queue-row][data-right=error] [data-test=queue-ignore]"));
    ASSERT_OK(session.WaitUntil("!document.querySelector('[data-test=queue-row]')", kWait));
    EXPECT_OK(session.WaitUntil("!(" + status("1 item failed to back up") + ")", kWait))
        << "the line follows the ignore at once";
    Screenshot(session, "restarts_ignored.png");
    ASSERT_OK(ClickOn(session, "[data-test=nav-tab-settings]"));
    ASSERT_OK(session.WaitFor("[data-test=settings-tab]", kWait));
    EXPECT_OK(session.WaitUntil("!document.querySelector('[data-test=last-error]')", kWait))
        << "the error went with the ignored file: " << ContentOf(session, "[data-test=last-error]");
    ASSERT_OK(session.CloseWindow());
  }
  ASSERT_TRUE(WaitForNoProcess(world.Home())) << world.Log();

  // Third start: nothing failed is listed; Sync keeps the counts.
  {
    auto s = world.OpenWindow();
    ASSERT_TRUE(s) << s.error().Text() << "\n" << world.Log();
    webdriver::Session& session = **s;
    ASSERT_OK(session.WaitFor("[data-test=upload-sync]", kWait)) << world.Log();
    ASSERT_OK(syncAndWait(session)) << world.Log();
    EXPECT_OK(session.WaitUntil(counts + " === " + wantCounts, kWait)) << ContentOf(session, "[data-test=folders]");
    EXPECT_FALSE(session.Find("[data-test=queue-row]"));
    EXPECT_NE(ContentOf(session, "[data-test=sync-status-message]"), "1 item failed to back up");
    Screenshot(session, "restarts_third_start.png");
    ASSERT_OK(session.CloseWindow());
  }
  ASSERT_TRUE(WaitForNoProcess(world.Home())) << world.Log();
  EXPECT_EQ(PageErrors(LogRecords(world.Home())), "");
}

}  // namespace
}  // namespace orvanta::desktop
