#include <gtest/gtest.h>

#include <cmath>

#include "internal/platform/cmdline/flagset.h"

namespace ferrovane::cmdline {
namespace {

using namespace std::chrono_literals;

struct Values {
  std::string name;
  bool all = false;
  std::int64_t limit = 0;
  double ratio = 0;
  std::chrono::nanoseconds timeout{};
  std::vector<std::string> tags;
  FlagSet set;
  Args positional;

  Values() {
    set.addString("name", 'n', &name, "", "Name");
    set.addBool("all", 'a', &all, false, "All");
    set.addInt64("limit", 'l', &limit, 10, "Limit");
    set.addFloat64("ratio", 0, &ratio, 0, "Ratio");
    set.addDuration("timeout", 0, &timeout, 6h, "Timeout");
    set.addStringList("tags", 0, &tags, {"x"}, "Tags");
  }
  Error parse(Args args) {
    FlagSet* sets[] = {&set};
    return parseFlags(sets, args, positional);
  }
};

TEST(FlagSet, ParsesNumbersLikeStrconv) {
  const struct {
    const char* text;
    std::int64_t want;
  } ints[] = {{"0x10", 16}, {"010", 8},      {"0b11", 3},
              {"0o17", 15}, {"1_000", 1000}, {"-42", -42},
              {"+7", 7},    {"0", 0},        {"-9223372036854775808", INT64_MIN}};
  for (const auto& c : ints) {
    Values v;
    ASSERT_FALSE(v.parse({"--limit", c.text})) << c.text;
    EXPECT_EQ(v.limit, c.want) << c.text;
  }
  const struct {
    const char* text;
    double want;
  } floats[] = {{"0.25", 0.25}, {"1e3", 1000}, {"-1.5", -1.5}, {"0x1p-2", 0.25}, {"1_0.5", 10.5}, {"1e-400", 0}};
  for (const auto& c : floats) {
    Values v;
    ASSERT_FALSE(v.parse({"--ratio", c.text})) << c.text;
    EXPECT_EQ(v.ratio, c.want) << c.text;
  }
  Values v;
  ASSERT_FALSE(v.parse({"--ratio=-Inf"}));
  EXPECT_TRUE(std::isinf(v.ratio) && v.ratio < 0);
}

TEST(FlagSet, RefusesValuesWithPflagTexts) {
  const struct {
    Args args;
    const char* want;
  } cases[] = {
      {{"--limit", "abc"},
       R"(invalid argument "abc" for "-l, --limit" flag: strconv.ParseInt: parsing "abc": invalid syntax)"},
      {{"--limit", "99999999999999999999"},
       R"(invalid argument "99999999999999999999" for "-l, --limit" flag: strconv.ParseInt: parsing "99999999999999999999": value out of range)"},
      {{"-l", "9223372036854775808"},
       R"(invalid argument "9223372036854775808" for "-l, --limit" flag: strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {{"--limit=1__0"},
       R"(invalid argument "1__0" for "-l, --limit" flag: strconv.ParseInt: parsing "1__0": invalid syntax)"},
      {{"--limit="}, R"(invalid argument "" for "-l, --limit" flag: strconv.ParseInt: parsing "": invalid syntax)"},
      {{"--ratio", "x"}, R"(invalid argument "x" for "--ratio" flag: strconv.ParseFloat: parsing "x": invalid syntax)"},
      {{"--ratio", "1e400"},
       R"(invalid argument "1e400" for "--ratio" flag: strconv.ParseFloat: parsing "1e400": value out of range)"},
      {{"--all=maybe"},
       R"(invalid argument "maybe" for "-a, --all" flag: strconv.ParseBool: parsing "maybe": invalid syntax)"},
      {{"--timeout", "5"}, R"(invalid argument "5" for "--timeout" flag: time: missing unit in duration "5")"},
      {{"--tags", "a\"b"},
       R"(invalid argument "a\"b" for "--tags" flag: parse error on line 1, column 2: bare " in non-quoted-field)"},
      {{"--tags", "\"a\"b"},
       R"(invalid argument "\"a\"b" for "--tags" flag: parse error on line 1, column 3: extraneous or missing " in quoted-field)"},
      {{"--nope"}, "unknown flag: --nope"},
      {{"--nope=1"}, "unknown flag: --nope"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-ax"}, "unknown shorthand flag: 'x' in -x"},
      {{"--name"}, "flag needs an argument: --name"},
      {{"-n"}, "flag needs an argument: 'n' in -n"},
      {{"-an"}, "flag needs an argument: 'n' in -n"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& c : cases) {
    Values v;
    Error err = v.parse(c.args);
    ASSERT_TRUE(err) << c.want;
    EXPECT_EQ(err.text(), c.want);
  }
}

TEST(FlagSet, ParsingConventions) {
  Values v;
  ASSERT_FALSE(v.parse(
      {"a", "--name=x", "-l5", "b", "-al=7", "--limit", "8", "-n", "-", "--all=false", "-", "--", "--name", "z"}));
  EXPECT_EQ(v.name, "-");  // a value word may start with a dash
  EXPECT_EQ(v.limit, 8);   // the last occurrence wins
  EXPECT_FALSE(v.all);
  EXPECT_EQ(v.positional, (Args{"a", "b", "-", "--name", "z"}));
  EXPECT_TRUE(v.set.lookup("all")->changed);
  EXPECT_FALSE(v.set.lookup("ratio")->changed);

  for (const char* text : {"1", "t", "T", "TRUE", "true", "True"}) {
    Values b;
    ASSERT_FALSE(b.parse({std::string("--all=") + text}));
    EXPECT_TRUE(b.all) << text;
  }
  Values timed;
  ASSERT_FALSE(timed.parse({"--timeout=1h30m", "--ratio", "0.5"}));
  EXPECT_EQ(timed.timeout, 90min);
}

TEST(FlagSet, ListReadsEachOccurrenceAsCsvRecord) {
  const struct {
    Args args;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {"x"}},
      {{"--tags", "a,b", "--tags", "c"}, {"a", "b", "c"}},
      {{"--tags", R"(a,"b,c")", "--tags=d"}, {"a", "b,c", "d"}},
      {{"--tags", R"("say ""hi""")"}, {"say \"hi\""}},
      {{"--tags", ""}, {}},
      {{"--tags", "a,,b"}, {"a", "", "b"}},
      {{"--tags", "a\nb"}, {"a"}},
      {{"--tags", "\"open"}, {"open"}},
  };
  for (const auto& c : cases) {
    Values v;
    ASSERT_FALSE(v.parse(c.args));
    EXPECT_EQ(v.tags, c.want);
  }
}

TEST(FlagUsages, FormatsLikePflag) {
  std::string s;
  bool b = false;
  std::int64_t i = 0;
  double d = 0;
  std::chrono::nanoseconds t{};
  std::vector<std::string> l;
  FlagSet set;
  set.addString("output", 'o', &s, "ta\"ble", "Output format");
  set.addBool("yes", 'y', &b, false, "Confirm");
  set.addBool("on", 0, &b, true, "Default on");
  set.addInt64("limit", 0, &i, 0, "Most `items` to list");
  set.addInt64("page", 0, &i, 3, "Page");
  set.addFloat64("ratio", 0, &d, 0.5, "Ratio\nsecond line");
  set.addDuration("timeout", 0, &t, 6h, "Wait");
  set.addStringList("tags", 0, &l, {"a", "b c", "d,e"}, "Tags");
  set.addString("token", 0, &s, "", "Secret").hidden = true;
  set.addStringList("empty", 0, &l, {}, "Nothing");
  std::vector<const Flag*> flags;
  for (const auto& f : set.all()) flags.push_back(f.get());
  EXPECT_EQ(flagUsages(flags),
            "  -o, --output string      Output format (default \"ta\\\"ble\")\n"
            "  -y, --yes                Confirm\n"
            "      --on                 Default on (default true)\n"
            "      --limit items        Most items to list\n"
            "      --page int           Page (default 3)\n"
            "      --ratio float        Ratio\n"
            "                           second line (default 0.5)\n"
            "      --timeout duration   Wait (default 6h0m0s)\n"
            "      --tags strings       Tags (default [a,b c,\"d,e\"])\n"
            "      --empty strings      Nothing\n");
}

}  // namespace
}  // namespace ferrovane::cmdline
