// A listener on 127.0.0.1 that keeps the head of every request (request line and header lines)
// exactly as it arrived, for checks the HTTP server's parsed view cannot make (a header with an
// empty value). Every request is answered 200 with an empty body, one request per connection.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "utils/error.h"

namespace orvanta::fake {

class WireCapture {
 public:
  WireCapture();
  ~WireCapture();  // stops
  WireCapture(const WireCapture&) = delete;
  WireCapture& operator=(const WireCapture&) = delete;

  Error Start();
  void Stop();
  std::string BaseUrl() const;
  // The heads received so far, each ending with its empty line.
  std::vector<std::string> Heads() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvanta::fake
