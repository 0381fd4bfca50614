/*
 * Drives SyncViewModel through its setters and checks the rendered message, icon and error line,
 * and through StateRecorder also how many notifications arrive. Most tests use the real
 * translation tables, so a changed text there changes the expectations here. Table rows build a
 * model of their own, because the model remembers across calls that an upload phase was entered,
 * along with its counts and errors. The last test swaps the process-wide logger and puts it back.
 */
#include "viewmodels/sync_view_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "i18n/translations.h"
#include "utils/slog.h"
#include "utils/slog_testing.h"
#include "viewmodels/view_model_testing.h"

namespace orvanta::viewmodels {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using view_model_testing::StateRecorder;

// The lambda holds a shared pointer to the translations, so they live as long as the model does.
// No locale is set, and the tests that use this model expect the English texts.
std::shared_ptr<SyncViewModel> newModel() {
  std::shared_ptr<i18n::Translations> tr = i18n::NewTranslations();
  return NewSyncViewModel([tr](std::string_view key) { return tr->GetTranslation(key); });
}

// Applies connection, failures and phase in turn and checks the state after the last call. Since
// the text is composed from all fields each time, the earlier calls count although they were made
// under another phase.
TEST(SyncViewModelTest, EachPhaseShowsItsTextAndIcon) {
  // The members with defaults come last so that rows without failures and with an earlier backup
  // can stop at the icon.
  struct testCase {
    std::string phase;
    int64_t pending;
    std::string connection;
    std::string wantMessage;
    dto::SyncIcon wantIcon;
    int64_t failed = 0;
    bool backupRan = true;  // the phase "upload" was entered before
  };
  // Negative counts are covered twice: during an upload -2 is shown as it is, while in "finished"
  // -1 means nothing is pending. The last two rows differ from known phases by a capital letter
  // and a trailing space and must show nothing.
  const std::vector<testCase> cases = {
      {"remote", 0, "", "Synchronizing with server", dto::SYNC_ICON_WAITING},
      {"upload", 3, "", "3 uploading", dto::SYNC_ICON_IN_PROGRESS},
      {"upload", 1, "", "1 uploading", dto::SYNC_ICON_IN_PROGRESS},
      {"upload", -2, "", "-2 uploading", dto::SYNC_ICON_IN_PROGRESS},
      {"finished", 0, "offline", "Backup completed", dto::SYNC_ICON_FINISHED},
      {"finished", -1, "cellular", "Backup completed", dto::SYNC_ICON_FINISHED},
      {"finished", 0, "", "", dto::SYNC_ICON_UNSPECIFIED, 0, false},
      {"finished", 7, "offline", "7 items waiting – no internet connection", dto::SYNC_ICON_WAITING},
      {"finished", 7, "cellular", "7 items waiting – enable cellular backup to upload", dto::SYNC_ICON_WAITING},
      {"finished", 7, "wifi", "7 items waiting for backup", dto::SYNC_ICON_WAITING},
      {"finished", 7, "", "7 items waiting for backup", dto::SYNC_ICON_WAITING, 0, false},
      {"finished", 1, "offline", "1 item waiting – no internet connection", dto::SYNC_ICON_WAITING},
      {"finished", 1, "cellular", "1 item waiting – enable cellular backup to upload", dto::SYNC_ICON_WAITING},
      {"finished", 1, "wifi", "1 item waiting for backup", dto::SYNC_ICON_WAITING},
      {"finished", 0, "", "1 item failed to back up", dto::SYNC_ICON_FAILED, 1},
      {"finished", 0, "", "2 items failed to back up", dto::SYNC_ICON_FAILED, 2, false},
      {"finished", 7, "", "7 items waiting for backup, 1 item failed to back up", dto::SYNC_ICON_FAILED, 1},
      {"upload", 7, "", "7 uploading", dto::SYNC_ICON_IN_PROGRESS, 1},
      {"scanning", 4, "", "Searching for new media", dto::SYNC_ICON_IN_PROGRESS},
      {"Finished", 0, "", "", dto::SYNC_ICON_UNSPECIFIED},
      {"remote ", 0, "", "", dto::SYNC_ICON_UNSPECIFIED},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.phase + " " + std::to_string(tc.pending) + " " + tc.connection + " failed " +
                 std::to_string(tc.failed) + (tc.backupRan ? " after a backup" : ""));
    auto vm = newModel();
    // Done before the recorder is attached, so this call is not among the three notifications
    // counted below.
    if (tc.backupRan) vm->SetSyncPhase("upload");
    StateRecorder<dto::SyncStateSnapshot> rec(*vm);
    vm->SetConnectionType(tc.connection);
    vm->SetFailedItems(tc.failed);
    vm->SetPhaseAndProgress(tc.phase, tc.pending);
    // One notification for each of the three setters, including those that leave the shown texts
    // as they were.
    ASSERT_EQ(rec.Count(), 3u);
    const auto& s = *rec.Last();
    EXPECT_EQ(s.message(), tc.wantMessage);
    EXPECT_EQ(s.icon(), tc.wantIcon);
    EXPECT_EQ(s.remotesyncinprogress(), tc.phase == "remote");
    EXPECT_EQ(s.last_error(), "");
  }
}

