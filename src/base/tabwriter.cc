#include "base/tabwriter.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "base/text.h"

namespace base {

namespace {

constexpr std::size_t kTabWidth = 8;
constexpr std::size_t kPadding = 1;

// The tab writer's own width rule: a cell is as wide as its count of code points, as Go's
// tabwriter counts it (the help aligns as Go's does), not as the columns that a terminal
// gives a wide or combining character. The code points are base's UTF-8 sequences; a byte
// that starts none counts as one, as Go's utf8.RuneCount counts it, so that a malformed
// byte does not throw the alignment off.
std::size_t codePoints(std::string_view s) {
  std::size_t count = 0;
  while (!s.empty()) {
    const std::size_t length = Utf8SequenceLength(s);
    s.remove_prefix(length > 0 ? length : 1);
    ++count;
  }
  return count;
}

struct Cell {
  std::string_view text;
  std::size_t width;
};

struct Line {
  std::vector<Cell> cells;
  bool terminated = false;  // ended by a line break rather than by the end of the text
};

class Formatter {
 public:
  explicit Formatter(const std::vector<Line>& lines) : lines_(lines) {}

  // Lays out lines [line0, line1) given the widths of the columns left of `widths_.size()`:
  // every block of lines that has a cell in the next column gets that column's width, and
  // the columns right of it are laid out within the block.
  void format(std::size_t line0, std::size_t line1) {
    const std::size_t column = widths_.size();
    for (std::size_t current = line0; current < line1; ++current) {
      if (!hasCell(current, column)) continue;
      writeLines(line0, current);
      line0 = current;
      std::size_t width = 0;
      for (; current < line1 && hasCell(current, column); ++current) {
        width = std::max(width, lines_[current].cells[column].width + kPadding);
      }
      widths_.push_back(width);
      format(line0, current);
      widths_.pop_back();
      // The line that ended the block (if any) has no cell in this column, so the loop's
      // increment may pass over it; it is written with the lines that follow.
      line0 = current;
    }
    writeLines(line0, line1);
  }

  std::string take() { return std::move(out_); }

 private:
  // The last cell of a line describes the text after its last tab and belongs to no column.
  bool hasCell(std::size_t line, std::size_t column) const {
    return column + 1 < lines_[line].cells.size();
  }

  void writeLines(std::size_t line0, std::size_t line1) {
    for (std::size_t i = line0; i < line1; ++i) {
      const auto& cells = lines_[i].cells;
      for (std::size_t j = 0; j < cells.size(); ++j) {
        out_ += cells[j].text;
        if (j < widths_.size()) {
          const std::size_t cellWidth = (widths_[j] + kTabWidth - 1) / kTabWidth * kTabWidth;
          const std::size_t tabs = (cellWidth - cells[j].width + kTabWidth - 1) / kTabWidth;
          out_.append(tabs, '\t');
        }
      }
      if (lines_[i].terminated) out_ += '\n';
    }
  }

  const std::vector<Line>& lines_;
  std::vector<std::size_t> widths_;
  std::string out_;
};

}  // namespace

std::string AlignColumns(std::string_view text) {
  std::string out;
  std::vector<Line> section(1);
  std::size_t cellStart = 0;
  auto endCell = [&](std::size_t end) {
    const std::string_view cell = text.substr(cellStart, end - cellStart);
    section.back().cells.push_back(Cell{cell, codePoints(cell)});
    cellStart = end + 1;
  };
  auto flush = [&] {
    Formatter formatter(section);
    formatter.format(0, section.size());
    out += formatter.take();
    section.assign(1, Line{});
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\t' || c == '\v') {
      endCell(i);
    } else if (c == '\n' || c == '\f') {
      endCell(i);
      section.back().terminated = true;
      // A form feed ends every column block: the lines before it are laid out on their own.
      if (c == '\f') {
        flush();
      } else {
        section.emplace_back();
      }
    }
  }
  // Trailing text without a line break is a cell of the last line; an empty one is not.
  if (cellStart < text.size()) endCell(text.size());
  flush();
  return out;
}

}  // namespace base
