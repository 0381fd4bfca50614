/*
 * Drives the person and face operations through the core and compares the stored rows, the
 * returned errors and the reasons recorded for emptying the search caches. The fixture seeds two
 * persons and four faces before each test, and its helpers read the rows back through the
 * repository, so a check does not rest on the operation's own answer. Renaming, merging, hiding
 * and setting a thumbnail must each record one reason on success; moving or removing a face must
 * record none, and neither may a failure. A derived fixture runs the same operations while logged
 * out.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <vips/vips8>

#include "core/core.h"
#include "core/search_area/search_area.h"
#include "core/search_core_testing.h"
#include "db/models.h"
#include "db/repo.h"
#include "platform/image_decode.h"  // InitVips
#include "utils/error_testing.h"

namespace orvanta::core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Two persons: Anna with face 11 on the medium, Ben with face 12 beside it and face 14 on another
// medium; face 13 on the medium has no person.
class PersonsTest : public search_core_testing::SearchCoreTest {
 protected:
  void SetUp() override {
    SearchCoreTest::SetUp();
    // A fatal assertion in the base only leaves the base's own function, so without this check the
    // seeding would go on with a half-built library.
    if (HasFatalFailure()) return;
    medium = Photo();
    other = Photo();
    anna = Person("Anna");
    ben = Person("Ben");
    Face(11, medium, anna);
    Face(12, medium, ben);
    // Cluster 0 means no person; PersonOf and GetFacesForMedium report it as nullopt.
    Face(13, medium, 0);
    Face(14, other, ben);
    FaceRecognition(true);
  }

  struct personRow {
    std::string name;
    db::ClusterState state = db::ClusterState::Active;
    std::optional<int64_t> mergedWith;
    bool hidden = false;
    std::optional<int64_t> thumbnail;
  };
  // Reads a person's stored row. A function that returns a value cannot use ASSERT, so a missing
  // person is recorded as a failure and the defaults are returned, which keeps the caller from
  // dereferencing nothing.
  personRow Row(int64_t id) {
    auto c = lib->repo->FindClusterById(lib->ctx, id);
    EXPECT_TRUE(c && *c) << "person " << id;
    if (!c || !*c) return {};
    return {(*c)->Name, (*c)->State, (*c)->MergedWith, (*c)->Hidden, (*c)->ThumbnailID};
  }
  // The person a face belongs to. Both a missing face and one without a person give nullopt, but
  // the missing one also fails the test.
  std::optional<int64_t> PersonOf(int64_t face) {
    auto f = lib->repo->GetFaceEmbeddingById(lib->ctx, face);
    EXPECT_TRUE(f && *f) << "face " << face;
    if (!f || !*f || (*f)->ClusterID == 0) return std::nullopt;
    return (*f)->ClusterID;
  }

  // Ids handed out while seeding; the merging test replaces anna and ben for each of its cases.
  int64_t medium = 0, other = 0, anna = 0, ben = 0;
};

TEST_F(PersonsTest, RenamingTakesTheNameAsGivenAndShowsItInTheDetail) {
  LoadViews("person");
  ASSERT_THAT(DetailNames(), ElementsAre("Ben", "Anna"));
  // A blank name is neither refused nor trimmed, and the outer spaces of the next one are kept
  // too.
  ASSERT_OK(core->RenamePerson(NewCoreContext(), anna, "  "));
  EXPECT_EQ(Row(anna).name, "  ");
  ASSERT_OK(core->RenamePerson(NewCoreContext(), anna, " Anna Maria "));
  EXPECT_EQ(Row(anna).name, " Anna Maria ");
  EXPECT_THAT(Invalidations(), ElementsAre("person renamed", "person renamed"));
  Reload();
  EXPECT_THAT(DetailNames(), ElementsAre("Ben", " Anna Maria "));
  // One load for the first view and one after the renames emptied the cache; a count of 1 would
  // mean that the old name was served again.
  EXPECT_EQ(detail->loads, 2);
  // Two calls give two lines, one checked for each field.
  EXPECT_THAT(LinesWith("called RenamePerson"), ElementsAre(HasSubstr("personId="), HasSubstr("newName=")));
}

// The target is the first person in the given order that has a name, or simply the first when none
// has. With Anna unnamed and Ben named, "anna|||ben" therefore merges into Ben although Anna is
// listed first.
TEST_F(PersonsTest, MergingMovesTheFacesToTheFirstNamedPerson) {
  // An unnamed person is stored under the translated placeholder, so the cases must use that text
  // and not an empty name.
  const std::string unnamed = Translations().GetTranslation("Unnamed");
  const struct {
    const char* name;
    const char* annaName;
    const char* benName;
    bool intoAnna;
  } cases[] = {
      {"both named", "Anna", "Ben", true},
      {"only the first unnamed", nullptr, "Ben", false},
      {"both unnamed", nullptr, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case reuses face ids 11 and 12, so the rows of SetUp or of the case before have to go
    // first.
    ASSERT_OK(Library().ExecContext(lib->ctx, "DELETE FROM clusters"));
    ASSERT_OK(Library().ExecContext(lib->ctx, "DELETE FROM face_embeddings"));
    anna = Person(c.annaName ? c.annaName : unnamed);
    ben = Person(c.benName ? c.benName : unnamed);
    Face(11, medium, anna);
    Face(12, other, ben);
    const int64_t target = c.intoAnna ? anna : ben, source = c.intoAnna ? ben : anna;

    ASSERT_OK(core->MergePersons(NewCoreContext(), fmt::format("{}|||{}", anna, ben)));
    // The source's row is not deleted: it stays, marked as merged and pointing at the target.
    EXPECT_EQ(Row(source).state, db::ClusterState::Merged);
    EXPECT_EQ(Row(source).mergedWith, target);
    EXPECT_EQ(Row(target).state, db::ClusterState::Active);
    EXPECT_EQ(PersonOf(11), target);
    EXPECT_EQ(PersonOf(12), target);
  }
  // The record runs through the whole test, hence one entry for each of the three cases.
  EXPECT_THAT(Invalidations(), ElementsAre("persons merged", "persons merged", "persons merged"));
}

TEST_F(PersonsTest, AMergeThatFailsMergesNothing) {
  // The first three lists fail while being parsed, before the service is called. The last two
  // parse, and fail because person 999 does not exist, whether it is named first or last.
  const struct {
    std::string ids;
    std::string want;
  } cases[] = {
      {fmt::format("{}|||x", anna), R"(invalid source id x: strconv.ParseInt: parsing "x": invalid syntax)"},
      {"", R"(invalid source id : strconv.ParseInt: parsing "": invalid syntax)"},
      {fmt::format("{}||||||{}", anna, ben), R"(invalid source id : strconv.ParseInt: parsing "": invalid syntax)"},
      {fmt::format("999|||{}", anna), "cluster with ID 999 not found"},
      {fmt::format("{}|||999", anna), "cluster with ID 999 not found"},
  };
  // A snapshot of the persons and faces, compared after all the cases, so that a partial merge
  // shows up even where the error text is right.
  const std::string before = PersonsAndFaces();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ids);
    EXPECT_EQ(core->MergePersons(NewCoreContext(), c.ids).Text(), c.want);
  }
  EXPECT_EQ(PersonsAndFaces(), before);
  EXPECT_THAT(Invalidations(), IsEmpty());
}

TEST_F(PersonsTest, AMovedFaceJoinsThePersonWithoutEmptyingTheCaches) {
  LoadViews("person");
  // Face 13 starts without a person, so this is a first assignment and not a change from one
  // person to another.
  ASSERT_OK(core->MoveFaceToPerson(NewCoreContext(), 13, anna));
  EXPECT_EQ(PersonOf(13), anna);
  auto face = lib->repo->GetFaceEmbeddingById(lib->ctx, 13);
  ASSERT_TRUE(face && *face);
  // A face placed by hand joins as an ordinary member and does not become a core face of the
  // cluster.
  EXPECT_FALSE((*face)->IsCore);
  Reload();
  // Still the first load: the reload was answered from the cache, since a move does not empty it.
  EXPECT_EQ(detail->loads, 1);
  EXPECT_EQ(categories->loads, 1);
  EXPECT_THAT(Invalidations(), IsEmpty());
}

TEST_F(PersonsTest, ARemovedFaceLeavesItsPersonAndIsExcludedOnce) {
  // The second pass removes a face that has already left. It must succeed as well and must not add
  // a second exclusion for the same face and person.
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    ASSERT_OK(core->RemoveFaceFromPerson(NewCoreContext(), 12, ben));
    EXPECT_EQ(PersonOf(12), std::nullopt);
    auto exclusions = lib->repo->GetAllFaceClusterExclusions(lib->ctx);
    ASSERT_TRUE(exclusions) << exclusions.error().Text();
    ASSERT_EQ(exclusions->size(), 1u);
    EXPECT_EQ(exclusions->at(0).FaceID, 12);
    EXPECT_EQ(exclusions->at(0).ClusterID, ben);
  }
  EXPECT_EQ(PersonOf(14), ben) << "the person's other faces stay";
  EXPECT_THAT(Invalidations(), IsEmpty());
}

TEST_F(PersonsTest, AMediumsFacesComeWithTheirPersons) {
  auto faces = core->GetFacesForMedium(NewCoreContext(), medium);
  ASSERT_TRUE(faces) << faces.error().Text();
  // Faces 11, 12 and 13, in that order; face 14 belongs to Ben too but lies on the other medium.
  ASSERT_EQ(faces->Size(), 3);
  const core::Face* f = faces->Get(0);
  EXPECT_EQ(f->Id, 11);
  EXPECT_EQ(f->PersonId, anna);
  EXPECT_EQ(f->PersonName, "Anna");
  EXPECT_EQ(faces->Get(1)->PersonName, "Ben");
  EXPECT_EQ(faces->Get(2)->Id, 13);
  // A face without a person is still listed, with both the id and the name absent rather than 0
  // and empty.
  EXPECT_EQ(faces->Get(2)->PersonId, std::nullopt);
  EXPECT_EQ(faces->Get(2)->PersonName, std::nullopt);
  // An index past the end answers null.
  EXPECT_EQ(faces->Get(3), nullptr);

  // An unknown medium is not an error; it simply has no faces.
  auto none = core->GetFacesForMedium(NewCoreContext(), 4242);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_EQ(none->Size(), 0);
}

TEST_F(PersonsTest, ThePersonsThumbnailAndHiddenFlagChangeTheSamples) {
  // Renders each sample as its name, a space and its thumbnail. Anna has no thumbnail, so she
  // appears as "Anna " with the space at the end.
  auto persons = [&] {
    auto got = Search().loadSearchSamples(lib->ctx, "person");
    EXPECT_TRUE(got) << got.error().Text();
    std::vector<std::string> out;
    if (got) {
      for (const SearchSample& s : got->Items) out.push_back(s.Name + " " + s.ThumbFile);
    }
    return out;
  };
  ASSERT_OK(core->SetFaceThumbnail(NewCoreContext(), ben, 14));
  EXPECT_EQ(Row(ben).thumbnail, 14);
  EXPECT_THAT(persons(), ElementsAre("Ben " + core->GetFaceUrl(14), "Anna "));

  ASSERT_OK(core->SetPersonHidden(NewCoreContext(), ben, true));
  EXPECT_TRUE(Row(ben).hidden);
  // A hidden person leaves the samples altogether, and comes back below with the thumbnail it had.
  EXPECT_THAT(persons(), ElementsAre("Anna "));
  ASSERT_OK(core->SetPersonHidden(NewCoreContext(), ben, false));
  EXPECT_THAT(persons(), ElementsAre("Ben " + core->GetFaceUrl(14), "Anna "));

  // Face 0 is refused, so it cannot be used to clear a thumbnail. The failure adds no reason,
  // which leaves the three from the changes above.
  Error zero = core->SetFaceThumbnail(NewCoreContext(), anna, 0);
  EXPECT_THAT(zero.Text(), HasSubstr("faceId cannot be 0"));
  EXPECT_EQ(Row(anna).thumbnail, std::nullopt);
  EXPECT_THAT(Invalidations(),
              ElementsAre("person thumbnail changed", "person hidden changed", "person hidden changed"));
}

TEST_F(PersonsTest, AFailedChangeAnswersItsTextAndEmptiesNoCache) {
  // Without this table the service's queries fail, which shows how each operation words a database
  // error.
  ASSERT_OK(Library().ExecContext(lib->ctx, "DROP TABLE clusters"));
  const struct {
    const char* name;
    std::function<Error()> call;
    std::string want;
  } cases[] = {
      {"rename", [&] { return core->RenamePerson(NewCoreContext(), anna, "A"); }, "could not rename clusters: "},
      {"merge", [&] { return core->MergePersons(NewCoreContext(), fmt::format("{}|||{}", anna, ben)); },
       "could not find cluster: "},
      {"hide", [&] { return core->SetPersonHidden(NewCoreContext(), anna, true); },
       fmt::format("could not set person {} hidden state to true: could not hide face embedding: ", anna)},
      {"thumbnail", [&] { return core->SetFaceThumbnail(NewCoreContext(), anna, 11); },
       fmt::format("could not set face thumbnail for person {}: could not set cluster thumbnail: ", anna)},
      {"faces",
       [&] {
         // The expected text names the medium twice because GetFacesForMedium puts its prefix
         // before an error that already begins with the same words.
         auto r = core->GetFacesForMedium(NewCoreContext(), medium);
         return r ? Error() : r.error();
       },
       fmt::format("could not get faces for medium {}: could not get faces for medium {}: ", medium, medium)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the beginning is compared, since the database's own message follows it.
    EXPECT_THAT(c.call().Text(), StartsWith(c.want));
  }
  EXPECT_THAT(Invalidations(), IsEmpty());
}

// The crop's width: the face's box (the middle half) widened by a quarter of its width on each
// side, so three quarters of the representation's width.
TEST_F(PersonsTest, AFaceThumbnailIsCutFromTheRepresentationAsked) {
  platform::InitVips();
  // A plain grey picture of the given size, encoded as JPEG; only its dimensions matter here.
  auto jpeg = [](int w, int h) {
    vips::VImage im =
        (vips::VImage::black(w, h, vips::VImage::option()->set("bands", 3)) + 128).cast(VIPS_FORMAT_UCHAR);
    VipsBlob* blob = im.jpegsave_buffer();
    size_t size = 0;
    const void* data = vips_blob_get(blob, &size);
    std::string out(static_cast<const char*>(data), size);
    // The bytes have been copied into the string by now, and the blob belongs to this function, so
    // it has to be released here.
    vips_area_unref(VIPS_AREA(blob));
    return out;
  };
  platform->offline = false;
  Upload(501, {{"250h", jpeg(400, 250)}, {"1920le", jpeg(1600, 1000)}});
  const int64_t uploaded = Seed(0, std::nullopt, 501);
  Face(21, uploaded, anna);
  Face(22, uploaded, anna);
  const struct {
    int64_t face;
    bool small;
    int width;
  } cases[] = {{21, true, 300}, {22, false, 1200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.small);
    auto path = core->GetFaceThumbnail(NewCoreContext(), c.face, c.small);
    ASSERT_TRUE(path) << path.error().Text();
    vips::VImage crop = vips::VImage::new_from_file(path->c_str());
    EXPECT_EQ(crop.width(), c.width);
  }

  auto missing = core->GetFaceThumbnail(NewCoreContext(), 999, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "could not get thumbnail for face 999: face with id 999 not found");
}

class LoggedOutPersonsTest : public PersonsTest {
 protected:
  // Set in the constructor because GoogleTest runs it before SetUp, where the library is prepared.
  LoggedOutPersonsTest() { options.login = fake::LoggedInLibrary::Login::None; }
};

TEST_F(LoggedOutPersonsTest, EveryOperationFailsAndChangesNothing) {
  const std::string before = PersonsAndFaces();
  const CoreContext ctx = NewCoreContext();
  // Reduces a Result to its error, so that the operations returning a value fit in the same table
  // as those returning an Error.
  auto errorOf = [](const auto& r) { return r ? Error() : r.error(); };
  const struct {
    const char* name;
    std::function<Error()> call;
  } cases[] = {
      {"RenamePerson", [&] { return core->RenamePerson(ctx, anna, "A"); }},
      {"MergePersons", [&] { return core->MergePersons(ctx, fmt::format("{}|||{}", anna, ben)); }},
      {"MoveFaceToPerson", [&] { return core->MoveFaceToPerson(ctx, 13, anna); }},
      {"RemoveFaceFromPerson", [&] { return core->RemoveFaceFromPerson(ctx, 11, anna); }},
      {"GetFacesForMedium", [&] { return errorOf(core->GetFacesForMedium(ctx, medium)); }},
      {"GetFaceThumbnail", [&] { return errorOf(core->GetFaceThumbnail(ctx, 11, true)); }},
      {"SetFaceThumbnail", [&] { return core->SetFaceThumbnail(ctx, anna, 11); }},
      {"SetPersonHidden", [&] { return core->SetPersonHidden(ctx, anna, true); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The login check comes before the work in each operation, so all eight give the same text:
    // the prefix added here in front of the runtime's own error.
    EXPECT_EQ(c.call().Text(), "not logged in: requires logged in account");
    // Exactly one debug line for each call, written although the call was refused.
    EXPECT_THAT(LinesWith(fmt::format("called {}", c.name)), ElementsAre(HasSubstr("level=DEBUG")));
  }
  EXPECT_EQ(PersonsAndFaces(), before);
  EXPECT_THAT(Invalidations(), IsEmpty());
}

}  // namespace
}  // namespace orvanta::core
