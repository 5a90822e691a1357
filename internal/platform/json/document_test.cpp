#include "internal/platform/json/document.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "internal/platform/json/json.h"
#include "internal/platform/text/terminal.h"

namespace ferrovane::json {
namespace {

std::string appended(const Node& node, NodeWriteOptions options) {
  std::string out;
  append(out, node, options);
  return out;
}

// An object of `n` members "k0".."k{n-1}", each a number.
std::string wideObject(int n) {
  std::string text = "{";
  for (int i = 0; i < n; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  return text + "}";
}

// Documents that the answer path reads the way json::parse reads them:
// every result, error text and written form must agree.
const std::string kDocuments[] = {
    R"({"a":1.0,"b":1e3,"c":-0,"d":12345678901234567890,"e":1E-7,"f":1e400})",
    R"([null,true,false,"x",[],{},[[1]],{"k":{"k":[]}}])",
    R"({"b":1,"a":2,"B":3,"a":4,"é":5,"a":{"x":[1,2]}})",
    R"(["a\"b\\c\/d\n\t\u00e9\ud83d\ude00\u0000", "\ud800x", {"\u006b\udc00": 1, "k\\": 2}])",
    "[\"a\xFF"
    "b\", \"\xE2\x82"
    "c\", {\"\xED\xA0\x80\": \"ok\xC3\xA9\"}]",
    R"({"html":"<a href='x'>&</a>","ls":"a\u2028b\u2029","raw":"a )"
    "\xE2\x80\xA8"
    R"(","ctl":"\u007f\u0085\u202e\u2066"})",
    R"(  "text"  )",
    R"("esc\"aped")",
    "0",
    "-1.5e+10",
    "true",
    "null",
    std::string(1000, '[') + std::string(1000, ']'),
    std::string(1001, '[') + std::string(1001, ']'),
    std::string(999, '[') + "{\"k\":1}" + std::string(999, ']'),
    // Sizes around what a node holds in place: long keys, strings and objects.
    "{\"" + std::string(70000, 'k') + "\":[\"" + std::string(8190, 'v') + "\",\"" + std::string(8191, 'w') + "\",\"" +
        std::string(9000, 'x') + "\\n\"],\"" + std::string(65535, 'e') + "\":0,\"" + std::string(65534, 'f') + "\":1}",
    "[" + wideObject(8191) + "," + wideObject(8190) + "]",
    "",
    "   ",
    "{",
    "[1,]",
    R"({"a" 1})",
    R"({"a":1,})",
    "[1 2]",
    "01",
    "1.",
    "[-]",
    "tru",
    "[nulx]",
    R"("abc)",
    "\"a\x01\"",
    R"(["\x"])",
    R"(["\u12"])",
    "{1:2}",
    "[1] x",
    R"({"a":1} trailing)",
    R"([1,2]{"unclosed)",
    "12 abc",
    R"("s" ")",
    "true\n{",
    "[1]]",
    R"(12"x")",
    R"({"a":[1]}])",
    // A colon where a comma belongs, after a string the reader skips (found by fuzzing).
    R"({"":"":""}}""""""})",
};

TEST(JsonDocument, ReadsAndWritesWhatParseAndWriteDo) {
  const WriteOptions writeModes[] = {{true, true}, {true, false}, {false, true}, {false, false}};
  for (bool raw : {false, true}) {
    for (bool first : {false, true}) {
      for (const std::string& text : kDocuments) {
        const auto want = first ? parseFirst(text) : parse(text);
        const auto got = Document::read(text, {.firstValueOnly = first, .rawStrings = raw});
        ASSERT_EQ(got.has_value(), want.has_value()) << (first ? "first: " : "") << (raw ? "raw: " : "") << text;
        if (!want) {
          EXPECT_EQ(got.error().text(), want.error().text()) << text;
          continue;
        }
        EXPECT_EQ(toValue(got->root()), *want) << text;
        for (const WriteOptions& mode : writeModes) {
          EXPECT_EQ(appended(got->root(), {.indent = mode.indent, .escapeHTML = mode.escapeHTML}),
                    write(*want, mode).value_or("?"))
              << (raw ? "raw: " : "") << text;
        }
      }
    }
  }
}

// Pieces of string literals: every escape, \u escapes of controls, bidi
// controls and surrogates (paired and not), raw characters of every length,
// unsafe ones among them, and bytes that are no UTF-8 (repaired when read).
const std::string kStringPieces[] = {
    R"(\")",     R"(\\)",     R"(\/)",     R"(\b)",     R"(\f)",           R"(\n)",          R"(\r)",
    R"(\t)",     R"(\u0000)", R"(\u001F)", R"(\u007f)", R"(\u0085)",       R"(\u009f)",      R"(\u00a0)",
    R"(\u202a)", R"(\u202E)", R"(\u2066)", R"(\u2069)", R"(\u2028)",       R"(\u2713)",      R"(\ud83d\ude00)",
    R"(\ud800)", R"(\udc00)", R"(\ud800\u0041)",        R"(\ud800\n)",     "x",              "\u00e9",
    "\u4e2d",    "\U0001F600", "\xC2\x85", "\xE2\x80\xAE", "\xE2\x81\xA6", "\u2713\u2192", "\xFF",
    "\xC3",      "\xED\xA0\x80",
};

// Every string of `node`, values and not keys.
void eachString(const Node& node, const std::function<void(const Node&)>& f) {
  if (node.isString()) f(node);
  if (node.isArray()) {
    for (const auto& item : node.items()) eachString(item, f);
  }
  if (node.isObject()) {
    for (const auto& m : node.members()) eachString(m.value(), f);
  }
}

// Made safe as it is unescaped, a string is what safeLine makes of its
// unescaped text, wherever its escapes fall in a block of sixteen.
TEST(JsonDocument, SafeTextIsTheSafeLineOfTheUnescapedText) {
  std::string text = "[";
  for (std::size_t k : {0, 1, 7, 15, 16, 17, 31}) {
    for (const auto& p : kStringPieces) {
      for (const auto& q : kStringPieces) {
        if (text.size() > 1) text += ',';
        text += '"' + std::string(k, 'a') + p + std::string(k % 5, 'b') + q + '"';
      }
    }
  }
  text += "]";
  for (bool raw : {false, true}) {
    const auto doc = Document::read(text, {.rawStrings = raw});
    ASSERT_TRUE(doc.has_value());
    std::size_t strings = 0;
    eachString(doc->root(), [&](const Node& node) {
      std::string scratch, out = "head";
      appendSafeText(out, node);
      ASSERT_EQ(out, "head" + text::safeLine(unescapedText(node, scratch))) << node.text();
      ++strings;
    });
    EXPECT_EQ(strings, 7 * std::size(kStringPieces) * std::size(kStringPieces));
  }
}

// Keeps what it is given, and the size of the largest write.
class recordingWriter final : public Writer {
 public:
  Error write(std::string_view bytes) override {
    data += bytes;
    largest = std::max(largest, bytes.size());
    return {};
  }
  std::string data;
  std::size_t largest = 0;
};

TEST(JsonDocument, RawStringsAreWrittenInPiecesAsTheirUnescapedTextWouldBe) {
  // Long runs of escapes (a surrogate pair where a run is cut), of
  // multi-byte characters across the pieces, and of line separators.
  std::string body;
  for (int i = 0; i < 4095; ++i) body += "\\n";
  body += "\\ud83d\\ude00\\u00E9\\/\\ud800";
  while (body.size() < (1 << 20)) body += "\xC3\xA9\xE2\x80\xA8<a href=\\\"x\\\">\\u2029\\t";
  const std::string text = R"({"t":[")" + body + R"("],"a":"plain"})";
  auto doc = Document::read(text, {.rawStrings = true});
  ASSERT_TRUE(doc.has_value()) << doc.error().text();
  const Node* item = &doc->root().find("t")->items()[0];
  ASSERT_TRUE(item->escaped());
  EXPECT_EQ(item->text().data(), text.data() + 7);  // the string is the text itself, not a copy
  // Only the escapes that are written as they were read, close together.
  std::string simple = R"({"t":")";
  while (simple.size() < (1 << 20)) simple += R"(line\n\"q\"\t\\)";
  simple += R"("})";
  for (const std::string& source : {std::cref(text), std::cref(simple)}) {
    auto read = Document::read(source, {.rawStrings = true});
    ASSERT_TRUE(read.has_value()) << read.error().text();
    auto value = parse(source);
    ASSERT_TRUE(value.has_value());
    for (bool escapeHTML : {false, true}) {
      recordingWriter out;
      StreamWriter stream(out, {.indent = false, .escapeHTML = escapeHTML});
      stream.raw("[");
      stream.node(read->root());
      stream.raw("]");
      ASSERT_FALSE(stream.finish());
      EXPECT_EQ(out.data, "[" + write(*value, {.indent = false, .escapeHTML = escapeHTML}).value_or("?") + "]");
      EXPECT_LT(out.largest, std::size_t{512 << 10}) << "the string was buffered whole";
    }
  }
}

TEST(JsonDocument, StringsWithoutEscapesAreViewsOfTheText) {
  std::string text = R"({"plain":"abc","escaped":"a\nb","n":-12.5e3})";
  text.reserve(text.size() + 64);
  const auto inside = [&](std::string_view s) {
    return s.data() >= text.data() && s.data() + s.size() <= text.data() + text.size();
  };
  auto doc = Document::readInPlace(text, {});
  ASSERT_TRUE(doc.has_value()) << doc.error().text();
  const Node& root = doc->root();
  EXPECT_TRUE(inside(root.find("plain")->text()));
  EXPECT_TRUE(inside(root.members()[0].key()));
  EXPECT_EQ(root.find("escaped")->text(), "a\nb");
  EXPECT_FALSE(inside(root.find("escaped")->text()));
  EXPECT_EQ(root.find("n")->text(), "-12.5e3");
  EXPECT_TRUE(inside(root.find("n")->text()));
  EXPECT_EQ(root.find("missing"), nullptr);

  // Without room after it the text is read in place all the same.
  const std::string written = appended(root, {});
  text.shrink_to_fit();
  auto again = Document::readInPlace(text, {});
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(inside(again->root().find("plain")->text()));
  EXPECT_EQ(appended(again->root(), {}), written);
}

TEST(JsonDocument, EscapesControlsOnRequest) {
  auto doc = Document::read(
      "[\"del\x7F c1\xC2\x85 bidi\xE2\x80\xAE\xE2\x81\xA6 ls\xE2\x80\xA8 keep\xC2\xA9\xE2\x80\x99\"]", {});
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(appended(doc->root(), {.indent = false, .escapeHTML = false, .escapeControls = true}),
            R"(["del\u007f c1\u0085 bidi\u202e\u2066 ls\u2028 keep)"
            "\xC2\xA9\xE2\x80\x99\"]");
  EXPECT_EQ(appended(doc->root(), {.indent = false, .escapeHTML = false}),
            "[\"del\x7F c1\xC2\x85 bidi\xE2\x80\xAE\xE2\x81\xA6 ls\\u2028 keep\xC2\xA9\xE2\x80\x99\"]");
}

// Fails every write after the first `ok` ones.
class failingWriter final : public Writer {
 public:
  explicit failingWriter(int ok) : ok_(ok) {}
  Error write(std::string_view bytes) override {
    if (ok_-- <= 0) return newError("disk full");
    data += bytes;
    return {};
  }
  std::string data;

 private:
  int ok_;
};

TEST(JsonDocument, WritesLargeDocumentsThroughTheBuffer) {
  std::string text = "[";
  for (int i = 0; text.size() < (3 << 20); ++i) text += (i ? "," : "") + std::string(R"({"k":"v","n":1})");
  text += "]";
  auto doc = Document::read(text, {});
  ASSERT_TRUE(doc.has_value());
  StringWriter out;
  ASSERT_FALSE(write(out, doc->root(), {}, "\n"));
  EXPECT_EQ(out.str(), write(*parse(text)).value_or("?") + "\n");

  failingWriter broken(1);
  Error err = write(broken, doc->root(), {}, "\n");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "disk full");
  EXPECT_FALSE(broken.data.empty());
}

}  // namespace
}  // namespace ferrovane::json
