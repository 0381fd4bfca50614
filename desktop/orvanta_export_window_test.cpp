// The download and Takeout tabs and the hidden debug view end to end: the real orvanta window
// against the fake on the LOCAL address, the folder dialogs answered through xdotool.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <vips/vips8>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/database.h"
#include "desktop/window_e2e_testing.h"
#include "exec/exec.h"
#include "platform/image_testing.h"
#include "platform/zip_testing.h"
#include "utils/error_testing.h"
#include "utils/fs_testing.h"

namespace orvanta::desktop {
namespace {

using namespace std::chrono_literals;
using namespace window_e2e_testing;
using platform::zip_testing::Member;
using webdriver::Json;
namespace fs = std::filesystem;

using platform::image_testing::ShadedJpeg;

void writePhoto(const std::string& path, int shade) {
  fs::create_directories(fs::path(path).parent_path());
  const std::vector<uint8_t> bytes = ShadedJpeg(shade);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  fs_testing::Settle(path);
}

Member text(std::string name, std::string_view body) { return {std::move(name), {body.begin(), body.end()}}; }

// Clicks css and answers the folder dialog it opens with folder.
Error chooseFolder(webdriver::Session& session, const std::string& css, const std::string& folder) {
  if (Error err = ClickOn(session, css)) return err;
  return AnswerFolderDialog(folder);
}

Error waitText(webdriver::Session& session, const std::string& css, const std::string& text,
               std::chrono::milliseconds limit = kWait) {
  auto r = session.WaitUntil("(document.querySelector(" + Json(css).dump() + ")?.textContent ?? '').trim() === " +
                                 Json(text).dump(),
                             limit);
  if (!r) return Error(r.error().Text() + " (shows \"" + TextOf(session, css) + "\")");
  return {};
}

// The shared dialog's title and description once it shows; closes it.
Result<std::pair<std::string, std::string>> takeDialog(webdriver::Session& session, const std::string& type) {
  if (auto r = session.WaitFor("[data-test=dialog][data-type=" + type + "]", kWait); !r) return Fail(r.error());
  // Read as text content: the dialog is still fading in.
  std::pair<std::string, std::string> shown{ContentOf(session, "[data-test=dialog-title]"),
                                            ContentOf(session, "[data-test=dialog-description]")};
  if (Error err = ClickOn(session, "[data-test=dialog-close]")) return Fail(err);
  if (auto r = session.WaitUntil("!document.querySelector('[data-test=dialog]')", kWait); !r) return Fail(r.error());
  return shown;
}

Error openTab(webdriver::Session& session, const std::string& tab) {
  if (Error err = ClickOn(session, "[data-test=nav-tab-" + tab + "]")) return err;
  auto r = session.WaitFor("[data-test=tab][data-tab=" + tab + "]", kWait);
  return r ? Error() : r.error();
}

// Every regular file and link below root, relative to it.
std::set<std::string> tree(const std::string& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
    if (e.is_regular_file() || e.is_symlink()) out.insert(fs::relative(e.path(), root).string());
  }
  return out;
}

void expectNoPageErrors(const WindowWorld& world) { EXPECT_EQ(PageErrors(LogRecords(world.Home())), ""); }

// ---- download tab ----

// Three photos in the library folder that the log-in adds as a sync folder, backed up through
// Sync; then exported, with one original the service has lost, stopped, and into a folder gone
// from disk.
TEST(OrvantaExportWindowTest, ExportsTheBackedUpLibraryReportsTheFailedItemAndStops) {
  WindowWorld world;
  ASSERT_OK(world.Start());
  const std::string h = world.Home();
  const std::vector<std::string> names = {"beach.jpg", "lake.jpg", "hill.jpg"};
  for (size_t i = 0; i < names.size(); ++i) writePhoto(h + "/orvanta/library/Trip/" + names[i], 20 + 40 * int(i));
  const std::string E = h + "/export";
  fs::create_directories(E);

  auto s = world.OpenWindow();
  ASSERT_TRUE(s) << s.error().Text() << "\n" << world.Log();
  webdriver::Session& session = **s;
  ASSERT_OK(LogIn(session, world.Account())) << world.Log();

  // Backed up: Sync through the bridge, then the uploads it starts.
  ASSERT_OK(CallBound(session, "Sync", Json::array(), 2 * kWait)) << world.Log();
  ASSERT_TRUE(world.Service().WaitForRequests("PUT", "/api/v1/media/confirm-upload", names.size(), 2 * kWait))
      << world.Log();
  Json info;
  for (const auto until = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < until;) {
    auto got = CallBound(session, "GetMediaInfo");
    ASSERT_OK(got);
    info = *got;
    if (info.value("Photos", 0) == int(names.size()) && info.value("NotUploaded", -1) == 0) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(info.value("NotUploaded", -1), 0) << info.dump();

  // The folder chosen is stored.
  ASSERT_OK(openTab(session, "download"));
  ASSERT_OK(chooseFolder(session, "[data-test=download-select]", E));
  ASSERT_OK(waitText(session, "[data-test=download-path]", E));
  EXPECT_EQ(CallBound(session, "GetExportPath").value_or(Json()), Json(E));

  // The service has lost one original: its name in the failed card, the others exported.
  int64_t lost = 0;
  world.Service().WithState([&](fake::FakeState& st) {
    ASSERT_EQ(st.media.media.size(), names.size());
    lost = st.media.media.begin()->first;
    const std::string key = std::to_string(lost) + "/orig";
    ASSERT_TRUE(st.storage.Contains(key)) << key;
    st.storage.Erase(key);
  });
  ASSERT_OK(session.Execute(R"JS(
    window.__export = { spinner: false };
    new MutationObserver(() => {
      if (document.querySelector('[data-test=download-spinner]')) window.__export.spinner = true;
    }).observe(document.body, { childList: true, subtree: true });
  )JS"));
  ASSERT_OK(ClickOn(session, "[data-test=download-start]"));
  auto done = takeDialog(session, "success");
  ASSERT_OK(done) << world.Log();
  EXPECT_EQ(done->first, "Download completed");
  EXPECT_EQ(done->second, "All items have been downloaded to the selected path.");
  ASSERT_OK(session.WaitFor("[data-test=download-failed-name]", kWait));
  auto failed = session.Execute(
      "return [...document.querySelectorAll('[data-test=download-failed-name]')].map((e) => e.textContent.trim());");
  ASSERT_OK(failed);
  ASSERT_EQ(failed->size(), 1u) << failed->dump();
  const std::string failedName = (*failed)[0].get<std::string>();
  EXPECT_NE(std::find(names.begin(), names.end(), failedName), names.end()) << failedName;
  auto seen = session.Execute("return window.__export;");
  ASSERT_OK(seen);
  EXPECT_EQ((*seen)["spinner"], true) << seen->dump();
  Screenshot(session, "orvanta_download_failed.png");

  // Two originals in media/, linked from the album's folder; the lost one nowhere.
  const std::set<std::string> files = tree(E);
  std::set<std::string> media;
  std::set<std::string> album;
  for (const std::string& f : files) {
    if (f.starts_with("media/")) media.insert(f);
    if (f.starts_with("collections/Trip/")) album.insert(f.substr(std::string("collections/Trip/").size()));
  }
  EXPECT_EQ(media.size(), names.size() - 1) << testing::PrintToString(files);
  EXPECT_FALSE(media.contains("media/" + std::to_string(lost) + ".jpg")) << testing::PrintToString(files);
  std::set<std::string> expectedAlbum(names.begin(), names.end());
  expectedAlbum.erase(failedName);
  EXPECT_EQ(album, expectedAlbum) << testing::PrintToString(files);

  // Stopped while the downloads wait: the run ends at once, and the next one completes.
  fs::remove_all(E + "/media");
  world.Service().Inject("GET", "/api/v1/media/url", fake::Injection::Delay(10s));
  ASSERT_OK(ClickOn(session, "[data-test=download-start]"));
  ASSERT_OK(session.WaitFor("[data-test=download-progress]", kWait));
  ASSERT_TRUE(world.Service().WaitForRequests("GET", "/api/v1/media/url", 1, kWait));
  ASSERT_OK(ClickOn(session, "[data-test=download-stop]"));
  ASSERT_OK(session.WaitFor("[data-test=download-start]", kWait));
  EXPECT_FALSE(session.Find("[data-test=download-running]"));
  world.Service().ClearInjections();
  ASSERT_OK(ClickOn(session, "[data-test=download-start]"));
  auto again = takeDialog(session, "success");
  ASSERT_OK(again) << world.Log();
  EXPECT_EQ(again->first, "Download completed");

  // The folder gone from disk: the download tab says so.
  fs::remove_all(E);
  ASSERT_OK(ClickOn(session, "[data-test=download-start]"));
  auto gone = takeDialog(session, "warning");
  ASSERT_OK(gone);
  EXPECT_EQ(gone->first, "Directory not found on disk");
  EXPECT_EQ(gone->second, "Directory has been since removed from the disk. Please change directory to a new one");
  EXPECT_TRUE(session.Find("[data-test=download-start]"));

  ASSERT_OK(session.CloseWindow());
  ASSERT_TRUE(WaitForNoProcess(h)) << world.Log();
  expectNoPageErrors(world);
}

// ---- Takeout tab ----

// Records what the Takeout tab shows: each "imported / total" and current file name as they
// change; with stopAtFirst (arguments[0]), it presses stop as soon as the first file name shows.
// ended tells that the run sent its end (the counts of the files it skipped), which only a run
// that went to its end sends. With stopAtEnd (arguments[1]), stop is pressed when that end
// arrives, before the page sees it: a stop that reaches the back end after its run ended.
constexpr const char* kTakeoutRecorder = R"JS(
  window.__takeout = {
    counts: [], names: [], stopAtFirst: arguments[0], stopAtEnd: arguments[1] === true, stopped: false, ended: false,
  };
  if (!window.__takeoutEnd) {
    const shell = window.__orvanta;
    window.__takeoutEnd = true;
    window.__orvanta = Object.freeze({
      emit(name, payload) {
        const rec = window.__takeout;
        if (name === 'takeout_skipped') {
          rec.ended = true;
          rec.skipped = (payload?.photos ?? 0) + (payload?.videos ?? 0);
          if (rec.stopAtEnd && !rec.stopped) {
            rec.stopped = true;
            document.querySelector('[data-test=takeout-stop]').click();
          }
        }
        return shell.emit(name, payload);
      },
    });
  }
  if (!window.__takeoutObserver) {
    window.__takeoutObserver = new MutationObserver(() => {
      const rec = window.__takeout;
      const total = document.querySelector('[data-test=takeout-total]');
      const m = total && /^(\d+) \/ (\d+)/.exec(total.textContent.trim());
      const last = rec.counts[rec.counts.length - 1];
      if (m && (!last || last[0] !== +m[1] || last[1] !== +m[2])) rec.counts.push([+m[1], +m[2]]);
      const current = document.querySelector('[data-test=takeout-current]');
      const name = current && current.textContent.trim();
      if (name && rec.names[rec.names.length - 1] !== name) rec.names.push(name);
      if (name && rec.stopAtFirst && !rec.stopped) {
        rec.stopped = true;
        document.querySelector('[data-test=takeout-stop]').click();
      }
    });
    window.__takeoutObserver.observe(document.body, { childList: true, subtree: true, characterData: true });
  }
  return true;
)JS";

// Starts the chosen folder's run and stops it as soon as it names its first file; answers what
// the tab recorded. A file takes the run less time than the stop takes to come back from the
// page, so a run may reach its end before its stop: it is then started again, from the beginning.
Result<Json> startAndStopTakeout(webdriver::Session& session) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (auto r = session.Execute(kTakeoutRecorder, Json::array({true})); !r) return Fail(r.error());
    if (Error err = ClickOn(session, "[data-test=takeout-start]")) return Fail(err);
    // Until the stopped run has answered, the start button is disabled.
    if (auto r = session.WaitUntil(
            "window.__takeout.stopped && document.querySelector('[data-test=takeout-start]')?.disabled === false", kWait);
        !r) {
      return Fail(r.error());
    }
    auto seen = session.Execute("return window.__takeout;");
    if (!seen || (*seen)["ended"] == false) return seen;
    // The run that reached its end says what it skipped.
    if ((*seen).value("skipped", 0) > 0) {
      if (auto said = takeDialog(session, "info"); !said) return Fail(said.error());
    }
  }
  return Fail(Error("five runs reached their end before their stop"));
}

