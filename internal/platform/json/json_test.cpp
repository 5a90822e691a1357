#include "internal/platform/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ferrovane::json {
namespace {

std::string writtenCompact(const Value& v, bool escapeHTML = true) {
  auto text = write(v, WriteOptions{.indent = false, .escapeHTML = escapeHTML});
  EXPECT_TRUE(text.has_value()) << text.error().text();
  return text.value_or("");
}

Value parsed(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << v.error().text();
  return v.value_or(Value());
}

TEST(JsonParse, CompactRoundTripKeepsNumberText) {
  const char* cases[] = {
      R"({"a":1.0,"b":1e3,"c":-0,"d":12345678901234567890,"e":1E-7,"f":1e400})",
      R"([null,true,false,"x",[],{},[[1]],{"k":{"k":[]}}])",
      R"("text")",
      "0",
      "-1.5e+10",
      "true",
      "null",
  };
  for (const char* text : cases) {
    EXPECT_EQ(writtenCompact(parsed(text)), text);
  }
  const Value v = parsed(R"({"a":1.0,"b":1e3})");
  ASSERT_TRUE(v.isObject());
  EXPECT_EQ(v.find("a")->kind(), Value::Kind::Number);
  EXPECT_EQ(v.find("a")->numberText(), "1.0");
  EXPECT_EQ(v.find("b")->toDouble(), 1000.0);
}

TEST(JsonParse, ObjectsSortKeysByteOrderAndLastDuplicateWins) {
  const Value v = parsed(R"({"b":1,"a":2,"B":3,"a":4,"é":5})");
  EXPECT_EQ(writtenCompact(v), R"({"B":3,"a":4,"b":1,"é":5})");
}

TEST(JsonParse, StringsAreUnescaped) {
  const Value v = parsed(R"(["a\"b\\c\/d\n\t\u00e9\ud83d\ude00\u0000", "\ud800x", {"\u006b\udc00": 1}])");
  const Array& items = v.asArray();
  EXPECT_EQ(items[0].asString(), std::string("a\"b\\c/d\n\t\xC3\xA9\xF0\x9F\x98\x80\0", 16));
  // Unpaired surrogates become U+FFFD rather than failing the document.
  EXPECT_EQ(items[1].asString(), "\xEF\xBF\xBDx");
  EXPECT_NE(items[2].find("k\xEF\xBF\xBD"), nullptr);
}

TEST(JsonParse, RejectsMalformedDocuments) {
  const char* cases[] = {
      "",      "   ",   "{",    "[1,]", R"({"a" 1})",  R"({"a":1,})", "[1 2]",   "01",          "1.",        "-",
      ".5",    "+1",    "1e",   "tru",  "nul",         "[nulx]",      "[truex]", R"("abc)",     "\"a\x01\"", R"("\x")",
      "{1:2}", "{} {}", "[] x", "1 2",  "\"a\" \"b\"", "null x",      "[1]]",    R"(["\u12"])",
  };
  for (const char* text : cases) {
    auto v = parse(text);
    EXPECT_FALSE(v.has_value()) << "accepted: " << text;
    if (!v) {
      EXPECT_TRUE(v.error().text().starts_with("invalid JSON: ")) << v.error().text();
    }
  }
  EXPECT_EQ(parse("[1] x").error().text(), "invalid JSON: unexpected content after the value");
  EXPECT_EQ(parse(" \n ").error().text(), "invalid JSON: no value found");
}

TEST(JsonParse, ParseFirstIgnoresWhatFollows) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"a":1} trailing)", R"({"a":1})"},
      {R"([1,2]{"unclosed)", "[1,2]"},
      {"12 abc", "12"},
      {R"("s" ")", R"("s")"},
      {"true\n{", "true"},
  };
  for (const auto& c : cases) {
    auto v = parseFirst(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().text();
    EXPECT_EQ(writtenCompact(*v), c.want);
  }
  EXPECT_FALSE(parseFirst("[1,").has_value());
  EXPECT_FALSE(parseFirst("").has_value());
}

