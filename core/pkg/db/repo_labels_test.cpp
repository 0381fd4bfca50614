// Search labels, their relations to media, the searches over them and the changes still to
// reach the service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "db/connection.h"
#include "db/repo.h"
#include "db/repo_lock_key.h"
#include "db/repo_testing.h"
#include "utils/process_testing.h"

namespace orvanta::db {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Label types as stored in the database. Dates are treated apart: the lists of labels and media to
// upload leave them out.
constexpr int64_t kDate = 0, kOcr = 2, kClassification = 3;
// A label stored under kEvery is returned for whichever language is asked for, as
// LabelReadsTakeTheLanguageOrEveryLanguage shows.
constexpr int64_t kEnglish = 1, kGerman = 2, kEvery = 0;

// The defaults describe a medium that searches return and the indexer still has to work on. A test
// changes one field to see the medium drop out of a list.
struct MediumSpec {
  // Searches return states 1 and 2 but not 3; the tests call 2 trashed and 3 a tombstone.
  int64_t state = 1;
  int64_t ts = 1'700'000'000;  // seconds
  bool hidden = false;
  bool withMeta = true;
  bool fromShare = false;
};

// Tests act through repo and check the tables with plain SQL. The helpers also use SQL to set up
// rows that the Repo methods under test offer no direct way to make, such as a withdrawn relation.
class RepoLabelsTest : public repo_testing::RepoFixture {
 protected:
  int64_t Medium(MediumSpec s = {}) {
    // The counter is static and runs on across tests, which keeps the hashes distinct up to 65535
    // media. Number 258, for example, gives the bytes 2, 1, 7.
    static int n = 0;
    n++;
    std::optional<Bytes> meta;
    // Without metadata the optional stays empty and the column is NULL. Otherwise it holds two
    // bytes, the size that PendingLabelMediaAreListedOnce checks.
    if (s.withMeta) meta = Bytes{uint8_t(n), 0x42};
    return Scalar<int64_t>(
        "INSERT INTO media (sha1, file_name, type, state, ts, hidden, meta_data, from_share) "
        "VALUES (?, 'f', 0, ?, ?, ?, ?, ?) RETURNING id",
        Bytes{uint8_t(n), uint8_t(n >> 8), 7}, s.state, Time::Unix(s.ts, 0).UTC(), s.hidden, meta, s.fromShare);
  }

  // The autocomplete order is fixed at 10, which later lets a test see that a merge kept it. On
  // failure the test is marked failed and 0 is returned, so the caller runs on.
  int64_t Label(int64_t language, int64_t type, const std::string& text, bool visible = true) {
    auto l = repo->InsertSearchLabel(ctx, language, type, text, 10, visible);
    EXPECT_OK(l) << text;
    return l ? l->ID : 0;
  }

  // (state, dirty) of a relation; (-1, -1) when it has no row.
  std::pair<int64_t, int64_t> Relation(int64_t labelId, int64_t mediaId) {
    // The row is counted first because the two reads below need one to exist. In the result, state
    // 0 is active and 1 withdrawn, and dirty 1 means not yet sent.
    int64_t n = Scalar<int64_t>("SELECT count(*) FROM search_label_media WHERE label_id = ? AND media_id = ?", labelId,
                                mediaId);
    if (n == 0) return {-1, -1};
    return {
        Scalar<int64_t>("SELECT state FROM search_label_media WHERE label_id = ? AND media_id = ?", labelId, mediaId),
        Scalar<int64_t>("SELECT dirty FROM search_label_media WHERE label_id = ? AND media_id = ?", labelId, mediaId)};
  }

  // Searches the dump of the whole table, so it also finds labels that are marked for deletion or
  // hidden.
  SearchLabel StoredLabel(int64_t id) {
    auto all = SearchLabelDump(lib.Db(), ctx);
    EXPECT_OK(all);
    if (all) {
      for (const SearchLabel& l : *all) {
        if (l.ID == id) return l;
      }
    }
    // EXPECT-style failures cannot stop the caller, so an empty label is returned and its checks
    // go on to fail too.
    ADD_FAILURE() << "no label " << id;
    return {};
  }

  int64_t Labels() { return Scalar<int64_t>("SELECT count(*) FROM search_label"); }

  // The type is written db::Medium because the fixture's own Medium method hides the plain name.
  // The order of the list is kept, so callers can check sorting.
  static std::vector<int64_t> Ids(const Result<std::vector<db::Medium>>& list) {
    std::vector<int64_t> ids;
    EXPECT_OK(list);
    if (list) {
      for (const db::Medium& m : *list) ids.push_back(m.ID);
    }
    return ids;
  }
  static std::vector<int64_t> LabelIds(const Result<std::vector<SearchLabel>>& list) {
    std::vector<int64_t> ids;
    EXPECT_OK(list);
    if (list) {
      for (const SearchLabel& l : *list) ids.push_back(l.ID);
    }
    return ids;
  }

