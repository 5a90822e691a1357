#include "internal/cli/pages.h"

#include <gtest/gtest.h>

namespace ferrovane::cli {
namespace {

TEST(PageURL, Links) {
  struct Case {
    const char *server, *route, *project, *run, *want;
  } const cases[] = {
      {"https://h.example", "app.project.run", "p-1", "r_2", "https://h.example/app/projects/p-1/runs/r_2"},
      {"https://h.example//", "app.project.run", "p-1", "r_2", "https://h.example/app/projects/p-1/runs/r_2"},
      {"https://h.example/base/", "app.project.run.report", "p", "r",
       "https://h.example/base/app/projects/p/runs/r/report"},
      {"https://h.example", "app.project.run", "p-1", "", ""},
      {"https://h.example", "app.project.run", "", "r", ""},
      {"https://h.example", "app.project.run", "p", "a/b", ""},
      {"https://h.example", "app.project.run", "p", "a b", ""},
      {"https://h.example", "app.project", "p", "r", ""},  // takes no runId
      {"https://h.example", "app.nowhere", "p", "r", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pageURL(c.server, c.route, c.project, c.run), c.want)
        << c.server << " " << c.route << " " << c.project << " " << c.run;
  }
  EXPECT_EQ(pageURL("https://h.example", "app.project.run", "p", std::string(201, 'r')), "");
}

}  // namespace
}  // namespace ferrovane::cli
