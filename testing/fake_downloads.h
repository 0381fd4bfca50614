// The release folders of the maker's download server, which the update check reads.
//
// Routes (fake_downloads.cpp), public, GET only:
//   /downloads/desktop/checksums.txt   the text of `checksums["desktop"]`
//   /downloads/cli/checksums.txt       the text of `checksums["cli"]`
// answer the stored text as text/plain, and 404 when a folder has none.
#pragma once

#include <map>
#include <string>

namespace orvanta::fake {

struct DownloadsArea {
  std::map<std::string, std::string> checksums;  // folder ("desktop", "cli") -> the file's text
};

}  // namespace orvanta::fake
