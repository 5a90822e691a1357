#include "internal/platform/keychain/credential_manager.h"

// <windows.h> before <wincred.h>, which needs its types.
#include <windows.h>
#include <wincred.h>

#include <vector>

#include <fmt/format.h>

#include "internal/platform/keychain/credential_target.h"
#include "internal/platform/text/text.h"
#include "internal/platform/text/utf16.h"

namespace ferrovane::keychain {

namespace {

std::wstring wide(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }

// The system's text for `code` in one line, without its closing full stop:
// it is shown inside other messages.
std::string systemMessage(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::u16string message;
  if (length != 0 && buffer != nullptr) message.assign(buffer, buffer + length);
  if (buffer != nullptr) LocalFree(buffer);
  std::string line = text::utf8FromUtf16Lossy(message);
  for (char& c : line) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  std::string_view trimmed = text::trimRight(text::trimSpace(line), ". ");
  if (trimmed.empty()) return fmt::format("Windows error {}", code);
  return std::string(trimmed);
}

// `absentIsNotFound`: for the calls where "not found" means the entry is
// absent; a write that fails so (Wine does, for names it cannot keep) is
// only a failure.
Error lastError(DWORD code, bool absentIsNotFound = true) {
  if (code == ERROR_NOT_FOUND && absentIsNotFound) return errNotFound();
  return newError(systemMessage(code));
}

struct Names {
  std::wstring target;
  std::wstring userName;  // empty when the account is longer than Windows allows here
};

Result<Names> namesOf(std::string_view service, std::string_view account) {
  for (auto [what, name] : {std::pair{"service", service}, std::pair{"account", account}}) {
    if (name.find('\0') != std::string_view::npos) return fail(errorf("the {} name holds a NUL character", what));
    if (auto valid = text::utf16FromUtf8(name); !valid) {
      return fail(withContext(fmt::format("the {} name", what), valid.error()));
    }
  }
  Names names;
  std::string target = credentialTarget(service, account);  // ASCII only
  if (target.size() > CRED_MAX_GENERIC_TARGET_NAME_LENGTH) {
    return fail(errorf("the account name is too long for Windows Credential Manager ({} characters, at most {})",
                       target.size(), CRED_MAX_GENERIC_TARGET_NAME_LENGTH));
  }
  names.target.assign(target.begin(), target.end());
  // The user name only shows the account in Credential Manager's window; the
  // target alone finds the entry, so a longer account goes without one.
  std::u16string userName = *text::utf16FromUtf8(account);
  if (userName.size() <= CRED_MAX_USERNAME_LENGTH) names.userName = wide(userName);
  return names;
}

}  // namespace

Result<std::string> CredentialManagerKeychain::Get(std::string_view service, std::string_view account) {
  auto names = namesOf(service, account);
  if (!names) return fail(names.error());
  PCREDENTIALW credential = nullptr;
  if (!CredReadW(names->target.c_str(), CRED_TYPE_GENERIC, 0, &credential)) return fail(lastError(GetLastError()));
  std::string secret(reinterpret_cast<const char*>(credential->CredentialBlob), credential->CredentialBlobSize);
  SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
  CredFree(credential);
  return secret;
}

Error CredentialManagerKeychain::Set(std::string_view service, std::string_view account, std::string_view secret) {
  if (secret.size() > kMaxCredentialSecretBytes) {
    return errorf("the secret is {} bytes long; Windows Credential Manager keeps at most {}", secret.size(),
                  kMaxCredentialSecretBytes);
  }
  auto names = namesOf(service, account);
  if (!names) return names.error();
  std::vector<BYTE> blob(secret.begin(), secret.end());
  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = names->target.data();
  credential.UserName = names->userName.empty() ? nullptr : names->userName.data();
  credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
  credential.CredentialBlob = blob.empty() ? nullptr : blob.data();
  credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
  // An entry of the same target is replaced, secret and all.
  BOOL written = CredWriteW(&credential, 0);
  DWORD code = written ? ERROR_SUCCESS : GetLastError();
  SecureZeroMemory(blob.data(), blob.size());
  if (!written) return lastError(code, false);
  return {};
}

Error CredentialManagerKeychain::Delete(std::string_view service, std::string_view account) {
  auto names = namesOf(service, account);
  if (!names) return names.error();
  if (!CredDeleteW(names->target.c_str(), CRED_TYPE_GENERIC, 0)) return lastError(GetLastError());
  return {};
}

}  // namespace ferrovane::keychain