  // A face vector with every column bound (vec0 ignores DEFAULT).
  void Face(int64_t id, int64_t mediaId, int64_t model, int64_t clusterId, bool dirty, float first = 0.5f) {
    // The first and the last of the 128 values are set to something other than zero, so a vector
    // that is cut short or shifted on the way back is noticed.
    std::vector<float> v(128, 0.0f);
    v[0] = first;
    v[127] = -2.25f;
    Bytes blob(v.size() * 4);
    std::memcpy(blob.data(), v.data(), blob.size());  // little-endian host
    // The last value makes a face a core one exactly when its cluster is 7.
    // PendingFaceVectorsNameTheirMediaAndClusters relies on this for IsCore.
    MustExec(
        "INSERT INTO face_embeddings (embedding, id, media_id, model, representation, topleft_x, topleft_y, width, "
        "height, cluster_id, dirty, state, core) VALUES (?, ?, ?, ?, 'thumb', 0.1, 0.2, 0.3, 0.4, ?, ?, 0, ?)",
        blob, id, mediaId, model, clusterId, int64_t(dirty), int64_t(clusterId == 7));
  }

  // As a member it is in force for the whole of each test and ends with the fixture.
  process_testing::ScopedRedactor unredacted{nullptr};
};

// ---- labels ----

TEST_F(RepoLabelsTest, InsertingALabelTwiceMergesIntoOneRow) {
  auto first = repo->InsertSearchLabel(ctx, kEnglish, kClassification, "dog", 5, true);
  ASSERT_OK(first);
  EXPECT_EQ(first->Dirty, 1);
  EXPECT_EQ(first->RemoteID, std::nullopt);
  // Giving the label its service id also clears dirty. The second insert can then show that
  // merging does not set it again.
  ASSERT_OK(repo->SetRemoteSearchLabelInfo(ctx, "777", first->ID));

  // Same language, type and text, but a new order and visibility. The order is taken over, from 5
  // to 3, while the visibility is not lowered.
  auto second = repo->InsertSearchLabel(ctx, kEnglish, kClassification, "dog", 3, false);
  ASSERT_OK(second);
  EXPECT_EQ(second->ID, first->ID);
  EXPECT_EQ(second->AutocompleteOrder, 3);
  EXPECT_TRUE(second->Visible) << "once visible, it stays";
  EXPECT_EQ(second->Dirty, 0) << "dirty, state and service id stay";
  EXPECT_EQ(second->RemoteID, "777");
  EXPECT_EQ(Labels(), 1);

  // The opposite direction: hidden first and visible second ends up visible. Together with "dog"
  // above, one visible insert is enough, whichever comes first.
  auto hidden = repo->InsertSearchLabel(ctx, kEnglish, kClassification, "cat", 1, false);
  ASSERT_OK(hidden);
  auto shown = repo->InsertSearchLabel(ctx, kEnglish, kClassification, "cat", 1, true);
  ASSERT_OK(shown);
  EXPECT_TRUE(shown->Visible);
}

TEST_F(RepoLabelsTest, BulkLabelsAdoptALocalTwinAndLeaveARemoteTwinAlone) {
  // The local twin starts hidden, at order 10 and without a service id. The incoming label is
  // visible at order 99, so each field shows which side won.
  int64_t local = Label(kEnglish, kClassification, "tree", false);
  int64_t remote = Label(kEnglish, kClassification, "house");
  ASSERT_OK(repo->SetRemoteSearchLabelInfo(ctx, "100", remote));
  // The mark makes the stored state differ from the incoming Active one, so overwriting the row
  // would be noticed. The copy is taken afterwards to include whatever the mark changed.
  ASSERT_OK(repo->MarkSearchLabelForDeletion(ctx, remote));
  SearchLabel remoteBefore = StoredLabel(remote);

  ASSERT_OK(repo->InsertSearchLabelsBulk(ctx, {{.Language = kEnglish,
                                                .LabelType = kClassification,
                                                .Text = "tree",
                                                .AutocompleteOrder = 99,
                                                .State = SearchLabelState::Active,
                                                .RemoteID = "200",
                                                .Visible = true},
                                               {.Language = kEnglish,
                                                .LabelType = kClassification,
                                                .Text = "house",
                                                .AutocompleteOrder = 1,
                                                .State = SearchLabelState::Active,
                                                .RemoteID = "300",
                                                .Visible = false},
                                               {.Language = kGerman,
                                                .LabelType = kOcr,
                                                .Text = "Haus",
                                                .AutocompleteOrder = 4,
                                                .State = SearchLabelState::Active,
                                                .RemoteID = "400",
                                                .Visible = true}}));

  SearchLabel adopted = StoredLabel(local);
  EXPECT_EQ(adopted.RemoteID, "200");
  EXPECT_EQ(adopted.Dirty, 0);
  EXPECT_TRUE(adopted.Visible);
  EXPECT_EQ(adopted.AutocompleteOrder, 10) << "the order stays";

  SearchLabel untouched = StoredLabel(remote);
  EXPECT_EQ(untouched.RemoteID, "100");
  EXPECT_EQ(untouched.Dirty, remoteBefore.Dirty);
  EXPECT_EQ(untouched.State, SearchLabelState::Deleted);

  auto fresh = repo->FindSearchLabelByRemoteId(ctx, "400");
  ASSERT_OK(fresh);
  EXPECT_EQ(fresh->Text, "Haus");
  EXPECT_EQ(fresh->Dirty, 0);
  // Three labels came in, but "tree" and "house" met existing rows, so only "Haus" adds one to the
  // two from the start.
  EXPECT_EQ(Labels(), 3);
}

TEST_F(RepoLabelsTest, AFailingBulkLabelStoresNoneOfTheList) {
  // The trigger refuses the middle one of three labels. "good" is already inserted by then, so a
  // count of 0 proves a rollback and not merely an early stop.
  MustExec(
      "CREATE TRIGGER refuse BEFORE INSERT ON search_label WHEN NEW.text = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'bad label'); END");
  Error err =
      repo->InsertSearchLabelsBulk(ctx, {{.Language = kEnglish, .LabelType = kOcr, .Text = "good", .RemoteID = "1"},
                                         {.Language = kEnglish, .LabelType = kOcr, .Text = "bad", .RemoteID = "2"},
                                         {.Language = kEnglish, .LabelType = kOcr, .Text = "after", .RemoteID = "3"}});
  EXPECT_THAT(err.Text(), HasSubstr("bad label"));
  EXPECT_EQ(Labels(), 0);
}

TEST_F(RepoLabelsTest, AMediumsLabelsAreStoredTogetherSkippingOnlyRefusedStatements) {
  const int64_t m = Medium();
  auto labels = [](std::vector<std::string> texts) {
    std::vector<MediumLabel> out;
    for (std::string& t : texts) out.push_back({.Language = kEnglish, .LabelType = kOcr, .Text = std::move(t),
                                                .AutocompleteOrder = 5, .Visible = true});
    return out;
  };
  // Counts only relations that are active and dirty, so a 1 proves both that the relation exists
  // and that it is waiting to be sent.
  auto related = [&](const std::string& text) {
    return Scalar<int64_t>(
        "SELECT count(*) FROM search_label_media r JOIN search_label l ON l.id = r.label_id "
        "WHERE r.media_id = ? AND l.text = ? AND r.state = 0 AND r.dirty = 1",
        m, text);
  };

  // A constraint violation skips its own statement only.
  MustExec(
      "CREATE TRIGGER refuse BEFORE INSERT ON search_label WHEN NEW.text = 'refused' "
      "BEGIN SELECT RAISE(ABORT, 'refused label'); END");
  // The refused label stands between two good ones, which shows that the loop went on after it and
  // that the earlier insert was not undone.
  ASSERT_OK(repo->InsertSearchLabelsForMedium(ctx, m, labels({"a", "refused", "c"})));
  EXPECT_EQ(related("a"), 1);
  EXPECT_EQ(related("c"), 1);
  EXPECT_EQ(Labels(), 2);
  // A medium that is gone: the labels stay, the relations are refused by the foreign key.
  ASSERT_OK(repo->InsertSearchLabelsForMedium(ctx, m + 1000, labels({"d"})));
  // The third label is "d", stored although its relation was refused. With "a" and "c" that makes
  // 3, the count the next part must leave unchanged.
  EXPECT_EQ(Labels(), 3);
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM search_label_media WHERE media_id = ?", m + 1000), 0);

  // Any other failure keeps nothing of the call.
  MustExec(
      "CREATE TRIGGER overflow BEFORE INSERT ON search_label WHEN NEW.text = 'broken' "
      "BEGIN SELECT abs(-9223372036854775807 - 1); END");
  // "e" and "f" are stored before "broken" fails, so the unchanged count shows they were rolled
  // back. The failure comes from abs() of the smallest 64-bit integer, whose positive value does
  // not fit.
  Error err = repo->InsertSearchLabelsForMedium(ctx, m, labels({"e", "f", "broken", "g"}));
  EXPECT_THAT(err.Text(), HasSubstr("integer overflow"));
  // This is what sends the error down the other branch: had it been a constraint error, the label
  // would have been skipped and the call would have succeeded.
  EXPECT_FALSE(IsConstraintError(err));
  EXPECT_EQ(Labels(), 3);
  EXPECT_EQ(related("e"), 0);

  EXPECT_OK(repo->InsertSearchLabelsForMedium(ctx, m, {}));
}

TEST_F(RepoLabelsTest, LookupsTellUnknownFromFailed) {
  int64_t id = Label(kEnglish, kOcr, "Stop");
  ASSERT_OK(repo->SetRemoteSearchLabelInfo(ctx, "55", id));

  auto unknown = repo->FindSearchLabelByRemoteId(ctx, "56");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(IsNoRowsError(unknown.error()));
  auto [cancelled, cancel] = WithCancel(ctx);
  cancel();
  // Id 55 exists, so only the cancelled context can be the cause. The error must not look like a
  // missing row.
  auto failed = repo->FindSearchLabelByRemoteId(cancelled, "55");
  ASSERT_FALSE(failed);
  EXPECT_FALSE(IsNoRowsError(failed.error()));

  auto exact = repo->FindSearchLabelExactMatch(ctx, kEnglish, kOcr, "Stop");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->ID, id);
  // The match is exact in case and in language: "stop" does not find "Stop", nor does asking for
  // German find the English label.
  EXPECT_EQ(repo->FindSearchLabelExactMatch(ctx, kEnglish, kOcr, "stop"), std::nullopt);
  EXPECT_EQ(repo->FindSearchLabelExactMatch(ctx, kGerman, kOcr, "Stop"), std::nullopt);
  // The label exists, yet the cancelled read gives the same nullopt as no match, since this lookup
  // hands back no error.
  EXPECT_EQ(repo->FindSearchLabelExactMatch(cancelled, kEnglish, kOcr, "Stop"), std::nullopt);
}

