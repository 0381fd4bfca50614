// File names from outside (metadata, archives, exports) made safe as one path element, and the
// lexical cleaning of "/"-separated paths.
#pragma once

#include <string>
#include <string_view>

namespace orvanta {

// The last element of `path`, with "/" and "\" both separating elements, trailing separators
// ignored and a leading drive ("C:") or share ("\\host\share") dropped, also when the last
// element itself starts with one ("a/c:x" gives "x"). "unnamed" when that element is empty, "."
// or "..". Only the text before a NUL byte counts, as the system reads a name only that far. The
// result never contains a separator or a NUL and is its own clean form.
std::string SanitizeFileName(std::string_view path);

// The extension of the last element of `path` ("/" and "\" both separate elements): the text
// after its last ".", ASCII lower-cased, without the dot; empty when that element has no dot.
// "/p/IMG_1.JPG" gives "jpg", "/p.q/name" gives "".
std::string LowerExtension(std::string_view path);

// Go's path.Clean on "/"-separated paths, purely lexical: repeated separators and "." elements
// removed, ".." resolved against the element before it (dropped at the root, kept at the start
// of a relative path), no trailing separator but for the root; "" gives ".". "a//b/./c/../d/"
// gives "a/b/d". A "\" is an ordinary character.
std::string CleanPath(std::string_view path);

}  // namespace orvanta
