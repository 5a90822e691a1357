// Writes the completion scripts of the compiled-in catalog's command tree,
// as `ferrovane completion <shell>` writes them from the tree, as C++ data
// for internal/cli/catalog/completion_scripts.h.
//   completion_scripts <version> <output.cpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "api/embedded.h"
#include "internal/cli/cli.h"
#include "internal/platform/core/context.h"
#include "internal/platform/core/io.h"
#include "tools/cpp_literal.h"

namespace {

using namespace ferrovane;

// The script the command line prints for `args`; exits on any failure.
std::string script(const std::string& version, const std::vector<std::string>& args) {
  StringWriter out, err;
  StringReader in("");
  cli::Env env;
  env.Stdin = &in;
  env.Stdout = &out;
  env.Stderr = &err;
  env.Version = version;
  env.Catalog = embedded::catalog();
  // Nothing in the environment, no configuration file: the tree alone decides.
  env.ConfigPath = "/nonexistent/ferrovane/config.json";
  const int code = cli::Run(Context::background(), args, std::move(env));
  if (code != 0 || !err.str().empty() || out.str().empty()) {
    std::fprintf(stderr, "completion_scripts: '%s %s' failed (%d): %s\n", args[0].c_str(), args[1].c_str(), code,
                 err.str().c_str());
    std::exit(1);
  }
  return out.str();
}

using tools::cppStringLiteral;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: completion_scripts <version> <output.cpp>\n");
    return 2;
  }
  const std::string version = argv[1];
  struct variant {
    const char* member;
    std::vector<std::string> args;
  };
  const variant variants[] = {
      {"bash", {"completion", "bash"}},
      {"zsh", {"completion", "zsh"}},
      {"zshWithoutDescriptions", {"completion", "zsh", "--no-descriptions"}},
      {"fish", {"completion", "fish"}},
      {"fishWithoutDescriptions", {"completion", "fish", "--no-descriptions"}},
  };
  std::string code =
      "// Written by tools/completion_scripts from the compiled-in catalog. Do not edit.\n"
      "#include \"internal/cli/catalog/completion_scripts.h\"\n\n"
      "namespace ferrovane::cli {\nnamespace {\n\n";
  for (const variant& v : variants) {
    const std::string text = script(version, v.args);
    code += fmt::format("constexpr char {}[] =\n    {};\n\n", v.member, cppStringLiteral(text));
  }
  code +=
      "constexpr cmdline::CompletionScripts scripts{\n"
      "    .bash = {bash, sizeof bash - 1},\n"
      "    .zsh = {zsh, sizeof zsh - 1},\n"
      "    .zshWithoutDescriptions = {zshWithoutDescriptions, sizeof zshWithoutDescriptions - 1},\n"
      "    .fish = {fish, sizeof fish - 1},\n"
      "    .fishWithoutDescriptions = {fishWithoutDescriptions, sizeof fishWithoutDescriptions - 1},\n"
      "};\n\n"
      "}  // namespace\n\n"
      "const cmdline::CompletionScripts& compiledCompletionScripts() { return scripts; }\n\n"
      "}  // namespace ferrovane::cli\n";
  const std::string output = argv[2];
  const std::string temporary = output + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << code;
    if (!file.flush()) {
      std::fprintf(stderr, "completion_scripts: cannot write %s\n", temporary.c_str());
      return 1;
    }
  }
  if (std::rename(temporary.c_str(), output.c_str()) != 0) {
    std::fprintf(stderr, "completion_scripts: cannot write %s\n", output.c_str());
    return 1;
  }
  return 0;
}