TEST_F(RepoLabelsTest, RemoteInfoNeedsExactlyOneRow) {
  // The table has no label yet, so the update matches 0 rows and the count check has to report it.
  Error err = repo->SetRemoteSearchLabelInfo(ctx, "9", 12345);
  EXPECT_EQ(err.Text(), "expected 1 row got 0 when updating remote search label info");

  int64_t id = Label(kEnglish, kOcr, "x");
  // Marked for deletion first, to show that setting the service id makes the label active again as
  // well as clean.
  ASSERT_OK(repo->MarkSearchLabelForDeletion(ctx, id));
  ASSERT_OK(repo->SetRemoteSearchLabelInfo(ctx, "9", id));
  SearchLabel l = StoredLabel(id);
  EXPECT_EQ(l.RemoteID, "9");
  EXPECT_EQ(l.Dirty, 0);
  EXPECT_EQ(l.State, SearchLabelState::Active);
}

TEST_F(RepoLabelsTest, IdListsRunInOneTransaction) {
  int64_t a = Label(kEnglish, kOcr, "a"), b = Label(kEnglish, kOcr, "b"), c = Label(kEnglish, kOcr, "c");

  // Empty lists take no lock (they answer inside a writer's callback) and change nothing.
  ASSERT_OK(repo->Write(kRepoLockKey, [&](Db&) -> Error {
    if (Error e = repo->SetSearchLabelsClean(ctx, {})) return e;
    if (Error e = repo->DeleteSearchLabels(ctx, {})) return e;
    if (Error e = repo->InsertSearchLabelsBulk(ctx, {})) return e;
    if (Error e = repo->InsertSearchLabelMediaBulk(ctx, {})) return e;
    return repo->DeleteSearchLabelMediaBulk(ctx, {});
  }));
  // New labels start dirty, so all three still count. The rollback check below compares against
  // this same 3.
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM search_label WHERE dirty = 1"), 3);

  // Only the middle id is blocked. Label a has been cleaned by the time b fails, so a dirty count
  // of 3 shows that a was restored.
  MustExec("CREATE TRIGGER refuse BEFORE UPDATE ON search_label WHEN OLD.id = " + std::to_string(b) +
           " BEGIN SELECT RAISE(ABORT, 'stuck'); END");
  Error err = repo->SetSearchLabelsClean(ctx, {a, b, c});
  EXPECT_EQ(err.Text(), "error setting search label " + std::to_string(b) + " clean: stuck");
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM search_label WHERE dirty = 1"), 3) << "rolled back";
  MustExec("DROP TRIGGER refuse");
  ASSERT_OK(repo->SetSearchLabelsClean(ctx, {a, c}));
  EXPECT_EQ(StoredLabel(a).Dirty, 0);
  EXPECT_EQ(StoredLabel(b).Dirty, 1);
  EXPECT_EQ(StoredLabel(c).Dirty, 0);

  // A label with a relation cannot be deleted: the whole list stays.
  int64_t m = Medium();
  ASSERT_OK(repo->InsertSearchLabelMedia(ctx, b, m));
  // Here a goes before b is refused, so three remaining labels mean that the deletion of a was
  // undone too.
  err = repo->DeleteSearchLabels(ctx, {a, b, c});
  EXPECT_TRUE(err.Text().starts_with("error deleting search label " + std::to_string(b) + ": ")) << err.Text();
  EXPECT_TRUE(IsConstraintError(err));
  EXPECT_EQ(Labels(), 3);
  auto has = repo->SearchLabelHasMedia(ctx, b);
  ASSERT_OK(has);
  EXPECT_TRUE(*has);
  ASSERT_OK(repo->DeleteSearchLabels(ctx, {a, c}));
  EXPECT_EQ(Labels(), 1);
  // Label a no longer exists at this point: asking about it gives false rather than an error.
  has = repo->SearchLabelHasMedia(ctx, a);
  ASSERT_OK(has);
  EXPECT_FALSE(*has);
}

