// The index service and the search service over a real library: storing with placeholders, the
// batch runs with their progress and cancellation, the single-medium paths with their flags,
// suggestions and searches.
#include "search/index_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "search/indexers.h"
#include "search/search_service.h"
#include "search/search_testing.h"

namespace orvanta::search {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using search_testing::RecordingObserver;
using search_testing::ScriptedIndexer;

// Runs the service over the fixture's own repository and logger, so a test can drive it and then
// check the stored rows, the work lists and the log lines it left behind.
class IndexServiceTest : public search_testing::SearchFixture {
 protected:
  // With one worker the media are handled one after the other in work-list order. Tests that
  // compare exact reports, the last stored order or the point of a cancellation pass 1 for that
  // reason.
  std::shared_ptr<IndexService> Service(std::vector<std::shared_ptr<Indexer>> indexers, int workers = 2) {
    return std::make_shared<IndexService>(repo, log.logger, translations, workers, std::move(indexers));
  }

  // One English label of the type for every medium: its text is the medium's file name.
  static ScriptedIndexer::Run NameLabel(int type) {
    return [type](const Context&, const db::Medium& m) -> Result<std::vector<SearchLabel>> {
      return std::vector<SearchLabel>{{type, m.FileName, 1, 1, true}};
    };
  }

  std::shared_ptr<i18n::Translations> translations = EnglishTranslations();
};

// The undated medium yields no date labels and gets only the placeholder, the dated one gets real
// labels, and both must leave the work list. The single-medium path then stores the same labels
// again, which must neither add rows nor relations.
TEST_F(IndexServiceTest, APlaceholderMarksAMediumWithoutLabelsAndIndexingTwiceChangesNothing) {
  const int64_t undated = AddMedium(std::nullopt);
  const int64_t dated = AddMedium("2024-03-15 10:00:00+01:00");
  auto service = Service({std::make_shared<DateIndexer>()});
  RecordingObserver observer;
  ASSERT_OK(service->IndexMediaItemsForType(ctx, kIndexerDate, &observer));
  EXPECT_THAT(WorkList(kIndexerDate), IsEmpty());
  EXPECT_EQ(Relations(undated), 1);
  // Six date labels, the two equal dates in one row: five rows and five relations.
  EXPECT_EQ(Relations(dated), 5);
  auto rows = LabelRows();
  // Five label rows of the dated medium plus the one placeholder row of the undated one.
  ASSERT_EQ(rows.size(), 6u);
  // The tuple is language, type, text, order and visibility: English (1), date type (0), empty
  // text, order 99999, hidden.
  EXPECT_THAT(rows, ::testing::Contains(std::make_tuple(int64_t(1), int64_t(0), std::string(), int64_t(99999), false)));
  EXPECT_THAT(observer.Reports(), ElementsAre(Pair("Preparing time travel", 2), Pair("Preparing time travel", 1),
                                              Pair("Preparing time travel", 0)))
      << "no final report from the run of one type";

  // The single path over both again: the same rows, the relations unchanged, no error.
  ASSERT_OK(service->IndexMediaItem(ctx, Row(undated)));
  // This path does not consult the work list, so both media are really indexed a second time
  // although nothing is left to do.
  ASSERT_OK(service->IndexMediaItem(ctx, Row(dated)));
  EXPECT_EQ(LabelRows(), rows);
  EXPECT_EQ(Relations(undated), 1);
  EXPECT_EQ(Relations(dated), 5);
}

// Both media report "beach" with the same type and language, so they meet in one row. Stored as
// (order 3, visible) and then (order 7, hidden), the row ends as order 7 and visible: a later
// order replaces the earlier one, while a label once visible stays so.
TEST_F(IndexServiceTest, MediaSharingALabelShareItsRowWithTheLastOrderAndEitherVisibility) {
  const int64_t a = AddMedium(std::nullopt), b = AddMedium(std::nullopt);
  auto indexer = std::make_shared<ScriptedIndexer>(
      kIndexerKeyword, "keyword", false, [&](const Context&, const db::Medium& m) -> Result<std::vector<SearchLabel>> {
        if (m.ID == a) return std::vector<SearchLabel>{{kIndexerKeyword, "beach", 0, 3, true}};
        return std::vector<SearchLabel>{{kIndexerKeyword, "beach", 0, 7, false}};
      });
  // The single worker stores a before b. With two, either could come last and the expected order 7
  // would no longer be certain.
  auto service = Service({indexer}, 1);
  ASSERT_OK(service->IndexMediaItemsWith(ctx, *indexer, nullptr));
  EXPECT_THAT(LabelRows(), ElementsAre(std::make_tuple(int64_t(0), int64_t(kIndexerKeyword), std::string("beach"),
                                                       int64_t(7), true)));
  EXPECT_EQ(Relations(a), 1);
  EXPECT_EQ(Relations(b), 1);
}

// Checks the countdown of a run with a failing medium. Four media start at 4 and three finish,
// giving 3, 2, 1; the run never reaches 0 because the failure does not count. The camera run after
// it has no failure and goes down to 0. The empty report comes once, after the last indexer, not
// between the two.
TEST_F(IndexServiceTest, ProgressCountsFinishedMediaAndEndsWithAnEmptyReport) {
  std::vector<int64_t> media;
  for (int i = 0; i < 4; i++) media.push_back(AddMedium(std::nullopt));
  const int64_t failing = media[1];
  auto keyword = std::make_shared<ScriptedIndexer>(
      kIndexerKeyword, "keyword", false, [&](const Context&, const db::Medium& m) -> Result<std::vector<SearchLabel>> {
        if (m.ID == failing) return Fail(Error("unreadable"));
        return std::vector<SearchLabel>{};
      });
  auto camera = std::make_shared<ScriptedIndexer>(kIndexerCamera, "camera", false);
  auto service = Service({keyword, camera}, 1);
  RecordingObserver observer;
  ASSERT_OK(service->IndexMediaItems(ctx, &observer));
  // The failed medium sends no report and is not counted; keys without a text show as keys.
  EXPECT_THAT(observer.Reports(),
              ElementsAre(Pair("indexing_keyword", 4), Pair("indexing_keyword", 3), Pair("indexing_keyword", 2),
                          Pair("indexing_keyword", 1), Pair("indexing_camera", 4), Pair("indexing_camera", 3),
                          Pair("indexing_camera", 2), Pair("indexing_camera", 1), Pair("indexing_camera", 0),
                          Pair("", 0)));
  // The failed medium got neither labels nor a placeholder, so a later run picks it up again.
  EXPECT_THAT(WorkList(kIndexerKeyword), ElementsAre(failing));
  EXPECT_THAT(LogLinesWith("error indexing media item"),
              ElementsAre(HasSubstr("indexer=keyword id=" + std::to_string(failing) + " name=m")));

  // A run over no media still reports its zero, then the empty report.
  RecordingObserver second;
  // The quick run picks by name, and "keyword" is not among its names, so the medium still waiting
  // for that indexer is not retried. The camera's work list was emptied by the first run, hence a
  // starting count of 0.
  ASSERT_OK(service->QuickIndexItems(ctx, &second));
  EXPECT_THAT(second.Reports(), ElementsAre(Pair("indexing_camera", 0), Pair("", 0)));
  // The log is not reset between runs: the first two lines come from the full run, the third from
  // the quick one.
  EXPECT_THAT(LogLinesWith("using indexer"), ElementsAre(HasSubstr("using indexer keyword"),
                                                          HasSubstr("using indexer camera"),
                                                          HasSubstr("using indexer camera")));
}

// Contrasts two early ends. An unknown ID fails before anything is reported, while a run over all
// indexers sends its closing empty report even when the first work list cannot be read.
TEST_F(IndexServiceTest, UnknownIndexerAndFailingWorkList) {
  auto indexer = std::make_shared<ScriptedIndexer>(kIndexerDate, "time", false);
  auto service = Service({indexer});
  RecordingObserver observer;
  Error err = service->IndexMediaItemsForType(ctx, 3, &observer);
  EXPECT_EQ(err.Text(), "indexer 3 not found");
  EXPECT_THAT(observer.Reports(), IsEmpty());

  // Cancelled before the run starts, so the failure comes from reading the work list and not from
  // an indexer.
  auto [done, cancel] = WithCancel(ctx);
  cancel();
  err = service->IndexMediaItems(done, &observer);
  EXPECT_THAT(err.Text(), HasSubstr("failed to get not indexed media items: "));
  // The added message must keep the cause recognisable, since callers tell a cancellation from a
  // real failure by its kind.
  EXPECT_TRUE(Is(err, ErrorKind::Cancelled));
  // The observer is the one used above. It was still empty, so this single report belongs to the
  // cancelled run.
  EXPECT_THAT(observer.Reports(), ElementsAre(Pair("", 0)));
}

// The third of six media cancels the run from inside its own indexer. The first two are stored,
// the third fails with the context's error, and the last three are never handed to the indexer.
// The run still returns success, so a caller that needs to know must look at the context or the
// work list.
TEST_F(IndexServiceTest, ACancelledRunSucceedsQuietlyAndLeavesTheRestToDo) {
  std::vector<int64_t> media;
  for (int i = 0; i < 6; i++) media.push_back(AddMedium(std::nullopt));
  auto [run, cancel] = WithCancel(ctx);
  auto indexer = std::make_shared<ScriptedIndexer>(
      kIndexerCamera, "camera", false, [&, cancel = cancel](const Context& c, const db::Medium& m) -> Result<std::vector<SearchLabel>> {
        if (m.ID == media[2]) {
          // Cancelling first makes the returned error the context's own, which is what keeps the
          // failure out of the error log.
          cancel();
          return Fail(c.Err());
        }
        return std::vector<SearchLabel>{};
      });
  auto service = Service({indexer}, 1);
  ASSERT_OK(service->IndexMediaItemsWith(run, *indexer, nullptr));
  EXPECT_THAT(WorkList(kIndexerCamera), ElementsAre(media[2], media[3], media[4], media[5]));
  EXPECT_THAT(LogLinesWith("error indexing media item"), IsEmpty());
  // The third medium counts as seen although it failed: the scripted indexer records the call, not
  // its success.
  EXPECT_THAT(indexer->Seen(), ElementsAre(media[0], media[1], media[2]));
}

// Runs one medium through three flag settings with two AI indexers and one that always fails, then
// shows that a batch run takes no notice of the flags.
TEST_F(IndexServiceTest, TheSingleMediumPathHonoursTheFlagsAndTheBatchDoesNot) {
  const int64_t m = AddMedium(std::nullopt);
  auto face = std::make_shared<ScriptedIndexer>(kIndexerFace, "face", true);
  auto ocr = std::make_shared<ScriptedIndexer>(kIndexerText, "ocr", true);
  auto camera = std::make_shared<ScriptedIndexer>(kIndexerCamera, "camera", false,
                                                  [](const Context&, const db::Medium&) -> Result<std::vector<SearchLabel>> {
                                                    return Fail(Error("no metadata"));
                                                  });
  auto service = Service({face, ocr, camera});
  struct Case {
    bool noAI, faceRecognition;
    // Totals since the start of the test and not per case, because the indexers live through the
    // whole loop.
    size_t face, ocr;  // runs so far
  };
  // With "no_ai" on, neither AI indexer runs, even with face recognition on. With both flags off
  // only ocr runs (0, 1). With face recognition on as well, both run, which raises the totals to 1
  // and 2.
  const Case cases[] = {{true, true, 0, 0}, {false, false, 0, 1}, {false, true, 1, 2}};
  for (const Case& c : cases) {
    ASSERT_OK(repo->SetFeatureEnabled(ctx, "no_ai", c.noAI));
    ASSERT_OK(repo->SetFeatureEnabled(ctx, "face_recognition", c.faceRecognition));
    ASSERT_OK(service->IndexMediaItem(ctx, Row(m))) << "a failing indexer is logged, not returned";
    EXPECT_EQ(face->Seen().size(), c.face) << c.noAI << c.faceRecognition;
    EXPECT_EQ(ocr->Seen().size(), c.ocr) << c.noAI << c.faceRecognition;
  }
  // The camera indexer uses no AI, so no flag holds it back: three passes, three failures, three
  // warnings.
  EXPECT_EQ(camera->Seen().size(), 3u);
  EXPECT_THAT(LogLinesWith("indexer failed for media item"),
              ::testing::AllOf(::testing::SizeIs(3),
                               ::testing::Each(::testing::AllOf(HasSubstr("level=WARN"), HasSubstr("indexer=camera"),
                                                                HasSubstr("err=\"no metadata\"")))));

  // Batch runs ignore the flags: a second medium reaches both AI indexers.
  ASSERT_OK(repo->SetFeatureEnabled(ctx, "no_ai", true));
  // A new medium is needed because the first already got its face and ocr placeholders in the last
  // case and is no longer on those work lists.
  const int64_t other = AddMedium(std::nullopt);
  ASSERT_OK(service->IndexMediaItems(ctx, nullptr));
  EXPECT_EQ(face->Seen().back(), other);
  EXPECT_EQ(ocr->Seen().back(), other);
}

// A missing model must not stop the run or use up the work: the face indexer is passed over, its
// media stay on the work list, and the camera indexer behind it still does its part.
TEST_F(IndexServiceTest, AnIndexerThatCannotRunHereIsSkippedWithOneLineAndTheOthersRun) {
  std::vector<int64_t> media;
  for (int i = 0; i < 3; i++) media.push_back(AddMedium(std::nullopt));
  auto face = std::make_shared<ScriptedIndexer>(kIndexerFace, "face", true);
  const Error missing("failed to read ONNX yolov5s model from /opt/yolov5sprepost.onnx: no such file");
  face->SetUnavailable(missing);
  auto camera = std::make_shared<ScriptedIndexer>(kIndexerCamera, "camera", false);
  auto service = Service({face, camera}, 1);
  EXPECT_EQ(service->Unavailable(kIndexerFace).Text(), missing.Text());
  // An empty Error converts to false, so this means that the indexer can run.
  EXPECT_FALSE(service->Unavailable(kIndexerCamera));
  EXPECT_FALSE(service->Unavailable(kIndexerText)) << "none registered";

  // The second pass shows that the skip is not remembered: the indexer is asked again and warned
  // about again, so the number of warnings equals the run number.
  for (int run = 1; run <= 2; run++) {
    SCOPED_TRACE(run);
    RecordingObserver observer;
    ASSERT_OK(service->IndexMediaItems(ctx, &observer));
    EXPECT_THAT(face->Seen(), IsEmpty());
    EXPECT_THAT(WorkList(kIndexerFace), ElementsAre(media[0], media[1], media[2])) << "left to do";
    EXPECT_THAT(WorkList(kIndexerCamera), IsEmpty());
    // In the second run the camera has nothing left to do but still reports its 0, so there is a
    // first report to look at in both passes.
    EXPECT_EQ(observer.Reports().front().first, "indexing_camera") << "no report of the face run";
    EXPECT_THAT(LogLinesWith("indexer cannot run here, skipped"), ::testing::SizeIs(run)) << "one line a run";
  }
  EXPECT_THAT(LogLinesWith("indexer cannot run here, skipped"),
              ::testing::Each(::testing::AllOf(HasSubstr("level=WARN"), HasSubstr("indexer=face"),
                                               HasSubstr("/opt/yolov5sprepost.onnx"))));
  EXPECT_THAT(LogLinesWith("error indexing media item"), IsEmpty());

  // The single-medium path leaves it out too, without a line.
  ASSERT_OK(repo->SetFeatureEnabled(ctx, "face_recognition", true));
  // Face recognition is switched on beforehand. Otherwise the flag alone would skip the indexer
  // and the test would say nothing about its availability.
  ASSERT_OK(service->IndexMediaItem(ctx, Row(media[0])));
  EXPECT_THAT(face->Seen(), IsEmpty());
  EXPECT_THAT(LogLinesWith("indexer failed for media item"), IsEmpty());

  // Once it can run, it runs.
  face->SetUnavailable(Error());
  // The same service object is used, so availability is checked on each run and not fixed at
  // construction. All three media were still waiting.
  ASSERT_OK(service->IndexMediaItems(ctx, nullptr));
  EXPECT_THAT(face->Seen(), ::testing::UnorderedElementsAre(media[0], media[1], media[2]));
}

// An AI indexer gets half the workers, and half of 1 is 0 in integer division. The minimum of one
// worker is what lets these three media be processed at all.
TEST_F(IndexServiceTest, AnAIIndexerGetsOneWorkerOfOne) {
  for (int i = 0; i < 3; i++) AddMedium(std::nullopt);
  auto face = std::make_shared<ScriptedIndexer>(kIndexerFace, "face", true);
  auto service = Service({face}, 1);
  ASSERT_OK(service->IndexMediaItems(ctx, nullptr));
  EXPECT_EQ(face->Seen().size(), 3u);
  EXPECT_THAT(WorkList(kIndexerFace), IsEmpty());
}

// A medium whose labels cannot be stored must leave nothing behind and must not disturb the next
// one. The batch run passes over it without a log line, whereas the single-medium path hands the
// error to its caller.
TEST_F(IndexServiceTest, StoringFailuresEndOnlyTheirMedium) {
  const int64_t a = AddMedium(std::nullopt), b = AddMedium(std::nullopt);
  // The trigger takes the absolute value of the smallest 64-bit integer, which has no positive
  // counterpart, so SQLite raises "integer overflow". This is no constraint violation; one of
  // those would skip only its own statement and keep the rest of the medium's labels.
  MustExec(
      "CREATE TRIGGER overflow BEFORE INSERT ON search_label WHEN NEW.text = 'broken' "
      "BEGIN SELECT abs(-9223372036854775807 - 1); END");
  auto indexer = std::make_shared<ScriptedIndexer>(
      kIndexerKeyword, "keyword", false, [&](const Context&, const db::Medium& m) -> Result<std::vector<SearchLabel>> {
        std::string text = m.ID == a ? "broken" : "fine";
        // "first" precedes the failing label on purpose: that a ends with 0 relations proves that
        // an insert which had already succeeded was rolled back. For b both labels are stored.
        return std::vector<SearchLabel>{{kIndexerKeyword, "first", 0, 0, true}, {kIndexerKeyword, text, 0, 0, true}};
      });
  auto service = Service({indexer}, 1);
  RecordingObserver observer;
  ASSERT_OK(service->IndexMediaItemsWith(ctx, *indexer, &observer));
  EXPECT_THAT(WorkList(kIndexerKeyword), ElementsAre(a)) << "nothing of the failed medium is kept";
  EXPECT_EQ(Relations(a), 0);
  EXPECT_EQ(Relations(b), 2);
  // Two media, one stored: the count stops at 1, as it does for a failing indexer.
  EXPECT_THAT(observer.Reports(), ElementsAre(Pair("indexing_keyword", 2), Pair("indexing_keyword", 1)));
  EXPECT_THAT(LogLinesWith("level=ERROR"), IsEmpty());

  Error err = service->IndexMediaItem(ctx, Row(a));
  EXPECT_THAT(err.Text(), HasSubstr("integer overflow"));
}

// The time path leaves an undated medium unmarked, so it stays on the date work list and a later
// batch run still visits it. The camera indexer is registered first but must not be called,
// because the path picks its indexer by name.
TEST_F(IndexServiceTest, TheTimePathStoresNoPlaceholder) {
  const int64_t undated = AddMedium(std::nullopt), dated = AddMedium("2024-01-01 00:30:00+02:00");
  auto camera = std::make_shared<ScriptedIndexer>(kIndexerCamera, "camera", false);
  auto service = Service({camera, std::make_shared<DateIndexer>()});
  ASSERT_OK(service->TimeIndexMediaItem(ctx, Row(undated)));
  ASSERT_OK(service->TimeIndexMediaItem(ctx, Row(dated)));
  EXPECT_EQ(Relations(undated), 0);
  EXPECT_EQ(Relations(dated), 5);
  EXPECT_THAT(camera->Seen(), IsEmpty());
  EXPECT_THAT(WorkList(kIndexerDate), ElementsAre(undated));
}

// Covers suggestions for a date, for a prefix and for empty text, then a search through the
// façade, all on the same two media and three persons.
TEST_F(IndexServiceTest, SuggestionsAndSearches) {
  const int64_t m1 = AddMedium("2024-03-05 10:00:00+01:00"), m2 = AddMedium("2023-07-01 10:00:00+01:00");
  auto date = std::make_shared<DateIndexer>();
  auto keyword = std::make_shared<ScriptedIndexer>(kIndexerKeyword, "keyword", false, NameLabel(kIndexerKeyword));
  auto service = Service({date, keyword});
  ASSERT_OK(service->IndexMediaItems(ctx, nullptr));

  // Persons: "Unnamed" is never suggested; faces make them count.
  int64_t face = 1;
  // Creates a cluster with one face in each given medium and returns its ID, or 0 when the insert
  // fails. The faces differ in ID, medium and cluster only; they share one vector of 128 floats,
  // written as its 512 raw bytes.
  auto person = [&](const std::string& name, std::vector<int64_t> media) {
    auto c = repo->InsertCluster(ctx, name);
    EXPECT_OK(c);
    std::vector<float> v(128, 0.5f);
    Bytes blob(reinterpret_cast<const uint8_t*>(v.data()), reinterpret_cast<const uint8_t*>(v.data() + v.size()));
    for (int64_t medium : media) {
      MustExec(
          "INSERT INTO face_embeddings (embedding, id, media_id, model, representation, topleft_x, topleft_y, width, "
          "height, cluster_id, dirty, state, core) VALUES (?, ?, ?, 1, 'orig', 0.1, 0.2, 0.3, 0.4, ?, 0, 0, 0)",
          blob, face++, medium, c ? c->ID : 0);
    }
    return c ? c->ID : 0;
  };
  // Marta has faces in two media and Mark in one, so the expected lists name Marta first.
  const int64_t marta = person("Marta", {m1, m2});
  person("Unnamed", {m1});
  person("Mark", {m2});

  auto got = service->GetAutoCompletes(ctx, "5.3.2024");
  ASSERT_OK(got);
  // The text becomes "05.03.2024" before the lookup; as typed it is no substring of the stored
  // label. There is one hit and not two because both date labels of the medium share a row.
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Description, "05.03.2024");
  EXPECT_EQ((*got)[0].Type, kIndexerDate);
  EXPECT_THAT((*got)[0].Query, ::testing::StartsWith("builtin:labelid:"));