// A Takeout export of one archive: an album folder with a sidecar for one photo and none for
// another, a photo whose sidecar is corrupt, and many photos with sidecars (so that a stop lands
// among the files matched with sidecars, where a run resumes); a folder without archives beside
// it; then an export whose only photo has a sidecar that does not decode, and one whose only
// archive is no archive.
TEST(OrvantaTakeoutWindowTest, ImportsTheExportWithProgressResumesAfterAStopAndBacksItUp) {
  WindowWorld world;
  ASSERT_OK(world.Start());
  const std::string h = world.Home();
  const std::string T = h + "/Takeout";
  const std::string empty = h + "/Nothing";
  fs::create_directories(T);
  fs::create_directories(empty);
  constexpr int kFillers = 150;
  std::vector<Member> members = {
      text("Takeout/Google Photos/Trip/metadata.json", R"({"title": "Trip", "date": {"timestamp": "1562235072"}})"),
      {"Takeout/Google Photos/Trip/A.jpg", ShadedJpeg(10)},
      text("Takeout/Google Photos/Trip/A.jpg.json",
           R"({"photoTakenTime": {"timestamp": "1562235072"}, "favorited": true, "description": "at the lake"})"),
      {"Takeout/Google Photos/Trip/C.jpg", ShadedJpeg(30)},
      {"Takeout/Google Photos/Photos from 2019/B.jpg", ShadedJpeg(20)},
      text("Takeout/Google Photos/Photos from 2019/B.jpg.json", R"({"photoTakenTime": {"timestamp": )"),
  };
  std::set<std::string> names = {"A.jpg", "B.jpg", "C.jpg"};
  for (int i = 0; i < kFillers; ++i) {
    const std::string name = fmt::format("IMG_{:04d}.jpg", i);
    members.push_back({"Takeout/Google Photos/Photos from 2020/" + name, ShadedJpeg(40 + i % 200, 48 + i / 200)});
    members.push_back(text("Takeout/Google Photos/Photos from 2020/" + name + ".json",
                           fmt::format(R"({{"photoTakenTime": {{"timestamp": "{}"}}}})", 1577836800 + 60 * i)));
    names.insert(name);
  }
  platform::zip_testing::WriteZip(T + "/takeout-20240102T030405Z-001.zip", members);
  const int total = int(names.size());

  auto s = world.OpenWindow();
  ASSERT_TRUE(s) << s.error().Text() << "\n" << world.Log();
  webdriver::Session& session = **s;
  ASSERT_OK(LogIn(session, world.Account())) << world.Log();
  ASSERT_OK(openTab(session, "takeout"));

  // A folder without archives: nothing to import, and the tab stays ready.
  ASSERT_OK(chooseFolder(session, "[data-test=takeout-select]", empty));
  ASSERT_OK(waitText(session, "[data-test=takeout-path]", empty));
  ASSERT_OK(ClickOn(session, "[data-test=takeout-start]"));
  auto nothing = takeDialog(session, "warning");
  ASSERT_OK(nothing) << world.Log();
  EXPECT_EQ(nothing->first, "Nothing to import");
  EXPECT_EQ(nothing->second,
            "The directory does not contain any zip files or the zip files' naming do not follow the required format.");
  ASSERT_OK(session.WaitFor("[data-test=takeout-start]", kWait));
  EXPECT_TRUE(session.Find("[data-test=tab][data-tab=takeout]"));

  // The export, stopped as soon as its first file is imported.
  ASSERT_OK(chooseFolder(session, "[data-test=takeout-change]", T));
  ASSERT_OK(waitText(session, "[data-test=takeout-path]", T));
  auto first = startAndStopTakeout(session);
  ASSERT_OK(first) << world.Log();
  ASSERT_FALSE((*first)["counts"].empty()) << first->dump();
  const int stoppedAt = (*first)["counts"].back()[0].get<int>();
  EXPECT_EQ((*first)["counts"].back()[1].get<int>(), total) << first->dump();
  EXPECT_TRUE(session.Find("[data-test=tab][data-tab=takeout]"));

  // Again: the run goes on from where it stopped, through the corrupt sidecar, to the end; then
  // the upload tab shows and the backup of what was imported starts.
  const size_t uploadsBefore = world.Service().RequestsTo("POST", "/api/v1/media").size();
  // The first announcement is answered; the service holds its answers to the later ones, so the
  // backup stops there instead of making three thumbnails for each of the other photos, which
  // this test does not look at. The window's close cancels the held uploads.
  world.Service().Inject("POST", "/api/v1/media", fake::Injection::HoldAnswer(4 * kWait).Skip(1));
  ASSERT_OK(session.Execute(kTakeoutRecorder, Json::array({false})));
  ASSERT_OK(ClickOn(session, "[data-test=takeout-start]"));
  ASSERT_OK(session.WaitFor("[data-test=tab][data-tab=upload]", 2 * kWait)) << world.Log();
  auto second = session.Execute("return window.__takeout;");
  ASSERT_OK(second);
  const Json& counts = (*second)["counts"];
  ASSERT_FALSE(counts.empty()) << second->dump();
  int firstImported = 0;
  for (const Json& c : counts) {
    EXPECT_EQ(c[1].get<int>(), total) << second->dump();
    if (firstImported == 0) firstImported = c[0].get<int>();
  }
  EXPECT_GT(firstImported, stoppedAt) << first->dump() << "\n" << second->dump();
  EXPECT_EQ(counts.back()[0].get<int>(), total) << second->dump();
  ASSERT_FALSE((*second)["names"].empty());
  for (const Json& name : (*second)["names"]) EXPECT_TRUE(names.contains(name.get<std::string>())) << name;
  EXPECT_TRUE(world.Service().WaitForRequests("POST", "/api/v1/media", uploadsBefore + 1, 2 * kWait)) << world.Log();
  Screenshot(session, "orvanta_takeout_done.png");

  // An export whose photo has a sidecar that does not decode: the photo goes in without its
  // metadata, and once the run has ended the Takeout tab lists it with the reason.
  const std::string withBadSidecar = h + "/Sidecar";
  fs::create_directories(withBadSidecar);
  platform::zip_testing::WriteZip(withBadSidecar + "/takeout-20240102T030405Z-001.zip",
                                  {{"Takeout/Google Photos/Trip/D.jpg", ShadedJpeg(7)},
                                   text("Takeout/Google Photos/Trip/D.jpg.json",
                                        R"({"photoTakenTime": {"timestamp": "12abc"}})")});
  ASSERT_OK(openTab(session, "takeout"));
  ASSERT_OK(chooseFolder(session, "[data-test=takeout-change]", withBadSidecar));
  ASSERT_OK(waitText(session, "[data-test=takeout-path]", withBadSidecar));
  ASSERT_OK(ClickOn(session, "[data-test=takeout-start]"));
  ASSERT_OK(session.WaitFor("[data-test=tab][data-tab=upload]", 2 * kWait)) << world.Log();
  ASSERT_OK(openTab(session, "takeout"));
  ASSERT_OK(session.WaitFor("[data-test=takeout-failed-reason]", kWait)) << world.Log();
  auto failed = session.Execute(
      "return [...document.querySelectorAll('[data-test=takeout-failed-entry]')].map((e) => "
      "[e.querySelector('[data-test=takeout-failed-name]')?.textContent.trim(), "
      "e.querySelector('[data-test=takeout-failed-reason]')?.textContent.trim()]);");
  ASSERT_OK(failed);
  ASSERT_EQ(failed->size(), 1u) << failed->dump();
  EXPECT_EQ((*failed)[0][0], withBadSidecar + "/takeout-20240102T030405Z-001.zip/Takeout/Google Photos/Trip/D.jpg");
  EXPECT_TRUE((*failed)[0][1].get<std::string>().starts_with(
      "imported without its metadata: the sidecar Takeout/Google Photos/Trip/D.jpg.json could not be read: "))
      << failed->dump();

  // An archive that cannot be read, below a folder whose name holds ".zip": the run stops and
  // the tab names the archive.
  const std::string broken = h + "/backup.zip.d/Takeout";
  fs::create_directories(broken);
  std::ofstream(broken + "/takeout-20240102T030405Z-001.zip") << "no archive";
  ASSERT_OK(chooseFolder(session, "[data-test=takeout-change]", broken));
  ASSERT_OK(waitText(session, "[data-test=takeout-path]", broken));
  ASSERT_OK(ClickOn(session, "[data-test=takeout-start]"));
  ASSERT_OK(waitText(session, "[data-test=takeout-error-archive]", "Archive: takeout-20240102T030405Z-001.zip"))
      << world.Log();
  EXPECT_NE(TextOf(session, "[data-test=takeout-error-text]").find("Not a zip archive"), std::string::npos);
  EXPECT_TRUE(session.Find("[data-test=tab][data-tab=takeout]"));
  ASSERT_OK(session.WaitFor("[data-test=takeout-start]", kWait));

  ASSERT_OK(session.CloseWindow());
  ASSERT_TRUE(WaitForNoProcess(h, 2 * kWait)) << world.Log();
  expectNoPageErrors(world);
}

