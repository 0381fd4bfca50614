// Geodata tiles and place-name tables of the fake service's content store.
//
// Routes (fake_geodata.cpp), public, GET only:
//   /geodata/v1/<cell>/location.pb        the cell's tile from `tiles`
//   /geodata/v1/<cell>/values_<lang>.pb   the cell's table of <lang> ("native" for the native
//                                          table) from `tables`
// answer the stored bytes as application/octet-stream, and 404 for anything not stored. The
// bytes are whatever a test put here (a test builds them with the codecs under test or writes
// damaged ones on purpose); the fake does not read them.
#pragma once

#include <map>
#include <string>
#include <utility>

namespace orvanta::fake {

struct GeodataArea {
  std::map<std::string, std::string> tiles;                          // cell -> bytes
  std::map<std::pair<std::string, std::string>, std::string> tables;  // (cell, lang) -> bytes
};

}  // namespace orvanta::fake
