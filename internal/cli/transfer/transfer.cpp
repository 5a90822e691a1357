#include "internal/cli/transfer/transfer.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "internal/cli/cli.h"
#include "internal/platform/cmdline/command.h"
#include "internal/cli/errors.h"
#include "internal/cli/output.h"
#include "internal/cli/transfer/progress.h"
#include "internal/cli/safe.h"
#include "internal/cli/exit_codes.h"
#include "internal/platform/core/files.h"
#include "internal/platform/json/ordered.h"

namespace ferrovane::cli {

namespace {

constexpr auto kTransferTimeout = std::chrono::minutes(30);

constexpr std::pair<std::string_view, std::string_view> kMediaTypes[] = {
    {".csv", "text/csv"},          {".tsv", "text/tab-separated-values"},
    {".json", "application/json"}, {".har", "application/json"},
    {".yaml", "application/yaml"}, {".yml", "application/yaml"},
    {".xml", "application/xml"},   {".jmx", "application/xml"},
    {".js", "text/javascript"},    {".mjs", "text/javascript"},
    {".txt", "text/plain"},        {".curl", "text/plain"},
    {".sh", "text/plain"},
};

// The system's registry of media types by extension (mime.types files): the
// first type that lists `extension` (with its dot), or "". Read line by line
// for the one lookup an upload makes, so no table of the whole registry stays
// in memory while the file is sent.
std::string systemMediaType(std::string_view extension) {
  for (const char* file : {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/httpd/conf/mime.types"}) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream words(line);
      std::string type, listed;
      if (!(words >> type)) continue;
      while (words >> listed) {
        if ("." + listed == extension) return type;
      }
    }
  }
  return "";
}

// The last element of a path; slash and backslash both separate elements.
std::string_view baseName(std::string_view path) {
  auto cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

bool hasControl(std::string_view text) {
  // Bytes below U+0020 and DEL; C1 controls are two bytes in UTF-8 (C2 80..C2 9F).
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

std::string systemError(int err) { return std::strerror(err); }

// An open file descriptor, closed when dropped.
struct fileHandle {
  int fd = -1;
  explicit fileHandle(int f) : fd(f) {}
  fileHandle(const fileHandle&) = delete;
  fileHandle& operator=(const fileHandle&) = delete;
  ~fileHandle() {
    if (fd >= 0) ::close(fd);
  }
};

// The file being uploaded, of the size declared to the server. A read
// failure, or an end before that size (the file shrank meanwhile), ends the
// upload with an error naming the file; it is kept in `failure` so that no
// answer of the server can hide it.
class uploadBody final : public Reader {
 public:
  uploadBody(int fd, std::string_view path, std::int64_t size, transferProgress& progress)
      : file_(fd), path_(path), size_(size), progress_(progress) {}

  Result<std::size_t> read(std::span<char> buffer) override {
    auto n = file_.read(buffer);
    if (!n) {
      failure = errorf("read {}: {}", path_, n.error().text());
      return fail(failure);
    }
    if (*n == 0 && done_ < size_) {
      failure =
          errorf("read {}: the file ended after {} of its {} bytes: it changed during the upload", path_, done_, size_);
      return fail(failure);
    }
    done_ += static_cast<std::int64_t>(*n);
    progress_.add(static_cast<std::int64_t>(*n));
    return *n;
  }

  Error failure;

 private:
  FdReader file_;
  std::string path_;
  std::int64_t size_;
  std::int64_t done_ = 0;
  transferProgress& progress_;
};

// Copies the whole answer body to `out`; returns the bytes copied. An answer
// that breaks off is unreadable (11); a failed write is our own failure (1),
// told with `where` in front.
Result<std::int64_t> copyBody(Reader& body, Writer& out, std::string_view where, transferProgress& progress) {
  auto writeFailed = [&](const Error& err) {
    return fail(makeExitError(exitFailure, where.empty() ? err.text() : fmt::format("{}: {}", where, err.text())));
  };
  if (auto* streamed = dynamic_cast<StreamedBody*>(&body)) {
    // Counts what reaches `out`, so the progress line moves on this path too.
    class countingWriter final : public Writer {
     public:
      countingWriter(Writer& out, transferProgress& progress) : out_(out), progress_(progress) {}
      Error write(std::string_view bytes) override {
        Error err = out_.write(bytes);
        if (!err) progress_.add(static_cast<std::int64_t>(bytes.size()));
        return err;
      }

     private:
      Writer& out_;
      transferProgress& progress_;
    } counted(out, progress);
    Error outFailure;
    auto n = streamed->writeTo(counted, outFailure);
    if (outFailure) return writeFailed(outFailure);
    if (!n) return fail(makeExitError(exitUnreachable, "read response: " + n.error().text()));
    return *n;
  }
  std::int64_t total = 0;
  // As large as what the HTTP client receives at a time, so that each piece
  // goes straight from the connection to this buffer.
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    auto n = body.read(buffer);
    if (!n) return fail(makeExitError(exitUnreachable, "read response: " + n.error().text()));
    if (*n == 0) return total;
    if (Error err = out.write(std::string_view(buffer.data(), *n))) return writeFailed(err);
    total += static_cast<std::int64_t>(*n);
    progress.add(static_cast<std::int64_t>(*n));
  }
}

// The failure of a transfer whose context was cancelled is an interrupt, not
// a fault of the server: told as the run gate tells it ("Interrupted", exit
// 130), after the progress line is wiped. Its text, for callers that mention
// it in a sentence, is "interrupted". Any other failure is returned as it is.
Error unlessInterrupted(const Context& c, Writer& errors, transferProgress* progress, Error failure) {
  if (!c.done() || !c.err().is(errCanceled())) return failure;
  if (progress) progress->finish();
  (void)errors.write("Interrupted\n");
  auto interrupted = std::make_shared<exitError>();
  interrupted->code = exitInterrupted;
  interrupted->msg = "interrupted";
  interrupted->quiet = true;
  return Error(std::move(interrupted));
}

// The size the answer announces, or -1 (unknown) for progress.
std::int64_t announcedSize(const HttpResponse& response) {
  const auto length = http::contentLength(response);
  return length && *length <= static_cast<std::size_t>(INT64_MAX) ? static_cast<std::int64_t>(*length) : -1;
}

}  // namespace

client transfer(const cli::client& apiClient) {
  client copy = apiClient;
  if (apiClient.http && apiClient.http->timeout > std::chrono::nanoseconds::zero() &&
      apiClient.http->timeout < kTransferTimeout) {
    auto http = std::make_shared<HttpClient>(*apiClient.http);
    http->timeout = kTransferTimeout;
    copy.http = std::move(http);
  }
  return copy;
}

Error uploadName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.find_first_of("/\\") != std::string_view::npos || hasControl(name)) {
    return usageError("--filename: {} is not a valid file name (1 to 255 characters, no / nor \\)",
                      doubleQuoted(safeLine(name)));
  }
  return {};
}

