/*
 * Checks both directions of face and label syncing against a database that the tests inspect with
 * plain SQL. The pull tests hand relations and faces to the store methods and look at the rows,
 * their dirty flags and the log. The push tests start from dirty rows, run a single step under the
 * sync lock or a whole push, and then compare the stored metadata, and after a whole push also the
 * copy on the fake service. The last test needs no database and covers the translation of person
 * ids alone.
 */
#include "sync/relations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sync/remote_sync.h"
#include "sync/service_testing.h"

namespace orvanta::sync {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

class RelationsTest : public service_testing::ServiceFixture {
 protected:
  // Sets no labels and no faces, so whatever a test later finds in those lists was put there by
  // the test or by the code it ran.
  api::MediaMetaData Photo(const std::string& name) {
    api::MediaMetaData md;
    md.Name = name;
    md.Width = 4000;
    md.Height = 3000;
    md.Timestamp = Time::Date(2024, 6, 1, 12, 0, 0, 0, 7200);
    return md;
  }

  // The stored face rows' ids that are still to be sent (dirty).
  std::vector<int64_t> DirtyFaces() {
    return Column<int64_t>("SELECT id FROM face_embeddings WHERE dirty = 1 ORDER BY id");
  }
  int64_t MediumDirty(int64_t id) { return Scalar<int64_t>("SELECT dirty FROM media WHERE id = ?", id); }

