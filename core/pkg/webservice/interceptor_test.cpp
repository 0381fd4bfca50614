/*
 * Checks three pure text helpers against tables of inputs and exact expected outputs, so a change
 * to a single blank, line ending or parameter shows up as a failure. No server, cache or socket
 * takes part. Each failure prints the row's name or input, and EXPECT_EQ lets the remaining rows
 * run after one fails.
 */
#include "webservice/interceptor.h"

#include <string>

#include <gtest/gtest.h>

namespace orvanta::webservice {
namespace {

// The declared value is replaced, not only raised: 9 drops to 5 when the longest segment lasts 5
// seconds, while 6.006 turns 6 into 7. The blanks removed include the carriage return, so "2
// \r\n" becomes "3\n" although the EXTINF lines keep theirs. An unreadable 1.2.3 is passed over
// and 2.1 alone gives 3.
TEST(NormalizeHLSPlaylistTest, TheTargetDurationCoversTheLongestSegment) {
  struct Case {
    std::string name, in, out;
  } cases[] = {
      {"rounded up", "#EXTM3U\n#EXT-X-TARGETDURATION:6\n#EXTINF:4.2,\n/a\n#EXTINF:6.006,\n/b\n",
       "#EXTM3U\n#EXT-X-TARGETDURATION:7\n#EXTINF:4.2,\n/a\n#EXTINF:6.006,\n/b\n"},
      {"whole seconds stay", "#EXT-X-TARGETDURATION:9\n#EXTINF:5,\n/a\n#EXTINF:4.000,\n/b\n",
       "#EXT-X-TARGETDURATION:5\n#EXTINF:5,\n/a\n#EXTINF:4.000,\n/b\n"},
      {"blanks after the number go", "#EXT-X-TARGETDURATION:2  \r\n#EXTINF:2.5,\r\n/a\r\n",
       "#EXT-X-TARGETDURATION:3\n#EXTINF:2.5,\r\n/a\r\n"},
      {"no duration line is added", "#EXTM3U\n#EXTINF:3.5,\n/a\n", "#EXTM3U\n#EXTINF:3.5,\n/a\n"},
      {"no segments", "#EXTM3U\n#EXT-X-TARGETDURATION:6\n", "#EXTM3U\n#EXT-X-TARGETDURATION:6\n"},
      {"nothing above 0", "#EXT-X-TARGETDURATION:6\n#EXTINF:0.000,\n/a\n", "#EXT-X-TARGETDURATION:6\n#EXTINF:0.000,\n/a\n"},
      {"unreadable durations are skipped", "#EXT-X-TARGETDURATION:6\n#EXTINF:1.2.3,\n/a\n#EXTINF:2.1,\n/b\n",
       "#EXT-X-TARGETDURATION:3\n#EXTINF:1.2.3,\n/a\n#EXTINF:2.1,\n/b\n"},
      {"only whole lines count", "#EXT-X-TARGETDURATION:6 x\n#EXTINF:4.5,title\n#EXTINF:1.5,\n",
       "#EXT-X-TARGETDURATION:6 x\n#EXTINF:4.5,title\n#EXTINF:1.5,\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeHLSPlaylist(c.in), c.out) << c.name;
}

// The base address is looked for in the whole text: one mention of it leaves a bare
// "/api/v1/other" untouched. The token goes directly after the digits, hence before the closing
// quote of a URI attribute, and "07b" becomes "07&token=S3cretb". The first row also shows the
// target duration going from 1 to 2 for a 1.5 second segment.
TEST(RewritePlaylistTest, EveryPartIsAskedOfThisServiceWithTheToken) {
  const std::string api = "https://api.example";
  const std::string own = "http://127.0.0.1:4242";
  struct Case {
    std::string name, in, out;
  } cases[] = {
      {"bare paths",
       "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MAP:URI=\"/api/v1/media/url?id=5&rep=orig&chunk=0\"\n#EXTINF:1.5,\n"
       "/api/v1/media/url?id=5&rep=orig&chunk=3\n",
       "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MAP:URI=\"http://127.0.0.1:4242/api/v1/media/url?id=5&rep=orig&chunk=0"
       "&token=S3cret\"\n#EXTINF:1.5,\nhttp://127.0.0.1:4242/api/v1/media/url?id=5&rep=orig&chunk=3&token=S3cret\n"},
      {"the service's base address in full",
       "#EXTINF:1.0,\nhttps://api.example/api/v1/media/url?id=5&rep=1920le&chunk=12\n",
       "#EXTINF:1.0,\nhttp://127.0.0.1:4242/api/v1/media/url?id=5&rep=1920le&chunk=12&token=S3cret\n"},
      {"paths elsewhere stay when the base address is named",
       "https://api.example/api/v1/media/url?id=5&chunk=1\n/api/v1/other\n",
       "http://127.0.0.1:4242/api/v1/media/url?id=5&chunk=1&token=S3cret\n/api/v1/other\n"},
      {"no chunk, no token", "/api/v1/media/url?id=5&rep=orig\n", "http://127.0.0.1:4242/api/v1/media/url?id=5&rep=orig\n"},
      {"the number ends the match", "/x?a=1&chunk=07b\n", "/x?a=1&chunk=07&token=S3cretb\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(RewritePlaylist(c.in, api, own, "S3cret"), c.out) << c.name;
}

// Only the value goes; the name, the equals sign, later parameters and a fragment stay. The name
// must match whole, so "mytoken=a" is kept.
TEST(WithoutTokenTest, LogsNeverShowTheTokensValue) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/api/v1/hls/rep?id=5&token=abc", "/api/v1/hls/rep?id=5&token="},
      {"/api/v1/media/url?token=abc&id=5&rep=orig", "/api/v1/media/url?token=&id=5&rep=orig"},
      {"/p?token=a&token=b", "/p?token=&token="},
      {"/p?mytoken=a&id=1", "/p?mytoken=a&id=1"},
      {"/p?id=1&token=abc#frag", "/p?id=1&token=#frag"},
      {"/p", "/p"},
      {"http://127.0.0.1:1/api/v1/media/url?id=5&rep=1920le&token=s", "http://127.0.0.1:1/api/v1/media/url?id=5&rep=1920le&token="},
  };
  for (const Case& c : cases) EXPECT_EQ(WithoutToken(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace orvanta::webservice
