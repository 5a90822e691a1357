#include "internal/cli/safe.h"

#include <gtest/gtest.h>

namespace ferrovane::cli {
namespace {

const std::string fffd = "\xEF\xBF\xBD";

struct lineCase {
  std::string in;
  std::string want;
  bool dirty;
};

TEST(SafeLine, SanitizesControlsBidiAndInvalidBytesOnlyWhenNeeded) {
  const lineCase cases[] = {
      {"", "", false},
      {"plain text", "plain text", false},
      // Nothing to sanitise: returned byte for byte, invalid UTF-8 included.
      {"bad \xff\xfe utf8", "bad \xff\xfe utf8", false},
      {"bad \xff\xfe\tutf8", "bad " + fffd + fffd + " utf8", true},
      {"\x1b[31mred", fffd + "[31mred", true},
      {"file\u202Ename.txt", "file" + fffd + "name.txt", true},
      {"\u2066x\u2069", fffd + "x" + fffd, true},
      {"a\rb", "a" + fffd + "b", true},
      {"a\nb", "a" + fffd + "b", true},
      {std::string("nul\0x", 5), "nul" + fffd + "x", true},
      {"del\x7f", "del" + fffd, true},
      {"abcdefgh\u009b2J", "abcdefgh" + fffd + "2J", true},  // C1 CSI after a full word
      {"abcdefghijklmnop\x01qrstuvwx", "abcdefghijklmnop" + fffd + "qrstuvwx", true},
      // Neighbours of the sets stay as they are.
      {"line\u2028sep\u2029\u202F\u2065\u00A0\u00A1", "line\u2028sep\u2029\u202F\u2065\u00A0\u00A1", false},
      // Each byte that does not start a valid sequence is one U+FFFD.
      {"\xe2\x80\t", fffd + fffd + " ", true},
      {"\t\xc2", " " + fffd, true},
      {"\xc0\x80\t", fffd + fffd + " ", true},
      {"\xed\xa0\x80\t", fffd + fffd + fffd + " ", true},
      {"\xf4\x90\x80\x80\t", fffd + fffd + fffd + fffd + " ", true},
      {"\U0001F600\t\u00e9\uFFFD", "\U0001F600 \u00e9\uFFFD", true},
      // Long clean runs between several replacements are kept whole.
      {"0123456789\t0123456789\x1b\u00e9\u00e90123456789\u202E",
       "0123456789 0123456789" + fffd + "\u00e9\u00e90123456789" + fffd, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(needsSanitizing(c.in), c.dirty);
    EXPECT_EQ(safeLine(c.in), c.want);
    EXPECT_EQ(safeLine(std::string(c.in)), c.want);
    std::string appended = "kept:";
    appendSafeLine(appended, c.in);
    EXPECT_EQ(appended, "kept:" + c.want);
    // Code points of the safe text: invalid bytes left in a clean text count one each.
    std::size_t width = 0;
    for (unsigned char b : c.want) width += (b & 0xC0) != 0x80;
    EXPECT_EQ(safeLineWidth(c.in), width);
    // The one-pass test and width of a clean text.
    std::size_t clean = 0;
    EXPECT_EQ(cleanLineWidth(c.in, clean), !c.dirty);
    if (!c.dirty) {
      EXPECT_EQ(clean, width);
    }
  }
}

// Characters that begin with the byte of the bidi controls (arrows, check
// marks) are clean; a bidi control after them is found wherever it stands.
TEST(SafeLine, FindsBidiControlsAmongCharactersOfTheSameLeadByte) {
  for (std::size_t k = 0; k < 40; ++k) {
    const std::string lead(k, 'a');
    SCOPED_TRACE(k);
    EXPECT_FALSE(needsSanitizing(lead + "\u2713\u2192\u2500\u2713"));
    EXPECT_TRUE(needsSanitizing(lead + "\u2713\u202e\u2713"));
    EXPECT_TRUE(needsSanitizing(lead + "\u2192\u2066"));
    EXPECT_EQ(safeLine(lead + "\u2713\u2069z"), lead + "\u2713\uFFFDz");
  }
}

// Valid UTF-8 made safe up to a stop byte: what safeLine makes of the part
// before it, wherever in a block of sixteen the unsafe characters stand.
TEST(SafeLine, ValidTextIsMadeSafeUpToTheStopByte) {
  const std::string pieces[] = {"",        "plain",         "tab\there", "\n",    "\x1b[31m", "\x7f",
                                "\xC2\x85", "\xC2\x9F\xC2\xA0", "\u202a",   "\u202e", "\u2066",  "\u2069",
                                "\u2028",  "\u2713\u2192",  "\u4e2d\u6587", "\U0001F600", "\u00e9", "a\u0000b"};
  for (std::size_t k = 0; k < 20; ++k) {
    for (const auto& p : pieces) {
      for (const auto& q : pieces) {
        const std::string text = std::string(k, 'a') + p + std::string(k % 7, 'b') + q;
        SCOPED_TRACE(k);
        std::string out = "head";
        EXPECT_EQ(text::appendSafeValidUntil(out, text, '\\'), text.size());
        EXPECT_EQ(out, "head" + safeLine(text));
        out.clear();
        EXPECT_EQ(text::appendSafeValidUntil(out, text + "\\\x1b" + text, '\\'), text.size());
        EXPECT_EQ(out, safeLine(text));
      }
    }
  }
  std::string out;
  for (char32_t cp : {U'a', U'\t', U'\n', U'\0', U'\x7f', U'\x85', U'\xa0', U'\u202b', U'\u2067', U'\u4e2d',
                      U'\U0001F600'}) {
    text::appendSafeCodePoint(out, cp);
  }
  EXPECT_EQ(out, "a " + fffd + fffd + fffd + fffd + "\u00a0" + fffd + fffd + "\u4e2d\U0001F600");
}

TEST(SafeLine, CleanRvalueKeepsItsBuffer) {
  std::string text(200, 'a');
  const char* buffer = text.data();
  const std::string out = safeLine(std::move(text));
  EXPECT_EQ(out.data(), buffer);
}

TEST(SafeLines, SanitizesEachLineAndKeepsLineFeeds) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"one\ntwo\n", "one\ntwo\n"},
      {"Unknown command\n\nDid you mean this?\n\tlist\n", "Unknown command\n\nDid you mean this?\n list\n"},
      {"a\r\nb", "a" + fffd + "\nb"},
      {"a\rb\nc", "a" + fffd + "b\nc"},
      // A clean line keeps its invalid bytes; a dirty one loses them.
      {"ok\xff\nbad\xff\x1b", "ok\xff\nbad" + fffd + fffd},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(testing::PrintToString(in));
    EXPECT_EQ(safeLines(in), want);
  }
}