TEST(JsonParse, InvalidUTF8IsRepaired) {
  // Each byte that does not start a valid sequence becomes one U+FFFD.
  const Value v = parsed(
      "[\"a\xFF"
      "b\", \"\xE2\x82"
      "c\", \"\xED\xA0\x80\", \"ok\xC3\xA9\"]");
  const Array& items = v.asArray();
  EXPECT_EQ(items[0].asString(),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(items[1].asString(),
            "\xEF\xBF\xBD\xEF\xBF\xBD"
            "c");
  EXPECT_EQ(items[2].asString(), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(items[3].asString(), "ok\xC3\xA9");
}

TEST(JsonParse, DeepNestingFailsCleanly) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto deepest = parse(nested(kMaxDepth));
  ASSERT_TRUE(deepest.has_value());
  EXPECT_EQ(write(*deepest, {.indent = false}).value_or(""), nested(kMaxDepth));
  for (int depth : {kMaxDepth + 1, 100000}) {
    auto v = parse(nested(depth));
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().text(), "invalid JSON: nesting deeper than 1000 levels");
  }
  EXPECT_FALSE(parse(std::string(100000, '{')).has_value());
}

TEST(JsonParse, PaddedInputIsReadInPlace) {
  std::string buffer = R"({"k":[1,"v"]})";
  const std::size_t size = buffer.size();
  buffer.append(64, '\0');
  auto v = parsePadded(std::string_view(buffer.data(), size));
  ASSERT_TRUE(v.has_value()) << v.error().text();
  EXPECT_EQ(writtenCompact(*v), R"({"k":[1,"v"]})");
}

TEST(JsonWrite, IndentsTwoBlanksPerLevel) {
  const Value v = parsed(R"({"b":[1,{"c":null}],"a":{},"e":[],"d":"x"})");
  auto text = write(v);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"c\": null\n"
            "    }\n"
            "  ],\n"
            "  \"d\": \"x\",\n"
            "  \"e\": []\n"
            "}");
  EXPECT_EQ(write(Value(Array{})).value(), "[]");
  EXPECT_EQ(write(Value("s")).value(), "\"s\"");
}

TEST(JsonWrite, EscapesControlsInvalidBytesAndOptionallyHTML) {
  const struct {
    std::string in;
    bool escapeHTML;
    const char* want;
  } cases[] = {
      {"q\"b\\", true, R"("q\"b\\")"},
      {"\n\r\t\b\f", true, R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), true, "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a&b>", true, R"("\u003ca\u0026b\u003e")"},
      {"<a&b>", false, R"("<a&b>")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", false, R"("\u2028\u2029")"},
      {"bad\xFF\xE2\x82!", true, R"("bad\ufffd\ufffd\ufffd!")"},
      {"\xC3\xA9\xF0\x9F\x98\x80/", true, "\"\xC3\xA9\xF0\x9F\x98\x80/\""},
  };
  for (const auto& c : cases) {
    std::string out;
    writeString(out, c.in, c.escapeHTML);
    EXPECT_EQ(out, c.want);
  }
  // Keys are escaped too; escapeHTML reaches them through write.
  Object o;
  o["<k>"] = Value("&");
  EXPECT_EQ(writtenCompact(Value(o)), R"({"\u003ck\u003e":"\u0026"})");
  EXPECT_EQ(writtenCompact(Value(o), false), R"({"<k>":"&"})");
}

// The form the wire and the state file take: one line, nothing escaped for
// HTML, and "null" in place of what write refuses rather than an error.
TEST(JsonCompact, OneLineUnescapedAndNullForWhatWriteRefuses) {
  Object o;
  o["b"] = Value(Array{Value(1), Value("<&>")});
  o["a"] = Value(Object{});
  EXPECT_EQ(compact(Value(o)), R"({"a":{},"b":[1,"<&>"]})");
  EXPECT_EQ(compact(Value(std::nan(""))), "null");
  EXPECT_EQ(compact(Value(Array{Value(HUGE_VAL)})), "null");
}

