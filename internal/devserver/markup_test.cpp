#include "internal/devserver/markup.h"

#include <gtest/gtest.h>

namespace ferrovane::devserver {
namespace {

TEST(MarkupEscape, LeavesNoMarkupAndKeepsTheRest) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {"plain text, ünïcode", "plain text, ünïcode"},
      {R"(<script>alert("x")</script>)", "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;"},
      {"it's & <b>", "it&#39;s &amp; &lt;b&gt;"},
      {"&amp;", "&amp;amp;"},  // escaped once more, never taken for a reference
  };
  for (const auto& c : cases) EXPECT_EQ(markupEscape(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace ferrovane::devserver