TEST(JSONSafe, EscapesDelC1AndBidiOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"{\n  \"a\": \"b\"\n}", "{\n  \"a\": \"b\"\n}"},
      {"\"file\u202Ename\"", "\"file\\u202ename\""},
      {"\"\u0085\x7f\u009f\u2066\u2069\"", "\"\\u0085\\u007f\\u009f\\u2066\\u2069\""},
      {"\"abcdefgh\xff\u2028\u00a0\xc2\"", "\"abcdefgh\xff\u2028\u00a0\xc2\""},
      {"\"\xff\u202a\"", "\"\xff\\u202a\""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(testing::PrintToString(in));
    EXPECT_EQ(jsonSafe(in), want);
    EXPECT_EQ(jsonSafe(std::string(in)), want);
  }
}

TEST(BidiControl, CoversEmbeddingsOverridesAndIsolates) {
  for (char32_t cp : {0x202A, 0x202B, 0x202C, 0x202D, 0x202E, 0x2066, 0x2067, 0x2068, 0x2069}) {
    EXPECT_TRUE(bidiControl(cp)) << std::hex << unsigned(cp);
  }
  for (char32_t cp : {0x2029, 0x202F, 0x2065, 0x206A, 0x200F, 0x0}) {
    EXPECT_FALSE(bidiControl(cp)) << std::hex << unsigned(cp);
  }
}

}  // namespace
}  // namespace ferrovane::cli
