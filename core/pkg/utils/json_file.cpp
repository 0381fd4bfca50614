#include "utils/json_file.h"

#include <array>
#include <istream>
#include <streambuf>

#include "utils/reader.h"

namespace orvanta {

namespace {

// A read-only stream buffer over a Reader that keeps the first read error.
class ReaderBuf final : public std::streambuf {
 public:
  explicit ReaderBuf(Reader& r) : r_(r) {}
  const Error& err() const { return err_; }

 protected:
  int_type underflow() override {
    if (err_) return traits_type::eof();
    auto n = r_.Read(std::span(reinterpret_cast<uint8_t*>(buf_.data()), buf_.size()));
    if (!n) {
      err_ = n.error();
      return traits_type::eof();
    }
    if (*n == 0) return traits_type::eof();
    setg(buf_.data(), buf_.data(), buf_.data() + *n);
    return traits_type::to_int_type(buf_[0]);
  }

 private:
  Reader& r_;
  std::array<char, 4096> buf_{};
  Error err_;
};

}  // namespace

Result<nlohmann::json> ReadJsonValueFromFile(const std::string& path) {
  auto file = FileReader::Open(path);
  if (!file) return Fail(file.error());
  ReaderBuf buf(*file);
  std::istream in(&buf);
  nlohmann::json value;
  try {
    in >> value;  // one value; the rest of the file is left unread
  } catch (const nlohmann::json::exception& e) {
    if (buf.err()) return Fail(buf.err());
    return Fail(Error(e.what()));
  }
  if (buf.err()) return Fail(buf.err());
  return value;
}

}  // namespace orvanta