TEST_F(RepoLabelsTest, ResettingALabelTypeNeedsItsRelationsGone) {
  int64_t ocr = Label(kEnglish, kOcr, "exit");
  int64_t keep = Label(kEnglish, kClassification, "cat");
  int64_t m = Medium();
  ASSERT_OK(repo->InsertSearchLabelMedia(ctx, ocr, m));
  ASSERT_OK(repo->InsertSearchLabelMedia(ctx, keep, m));
  // Withdrawing the relation does not help: the constraint looks at whether the row exists and not
  // at its state, so the reset below still fails.
  MustExec("UPDATE search_label_media SET state = 1 WHERE label_id = ?", ocr);

  Error err = repo->ResetIndexForLabelType(ctx, kOcr);
  EXPECT_TRUE(IsConstraintError(err)) << err.Text();
  EXPECT_EQ(Labels(), 2);

  ASSERT_OK(repo->DeleteMediaRelationsForLabelType(ctx, kOcr));
  ASSERT_OK(repo->ResetIndexForLabelType(ctx, kOcr));
  EXPECT_EQ(Labels(), 1);
  // The relation of the other type is still active and dirty, so neither call reached beyond its
  // own label type.
  EXPECT_EQ(Relation(keep, m), std::make_pair(int64_t(0), int64_t(1)));
}