  got = service->GetAutoCompletes(ctx, "Mar");
  ASSERT_OK(got);
  std::vector<std::string> texts;
  for (const AutoComplete& a : *got) texts.push_back(a.Description);
  // Labels come before persons: "March" and "March 2024" contain the text, "Marta" and "Mark"
  // start with it.
  EXPECT_THAT(texts, ElementsAre("March", "March 2024", "Marta", "Mark"));
  EXPECT_EQ(got->back().Type, kAutoCompletePerson);
  EXPECT_EQ((*got)[2].Query, "builtin:person:" + std::to_string(marta));

  // Empty: up to five labels per indexer type in registration order, then persons.
  got = service->GetAutoCompletes(ctx, "");
  ASSERT_OK(got);
  std::vector<int> types;
  for (const AutoComplete& a : *got) types.push_back(a.Type);
  // The two dates share no label, so ten date rows exist and the limit cuts them to five. Two
  // keyword rows follow, one per file name, then Marta and Mark; "Unnamed" is missing although it
  // has a face.
  EXPECT_THAT(types, ElementsAre(0, 0, 0, 0, 0, kIndexerKeyword, kIndexerKeyword, kAutoCompletePerson,
                                 kAutoCompletePerson));

  SearchService search(repo, log.logger, service);
  std::vector<int64_t> found;
  // The surrounding blanks are dropped. "2023", "July 2023" and "01.07.2023" all match, yet their
  // medium is returned once.
  for (const db::Medium& m : search.Search(ctx, "  2023 ")) found.push_back(m.ID);
  EXPECT_THAT(found, ElementsAre(m2));
  EXPECT_EQ(search.Autocomplete(ctx, "Mar").size(), 4u);
}

