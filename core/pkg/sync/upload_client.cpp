#include <memory>

#include "api/http.h"
#include "sync/upload_service.h"

namespace orvanta::sync {

api::HttpClient SetupUploadClient() {
  // Never destroyed: transfers may still run on other threads while the process exits.
  static const auto* transport = new std::shared_ptr<const api::HttpTransport>(api::NewTransport({
      .maxIdlePerHost = kUploadIdleConnectionsPerHost,
      .noProxy = true,
      .connectTimeout = kUploadConnectLimit,
  }));
  return api::HttpClient{.transport = *transport, .stallTimeout = kUploadStallLimit};
}

}  // namespace orvanta::sync