// ---- relations ----

TEST_F(RepoLabelsTest, TheBulkInsertLeavesAWithdrawnRelationWithdrawnWhileALocalInsertRevivesIt) {
  int64_t l = Label(kEnglish, kClassification, "beach");
  int64_t m1 = Medium(), m2 = Medium();
  ASSERT_OK(repo->InsertSearchLabelMediaRemote(ctx, l, m1));
  EXPECT_EQ(Relation(l, m1), std::make_pair(int64_t(0), int64_t(0)));
  // Withdrawn and not yet sent: the state in which a list from the service must not bring the
  // relation back.
  MustExec("UPDATE search_label_media SET state = 1, dirty = 1 WHERE label_id = ? AND media_id = ?", l, m1);

  ASSERT_OK(repo->InsertSearchLabelMediaBulk(ctx, {{.LabelId = l, .MediaId = m1}, {.LabelId = l, .MediaId = m2}}));
  EXPECT_EQ(Relation(l, m1), std::make_pair(int64_t(1), int64_t(1))) << "withdrawn stays withdrawn";
  EXPECT_EQ(Relation(l, m2), std::make_pair(int64_t(0), int64_t(0))) << "new: active and clean";

  ASSERT_OK(repo->InsertSearchLabelMedia(ctx, l, m1));
  // A local insert makes the withdrawn relation active and leaves it dirty, so (1, 1) becomes (0,
  // 1).
  EXPECT_EQ(Relation(l, m1), std::make_pair(int64_t(0), int64_t(1)));
  ASSERT_OK(repo->InsertSearchLabelMedia(ctx, l, m2));
  // The insert passes Dirty = 1, but the relation is already active, so its clean flag is not
  // touched.
  EXPECT_EQ(Relation(l, m2), std::make_pair(int64_t(0), int64_t(0))) << "an active relation stays as it is";

  // A single insert returns the foreign key error to its caller. The bulk insert logs the same
  // failure and reports success.
  Error err = repo->InsertSearchLabelMedia(ctx, l, m2 + 1000);
  EXPECT_TRUE(IsConstraintError(err)) << err.Text();

  ASSERT_OK(repo->RemoveSearchLabelForMedia(ctx, m1, l));
  // Removing deletes the row outright and does not turn it into a withdrawn one, hence (-1, -1).
  EXPECT_EQ(Relation(l, m1), std::make_pair(int64_t(-1), int64_t(-1)));
}