TEST(JsonWrite, NumbersInTheirShortestForm) {
  const struct {
    Value in;
    const char* want;
  } cases[] = {
      {Value(42), "42"},
      {Value(std::int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
      {Value(1.5), "1.5"},
      {Value(100.0), "100"},
      {Value(-0.0), "-0"},
      {Value(1e20), "100000000000000000000"},
      {Value(1.2345678901234567e20), "123456789012345670000"},
      {Value(-123.456), "-123.456"},
      {Value(1e21), "1e+21"},
      {Value(1e-6), "0.000001"},
      {Value(1e-7), "1e-7"},
      {Value(1.25e-10), "1.25e-10"},
      {Value(1e100), "1e+100"},
      {Value(0.1), "0.1"},
      {Value(NumberText{"1.10"}), "1.10"},
      {Value(NumberText{""}), "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(writtenCompact(c.in), c.want);
  }
  EXPECT_EQ(write(Value(std::nan(""))).error().text(), "json: unsupported value: NaN");
  EXPECT_EQ(write(Value(Array{Value(-HUGE_VAL)})).error().text(), "json: unsupported value: -Inf");
  EXPECT_EQ(write(Value(NumberText{"1x"})).error().text(), R"(json: invalid number literal "1x")");
}

TEST(JsonWrite, DeepProgramValuesFail) {
  Value v;
  for (int i = 0; i <= kMaxDepth; ++i) {
    Array wrapper;
    wrapper.push_back(std::move(v));
    v = Value(std::move(wrapper));
  }
  EXPECT_FALSE(write(v).has_value());
}

TEST(JsonText, DefaultTextOfDecodedValues) {
  const struct {
    Value in;
    const char* want;
  } cases[] = {
      {Value(2e6), "2e+06"},
      {Value(200000.0), "200000"},
      {Value(123456.0), "123456"},
      {Value(0.0001), "0.0001"},
      {Value(1e-5), "1e-05"},
      {Value(1.048576e8), "1.048576e+08"},
      {Value(1e100), "1e+100"},
      {Value(0.0), "0"},
      {Value(-2.5), "-2.5"},
      {Value(NumberText{"1e3"}), "1000"},
      {Value(NumberText{"12345678901234567890"}), "1.2345678901234567e+19"},
      {Value(NumberText{"1e400"}), "+Inf"},
      {Value(7), "7"},
      {Value(std::nan("")), "NaN"},
      {Value("text"), "text"},
      {Value(true), "true"},
      {Value(), "<nil>"},
      {parsed(R"({"b":[1,"x",null],"a":{"z":true,"y":{}},"c":[]})"), "map[a:map[y:map[] z:true] b:[1 x <nil>] c:[]]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(defaultText(c.in), c.want);
  }
}

TEST(JsonText, ScalarString) {
  const struct {
    Value in;
    const char* want;
  } cases[] = {
      {Value("a b/<c>"), "a b/<c>"},
      {Value(-12), "-12"},
      {Value(1e21), "1000000000000000000000"},
      {Value(5e22), "50000000000000000000000"},
      {Value(-1.5e-3), "-0.0015"},
      {Value(0.1), "0.1"},
      {Value(1e-7), "0.0000001"},
      {Value(NumberText{"1.50"}), "1.50"},
      {Value(false), "false"},
      {Value(), "null"},
      {parsed(R"({"b":"<",  "a":[1, 2.0]})"), R"({"a":[1,2.0],"b":"\u003c"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scalarString(c.in), c.want);
  }
}

TEST(JsonValue, Accessors) {
  const Value v = parsed(R"({"s":"x","n":2,"o":{}})");
  EXPECT_EQ(v.stringAt("s"), "x");
  EXPECT_EQ(v.stringAt("n"), "");
  EXPECT_EQ(v.stringAt("missing"), "");
  EXPECT_EQ(v.find("missing"), nullptr);
  EXPECT_EQ(Value(3).find("s"), nullptr);
  EXPECT_TRUE(v.find("n")->isNumber());
  EXPECT_FALSE(v.find("s")->isNumber());
  EXPECT_EQ(Value("1").toDouble(), 0);
  EXPECT_EQ(Value(NumberText{"-1e-400"}).toDouble(), 0);
}

}  // namespace
}  // namespace ferrovane::json