std::string uploadType(std::string_view path, std::string_view explicitType) {
  if (!explicitType.empty()) return std::string(explicitType);
  std::string_view name = baseName(path);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string extension(name.substr(dot));
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto [ext, type] : kMediaTypes) {
    if (ext == extension) return std::string(type);
  }
  if (std::string type = systemMediaType(extension); !type.empty()) return type;
  return "application/octet-stream";
}

std::string serverFileName(std::string_view contentDisposition, std::string_view fallback) {
  std::string name = contentDispositionFilename(contentDisposition);
  std::replace(name.begin(), name.end(), '\\', '/');
  std::string_view last = baseName(name);
  if (last.empty() || last == "." || last == ".." || last.starts_with('.') || hasControl(last) ||
      last.find(':') != std::string_view::npos || last.size() > NAME_MAX) {
    return std::string(fallback);
  }
  return std::string(last);
}

Result<std::string> app::upload(const Context& c, const cli::client& apiClient, const std::string& path,
                                std::string_view name, std::string_view mediaType) {
  auto operation = op("upload.create");
  if (!operation) return fail(operation.error());
  // Without blocking: opening a named pipe would otherwise wait for a writer.
  // The kind is judged on the opened file itself.
  fileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.fd < 0) return fail(usageError("cannot read {}: {}", path, systemError(errno)));
  struct stat info {};
  if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) return fail(usageError("{} is not a file", path));
  ::fcntl(file.fd, F_SETFL, ::fcntl(file.fd, F_GETFL) & ~O_NONBLOCK);

  std::string fileName = name.empty() ? std::string(baseName(path)) : std::string(name);
  if (Error err = uploadName(fileName)) return fail(err);

  std::string target = apiClient.baseURL + operation->HTTP.Path + "?filename=" + escapeQuery(fileName);
  cli::client sender = transfer(apiClient);
  // Wiped before anything else is printed: an error, the answer, the upload line.
  transferProgress progress(env.StderrTerminal ? env.Stderr : nullptr, env.Now, env.StderrColumns, "Uploading",
                            static_cast<std::int64_t>(info.st_size));
  uploadBody body(file.fd, path, static_cast<std::int64_t>(info.st_size), progress);
  auto localFailure = [&] { return fail(makeExitError(exitFailure, body.failure.text())); };
  auto response = sender.open(c, operation->HTTP.Method, target, &body, uploadType(path, mediaType),
                              static_cast<std::int64_t>(info.st_size));
  if (body.failure) return localFailure();
  if (!response) return fail(unlessInterrupted(c, *env.Stderr, &progress, response.error()));
  if (response->status < 200 || response->status > 299) return fail(failed(*response, apiClient.baseURL));
  auto answer = readAll(*response->body, maxAnswerBytes + 1);
  if (body.failure) return localFailure();
  if (!answer) {
    return fail(unlessInterrupted(c, *env.Stderr, &progress,
                                  makeExitError(exitUnreachable, "read response: " + answer.error().text())));
  }
  if (answer->size() > maxAnswerBytes) return fail(makeExitError(exitFailure, tooLargeAnswer(operation->Name)));
  return std::move(*answer);
}

