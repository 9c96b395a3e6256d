// Elastic tabstops: tab-terminated cells aligned into columns, as help screens show them.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Aligns the cells of `text` into columns and returns the result.
//
// A cell is text terminated by '\t' (or '\v'); a line ends at '\n' (or '\f', which is written
// as '\n' and also ends every column block). The text after a line's last tab is not part of
// a column. A column block is a run of consecutive lines that all have a cell in that column;
// inner columns are sized per block of lines that share all the columns to their left. A
// column is as wide as its widest cell plus one, rounded up to a multiple of 8, and every
// cell in it is padded with tab characters up to that width. Widths count UTF-8 code points
// (an invalid byte counts as one). A last line without '\n' is written without one; a tab
// that ends such a line is dropped.
std::string AlignColumns(std::string_view text);

}  // namespace base
