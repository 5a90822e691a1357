// The server URL and the API token of every request.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "internal/cli/credentials/config.h"
#include "internal/cli/credentials/config_access.h"
#include "internal/cli/credentials/keychain.h"
#include "internal/platform/core/error.h"

namespace ferrovane::cli {

// The public service: the server when nothing else names one.
std::string_view publicServiceURL();
// The example address of a self-hosted server shown in messages.
std::string_view exampleServerURL();

struct serverCredentials {
  std::string url;    // normalised
  std::string token;  // never empty
};

// What resolution reads; app builds it for each call.
struct credentialSources {
  std::string url;         // --url, empty when not given
  std::string token;       // --token, empty when not given
  std::string configPath;  // ConfigPath of Env
  Getenv getenv;           // Getenv of Env
  // The stored token of a record: storedToken of app, which reads it at
  // most once per process. Empty: no stored token.
  std::function<Result<std::string>(const Config&)> stored;
};

// The server URL (--url, FERROVANE_URL, the configuration file, the public
// service) and the token (--token, FERROVANE_TOKEN, the stored token). A
// stored token is only sent to the server it was saved for; plain http only
// to this machine unless FERROVANE_ALLOW_HTTP=1. Errors decide the exit code.
Result<serverCredentials> credentials(const credentialSources& in);

// The first non-empty of --url (`urlFlag`), FERROVANE_URL, the record's URL
// and the public service URL, as written.
std::string serverURL(std::string_view urlFlag, const Getenv& getenv, const Config& cfg);
// True when the server URL comes from the file.
bool serverFromFile(std::string_view urlFlag, const Getenv& getenv, const Config& cfg);

std::string firstNonEmpty(std::initializer_list<std::string_view> texts);

// None when `server` is the server the record's token was saved for (a
// record without URL belongs to the public service); otherwise exit code 3.
Error sameServer(std::string_view server, const Config& cfg);

// The comparison form of a server URL: lower-case scheme and host (with
// port), escaped path; no user information, query or fragment.
std::string canonicalURL(std::string_view text);

// The trimmed URL without trailing slashes, when it is an absolute http(s)
// URL without query or fragment, and plain http only with `allowHTTP` or
// to a loopback host.
Result<std::string> normalizeURL(std::string_view text, bool allowHTTP);

// The stored token of the record: the token in the file or the keychain
// entry it names. Every call reads; storedToken of app keeps the first answer.
Result<std::string> readStoredToken(const keychainAccess& k, const Config& cfg);

}  // namespace ferrovane::cli
