#include "internal/cli/catalog/flags.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "api/embedded.h"
#include "internal/cli/catalog/catalog.h"
#include "internal/platform/cmdline/command.h"
#include "internal/platform/unicode/unicode.h"
#include "internal/cli/errors.h"

namespace ferrovane::cli {
namespace {

TEST(Kebab, TurnsCatalogNamesIntoCommandNames) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"projectId", "project-id"},
      {"preflight_result", "preflight-result"},
      {"k6Version", "k6-version"},
      {"logoBase64", "logo-base64"},
      {"maxVUs", "max-v-us"},
      {"Leading", "leading"},
      {"api_token", "api-token"},
      {"run.preflight_result", "run-preflight-result"},
      {"", ""},
      // Unicode upper case, not only ASCII; title case (ǅ) and lower-case letters stay.
      {"naïveÉtat", "naïve-état"},
      {"Élan", "élan"},
      {"σΔ", "σ-δ"},
      {"мирЖ", "мир-ж"},
      {"aǅ", "aǅ"},
      {"straße", "straße"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(kebab(in), want) << in;
}

// Over every name of the compiled-in catalog: the result is lower case
// without "_" or "."; dropping the dashes gives the name in lower case without
// its separators; a dash stands for each separator and each inner capital;
// and a name already in this form stays as it is.
TEST(Kebab, PropertiesOverTheCatalogsNames) {
  auto cat = parseCatalog(embedded::catalog());
  ASSERT_TRUE(cat.has_value());
  std::vector<std::string> names{"naïveÉtat", "ÉlanΔ_x.y"};
  for (const catalogOp& op : cat->Operations) {
    names.push_back(op.Name);
    const json::Object& schema = *op.InputSchema;
    if (auto props = schema.find("properties"); props != schema.end() && props->second.isObject()) {
      for (const auto& [name, _] : props->second.asObject()) names.push_back(name);
    }
  }
  ASSERT_GT(names.size(), 1000u);
  for (const std::string& name : names) {
    const std::string got = kebab(name);
    std::string bare, wantBare;
    int separators = 0;
    for (std::size_t i = 0; i < name.size();) {
      const unicode::Rune r = unicode::decodeAt(name, i);
      if (r.cp == '_' || r.cp == '.' || r.cp == '-') {
        ++separators;
      } else {
        separators += i != 0 && unicode::isUpper(r.cp);
        unicode::append(wantBare, unicode::toLower(r.cp));
      }
      i += r.len;
    }
    int dashes = 0;
    for (std::size_t i = 0; i < got.size();) {
      const unicode::Rune r = unicode::decodeAt(got, i);
      EXPECT_FALSE(unicode::isUpper(r.cp) || r.cp == '_' || r.cp == '.') << name << " -> " << got;
      if (r.cp == '-') {
        ++dashes;
      } else {
        unicode::append(bare, r.cp);
      }
      i += r.len;
    }
    EXPECT_EQ(bare, wantBare) << name;
    EXPECT_EQ(dashes, separators) << name << " -> " << got;
    EXPECT_EQ(kebab(got), got) << name;
  }
}

json::Object schema(std::string_view text) { return json::parse(text).value().asObject(); }

TEST(FieldsOf, SplitsFlagsFromStructuredFields) {
  auto s = schema(R"({"type": "object", "required": ["mode", 3, "projectId"], "properties": {
      "mode": {"type": "string", "description": "Stop mode", "enum": ["graceful", "immediate"], "default": "graceful"},
      "projectId": {"type": "string", "format": "uuid"},
      "url": {"type": ["null", "string"], "description": "Target"},
      "limit": {"type": "integer", "default": 50},
      "ratio": {"type": "number", "default": 0.01},
      "tags": {"type": "array", "items": {"type": "string"}},
      "steps": {"type": "array", "items": {"type": "object"}},
      "matrix": {"type": "array"},
      "options": {"type": "object"},
      "anything": {"description": "untyped"}}})");
  auto [fields, structured] = fieldsOf(s);
  EXPECT_EQ(structured, (std::vector<std::string>{"anything", "matrix", "options", "steps"}));
  ASSERT_EQ(fields.size(), 6u);
  struct Want {
    std::string name, flag, kind, usage;
  };
  const Want want[] = {
      {"limit", "limit", "integer", "(default 50)"},
      {"mode", "mode", "string", "Stop mode (one of: graceful, immediate) (default graceful) (required)"},
      {"projectId", "project-id", "string", "(required)"},
      {"ratio", "ratio", "number", "(default 0.01)"},
      {"tags", "tags", "array", "(repeat the flag or separate values with commas)"},
      {"url", "field-url", "string", "Target"},
  };
  for (std::size_t i = 0; i < fields.size(); ++i) {
    EXPECT_EQ(fields[i].name, want[i].name);
    EXPECT_EQ(fields[i].flag, want[i].flag);
    EXPECT_EQ(fields[i].kind, want[i].kind);
    EXPECT_EQ(fields[i].usage, want[i].usage);
  }
  EXPECT_EQ(fields[4].item, "string");
}

