// A plain text table for debug output: a title line, a header row and one row per record, each
// column as wide as its widest cell, boxed with ASCII rules.
//
//   TextTable t("Settings default");
//   t.SetHeader({"Key", "Value"});
//   t.AddRow({"gridGrouping", "month"});
//   std::cout << t.Render() << "\n";
//
//   Settings default
//   +--------------+-------+
//   | Key          | Value |
//   +--------------+-------+
//   | gridGrouping | month |
//   +--------------+-------+
//
// A cell may hold line feeds: each line gets a line of its own and the row is as tall as its
// tallest cell. Widths count UTF-8 code points (invalid bytes count one each). Rows shorter than
// the header are padded with empty cells; longer ones widen the table. Text is printed as given,
// never interpreted. Not thread-safe; a value type.
#pragma once

#include <string>
#include <vector>

namespace orvanta {

class TextTable {
 public:
  explicit TextTable(std::string title) : title_(std::move(title)) {}

  void SetHeader(std::vector<std::string> cells) { header_ = std::move(cells); }
  void AddRow(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
  size_t RowCount() const { return rows_.size(); }

  // The title line, then the boxed header and rows; no line end after the last rule.
  std::string Render() const;

 private:
  std::string title_;
  std::vector<std::string> header_;
  std::vector<std::vector<std::string>> rows_;
};

}  // namespace orvanta