TEST_F(RepoLabelsTest, AFailingBulkRelationIsLoggedAndTheOthersAreStored) {
  int64_t l = Label(kEnglish, kClassification, "beach");
  int64_t m1 = Medium(), m2 = Medium();
  // No medium has this id, so the foreign key refuses its relation. It sits in the middle of the
  // list to show that the one after it is still stored.
  const int64_t missing = m2 + 1000;
  // Cleared so that lines from the setup cannot count; ElementsAre below accepts exactly one error
  // line.
  log.writer->Clear();
  ASSERT_OK(repo->InsertSearchLabelMediaBulk(
      ctx, {{.LabelId = l, .MediaId = m1}, {.LabelId = l, .MediaId = missing}, {.LabelId = l, .MediaId = m2}}));
  EXPECT_EQ(Relation(l, m1).first, 0);
  EXPECT_EQ(Relation(l, m2).first, 0);
  EXPECT_EQ(Relation(l, missing).first, -1);
  EXPECT_THAT(
      LogLinesWith("level=ERROR"),
      ElementsAre(HasSubstr("msg=\"error inserting search label media\" labelId=" + std::to_string(l) +
                            " mediaId=" + std::to_string(missing) + " error=\"FOREIGN KEY constraint failed\"")));

  MustExec("CREATE TRIGGER refuse BEFORE DELETE ON search_label_media WHEN OLD.media_id = " + std::to_string(m1) +
           " BEGIN SELECT RAISE(ABORT, 'kept'); END");
  log.writer->Clear();
  // Two of the three leave their rows as they were, for different reasons: m1 is refused by the
  // trigger, while the missing one has no row to remove. Only the first counts as an error.
  ASSERT_OK(repo->DeleteSearchLabelMediaBulk(
      ctx, {{.LabelId = l, .MediaId = m1}, {.LabelId = l, .MediaId = missing}, {.LabelId = l, .MediaId = m2}}));
  EXPECT_EQ(Relation(l, m1).first, 0);
  EXPECT_EQ(Relation(l, m2).first, -1);
  // The text is written without quotes here because it has no spaces, unlike the foreign key
  // message above.
  EXPECT_THAT(LogLinesWith("level=ERROR"),
              ElementsAre(HasSubstr("msg=\"error removing search label media\" labelId=" + std::to_string(l) +
                                    " mediaId=" + std::to_string(m1) + " error=kept")));
}

// ---- reads and searches ----

TEST_F(RepoLabelsTest, LabelReadsTakeTheLanguageOrEveryLanguage) {
  int64_t m = Medium();
  int64_t en = Label(kEnglish, kClassification, "sunset");
  int64_t all = Label(kEvery, kDate, "2023");
  int64_t de = Label(kGerman, kClassification, "Sonnenuntergang");
  int64_t hidden = Label(kEnglish, kClassification, "sunrise", false);
  int64_t placeholder = Label(kEnglish, kOcr, "");
  // Every label is related to the same medium, so the differences between the lists below come
  // from the labels alone.
  for (int64_t l : {en, all, de, hidden, placeholder}) ASSERT_OK(repo->InsertSearchLabelMedia(ctx, l, m));

  // The read by language leaves out the hidden label and the placeholder, and adds the one kept
  // for every language. GetAllSearchLabelsForMedia returns all five.
  EXPECT_THAT(LabelIds(repo->GetSearchLabelsForMedia(ctx, m, kEnglish)), UnorderedElementsAre(en, all));
  EXPECT_THAT(LabelIds(repo->GetSearchLabelsForMedia(ctx, m, kGerman)), UnorderedElementsAre(de, all));
  EXPECT_THAT(LabelIds(repo->GetAllSearchLabelsForMedia(ctx, m)),
              UnorderedElementsAre(en, all, de, hidden, placeholder));
  // Searching by text includes the hidden "sunrise". The German "Sonnenuntergang" is left out by
  // its language.
  EXPECT_THAT(LabelIds(repo->GetSearchLabelWhereLike(ctx, kEnglish, "sun")), UnorderedElementsAre(en, hidden));
  EXPECT_THAT(LabelIds(repo->GetSearchLabelWhereLike(ctx, kGerman, "20")), ElementsAre(all));
  EXPECT_THAT(LabelIds(repo->GetYearSearchLabels(ctx, 5)), ElementsAre(all));

  // The upload lists leave dates out.
  EXPECT_THAT(LabelIds(repo->GetNewLocalSearchLabels(ctx)), UnorderedElementsAre(en, de, hidden, placeholder));
  ASSERT_OK(repo->SetRemoteSearchLabelInfo(ctx, "1", en));
  ASSERT_OK(repo->SetRemoteSearchLabelInfo(ctx, "2", all));
  // The first two labels became clean with their service ids. The other three are dirty but have
  // no service id, so they count as new and not as modified.
  EXPECT_THAT(LabelIds(repo->GetLocallyModifiedSearchLabels(ctx)), IsEmpty());
  ASSERT_OK(repo->UpdateSearchLabel(ctx, {.ID = en,
                                          .Language = kEnglish,
                                          .LabelType = kClassification,
                                          .Text = "sunsets",
                                          .AutocompleteOrder = 2,
                                          .Visible = true}));
  // The year label now has a change too, but it is a date, so only the edited label is listed.
  ASSERT_OK(repo->MarkSearchLabelForDeletion(ctx, all));
  EXPECT_THAT(LabelIds(repo->GetLocallyModifiedSearchLabels(ctx)), ElementsAre(en));
  EXPECT_EQ(StoredLabel(en).Text, "sunsets");
}

