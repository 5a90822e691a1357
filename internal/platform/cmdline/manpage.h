// Manual pages (man(7) roff) of a command tree.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/cmdline/command.h"

namespace ferrovane::cmdline {

// `text` as roff running text: backslashes, quotes and hyphens escaped, every
// character beyond ASCII as a named code point, controls dropped, and every
// line protected so that a leading dot or apostrophe cannot start a request.
// A line end becomes a line break, an empty line a blank line.
std::string roffText(std::string_view text);

// `text` escaped as above for a place inside a line (a heading, a term):
// line ends become blanks, and no line end is added.
std::string roffInline(std::string_view text);

// A `.TP` entry per visible flag: its names, its value type and its usage text
// with the default.
std::string roffFlags(std::span<const Flag* const> flags);

// A subsection on `cmd`: its command path as the heading, its usage line, its
// long (else short) text and its visible local flags. Builds the command when
// it is built on demand.
std::string roffCommand(Command& cmd);

struct ManPage {
  std::string name;     // "ferrovane-project"
  int section = 1;      // the manual's section
  std::string source;   // the footer: program and version
  std::string manual;   // the header: "User Commands"
  std::string summary;  // the NAME line after the dash
  // Headings ("SYNOPSIS") and their bodies, already roff.
  std::vector<std::pair<std::string, std::string>> sections;
};

// The whole page: title line, NAME, then the sections in their order.
std::string renderManPage(const ManPage& page);

}  // namespace ferrovane::cmdline
