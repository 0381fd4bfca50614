#include "crash/upload.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace orvanta::crash {

namespace {

size_t discardBody(char*, size_t size, size_t count, void*) { return size * count; }

struct easyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct listDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Result<int> PostCrashReports(const std::string& url, std::string_view body, std::chrono::milliseconds limit) {
  static std::once_flag globalInit;
  std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  auto setupFailed = [](std::string_view cause) { return Fail(Errorf("creating request failed: {}", cause)); };
  std::unique_ptr<CURL, easyDeleter> easy(curl_easy_init());
  if (!easy) return setupFailed("curl_easy_init failed");
  CURL* e = easy.get();

  // "Expect:" keeps curl from adding "Expect: 100-continue" to larger bodies.
  curl_slist* list = nullptr;
  for (const char* h : {"Content-Type: application/json", "Expect:"}) {
    curl_slist* next = curl_slist_append(list, h);
    if (!next) {
      curl_slist_free_all(list);
      return setupFailed("out of memory");
    }
    list = next;
  }
  std::unique_ptr<curl_slist, listDeleter> headers(list);

  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, opt, value);
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TIMEOUT_MS, long(limit.count()));
  set(CURLOPT_POST, 1L);
  set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
  set(CURLOPT_POSTFIELDS, body.data());
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_WRITEFUNCTION, &discardBody);
  if (rc != CURLE_OK) return setupFailed(curl_easy_strerror(rc));

  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  rc = curl_easy_perform(e);
  if (rc != CURLE_OK) {
    std::string_view reason = errbuf[0] != '\0' ? std::string_view(errbuf) : curl_easy_strerror(rc);
    std::string text = fmt::format("sending crash reports failed: POST {}: {}", url, reason);
    return Fail(rc == CURLE_OPERATION_TIMEDOUT ? WrapAs(DeadlineExceeded(), std::move(text)) : Error(std::move(text)));
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  return int(status);
}

}  // namespace orvanta::crash
