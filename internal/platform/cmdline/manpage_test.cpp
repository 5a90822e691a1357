#include "internal/platform/cmdline/manpage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>

namespace ferrovane::cmdline {
namespace {

using ::testing::HasSubstr;

TEST(RoffText, EscapesWhatRoffWouldReadAsRequestsOrEscapes) {
  struct Case {
    std::string text, want;
  };
  const std::vector<Case> cases = {
      {"plain words", "plain words\n"},
      {".so /etc/passwd", "\\&.so /etc/passwd\n"},
      {"'br", "\\&'br\n"},
      {"a\\fBb", "a\\efBb\n"},
      {"--url", "\\-\\-url\n"},
      {"say \"x\"", "say \\(dqx\\(dq\n"},
      {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x9A\x80", "caf\\[u00E9] \\[u2014] \\[u1F680]\n"},
      // Controls go (C0, DEL and C1), a tab is a blank, a broken byte is U+FFFD.
      {"a\x01\x7F\xC2\x85z\tb", "az b\n"},
      {"bad \xFF byte \xC3", "bad \\[uFFFD] byte \\[uFFFD]\n"},
      {"\xE0\x80\xAF", "\\[uFFFD]\\[uFFFD]\\[uFFFD]\n"},  // overlong
      // Every line is protected; a line end breaks, an empty line leaves a blank one.
      {"one\n.two\n\n'three\n", "one\n.br\n\\&.two\n.sp\n\\&'three\n"},
      // The guard looks at the first character written: controls dropped in
      // front of a dot or an apostrophe do not hide it.
      {"\x01.so /etc/passwd", "\\&.so /etc/passwd\n"},
      {"\r\x7F\xC2\x85'sh x", "\\&'sh x\n"},
      {"a\n\x1B.so x", "a\n.br\n\\&.so x\n"},
      {"a.b 'c'", "a.b 'c'\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(roffText(c.text), c.want) << c.text;
  EXPECT_EQ(roffInline(".a\nb"), "\\&.a b");
}

// Texts that a catalog or a help page could hold cannot add requests: every
// line of the page that starts a request is one the renderer wrote.
TEST(ManPage, OutsideTextsNeverStartARequest) {
  const std::string hostile = ".so /etc/passwd\n'sh rm\n\\\" comment\n.\\\" x\n\x01.so /etc/passwd\n\r\x7F'sh rm";
  Command root("tool", hostile, hostile);
  std::string value;
  root.persistentFlags().addString("url", 'u', &value, "\".pl 0", hostile);
  auto child = std::make_unique<Command>(".ig", hostile, hostile);
  child->run = [](Command&, const Args&) { return Error(); };
  child->flags().addString("name", 0, &value, "", hostile);
  Command& leaf = root.add(std::move(child));

  ManPage page{.name = "tool", .source = hostile, .manual = hostile, .summary = hostile};
  page.sections.emplace_back(
      hostile, roffCommand(leaf) + roffFlags(std::vector<const Flag*>{root.persistentFlags().lookup("url")}));
  const std::string text = renderManPage(page);

  const std::set<std::string> ours = {".TH", ".SH", ".SS", ".TP", ".PP", ".br", ".sp"};
  std::istringstream lines(text);
  std::string line;
  int requests = 0;
  while (std::getline(lines, line)) {
    if (line.empty() || (line[0] != '.' && line[0] != '\'')) continue;
    ++requests;
    EXPECT_TRUE(ours.count(line.substr(0, 3))) << line;
    // Outside text in a request's arguments stays inside one quoted argument.
    if (line.starts_with(".SH \"") || line.starts_with(".SS \"")) {
      EXPECT_EQ(line.find('"', 5), line.size() - 1) << line;
    }
  }
  EXPECT_GT(requests, 8);
  EXPECT_THAT(text, HasSubstr(".TH \"TOOL\" 1 \"\" \""));
  EXPECT_THAT(text, HasSubstr(".SS \"tool .ig\""));
  EXPECT_THAT(text, HasSubstr("\\fB\\-u\\fR, \\fB\\-\\-url\\fR \\fIstring\\fR\n"));
  EXPECT_THAT(text, HasSubstr("(default \\(dq\\(dq.pl 0\\(dq)"));
}

}  // namespace
}  // namespace ferrovane::cmdline