// The façade answers blank text itself with an empty list. This differs from the index service,
// where empty text asks for default suggestions and reads the library.
TEST_F(IndexServiceTest, BlankQueriesTouchNoLibrary) {
  // Without a repository any library access would crash.
  auto service = std::make_shared<IndexService>(nullptr, log.logger, translations, 2);
  SearchService search(nullptr, log.logger, service);
  EXPECT_THAT(search.Search(ctx, " \t "), IsEmpty());
  EXPECT_THAT(search.Autocomplete(ctx, "   "), IsEmpty());
}

// Both calls run on a cancelled context and both return an empty list, so a caller cannot tell a
// failure from no hits. Only the suggestion leaves an error line, which is why the count is still
// 1 after the search.
TEST_F(IndexServiceTest, FailedSuggestionsAreLoggedAndEmpty) {
  auto service = Service({std::make_shared<DateIndexer>()});
  SearchService search(repo, log.logger, service);
  auto [done, cancel] = WithCancel(ctx);
  cancel();
  EXPECT_THAT(search.Autocomplete(done, "abc"), IsEmpty());
  EXPECT_THAT(LogLinesWith("msg=\"context canceled\""), ElementsAre(HasSubstr("level=ERROR")));
  EXPECT_THAT(search.Search(done, "abc"), IsEmpty());
  EXPECT_THAT(LogLinesWith("msg=\"context canceled\""), ::testing::SizeIs(1)) << "a failed search is not logged";
}

// The two indexers differ in name but share ID 7, and the ID alone decides. The later one is
// dropped and never runs.
TEST_F(IndexServiceTest, AddingAnIndexerTwiceKeepsTheFirst) {
  auto first = std::make_shared<ScriptedIndexer>(kIndexerCamera, "camera", false);
  auto second = std::make_shared<ScriptedIndexer>(kIndexerCamera, "camera2", false);
  auto service = Service({});
  service->AddIndexer(first);
  service->AddIndexer(second);
  AddMedium(std::nullopt);
  ASSERT_OK(service->IndexMediaItems(ctx, nullptr));
  EXPECT_EQ(first->Seen().size(), 1u);
  EXPECT_THAT(second->Seen(), IsEmpty());
  // The search text leaves out the first letter to match both "Indexer" and "indexer" in the
  // messages.
  EXPECT_THAT(LogLinesWith("ndexer"), ::testing::Contains(HasSubstr("level=WARN msg=\"Indexer already exists\" name=camera2 id=7")));
}

}  // namespace
}  // namespace orvanta::search
