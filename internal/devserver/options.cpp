#include "internal/devserver/options.h"

#include <charconv>
#include <random>
#include <ranges>

#include "internal/devserver/catalog.h"

namespace ferrovane::devserver {

const char* const kUsage =
    "Usage: ferrovane-devserver [options]\n"
    "\n"
    "A local stand-in for the ferrovane platform, serving every operation of the compiled-in catalog.\n"
    "\n"
    "Options:\n"
    "  --listen HOST:PORT     address to listen on (default 127.0.0.1:8787)\n"
    "  --token TOKEN[:ROLE]   accept this API token, with a role (default owner); repeatable.\n"
    "                         TOKEN:PERMISSION,... gives it exactly these permissions\n"
    "                         (a custom role), e.g. fv_sat_ci:run.start,run.read.\n"
    "                         Tokens beginning fv_sat_ belong to a service account.\n"
    "                         Without any, a token is generated and printed.\n"
    "  --version VERSION      version reported by system.info (default: that of the ferrovane\n"
    "                         built with it, so that its version check stays quiet)\n"
    "  --commit COMMIT        commit reported by system.info (default unknown)\n"
    "  --speed FACTOR         simulated seconds of a run per real second (default 1)\n"
    "  --tls-cert FILE        serve https with this certificate (PEM)\n"
    "  --tls-key FILE         and this key (PEM)\n"
    "  --state FILE           keep objects, runs and settings in this SQLite file, each change\n"
    "                         written before its answer (default: in memory only)\n"
    "  --seed N               deterministic identifiers\n"
    "  --max-upload-bytes N   largest upload accepted (default 67108864, 64 MiB)\n"
    "  --quiet                do not log requests\n"
    "  -h, --help             show this help\n";

std::string generateToken() {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::uniform_int_distribution<std::size_t> pick(0, sizeof(alphabet) - 2);
  std::string token = "fv_pat_";
  for (int i = 0; i < 32; ++i) token += alphabet[pick(random)];
  return token;
}

namespace {

Result<std::uint64_t> parseUnsigned(std::string_view flag, std::string_view text) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size())
    return fail(errorf("{}: not a whole number: {:?}", flag, text));
  return n;
}

Result<void> parseListen(std::string_view text, ServerOptions& out) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail(errorf("--listen: want HOST:PORT, got {:?}", text));
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto port = parseUnsigned("--listen", text.substr(colon + 1));
  if (!port || *port > 65535) return fail(errorf("--listen: bad port in {:?}", text));
  out.host = host.empty() ? "127.0.0.1" : std::string(host);
  out.port = static_cast<int>(*port);
  return {};
}

// TOKEN, TOKEN:ROLE, or TOKEN:PERMISSION,... (permission names hold a dot, role names never).
Result<Token> parseToken(std::string_view text) {
  Token token;
  auto colon = text.find(':');
  token.token = text.substr(0, colon);
  std::string_view after = colon == std::string_view::npos ? std::string_view("owner") : text.substr(colon + 1);
  if (token.token.empty() || after.empty()) return fail(errorf("--token: want TOKEN[:ROLE] or TOKEN:PERMISSION,..."));
  if (after.find('.') == std::string_view::npos) {
    token.role = after;
    return token;
  }
  auto catalog = embeddedCatalog();
  if (!catalog) return fail(catalog.error());
  token.role = kCustomRole;
  for (auto name : std::views::split(after, ',')) {
    std::string permission(name.begin(), name.end());
    if (!(*catalog)->permissionRoles.contains(permission))
      return fail(errorf("--token: unknown permission {:?}", permission));
    token.permissions.insert(std::move(permission));
  }
  return token;
}

}  // namespace

Result<MainOptions> parseArgs(const std::vector<std::string>& args) {
  MainOptions opts;
  // The command line of the same build: its version check has nothing to report.
  opts.server.service.version = FERROVANE_VERSION;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string flag = args[i], value;
    bool inlineValue = false;
    if (auto eq = flag.find('='); flag.starts_with("--") && eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
      inlineValue = true;
    }
    auto next = [&]() -> Result<std::string> {
      if (inlineValue) return value;
      if (i + 1 >= args.size()) return fail(errorf("{} needs a value", flag));
      return args[++i];
    };
    if (flag == "-h" || flag == "--help") {
      opts.help = true;
      continue;
    }
    if (flag == "--quiet") {
      opts.quiet = true;
      continue;
    }
    auto v = next();
    if (flag != "--listen" && flag != "--token" && flag != "--version" && flag != "--commit" && flag != "--speed" &&
        flag != "--tls-cert" && flag != "--tls-key" && flag != "--state" && flag != "--seed" &&
        flag != "--max-upload-bytes")
      return fail(errorf("unknown option {:?}", args[i - (inlineValue ? 0 : 1)]));
    if (!v) return fail(v.error());
    if (flag == "--listen") {
      if (auto ok = parseListen(*v, opts.server); !ok) return fail(ok.error());
    } else if (flag == "--token") {
      auto token = parseToken(*v);
      if (!token) return fail(token.error());
      opts.server.service.tokens.push_back(std::move(*token));
    } else if (flag == "--version") {
      opts.server.service.version = *v;
    } else if (flag == "--commit") {
      opts.server.service.commit = *v;
    } else if (flag == "--speed") {
      double speed = 0;
      auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), speed);
      if (ec != std::errc() || end != v->data() + v->size() || !(speed > 0))
        return fail(errorf("--speed: want a positive number, got {:?}", *v));
      opts.server.service.speed = speed;
    } else if (flag == "--tls-cert") {
      opts.server.tlsCert = *v;
    } else if (flag == "--tls-key") {
      opts.server.tlsKey = *v;
    } else if (flag == "--state") {
      opts.stateFile = *v;
    } else if (flag == "--max-upload-bytes") {
      auto limit = parseUnsigned("--max-upload-bytes", *v);
      if (!limit) return fail(limit.error());
      // Kept below the largest size httplib can count to.
      if (*limit == 0 || *limit > (std::uint64_t{1} << 40))
        return fail(errorf("--max-upload-bytes: from 1 to 1099511627776"));
      opts.server.service.maxUploadBytes = static_cast<std::size_t>(*limit);
    } else if (flag == "--seed") {
      auto seed = parseUnsigned("--seed", *v);
      if (!seed) return fail(seed.error());
      opts.server.service.seed = *seed;
    }
  }
  if (opts.server.tlsCert.empty() != opts.server.tlsKey.empty())
    return fail(newError("--tls-cert and --tls-key go together"));
  return opts;
}

}  // namespace ferrovane::devserver