// A count of one reads in the singular in every table; other counts keep the plural texts.
TEST(SyncViewModelTest, CountsOfOneReadInTheSingularInEveryLanguage) {
  struct testCase {
    std::string locale, phase, connection;
    int64_t pending, failed;
    std::string want;
  };
  // The de-AT rows expect the same wording as de-DE, and the fr-FR row expects the English text.
  // The row with 3 pending and 2 failed checks that both halves of the joined line take the
  // plural.
  const std::vector<testCase> cases = {
      {"de-DE", "finished", "", 1, 0, "1 Medium wartet auf Backup"},
      {"de-DE", "finished", "", 2, 0, "2 Medien warten auf Backup"},
      {"de-DE", "finished", "offline", 1, 0, "1 Medium wartet – keine Internetverbindung"},
      {"de-DE", "finished", "cellular", 1, 0, "1 Medium wartet – Mobilfunk-Backup aktivieren zum Hochladen"},
      {"de-DE", "finished", "", 0, 1, "1 Medium konnte nicht gesichert werden"},
      {"de-DE", "finished", "", 3, 2, "3 Medien warten auf Backup, 2 Medien konnten nicht gesichert werden"},
      {"de-DE", "upload", "", 1, 0, "Noch 1 Medium wird hochgeladen"},
      {"de-DE", "upload", "", 4, 0, "Noch 4 Medien werden hochgeladen"},
      {"de-AT", "finished", "offline", 1, 0, "1 Medium wartet – keine Internetverbindung"},
      {"de-AT", "finished", "offline", 5, 0, "5 Medien warten – keine Internetverbindung"},
      {"en-US", "finished", "", 0, 1, "1 item failed to back up"},
      {"fr-FR", "finished", "", 1, 0, "1 item waiting for backup"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.locale + " " + tc.phase + " " + tc.connection + " " + std::to_string(tc.pending) + "/" +
                 std::to_string(tc.failed));
    std::shared_ptr<i18n::Translations> tr = i18n::NewTranslations();
    // The setters below compose the texts with this locale. A later change of locale would need
    // Retranslate to become visible.
    tr->SetLocale(tc.locale);
    auto vm = NewSyncViewModel([tr](std::string_view key) { return tr->GetTranslation(key); });
    vm->SetConnectionType(tc.connection);
    vm->SetFailedItems(tc.failed);
    vm->SetPhaseAndProgress(tc.phase, tc.pending);
    EXPECT_EQ(vm->Render()->message(), tc.want);
  }
}

// A key whose table lacks the ".one" text keeps its own text for a count of one.
TEST(SyncViewModelTest, CountOfOneWithoutASingularTextUsesTheKeysText) {
  // Knows one key and returns any other unchanged, as the tables do for a missing key. The lookup
  // of "sync.waiting.one" thus comes back as itself, and the count of 1 goes into "%d waiting".
  auto vm = NewSyncViewModel([](std::string_view key) {
    return key == "sync.waiting" ? std::string("%d waiting") : std::string(key);
  });
  vm->SetPhaseAndProgress("finished", 1);
  EXPECT_EQ(vm->Render()->message(), "1 waiting");
}

// Follows one model through a session, so the order of the steps matters: each check depends on
// whether the phase "upload" has been entered by then.
TEST(SyncViewModelTest, BackupCompletedShowsOnlyOnceABackupRan) {
  auto vm = newModel();
  EXPECT_EQ(vm->Render()->message(), "") << "a fresh account: no backup ran yet";
  EXPECT_EQ(vm->Render()->icon(), dto::SYNC_ICON_UNSPECIFIED);
  vm->SetSyncPhase("remote");
  vm->SetPhaseAndProgress("finished", 0);
  EXPECT_EQ(vm->Render()->message(), "") << "a sync pass is no backup";
  // The phase is "finished" at this point and stays so; the count appears as waiting media, and
  // this does not count as an upload having run.
  vm->SetUploadProgress(2);
  EXPECT_EQ(vm->Render()->message(), "2 items waiting for backup");
  vm->SetSyncPhase("upload");
  vm->SetPhaseAndProgress("finished", 0);
  EXPECT_EQ(vm->Render()->message(), "Backup completed");
  EXPECT_EQ(vm->Render()->icon(), dto::SYNC_ICON_FINISHED);
  // Leaves and re-enters "finished" without another upload, to show that the remembered backup
  // outlasts a phase change.
  vm->SetSyncPhase("remote");
  vm->SetSyncPhase("finished");
  EXPECT_EQ(vm->Render()->message(), "Backup completed") << "for the rest of the session";
}

