#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cmds.h"
#include "cli/manpage.h"
#include "terminal/color.h"

namespace {

using cli::CommandRow;
using cli::ManPage;
using cli::OptionRow;
using cli::RoffLiteral;

// A newline at the end of the text gives no extra empty line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

// The page's entry of each command: the line after ".TP" that starts with the command's
// synopsis, and the lines up to the next entry or section.
struct Entry {
  std::string synopsis;
  std::vector<std::string> body;
};

// Walks the page once, remembering whether it is inside the COMMANDS section. Lines before the
// first entry are dropped.
std::vector<Entry> commandEntries(const std::string& page) {
  std::vector<Entry> entries;
  bool inCommands = false;
  const auto all = lines(page);
  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::string& line = all[i];
    // Any section heading sets the state anew, so the next one after COMMANDS ends the collection.
    if (line.starts_with(".SH")) inCommands = line == ".SH COMMANDS";
    if (!inCommands) continue;
    // A ".TP" may also introduce an option within an entry. Only one followed by a bold "cf "
    // starts a new command; others stay in the current body.
    if (line == ".TP" && i + 1 < all.size() && all[i + 1].starts_with("\\fBcf ")) {
      // The increment consumes the synopsis line, so that it does not land in the body as well.
      entries.push_back({all[++i], {}});
    } else if (!entries.empty()) {
      entries.back().body.push_back(line);
    }
  }
  return entries;
}

// Gives, for update-file, the text "\fBcf update\-file\fR <appName>": the hyphen is escaped, the
// angle brackets are not.
std::string synopsisStart(std::string_view name) {
  return "\\fBcf " + RoffLiteral(name) + "\\fR " + RoffLiteral("<appName>");
}

TEST(ManPage, ListsEveryCommandOfTheTableWithItsOptionsInTheHostsOrder) {
  const auto rows = cli::CommandRows();
  const auto entries = commandEntries(ManPage(rows, "2026-12-14"));
  ASSERT_EQ(entries.size(), rows.size());
  for (const CommandRow& row : rows) {
    SCOPED_TRACE(std::string(row.name));
    // Guards the index below. A row's hostPosition is its place on the page, whatever its place in
    // the table.
    ASSERT_LT(row.hostPosition, entries.size());
    const Entry& entry = entries[row.hostPosition];
    EXPECT_TRUE(entry.synopsis.starts_with(synopsisStart(row.name))) << entry.synopsis;
    std::set<std::string> options;
    // Dropping the first three characters removes ".B " and leaves the escaped option name.
    for (const std::string& line : entry.body)
      if (line.starts_with(".B \\-\\-")) options.insert(line.substr(3));
    std::set<std::string> expected;
    for (const OptionRow& option : row.options)
      expected.insert("\\-\\-" + RoffLiteral(option.name));
    // Comparing sets finds both an option missing from the page and one that the row does not
    // have.
    EXPECT_EQ(options, expected);
    for (const OptionRow& option : row.options)
      EXPECT_NE(entry.synopsis.find("[\\fB\\-\\-" + RoffLiteral(option.name) + "\\fR]"),
                std::string::npos)
          << entry.synopsis;
  }
}

// The utility commands' usage in the host's listing names no utility: the page does.
TEST(ManPage, UtilityCommandsNameTheirUtility) {
  const auto entries = commandEntries(ManPage(cli::CommandRows(), "2026-12-14"));
  for (const Entry& entry : entries) {
    // Entries whose synopsis doesn't mention a utility are passed over.
    if (entry.synopsis.find("utility") == std::string::npos) continue;
    EXPECT_NE(entry.synopsis.find("<utilityName>"), std::string::npos) << entry.synopsis;
  }
}

