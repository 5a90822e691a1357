#include "internal/cli/output.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "internal/cli/catalog/flags.h"
#include "internal/cli/safe.h"
#include "internal/platform/json/document.h"
#include "internal/platform/unicode/unicode.h"
#include "internal/platform/json/json.h"

namespace ferrovane::cli {
namespace {

std::string rendered(std::string_view body, outputFormat format = outputFormat::table) {
  StringWriter out;
  Error err = render(out, body, format);
  EXPECT_FALSE(err) << err.text();
  return out.str();
}

TEST(Render, Tables) {
  struct Case {
    std::string_view name, body, want;
  };
  const Case cases[] = {
      {"no body", "  \n", ""},
      {"list", R"({"items": [{"id": 1, "name": "alpha"}, {"id": 22, "name": "b"}]})", "ID  NAME\n1   alpha\n22  b\n"},
      {"object", R"({"status": "running", "id": 7, "name": "x"})",
       "KEY     VALUE\nid      7\nname    x\nstatus  running\n"},
      {"columns in first-seen order", R"({"items": [{"name": "n", "id": 1, "zeta": true}, {"id": 2, "alpha": null}]})",
       "ID  NAME  ZETA  ALPHA\n1   n     true  -\n2   -     -     -\n"},
      {"cursor after an empty list", R"({"items": [], "nextCursor": "c<1>"})", "\nMore results: --cursor c<1>\n"},
      {"headers split capitals", R"({"items": [{"maxVUs": 5, "URL": "u", "created_at": "t"}]})",
       "U-R-L  CREATED-AT  MAX-V-US\nu      t           5\n"},
      {"lists in cells", R"({"a": ["x", "y"], "b": [{"k": "<v>"}], "c": []})",
       "KEY  VALUE\na    x,y\nb    [{\"k\":\"\\u003cv\\u003e\"}]\nc    \n"},
      {"numbers keep their text", R"({"items": [{"n": 1e3, "big": 12345678901234567890}]})",
       "BIG                   N\n12345678901234567890  1e3\n"},
      {"line feed in a text", R"({"items": [{"note": "a\nb"}, {"note": "c"}]})",
       "NOTE\na\xEF\xBF\xBD"
       "b\nc\n"},
      {"top-level list of texts", R"(["a", "b"])", "a,b\n"},
      {"items that are not objects", R"({"items": ["a", 2]})", "a\n2\n"},
      {"trailing content ignored", R"({"id": 1} garbage)", "KEY  VALUE\nid   1\n"},
      {"wide characters count once", R"({"items": [{"id": "é", "name": "x"}]})", "ID  NAME\né   x\n"},
      {"headers in Unicode upper case", R"({"items": [{"café": 1, "naïveÉtat": 2, "straße": 3}]})",
       "CAFÉ  NAÏVE-ÉTAT  STRAßE\n1     2           3\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(rendered(c.body), c.want) << c.name;
}

TEST(Render, JsonSortsMembersAndKeepsNumbers) {
  EXPECT_EQ(rendered(R"({"status": "a<b", "id": 1e3, "n": 12345678901234567890, "rtl": "\u202e"})", outputFormat::json),
            "{\n  \"id\": 1e3,\n  \"n\": 12345678901234567890,\n  \"rtl\": \"\\u202e\",\n  \"status\": \"a<b\"\n}\n");
  EXPECT_EQ(rendered("", outputFormat::json), "");
}

TEST(Render, RefusesWhatIsNotJson) {
  StringWriter out;
  Error err = render(out, "<html>", outputFormat::table);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.text().starts_with("invalid JSON response: ")) << err.text();
  EXPECT_EQ(out.str(), "");
}

// -o json is the value tree's indented text made safe for a terminal, also
// for answers larger than the writer's buffer.
TEST(Render, JsonIsTheIndentedTextMadeSafe) {
  std::string big = R"({"items":[)";
  for (int i = 0; big.size() < (3 << 20); ++i) {
    big += fmt::format(R"({}{{"name":"row {}","note":"c1\u0085 del\u007f <&>","n":{}}})", i ? "," : "", i, i);
  }
  big += "]}";
  // Escapes as written, on both sides of the pieces a long string is written in.
  std::string escapes = R"({"long":")";
  while (escapes.size() < (300 << 10)) escapes += R"(ab\n\"\\\/\r\t\b\f\u00e9\ud83d\ude00✓<\u2028\u0085 )";
  escapes += R"("})";
  // Line and bidi controls at every place in the blocks the writer scans,
  // after characters that begin with the same byte.
  std::string shifted = "[";
  for (int k = 0; k < 40; ++k) {
    shifted += fmt::format(R"({}"{}✓\u2028→\u202e✓✓\u2029")", k ? "," : "", std::string(k, 'a'));
  }
  shifted += "]";
  const std::string bodies[] = {
      escapes,
      shifted,
      R"({"b": "\u202a\u2066x\u2069", "a": ["\u2028", "\u0000\u001f", "\ud800"]})",
      "{\"bad\": \"a\xFF\xC2\x85\", \"\xC2\x9B\": 1}",
      R"(["é", "\u00e9", 1.50, -0, 1e400, true, null, {}, []])",
      big,
  };
  for (const auto& body : bodies) {
    auto value = json::parseFirst(body);
    ASSERT_TRUE(value.has_value()) << value.error().text();
    const std::string want = jsonSafe(json::write(*value, {.indent = true, .escapeHTML = false}).value()) + "\n";
    EXPECT_EQ(rendered(body, outputFormat::json), want) << body.substr(0, 80);
  }
}

