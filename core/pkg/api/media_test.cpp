/*
 * Drives the media calls of the API client against a fake service with its storage, then checks
 * both the answers and the requests that the fake recorded. A typical case builds a Blob,
 * announces its size in a creation request, PUTs the bytes to the address from the answer and
 * confirms with a map from id and file name to checksum. These steps build on one another: a
 * confirmation before the upload, or with another sum, gets a 400. Answer flattens the results so
 * that status, record and error can be compared side by side. The last two tests need no service
 * and check validation and the JSON form of the records.
 */
#include "api/media.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/endpoint_testing.h"
#include "api/media_json.h"
#include "crypto/hash.h"
#include "utils/error_testing.h"
#include "utils/reader.h"

namespace orvanta::api {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A file body with its XXH3 as the upload pipeline computes it.
struct Blob {
  Bytes bytes;
  uint64_t sum = 0;
  std::string header;  // the X-Checksum-XXH3 text
};

// The bytes are filled in before the reader is made over them. One hash gives both forms of the
// checksum: the number for the confirmation map and the text for the upload header.
Blob MakeBlob(std::string_view text) {
  Blob b;
  b.bytes.assign(text.begin(), text.end());
  BytesReader reader(b.bytes);
  auto hash = crypto::XxHash3Reader(reader);
  b.sum = crypto::XxHash3ToUint64(*hash);
  b.header = crypto::FormatXXH3(*hash);
  return b;
}

// The first of "blob-0", "blob-1", ... whose XXH3 satisfies pred.
Blob FindBlob(const std::function<bool(uint64_t)>& pred) {
  // There is no upper bound: the loop ends only when a blob satisfies pred, so pred must accept a
  // fair share of all hashes. A set top bit takes about two tries, four leading zero bits about
  // sixteen. The texts are fixed, so repeated runs find the same blob.
  for (int i = 0;; ++i) {
    Blob b = MakeBlob(fmt::format("blob-{}", i));
    if (pred(b.sum)) return b;
  }
}

// A creation or confirmation answer as the cases read it: the status of the answer or of its
// RestStatus error (0 for any other error), the record and the error.
template <class R>
struct Answered {
  R value{};
  int status = 0;
  Error err;
};

// Takes the result by value so that the record can be moved out. A 409 arrives here as a success
// with its status in r->Status, while 400, 404 and 507 arrive as errors, so the status is read
// from whichever side holds it.
template <class R>
Answered<R> Answer(Result<StatusAnswer<R>> r) {
  if (r) return {std::move(r->Value), r->Status, {}};
  const auto* rest = As<RestClientError>(r.error());
  // An error leaves the record at its default, so a test can compare value.Id with ID() to see
  // that no record came back.
  return {R{}, rest ? rest->StatusCode : 0, r.error()};
}

class MediaApiTest : public endpoint_testing::EndpointTest {
 protected:
  // PUT of one encrypted file to its presigned address, as the upload pipeline sends it.
  Result<HttpResponse> Upload(const std::string& url, const Bytes& body, const std::string& checksum) {
    // The presigned address is called through a fresh HttpClient, not through the API client. An
    // empty checksum leaves the header out altogether, which the storage accepts.
    HttpRequest req;
    req.method = "PUT";
    req.url = url;
    req.body = std::string(body.begin(), body.end());
    req.headers.Set("Content-Type", "application/octet-stream");
    if (!checksum.empty()) req.headers.Set("X-Checksum-XXH3", checksum);
    return HttpClient{}.Do(ctx, std::move(req));
  }

  // PhotoCreationSendsEveryField compares this request with fixed JSON, so a value changed here
  // must change there too: {1, 2, 3} becomes "AQID", {4, 5} becomes "BAU=" and the offset of 7200
  // seconds becomes "+02:00".
  static CreateMediaRequest PhotoRequest(UploadSizes sizes) {
    CreateMediaRequest r;
    r.MetaDataFormat = 3;
    r.CollectionId = ID(77);
    r.CryMeta = {1, 2, 3};
    r.CryKey = {4, 5};
    r.UploadSizes = std::move(sizes);
    r.AspectRatio = 4.0f / 3.0f;
    r.Timestamp = Time::Date(2024, 5, 1, 10, 0, 0, 0, 7200);
    r.Hidden = true;
    return r;
  }

