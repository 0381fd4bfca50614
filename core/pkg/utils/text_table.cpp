/*
 * Lays out the table in two passes: the first measures the lines of the cells to fix the column
 * widths, the second prints header and rows padded to them. Both passes use the same lines and
 * width helpers, which keeps the boxes aligned.
 */
#include "utils/text_table.h"

#include <algorithm>
#include <string_view>

namespace orvanta {

namespace {

// UTF-8 code points of s: every byte that does not continue a sequence starts one.
size_t width(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) n++;
  }
  return n;
}

// An empty cell gives one empty line, and a trailing line feed gives an extra one. The views point
// into the cell's text, which must outlive them.
std::vector<std::string_view> lines(std::string_view cell) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = cell.find('\n');
    out.push_back(cell.substr(0, at));
    if (at == std::string_view::npos) return out;
    cell.remove_prefix(at + 1);
  }
}

}  // namespace

std::string TextTable::Render() const {
  size_t columns = header_.size();
  for (const auto& row : rows_) columns = std::max(columns, row.size());
  std::vector<size_t> widths(columns, 0);
  auto measure = [&](const std::vector<std::string>& row) {
    for (size_t i = 0; i < row.size(); i++) {
      for (std::string_view line : lines(row[i])) widths[i] = std::max(widths[i], width(line));
    }
  };
  measure(header_);
  for (const auto& row : rows_) measure(row);

  std::string rule = "+";
  // The extra two dashes cover the space on either side of the text.
  for (size_t w : widths) rule.append(w + 2, '-').push_back('+');

  std::string out = title_;
  out += "\n" + rule;
  auto print = [&](const std::vector<std::string>& row) {
    std::vector<std::vector<std::string_view>> cells(columns);
    size_t height = 1;
    for (size_t i = 0; i < columns; i++) {
      cells[i] = i < row.size() ? lines(row[i]) : std::vector<std::string_view>{""};
      height = std::max(height, cells[i].size());
    }
    for (size_t l = 0; l < height; l++) {
      out += "\n|";
      for (size_t i = 0; i < columns; i++) {
        const std::string_view text = l < cells[i].size() ? cells[i][l] : std::string_view();
        out += " ";
        out += text;
        // The subtraction is unsigned and cannot wrap, since the first pass measured this same
        // line.
        out.append(widths[i] - width(text) + 1, ' ');
        out += "|";
      }
    }
  };
  if (columns > 0) {
    print(header_);
    out += "\n" + rule;
    for (const auto& row : rows_) print(row);
    // Without rows, the rule under the header already closes the box.
    if (!rows_.empty()) out += "\n" + rule;
  }
  return out;
}

}  // namespace orvanta