Result<std::string> app::uploadID(const Context& c, const cli::client& apiClient, const std::string& path) {
  auto answer = upload(c, apiClient, path, "", "");
  if (!answer) return fail(answer.error());
  auto doc = json::parse(*answer);
  const json::Value* id = doc && doc->isObject() ? doc->find("id") : nullptr;
  if (!id || !id->isString() || id->asString().empty()) {
    return fail(makeExitError(exitFailure, "upload.create: unexpected answer"));
  }
  (void)env.Stderr->write(fmt::format("Uploaded {} (upload {})\n", safeLine(baseName(path)), safeLine(id->asString())));
  return id->asString();
}

std::unique_ptr<Command> app::uploadCommand() {
  auto cmd = std::make_unique<Command>(
      "upload <file>", "Upload a file and print its upload id (for scenario import, dataset create...)",
      "Uploads a file (upload.create) and prints the upload: pass its id once, within 24 hours, to the command "
      "that reads the file, e.g. 'ferrovane scenario import --upload-id <id>' or 'ferrovane dataset create "
      "--upload-id <id>' (or give those commands --file <path>, which uploads first). Only you can use the upload, "
      "once. The server limits the size (an answer upload.too_large gives maxBytes). -o json prints the upload as "
      "JSON. Needs the permission upload.create.");
  cmd->args = exactArgs(1);
  struct options {
    std::string filename;
    std::string contentType;
  };
  auto opts = std::make_shared<options>();
  cmd->flags().addString("filename", 0, &opts->filename, "",
                         "File name the platform keeps (default: the name of the file)");
  cmd->flags().addString("content-type", 0, &opts->contentType, "",
                         "Media type of the file (default: from its extension, e.g. text/csv)");
  cmd->run = [this, opts](Command& c, const Args& args) -> Error {
    if (!opts->filename.empty()) {
      if (Error err = uploadName(opts->filename)) return err;
    }
    auto apiClient = client();
    if (!apiClient) return apiClient.error();
    auto answer = upload(c.context(), *apiClient, args[0], opts->filename, opts->contentType);
    if (!answer) return answer.error();
    if (Error err = render(c.outStream(), *answer, output())) return makeExitError(exitFailure, err.text());
    return {};
  };
  return cmd;
}

Result<saved> app::downloadReportTable(const Context& c, const cli::client& apiClient, std::string_view projectId,
                                       std::string_view reportId, std::string_view format, std::string_view table,
                                       std::string_view destination) {
  auto operation = op("report.download");
  if (!operation) return fail(operation.error());
  json::Object input{
      {"projectId", std::string(projectId)}, {"reportId", std::string(reportId)}, {"format", std::string(format)}};
  if (Error err = checkPath(input, *operation)) return fail(err);

  std::string path = operation->HTTP.Path;
  for (const auto& [name, value] : input) {
    std::string placeholder = "{" + name + "}";
    for (auto at = path.find(placeholder); at != std::string::npos; at = path.find(placeholder)) {
      path.replace(at, placeholder.size(), escapePathSegment(value.asString()));
    }
  }
  std::string target = apiClient.baseURL + path + "?format=" + escapeQuery(format);
  if (!table.empty()) target += "&table=" + escapeQuery(table);

  cli::client receiver = transfer(apiClient);
  auto response = receiver.open(c, "GET", target, nullptr, "", -1);
  if (!response) return fail(unlessInterrupted(c, *env.Stderr, nullptr, response.error()));
  if (response->status != 200) return fail(failed(*response, apiClient.baseURL));

  saved result;
  result.ContentType = std::string(response->header("Content-Type"));
  result.Path = std::string(destination);
  // Not over a report written to standard output, which may be this very terminal.
  transferProgress progress(env.StderrTerminal && destination != "-" ? env.Stderr : nullptr, env.Now,
                            env.StderrColumns, "Downloading", announcedSize(*response));
  if (destination == "-") {
    auto copied = copyBody(*response->body, *env.Stdout, "", progress);
    if (!copied) return fail(unlessInterrupted(c, *env.Stderr, &progress, copied.error()));
    result.Bytes = *copied;
    return result;
  }

  if (destination.empty()) {
    std::string fallback = fmt::format("report-{}.{}", reportId, format);
    result.Path = serverFileName(response->header("Content-Disposition"), fallback);
    struct stat existing {};
    bool taken = ::lstat(result.Path.c_str(), &existing) == 0;
    if (!taken && errno == ENAMETOOLONG) {
      // Longer than this file system allows: as unusable as any other bad name.
      result.Path = fallback;
      taken = ::lstat(result.Path.c_str(), &existing) == 0;
    }
    if (taken) {
      return fail(usageError("{} already exists: choose the destination with --file", safeLine(result.Path)));
    }
  }

  // Through a private temporary file beside the destination, so the
  // destination never holds a partial report. Every failure here is our own
  // (exit 1), except an answer that breaks off.
  std::string directory = ".";
  if (auto cut = result.Path.rfind('/'); cut != std::string::npos)
    directory = cut == 0 ? "/" : result.Path.substr(0, cut);
  int code = 0;
  auto file = ReplacingFile::open(result.Path, ".ferrovane-download-", code);
  if (!file) {
    return fail(
        makeExitError(exitFailure, fmt::format("create a temporary file in {}: {}", directory, systemError(code))));
  }
  FdWriter out(file->fd());
  auto copied = copyBody(*response->body, out, "save " + result.Path, progress);
  // The temporary file goes with `file`: nothing partial is left.
  if (!copied) return fail(unlessInterrupted(c, *env.Stderr, &progress, copied.error()));
  // Readable as any new file of the user's once complete.
  if (auto failure = file->commit(newFileMode())) {
    std::string what = failure->step == "rename" ? fmt::format("rename {} to {}", file->temporary(), result.Path)
                                                 : fmt::format("{} {}", failure->step, file->temporary());
    return fail(makeExitError(exitFailure, fmt::format("{}: {}", what, systemError(failure->code))));
  }
  result.Bytes = *copied;
  return result;
}

