// Answers of the service read into the records that take them. Any text is read or refused
// without harm and without quoting the refused input in the error; a record that was read and can
// be written reads back to the same text.
#include "api/account_json.h"
#include "api/collection_json.h"
#include "api/json.h"
#include "api/media_json.h"
#include "api/search_label_json.h"
#include "api/share_json.h"
#include "api/sync_listings_json.h"
#include "check.h"

namespace {

using namespace orvanta;

// Planted in the seeds: a value the reader refuses must not come back in its error.
constexpr std::string_view kCanary = "Zq9CanaryTok3n";

template <class T>
void readAndWrite(std::string_view text) {
  auto first = api::json::Unmarshal<T>(text);
  if (!first) {
    FUZZ_CHECK(first.error().Text().find(kCanary) == std::string::npos);
    return;
  }
  auto written = api::json::Marshal(*first);
  if (!written) return;  // e.g. a number that overflowed to infinity
  auto second = api::json::Unmarshal<T>(*written);
  FUZZ_CHECK(second.has_value());
  auto again = api::json::Marshal(*second);
  FUZZ_CHECK(again.has_value() && *again == *written);
}

using reader = void (*)(std::string_view);

constexpr reader kReaders[] = {
    readAndWrite<api::KdfSettings>,
    readAndWrite<api::LoginResponse>,
    readAndWrite<api::Account>,
    readAndWrite<api::ReferralInfo>,
    readAndWrite<api::PageResult<api::MediaWithKey>>,
    readAndWrite<api::PageResult<api::Collection>>,
    readAndWrite<api::PageResult<api::CollectionMedia>>,
    readAndWrite<api::PageResult<api::ReceivedShare>>,
    readAndWrite<api::PageResult<api::ReceivedShareMediaItem>>,
    readAndWrite<api::PageResult<api::SearchLabel>>,
    readAndWrite<api::PageResult<api::AnonymousUpload>>,
    readAndWrite<api::CreateMediaResponse>,
    readAndWrite<api::CreateVideoResponse>,
    readAndWrite<api::PushMediaConflictResponse>,
    readAndWrite<api::UpdateResponse>,
    readAndWrite<api::Collection>,
    readAndWrite<api::CreateShareResponse>,
    readAndWrite<api::ShareOpen>,
    readAndWrite<api::ShareList>,
    readAndWrite<api::CreateSearchLabelResponse>,
};

}  // namespace

// The first byte picks the record; the rest is the answer's body.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::AsText(data, size);
  const uint8_t pick = fuzz::TakeByte(in);
  kReaders[pick % std::size(kReaders)](in);
  return 0;
}