TEST(SyncViewModelTest, UploadProgressKeepsFinishedAndSwitchesOtherPhases) {
  struct testCase {
    std::string phase;
    std::string wantMessage;
  };
  // The offline connection is set for all rows but shows up just in the "finished" one, the sole
  // row whose phase is kept. An unknown phase is switched to "upload" like the known ones.
  const std::vector<testCase> cases = {
      {"finished", "7 items waiting – no internet connection"},
      {"remote", "7 uploading"},
      {"scanning", "7 uploading"},
      {"upload", "7 uploading"},
      {"other", "7 uploading"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.phase);
    auto vm = newModel();
    vm->SetConnectionType("offline");
    vm->SetSyncPhase(tc.phase);
    vm->SetUploadProgress(7);
    EXPECT_EQ(vm->Render()->message(), tc.wantMessage);
  }
}

// The recorder's count is the main evidence here: two changes, then two ignored cancellations,
// then an unknown phase and a cleared error, four notifications in total.
TEST(SyncViewModelTest, LastErrorIgnoresCancellationAndClearsOnNoError) {
  auto vm = newModel();
  StateRecorder<dto::SyncStateSnapshot> rec(*vm);
  vm->SetSyncPhase("remote");
  vm->SetLastError(Error("upload refused"));
  ASSERT_EQ(rec.Count(), 2u);
  EXPECT_EQ(rec.Last()->last_error(), "Error during sync: upload refused");
  EXPECT_EQ(rec.Last()->message(), "Synchronizing with server");

  // The cancellation sits under two layers of wrapping and must still be recognised; the next line
  // passes it bare.
  vm->SetLastError(Wrap(Wrap(Cancelled(), "pull media"), "sync pass"));
  vm->SetLastError(Cancelled());
  EXPECT_EQ(rec.Count(), 2u) << "a cancellation notifies nobody";
  EXPECT_EQ(vm->Render()->last_error(), "Error during sync: upload refused");

  // An unknown phase blanks the message and the icon but leaves the error line alone.
  vm->SetSyncPhase("unknown phase");
  EXPECT_EQ(rec.Last()->message(), "");
  EXPECT_EQ(rec.Last()->icon(), dto::SYNC_ICON_UNSPECIFIED);
  EXPECT_EQ(rec.Last()->last_error(), "Error during sync: upload refused");

  // An empty Error means success and removes the stored text.
  vm->SetLastError(Error());
  ASSERT_EQ(rec.Count(), 4u);
  EXPECT_EQ(rec.Last()->last_error(), "");
  EXPECT_TRUE(rec.Unchanged());
}

// The error line does not depend on the phase, not even on an unknown one. Just the words around
// the error are translated; "timeout" itself stays as given.
TEST(SyncViewModelTest, ErrorLineInEveryPhaseAndLanguage) {
  struct testCase {
    std::string locale, phase, want;
  };
  const std::vector<testCase> cases = {
      {"en-US", "finished", "Error during sync: timeout"},
      {"en-US", "remote", "Error during sync: timeout"},
      {"en-US", "upload", "Error during sync: timeout"},
      {"en-US", "scanning", "Error during sync: timeout"},
      {"en-US", "no such phase", "Error during sync: timeout"},
      {"de-AT", "finished", "Fehler bei der Synchronisierung: timeout"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.locale + " " + tc.phase);
    std::shared_ptr<i18n::Translations> tr = i18n::NewTranslations();
    tr->SetLocale(tc.locale);
    auto vm = NewSyncViewModel([tr](std::string_view key) { return tr->GetTranslation(key); });
    vm->SetSyncPhase(tc.phase);
    EXPECT_EQ(vm->Render()->last_error(), "");
    vm->SetLastError(Error("timeout"));
    EXPECT_EQ(vm->Render()->last_error(), tc.want);
  }
}