  // A confirmed photo of the account with one stored file.
  ID ConfirmedPhoto(const Blob& blob) {
    // The announced size is taken from the blob itself, because the storage refuses a body longer
    // than announced. The checks are EXPECT, since the ASSERT macros return without a value and
    // cannot be used in a function that returns an ID; after a failure the helper goes on.
    auto created = Answer(client.CreatePhotoMediaRequest(ctx, PhotoRequest({{"orig", int64_t(blob.bytes.size())}})));
    EXPECT_EQ(created.status, 200);
    EXPECT_EQ(Upload(created.value.UploadUrls["orig"], blob.bytes, blob.header)->status, 200);
    auto confirmed =
        Answer(client.ConfirmUpload(ctx, created.value.Id, {{created.value.Id.String() + "/orig", blob.sum}}));
    EXPECT_EQ(confirmed.status, 200);
    return created.value.Id;
  }
};

TEST_F(MediaApiTest, UploadedBlobsConfirmWithTheirChecksums) {
  struct Case {
    std::string name;
    Blob blob;
  };
  const Case cases[] = {
      // Above 2^63: a signed or floating-point detour loses the value.
      {"needs all 64 bits", FindBlob([](uint64_t s) { return s >= (uint64_t{1} << 63); })},
      // Below 2^60: the header text is shorter than 16 digits, with no leading zeros.
      {"short hex", FindBlob([](uint64_t s) { return s < (uint64_t{1} << 60); })},
  };
  // Confirms what the two searches rely on: a value from 2^63 up starts with a hex digit from 8 to
  // f and so has 16 digits, while one below 2^60 has at most 15.
  ASSERT_EQ(cases[0].blob.header.size(), 16u);
  ASSERT_LT(cases[1].blob.header.size(), 16u);
  const Blob thumb = MakeBlob("thumbnail");

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto created = Answer(client.CreatePhotoMediaRequest(
        ctx, PhotoRequest({{"orig", int64_t(c.blob.bytes.size())}, {"250h", int64_t(thumb.bytes.size())}})));
    ASSERT_EQ(created.status, 200);
    ASSERT_OK(created.err);
    ASSERT_NE(created.value.Id, ID());
    EXPECT_TRUE(created.value.UseXxh3ChecksumHeader);
    ASSERT_EQ(created.value.UploadUrls.size(), 2u);

    Checksums sums;
    // Both pairs have the same type, a name and a pointer to a const Blob, so the braces form one
    // list and no blob is copied.
    for (const auto& [rep, blob] : {std::pair{"orig", &c.blob}, std::pair{"250h", &thumb}}) {
      const std::string& url = created.value.UploadUrls[rep];
      EXPECT_THAT(url, HasSubstr("X-Signature="));
      auto put = Upload(url, blob->bytes, blob->header);
      ASSERT_OK(put);
      EXPECT_EQ(put->status, 200) << put->body;
      // A confirmation key is the id, a slash and the name under which the size was announced,
      // such as "orig" or "250h".
      sums[fmt::format("{}/{}", created.value.Id.String(), rep)] = blob->sum;
    }

    auto confirmed = Answer(client.ConfirmUpload(ctx, created.value.Id, sums));
    EXPECT_EQ(confirmed.status, 200);
    ASSERT_OK(confirmed.err);
    EXPECT_EQ(confirmed.value.Id, created.value.Id);
    EXPECT_EQ(confirmed.value.Status, MediaStatus::OnService);
    // Looks at the raw body instead of parsed JSON: the sum has to stand there as an unquoted
    // integer with its digits intact, also when it is above 2^63.
    EXPECT_THAT(fake.RequestsTo("PUT", "/api/v1/media/confirm-upload").back().body,
                HasSubstr(fmt::format("\"{}/orig\":{}", created.value.Id.String(), c.blob.sum)));
  }
}