  // A metadata face by id; fails the test when there is none.
  static const api::FaceEmbedding* FaceIn(const api::MediaMetaData& md, int64_t id) {
    // The pointer returned points into md, so md must outlive its use. ADD_FAILURE does not stop
    // the test, which is why callers check for null before reading the face.
    for (const auto& f : md.FaceEmbeddings) {
      if (f.Id == id) return &f;
    }
    ADD_FAILURE() << "no face " << id << " in the metadata";
    return nullptr;
  }
};

// ---- pull side ----

TEST_F(RelationsTest, AnEmptyPageWritesAndLogsNothing) {
  const db::Medium m = AddLocalMedium(Photo("a.jpg"), 101);
  const int64_t label = AddLabel("beach", "801");
  // A relation is stored beforehand so that the count of 1 at the end shows that an empty page
  // also removes nothing.
  ASSERT_OK(repo->InsertSearchLabelMediaRemote(ctx, label, m.ID));
  // The set-up may log too; clearing here leaves only the lines of the calls under test.
  log.writer->Clear();

  SearchLabelMediaRelations empty;
  EXPECT_OK(service->StoreFaceEmbeddings(ctx, empty.FacesToInsert));
  EXPECT_OK(service->UpdateFaceEmbeddings(ctx, empty.FacesToUpdate));
  EXPECT_OK(service->insertFaceClusterExclusions(ctx, empty.ClusterExclusions));
  EXPECT_OK(service->StoreSearchLabelMediaRelations(ctx, empty));

  EXPECT_THAT(Logged(), IsEmpty());
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM face_embeddings"), 0);
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM search_label_media"), 1);
}

TEST_F(RelationsTest, RelationsWithoutDeletionsAreStoredCleanWithoutTheSummary) {
  const db::Medium a = AddLocalMedium(Photo("a.jpg"), 101);
  const db::Medium b = AddLocalMedium(Photo("b.jpg"), 102);
  const int64_t beach = AddLabel("beach", "801");
  const int64_t dog = AddLabel("dog", "802");
  ASSERT_OK(repo->InsertSearchLabelMedia(ctx, dog, a.ID));  // a local change, still dirty
  log.writer->Clear();

  SearchLabelMediaRelations r;
  // The third pair is already stored as a local change. Were the insert to reset its dirty flag,
  // the push would no longer pick that change up.
  r.ToInsert = {{beach, a.ID}, {beach, b.ID}, {dog, a.ID}};
  ASSERT_OK(service->StoreSearchLabelMediaRelations(ctx, r));

  EXPECT_THAT(Column<std::string>("SELECT label_id || '-' || media_id || ':' || dirty FROM search_label_media "
                                  "ORDER BY label_id, media_id"),
              ElementsAre(fmt::format("{}-{}:0", beach, a.ID), fmt::format("{}-{}:0", beach, b.ID),
                          fmt::format("{}-{}:1", dog, a.ID)));  // an existing relation stays as it is
  EXPECT_THAT(Logged(), ElementsAre("level=INFO msg=\"inserting search label relations...\""));
}

TEST_F(RelationsTest, DeletionsAreSummarisedWithTheirCounts) {
  const db::Medium a = AddLocalMedium(Photo("a.jpg"), 101);
  const int64_t beach = AddLabel("beach", "801");
  const int64_t dog = AddLabel("dog", "802");
  const int64_t cat = AddLabel("cat", "803");
  ASSERT_OK(repo->InsertSearchLabelMediaRemote(ctx, dog, a.ID));
  ASSERT_OK(repo->InsertSearchLabelMediaRemote(ctx, cat, a.ID));
  log.writer->Clear();

  struct Case {
    const char* name;
    SearchLabelMediaRelations relations;
    std::vector<int64_t> labelsAfter;
    std::vector<std::string> lines;  // patterns, in order
  };
  // The cases share one database and build on each other. It starts with dog and cat; the first
  // case adds beach and removes dog, and the second removes cat, leaving beach. In the second,
  // removed=2 counts the relations asked for, although only one row was still there. The expected
  // labels are listed in the order of their ids, which is the order in which they were created.
  const Case cases[] = {
      {"insert and delete",
       {.ToInsert = {{beach, a.ID}}, .ToDelete = {{dog, a.ID}}},
       {beach, cat},
       {"level=INFO msg=\"inserting search label relations...\"",
        "level=INFO msg=\"search label media insertions took\" duration=[0-9]+ms inserted=1 removed=1"}},
      {"delete only",
       {.ToDelete = {{cat, a.ID}, {dog, a.ID}}},  // the second is gone already
       {beach},
       {"level=INFO msg=\"search label media insertions took\" duration=[0-9]+ms inserted=0 removed=2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.writer->Clear();
    ASSERT_OK(service->StoreSearchLabelMediaRelations(ctx, c.relations));
    EXPECT_EQ(Column<int64_t>("SELECT label_id FROM search_label_media ORDER BY label_id"), c.labelsAfter);
    std::vector<::testing::Matcher<const std::string&>> want;
    // Durations differ from run to run, so the lines are matched as patterns instead of being
    // compared as text.
    for (const std::string& l : c.lines) want.push_back(MatchesRegex(l));
    EXPECT_THAT(Logged(), ::testing::ElementsAreArray(want));
  }
}

TEST_F(RelationsTest, PulledFacesAreStoredCleanUpdatedByIdAndExcluded) {
  const db::Medium m = AddLocalMedium(Photo("a.jpg"), 101);
  const int64_t anna = AddPerson("Anna", "901");
  const int64_t ben = AddPerson("Ben", "902");
  db::FaceEmbedding known = Face(7, m.ID);
  // The true marks the row dirty, which later tells face 7 apart from the faces stored by the
  // pull.
  ASSERT_OK(repo->InsertFaceEmbeddingsBulk(ctx, {known}, true));
  log.writer->Clear();

  db::FaceEmbedding first = Face(11, m.ID);
  first.ClusterID = anna;
  first.Representation = "1920le";
  db::FaceEmbedding second = Face(12, m.ID);
  db::FaceEmbedding again = Face(7, m.ID);  // already there: skipped
  again.Width = 0.9;
  ASSERT_OK(service->StoreFaceEmbeddings(ctx, {first, second, again}));
  // Face 7 is missing here because the insert skipped it and it kept its dirty flag; its width
  // below is still 0.375 and not 0.9.
  EXPECT_EQ(Column<int64_t>("SELECT id FROM face_embeddings WHERE dirty = 0 ORDER BY id"),
            (std::vector<int64_t>{11, 12}));
  EXPECT_EQ(Scalar<double>("SELECT width FROM face_embeddings WHERE id = 7"), 0.375);

  // Same id as the stored face 11, with another person and the core flag set, so the update must
  // find the row by its id.
  db::FaceEmbedding moved = first;
  moved.ClusterID = ben;
  moved.IsCore = true;
  ASSERT_OK(service->UpdateFaceEmbeddings(ctx, {moved}));
  EXPECT_EQ(Scalar<int64_t>("SELECT cluster_id FROM face_embeddings WHERE id = 11"), ben);
  EXPECT_EQ(Scalar<int64_t>("SELECT core FROM face_embeddings WHERE id = 11"), 1);

  ASSERT_OK(service->insertFaceClusterExclusions(ctx, {{11, {anna}}, {12, {anna, ben}}}));
  auto excluded = repo->GetExcludedFaceClusters(ctx, 12);
  ASSERT_OK(excluded);
  EXPECT_THAT(*excluded, UnorderedElementsAre(anna, ben));

  // count=3 is the size of the batch, the skipped face 7 included. count=2 stands for the two
  // faces with exclusions, which hold three pairs between them.
  EXPECT_THAT(Logged(),
              ElementsAre("level=INFO msg=\"inserting face embeddings...\"",
                          "level=WARN msg=\"face embedding already exists (incomplete sync?), skipping\"",
                          MatchesRegex("level=INFO msg=\"face embedding insertions took\" duration=[0-9]+ms count=3"),
                          "level=INFO msg=\"updating face embeddings...\"",
                          MatchesRegex("level=INFO msg=\"face embedding updates took\" duration=[0-9]+ms count=1"),
                          MatchesRegex("level=INFO msg=\"face cluster exclusion insertions took\" "
                                       "duration=[0-9]+ms count=2")));
}

TEST_F(RelationsTest, StoreFailuresNameTheirStep) {
  const db::Medium m = AddLocalMedium(Photo("a.jpg"), 101);
  const int64_t label = AddLabel("beach", "801");
  db::FaceEmbedding shortVector = Face(11, m.ID);
  // A vector of the wrong length makes the insert fail while its table is still in place.
  shortVector.Embedding.resize(3);

  struct Case {
    const char* name;
    const char* breakSql;  // run first, when not empty
    std::function<Error()> call;
    const char* text;
  };
  // A dropped table stays dropped for the cases after it, so their order counts: face_embeddings
  // goes in the second case, and search_label_media is gone before the relations are inserted in
  // the last one.
  const Case cases[] = {
      {"insert faces", "", [&] { return service->StoreFaceEmbeddings(ctx, {shortVector}); },
       "error inserting face embeddings: "},
      {"update faces", "DROP TABLE face_embeddings",
       [&] { return service->UpdateFaceEmbeddings(ctx, {Face(11, m.ID)}); }, "error updating face embeddings: "},
      {"exclusions", "DROP TABLE face_cluster_exclusions",
       [&] {
         return service->insertFaceClusterExclusions(ctx, {{11, {1}}});
       },
       "error inserting face cluster exclusions: "},
      {"delete relations", "DROP TABLE search_label_media",
       [&] {
         return service->StoreSearchLabelMediaRelations(ctx, {.ToDelete = {{label, m.ID}}});
       },
       "error deleting search label relations: "},
      {"insert relations", "",
       [&] {
         return service->StoreSearchLabelMediaRelations(ctx, {.ToInsert = {{label, m.ID}}});
       },
       "error inserting search label relations: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.breakSql) MustExec(c.breakSql);
    Error err = c.call();
    EXPECT_THAT(err.Text(), StartsWith(c.text));
    // The prefix alone would also match an error made up on the spot; the cause shows that the
    // repo's own error was wrapped.
    EXPECT_TRUE(err.Cause()) << "the cause is kept";
  }
}

// ---- push side ----

TEST_F(RelationsTest, ChangedFacesGoIntoTheMetadataAsPersonsTranslate) {
  api::MediaMetaData md = Photo("a.jpg");
  api::FaceEmbedding stale = MetadataFace(11);  // this face as an earlier push wrote it
  // These two values differ from what the row will give, 0.375 and 9001, so the checks below can
  // tell a replaced face from one that was left alone.
  stale.Width = 0.0625f;
  stale.ClusterId = api::ID(555);
  md.FaceEmbeddings = {MetadataFace(99), stale};  // 99: another device's face
  const db::Medium m = AddLocalMedium(md, 101);

  const int64_t anna = AddPerson("Anna", "9001");
  const int64_t unsent = AddPerson("New");  // no service id yet
  const int64_t reset = AddPerson("Reset", "9003");
  // This person has a service id, so the 0 expected for face 14 can come only from its state.
  MustExec("UPDATE clusters SET state = 1 WHERE id = ?", reset);
  const int64_t ben = AddPerson("Ben", "9004");

  db::FaceEmbedding onRendition = Face(11, m.ID);
  onRendition.Representation = "1920le";
  onRendition.ClusterID = anna;
  onRendition.IsCore = true;
  // The row holds a double and the metadata a float, so the result must equal 0.1f; the other box
  // values, such as 0.375, are exact in both.
  onRendition.MinX = 0.1;  // not exact in single precision
  db::FaceEmbedding noPerson = Face(12, m.ID);
  db::FaceEmbedding unsentPerson = Face(13, m.ID);
  unsentPerson.ClusterID = unsent;
  db::FaceEmbedding resetPerson = Face(14, m.ID);
  resetPerson.ClusterID = reset;
  // Stored dirty, since the step picks up only faces that are pending.
  ASSERT_OK(repo->InsertFaceEmbeddingsBulk(ctx, {onRendition, noPerson, unsentPerson, resetPerson}, true));
  ASSERT_OK(repo->ExcludeFacesFromClusterBulk(ctx, {{11, {ben, unsent}}, {12, {reset}}}));

  ASSERT_OK(service->WithSyncLock(ctx, [&] { return service->addFaceEmbeddingsToMedia(ctx); }));

  const api::MediaMetaData after = StoredMetadata(m.ID);
  // Two faces were in the metadata and four are pending; face 11 is in both groups, so 2 + 4 - 1 =
  // 5.
  ASSERT_EQ(after.FaceEmbeddings.size(), 5u);
  EXPECT_EQ(after.FaceEmbeddings[0].Id, 99);  // untouched, in place
  EXPECT_EQ(after.FaceEmbeddings[0].Width, MetadataFace(99).Width);
  EXPECT_EQ(after.FaceEmbeddings[1].Id, 11);  // replaced in place

  if (const auto* f = FaceIn(after, 11)) {
    EXPECT_EQ(f->Representation, 1);
    EXPECT_EQ(f->ClusterId, api::ID(9001));
    EXPECT_TRUE(f->IsCorePoint);
    EXPECT_EQ(f->TopLeftX, 0.1f);
    EXPECT_EQ(f->TopLeftY, 0.25f);
    EXPECT_EQ(f->Width, 0.375f);
    EXPECT_EQ(f->Height, 0.5f);
    EXPECT_EQ(f->Model, 1);
    EXPECT_EQ(f->Embedding, onRendition.Embedding);
    // Ben translates to 9004 and the person without a service id to 0; the order in which
    // exclusions are read back is left open.
    EXPECT_THAT(f->ExcludedClusterIds, UnorderedElementsAre(api::ID(9004), api::ID(0)));
  }
  if (const auto* f = FaceIn(after, 12)) {
    EXPECT_EQ(f->Representation, 0);
    EXPECT_FALSE(f->ClusterId.has_value());  // in no person: no person id
    EXPECT_FALSE(f->IsCorePoint);
    EXPECT_THAT(f->ExcludedClusterIds, ElementsAre(api::ID(0)));  // excluded from a reset person
  }
  for (int64_t id : {13, 14}) {  // a person without a service id, one that is not active
    if (const auto* f = FaceIn(after, id)) {
      EXPECT_EQ(f->ClusterId, api::ID(0)) << id;
    }
  }

  // The pending state has moved from the faces to the medium: their rows are clean, and the medium
  // is dirty because its new metadata has yet to be sent.
  EXPECT_THAT(DirtyFaces(), IsEmpty());
  EXPECT_EQ(MediumDirty(m.ID), 1);
}

TEST_F(RelationsTest, ChangedLabelRelationsChangeTheLabelList) {
  api::MediaMetaData md = Photo("a.jpg");
  // The list starts with dog (802) and cat (803), while the rows below add beach, leave cat alone
  // and remove dog.
  md.SearchLabels = {api::ID(802), api::ID(803)};
  const db::Medium m = AddLocalMedium(md, 101);
  const int64_t beach = AddLabel("beach", "801");
  const int64_t dog = AddLabel("dog", "802");
  const int64_t cat = AddLabel("cat", "803");
  ASSERT_OK(repo->InsertSearchLabelMedia(ctx, beach, m.ID));      // added here
  ASSERT_OK(repo->InsertSearchLabelMediaRemote(ctx, cat, m.ID));  // as pulled, unchanged
  ASSERT_OK(repo->InsertSearchLabelMediaRemote(ctx, dog, m.ID));
  MustExec("UPDATE search_label_media SET state = 1, dirty = 1 WHERE label_id = ?", dog);  // removed here

  ASSERT_OK(service->WithSyncLock(ctx, [&] { return service->addLocallyChangedSearchLabelsToMedia(ctx); }));

  // 802 is taken out, 803 keeps its place as an unchanged relation, and 801 is appended at the
  // end.
  EXPECT_THAT(StoredMetadata(m.ID).SearchLabels, ElementsAre(api::ID(803), api::ID(801)));
  EXPECT_EQ(MediumDirty(m.ID), 1);
  // Dog's row is gone altogether once its removal is in the metadata; the other two are left with
  // state 0 and dirty 0.
  EXPECT_THAT(Column<std::string>("SELECT label_id || ':' || state || dirty FROM search_label_media ORDER BY label_id"),
              ElementsAre(fmt::format("{}:00", beach), fmt::format("{}:00", cat)));
}

TEST_F(RelationsTest, AMediumWithoutMetadataKeepsItsChangesAndTheOthersGoOn) {
  // The medium without metadata is created first, with the same kinds of pending change as the
  // other, to show that skipping it does not end either step.
  const db::Medium bare = AddLocalMedium(std::nullopt, 101);
  const db::Medium full = AddSyncedMedium(Photo("b.jpg"));
  const int64_t beach = AddLabel("beach", "801");
  for (const db::Medium& m : {bare, full}) ASSERT_OK(repo->InsertSearchLabelMedia(ctx, beach, m.ID));
  ASSERT_OK(repo->InsertFaceEmbeddingsBulk(ctx, {Face(11, bare.ID), Face(12, full.ID)}, true));
  // Without this flag the push would leave the faces out, and the face checks below would fail.
  ASSERT_OK(repo->SetFeatureEnabled(ctx, "face_sync", true));

  ASSERT_OK(service->SyncLocalChanges(ctx, nullptr, false));

  EXPECT_THAT(StoredMetadata(full.ID).SearchLabels, ElementsAre(api::ID(801)));
  EXPECT_THAT(StoredMetadata(full.ID).FaceEmbeddings, ElementsAre(::testing::Field(&api::FaceEmbedding::Id, 12)));
  // The push sent it.
  EXPECT_EQ(MediumDirty(full.ID), 0);
  EXPECT_THAT(OnFake(full).metadata.SearchLabels, ElementsAre(api::ID(801)));
  EXPECT_THAT(OnFake(full).metadata.FaceEmbeddings, ElementsAre(::testing::Field(&api::FaceEmbedding::Id, 12)));
  // The changes of the skipped medium are still pending: its face here, its label relation on the
  // next line. The medium itself stays clean because its metadata was not touched.
  EXPECT_THAT(DirtyFaces(), ElementsAre(11));
  EXPECT_EQ(Scalar<int64_t>("SELECT dirty FROM search_label_media WHERE media_id = ?", bare.ID), 1);
  EXPECT_EQ(MediumDirty(bare.ID), 0);
  EXPECT_THAT(Logged(),
              AllOf(Contains(fmt::format("level=DEBUG msg=\"addLocallyChangedSearchLabelsToMedia no media metadata "
                                         "found for media\" \"media id\"={}",
                                         bare.ID)),
                    Contains(fmt::format("level=DEBUG msg=\"addFaceEmbeddingsToMedia no media metadata found for "
                                         "media\" \"media id\"={}",
                                         bare.ID))));
}

TEST_F(RelationsTest, ExclusionsThatCannotBeReadEndTheOperationAndLeaveTheFacesPending) {
  const db::Medium m = AddLocalMedium(Photo("a.jpg"), 101);
  const api::MediaMetaData before = StoredMetadata(m.ID);
  ASSERT_OK(repo->InsertFaceEmbeddingsBulk(ctx, {Face(11, m.ID)}, true));
  // Dropped after the face is stored, so that reading the pending faces still works and the
  // failure comes from reading the exclusions.
  MustExec("DROP TABLE face_cluster_exclusions");

  Error err = service->WithSyncLock(ctx, [&] { return service->addFaceEmbeddingsToMedia(ctx); });
  EXPECT_THAT(err.Text(), StartsWith("could not get excluded clusters for face embedding 11: "));
  EXPECT_TRUE(err.Cause());
  EXPECT_THAT(DirtyFaces(), ElementsAre(11));
  // The error came before the metadata write, so the face list is still empty and the medium is
  // not marked for sending.
  EXPECT_THAT(StoredMetadata(m.ID).FaceEmbeddings, IsEmpty());
  EXPECT_EQ(MediumDirty(m.ID), 0);
}

TEST_F(RelationsTest, NothingPendingLogsOnlyThatThereAreNoFaces) {
  // With nothing pending the label step logs nothing, so the one line expected comes from the face
  // step.
  ASSERT_OK(service->WithSyncLock(ctx, [&] {
    if (Error err = service->addLocallyChangedSearchLabelsToMedia(ctx)) return err;
    return service->addFaceEmbeddingsToMedia(ctx);
  }));
  EXPECT_THAT(Logged(), ElementsAre("level=DEBUG msg=\"no media with pending face embeddings found\""));
}

TEST_F(RelationsTest, TheFaceSyncFlagDecidesWhetherThePushWritesFaceData) {
  for (bool faceSync : {false, true}) {
    SCOPED_TRACE(faceSync ? "face_sync on" : "face_sync off");
    // Clears the first round's rows. Inserting a face whose id is already stored is skipped, so a
    // leftover face 11 would stay tied to the old medium.
    MustExec("DELETE FROM face_embeddings");
    MustExec("DELETE FROM media");
    const db::Medium m = AddSyncedMedium(Photo("a.jpg"));
    ASSERT_OK(repo->InsertFaceEmbeddingsBulk(ctx, {Face(11, m.ID)}, true));
    ASSERT_OK(repo->SetFeatureEnabled(ctx, "face_sync", faceSync));

    ASSERT_OK(service->SyncLocalChanges(ctx, nullptr, false));

    EXPECT_EQ(StoredMetadata(m.ID).FaceEmbeddings.size(), faceSync ? 1u : 0u);
    EXPECT_EQ(OnFake(m).metadata.FaceEmbeddings.size(), faceSync ? 1u : 0u);
    // With the flag off the face keeps its dirty flag and so stays pending; with it on, the flag
    // is cleared once the face is in the metadata.
    EXPECT_EQ(DirtyFaces(), faceSync ? std::vector<int64_t>{} : std::vector<int64_t>{11});
    EXPECT_EQ(MediumDirty(m.ID), 0);
  }
}

TEST(FaceToMetadataTest, PersonIdsTranslateThroughTheActivePersonsWithAServiceId) {
  // The largest unsigned 64-bit number has all its bits set and is expected to equal api::ID(-1),
  // so ids above the signed range must survive the parsing.
  db::Cluster active{.ID = 1, .RemoteID = "18446744073709551615"};
  db::Cluster reset{.ID = 2, .RemoteID = "77", .State = db::ClusterState::Reset};
  db::Cluster merged{.ID = 3, .RemoteID = "78", .State = db::ClusterState::Merged};
  db::Cluster unsent{.ID = 4};
  db::Cluster emptyId{.ID = 5, .RemoteID = ""};
  // Only person 1 is both active and has a service id, so the table holds a single entry.
  const PersonServiceIds table = PersonServiceIdTable({active, reset, merged, unsent, emptyId});
  EXPECT_EQ(table.size(), 1u);

  // An absent person must give an absent id, while a person id of 0, one outside the table and the
  // unknown 6 must all give 0.
  const struct {
    std::optional<int64_t> person;
    std::optional<api::ID> want;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {0, api::ID(0)},
      {1, api::ID(-1)},
      {2, api::ID(0)},
      {3, api::ID(0)},
      {4, api::ID(0)},
      {5, api::ID(0)},
      {6, api::ID(0)},
  };
  for (const auto& c : cases) {
    db::FaceEmbedding f;
    f.ClusterID = c.person;
    // An absent person is printed as -1 in a failure message, which none of the cases uses as an
    // id.
    EXPECT_EQ(FaceToMetadata(f, {}, table).ClusterId, c.want) << c.person.value_or(-1);
  }
  // Person 1 is named twice and appears twice in the result, and the unknown 9 keeps its place as
  // 0.
  EXPECT_THAT(FaceToMetadata({}, {4, 1, 1, 9}, table).ExcludedClusterIds,
              ElementsAre(api::ID(0), api::ID(-1), api::ID(-1), api::ID(0)));
}

}  // namespace
}  // namespace orvanta::sync