Result<saved> app::downloadReport(const Context& c, const cli::client& apiClient, std::string_view projectId,
                                  std::string_view reportId, std::string_view format, std::string_view destination) {
  return downloadReportTable(c, apiClient, projectId, reportId, format, "", destination);
}

std::unique_ptr<Command> app::reportDownloadCommand() {
  auto cmd = std::make_unique<Command>(
      "download", "Download a report as a file (PDF, HTML, JSON, CSV, JUnit XML, Markdown or ZIP)",
      "Saves a report (report.download) to --file, by default under the name the server gives in the current "
      "directory; --file - writes it to standard output. --format csv takes --table. Prints where the file went "
      "(-o json: path, bytes, contentType). Generate the report first with 'ferrovane report generate', or "
      "'ferrovane run wait --report-file'. Needs the permission report.read.");
  cmd->args = noArgs();
  struct options {
    std::string projectId, reportId, format, table, file;
  };
  auto opts = std::make_shared<options>();
  std::string formats;
  for (auto f : reportFormats) formats += (formats.empty() ? "" : ", ") + std::string(f);
  cmd->flags().addString("project-id", 0, &opts->projectId, "", "Project id (required)");
  cmd->flags().addString("report-id", 0, &opts->reportId, "", "Report id (required; see report list)");
  cmd->flags().addString("format", 0, &opts->format, "pdf", "Format: " + formats);
  cmd->flags().addString("table", 0, &opts->table, "",
                         "Table of the csv format: endpoints (default), timeseries, checks, thresholds, transactions");
  cmd->flags().addString("file", 0, &opts->file, "",
                         "Where to save the file ('-' = standard output; default: the server's file name)");
  cmd->run = [this, opts, formats](Command& c, const Args&) -> Error {
    if (opts->projectId.empty() || opts->reportId.empty()) {
      return usageError("missing required input: --project-id, --report-id");
    }
    if (std::ranges::find(reportFormats, opts->format) == std::end(reportFormats)) {
      return usageError("--format must be one of: {}", formats);
    }
    if (!opts->table.empty() && opts->format != "csv") return usageError("--table needs --format csv");
    auto apiClient = client();
    if (!apiClient) return apiClient.error();
    auto result = downloadReportTable(c.context(), *apiClient, opts->projectId, opts->reportId, opts->format,
                                      opts->table, opts->file);
    if (!result) return result.error();
    if (opts->file == "-") return {};
    std::string text;
    if (output() == outputFormat::json) {
      json::OrderedObject doc;
      doc.text("path", result->Path);
      doc.add("bytes", std::to_string(result->Bytes));
      if (!result->ContentType.empty()) doc.text("contentType", result->ContentType);
      text = jsonSafe(doc.str()) + "\n";
    } else {
      text = fmt::format("Saved {} ({} bytes)\n", safeLine(result->Path), result->Bytes);
    }
    if (Error err = c.outStream().write(text)) return makeExitError(exitFailure, err.text());
    return {};
  };
  return cmd;
}

}  // namespace ferrovane::cli
