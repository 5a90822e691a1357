#include "internal/cli/catalog/complete.h"

#include <algorithm>
#include <optional>

#include "internal/cli/catalog/catalog_index.h"
#include "internal/cli/cli.h"
#include "internal/cli/client.h"
#include "internal/cli/safe.h"
#include "internal/platform/cmdline/command.h"

namespace ferrovane::cli {
namespace {

// Takes what a completion must not print.
class discardWriter final : public Writer {
 public:
  Error write(std::string_view) override { return {}; }
};

// The index of the catalog operation whose command `cmd` is.
std::optional<std::size_t> operationIndex(const catalogIndex& cat, Command& cmd) {
  Command* group = cmd.parent();
  if (group == nullptr || group->parent() == nullptr || group->parent()->parent() != nullptr) return std::nullopt;
  const std::string groupName = group->name();
  const std::string name = cmd.name();
  for (const auto& [domain, ops] : cat.domains()) {
    if (kebab(domain) != groupName) continue;
    for (std::uint16_t index : ops) {
      std::string_view op = cat.name(index);
      if (kebab(op.substr(op.find('.') + 1)) == name) return index;
    }
  }
  return std::nullopt;
}

// The text a flag of `cmd` holds after the line was parsed; "" for none.
std::string textOf(Command& cmd, std::string_view flagName) {
  const Flag* flag = cmd.findFlag(flagName);
  if (flag == nullptr) return {};
  auto* const* text = std::get_if<std::string*>(&flag->target);
  return text != nullptr && *text != nullptr ? **text : std::string();
}

// What a person recognises an item by: its name or title; a run by its
// number, status and verdict.
std::string itemDescription(const json::Value& item) {
  for (std::string_view key : {"name", "title"}) {
    if (std::string_view text = item.stringAt(key); !text.empty()) return safeLine(text);
  }
  std::string text;
  if (const json::Value* number = item.find("number"); number != nullptr && number->isNumber()) {
    text = "#" + json::scalarString(*number);
  }
  for (std::string_view key : {"status", "verdict"}) {
    if (std::string_view word = item.stringAt(key); !word.empty()) (text += text.empty() ? "" : " ") += word;
  }
  return safeLine(text);
}

// Flags of the hand-written commands whose values an operation's input
// schema enumerates: the command ("group name"), the flag, and the
// operation and property that list its values.
struct enumeratedFlag {
  std::string_view command, flag, operation, property;
};
constexpr enumeratedFlag kEnumeratedFlags[] = {
    {"report download", "format", "report.download", "format"},
    {"report download", "table", "report.download", "table"},
    // The run gate saves its report through report.download.
    {"run start", "report-format", "report.download", "format"},
    {"run wait", "report-format", "report.download", "format"},
};

// "group name" of a command below the root's groups, else its name.
std::string commandWords(Command& cmd) {
  Command* group = cmd.parent();
  if (group == nullptr || group->parent() == nullptr) return cmd.name();
  return group->name() + " " + cmd.name();
}

// The index of the catalog operation named `name`.
std::optional<std::size_t> indexNamed(const catalogIndex& cat, std::string_view name) {
  for (std::size_t i = 0; i < cat.size(); ++i) {
    if (cat.name(i) == name) return i;
  }
  return std::nullopt;
}

// The values the input schema enumerates for `property` (for an array, for
// its items); none when it lists none, and then a file name may fit.
FlagValues enumerated(const json::Object& schema, std::string_view property, bool array) {
  FlagValues values;
  const json::Value* found = nullptr;
  if (const auto properties = schema.find("properties"); properties != schema.end() && properties->second.isObject()) {
    found = properties->second.find(property);
  }
  if (found != nullptr && array) found = found->find("items");
  const json::Value* choices = found != nullptr ? found->find("enum") : nullptr;
  if (choices == nullptr || !choices->isArray()) return values;
  for (const auto& choice : choices->asArray()) {
    if (choice.isString() || choice.isNumber()) values.candidates.push_back({json::scalarString(choice), {}});
  }
  values.noFiles = !values.candidates.empty();
  return values;
}

}  // namespace

FlagValues app::completeValue(Command& cmd, const Flag& flag, std::string_view) {
  if (&flag == cmd.root().persistentFlags().lookup("output")) {
    return {.candidates = {{"table", "aligned columns"}, {"json", "the answer as JSON"}}, .noFiles = true};
  }
  for (const auto& source : liveIdFlags) {
    if (flag.name == source.flag) return listedIds(cmd, source.listOperation);
  }
  if (!cat) return {};
  const std::string words = commandWords(cmd);
  for (const auto& known : kEnumeratedFlags) {
    if (flag.name != known.flag || words != known.command) continue;
    if (const auto index = indexNamed(*cat, known.operation)) {
      return enumerated(cat->inputSchema(*index), known.property, false);
    }
  }
  const auto index = operationIndex(*cat, cmd);
  if (!index) return {};
  const auto fields = cat->fields(*index).fields;
  const auto field = std::ranges::find_if(fields, [&](const struct field& f) { return f.flag == flag.name; });
  if (field == fields.end()) return {};
  // The schema of this one operation is decoded for its enumeration.
  return enumerated(cat->inputSchema(*index), field->name, field->kind == "array");
}

FlagValues app::listedIds(Command& cmd, std::string_view listOperation) {
  FlagValues values{.noFiles = true};
  auto list = op(listOperation);
  if (!list) return values;
  json::Object input;
  if (list->HTTP.Path.find("{projectId}") != std::string::npos) {
    std::string project = textOf(cmd, "project-id");
    if (project.empty()) return values;
    input["projectId"] = json::Value(std::move(project));
  }

  // Quiet and quick: notices of the keychain go nowhere, and the keychain
  // and the request share one time limit.
  static discardWriter quiet;
  env.Stderr = &quiet;
  const auto deadline = std::chrono::steady_clock::now() + completionTimeout;
  if (env.KeychainTimeout <= std::chrono::nanoseconds::zero() || env.KeychainTimeout > completionTimeout) {
    env.KeychainTimeout = completionTimeout;
  }
  auto apiClient = client();
  if (!apiClient) return values;
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::nanoseconds::zero()) return values;
  auto quick = std::make_shared<HttpClient>(*apiClient->http);
  quick->timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(left);
  apiClient->http = quick;
  auto answer =
      apiClient->call(ctx.withTimeout(std::chrono::duration_cast<std::chrono::nanoseconds>(left)), input, *list);
  if (!answer || answer->status < 200 || answer->status > 299 || answer->truncated) return values;
  auto page = json::parse(answer->body);
  if (!page || !page->isObject()) return values;
  const json::Value* items = page->find("items");
  if (items == nullptr || !items->isArray()) return values;
  for (const auto& item : items->asArray()) {
    if (!item.isObject()) continue;
    if (std::string_view id = item.stringAt("id"); !id.empty()) {
      values.candidates.push_back({std::string(id), itemDescription(item)});
    }
  }
  return values;
}

}  // namespace ferrovane::cli
