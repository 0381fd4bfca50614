#include "utils/file_name.h"

#include <vector>

#include "utils/text.h"

namespace orvanta {

namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// Length of a leading drive letter or \\host\share prefix.
size_t volumeLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) return 2;
  if (p.size() >= 5 && isSeparator(p[0]) && isSeparator(p[1]) && !isSeparator(p[2])) {
    size_t host = 2;
    while (host < p.size() && !isSeparator(p[host])) host++;
    if (host + 1 < p.size() && !isSeparator(p[host + 1])) {
      size_t share = host + 1;
      while (share < p.size() && !isSeparator(p[share])) share++;
      return share;
    }
  }
  return 0;
}

}  // namespace

std::string SanitizeFileName(std::string_view path) {
  // A system call reads the name only up to its first NUL: "..\0x" would be "..".
  path = path.substr(0, path.find('\0'));
  path.remove_prefix(volumeLength(path));
  while (!path.empty() && isSeparator(path.back())) path.remove_suffix(1);
  size_t slash = path.size();
  while (slash > 0 && !isSeparator(path[slash - 1])) slash--;
  std::string_view base = path.substr(slash);
  // A drive at the start of the element ("x:x") would be dropped when the name is cleaned again:
  // drop it now, so that a cleaned name stays as it is.
  while (volumeLength(base) > 0) base.remove_prefix(volumeLength(base));
  if (base.empty() || base == "." || base == "..") return "unnamed";
  return std::string(base);
}

std::string LowerExtension(std::string_view path) {
  const size_t sep = path.find_last_of("/\\");
  const std::string_view last = sep == std::string_view::npos ? path : path.substr(sep + 1);
  const size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  return ToLowerAscii(last.substr(dot + 1));
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  for (size_t i = 0; i < path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

}  // namespace orvanta
