#include "internal/platform/core/files.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "internal/platform/core/random.h"
#include "internal/platform/core/system_error_windows.h"

namespace ferrovane {

namespace {

Error fileError(std::string_view op, const std::string& path, int code) {
  std::string reason = std::strerror(code);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return errorf("{} {}: {}", op, path, reason);
}

int lastErrno() { return windows::errnoFromError(::GetLastError()); }

bool isDirectory(const std::wstring& path) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  auto wide = windows::wideFromUtf8(path);
  if (!wide) return fail(fileError("open", path, EILSEQ));
  HANDLE file = ::CreateFileW(wide->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    // Windows refuses to open a folder as a file; POSIX opens it and fails
    // the read: the same message on both.
    if (code == ERROR_ACCESS_DENIED && isDirectory(*wide)) return fail(fileError("read", path, EISDIR));
    return fail(fileError("open", path, windows::errnoFromError(code)));
  }
  std::string text;
  char buffer[64 * 1024];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
      int code = lastErrno();
      ::CloseHandle(file);
      return fail(fileError("read", path, code));
    }
    if (got == 0) break;
    text.append(buffer, got);
  }
  ::CloseHandle(file);
  return text;
}

mode_t newFileMode() { return 0666; }

namespace {

// The security of a file for the current user alone: an access list that
// grants the user of the process token full access and nobody else anything,
// protected from the entries the folder passes on, the user its owner.
class OwnerOnlySecurity {
 public:
  // The errno on failure.
  int build() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return lastErrno();
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user_.resize(size);
    bool known = size > 0 && ::GetTokenInformation(token, TokenUser, user_.data(), size, &size);
    int code = known ? 0 : lastErrno();
    ::CloseHandle(token);
    if (!known) return code;
    PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid));
    auto* acl = reinterpret_cast<ACL*>(acl_.data());
    if (!::InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) ||
        !::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
        !::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorOwner(&descriptor_, sid, FALSE) ||
        !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
        !::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      return lastErrno();
    }
    attributes_ = {sizeof attributes_, &descriptor_, FALSE};
    return 0;
  }
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  std::vector<unsigned char> user_;  // TOKEN_USER, which the descriptor points into
  std::vector<unsigned char> acl_;   // DWORD-aligned by the allocator
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

// "<prefix>" and six random letters or digits.
std::optional<std::string> randomName(std::string_view prefix) {
  static constexpr std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::array<unsigned char, 6> bytes{};
  if (randomBytes(bytes)) return std::nullopt;
  std::string out(prefix);
  for (unsigned char b : bytes) out += letters[b % letters.size()];
  return out;
}

// Marks the file of `handle` for deletion when its last handle closes, or
// keeps it.
bool markForDeletion(HANDLE handle, bool remove) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = remove ? TRUE : FALSE;
  return ::SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// The name a rename by handle takes: the full path in the system's own form
// ("\??\C:\..."), which Windows and Wine both read the same way; a bare
// name, which should stay in the same folder, Wine takes from the current one.
std::optional<std::wstring> renameTarget(const std::wstring& path) {
  DWORD size = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return std::nullopt;
  std::wstring full(size, L'\0');
  size = ::GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
  if (size == 0 || size >= full.size()) return std::nullopt;
  full.resize(size);
  if (full.starts_with(L"\\\\?\\")) return L"\\??\\" + full.substr(4);
  if (full.starts_with(L"\\\\.\\")) return L"\\??\\" + full.substr(4);
  if (full.starts_with(L"\\\\")) return L"\\??\\UNC\\" + full.substr(2);
  return L"\\??\\" + full;
}

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

}  // namespace