// The export's photos and clips while photo and video backup are off: the run skips them until
// it is stopped; photo backup switched on, the run resumed: the dialog counts photos and videos
// apart and says that the next import adds the skipped photos, while the videos wait for their
// backup. The next import adds the photos; its stop, which comes after its end, still gets the
// dialog about the videos it skipped.
TEST(OrvantaTakeoutWindowTest, TheDialogCountsSkippedPhotosAndVideosApartAlsoAfterALateStop) {
  WindowWorld world;
  ASSERT_OK(world.Start());
  const std::string h = world.Home();
  const std::string T = h + "/Takeout";
  fs::create_directories(T);
  // Enough photos that a stop lands among them, skipped as they are in no time.
  constexpr int kPhotos = 600;
  std::vector<Member> members;
  for (int i = 0; i < kPhotos; ++i) {
    const std::string name = fmt::format("IMG_{:04d}.jpg", i);
    members.push_back({"Takeout/Google Photos/Photos from 2020/" + name, ShadedJpeg(40 + i % 200, 48 + i / 200)});
    members.push_back(text("Takeout/Google Photos/Photos from 2020/" + name + ".json",
                           fmt::format(R"({{"photoTakenTime": {{"timestamp": "{}"}}}})", 1577836800 + 60 * i)));
  }
  // Clips are skipped by their name, before anything reads them.
  constexpr int kClips = 6;
  for (int i = 0; i < kClips; ++i) {
    members.push_back(text(fmt::format("Takeout/Google Photos/Photos from 2020/VID_{:04d}.mp4", i), "a clip"));
  }
  platform::zip_testing::WriteZip(T + "/takeout-20240102T030405Z-001.zip", members);
  const std::string videosOff = fmt::format(
      "{} videos were skipped because video backup is switched off. Switch it on and import again to add them.", kClips);

  auto s = world.OpenWindow();
  ASSERT_TRUE(s) << s.error().Text() << "\n" << world.Log();
  webdriver::Session& session = **s;
  ASSERT_OK(LogIn(session, world.Account())) << world.Log();
  // The backups that the imports start stop at the service, which holds its answers: this test
  // looks at the library only. The window's close cancels the held uploads.
  world.Service().Inject("POST", "/api/v1/media", fake::Injection::HoldAnswer(4 * kWait));
  // Switches "media.camera" (field Camera) or "media.videos" (Videos) in the settings tab.
  auto switchBackup = [&](const std::string& key, const std::string& field, bool on) -> Error {
    if (Error err = openTab(session, "settings")) return err;
    const std::string input = "[data-test=backup-switch][data-key=\"" + key + "\"] input";
    const std::string checked = "document.querySelector(" + Json(input).dump() + ")?.checked === ";
    if (auto r = session.WaitUntil(checked + (on ? "false" : "true"), kWait); !r) return r.error();
    if (Error err = ClickOn(session, input)) return err;
    for (const auto until = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < until;) {
      auto settings = CallBound(session, "GetUploadSettings");
      if (!settings) return settings.error();
      if ((*settings)[field] == on) return {};
      std::this_thread::sleep_for(100ms);
    }
    return Error("the backup setting " + key + " did not change");
  };
  auto switchCamera = [&](bool on) { return switchBackup("media.camera", "Camera", on); };
  // The photos the library holds, backed up or not.
  auto photos = [&]() -> int64_t {
    auto library =
        db::OpenDatabaseConnection(Context::Background(), db::DefaultDatabase(h + "/orvanta"), slog::Default());
    EXPECT_OK(library);
    if (!library) return -1;
    int64_t n = -1;
    EXPECT_OK(library->QueryRowContext(Context::Background(), "SELECT count(*) FROM media WHERE type = 0").Scan(n));
    EXPECT_OK(library->Close());
    return n;
  };

  // Photo and video backup off; the run stopped as soon as it names its first file.
  ASSERT_OK(switchBackup("media.videos", "Videos", false));
  ASSERT_OK(switchCamera(false));
  ASSERT_OK(openTab(session, "takeout"));
  ASSERT_OK(chooseFolder(session, "[data-test=takeout-select]", T));
  ASSERT_OK(waitText(session, "[data-test=takeout-path]", T));
  auto first = startAndStopTakeout(session);
  ASSERT_OK(first) << world.Log();
  EXPECT_EQ(photos(), 0) << "every photo so far skipped";
  ASSERT_FALSE((*first)["counts"].empty()) << first->dump();
  const int stoppedAt = (*first)["counts"].back()[0].get<int>();

  // Photo backup on, video backup still off, the run resumed to its end.
  ASSERT_OK(switchCamera(true));
  ASSERT_OK(openTab(session, "takeout"));
  ASSERT_OK(waitText(session, "[data-test=takeout-path]", T));
  ASSERT_OK(session.Execute(kTakeoutRecorder, Json::array({false})));
  ASSERT_OK(ClickOn(session, "[data-test=takeout-start]"));
  auto said = takeDialog(session, "info");
  ASSERT_OK(said) << world.Log();
  EXPECT_EQ(said->first, "Some media were not imported");
  const int64_t skipped = kPhotos - photos();
  EXPECT_GT(skipped, 0);
  EXPECT_EQ(said->second, fmt::format("{} photos were skipped because photo backup was switched off. It is on now: "
                                      "the next import of this folder adds them. {}",
                                      skipped, videosOff));
  ASSERT_OK(session.WaitFor("[data-test=tab][data-tab=upload]", kWait));
  auto second = session.Execute("return window.__takeout;");
  ASSERT_OK(second);
  ASSERT_FALSE((*second)["counts"].empty()) << second->dump();
  int firstImported = 0;
  for (const Json& c : (*second)["counts"]) {
    if (firstImported == 0) firstImported = c[0].get<int>();
  }
  EXPECT_GT(firstImported, stoppedAt) << "the run went on from where it stopped: " << second->dump();

  // The next import of the folder adds them and skips the clips again; its stop comes after its
  // end, and the dialog still says what it skipped.
  ASSERT_OK(openTab(session, "takeout"));
  ASSERT_OK(session.Execute(kTakeoutRecorder, Json::array({false, true})));
  ASSERT_OK(ClickOn(session, "[data-test=takeout-start]"));
  auto late = takeDialog(session, "info");
  ASSERT_OK(late) << world.Log();
  EXPECT_EQ(late->first, "Some media were not imported");
  EXPECT_EQ(late->second, videosOff);
  auto third = session.Execute("return window.__takeout;");
  ASSERT_OK(third);
  EXPECT_EQ((*third)["stopped"], true) << third->dump();
  EXPECT_EQ(photos(), kPhotos);
  EXPECT_TRUE(session.Find("[data-test=tab][data-tab=takeout]")) << "a stopped run stays in its tab";

  ASSERT_OK(session.CloseWindow());
  ASSERT_TRUE(WaitForNoProcess(h, 2 * kWait)) << world.Log();
  expectNoPageErrors(world);
}

