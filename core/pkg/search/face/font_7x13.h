// A fixed 7 x 13 pixel bitmap font for the printable ASCII characters.
//
// Cells are kFont7x13Width wide and kFont7x13Height high; the baseline lies below row
// kFont7x13Ascent - 1, so a glyph drawn with its baseline at y covers rows y - 11 to y + 1.
#pragma once

#include <cstdint>

namespace orvanta::search::face {

inline constexpr int kFont7x13Width = 7;
inline constexpr int kFont7x13Height = 13;
inline constexpr int kFont7x13Ascent = 11;
inline constexpr int kFont7x13First = 32;   // ' '
inline constexpr int kFont7x13Glyphs = 95;  // ' ' to '~'

// Row r of glyph c - kFont7x13First, from the top; bit 6 is the leftmost pixel.
extern const uint8_t kFont7x13[kFont7x13Glyphs][kFont7x13Height];

}  // namespace orvanta::search::face
