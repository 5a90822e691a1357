#include "internal/cli/cli.h"

#include <algorithm>
#include <cctype>
#include <span>

#include <fmt/format.h>

#include "internal/cli/catalog/catalog.h"
#include "internal/cli/catalog/catalog_index.h"
#include "internal/cli/client.h"
#include "internal/platform/cmdline/command.h"
#include "internal/cli/errors.h"
#include "internal/cli/catalog/flags.h"
#include "internal/cli/output.h"
#include "internal/cli/gate/gate.h"
#include "internal/cli/gate/preflight.h"
#include "internal/cli/exit_codes.h"
#include "internal/platform/text/text.h"

namespace ferrovane::cli {

namespace {

std::string runStartHelp() {
  return fmt::format(
      "\nWith --wait the command follows the run to its end, prints a summary (verdict, failed thresholds, links) "
      "and exits with the verdict: {} (the run is then stopped unless --no-stop-on-interrupt). Without a terminal "
      "(CI) the costly start needs --yes (exit {} otherwise).\nWith --preflight-if-required, a start the run policy "
      "refuses for want of a passed preflight (run.preflight_required) runs that preflight first (run preflight, "
      "with the same scenario, version, test configuration and environment; costly too), waits for its result and "
      "starts the test with it; a preflight that does not pass prints its findings and exits {}, the test not "
      "started.",
      followExits(false), exitNotConfirmed, exitPreflightNotPassed);
}

constexpr std::string_view kFileUsage = "Upload this file first and pass its upload id (instead of --upload-id)";

// An operation that takes an upload id also takes --file, unless a property
// already has that flag.
bool takesFile(const std::vector<field>& fields) {
  return std::ranges::any_of(fields, [](const field& f) { return f.name == "uploadId"; }) &&
         std::ranges::none_of(fields, [](const field& f) { return f.flag == "file"; });
}

bool needsConfirmation(std::string_view effect) { return effect == "destructive" || effect == "costly"; }

std::string longHelp(const catalogIndex::texts& op, const std::vector<std::string>& structured, bool withFile) {
  std::string text(op.description);
  text += "\n\nOperation ";
  text += op.name;
  text += " (";
  text += op.effect;
  if (!op.permission.empty()) (text += ", permission ") += op.permission;
  if (!op.feature.empty()) (text += ", plan feature ") += op.feature;
  text += ").";
  if (!structured.empty()) {
    text += "\nStructured fields (";
    for (std::size_t i = 0; i < structured.size(); ++i) text += (i ? ", " : "") + structured[i];
    text += ") are passed with --input-json or --input-file.";
  }
  if (needsConfirmation(op.effect)) {
    ((text += "\nThis operation is ") += op.effect) += ": it asks for confirmation (or pass --yes).";
  }
  if (op.name == "run.start") text += runStartHelp();
  if (withFile) {
    text +=
        "\nWith --file <path> the command uploads the file first (as 'ferrovane upload <path>') and passes its "
        "upload id.";
  }
  return text;
}

}  // namespace

std::unique_ptr<Command> app::operationCommand(std::size_t index) {
  std::string_view name = cat->name(index);
  auto dot = name.find('.');
  auto operationPart = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  auto cmd = std::make_unique<Command>(kebab(operationPart), std::string(cat->summary(index)));
  // The action is known now, so the command counts as runnable before its
  // flags and long help are made.
  cmd->run = [](Command&, const Args&) -> Error { return {}; };
  cmd->buildOnDemand([this, index](Command& c) { completeOperationCommand(c, index); });
  // run start adds the wait flags, so completion builds it like any other command.
  if (name != "run.start") cmd->outlineFlags = [this, index] { return operationFlags(index); };
  return cmd;
}

std::vector<FlagOutline> app::operationFlags(std::size_t index) const {
  const auto fields = cat->fields(index).fields;
  std::vector<FlagOutline> flags;
  flags.reserve(fields.size() + 3);
  for (const auto& f : fields) flags.push_back({f.flag, 0, f.kind != "boolean", f.usage});
  if (takesFile(fields)) flags.push_back({"file", 0, true, std::string(kFileUsage)});
  flags.push_back({"input-json", 0, true, std::string(inputJSONUsage)});
  flags.push_back({"input-file", 0, true, std::string(inputFileUsage)});
  return flags;
}

void app::completeOperationCommand(Command& cmd, std::size_t index) {
  const auto op = cat->textsOf(index);
  auto [fields, structured] = cat->fields(index);
  const bool withFile = takesFile(fields);

  cmd.longText = longHelp(op, structured, withFile);
  cmd.args = noArgs();

  // State the action keeps from construction.
  struct state {
    std::vector<field> fields;
    flagStorage storage;
    std::string file;
    bool runStart = false;
    waitOptions follow;
  };
  auto st = std::make_shared<state>();
  st->fields = std::move(fields);
  for (const auto& f : st->fields) registerField(cmd, f, st->storage);
  if (withFile) {
    cmd.flags().addString("file", 0, &st->file, "", std::string(kFileUsage));
  }
  st->runStart = op.name == "run.start";
  if (st->runStart) addWaitFlags(cmd, st->follow, true);
  registerInputFlags(cmd, st->storage);

  cmd.run = [this, st, index](Command& c, const Args&) -> Error {
    // The whole record, its input schema decoded, only for the command that runs.
    const catalogOp* operation = &cat->op(index);
    auto input = buildInput(c, st->fields, st->storage, env.Stdin);
    if (!input) return input.error();
    if (Error err = checkPath(*input, *operation)) return err;
    if (input->contains("uploadId") && !st->file.empty()) return usageError("give --file or --upload-id, not both");
    if (st->runStart) {
      if (Error err = st->follow.check(c, true)) return err;
    }
    auto apiClient = client();
    if (!apiClient) return apiClient.error();
    if (needsConfirmation(operation->Effect) && !yes) {
      if (Error err = confirm(*operation)) return err;
    }
    if (!st->file.empty()) {
      auto uploadId = uploadID(c.context(), *apiClient, st->file);
      if (!uploadId) return uploadId.error();
      (*input)["uploadId"] = json::Value(*uploadId);
    }
    auto answer = st->runStart ? callStart(c.context(), *apiClient, *input, *operation)
                               : apiClient->call(c.context(), *input, *operation);
    if (!answer && st->runStart && c.context().done()) {
      return makeExitError(exitInterrupted,
                           "interrupted before the server answered run.start: see run list for a run "
                           "it may have started");
    }
    if (!answer) return answer.error();
    if (st->runStart && st->follow.preflightIfRequired && !c.context().done() &&
        preflightRequired(answer->status, answer->body, answer->retryAfter, answer->server)) {
      answer = preflightThenStart(*this, c, *apiClient, *input, *operation, st->follow);
      if (!answer) return answer.error();
    }
    if (answer->status < 200 || answer->status > 299) {
      Error err = apiError(answer->status, answer->body, answer->retryAfter, answer->server);
      const auto* failure = err.as<exitError>();
      if (answer->status == 404 && failure && failure->prob && failure->prob->Code == "resource.not_found") {
        checkServer(c.context(), &*apiClient);
      }
      return err;
    }
    // A cut answer would only fail to parse, with a message that hides why.
    if (answer->truncated) return makeExitError(exitFailure, tooLargeAnswer(operation->Name));
    // An interrupted start still ends with the stop of its run.
    if (st->runStart && (st->follow.follow || c.context().done())) {
      return startAndWait(c, *apiClient, answer->body, st->follow);
    }
    if (Error err = render(c.outStream(), answer->body, output())) return makeExitError(exitFailure, err.text());
    return {};
  };
}

Error app::confirm(const catalogOp& op) {
  if (!env.Interactive) {
    return makeExitError(exitNotConfirmed,
                         fmt::format("{} is a {} operation: pass --yes to confirm it", op.Name, op.Effect));
  }
  (void)env.Stderr->write(fmt::format("{} is a {} operation ({}). Continue? [y/N] ", op.Name, op.Effect, op.Summary));
  std::string answer;
  if (env.Stdin) {
    // One line, read byte by byte so nothing after it is consumed.
    char c = 0;
    for (;;) {
      auto n = env.Stdin->read(std::span<char>(&c, 1));
      if (!n || *n == 0) break;
      if (c == '\n') break;
      answer += c;
    }
  }
  answer = std::string(text::trimSpace(answer));
  for (char& ch : answer) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (answer == "y" || answer == "yes") return {};
  return makeExitError(exitNotConfirmed, "aborted");
}

std::vector<std::unique_ptr<Command>> app::operationCommands() {
  std::vector<std::unique_ptr<Command>> groups;
  if (!cat) return groups;
  groups.reserve(cat->domains().size());
  for (const auto& [domain, ops] : cat->domains()) {
    auto group = std::make_unique<Command>(kebab(domain), "Operations of the " + std::string(domain) + " domain");
    group->args = noArgs();
    // A group's commands are made when the group is reached.
    group->buildOnDemand([this, domain = domain, ops = ops](Command& g) {
      for (std::uint16_t index : ops) g.add(operationCommand(index));
      if (domain == "run") g.add(runWaitCommand());
      if (domain == "report") g.add(reportDownloadCommand());
    });
    groups.push_back(std::move(group));
  }
  return groups;
}

}  // namespace ferrovane::cli
