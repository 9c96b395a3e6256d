#include "base/tabwriter.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace base {

namespace {

constexpr std::size_t kTabWidth = 8;
constexpr std::size_t kPadding = 1;

bool isContinuation(unsigned char c) {
  return c >= 0x80 && c <= 0xBF;
}

// Counts code points the way Go's utf8.RuneCount does, so that a malformed byte counts as
// one column instead of throwing the alignment off.
std::size_t codePoints(std::string_view s) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto lead = static_cast<unsigned char>(s[i]);
    std::size_t size = 1;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      size = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      size = 3;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      size = 4;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    }
    bool valid = size > 1 && i + size <= s.size();
    if (valid) {
      const auto second = static_cast<unsigned char>(s[i + 1]);
      valid = second >= lo && second <= hi;
      for (std::size_t k = 2; valid && k < size; ++k) {
        valid = isContinuation(static_cast<unsigned char>(s[i + k]));
      }
    }
    i += valid ? size : 1;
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
