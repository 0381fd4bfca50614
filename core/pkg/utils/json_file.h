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

// The record read from the file's first JSON value through the record's from_json.
template <class T>
Result<T> ParseJsonFromFile(const std::string& path) {
  auto value = ReadJsonValueFromFile(path);
  if (!value) return Fail(value.error());
  try {
    return value->template get<T>();
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(e.what()));
  }
}

}  // namespace orvanta
