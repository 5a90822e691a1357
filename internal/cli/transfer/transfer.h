// File transfers: uploads and report downloads, streamed between disk and
// the server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/cli/client.h"
#include "internal/platform/core/error.h"

namespace ferrovane::cli {

// Report formats; the first is the default.
inline constexpr std::string_view reportFormats[] = {"pdf", "html", "json", "csv", "junit", "markdown", "zip"};

// Where a download went.
struct saved {
  std::string Path;  // "-" for standard output
  std::int64_t Bytes = 0;
  std::string ContentType;
};

// A copy of the client whose time limit is raised to 30 minutes (a limit of
// zero or of 30 minutes or more is kept).
client transfer(const client& apiClient);

// A usage error when `name` cannot be the name of an upload.
Error uploadName(std::string_view name);
// The media type to send for `path`: the explicit one, else by extension.
std::string uploadType(std::string_view path, std::string_view explicitType);
// A safe file name from a Content-Disposition value, else the fallback.
std::string serverFileName(std::string_view contentDisposition, std::string_view fallback);

}  // namespace ferrovane::cli
