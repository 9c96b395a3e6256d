/*
 * Joins a fixed head, one entry per command row and a fixed tail into a single roff page. An entry
 * mixes what the row itself holds (usage, help, options) with notes looked up by command name and
 * by option name. Text from rows is escaped on its way in, while the notes, the head and the tail
 * are already roff and are appended as they stand. Each piece ends with a newline, because a roff
 * request counts only at the start of a line; whatever is appended next relies on that.
 */
#include "cli/manpage.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/version.h"
#include "terminal/color.h"

namespace cli {

namespace {

// What the page says of a command beyond its row: the arguments after <appName> where the
// row's usage says too little (the utility name), and what the command does and needs.
// The texts are roff.
struct CommandNote {
  // The lookup key, compared exactly with the row's name. A note whose name matches no row is left
  // out of the page without an error.
  std::string_view name;
  // Plain text, unlike `text`: it passes through RoffLiteral, so roff escapes written here would
  // show up literally.
  std::string_view args;  // empty: the row's argument part
  // Carries no newline at its end, since appendCommand adds one. Inside it, a line that starts
  // with "." is a request and not prose.
  std::string_view text;
};

// The line break before .BR is needed: in the middle of a line the request would be printed as
// words.
constexpr std::string_view kDevMode =
    "Needs a started application in dev mode (see\n.BR \"DEV MODE\" ).";
constexpr std::string_view kEitherMode = "Works in normal mode as well as in dev mode.";

// The order is free, because noteOf searches by name and takes the first match. In these ordinary
// string literals "\\-" reaches roff as "\-", and "\n." begins a request.
const CommandNote kNotes[] = {
    {"mode", "",
     "Without a mode: whether the application is started, its mode and, in dev mode, whether\n"
     "the runtime runs. With\n.B dev\nor\n.BR normal :\n"
     "switches to that mode (see\n.BR \"DEV MODE\" ),\nwhich restarts the whole application, then "
     "shows\nthe same report."},
    {"update-file", "",
     "Uploads the local file or directory to the remote path (see\n.BR \"REMOTE PATHS\" ).\n"
     "A directory goes as one zip archive that the agent extracts there, its content merged\n"
     "into what the remote path holds: links go as links, special files are left out. On a\n"
     "terminal a progress line on standard error tells how far the upload got."},
    {"delete-file", "", "Deletes one remote file or directory (see\n.BR \"REMOTE PATHS\" )."},
    {"delete-files", "",
     "Deletes several remote paths, separated by commas, in one request. A piece that is\n"
     "empty, names the root itself\n.RI ( / ,\n.IR . ,\n.IR a/.. )\n"
     "or is not valid UTF\\-8 is refused before anything is sent; delete such a name with\n"
     ".BR delete\\-file ."},
    {"start-inplace", "",
     "Starts the runtime inside the running container, without restarting the application or\n"
     "recreating its container, then shows the status report. Does nothing when the runtime\n"
     "already runs."},
    {"stop-inplace", "",
     "Stops the runtime inside the running container; the container keeps running. Does\n"
     "nothing when the runtime is already stopped."},
    {"restart-inplace", "",
     "Restarts the runtime inside the running container, for example to take in files changed\n"
     "with\n.BR update\\-file ,\nthen shows the status report."},
    {"invoke-handler", "<handlerName>",
     "A handler is a named entry point of the runtime that the agent calls on request, for\n"
     "example\n.IR reload ;\nwhich handlers exist depends on the application and its runtime.\n"
     "Does nothing when the runtime is stopped."},
    {"apply-increment", "",
     "Asks the agent to apply an incremental change: the running runtime takes in what has\n"
     "changed without being restarted; what a change covers is up to the agent and the\n"
     "runtime. Does nothing when the runtime is stopped."},
    {"start-utility", "<utilityName>", "Starts the named utility (see\n.BR UTILITIES )."},
    {"stop-utility", "<utilityName>", "Stops the named utility."},
    {"restart-utility", "<utilityName>", "Restarts the named utility."},
    {"query-utility", "[<utilityName>[,<utilityName>...]]",
     "Without a name, lists every utility of the application with its status; with a name,\n"
     "that utility; with a comma-separated list of names, those utilities."},
    {"install-utility", "<utilityName>", "Installs the named utility."},
    {"uninstall-utility", "<utilityName>", "Uninstalls the named utility."},
};

// What the page adds to an option's help text.
struct OptionNote {
  // Command and option together form the key, so the same option can carry a different note under
  // another command.
  std::string_view command;
  std::string_view option;
  std::string_view text;
};

// The loop in appendCommand does not stop at a match: two rows with the same pair would both be
// printed, in table order.
const OptionNote kOptionNotes[] = {
    {"update-file", "expand",
     "The local file must be a zip archive; the agent extracts it at the remote path."},
    {"update-file", "restart", "Then restarts the runtime as\n.B restart\\-inplace\ndoes."},
    {"delete-file", "restart", "Then restarts the runtime as\n.B restart\\-inplace\ndoes."},
    {"delete-files", "restart", "Then restarts the runtime as\n.B restart\\-inplace\ndoes."},
};

// The commands that run the dev-mode gate: every action family but the mode switch and the
// utilities.
bool needsDevMode(const CommandRow& row) {
  // Written as a list of exceptions, so a new action family is described as needing dev mode until
  // it is named here. The result picks the sentence on the page and nothing else.
  return row.type != "mode" && row.type != "utilitylifecycle";
}

// Prose from a row: "\" and a leading "." or "'" escaped, hyphens left as hyphens.
std::string roffText(std::string_view text) {
  // For running prose. RoffLiteral is the counterpart for text that users type, where a hyphen has
  // to come out as a minus sign.
  std::string out;
  // "\&" prints nothing and has no width. Without it roff would take a first line such as ".cf
  // folder" for a request and drop it from the page.
  if (text.starts_with('.') || text.starts_with('\'')) out += "\\&";
  for (char c : text) {
    if (c == '\\') {
      // A bare backslash would start a roff escape and take the characters after it along; "\e"
      // prints the backslash itself.
      out += "\\e";
    } else {
      out += c;
      // Added after each newline whether or not a "." follows, since it is invisible: "a\n.b"
      // becomes "a\n\&.b".
      if (c == '\n') out += "\\&";  // a line of its own may start with "." too
    }
  }
  return out;
}

// A row's help text as a sentence: a capital first letter and a full stop at the end.
std::string sentence(std::string_view text) {
  // "start the runtime" becomes "Start the runtime."; an empty text stays empty and gets no full
  // stop.
  std::string out(text);
  // The cast to unsigned char matters where char is signed: toupper is undefined for negative
  // values, which the first byte of a UTF-8 letter would be.
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  if (!out.empty() && out.back() != '.') out += '.';
  return out;
}

// Returns a pointer into the static table, so it stays valid. A null result is normal and means
// that the command has no note; appendCommand tests for it.
const CommandNote* noteOf(std::string_view name) {
  for (const CommandNote& note : kNotes)
    if (note.name == name) return &note;
  return nullptr;
}

void appendCommand(std::string& page, const CommandRow& row) {
  const CommandNote* note = noteOf(row.name);
  // For invoke-handler the note's "<handlerName>" replaces the row's argument part; for mode the
  // note leaves `args` empty, so the row's own part is used.
  std::string_view args = note != nullptr && !note->args.empty() ? note->args : row.argPart;
  // The font escapes belong to the format string and stay as they are, while the inserted values
  // are escaped. For update-file the result is "\fBcf update\-file\fR <appName>", before arguments
  // and options.
  std::string synopsis =
      fmt::format("\\fBcf {}\\fR {}", RoffLiteral(row.name), RoffLiteral("<appName>"));
  if (!args.empty()) synopsis += " " + RoffLiteral(args);
  for (const OptionRow& option : row.options)
    synopsis += fmt::format(" [\\fB\\-\\-{}\\fR]", RoffLiteral(option.name));

  // .TP takes exactly the next line as the tag, so the synopsis must stay on one line. sentence()
  // has to run before roffText(): the other way round, a text that starts with "." would begin
  // with the backslash of "\&", and that would be the character to capitalise.
  page += ".TP\n" + synopsis + "\n" + roffText(sentence(row.HostHelp())) + "\n";
  // .IP without arguments opens a new paragraph at the same indent, which sets the note and the
  // mode sentence apart from the help text.
  page += ".IP\n";
  if (note != nullptr) page += std::string(note->text) + "\n";
  page += std::string(needsDevMode(row) ? kDevMode : kEitherMode) + "\n";
  // Returning before .RS keeps .RS and .RE paired for commands without options.
  if (row.options.empty()) return;
  // Moves the option entries one level to the right, below the text of their command.
  page += ".RS\n";
  for (const OptionRow& option : row.options) {
    // The two leading hyphens are already escaped in the format string; the option's name and help
    // come from the row and are escaped here, each in its own way.
    page += fmt::format(".TP\n.B \\-\\-{}\n{}\n", RoffLiteral(option.name),
                        roffText(sentence(option.hostHelp)));
    for (const OptionNote& extra : kOptionNotes)
      if (extra.command == row.name && extra.option == option.name)
        page += std::string(extra.text) + "\n";
  }
  // Without this the entries of all later commands would stay indented.
  page += ".RE\n";
}

// A raw string, so its backslashes are written as roff reads them. It starts after the title line,
// which needs the date and the version, and ends with the COMMANDS heading, so that the first
// entry follows directly. The "name \- description" form under NAME is what whatis and apropos
// index.
constexpr std::string_view kHead = R"(.SH NAME
tarnwick \- cf plug-in that manages the runtime of a running application in place
.SH SYNOPSIS
.B cf
.I command appName
.RI [ arguments ]
.RI [ options ]
.PP
.B cf install\-plugin /usr/libexec/tarnwick/tarnwick \-f
.SH DESCRIPTION
.B tarnwick
is a plug-in for the Cloud Foundry command line
.BR cf :
\(lqManage the application runtime in Nimbara remotely, for Velkora and VKO Node.js
only\(rq.
It lets a developer change an application that already runs on the platform without
pushing it again: show and switch its mode, start, stop or restart the runtime inside the
running container, upload and delete files there, invoke a handler, apply an incremental
change, and manage the runtime's utilities.
.PP
.B cf
starts the plug-in afresh for every command; run on its own, the binary only tells how to
install it.
.B cf install\-plugin
copies the binary into the user's plug-in folder, so run it again after the package is
upgraded;
.B cf uninstall\-plugin tarnwick
removes that copy.
.PP
Every command needs a
.B cf
session that is logged in and targets the application's space
.RB ( "cf login" ,
.BR "cf target" ).
The plug-in talks to the platform's Cloud Controller (API version 2) and to an agent in the
application's container, which answers under
.I /VKOAGENT/
on the application's own route: only applications whose runtime carries that agent
(Velkora and VKO Node.js) can be managed.
.SH COMMANDS
)";

// The headings DEV MODE, UTILITIES and REMOTE PATHS are referred to by name from the command notes
// and from kDevMode; rename them in both places. A heading of two words is quoted so that it stays
// one argument.
constexpr std::string_view kTail = R"(.SH "DEV MODE"
An application runs in normal mode or in dev mode, chosen when it starts.
.B cf mode
.I appName
.B dev
sets the application's environment variable
.B ENABLE_NIMBARA_DEV_MODE
through
.BR cf ,
restarts the whole application through
.B cf
(as
.B cf restart
does), removes the variable again (the running application keeps the mode it started in),
and waits up to about 30 seconds until the application reports dev mode.
.B cf mode
.I appName
.B normal
switches back the same way.
.PP
The file commands, the in-place lifecycle,
.B invoke\-handler
and
.B apply\-increment
act only on a started application in dev mode: otherwise they say so (\(lqPlease switch
the application to dev mode first.\(rq) and change nothing.
.B mode
and the utility commands work in either mode.
.SH UTILITIES
Utilities are named components of the runtime (a debugger, a profiler) that the agent
installs, starts, stops, restarts, uninstalls and reports on. Which utilities exist and what
their status says is up to the agent.
.SH "REMOTE PATHS"
A remote path names a place in the application's files as the agent sees them, not in the
container's file system:
.I /
is the root of those files, and a leading
.I /
may be left out
.RI ( app/index.html
and
.I /app/index.html
are the same). So
.B cf update\-file myapp /etc/passwd notes.txt
stores notes.txt as
.I etc/passwd
among the application's files.
.PP
A directory's content lands in the remote path itself, merged into what is there:
.B cf update\-file myapp /app site
stores
.I site/index.html
as
.IR app/index.html ,
not as
.I app/site/index.html
(which is where
.B cp \-r site /app
would put it).
.PP
In a path,
.I .
and
.I ..\&
are resolved first. A path that climbs above the root with
.I ..\&
.RI ( ../x ,
.IR a/../../x )
is refused before anything is sent: the command fails and the trace tells why. After a
leading
.IR / ,
.I ..\&
stops at the root, as in a shell.
.SH ENVIRONMENT
.TP
.B CF_TRACE
.B true
traces requests, replies and errors on standard output;
.B false
or unset traces nothing (both in any letter case); any other value is a file that the trace
is appended to, created with mode 0600 (missing folders 0700). Authorization values, tokens
and passwords are hidden.
.TP
.B CF_COLOR
.B true
forces colour,
.B false
turns it off; otherwise colour is on when standard output is a terminal.
.TP
.BR CF_HOME ", " HOME
The folder whose
.I .cf/config.json
holds the login and target of
.BR cf :
.B CF_HOME
when set, otherwise
.BR HOME .
It is only read.
.TP
.B SKIP_SSL
.B true
talks plain HTTP to the platform, for local test platforms only. Plain HTTP is also used for
URLs whose host is exactly 127.0.0.1.
.TP
.BR SSL_CERT_FILE ", " SSL_CERT_DIR
Certificates trusted beside the system's store: a PEM file, and folders separated by
colons. Verification is never switched off.
.TP
.BR HTTP_PROXY ", " HTTPS_PROXY ", " NO_PROXY
(and their lower-case forms) Proxies as
.B cf
uses them: one per scheme, with exclusions; 127.0.0.1 and localhost always go direct.
.TP
.B CF_DIAL_TIMEOUT
Whole seconds allowed for each connection attempt, name resolution included; 6 when unset,
as for
.BR cf ;
0 or anything that is no whole number: no limit. The TLS handshake that follows has 10
seconds of its own. Once a connection stands, nothing is timed: an upload or a restart may
take long.
.SH "EXIT STATUS"
.TP
.B 0
Success, help, or a refusal that is no failure (the application is in normal mode, the
runtime already runs).
.TP
.B 1
A failure (\(lqFailed\(rq), \(lqIncorrect Usage.\(rq, missing arguments, an invalid mode
value, or the binary run without
.BR cf .
.TP
.B 3
An unknown help topic.
.SH FILES
.TP
.I /usr/libexec/tarnwick/tarnwick
The plug-in as the package installs it, for
.BR "cf install\-plugin" .
.TP
.I $CF_HOME/.cf/config.json
The login and target of
.B cf
(or under
.BR HOME ).
.TP
.I /usr/share/doc/tarnwick/README.md.gz
A tour with examples.
.SH "REPORTING PROBLEMS"
Run the failing command again with the trace going to a file, for example
.BR "CF_TRACE=/tmp/tarnwick\-trace.log cf update\-file myapp /app ./site" ,
and attach the file. It holds every request and reply and the error that ended the run;
secrets in it are replaced by [PRIVATE DATA HIDDEN].
.SH "SEE ALSO"
.B cf help \-a
lists the plug-in's commands among those of
.BR cf .
)";

}  // namespace

// Meant for text on one line: a newline is copied without protecting what follows it.
// "update-file" becomes "update\-file"; an unescaped hyphen may be printed as a typographic one,
// which a shell does not accept when the command is pasted from the page.
std::string RoffLiteral(std::string_view text) {
  std::string out;
  if (text.starts_with('.') || text.starts_with('\'')) out += "\\&";
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

std::string ManPage(std::span<const CommandRow> rows, std::string_view date) {
  // Has to come first, because appendCommand later asks the rows for their help texts, and these
  // must be plain by then.
  terminal::InitColorSupport(std::string_view("false"), false);
  // Sorts pointers, so the caller's table keeps its order and no row is copied.
  std::vector<const CommandRow*> listed;
  for (const CommandRow& row : rows)
    listed.push_back(&row);
  // A stable sort keeps rows with the same position in table order, so the same table gives the
  // same page each time.
  std::stable_sort(listed.begin(), listed.end(), [](const CommandRow* a, const CommandRow* b) {
    return a->hostPosition < b->hostPosition;
  });

  // The date stands unquoted as one argument of .TH, so it must contain no blank. .nh turns
  // hyphenation off, which keeps command names and paths from being split at the end of a line.
  std::string page = fmt::format(".TH TARNWICK 1 {} \"tarnwick {}\" \"User Commands\"\n.nh\n", date,
                                 base::kVersion);
  page += kHead;
  for (const CommandRow* row : listed)
    appendCommand(page, *row);
  page += kTail;
  return page;
}

}  // namespace cli