// The error line tells why the media on the line failed: the last error while there is one, else
// the reason stored with the failures while the line lists them; leaving out the medium whose
// failure is the last error takes that error away.
TEST(SyncViewModelTest, ErrorLineTellsTheReasonOfTheListedFailures) {
  // An empty lastError or cleared means that the matching call is skipped for that row.
  struct testCase {
    std::string name, phase;
    int64_t failed;
    std::string reason, lastError, cleared, want;
  };
  // In "one of two left out" the last error a.jpg is cleared, which uncovers the stored reason
  // b.jpg because one failure is still listed. In "a run under way" the reason stays hidden, since
  // it is shown in "finished" alone.
  const std::vector<testCase> cases = {
      {"restart: stored reason", "finished", 1, "cannot decode broken.jpg", "", "",
       "Error during sync: cannot decode broken.jpg"},
      {"the run's error first", "finished", 1, "cannot decode broken.jpg", "timeout", "", "Error during sync: timeout"},
      {"no failure, no reason", "finished", 0, "cannot decode broken.jpg", "", "", ""},
      {"a run under way", "upload", 1, "cannot decode broken.jpg", "", "", ""},
      {"failure left out", "finished", 0, "", "refused a.jpg", "refused a.jpg", ""},
      {"another failure left out", "finished", 0, "", "refused a.jpg", "refused b.jpg",
       "Error during sync: refused a.jpg"},
      {"one of two left out", "finished", 1, "refused b.jpg", "refused a.jpg", "refused a.jpg",
       "Error during sync: refused b.jpg"},
      {"nothing to match", "finished", 0, "", "", "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto vm = newModel();
    vm->SetSyncPhase("upload");
    if (!tc.lastError.empty()) vm->SetLastError(Error(tc.lastError));
    if (!tc.cleared.empty()) vm->ClearLastError(tc.cleared);
    // Attached after the preparation, so exactly the two calls below are counted.
    StateRecorder<dto::SyncStateSnapshot> rec(*vm);
    vm->SetFailedItems(tc.failed, tc.reason);
    vm->SetPhaseAndProgress(tc.phase, 0);
    ASSERT_EQ(rec.Count(), 2u);
    EXPECT_EQ(rec.Last()->last_error(), tc.want);
  }
}

// The reason is stored untranslated and put into the translated sentence whenever the texts are
// composed, so it can change language later.
TEST(SyncViewModelTest, TheStoredReasonFollowsTheLanguage) {
  std::shared_ptr<i18n::Translations> tr = i18n::NewTranslations();
  auto vm = NewSyncViewModel([tr](std::string_view key) { return tr->GetTranslation(key); });
  vm->SetFailedItems(1, "cannot decode broken.jpg");
  vm->SetPhaseAndProgress("finished", 0);
  tr->SetLocale("de-DE");
  // Changing the locale does not reach the model by itself; the composed texts stay in the old
  // language until this call.
  vm->Retranslate();
  EXPECT_EQ(vm->Render()->last_error(), "Fehler bei der Synchronisierung: cannot decode broken.jpg");
  EXPECT_EQ(vm->Render()->icon(), dto::SYNC_ICON_FAILED);
}

// No handler is registered, so this checks that Render sees changes nobody was told about.
TEST(SyncViewModelTest, ChangesWithoutObserverShowInTheNextRender) {
  auto vm = newModel();
  vm->SetConnectionType("offline");
  // The model starts in "finished", so this count reads as waiting and not as uploading.
  vm->SetUploadProgress(3);
  // Kept until the end to show that later changes produce new snapshots and do not alter this one.
  const auto start = vm->Render();
  EXPECT_EQ(start->message(), "3 items waiting – no internet connection");
  EXPECT_EQ(start->icon(), dto::SYNC_ICON_WAITING);

  vm->SetSyncPhase("upload");
  vm->SetUploadProgress(12);
  vm->SetLastError(Error("disk full"));
  const auto s = vm->Render();
  EXPECT_EQ(s->message(), "12 uploading");
  EXPECT_EQ(s->last_error(), "Error during sync: disk full");
  EXPECT_EQ(start->message(), "3 items waiting – no internet connection") << "an earlier render stays as it was";
}

TEST(SyncViewModelTest, SettersWriteDebugLines) {
  slog_testing::Capture cap(slog::LevelDebug);
  // The default logger is shared by the whole process, so it is saved here and restored before the
  // captured lines are checked.
  const slog::Logger previous = slog::Default();
  slog::SetDefault(cap.logger);
  auto vm = newModel();
  vm->SetSyncPhase("remote");
  vm->SetUploadProgress(-3);
  vm->SetPhaseAndProgress("finished", 2);
  // Writes no debug line: four setters run, but ElementsAre accepts exactly three lines, in call
  // order.
  vm->SetConnectionType("wifi");
  slog::SetDefault(previous);
  EXPECT_THAT(cap.Lines(), ElementsAre(HasSubstr("\"SetSyncPhase phase: remote\""),
                                       HasSubstr("\"SetUploadProgress pendingItems: -3\""),
                                       HasSubstr("\"SetPhaseAndProgress phase: finished pendingItems: 2\"")));
}

}  // namespace
}  // namespace orvanta::viewmodels
