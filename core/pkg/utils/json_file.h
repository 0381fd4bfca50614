// Reading one JSON value from a file into a record.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "utils/error.h"

namespace orvanta {

// The first JSON value of the file; what follows it is not read. Open errors read like Go's
// ("open <path>: no such file or directory", kind NotExist); syntax errors carry the parser's
// text.
Result<nlohmann::json> ReadJsonValueFromFile(const std::string& path);

// Fills record from the file's first JSON value through the record's from_json.
template <class T>
Error ParseJsonFromFile(const std::string& path, T& record) {
  auto value = ReadJsonValueFromFile(path);
  if (!value) return value.error();
  try {
    value->get_to(record);
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
  return {};
}

}  // namespace orvanta
