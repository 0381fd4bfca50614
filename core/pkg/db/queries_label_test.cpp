// Search labels and their memberships against the migrated library: the merging insert, the
// language filter, text matches with the searched text bound as a parameter, the sync lists,
// re-indexing by marking, and the media searches.
#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "db/queries_label.h"
#include "db/statement_testing.h"
#include "utils/error_testing.h"

namespace orvanta::db {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// Values of label_type. The type is more than a filter: kDate labels are expected to stay out of
// the sync lists and of the pending memberships.
constexpr int64_t kDate = 0, kLocation = 1, kOcr = 2, kClassification = 3, kPerson = 4;

// Helpers shared by the tests. Label and Tag write through the statements under test, while
// StoredLabel and Membership read back with SQL of their own, so a check of a stored row does not
// lean on another label query.
class LabelTest : public statement_testing::StatementTest {
 protected:
  // Returns the row as the insert reported it, which after a merge is the existing row with its
  // old id. The default language 0 is the one that the language filters let through for other
  // languages too. A failed insert is recorded and gives an empty label, so the test runs on.
  SearchLabel Label(int64_t type, const std::string& text, int64_t order = 1, bool visible = true,
                    int64_t language = 0) {
    auto l = InsertSearchLabel(
        q(), ctx,
        {.Language = language, .LabelType = type, .Text = text, .AutocompleteOrder = order, .Visible = visible});
    EXPECT_OK(l);
    return l.value_or(SearchLabel{});
  }
  // Selects by id alone, so labels that are hidden or marked as deleted are found as well.
  SearchLabel StoredLabel(int64_t id) {
    SearchLabel l;
    Error err = Library()
                    .QueryRowContext(ctx,
                                     "SELECT id, language, label_type, text, autocomplete_order, dirty, state, "
                                     "remote_id, visible FROM search_label WHERE id = ?",
                                     id)
                    .Scan(l);
    EXPECT_OK(err);
    return l;
  }
  // Dirty defaults to 1, a membership still to be synced; tests that watch a statement set the
  // mark pass 0 instead.
  void Tag(int64_t media, int64_t label, int64_t dirty = 1) {
    Error err = InsertMediaSearchTag(q(), ctx, {.MediaID = media, .LabelID = label, .Dirty = dirty});
    // A failed assertion in a helper leaves the helper only; the calling test goes on.
    ASSERT_OK(err);
  }
  // Finds the membership in whatever state it is. A pair that has no row fails the expectation, so
  // this cannot be used to check that a membership is gone; the tests count rows for that.
  SearchLabelMedium Membership(int64_t media, int64_t label) {
    SearchLabelMedium m;
    Error err = Library()
                    .QueryRowContext(ctx,
                                     "SELECT media_id, label_id, dirty, state FROM search_label_media "
                                     "WHERE media_id = ? AND label_id = ?",
                                     media, label)
                    .Scan(m);
    EXPECT_OK(err);
    return m;
  }
  // A media row; `ts` in minutes of the fixed day, or none.
  int64_t Item(int64_t state = 1, std::optional<int> minute = 0, int64_t hidden = 0, bool fromShare = false,
               bool metadata = true) {
    Medium m;
    m.State = MediaState(state);
    m.Hidden = hidden;
    m.FromShare = fromShare;
    // Without a minute the time stays unset, which MediaSearches needs to check where undated
    // items sort.
    if (minute) m.Ts = At(*minute);
    // PendingMembershipsForTheMetadataSync expects these same two bytes back, so change both
    // places together.
    if (metadata) m.MetaData = Bytes{0x08, 0x01};
    return Seed(m);
  }
  // Keeps the order of the rows, so that callers can check the sorting of a query as well as its
  // content.
  static std::vector<std::string> Texts(const std::vector<SearchLabel>& labels) {
    std::vector<std::string> out;
    for (const SearchLabel& l : labels) out.push_back(l.Text);
    return out;
  }
};

// ---- Labels ----

TEST_F(LabelTest, InsertMergesIntoTheSameTerm) {
  // Starts out invisible so that the steps below can show the flag being switched on.
  SearchLabel first = Label(kLocation, "Berlin", 5, /*visible=*/false);
  EXPECT_EQ(first.ID, 1);
  EXPECT_EQ(first.Dirty, 1);
  EXPECT_EQ(first.State, SearchLabelState::Active);
  EXPECT_FALSE(first.RemoteID);
  EXPECT_FALSE(first.Visible);
  EXPECT_EQ(first.AutocompleteOrder, 5);

  // Same term: the same row with the new order; visible once either insert says so.
  struct Step {
    int64_t order;
    bool visible;
    bool wantVisible;
  };
  // Visibility is the OR of the stored and the new value: false with false stays false, then true
  // turns it on, and the last false does not turn it off. The order simply follows the latest
  // insert: 7, 3, 9.
  for (const Step& s : {Step{7, false, false}, Step{3, true, true}, Step{9, false, true}}) {
    SearchLabel again = Label(kLocation, "Berlin", s.order, s.visible);
    EXPECT_EQ(again.ID, first.ID);
    EXPECT_EQ(again.AutocompleteOrder, s.order);
    EXPECT_EQ(again.Visible, s.wantVisible) << s.order;
  }

  // Another language, another type or another letter case is another term.
  EXPECT_NE(Label(kLocation, "Berlin", 1, true, /*language=*/1).ID, first.ID);
  EXPECT_NE(Label(kClassification, "Berlin").ID, first.ID);
  EXPECT_NE(Label(kLocation, "berlin").ID, first.ID);
  // The first row and its three variants; the repeated inserts in the loop added no row.
  EXPECT_EQ(Number("SELECT COUNT(*) FROM search_label"), 4);
}

// Inserting a term again must not undo what the sync has recorded: a synced label stays clean with
// its remote id, and a deleted label stays deleted.
TEST_F(LabelTest, MergeKeepsSyncMarks) {
  SearchLabel synced = Label(kLocation, "Synced");
  auto n = SetRemoteSearchLabelInfo(q(), ctx, {.RemoteID = "700", .ID = synced.ID});
  ASSERT_OK(n);
  SearchLabel deleted = Label(kLocation, "Deleted");
  // An Error is true when it holds a failure, while a Result is true when it holds a value.
  // ASSERT_FALSE on a statement that returns an Error and ASSERT_TRUE on one that returns a Result
  // therefore both mean success.
  ASSERT_FALSE(MarkSearchLabelForDeletion(q(), ctx, deleted.ID));
  // Marking for deletion leaves the label dirty; clearing that here lets the check of d.Dirty
  // below show that the merge does not set it again.
  ASSERT_FALSE(SetSearchLabelClean(q(), ctx, deleted.ID));

  // The new autocomplete order is stored, yet the label is not marked dirty for it.
  SearchLabel s = Label(kLocation, "Synced", 8);
  EXPECT_EQ(s.Dirty, 0);
  EXPECT_EQ(s.RemoteID, "700");
  EXPECT_EQ(s.AutocompleteOrder, 8);
  // The merge returns the deleted row instead of reviving it. Memberships behave differently:
  // inserting a deleted one makes it active again.
  SearchLabel d = Label(kLocation, "Deleted");
  EXPECT_EQ(d.ID, deleted.ID);
  EXPECT_EQ(d.State, SearchLabelState::Deleted);
  EXPECT_EQ(d.Dirty, 0);
}

TEST_F(LabelTest, Lookups) {
  SearchLabel berlin = Label(kLocation, "Berlin", 1, true, 1);
  ASSERT_TRUE(SetRemoteSearchLabelInfo(q(), ctx, {.RemoteID = "700", .ID = berlin.ID}));

  auto exact = FindSearchLabelExactMatch(q(), ctx, {.Language = 1, .Text = "Berlin", .LabelType = kLocation});
  ASSERT_OK(exact);
  EXPECT_EQ(exact->ID, berlin.ID);
  auto byRemote = FindSearchLabelByRemoteId(q(), ctx, "700");
  ASSERT_OK(byRemote);
  EXPECT_EQ(byRemote->ID, berlin.ID);

  Label(kLocation, "Local only");  // no remote id: NULL never matches an absent one
  // The exact matches each differ from the stored label in one part: letter case, language, then
  // type. Asking for language 0 does not find a label of language 1.
  for (auto r : {FindSearchLabelExactMatch(q(), ctx, {.Language = 1, .Text = "berlin", .LabelType = kLocation}),
                 FindSearchLabelExactMatch(q(), ctx, {.Language = 0, .Text = "Berlin", .LabelType = kLocation}),
                 FindSearchLabelExactMatch(q(), ctx, {.Language = 1, .Text = "Berlin", .LabelType = kOcr}),
                 FindSearchLabelByRemoteId(q(), ctx, "701"), FindSearchLabelByRemoteId(q(), ctx, std::nullopt)}) {
    ASSERT_FALSE(r);
    // A missing row comes back as a no-rows error and not as an empty label, so a caller has to
    // test for it to tell absence from a failed query.
    EXPECT_TRUE(IsNoRowsError(r.error())) << r.error().Text();
  }
}

TEST_F(LabelTest, UpdateAndLifecycle) {
  SearchLabel a = Label(kLocation, "A", 1, false);
  SearchLabel b = Label(kLocation, "B");
  // Inserted labels start dirty. Storing a remote id clears the mark, so the Dirty of 1 checked
  // after the update must come from the update itself.
  ASSERT_TRUE(SetRemoteSearchLabelInfo(q(), ctx, {.RemoteID = "1", .ID = a.ID}));

  ASSERT_FALSE(UpdateSearchLabel(
      q(), ctx, {.Language = 2, .LabelType = kOcr, .Text = "A2", .AutocompleteOrder = 4, .Visible = true, .ID = a.ID}));
  SearchLabel got = StoredLabel(a.ID);
  EXPECT_EQ(got.Language, 2);
  EXPECT_EQ(got.LabelType, kOcr);
  EXPECT_EQ(got.Text, "A2");
  EXPECT_EQ(got.AutocompleteOrder, 4);
  EXPECT_TRUE(got.Visible);
  EXPECT_EQ(got.Dirty, 1);
  EXPECT_EQ(got.RemoteID, "1");

  // Taking another row's term fails and changes nothing.
  Error clash = UpdateSearchLabel(q(), ctx, {.Language = 0, .LabelType = kLocation, .Text = "B", .ID = a.ID});
  // Language, type and text together are unique. An insert that meets an existing term merges into
  // it, but an update that would do so is refused.
  EXPECT_EQ(SqliteCode(clash), SQLITE_CONSTRAINT_UNIQUE) << clash.Text();
  EXPECT_EQ(StoredLabel(a.ID).Text, "A2");

  ASSERT_FALSE(MarkSearchLabelForDeletion(q(), ctx, b.ID));
  got = StoredLabel(b.ID);
  EXPECT_EQ(got.State, SearchLabelState::Deleted);
  EXPECT_EQ(got.Dirty, 1);
  // Storing a remote id also makes a label marked for deletion active again and clears its dirty
  // mark. The result is the number of rows changed.
  auto n = SetRemoteSearchLabelInfo(q(), ctx, {.RemoteID = "2", .ID = b.ID});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  got = StoredLabel(b.ID);
  EXPECT_EQ(got.State, SearchLabelState::Active);
  EXPECT_EQ(got.Dirty, 0);
  EXPECT_EQ(got.RemoteID, "2");

  // An unknown id is no error; only the count of 0 tells that nothing was stored.
  n = SetRemoteSearchLabelInfo(q(), ctx, {.RemoteID = "3", .ID = 99});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
}

TEST_F(LabelTest, LanguageFilterAndVisibility) {
  Label(kLocation, "every", 1, true, 0);
  Label(kLocation, "english", 1, true, 1);
  Label(kLocation, "german", 1, true, 2);
  // This label and the deleted one below have language 1, so the case for language 1 fails if
  // either the visibility or the state test is lost.
  Label(kLocation, "hidden", 1, false, 1);
  SearchLabel gone = Label(kLocation, "gone", 1, true, 1);
  ASSERT_FALSE(MarkSearchLabelForDeletion(q(), ctx, gone.ID));

  struct Case {
    int64_t language;
    std::vector<std::string> want;
  };
  // A language brings its own labels plus those of language 0. Asking for 0 gives the labels of
  // language 0 alone, not those of every language.
  for (const Case& c : {Case{1, {"every", "english"}}, Case{2, {"every", "german"}}, Case{0, {"every"}}}) {
    auto got = GetSearchLabels(q(), ctx, c.language);
    ASSERT_OK(got);
    EXPECT_THAT(Texts(*got), UnorderedElementsAreArray(c.want)) << c.language;
  }
}

TEST_F(LabelTest, LikeMatchesTheBoundTextAnywhere) {
  Label(kLocation, "Berlin", 3, true, 1);
  Label(kLocation, "Übersee", 2, false, 0);  // visibility is not tested
  Label(kOcr, "Oktober", 1, true, 1);
  Label(kLocation, "Bern", 4, true, 2);        // another language
  Label(kOcr, "", 99999, true, 0);             // placeholder
  Label(kOcr, "100% sure", 5, true, 0);
  Label(kOcr, "a_b", 6, true, 0);
  // With order 0 this label would head the results for the empty text and for "ber" if deleted
  // labels were let through.
  SearchLabel gone = Label(kLocation, "Berlingo", 0, true, 1);
  ASSERT_FALSE(MarkSearchLabelForDeletion(q(), ctx, gone.ID));

  struct Case {
    std::string text;
    std::vector<std::string> want;  // by autocomplete order
  };
  // The empty text matches each label of language 1 or 0 that is not deleted, the placeholder
  // included, and so shows the full sorting: orders 1, 2, 3, 5, 6 and 99999. The "Bern" label has
  // order 4 but is missing because its language is 2.
  const std::vector<Case> cases = {
      {"", {"Oktober", "Übersee", "Berlin", "100% sure", "a_b", ""}},
      {"ber", {"Oktober", "Übersee", "Berlin"}},  // start, middle, end; ASCII case folded
      {"BERLIN", {"Berlin"}},
      {"ü", {}},                                       // non-ASCII letters keep their case
      {"Ü", {"Übersee"}},
      {"B_rlin", {"Berlin"}},                          // "_" is a wildcard
      {"0%s", {"100% sure"}},                          // so is "%"
      {"x') OR 1=1 --", {}},                           // bound, never part of the SQL
      {"' OR '1'='1", {}},
  };
  for (const Case& c : cases) {
    // The text is passed without wildcards of its own; the statement adds those that let "ber"
    // match inside "Oktober".
    auto got = GetSearchLabelsLike(q(), ctx, {.Language = 1, .Concat = c.text});
    ASSERT_OK(got) << c.text;
    EXPECT_THAT(Texts(*got), ElementsAreArray(c.want)) << c.text;
  }
}

TEST_F(LabelTest, AutocompleteAndYears) {
  Label(kClassification, "", 99999, false, 0);
  Label(kClassification, "dog", 2, false, 1);
  SearchLabel cat = Label(kClassification, "cat", 1, true, 0);
  ASSERT_FALSE(MarkSearchLabelForDeletion(q(), ctx, cat.ID));
  Label(kClassification, "Hund", 0, true, 2);
  Label(kLocation, "Paris", 0, true, 1);

  // Neither visibility nor state is tested here: "dog" is hidden and "cat" is marked as deleted,
  // yet both are returned. "Hund" and "Paris" have order 0 and would come first if the language or
  // the type were ignored.
  auto got = GetAutoCompleteForCategory(q(), ctx, {.LabelType = kClassification, .Language = 1, .Limit = 5});
  ASSERT_OK(got);
  EXPECT_THAT(Texts(*got), ElementsAre("cat", "dog", ""));
  // The placeholder's order of 99999 puts it last, so a limit cuts it off before real labels.
  got = GetAutoCompleteForCategory(q(), ctx, {.LabelType = kClassification, .Language = 1, .Limit = 2});
  ASSERT_TRUE(got);
  EXPECT_THAT(Texts(*got), ElementsAre("cat", "dog"));

  // Three of these are exactly four digits. The others are too short, too long, contain a letter
  // or have text around the year.
  for (const char* text : {"2019", "2024", "1999", "202", "20245", "20a4", "March 2024"}) Label(kDate, text);
  // Being the highest year, it would lead the list if hidden labels counted; the same goes for
  // 2025 below, which has another type.
  Label(kDate, "2030", 1, /*visible=*/false);
  Label(kLocation, "2025");
  auto years = GetYearSearchLabels(q(), ctx, 10);
  ASSERT_OK(years);
  EXPECT_THAT(Texts(*years), ElementsAre("2024", "2019", "1999"));
  // The limit applies after sorting, so the newest year is kept although 2019 was inserted before
  // it.
  years = GetYearSearchLabels(q(), ctx, 1);
  ASSERT_TRUE(years);
  EXPECT_THAT(Texts(*years), ElementsAre("2024"));
}

TEST_F(LabelTest, SyncListsLeaveOutDates) {
  Label(kDate, "2024");
  Label(kLocation, "New");
  SearchLabel synced = Label(kLocation, "Synced");
  SearchLabel changed = Label(kPerson, "Changed");
  SearchLabel syncedDate = Label(kDate, "2023");
  // Storing the remote ids leaves these three clean, so what counts as modified below comes from
  // the deletion marks alone.
  for (const SearchLabel& l : {synced, changed, syncedDate}) {
    ASSERT_TRUE(SetRemoteSearchLabelInfo(q(), ctx, {.RemoteID = std::to_string(100 + l.ID), .ID = l.ID}));
  }
  ASSERT_FALSE(MarkSearchLabelForDeletion(q(), ctx, changed.ID));
  ASSERT_FALSE(MarkSearchLabelForDeletion(q(), ctx, syncedDate.ID));

  auto fresh = GetNewLocalSearchLabels(q(), ctx);
  ASSERT_OK(fresh);
  // "2024" has no remote id either and is left out for being a date.
  EXPECT_THAT(Texts(*fresh), ElementsAre("New"));
  auto modified = GetLocallyModifiedSearchLabels(q(), ctx);
  ASSERT_OK(modified);
  // A label marked for deletion counts as modified, since the mark makes it dirty. "2023" carries
  // the same marks but is a date.
  EXPECT_THAT(Texts(*modified), ElementsAre("Changed"));
}

TEST_F(LabelTest, DeletingLabelsNeedsTheirMembershipsGone) {
  int64_t m = Item();
  SearchLabel used = Label(kPerson, "Ada");
  SearchLabel unused = Label(kPerson, "Bob");
  SearchLabel place = Label(kLocation, "Rome");
  Tag(m, used.ID);
  Tag(m, place.ID);

  // The foreign key from memberships to labels refuses this; the memberships do not go along with
  // their label.
  Error err = DeleteSearchLabel(q(), ctx, used.ID);
  EXPECT_EQ(SqliteCode(err), SQLITE_CONSTRAINT_FOREIGNKEY) << err.Text();
  // One used label fails the whole statement, and SQLite undoes the rows it had already deleted.
  err = ResetIndexForLabelType(q(), ctx, kPerson);
  EXPECT_EQ(SqliteCode(err), SQLITE_CONSTRAINT_FOREIGNKEY) << err.Text();
  EXPECT_EQ(Number("SELECT COUNT(*) FROM search_label"), 3);  // nothing deleted, not even Bob

  ASSERT_FALSE(DeleteSearchLabel(q(), ctx, unused.ID));
  // Memberships have to go before the labels. This removes those of persons only, so the one for
  // "Rome" remains and is the single row counted next.
  ASSERT_FALSE(DeleteMediaRelationsForLabelType(q(), ctx, kPerson));
  EXPECT_EQ(Number("SELECT COUNT(*) FROM search_label_media"), 1);
  ASSERT_FALSE(ResetIndexForLabelType(q(), ctx, kPerson));
  auto dump = SearchLabelDump(q(), ctx);
  ASSERT_OK(dump);
  EXPECT_THAT(Texts(*dump), ElementsAre("Rome"));

  // The full reset needs the same order: "Rome" is still in use, so the labels cannot go until
  // ResetIndexLabelMedia has emptied the memberships.
  err = ResetIndexLabel(q(), ctx);
  EXPECT_EQ(SqliteCode(err), SQLITE_CONSTRAINT_FOREIGNKEY) << err.Text();
  ASSERT_FALSE(ResetIndexLabelMedia(q(), ctx));
  ASSERT_FALSE(ResetIndexLabel(q(), ctx));
  EXPECT_EQ(Number("SELECT COUNT(*) FROM search_label"), 0);
}

// ---- Memberships ----

TEST_F(LabelTest, InsertMembershipAddsRevivesOrKeeps) {
  int64_t m = Item();
  SearchLabel l = Label(kLocation, "Rome");
  Tag(m, l.ID, 1);
  SearchLabelMedium row = Membership(m, l.ID);
  EXPECT_EQ(row.State, LabelRelationState::Active);
  EXPECT_EQ(row.Dirty, 1);

  // Active: nothing changes, the dirty mark included.
  ASSERT_FALSE(SetRemoteMediaSearchTagClean(q(), ctx, {.MediaID = m, .LabelID = l.ID}));
  // The mark passed here is 1 but the stored 0 stays, so indexing an item again does not queue an
  // unchanged membership for sync.
  Tag(m, l.ID, 1);
  EXPECT_EQ(Membership(m, l.ID).Dirty, 0);

  // Deleted: active again with the new mark, both ways.
  for (int64_t dirty : {0, 1}) {
    // Marking as deleted sets dirty to 1, so the round with 0 shows that the insert replaces the
    // mark and does not merely keep it.
    ASSERT_FALSE(MarkDeletedMediaSearchTagsForCategory(q(), ctx, {.MediaID = m, .LabelType = kLocation}));
    EXPECT_EQ(Membership(m, l.ID).State, LabelRelationState::Deleted);
    Tag(m, l.ID, dirty);
    row = Membership(m, l.ID);
    EXPECT_EQ(row.State, LabelRelationState::Active);
    EXPECT_EQ(row.Dirty, dirty);
  }

  // Each pair breaks one foreign key: first an unknown media row, then an unknown label.
  for (auto [media, label] : std::vector<std::pair<int64_t, int64_t>>{{99, l.ID}, {m, 99}}) {
    Error err = InsertMediaSearchTag(q(), ctx, {.MediaID = media, .LabelID = label, .Dirty = 1});
    EXPECT_EQ(SqliteCode(err), SQLITE_CONSTRAINT_FOREIGNKEY) << err.Text();
  }

  // Deleting the media row takes its memberships with it.
  MustExec(fmt::format("DELETE FROM media WHERE id = {}", m));
  // Unlike a label, a media row can be deleted while memberships point to it.
  EXPECT_EQ(Number("SELECT COUNT(*) FROM search_label_media"), 0);
}

TEST_F(LabelTest, CategoryMarksAndPurges) {
  int64_t a = Item();
  int64_t b = Item();
  SearchLabel date = Label(kDate, "2024");
  SearchLabel date2 = Label(kDate, "March");
  SearchLabel place = Label(kLocation, "Rome");
  for (int64_t m : {a, b}) {
    // Six memberships that start clean, so a dirty mark found later was set by the statement under
    // test.
    for (const SearchLabel& l : {date, date2, place}) Tag(m, l.ID, 0);
  }

  // Must touch the date labels of item a and nothing else: not the same labels on b, nor the
  // location on a.
  ASSERT_FALSE(MarkDeletedMediaSearchTagsForCategory(q(), ctx, {.MediaID = a, .LabelType = kDate}));
  for (const SearchLabel& l : {date, date2}) {
    SearchLabelMedium row = Membership(a, l.ID);
    EXPECT_EQ(row.State, LabelRelationState::Deleted);
    EXPECT_EQ(row.Dirty, 1);
    EXPECT_EQ(Membership(b, l.ID).State, LabelRelationState::Active);
  }
  EXPECT_EQ(Membership(a, place.ID).State, LabelRelationState::Active);

  // Purging removes the rows instead of marking them: of six memberships the two dates of b go and
  // four stay. The two marked on a are still in the dump.
  ASSERT_FALSE(PurgeMediaSearchTagsForCategory(q(), ctx, {.MediaID = b, .LabelType = kDate}));
  auto rest = DumpSearchLabelMedia(q(), ctx);
  ASSERT_OK(rest);
  std::vector<std::pair<int64_t, int64_t>> pairs;
  for (const SearchLabelMedium& r : *rest) pairs.emplace_back(r.MediaID, r.LabelID);
  EXPECT_THAT(pairs, UnorderedElementsAreArray(std::vector<std::pair<int64_t, int64_t>>{
                         {a, date.ID}, {a, date2.ID}, {a, place.ID}, {b, place.ID}}));

  // Counts cover every state; an unknown label has none.
  ASSERT_FALSE(RemoveMediaSearchTag(q(), ctx, {.MediaID = a, .LabelID = date2.ID}));
  struct Want {
    int64_t label;
    int64_t count;
    int64_t has;
  };
  // The date label keeps one row, the one marked as deleted on a, since that of b was purged. The
  // second date lost its last row just above. The location is on both items, so its count is 2
  // while the has-media answer stays 1.
  for (const Want& w : {Want{date.ID, 1, 1}, Want{date2.ID, 0, 0}, Want{place.ID, 2, 1}, Want{99, 0, 0}}) {
    auto count = GetSearchLabelMediaCount(q(), ctx, w.label);
    auto has = SearchLabelHasMedia(q(), ctx, w.label);
    ASSERT_TRUE(count && has);
    EXPECT_EQ(*count, w.count) << w.label;
    EXPECT_EQ(*has, w.has) << w.label;
  }
}

TEST_F(LabelTest, LabelsOfAnItem) {
  int64_t m = Item();
  SearchLabel shown = Label(kLocation, "Rome", 1, true, 1);
  SearchLabel every = Label(kClassification, "dog", 1, true, 0);
  SearchLabel placeholder = Label(kOcr, "", 99999, true, 0);
  SearchLabel hidden = Label(kClassification, "cat", 1, false, 1);
  SearchLabel german = Label(kLocation, "Rom", 1, true, 2);
  SearchLabel removed = Label(kLocation, "Milan", 1, true, 1);
  for (const SearchLabel& l : {shown, every, placeholder, hidden, german, removed}) Tag(m, l.ID);
  // Set by hand for this one label, because marking the whole location type would also hit "Rome"
  // and "Rom".
  MustExec(fmt::format("UPDATE search_label_media SET state = 1 WHERE label_id = {}", removed.ID));

  // Each label left out fails one test: empty text, hidden, another language, or a membership that
  // is no longer active.
  auto got = GetSearchLabelForMedia(q(), ctx, {.MediaID = m, .Language = 1});
  ASSERT_OK(got);
  EXPECT_THAT(Texts(*got), UnorderedElementsAre("Rome", "dog"));

  // This query filters by none of these, so all six labels come back.
  auto all = GetAllSearchLabelForMedia(q(), ctx, m);
  ASSERT_OK(all);
  EXPECT_THAT(Texts(*all), UnorderedElementsAre("Rome", "dog", "", "cat", "Rom", "Milan"));
}

TEST_F(LabelTest, PendingMembershipsForTheMetadataSync) {
  int64_t a = Item();
  int64_t b = Item();
  int64_t clean = Item();
  SearchLabel synced = Label(kLocation, "Rome");
  SearchLabel removedLabel = Label(kPerson, "Ada");
  SearchLabel unsynced = Label(kClassification, "dog");
  SearchLabel date = Label(kDate, "2024");
  // The classification label gets no remote id on purpose; the checks for item b rest on that.
  for (const SearchLabel& l : {synced, removedLabel, date}) {
    ASSERT_TRUE(SetRemoteSearchLabelInfo(q(), ctx, {.RemoteID = std::to_string(100 + l.ID), .ID = l.ID}));
  }
  Tag(a, synced.ID);
  Tag(a, removedLabel.ID);
  // A removal has to reach the service too, so the membership becomes deleted and dirty instead of
  // disappearing.
  ASSERT_FALSE(MarkDeletedMediaSearchTagsForCategory(q(), ctx, {.MediaID = a, .LabelType = kPerson}));
  Tag(a, date.ID);
  Tag(b, unsynced.ID);  // pending, but its label has no service id yet
  Tag(clean, synced.ID, 0);
  Tag(clean, date.ID, 1);  // dates are never pending

  auto pending = GetPendingSearchLabelsForMedia(q(), ctx, a);
  ASSERT_OK(pending);
  std::vector<std::pair<std::string, LabelRelationState>> got;
  for (const auto& r : *pending) got.emplace_back(r.Text, r.RelationState);
  // The relation state tells additions from removals. The date is dirty and has a remote id, yet
  // is not reported.
  EXPECT_THAT(got, UnorderedElementsAre(std::pair<std::string, LabelRelationState>("Rome", LabelRelationState::Active),
                                        std::pair<std::string, LabelRelationState>("Ada", LabelRelationState::Deleted)));
  for (const auto& r : *pending) EXPECT_EQ(r.RemoteID, std::to_string(100 + r.ID));
  pending = GetPendingSearchLabelsForMedia(q(), ctx, b);
  ASSERT_TRUE(pending);
  EXPECT_THAT(*pending, IsEmpty());

  auto items = GetPendingSearchTagMedia(q(), ctx);
  ASSERT_OK(items);
  std::vector<int64_t> ids;
  for (const auto& r : *items) {
    ids.push_back(r.ID);
    EXPECT_EQ(r.MetaData, (Bytes{0x08, 0x01}));
  }
  // Item b is listed although its own list of pending labels was empty above: this query does not
  // ask for the label's remote id. A caller must expect items with nothing to send yet. The third
  // item stays out because its one dirty membership is a date.
  EXPECT_THAT(ids, UnorderedElementsAre(a, b));
}

TEST_F(LabelTest, MediaSearches) {
  SearchLabel rome = Label(kLocation, "Rome");
  SearchLabel roman = Label(kOcr, "Roman holiday");
  SearchLabel day = Label(kDate, "09.03.2024");
  SearchLabel otherDay = Label(kDate, "10.03.2024");
  SearchLabel textDay = Label(kOcr, "09.03 note");

  int64_t older = Item(1, 10);
  int64_t newer = Item(0, 20);
  int64_t trashed = Item(2, 15);
  int64_t noTime = Item(1, std::nullopt);
  int64_t hidden = Item(1, 30, /*hidden=*/1);
  int64_t deleted = Item(3, 40);
  int64_t removed = Item(1, 50);
  for (int64_t m : {older, newer, trashed, noTime, hidden, deleted, removed}) {
    Tag(m, rome.ID);
    Tag(m, day.ID);
  }
  Tag(older, roman.ID);  // two matching labels, still once
  Tag(removed, otherDay.ID);
  Tag(hidden, textDay.ID);
  // Leaves otherDay as the only active membership of this item, so it may be found through that
  // label and no other.
  MustExec(fmt::format("UPDATE search_label_media SET state = 1 WHERE media_id = {} AND label_id != {}", removed,
                       otherDay.ID));

  // Newest first: minutes 20, 15 and 10, then the item without a time. Hidden items, those in
  // state 3 and those whose matching membership is not active are missing, although their times
  // are later.
  const std::vector<int64_t> want = {newer, trashed, older, noTime};
  auto byId = GetMediaForLabelId(q(), ctx, rome.ID);
  ASSERT_OK(byId);
  EXPECT_THAT(Ids(*byId), ElementsAreArray(want));

  // Matches both "Rome" and "Roman holiday" without regard to ASCII letter case. The older item
  // carries both, so a join without removing duplicates would list it twice.
  auto like = GetMediaWhereLabelLike(q(), ctx, "ROM");
  ASSERT_OK(like);
  EXPECT_THAT(Ids(*like), ElementsAreArray(want));
  like = GetMediaWhereLabelLike(q(), ctx, "' OR 1=1 --");
  ASSERT_TRUE(like);
  EXPECT_THAT(*like, IsEmpty());

  // The prefix stops before the year, so it finds that day in any year.
  auto onThisDay = GetMediaWhereTypeAndLabelStartsWith(q(), ctx, {.LabelType = kDate, .Concat = "09.03."});
  ASSERT_OK(onThisDay);
  EXPECT_THAT(Ids(*onThisDay), ElementsAreArray(want));
  onThisDay = GetMediaWhereTypeAndLabelStartsWith(q(), ctx, {.LabelType = kDate, .Concat = "03.2024"});
  ASSERT_TRUE(onThisDay);
  EXPECT_THAT(*onThisDay, IsEmpty());  // a prefix, not a part
  onThisDay = GetMediaWhereTypeAndLabelStartsWith(q(), ctx, {.LabelType = kDate, .Concat = "10.03"});
  ASSERT_TRUE(onThisDay);
  EXPECT_THAT(Ids(*onThisDay), ElementsAre(removed));
}

TEST_F(LabelTest, NotIndexedWorkList) {
  SearchLabel found = Label(kClassification, "dog");
  SearchLabel placeholder = Label(kClassification, "", 99999);
  SearchLabel otherType = Label(kLocation, "Rome");

  int64_t fresh = Item(-5);
  int64_t trashed = Item(2);
  int64_t tagged = Item(1);
  int64_t nothingFound = Item(0);
  int64_t reindex = Item(1);
  int64_t onlyOtherType = Item(1);
  Item(-6);                                  // not queued for backup
  Item(3);                                   // deleted, waiting to be sent
  Item(1, 0, 0, /*fromShare=*/true);         // from a share
  Item(1, 0, 0, false, /*metadata=*/false);  // no metadata yet
  Tag(tagged, found.ID);
  // An item in which indexing found nothing gets the empty label, which counts as indexed; without
  // it the item would return to the work list each time.
  Tag(nothingFound, placeholder.ID);
  Tag(reindex, found.ID);
  // This is how an item is queued for indexing again: with no active membership of the type left,
  // it appears in the list once more.
  ASSERT_FALSE(MarkDeletedMediaSearchTagsForCategory(q(), ctx, {.MediaID = reindex, .LabelType = kClassification}));
  // Indexed for locations only, so it is still to do for classification.
  Tag(onlyOtherType, otherType.ID);

  auto todo = GetNotIndexedMediaItems(q(), ctx, kClassification);
  ASSERT_OK(todo);
  // States -5, 1 and 2 are taken here, while the items in states -6 and 3 are not.
  EXPECT_THAT(Ids(*todo), UnorderedElementsAre(fresh, trashed, reindex, onlyOtherType));
}

TEST_F(LabelTest, DumpJoinsLabelTexts) {
  Medium withRef;
  withRef.LocalReference = "ref-1";
  int64_t a = Seed(withRef);
  int64_t bare = Item();
  int64_t withPlaceholder = Item();
  SearchLabel rome = Label(kLocation, "Rome");
  SearchLabel dog = Label(kClassification, "dog");
  SearchLabel empty = Label(kOcr, "", 99999);
  Tag(a, rome.ID);
  Tag(a, dog.ID);
  // The dump does not test the membership state, so "dog" is expected in the joined text even so.
  MustExec(fmt::format("UPDATE search_label_media SET state = 1 WHERE media_id = {} AND label_id = {}", a, dog.ID));
  Tag(withPlaceholder, rome.ID);
  Tag(withPlaceholder, empty.ID);

  auto dump = SearchLabelMediaDump(q(), ctx);
  ASSERT_OK(dump);
  // One row per media item, including the one without labels.
  ASSERT_EQ(dump->size(), 3u);
  for (const auto& row : *dump) {
    if (row.MediaID == a) {
      EXPECT_EQ(row.LocalReference, "ref-1");
      // The order in which the texts are joined is not fixed, so both are accepted.
      EXPECT_THAT(row.Labels, ::testing::AnyOf("Rome, dog", "dog, Rome"));
    } else if (row.MediaID == bare) {
      EXPECT_FALSE(row.LocalReference);
      // No labels give an empty text, not a null.
      EXPECT_EQ(row.Labels, "");
    } else {
      EXPECT_EQ(row.MediaID, withPlaceholder);
      // The empty text still takes part in the join and leaves a bare separator, which sets this
      // item apart from one tagged with "Rome" alone.
      EXPECT_THAT(row.Labels, ::testing::AnyOf("Rome, ", ", Rome"));
    }
  }
}

}  // namespace
}  // namespace orvanta::db