// ---- debug view ----

// Holds the left mouse button on the version; the press ends with kReleaseVersion. With
// shortFirst, a 500 ms press comes first and the long one starts 1100 ms after it, when the short
// one's 1000 ms would have passed; window.__press.openedEarly tells whether the view showed by
// then.
constexpr const char* kPressVersion = R"JS(
  const version = document.querySelector('[data-test=nav-version]');
  const press = (type) => version.dispatchEvent(new MouseEvent(type, { button: 0, bubbles: true }));
  const rec = window.__press = { openedEarly: null };
  if (!arguments[0]) {
    press('mousedown');
    return true;
  }
  press('mousedown');
  setTimeout(() => press('mouseup'), 500);
  setTimeout(() => {
    rec.openedEarly = document.querySelector('[data-test=tab]').dataset.tab === 'debug';
    press('mousedown');
  }, 1100);
  return true;
)JS";
constexpr const char* kReleaseVersion = R"JS(
  document.querySelector('[data-test=nav-version]').dispatchEvent(
    new MouseEvent('mouseup', { button: 0, bubbles: true }));
  return true;
)JS";

Error openDebugView(webdriver::Session& session, bool shortFirst = false) {
  if (auto r = session.WaitUntil("document.querySelector('[data-test=nav-version]').textContent.trim() !== ''", kWait);
      !r) {
    return r.error();
  }
  if (auto r = session.Execute(kPressVersion, Json::array({shortFirst})); !r) return r.error();
  auto shown = session.WaitFor("[data-test=debug-core-state]", kWait);
  if (auto r = session.Execute(kReleaseVersion); !r) return r.error();
  if (!shown) return shown.error();
  if (!shortFirst) return {};
  auto early = session.Execute("return window.__press.openedEarly;");
  if (!early) return early.error();
  if (*early != Json(false)) return Error("a 500 ms press opened the debug view (" + early->dump() + ")");
  return {};
}