// The four confirmations run on one item and their order matters: the two refused attempts must
// leave it open for the one that succeeds, and the 409 needs that success before it.
TEST_F(MediaApiTest, ConfirmationStatuses) {
  const Blob blob = MakeBlob("photo bytes");
  auto created = Answer(client.CreatePhotoMediaRequest(ctx, PhotoRequest({{"orig", int64_t(blob.bytes.size())}})));
  ASSERT_EQ(created.status, 200);
  const std::string key = created.value.Id.String() + "/orig";

  // Not uploaded yet, then a wrong checksum: the service refuses with an error status.
  auto early = Answer(client.ConfirmUpload(ctx, created.value.Id, {{key, blob.sum}}));
  EXPECT_EQ(early.status, 400);
  EXPECT_TRUE(Is(early.err, ErrorKind::RestStatus));
  ASSERT_EQ(Upload(created.value.UploadUrls["orig"], blob.bytes, blob.header)->status, 200);
  // Flipping the lowest bit gives a sum that is certain to differ from the right one.
  auto wrong = Answer(client.ConfirmUpload(ctx, created.value.Id, {{key, blob.sum ^ 1}}));
  EXPECT_EQ(wrong.status, 400);
  EXPECT_THAT(wrong.err.Text(), HasSubstr("checksum mismatch"));

  auto ok = Answer(client.ConfirmUpload(ctx, created.value.Id, {{key, blob.sum}}));
  EXPECT_EQ(ok.status, 200);
  EXPECT_FALSE(ok.err);

  // Confirmed before: 409 with the held record and no error.
  auto again = Answer(client.ConfirmUpload(ctx, created.value.Id, {{key, blob.sum}}));
  EXPECT_EQ(again.status, 409);
  EXPECT_OK(again.err);
  EXPECT_EQ(again.value.Id, created.value.Id);
  EXPECT_EQ(again.value.Status, MediaStatus::OnService);
  EXPECT_EQ(again.value.CreatedBy, ID(kAccount));
}

TEST_F(MediaApiTest, ConfirmAddressesTheIdAndLeavesAnEmptyMapOut) {
  // Nothing with id 42 was created, hence the 404, but the fake has recorded the request and shows
  // its form: the id travels in the query, and an empty checksum map is omitted from the body
  // instead of being written as an empty object.
  auto res = Answer(client.ConfirmUpload(ctx, ID(42), {}));
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(LastTarget("PUT", "/api/v1/media/confirm-upload"), "/api/v1/media/confirm-upload?id=42");
  EXPECT_EQ(fake.RequestsTo("PUT", "/api/v1/media/confirm-upload").back().body, "{}");
}