// Column widths come from every row, even when the table is written in
// several pieces.
TEST(Render, LargeTablesAlignOnTheWidestCellOfAnyRow) {
  std::string body = R"({"items":[)";
  const int rows = 60000;
  for (int i = 0; i < rows; ++i) body += fmt::format(R"({}{{"id":{},"name":"n"}})", i ? "," : "", i);
  body += R"(,{"id":"a-much-longer-identifier","name":"last"}]})";
  const std::string out = rendered(body);
  const std::string pad(std::string_view("a-much-longer-identifier").size() + 2 - 2, ' ');
  EXPECT_TRUE(out.starts_with("ID" + pad + "NAME\n0")) << out.substr(0, 80);
  EXPECT_TRUE(out.ends_with("\na-much-longer-identifier  last\n"));
  EXPECT_EQ(std::ranges::count(out, '\n'), rows + 2);
}

// The table as the plain algorithm makes it: every cell looked up by name in
// a document whose strings are unescaped when read, through the column aligner.
std::string plainTable(std::string_view body) {
  auto doc = json::Document::read(body, {.firstValueOnly = true});
  EXPECT_TRUE(doc.has_value());
  StringWriter out;
  columnAligner aligner(out);
  std::string scratch;
  const json::Node& root = doc->root();
  const json::Node* items = root.find("items");
  if (items && items->isArray()) {
    std::vector<std::string_view> columns;
    for (const auto& item : items->items()) {
      if (!item.isObject()) continue;
      for (auto key : orderedKeys(item)) {
        if (std::ranges::find(columns, key) == columns.end()) columns.push_back(key);
      }
    }
    if (!columns.empty()) {
      for (std::size_t c = 0; c < columns.size(); ++c) {
        aligner.write((c ? "\t" : "") + safeLine(unicode::upper(kebab(columns[c]))));
      }
      aligner.write("\n");
    }
    for (const auto& item : items->items()) {
      if (columns.empty()) aligner.write(std::string(cell(&item, scratch)));
      for (std::size_t c = 0; c < columns.size(); ++c) {
        if (c) aligner.write("\t");
        aligner.write(std::string(cell(item.isObject() ? item.find(columns[c]) : nullptr, scratch)));
      }
      aligner.write("\n");
    }
    EXPECT_FALSE(aligner.flush());
    const json::Node* cursor = root.find("nextCursor");
    if (cursor && cursor->isString() && !cursor->text().empty()) {
      EXPECT_FALSE(out.write("\nMore results: --cursor " + safeLine(cursor->text()) + "\n"));
    }
  }
  return out.str();
}