TEST_F(RepoLabelsTest, SearchesReturnVisibleMediaOnceNewestFirst) {
  // The media are not created in order of time, so the expected list newer, trashed, older cannot
  // come from sorting by id.
  int64_t older = Medium({.ts = 1'600'000'000});
  int64_t newer = Medium({.ts = 1'700'000'000});
  int64_t trashed = Medium({.state = 2, .ts = 1'650'000'000});
  int64_t hidden = Medium({.hidden = true});
  int64_t tombstone = Medium({.state = 3});
  // This one has the latest time and would come first if its withdrawn relations were followed.
  int64_t withdrawn = Medium({.ts = 1'800'000'000});
  int64_t dog = Label(kEnglish, kClassification, "dog");
  // "hotdog" contains "dog" as well, so each medium matches through two labels. The searches must
  // still list it once.
  int64_t dogs = Label(kGerman, kClassification, "hotdog");
  for (int64_t m : {older, newer, trashed, hidden, tombstone, withdrawn}) {
    ASSERT_OK(repo->InsertSearchLabelMedia(ctx, dog, m));
    ASSERT_OK(repo->InsertSearchLabelMedia(ctx, dogs, m));
  }
  MustExec("UPDATE search_label_media SET state = 1 WHERE media_id = ?", withdrawn);

  const std::vector<int64_t> expected = {newer, trashed, older};
  // The capitals show that this search ignores case, unlike FindSearchLabelExactMatch.
  EXPECT_EQ(Ids(repo->SearchMediaWhereLabelLike(ctx, "DOG")), expected);
  EXPECT_EQ(Ids(repo->SearchMediaWhereLabel(ctx, dog)), expected);
  EXPECT_EQ(Ids(repo->SearchMediaWhereTypeAndLabelStartsWith(ctx, kClassification, "do")), expected);
  // The same prefix with another label type finds nothing, so the type is checked as well as the
  // text.
  EXPECT_THAT(Ids(repo->SearchMediaWhereTypeAndLabelStartsWith(ctx, kOcr, "do")), IsEmpty());
}

TEST_F(RepoLabelsTest, TheIndexersWorkListDropsIndexedMedia) {
  int64_t m = Medium();
  int64_t noMeta = Medium({.withMeta = false});
  int64_t shared = Medium({.fromShare = true});
  int64_t tombstone = Medium({.state = 3});
  int64_t placeholder = Label(kEvery, kOcr, "");
  int64_t other = Label(kEnglish, kClassification, "dog");

  // Only m qualifies; the other three media each fail one condition and stay out of the list
  // throughout the test.
  EXPECT_THAT(Ids(repo->GetNotIndexedMediaItems(ctx, kOcr)), ElementsAre(m));
  ASSERT_OK(repo->InsertSearchLabelMedia(ctx, other, m));
  EXPECT_THAT(Ids(repo->GetNotIndexedMediaItems(ctx, kOcr)), ElementsAre(m)) << "another type does not count";
  // A relation to one label of the asked type, here the placeholder, is enough to count the medium
  // as indexed.
  ASSERT_OK(repo->InsertSearchLabelMedia(ctx, placeholder, m));
  EXPECT_THAT(Ids(repo->GetNotIndexedMediaItems(ctx, kOcr)), IsEmpty());
  // A withdrawn relation no longer counts, so the medium returns to the work list.
  MustExec("UPDATE search_label_media SET state = 1 WHERE label_id = ?", placeholder);
  EXPECT_THAT(Ids(repo->GetNotIndexedMediaItems(ctx, kOcr)), ElementsAre(m));
  (void)noMeta, (void)shared, (void)tombstone;  // never listed: no metadata, a share's, deleted
}

// ---- changes still to reach the service ----

TEST_F(RepoLabelsTest, PendingLabelMediaAreListedOnce) {
  int64_t m1 = Medium(), m2 = Medium(), m3 = Medium();
  int64_t a = Label(kEnglish, kClassification, "a"), b = Label(kEnglish, kOcr, "b");
  int64_t date = Label(kEvery, kDate, "2024");
  // m1 gets two dirty relations of different types and must be listed once. m2 has only a clean
  // relation and m3 only one to a date, so neither is pending.
  ASSERT_OK(repo->InsertSearchLabelMedia(ctx, a, m1));
  ASSERT_OK(repo->InsertSearchLabelMedia(ctx, b, m1));
  ASSERT_OK(repo->InsertSearchLabelMediaRemote(ctx, a, m2));
  ASSERT_OK(repo->InsertSearchLabelMedia(ctx, date, m3));
  auto pending = repo->GetPendingSearchTagMedia(ctx);
  ASSERT_OK(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].ID, m1);
  ASSERT_TRUE((*pending)[0].MetaData);
  EXPECT_EQ((*pending)[0].MetaData->size(), 2u);
}

TEST_F(RepoLabelsTest, PendingFaceVectorsNameTheirMediaAndClusters) {
  int64_t m1 = Medium(), m2 = Medium(), m3 = Medium();
  // Faces 1 and 2 make m1 pending and face 5 does so for m3. The only face of m2 has model 0, so
  // m2 is not listed although that face is dirty.
  Face(1, m1, 1, 0, true, 0.5f);
  Face(2, m1, 1, 7, true, 1.5f);
  Face(3, m1, 1, 9, false);  // clean
  Face(4, m2, 0, 0, true);   // not computed
  Face(5, m3, 2, 3, true);

  auto media = repo->GetPendingFaceEmbeddingMedia(ctx);
  ASSERT_OK(media);
  std::vector<int64_t> ids;
  for (const auto& row : *media) ids.push_back(row.ID);
  EXPECT_THAT(ids, UnorderedElementsAre(m1, m3));

  auto faces = repo->GetPendingFaceEmbeddingsForMedia(ctx, m1);
  ASSERT_OK(faces);
  // Face 3 belongs to the same medium but is clean, which leaves faces 1 and 2.
  ASSERT_EQ(faces->size(), 2u);
  // Keyed by id, so the checks do not depend on the order in which the faces come back.
  std::map<int64_t, FaceEmbedding> byId;
  for (FaceEmbedding& f : *faces) byId[f.ID] = f;
  EXPECT_EQ(byId[1].ClusterID, std::nullopt) << "cluster 0 is none";
  EXPECT_EQ(byId[2].ClusterID, 7);
  // True because the Face helper marks cluster 7 as core; face 1 has no cluster and is not.
  EXPECT_TRUE(byId[2].IsCore);
  EXPECT_FALSE(byId[1].IsCore);
  ASSERT_EQ(byId[2].Embedding.size(), 128u);
  EXPECT_EQ(byId[2].Embedding[0], 1.5f);
  EXPECT_EQ(byId[2].Embedding[127], -2.25f);
  EXPECT_EQ(byId[2].MediaID, m1);
  EXPECT_EQ(byId[2].Model, 1);
  EXPECT_EQ(byId[2].Representation, "thumb");
  // Compared as floats because 0.1 and 0.4 have no exact binary form and may be rounded on the way
  // through the table.
  EXPECT_FLOAT_EQ(byId[2].MinX, 0.1);
  EXPECT_FLOAT_EQ(byId[2].Height, 0.4);

  auto [cancelled, cancel] = WithCancel(ctx);
  cancel();
  auto failed = repo->GetPendingFaceEmbeddingsForMedia(cancelled, m1);
  ASSERT_FALSE(failed);
  // Only the start is checked: the wrapping must name the step and the medium, while the rest is
  // the text of the underlying error.
  EXPECT_TRUE(
      failed.error().Text().starts_with("error getting pending face embeddings for media " + std::to_string(m1) + ": "))
      << failed.error().Text();
  auto failedMedia = repo->GetPendingFaceEmbeddingMedia(cancelled);
  ASSERT_FALSE(failedMedia);
  EXPECT_TRUE(failedMedia.error().Text().starts_with("error getting pending face embedding media: "));
}

}  // namespace
}  // namespace orvanta::db