// Photo and video creation share one table with three outcomes: a 409 brings the record already
// held and no error, a 507 brings an error and no record, and a cancelled call brings an error
// without a status.
TEST_F(MediaApiTest, CreationRefusals) {
  const Blob blob = MakeBlob("held");
  const ID held = ConfirmedPhoto(blob);

  CreateVideoRequest video;
  video.CollectionId = ID(77);
  // The announced sizes, 100 for the preview and 1000 for the segment, are both beyond the limit
  // of 10 that the quota cases set.
  video.Preview.UploadSizes = {{"250h", 100}};
  video.Chunks = {{"orig", {{1000, 5000, ""}}}};

  struct Case {
    std::string name;
    std::function<void(fake::FakeState&)> setup;
    bool isVideo;
    Context ctx;
    int status;
  };
  // Cancelled before the table runs, so the last case starts with a context that has already
  // ended, and Answer turns the resulting error into status 0.
  auto [cancelled, cancel] = WithCancel(Context::Background());
  cancel();
  const Case cases[] = {
      {"duplicate photo", [&](auto& s) { s.media.duplicateOf = held.Int64(); }, false, ctx, 409},
      {"photo beyond the quota", [](auto& s) { s.media.storageLimit = 10; }, false, ctx, 507},
      {"video beyond the quota", [](auto& s) { s.media.storageLimit = 10; }, true, ctx, 507},
      {"cancelled", [](auto&) {}, false, cancelled, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.WithState([&](fake::FakeState& s) {
      // Drops the limit left by the case before, so that the cancelled case does not run against
      // the quota.
      s.media.storageLimit.reset();
      c.setup(s);
    });
    // The photo and video answers have different types because their upload addresses differ in
    // shape. Assigning them to an Answered of Media keeps the Media part, so one switch can judge
    // both.
    Answered<Media> res;
    if (c.isVideo) {
      auto v = Answer(client.CreateVideoMediaRequest(c.ctx, video));
      res = {v.value, v.status, v.err};
    } else {
      auto p = Answer(client.CreatePhotoMediaRequest(c.ctx, PhotoRequest({{"orig", 100}})));
      res = {p.value, p.status, p.err};
    }
    switch (c.status) {
      case 409:
        EXPECT_EQ(res.status, 409);
        EXPECT_OK(res.err);
        // The id must be that of the photo confirmed at the start, not a new one.
        EXPECT_EQ(res.value.Id, held);
        break;
      case 507:
        EXPECT_EQ(res.status, 507);
        EXPECT_TRUE(Is(res.err, ErrorKind::RestStatus));
        EXPECT_THAT(res.err.Text(), HasSubstr("507"));
        EXPECT_EQ(res.value.Id, ID());
        break;
      default:
        // Neither 409 nor 507: callers go on to the error.
        EXPECT_NE(res.status, 409);
        EXPECT_NE(res.status, 507);
        EXPECT_TRUE(Is(res.err, ErrorKind::Cancelled)) << res.err.Text();
    }
  }
}

TEST_F(MediaApiTest, PhotoCreationSendsEveryField) {
  auto created = Answer(client.CreatePhotoMediaRequest(ctx, PhotoRequest({{"orig", 128}, {"250h", 40}})));
  ASSERT_EQ(created.status, 200);
  // Comparing parsed JSON ignores the order of the keys but not a missing or an extra one. Zero
  // and false values such as type, format and liked are expected in the body. The collection id is
  // a string, while the sizes are numbers.
  EXPECT_EQ(LastBody("POST", "/api/v1/media"), nlohmann::json::parse(R"({
    "mf": 3, "collectionId": "77", "cryMeta": "AQID", "cryKey": "BAU=", "type": 0,
    "uploadSizes": {"250h": 40, "orig": 128}, "aspectRatio": 1.3333334,
    "timestamp": "2024-05-01T10:00:00+02:00", "format": 0, "liked": false, "hidden": true})"));
  // The parsed comparison does not show how the float was written, so the text is checked as well:
  // 4/3 in single precision must appear with eight digits.
  EXPECT_THAT(fake.RequestsTo("POST", "/api/v1/media").back().body, HasSubstr("\"aspectRatio\":1.3333334,"));
}

TEST_F(MediaApiTest, VideoUploadPlaylistAndDownload) {
  // Encrypted sizes are the plain sizes plus 28.
  const Blob init = MakeBlob(std::string(40, 'i')), seg = MakeBlob(std::string(60, 's'));
  const Blob part0 = MakeBlob(std::string(50, 'a')), part1 = MakeBlob(std::string(30, 'b'));
  const Blob preview = MakeBlob(std::string(45, 'p'));
  CreateVideoRequest req;
  req.MetaDataFormat = 3;
  req.CollectionId = ID(77);
  req.Preview.UploadSizes = {{"1920le", 45}, {"250h", 45}, {"150sq", 45}};
  req.CryMeta = {1};
  req.CryKey = {2};
  // The position in a list is the chunk number, so entry 0 of orig is later confirmed as
  // chunks/orig/0000. The body check below expects just the size and the duration of an entry,
  // without its path.
  req.Chunks = {{"1920le", {{40, 0, "/w/1920le_0000.mp4"}, {60, 4000, "/w/1920le_0001.m4s"}}},
                {"orig", {{50, 2000, "/w/orig/seg0000.m4s"}, {30, 2000, "/w/orig/seg0001.m4s"}}}};
  req.AspectRatio = 16.0f / 9.0f;
  req.Timestamp = Time::Date(2023, 1, 2, 3, 4, 5, 500'000'000, 0);
  req.Format = 2;

  auto created = Answer(client.CreateVideoMediaRequest(ctx, req));
  ASSERT_EQ(created.status, 200);
  ASSERT_OK(created.err);
  nlohmann::json body = LastBody("POST", "/api/v1/media/video");
  EXPECT_EQ(body["chunks"], nlohmann::json::parse(R"({"1920le": [{"s": 40, "d": 0}, {"s": 60, "d": 4000}],
                                                       "orig": [{"s": 50, "d": 2000}, {"s": 30, "d": 2000}]})"));
  EXPECT_EQ(body["preview"], nlohmann::json::parse(R"({"uploadSizes": {"150sq": 45, "1920le": 45, "250h": 45}})"));
  EXPECT_EQ(body["type"], 1);
  EXPECT_EQ(body["format"], 2);
  // The 500,000,000 nanoseconds come out as ".5" without trailing zeros, and the zero offset as
  // "Z".
  EXPECT_EQ(body["timestamp"], "2023-01-02T03:04:05.5Z");

  // The answer names its maps in lower case; they are matched without regard to case.
  const VideoUploadUrls& urls = created.value.UploadUrls;
  ASSERT_EQ(urls.Preview.size(), 3u);
  // The list lengths are asserted because the lists are indexed below, where a short one would be
  // read past its end.
  ASSERT_EQ(urls.Chunks.at("1920le").size(), 2u);
  ASSERT_EQ(urls.Chunks.at("orig").size(), 2u);

  const std::string id = created.value.Id.String();
  Checksums sums;
  // ASSERT_OK leaves this lambda, not the test. After a failed upload the sum is missing from the
  // map, and the test goes on to the confirmation without it.
  auto send = [&](const std::string& url, const std::string& key, const Blob& blob) {
    auto put = Upload(url, blob.bytes, blob.header);
    ASSERT_OK(put);
    EXPECT_EQ(put->status, 200) << key << ": " << put->body;
    sums[key] = blob.sum;
  };
  send(urls.Chunks.at("1920le")[0], id + "/chunks/1920le/0000", init);
  send(urls.Chunks.at("1920le")[1], id + "/chunks/1920le/0001", seg);
  send(urls.Chunks.at("orig")[0], id + "/chunks/orig/0000", part0);
  send(urls.Chunks.at("orig")[1], id + "/chunks/orig/0001", part1);
  // The three preview names take the same bytes, so the map gets three keys with one and the same
  // sum.
  for (const auto& [name, url] : urls.Preview) send(url, id + "/" + name, preview);
  auto confirmed = Answer(client.ConfirmUpload(ctx, created.value.Id, sums));
  ASSERT_EQ(confirmed.status, 200) << confirmed.err.Text();
  EXPECT_EQ(confirmed.value.Type, MediaType::Video);

  auto playlist = client.GetHLSRep(ctx, created.value.Id, "orig");
  ASSERT_OK(playlist);
  const std::string segPath = fmt::format("/api/v1/media/url?id={}&rep=orig&chunk=", id);
  // Chunk 0 appears in the EXT-X-MAP line, where HLS names the initialisation section, and chunk 1
  // follows as a media segment on a line of its own. The newline after the 1 keeps it from
  // matching a longer number such as 10.
  EXPECT_THAT(*playlist, HasSubstr(fmt::format("#EXT-X-MAP:URI=\"{}0\"\n", segPath)));
  EXPECT_THAT(*playlist, HasSubstr("\n" + segPath + "1\n"));
  // One call makes one request, which carries the API key but no Content-Type and leaves no line
  // containing "hls" in the log.
  auto sent = fake.RequestsTo("GET", "/api/v1/hls/rep");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, fmt::format("/api/v1/hls/rep?rep=orig&id={}", id));
  EXPECT_EQ(sent[0].Header("Content-Type"), nullptr);
  ASSERT_NE(sent[0].Header("X-API-KEY"), nullptr);
  EXPECT_THAT(log.Lines(), Not(::testing::Contains(HasSubstr("hls"))));

  // 250h was uploaded as a preview image and has no chunks, so there is no playlist for it.
  auto missing = client.GetHLSRep(ctx, created.value.Id, "250h");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "received status 404 != 200");

  // The media address redirects to the stored file; the redirect is not followed.
  HttpRequest get;
  get.url = client.GetBaseUrl() + segPath + "1";
  auto redirect = client.GetHttpClient().Do(ctx, get);
  ASSERT_OK(redirect);
  ASSERT_EQ(redirect->status, 302);
  // The request object is used again for the address in Location, this time through a fresh
  // client. Chunk 1 of orig was uploaded from part1, hence the comparison below.
  get.url = *redirect->headers.Get("Location");
  auto file = HttpClient{}.Do(ctx, get);
  ASSERT_OK(file);
  EXPECT_EQ(file->body, std::string(part1.bytes.begin(), part1.bytes.end()));
}

