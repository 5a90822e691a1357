#include "internal/cli/catalog/completion_scripts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/cli/env_fixture_test.h"

namespace ferrovane::cli {
namespace {

struct shellCase {
  std::vector<std::string> args;
  std::string_view cmdline::CompletionScripts::*script;
};

const shellCase kShells[] = {
    {{"completion", "bash"}, &cmdline::CompletionScripts::bash},
    {{"completion", "zsh"}, &cmdline::CompletionScripts::zsh},
    {{"completion", "zsh", "--no-descriptions"}, &cmdline::CompletionScripts::zshWithoutDescriptions},
    {{"completion", "fish"}, &cmdline::CompletionScripts::fish},
    {{"completion", "fish", "--no-descriptions"}, &cmdline::CompletionScripts::fishWithoutDescriptions},
};

std::string label(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& word : args) out += word + " ";
  return out;
}

// The scripts the build wrote are the bytes the writer gives for the tree
// the program builds today.
TEST(CompiledCompletionScripts, AreWhatTheTreeWrites) {
  const auto& compiled = compiledCompletionScripts();
  for (const auto& shell : kShells) {
    envFixture f;
    ASSERT_EQ(f.run(shell.args), 0) << label(shell.args) << f.err.str();
    EXPECT_EQ(f.out.str(), compiled.*shell.script) << label(shell.args);
  }
}

// Given scripts are printed as they are for the compiled-in catalog, and
// left alone for any other document, whose tree may differ.
TEST(CompiledCompletionScripts, ServeOnlyTheCompiledCatalog) {
  const cmdline::CompletionScripts stale{.bash = "bash\n",
                                         .zsh = "zsh\n",
                                         .zshWithoutDescriptions = "zsh plain\n",
                                         .fish = "fish\n",
                                         .fishWithoutDescriptions = "fish plain\n"};
  for (const auto& shell : kShells) {
    envFixture compiled;
    compiled.env.CompletionScripts = &stale;
    ASSERT_EQ(compiled.run(shell.args), 0) << label(shell.args);
    EXPECT_EQ(compiled.out.str(), stale.*shell.script) << label(shell.args);
  }

  // The same bytes at another address go through the run-time reader.
  const std::string copy(embedded::catalog());
  envFixture other(copy);
  other.env.CompletionScripts = &stale;
  ASSERT_EQ(other.run({"completion", "bash"}), 0) << other.err.str();
  EXPECT_EQ(other.out.str(), compiledCompletionScripts().bash);
}

// A failed write of a stored script is the program's failure, as for a written one.
TEST(CompiledCompletionScripts, AFailedWriteFails) {
  struct failingWriter final : Writer {
    Error write(std::string_view) override { return newError("write /dev/full: no space left on device"); }
  } full;
  envFixture f;
  f.env.Stdout = &full;
  f.env.CompletionScripts = &compiledCompletionScripts();
  EXPECT_NE(f.run({"completion", "bash"}), 0);
  EXPECT_NE(f.err.str().find("no space left on device"), std::string::npos) << f.err.str();
}

}  // namespace
}  // namespace ferrovane::cli
