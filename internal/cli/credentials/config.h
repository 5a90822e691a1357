// The configuration file: the server URL and the stored token (or the name of
// its keychain entry), one file per user.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/cli/exit_codes.h"
#include "internal/platform/core/error.h"
#include "internal/platform/text/text.h"

namespace ferrovane::cli {

// Exit code of a configuration file that the checks below refuse to trust:
// the general failure class, as for a file that cannot be read. The message
// names the file and the remedy ("run 'chmod 600 <path>'", or remove a file
// that belongs to another user).
inline constexpr int exitUntrustedConfig = exitFailure;

struct Config {
  std::string URL;              // "url", always written
  std::string Token;            // "token", omitted when empty
  std::string KeychainAccount;  // "keychainAccount", omitted when empty

  // Not written; describe the file the record was read from.
  std::string path;         // empty unless a file was read
  std::uint32_t mode = 0;   // type and permission bits
  std::uint32_t owner = 0;  // numeric owner
  bool ownerKnown = false;

  // None when the file may hold a token or name a keychain entry: it belongs
  // to the current user and nobody else may read or change it.
  Error checkPrivate() const;
  // None when the server URL of the file may be trusted: it belongs to the
  // current user (or root) and nobody else may change it; otherwise another
  // user could send the token to a server of their own.
  Error checkServerSource() const;

  // Whether there is a file to judge: one was read and its owner is known.
  bool checked() const;
  // Whether users other than the owner may change the file (group or others
  // may write).
  bool changeable() const;
  // The shell command that makes the file private to its owner.
  std::string fix() const;
};

// An operating-system failure on a path: "<op> <path>: <reason>".
class pathError final : public ErrorValue {
 public:
  std::string op;
  std::string path;
  int code = 0;  // errno
  std::string text() const override;
};
Error makePathError(std::string_view op, std::string_view path, int code);

// Reads the file. A missing file gives an empty record (empty `path`) and no
// error; an unreadable file the system's error; invalid JSON "invalid
// configuration file <path>: <cause>".
Result<Config> loadConfig(const std::string& path);

// Replaces the file with `cfg` (mode 0600, parent directories 0700) through a
// private temporary file in the same directory and a rename, so concurrent
// writers and readers never see a partial file. Where the system allows it
// the temporary file has no name until it is complete, so a process killed
// while writing leaves nothing behind; leftovers of earlier saves are removed.
Error saveConfig(const std::string& path, const Config& cfg);

// Removes the temporary files ("<path>.tmp-XXXXXX") that saves killed before
// their rename left behind: files of ours that no running save holds. They
// may hold a token.
void removeSaveLeftovers(const std::string& path);

// The file's bytes for `cfg`: indented JSON and a final line feed.
std::string encodeConfig(const Config& cfg);

using text::quoted;

}  // namespace ferrovane::cli