TEST_F(MediaApiTest, StorageChecksEachUpload) {
  const Blob blob = MakeBlob("encrypted file");
  auto created = Answer(client.CreatePhotoMediaRequest(ctx, PhotoRequest({{"orig", int64_t(blob.bytes.size())}})));
  ASSERT_EQ(created.status, 200);
  const std::string url = created.value.UploadUrls["orig"];
  const std::string path = "/storage/" + created.value.Id.String() + "/orig";
  Bytes longer = blob.bytes;
  longer.push_back('!');
  std::string badSignature = url;
  // The last character is changed to a different one whatever it was: '0' becomes '1' and anything
  // else becomes '0'. The case counts on the address ending in its signature.
  badSignature.back() = badSignature.back() == '0' ? '1' : '0';

  struct Case {
    std::string name;
    std::string url;
    Bytes body;
    std::string checksum;
    bool inject403;
    int status;
  };
  // The cases share one created item. The longer body goes without a checksum, so its size alone
  // must cause the 400. A zero in front leaves the value of the checksum the same, yet it is
  // refused: the text has to match the form that FormatXXH3 writes. The accepted uploads come
  // last, and the second one shows that the address can be used again.
  const Case cases[] = {
      {"checksum of other bytes", url, blob.bytes, MakeBlob("other").header, false, 400},
      {"checksum with a leading zero", url, blob.bytes, "0" + blob.header, false, 400},
      {"body longer than announced", url, longer, "", false, 400},
      {"signature altered", badSignature, blob.bytes, blob.header, false, 403},
      {"refused by the store", url, blob.bytes, blob.header, true, 403},
      {"without checksum header", url, blob.bytes, "", false, 200},
      {"with checksum header", url, blob.bytes, blob.header, false, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An injected answer would otherwise also meet the later uploads, which go to the same path.
    fake.ClearInjections();
    if (c.inject403) {
      fake.Inject("PUT", path, fake::Injection::Answer(403, "<Error>AccessDenied</Error>", "application/xml"));
    }
    auto put = Upload(c.url, c.body, c.checksum);
    // A refusal is still a received response, so it passes this check and is told apart by its
    // status and body.
    ASSERT_OK(put);
    EXPECT_EQ(put->status, c.status) << put->body;
    if (c.inject403) {
      EXPECT_EQ(put->body, "<Error>AccessDenied</Error>");
    }
  }
}

TEST_F(MediaApiTest, PushReturnsTheConflictingRecords) {
  const ID a = ConfirmedPhoto(MakeBlob("a")), b = ConfirmedPhoto(MakeBlob("b"));
  // Raises the stored version of b to 3 while the push below names version 2, so b is the
  // conflict. The push of a names version 1 and goes through.
  fake.WithState([&](fake::FakeState& s) { s.media.media[b.Int64()].version = 3; });
  std::vector<PushMediaRequestItem> items = {
      {a, MediaStatus::Trashed, {7}, true, false, 1, std::nullopt},
      {b, MediaStatus::OnService, {8}, false, true, 2, Time::Date(2024, 1, 1, 0, 0, 0, 0, 0)},
  };
  auto conflicts = client.PushMediaChanges(ctx, items);
  ASSERT_OK(conflicts);
  ASSERT_EQ(conflicts->size(), 1u);
  EXPECT_EQ((*conflicts)[0].Id, b);
  EXPECT_EQ((*conflicts)[0].Version, 3);

  nlohmann::json body = LastBody("PUT", "/api/v1/media/push");
  // The first item has no timestamp and its JSON has no such key, whereas the second one's is
  // written. The doubled braces are fmt's escape for single ones.
  EXPECT_EQ(body[0], nlohmann::json::parse(fmt::format(
                         R"({{"mediaId":"{}","status":2,"cryMeta":"Bw==","liked":true,"hidden":false,"version":1}})",
                         a.String())));
  EXPECT_EQ(body[1]["timestamp"], "2024-01-01T00:00:00Z");
  fake.WithState([&](fake::FakeState& s) {
    // The accepted change has taken effect: status 2 is Trashed, and the version went from the
    // pushed 1 to 2.
    EXPECT_EQ(s.media.media[a.Int64()].status, 2);
    EXPECT_EQ(s.media.media[a.Int64()].version, 2);
  });
}

TEST_F(MediaApiTest, KeyTrashAndDeleteRequests) {
  const ID id = ConfirmedPhoto(MakeBlob("x"));
  const std::string quoted = fmt::format("\"{}\"", id.String());
  struct Case {
    std::string name;
    std::function<Error()> call;
    std::string method, path, body;
    std::function<void(const fake::FakeMedia&)> check;
  };
  // The cases run in this order on one photo, so the deletion meets an item that is already in the
  // trash. The key byte 0xff travels as the base64 text "/w==" and must be stored as that single
  // byte.
  const Case cases[] = {
      {"default key",
       [&] { return client.AddDefaultKey(ctx, MediaAddDefaultKeyRequest{{id, {0xff}}}); },
       "POST", "/api/v1/media/default-key", fmt::format(R"([{{"mediaId":{},"cryKey":"/w=="}}])", quoted),
       [](const auto& m) { EXPECT_EQ(m.cryKey, "\xff"); }},
      {"trash",
       [&] { return client.TrashMedias(ctx, {{id}}); },
       "PUT", "/api/v1/media/trash", fmt::format(R"({{"mediaIds":[{}]}})", quoted),
       [](const auto& m) { EXPECT_EQ(m.status, 2); }},
      {"delete for good",
       [&] { return client.EmptyTrash(ctx, {{id}}); },
       "DELETE", "/api/v1/media", fmt::format(R"({{"mediaIds":[{}]}})", quoted),
       [](const auto& m) { EXPECT_EQ(m.status, 3); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = c.call();
    EXPECT_OK(err);
    // Bodies are compared as text, so the order of the keys and the absence of spaces count too.
    EXPECT_EQ(fake.RequestsTo(c.method, c.path).back().body, c.body);
    fake.WithState([&](fake::FakeState& s) { c.check(s.media.media[id.Int64()]); });
  }
  // Another account's item is refused.
  EXPECT_EQ(StatusOf(client.TrashMedias(ctx, {{ID(999)}})), 404);
}

TEST(MediaRecordTest, Validation) {
  struct Case {
    Chunks chunks;
    std::string error;  // empty: valid
  };
  // The size range includes both ends: 0 and 1 << 30, which is 1073741824, pass, while -1 and
  // 1073741825 fail. The representation name is checked even when its list of segments is empty,
  // as 250h shows, but a map without any entry is valid.
  const Case cases[] = {
      {{}, ""},
      {{{"orig", {{0, 0, ""}, {1 << 30, 10, ""}}}, {"1920le", {{28, 1, ""}}}}, ""},
      {{{"orig", {{(int64_t{1} << 30) + 1, 0, ""}}}}, "invalid segment size 1073741825"},
      {{{"orig", {{-1, 0, ""}}}}, "invalid segment size -1"},
      {{{"1920le", {{10, -1, ""}}}}, "invalid segment duration -1"},
      {{{"250h", {}}}, "invalid video representation '250h'"},
  };
  for (const Case& c : cases) {
    Error err = c.chunks.Validate();
    EXPECT_EQ(err ? err.Text() : "", c.error);
  }
}

TEST(MediaRecordTest, AnswersFillUploadAddressesWhateverTheCase) {
  CreateMediaResponse photo;
  // The key "i" fills Id from a string, and "uploadUrls" fills UploadUrls although the first
  // letter differs in case. CryMeta is not in the text and stays empty, which the last check
  // confirms.
  auto photoRead = json::Unmarshal<decltype(photo)>(
      R"({"i":"9","uploadUrls":{"orig":"http://s/1"},"useXxh3ChecksumHeader":true})");
  ASSERT_OK(photoRead);
  photo = std::move(*photoRead);
  EXPECT_EQ(photo.Id, ID(9));
  EXPECT_THAT(photo.UploadUrls, ElementsAre(std::pair<const std::string, std::string>("orig", "http://s/1")));
  EXPECT_TRUE(photo.UseXxh3ChecksumHeader);

  // The local path of a segment never leaves the client.
  auto text = json::Marshal(Segment{5, 6, "/secret/path"});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"s":5,"d":6})");
  auto empty = json::Marshal(ConfirmUploadRequest{});
  EXPECT_EQ(*empty, "{}");
  EXPECT_THAT(photo.CryMeta, IsEmpty());
}

}  // namespace
}  // namespace orvanta::api
