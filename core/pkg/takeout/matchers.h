// Name rules of a Takeout export: base names, "(n)" indexes and the four sidecar matchers.
//
// Names are slash-separated and compared byte for byte. The matchers take a sidecar's name and a
// media file's name: whole entry names when a base-name group is matched, last elements in the
// neighbour search. All functions are pure.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace orvanta::takeout {

// The text after the last "/" (trailing "/" ignored; "" gives ".", only slashes give "/").
std::string_view lastElement(std::string_view name);
// From the last "." of the last element to the end, or empty.
std::string_view extension(std::string_view name);
// The name with its extension cut off.
std::string_view withoutExtension(std::string_view name);

// The last element up to its first ".": "IMG_1.jpg.json" and "IMG_1.jpg" share "IMG_1".
std::string getBaseName(std::string_view entryName);

// The name without its last "(n)" and n as text: "IMG_1(1).jpg" gives {"IMG_1.jpg", "1"}. A name
// whose last "(" and ")" do not enclose a decimal integer comes back whole with an empty index.
std::pair<std::string, std::string> GetFileIndex(std::string_view name);

// sidecar name, media name -> whether the sidecar describes the media file.
using Matcher = bool (*)(std::string_view json, std::string_view media);

// "IMG_1.jpg.json" and "IMG_1.jpg".
bool matchFastTrack(std::string_view json, std::string_view media);
// Sidecars with an inner suffix ("IMG_1.jpg.supplemental-metadata.json") and names the export cut
// to 46 characters.
bool matchNormal(std::string_view json, std::string_view media);
// Edited copies: "IMG_1-edited.jpg" with "IMG_1.jpg.json".
bool matchEditedName(std::string_view json, std::string_view media);
// Numbered copies: "IMG_1(1).jpg" with "IMG_1.json".
bool matchForgottenDuplicates(std::string_view json, std::string_view media);

// The four matchers in the order they are tried.
std::span<const Matcher> GetMatchers();

}  // namespace orvanta::takeout