// Rows are written by the shape of their keys and strings unescaped one
// cell at a time: the table is still the one the plain algorithm makes.
TEST(Render, ListTablesMatchThePlainAlgorithm) {
  std::string mixed = R"({"items":[)";
  for (int i = 0; i < 3000; ++i) {
    if (i) mixed += ',';
    switch (i % 7) {
      case 0:
        mixed += fmt::format(R"({{"name":"row {}","id":{},"tags":["a","b\n"],"n\u00e9":"caf\u00e9 {}"}})", i, i, i);
        break;
      case 3:
        mixed += fmt::format(R"({{"id":{},"extra":{{"x":[1,{{"y":"<z>"}}]}},"name":"\"q\"\t{}"}})", i, i);
        break;
      case 5:
        mixed += i % 2 ? "null" : R"("plain \u2028 text")";
        break;
      default:
        mixed += fmt::format(R"({{"id":{},"name":"r\\{}\u0007","tags":[],"dup":1,"dup":"\ud83d\ude00✓"}})", i, i);
    }
  }
  mixed += R"(],"nextCursor":"n\u0065xt\n"})";
  const std::string bodies[] = {
      mixed,
      R"({"items":[{"b":1},{"a":"x"},{"b":"\u00e9\u00e9\u00e9"},{"a":2,"b":3},{},{"b":"\ud800"}]})",
      R"({"items":[{},{},[1,2],"s"]})",
      R"({"items":["x\ty","\u001b[31m",3,{}]})",
  };
  for (const auto& body : bodies) EXPECT_EQ(rendered(body), plainTable(body)) << body.substr(0, 80);
}

// String cells are unescaped and made safe in one pass, measured where a
// column follows and not in the last: every kind of escape, unsafe and wide
// characters, surrogates and bytes that are no UTF-8, in both places and at
// every offset in a block of sixteen, still give the plain algorithm's table.
TEST(Render, EscapedStringCellsMatchThePlainAlgorithm) {
  const std::string pieces[] = {
      R"(\")",     R"(\\)",     R"(\/)",     R"(\b)",     R"(\f)",     R"(\n)",          R"(\r)",
      R"(\t)",     R"(\u0000)", R"(\u001b[31m)",          R"(\u007f)", R"(\u0085)",      R"(\u00e9)",
      R"(\u202e)", R"(\u2067)", R"(\u2028)", R"(\ud83d\ude00)",        R"(\ud800)",      R"(\udfff\ud800)",
      "\u4e2d\u6587", "\U0001F600", "\xC2\x9F", "\xE2\x80\xAB", "\u2713", "\xFF", "\xC3", "\xF0\x9F",
  };
  std::string body = R"({"items":[)";
  int row = 0;
  for (std::size_t k : {0, 3, 15, 16, 17}) {
    for (const auto& p : pieces) {
      for (const auto& q : pieces) {
        const std::string text = std::string(k, 'a') + p + std::string(k % 4, ' ') + q;
        body += fmt::format(R"({}{{"id":{},"name":"{}","text":"{}"}})", row ? "," : "", row, text, text);
        ++row;
      }
    }
  }
  body += R"(],"nextCursor":"c\u202e\ud83d\ude00"})";
  EXPECT_EQ(rendered(body), plainTable(body));
}

TEST(ColumnAligner, BlocksOfConsecutiveLinesAlignTogether) {
  StringWriter out;
  columnAligner aligner(out);
  aligner.write("a\tbb\tc\nlonger\tx\n\nno tabs here\nq\tr\n");
  ASSERT_FALSE(aligner.flush());
  EXPECT_EQ(out.str(), "a       bb  c\nlonger  x\n\nno tabs here\nq  r\n");
}

}  // namespace
}  // namespace ferrovane::cli
