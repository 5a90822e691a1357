#include "internal/platform/cmdline/manpage.h"

#include <fmt/format.h>

#include <algorithm>

namespace ferrovane::cmdline {

namespace {

std::string escapeLine(std::string_view line);

// Decodes one UTF-8 sequence at `at`; an invalid byte yields U+FFFD and a
// length of one.
std::pair<char32_t, std::size_t> decode(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 0;
  if (length == 0 || lead >= 0xF5 || at + length > text.size()) return {0xFFFD, 1};
  char32_t point = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return {0xFFFD, 1};
    point = (point << 6) | (byte(at + i) & 0x3F);
  }
  const bool overlong = (length == 3 && point < 0x800) || (length == 4 && point < 0x10000);
  if (overlong || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return {0xFFFD, 1};
  return {point, length};
}

// One line of running text, without line ends.
std::string escapeLine(std::string_view line) {
  std::string out;
  for (std::size_t i = 0; i < line.size();) {
    const char c = line[i];
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      auto [point, length] = decode(line, i);
      i += length;
      // C1 controls are as unwanted as C0 ones.
      if (point >= 0x80 && point <= 0x9F) continue;
      out += fmt::format("\\[u{:04X}]", static_cast<std::uint32_t>(point));
      continue;
    }
    ++i;
    switch (c) {
      case '\\':
        out += "\\e";
        break;
      case '-':
        out += "\\-";
        break;
      case '"':
        out += "\\(dq";
        break;
      case '\t':
        out += ' ';
        break;
      default:
        if (u < 0x20 || u == 0x7F) break;
        // A request or macro starts with a dot or an apostrophe at the
        // beginning of a line; the zero-width \& in front makes it text. It is
        // decided on what is written, after the controls before it are gone.
        if (out.empty() && (c == '.' || c == '\'')) out += "\\&";
        out += c;
    }
  }
  return out;
}

// `text` as one macro argument in double quotes.
std::string quotedArgument(std::string_view text) { return "\"" + roffInline(text) + "\""; }

// As the help pages: zero values are not shown as defaults.
bool zeroDefault(const Flag& flag) {
  const std::string& text = flag.defaultText;
  switch (flag.type) {
    case FlagType::Bool:
      return text == "false";
    case FlagType::Duration:
      return text == "0" || text == "0s";
    case FlagType::Int64:
    case FlagType::Float64:
      return text == "0";
    case FlagType::String:
      return text.empty();
    case FlagType::StringList:
      return text == "[]";
  }
  return false;
}

std::string trimEnd(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

std::string roffInline(std::string_view text) {
  std::string line(text);
  std::replace(line.begin(), line.end(), '\n', ' ');
  return escapeLine(line);
}

std::string roffText(std::string_view text) {
  std::string out;
  const std::string trimmed = trimEnd(text);
  std::string_view rest = trimmed;
  bool blank = false;
  bool first = true;
  while (true) {
    const auto cut = rest.find('\n');
    std::string_view line = rest.substr(0, cut);
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) {
      blank = true;
    } else {
      if (!first) out += blank ? ".sp\n" : ".br\n";
      out += escapeLine(line) + "\n";
      first = false;
      blank = false;
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return out;
}

std::string roffFlags(std::span<const Flag* const> flags) {
  std::string out;
  for (const Flag* flag : flags) {
    if (flag->hidden) continue;
    out += ".TP\n";
    std::string names;
    if (flag->shorthand != 0) names += "\\fB" + escapeLine(std::string{'-', flag->shorthand}) + "\\fR, ";
    names += "\\fB" + escapeLine("--" + flag->name) + "\\fR";
    if (flag->takesValue()) names += " \\fI" + escapeLine(flag->typeName()) + "\\fR";
    out += names + "\n";
    std::string usage = flag->usage;
    if (!zeroDefault(*flag)) {
      usage += flag->type == FlagType::String ? fmt::format(" (default \"{}\")", flag->defaultText)
                                              : fmt::format(" (default {})", flag->defaultText);
    }
    out += usage.empty() ? "\\&\n" : roffText(usage);
  }
  return out;
}

std::string roffCommand(Command& cmd) {
  std::string out = ".SS " + quotedArgument(cmd.commandPath()) + "\n";
  out += "\\fB" + escapeLine(cmd.useLine()) + "\\fR\n.PP\n";
  out += roffText(cmd.longText.empty() ? cmd.shortText : cmd.longText);
  std::vector<const Flag*> flags;
  for (FlagSet* set : {&cmd.flags(), &cmd.persistentFlags()}) {
    for (const auto& flag : set->all()) {
      if (!flag->hidden) flags.push_back(flag.get());
    }
  }
  std::sort(flags.begin(), flags.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  if (!flags.empty()) out += ".PP\nOptions:\n" + roffFlags(flags);
  return out;
}

std::string renderManPage(const ManPage& page) {
  std::string upper = page.name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string out = fmt::format(".TH {} {} \"\" {} {}\n", quotedArgument(upper), page.section,
                                quotedArgument(page.source), quotedArgument(page.manual));
  out += ".SH NAME\n" + escapeLine(page.name) + " \\- " + escapeLine(page.summary) + "\n";
  for (const auto& [heading, body] : page.sections) {
    out += ".SH " + quotedArgument(heading) + "\n" + body;
    if (!body.empty() && body.back() != '\n') out += '\n';
  }
  return out;
}

}  // namespace ferrovane::cmdline