std::optional<ReplacingFile> ReplacingFile::open(const std::string& destination, std::string_view prefix, int& code,
                                                 FileAccess access) {
  ReplacingFile f;
  f.access_ = access;
  f.destination_ = destination;
  f.prefix_ = std::string(prefix);
  // Beside the destination: the same folder, so the rename never crosses volumes.
  auto cut = destination.find_last_of("/\\:");
  std::string folderPart = cut == std::string::npos ? "" : destination.substr(0, cut + 1);
  f.folder_ = cut == std::string::npos ? "." : destination.substr(0, cut);
  OwnerOnlySecurity security;
  SECURITY_ATTRIBUTES* attributes = nullptr;
  if (access == FileAccess::ownerOnly) {
    if (int failed = security.build()) {
      code = failed;
      return std::nullopt;
    }
    attributes = security.attributes();
  }
  HANDLE handle = INVALID_HANDLE_VALUE;
  for (int attempt = 0; handle == INVALID_HANDLE_VALUE; ++attempt) {
    auto name = randomName(prefix);
    if (!name) {
      code = EIO;
      return std::nullopt;
    }
    std::string candidate = folderPart + *name;
    auto wide = windows::wideFromUtf8(candidate);
    if (!wide) {
      code = EILSEQ;
      return std::nullopt;
    }
    // Nobody else may open it (no sharing) while it is written; DELETE for
    // the rename by handle.
    handle =
        ::CreateFileW(wide->c_str(), GENERIC_WRITE | DELETE, 0, attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      f.temporary_ = std::move(candidate);
      break;
    }
    DWORD error = ::GetLastError();
    if ((error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) || attempt == 15) {
      code = windows::errnoFromError(error);
      return std::nullopt;
    }
  }
  // From now on the system removes it when its last handle closes, a killed
  // process's included, until the commit keeps it.
  if (!markForDeletion(handle, true)) {
    code = lastErrno();
    ::CloseHandle(handle);
    if (auto wide = windows::wideFromUtf8(f.temporary_)) ::DeleteFileW(wide->c_str());
    return std::nullopt;
  }
  f.unnamed_ = true;
  f.fd_ = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
  if (f.fd_ < 0) {
    code = EMFILE;
    ::CloseHandle(handle);  // marked: the file goes with it
    return std::nullopt;
  }
  return std::optional<ReplacingFile>(std::move(f));
}

ReplacingFile::ReplacingFile(ReplacingFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      unnamed_(other.unnamed_),
      access_(other.access_),
      destination_(std::move(other.destination_)),
      folder_(std::move(other.folder_)),
      prefix_(std::move(other.prefix_)),
      temporary_(std::move(other.temporary_)) {
  other.unnamed_ = true;  // nothing of its own left to remove
}

ReplacingFile::~ReplacingFile() { discard(); }

void ReplacingFile::discard() {
  if (fd_ < 0) return;
  // Marked again (the commit may have kept it): it goes with its handle.
  bool marked = markForDeletion(handleOf(fd_), true);
  ::_close(std::exchange(fd_, -1));
  if (!marked) {
    if (auto wide = windows::wideFromUtf8(temporary_)) ::DeleteFileW(wide->c_str());
  }
  unnamed_ = true;
}

std::optional<ReplacingFile::Failure> ReplacingFile::commit(mode_t) {
  auto failed = [&](std::string_view step, int code) {
    discard();
    return Failure{step, code};
  };
  HANDLE handle = handleOf(fd_);
  auto destination = windows::wideFromUtf8(destination_);
  if (!destination) return failed("rename", EILSEQ);
  auto target = renameTarget(*destination);
  if (!target) return failed("rename", lastErrno());
  if (!markForDeletion(handle, false)) return failed("link", lastErrno());
  unnamed_ = false;
  // Renamed through its handle, which no one else could open meanwhile.
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + target->size() * sizeof(wchar_t));
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->ReplaceIfExists = TRUE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(target->size() * sizeof(wchar_t));
  std::memcpy(rename->FileName, target->data(), rename->FileNameLength);
  if (!::SetFileInformationByHandle(handle, FileRenameInfo, rename, static_cast<DWORD>(buffer.size()))) {
    return failed("rename", lastErrno());
  }
  // In place now. Closing cannot fail for a handle whose writes all returned.
  ::_close(std::exchange(fd_, -1));
  temporary_.clear();
  return std::nullopt;
}

}  // namespace ferrovane