// Every line that starts with a control character is one of the man macros the page uses:
// a text that began with "." or "'" would otherwise be read as a request and vanish.
TEST(ManPage, RowTextsAreEscapedAndEveryControlLineIsAKnownMacro) {
  // Made-up texts with a leading quote, a leading dot and backslashes, so the escaping is tested
  // whatever the real table contains.
  constexpr OptionRow kOptions[] = {{"dry-run", "", "'quoted' option\\text"}};
  const CommandRow rows[] = {
      {"odd-one", "", "<a\\b>", kOptions, 1, "lifecycle", ".hidden \\n text", "", 0},
      {"query-utility",
       "",
       "",
       {},
       1,
       "utilitylifecycle",
       "query the application's utility",
       "",
       1},
  };
  const std::set<std::string> macros = {".TH", ".nh", ".SH", ".TP", ".IP", ".PP", ".RS",
                                        ".RE", ".B",  ".I",  ".BR", ".RB", ".IR", ".RI"};
  // The same scan covers the made-up rows and the real table.
  for (const std::string& page :
       {ManPage(rows, "2026-12-14"), ManPage(cli::CommandRows(), "2026-12-14")}) {
    for (const std::string& line : lines(page)) {
      if (line.starts_with('\'')) ADD_FAILURE() << "a line starts with a quote: " << line;
      if (!line.starts_with('.')) continue;
      // The macro name reaches to the first blank; with no blank, find returns npos and substr
      // takes the whole line.
      EXPECT_TRUE(macros.contains(line.substr(0, line.find(' ')))) << line;
    }
  }
  const std::string page = ManPage(rows, "2026-12-14");
  // Traces the escapes: a leading dot gets "\&" in front, a backslash becomes "\e", a hyphen "\-",
  // and the help text is closed with a full stop.
  EXPECT_NE(page.find("\\fBcf odd\\-one\\fR <appName> <a\\eb> [\\fB\\-\\-dry\\-run\\fR]\n"
                      "\\&.hidden \\en text.\n"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find(".B \\-\\-dry\\-run\n\\&'quoted' option\\etext.\n"), std::string::npos)
      << page;
  // A help text in lower case starts a sentence all the same.
  EXPECT_NE(page.find("Query the application's utility.\n"), std::string::npos);
}

// `cp -r` users expect a directory to land inside the remote path; it merges into it, and
// the page says so where remote paths are explained.
TEST(ManPage, RemotePathsTellWhereADirectoryLands) {
  const std::string page = ManPage(cli::CommandRows(), "2026-12-14");
  const std::size_t section = page.find(".SH \"REMOTE PATHS\"\n");
  ASSERT_NE(section, std::string::npos);
  const std::string remotePaths = page.substr(section, page.find("\n.SH ", section + 1) - section);
  EXPECT_NE(remotePaths.find(".B cf update\\-file myapp /app site\nstores\n.I site/index.html\n"
                             "as\n.IR app/index.html ,\nnot as\n.I app/site/index.html\n"),
            std::string::npos)
      << remotePaths;
}

TEST(ManPage, CarriesNoColourEvenWhenColourIsOn) {
  // With colour on, the mode description has escape sequences around "dev" and "normal", so this
  // is the state in which they could leak into the page.
  terminal::InitColorSupport(std::string_view("true"), true);
  const std::string page = ManPage(cli::CommandRows(), "2026-12-14");
  EXPECT_EQ(page.find('\x1b'), std::string::npos);
  EXPECT_NE(page.find("change the mode to dev or normal.\n"), std::string::npos);
}

TEST(RoffLiteral, EscapesWhatRoffWouldReadOtherwise) {
  // Hyphens and backslashes are escaped wherever they stand, but a dot only matters at the start:
  // the dots that end the last text stay as they are.
  const struct {
    std::string_view text;
    std::string_view roff;
  } cases[] = {
      {"update-file", "update\\-file"},
      {"--expand", "\\-\\-expand"},
      {"a\\b", "a\\eb"},
      {".hidden", "\\&.hidden"},
      {"'quoted'", "\\&'quoted'"},
      {"<remotePath>,<remotePath>,...", "<remotePath>,<remotePath>,..."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RoffLiteral(c.text), c.roff) << c.text;
}

}  // namespace