// An operation command's flags over a small schema.
struct Fixture {
  Command cmd{"op", "test"};
  std::vector<field> fields;
  flagStorage storage;
  StringReader in;

  explicit Fixture(std::string_view schemaText, std::string input = {}) : in(std::move(input)) {
    fields = fieldsOf(schema(schemaText)).fields;
    for (const auto& f : fields) registerField(cmd, f, storage);
    registerInputFlags(cmd, storage);
    cmd.run = [](Command&, const Args&) { return Error(); };
  }

  Result<json::Object> build(const Args& args) {
    if (Error err = cmd.execute(Context::background(), args)) return fail(err);
    return buildInput(cmd, fields, storage, &in);
  }
};

constexpr std::string_view kSchema = R"({"properties": {
    "name": {"type": "string"}, "note": {"type": "string"}, "count": {"type": "integer"},
    "dry": {"type": "boolean"}, "weights": {"type": "array", "items": {"type": "number"}},
    "tags": {"type": "array", "items": {"type": "string"}}}})";

TEST(BuildInput, FlagsOverrideTheDocumentAndOnlySetFlagsAreSent) {
  Fixture f(kSchema);
  auto input = f.build({"--input-json", R"({"name": "a", "note": "x", "big": 12345678901234567890})", "--name", "b",
                        "--dry=false", "--count", "0", "--tags", "a,\"b,c\"", "--tags", "d"});
  ASSERT_TRUE(input) << input.error().text();
  EXPECT_EQ(input->at("name"), json::Value("b"));
  EXPECT_EQ(input->at("note"), json::Value("x"));
  EXPECT_EQ(input->at("dry"), json::Value(false));
  EXPECT_EQ(input->at("count"), json::Value(std::int64_t{0}));
  EXPECT_EQ(input->at("tags"), json::Value(json::Array{"a", "b,c", "d"}));
  EXPECT_EQ(json::scalarString(input->at("big")), "12345678901234567890");
  EXPECT_FALSE(input->contains("weights"));
}

TEST(BuildInput, RefusesWhatIsNotOneObject) {
  for (std::string doc : {"[]", "null", "\"s\"", "{} {}", "{}}", "{"}) {
    Fixture f(kSchema);
    auto input = f.build({"--input-json", doc});
    ASSERT_FALSE(input) << doc;
    EXPECT_EQ(input.error().text(), "the input must be a JSON object") << doc;
    EXPECT_EQ(exitCode(input.error()), 2);
  }
  Fixture blank(kSchema);
  auto empty = blank.build({"--input-json", "  \n "});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(BuildInput, ReadsStdinAndFilesAndRefusesBoth) {
  Fixture fromStdin(kSchema, R"({"name": "in"})");
  EXPECT_EQ(fromStdin.build({"--input-file", "-"})->at("name"), json::Value("in"));

  Fixture both(kSchema);
  EXPECT_EQ(both.build({"--input-json", "{}", "--input-file", "x"}).error().text(),
            "use either --input-json or --input-file");

  Fixture missing(kSchema);
  auto err = missing.build({"--input-file", "/nonexistent/input.json"}).error();
  EXPECT_TRUE(err.text().starts_with("read --input-file: ")) << err.text();

  // A directory is no input, not an empty one.
  Fixture directory(kSchema);
  auto refused = directory.build({"--input-file", ::testing::TempDir()});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "read --input-file: read " + ::testing::TempDir() + ": is a directory");
  EXPECT_EQ(exitCode(refused.error()), 2);

  std::string path = ::testing::TempDir() + "/input.json";
  std::ofstream(path) << R"({"note": "file"})";
  Fixture file(kSchema);
  EXPECT_EQ(file.build({"--input-file", path})->at("note"), json::Value("file"));
  std::remove(path.c_str());
}

TEST(BuildInput, ListElementsConvertByItemKind) {
  Fixture f(kSchema);
  auto ok = f.build({"--weights", "1.5,2"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->at("weights"), json::Value(json::Array{1.5, 2.0}));

  Fixture bad(kSchema);
  auto err = bad.build({"--weights", "1,x"}).error();
  EXPECT_TRUE(err.text().starts_with("--weights: ")) << err.text();
  EXPECT_EQ(exitCode(err), 2);
}

TEST(ParseScalar, ConvertsOrRefuses) {
  EXPECT_EQ(parseScalar("boolean", "True").value(), json::Value(true));
  EXPECT_EQ(parseScalar("boolean", "0").value(), json::Value(false));
  EXPECT_FALSE(parseScalar("boolean", "yes"));
  EXPECT_EQ(parseScalar("integer", "-42").value(), json::Value(std::int64_t{-42}));
  EXPECT_FALSE(parseScalar("integer", "99999999999999999999"));
  EXPECT_FALSE(parseScalar("number", ""));
  EXPECT_EQ(parseScalar("string", "a b").value(), json::Value("a b"));
}

}  // namespace
}  // namespace ferrovane::cli