Result<std::string> inputValue(webdriver::Session& session, const std::string& css) {
  auto r = session.Execute("return document.querySelector(" + Json(css).dump() + ").value;");
  if (!r) return Fail(r.error());
  return r->get<std::string>();
}

TEST(OrvantaDebugWindowTest, ShowsStateFlagsClusteringDoctorAndRunsAndCancelsATask) {
  WindowWorld world;
  ASSERT_OK(world.Start());
  auto s = world.OpenWindow();
  ASSERT_TRUE(s) << s.error().Text() << "\n" << world.Log();
  webdriver::Session& session = **s;
  ASSERT_OK(LogIn(session, world.Account())) << world.Log();

  // A 1000 ms press on the version opens the view, a shorter one does not: the core state, the
  // nine flags.
  ASSERT_OK(openDebugView(session, true));
  EXPECT_TRUE(session.Find("[data-test=tab][data-tab=debug]"));
  auto rows = session.Execute("return document.querySelectorAll('[data-test=debug-core-row]').length;");
  ASSERT_OK(rows);
  EXPECT_GT(rows->get<int>(), 0);
  auto flags = session.Execute(
      "return [...document.querySelectorAll('[data-test=debug-flag]')].map((e) => [e.dataset.name, e.checked]);");
  ASSERT_OK(flags);
  std::map<std::string, bool> shownFlags;
  for (const Json& f : *flags) shownFlags[f[0].get<std::string>()] = f[1].get<bool>();
  EXPECT_EQ(shownFlags.size(), 9u) << flags->dump();
  for (const char* name : {"share_links", "no_ai", "no_crash_log", "face_recognition", "face_sync", "face_debug",
                           "disable_parallel_processing", "debug_logs", "record_logs"}) {
    EXPECT_TRUE(shownFlags.contains(name)) << name;
  }
  Screenshot(session, "orvanta_debug.png");

  // Switching a flag: the library has it.
  ASSERT_FALSE(shownFlags["face_debug"]);
  ASSERT_OK(ClickOn(session, "[data-test=debug-flag][data-name=face_debug]"));
  bool stored = false;
  for (const auto until = std::chrono::steady_clock::now() + kWait; !stored && std::chrono::steady_clock::now() < until;) {
    auto got = CallBound(session, "GetFeatureFlags");
    ASSERT_OK(got);
    for (const Json& f : *got) stored |= f.value("name", "") == "face_debug" && f.value("enabled", false);
    if (!stored) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(stored);
  EXPECT_OK(session.WaitUntil("document.querySelector('[data-test=debug-flag][data-name=face_debug]').checked", kWait));

  // The clustering parameters: saved, and read back when the view opens again.
  ASSERT_OK(session.Execute(R"JS(
    for (const [name, value] of [['debug-threshold', '0.55'], ['debug-min-density', '4']]) {
      const input = document.querySelector(`[data-test=${name}]`);
      input.value = value;
      input.dispatchEvent(new Event('input', { bubbles: true }));
    }
    return true;
  )JS"));
  ASSERT_OK(ClickOn(session, "[data-test=debug-clustering-save]"));
  ASSERT_OK(waitText(session, "[data-test=debug-clustering-status]", "Saved!")) << world.Log();
  ASSERT_OK(openTab(session, "upload"));
  ASSERT_OK(openDebugView(session));
  ASSERT_OK(session.WaitUntil(
      "Math.abs(Number(document.querySelector('[data-test=debug-threshold]').value) - 0.55) < 1e-6 && "
      "document.querySelector('[data-test=debug-min-density]').value === '4'",
      kWait))
      << inputValue(session, "[data-test=debug-threshold]").value_or("?") << " "
      << inputValue(session, "[data-test=debug-min-density]").value_or("?");

  // Open Log file goes to the shell's opener; nothing to see here.
  ASSERT_OK(ClickOn(session, "[data-test=debug-open-log]"));

  // The doctor: its running line, then its report as text.
  ASSERT_OK(session.Execute(R"JS(
    window.__doctor = { running: '' };
    new MutationObserver(() => {
      const line = document.querySelector('[data-test=debug-doctor-running]');
      if (line) window.__doctor.running = line.textContent.trim();
    }).observe(document.body, { childList: true, subtree: true });
    return true;
  )JS"));
  ASSERT_OK(ClickOn(session, "[data-test=debug-doctor]"));
  ASSERT_OK(session.WaitFor("[data-test=debug-doctor-report]", 2 * kWait)) << world.Log();
  const std::string report = TextOf(session, "[data-test=debug-doctor-report]");
  EXPECT_TRUE(report.starts_with("orvanta desktop doctor - Health Check")) << report;
  EXPECT_NE(report.find("Doctor check complete"), std::string::npos) << report;
  auto doctorSeen = session.Execute("return window.__doctor.running;");
  ASSERT_OK(doctorSeen);
  EXPECT_EQ(*doctorSeen, "Running health check...");

  // A task: its progress and Cancel, then the view as it was.
  ASSERT_OK(ClickOn(session, "[data-test=debug-action][data-name='Count 100']"));
  ASSERT_OK(session.WaitFor("[data-test=debug-task-cancel]", kWait));
  ASSERT_OK(session.WaitUntil(
      "/^[1-9]\\d* \\/ 100$/.test(document.querySelector('[data-test=debug-task-count]')?.textContent.trim() ?? '')",
      kWait));
  EXPECT_OK(session.WaitUntil(
      "(document.querySelector('[data-test=debug-task-message]')?.textContent ?? '').trim().startsWith('Counting ')",
      kWait));
  Screenshot(session, "orvanta_debug_task.png");
  ASSERT_OK(ClickOn(session, "[data-test=debug-task-cancel]"));
  ASSERT_OK(session.WaitFor("[data-test=debug-core-state]", kWait));
  EXPECT_FALSE(session.Find("[data-test=debug-running]"));

  ASSERT_OK(session.CloseWindow());
  ASSERT_TRUE(WaitForNoProcess(world.Home())) << world.Log();
  expectNoPageErrors(world);
}

// ---- the window under use ----

// Rounds of calls posted at once as the front end posts them, each reply (the JSON text of the
// result) parsed: the number of replies, or the first failure's text.
constexpr const char* kCallRounds = R"JS(
  const done = arguments[arguments.length - 1];
  const [calls, rounds] = arguments;
  const post = (message) => window.webkit.messageHandlers.orvanta.postMessage(message);
  (async () => {
    let answered = 0;
    for (let r = 0; r < rounds; r++) {
      const replies = await Promise.all(calls.map(([method, args]) => post({ kind: 'call', method, args })));
      for (const reply of replies) {
        JSON.parse(reply);
        answered++;
      }
    }
    return answered;
  })().then(done, (e) => done(String((e && e.message) || e)));
)JS";

// Whether this machine has a program for web addresses (a browser), as GIO finds one.
bool browserInstalled() {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kWait);
  exec::Output out = exec::Command{.Path = "gio", .Args = {"mime", "x-scheme-handler/http"}}.Run(ctx);
  cancel();
  return out.Stdout.find("Default application") != std::string::npos ||
         out.Stdout.find("Registered applications") != std::string::npos;
}

// A new user's click-through that once ended the window (Settings: German, then English; the
// failed item's ignore button; Index; the Takeout tab; an export into a folder; the debug view's
// doctor; Settings), then rounds of every call the front end makes that changes nothing, with
// large answers among them: the window answers to the end. Settings says when no browser opens
// the service's pages.
TEST(OrvantaWindowUseTest, TheWindowAnswersThroughAClickThroughAndRoundsOfCalls) {
  WindowWorld world;
  ASSERT_OK(world.Start());
  const std::string h = world.Home();
  writePhoto(h + "/orvanta/library/Trip/beach.jpg", 20);
  writePhoto(h + "/orvanta/library/Trip/lake.jpg", 60);
  const std::string E = h + "/export";
  fs::create_directories(E);

  auto s = world.OpenWindow();
  ASSERT_TRUE(s) << s.error().Text() << "\n" << world.Log();
  webdriver::Session& session = **s;
  ASSERT_OK(LogIn(session, world.Account())) << world.Log();

  // A backup in which the service refuses one photo: its row with the ignore button.
  world.Service().Inject("POST", "/api/v1/media",
                         fake::Injection::Answer(500, R"({"error":"refused by the test"})").Times(1));
  ASSERT_OK(ClickOn(session, "[data-test=upload-sync]"));
  ASSERT_OK(session.WaitFor("[data-test=queue-ignore]", 2 * kWait)) << world.Log();
  ASSERT_TRUE(world.Service().WaitForRequests("PUT", "/api/v1/media/confirm-upload", 1, 2 * kWait)) << world.Log();

  // Settings: German, then English.
  ASSERT_OK(openTab(session, "settings"));
  ASSERT_OK(ClickOn(session, "[data-test=language-select] option[value=\"de-DE\"]"));
  ASSERT_OK(waitText(session, "[data-test=nav-tab-settings]", "Einstellungen"));
  ASSERT_OK(ClickOn(session, "[data-test=language-select] option[value=\"en-US\"]"));
  ASSERT_OK(waitText(session, "[data-test=nav-tab-settings]", "Settings"));

  // The failed row ignored; Index to its end.
  ASSERT_OK(openTab(session, "upload"));
  ASSERT_OK(ClickOn(session, "[data-test=queue-ignore]"));
  ASSERT_OK(session.WaitUntil("!document.querySelector('[data-test=queue-ignore]')", kWait));
  ASSERT_OK(ClickOn(session, "[data-test=upload-index]"));
  ASSERT_OK(session.WaitFor("[data-test=upload-index]", 4 * kWait)) << world.Log();
  // The face models are not installed here: Index says so once, and the notice is closed.
  ASSERT_OK(session.WaitFor("[data-test=notification]", kWait)) << world.Log();
  EXPECT_EQ(ContentOf(session, "[data-test=notification-message]"), "Faces are not indexed");
  ASSERT_OK(ClickOn(session, "[data-test=notification-close]"));
  ASSERT_OK(session.WaitUntil("!document.querySelector('[data-test=notification]')", kWait));

  // The Takeout tab; an export into a folder.
  ASSERT_OK(openTab(session, "takeout"));
  ASSERT_OK(openTab(session, "download"));
  ASSERT_OK(chooseFolder(session, "[data-test=download-select]", E));
  ASSERT_OK(waitText(session, "[data-test=download-path]", E));
  ASSERT_OK(ClickOn(session, "[data-test=download-start]"));
  auto exported = takeDialog(session, "success");
  ASSERT_OK(exported) << world.Log();
  EXPECT_EQ(exported->first, "Download completed");

  // The debug view and its doctor; then Settings.
  ASSERT_OK(openDebugView(session));
  ASSERT_OK(ClickOn(session, "[data-test=debug-doctor]"));
  ASSERT_OK(session.WaitFor("[data-test=debug-doctor-report]", 2 * kWait)) << world.Log();
  ASSERT_OK(openTab(session, "settings"));

  // The web app and the support page without a browser: a notification says so, with the reason.
  if (browserInstalled()) {
    RecordProperty("service_pages", "not opened: this machine has a browser");
  } else {
    for (const auto& [button, address] : {std::pair{"settings-webapp", "http://localhost:8383/"},
                                          std::pair{"settings-support", "http://localhost:8383/support"}}) {
      SCOPED_TRACE(button);
      ASSERT_OK(ClickOn(session, fmt::format("[data-test={}]", button)));
      ASSERT_OK(session.WaitFor("[data-test=notification][data-type=error]", kWait));
      EXPECT_EQ(ContentOf(session, "[data-test=notification-message]"), "The page could not be opened in a browser");
      const std::string detail = ContentOf(session, "[data-test=notification-detail]");
      EXPECT_TRUE(detail.starts_with(fmt::format("cannot open \"{}\": ", address))) << detail;
      Screenshot(session, fmt::format("orvanta_{}_no_browser.png", button));
      ASSERT_OK(ClickOn(session, "[data-test=notification-close]"));
      ASSERT_OK(session.WaitUntil("!document.querySelector('[data-test=notification]')", kWait));
    }
  }

  // Many folders with long names, so that some answers are large.
  constexpr int kFolders = 150;
  for (int i = 0; i < kFolders; ++i) {
    const std::string folder = fmt::format(
        "{}/Alben/Ein Ordner mit einem recht langen Namen, mit Umlauten äöü und \"Zeichen\" <{:03d}>", h, i);
    fs::create_directories(folder);
    ASSERT_OK(CallBound(session, "AddSyncDirectory", Json::array({folder})));
  }
  auto folders = CallBound(session, "GetSyncDirectories");
  ASSERT_OK(folders);
  ASSERT_EQ(folders->size(), size_t(kFolders + 1)) << "the library folder and the new ones";

  // Rounds of every call the front end makes that changes nothing.
  const Json calls = Json::array({
      Json::array({"GetVersion", Json::array()}),
      Json::array({"IsLoggedIn", Json::array()}),
      Json::array({"GetLanguage", Json::array()}),
      Json::array({"IsOnline", Json::array()}),
      Json::array({"GetAccount", Json::array()}),
      Json::array({"GetStorage", Json::array()}),
      Json::array({"GetSyncViewModel", Json::array()}),
      Json::array({"GetMediaInfo", Json::array()}),
      Json::array({"GetUploadSettings", Json::array()}),
      Json::array({"GetSyncDirectories", Json::array()}),
      Json::array({"GetUploadViewModel", Json::array()}),
      Json::array({"GetUpdateInfo", Json::array()}),
      Json::array({"GetLoginViewModel", Json::array()}),
      Json::array({"GetInitialSyncViewModel", Json::array()}),
      Json::array({"GetExportPath", Json::array()}),
      Json::array({"GetDebugActions", Json::array()}),
      Json::array({"GetCoreState", Json::array()}),
      Json::array({"GetFeatureFlags", Json::array()}),
      Json::array({"GetClusteringParameters", Json::array()}),
      Json::array({"RunDoctor", Json::array()}),
      Json::array({"SetLanguage", Json::array({"en-US"})}),
      Json::array({"SendAppEvent", Json::array({"navigated", "settings"})}),
  });
  constexpr int kRounds = 8;
  auto answered = session.ExecuteAsync(kCallRounds, Json::array({calls, kRounds}), 4 * kWait);
  ASSERT_OK(answered) << world.Log();
  EXPECT_EQ(*answered, kRounds * int(calls.size())) << world.Log();

  // The window still answers, in its own words.
  EXPECT_EQ(CallBound(session, "GetVersion").value_or(Json()), Json(TextOf(session, "[data-test=nav-version]")));
  EXPECT_FALSE(OrvantaProcesses(h).empty());
  ASSERT_OK(openTab(session, "upload"));
  EXPECT_OK(session.WaitUntil(
      "document.querySelectorAll('[data-test=folder]').length === " + std::to_string(kFolders + 1), kWait));

  ASSERT_OK(session.CloseWindow());
  ASSERT_TRUE(WaitForNoProcess(h)) << world.Log();
  expectNoPageErrors(world);
}

}  // namespace
}  // namespace orvanta::desktop
