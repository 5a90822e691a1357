#include "internal/cli/transfer/transfer.h"

#include <httplib.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "api/embedded.h"
#include "internal/cli/cli.h"
#include "internal/cli/env_fixture_test.h"
#include "internal/cli/errors.h"
#include "internal/cli/fakes_test.h"
#include "internal/platform/core/files.h"

namespace ferrovane::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(UploadName, RefusesWhatCannotBeAFileName) {
  EXPECT_FALSE(uploadName("data set.csv"));
  EXPECT_FALSE(uploadName(std::string(255, 'a')));
  for (std::string bad : {std::string(), std::string(256, 'a'), std::string("a/b"), std::string("a\\b"),
                          std::string("a\tb"), std::string("a\xC2\x85")}) {
    Error err = uploadName(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(exitCode(err), 2);
    EXPECT_THAT(err.text(), HasSubstr("is not a valid file name (1 to 255 characters, no / nor \\)"));
  }
}

TEST(UploadType, ByExtensionThenRegistryThenDefault) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"dir/USERS.CSV", "text/csv"},
      {"a.har", "application/json"},
      {"C:\\x\\script.JS", "text/javascript"},
      {"Makefile", "application/octet-stream"},
      {"dir.d/noext", "application/octet-stream"},
  };
  for (auto [path, want] : cases) EXPECT_EQ(uploadType(path, ""), want) << path;
  EXPECT_EQ(uploadType("a.csv", "not a type"), "not a type");
}

TEST(UploadType, AsksTheSystemRegistryForTheWholeExtension) {
  std::ifstream registry("/etc/mime.types");
  std::string text((std::istreambuf_iterator<char>(registry)), std::istreambuf_iterator<char>());
  if (text.find("application/pdf\t") == std::string::npos) GTEST_SKIP() << "no system registry listing pdf";
  EXPECT_EQ(uploadType("dir/Report.PDF", ""), "application/pdf");
  // Parts of a listed extension are no extension of their own.
  for (std::string_view path : {"a.df", "a.pd", "a.pdfx"}) {
    EXPECT_EQ(uploadType(path, ""), "application/octet-stream") << path;
  }
}

TEST(ServerFileName, KeepsOnlyASafeLastElement) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"attachment; filename=run-12.pdf", "run-12.pdf"},
      {"attachment; filename=\"../../etc/passwd\"", "passwd"},
      {"attachment; filename=\"a\\\\b\\\\c.pdf\"", "c.pdf"},
      {"attachment; filename=.bashrc", "fallback.pdf"},
      {"attachment; filename=\"c:report.pdf\"", "fallback.pdf"},
      {"attachment; filename=\"..\"", "fallback.pdf"},
      {"attachment", "fallback.pdf"},
      {"", "fallback.pdf"},
  };
  for (auto [header, want] : cases) EXPECT_EQ(serverFileName(header, "fallback.pdf"), want) << header;

  // Longer than a file name may be: unusable like the names above.
  std::string longest(255, 'a'), tooLong(256, 'a');
  EXPECT_EQ(serverFileName("attachment; filename=" + longest, "fallback.pdf"), longest);
  EXPECT_EQ(serverFileName("attachment; filename=" + tooLong, "fallback.pdf"), "fallback.pdf");
}

TEST(Transfer, RaisesShortLimitsToThirtyMinutes) {
  using namespace std::chrono;
  auto withTimeout = [](nanoseconds t) {
    auto http = std::make_shared<HttpClient>();
    http->timeout = t;
    return transfer(newClient("https://x", "t", http, "v1")).http->timeout;
  };
  EXPECT_EQ(withTimeout(seconds(90)), minutes(30));
  EXPECT_EQ(withTimeout(nanoseconds::zero()), nanoseconds::zero());
  EXPECT_EQ(withTimeout(hours(1)), hours(1));
}

constexpr std::string_view kProject = "6f1c1c1e-1111-4111-8111-111111111111";
constexpr std::string_view kReport = "6f1c1c1e-2222-4222-8222-222222222222";

// A server with just the two transfer operations.
struct TransferServer {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::string uploadedBody, uploadedType, uploadedQuery, downloadQuery, downloadAccepts;
  std::string disposition = "attachment; filename=run-12.pdf";
  std::string report = "%PDF-report", encoding;
  int downloadStatus = 200;

  TransferServer() {
    server.Post("/api/v1/uploads", [this](const httplib::Request& req, httplib::Response& res) {
      uploadedBody = req.body;
      uploadedType = req.get_header_value("Content-Type");
      uploadedQuery = req.get_param_value("filename");
      res.status = 201;
      res.set_content(R"({"id": "up-1", "filename": "x"})", "application/json");
    });
    server.Get(R"(/api/v1/projects/([^/]+)/reports/([^/]+)/download)",
               [this](const httplib::Request& req, httplib::Response& res) {
                 downloadQuery = req.get_param_value("format") + "|" + req.get_param_value("table");
                 downloadAccepts = req.get_header_value("Accept-Encoding");
                 res.status = downloadStatus;
                 if (!disposition.empty()) res.set_header("Content-Disposition", disposition);
                 if (!encoding.empty()) res.set_header("Content-Encoding", encoding);
                 res.set_content(report, "application/pdf");
               });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TransferServer() {
    server.stop();
    thread.join();
  }
};

struct Harness : envFixture {
  explicit Harness(int port) { useServer("http://127.0.0.1:" + std::to_string(port)); }
};

// A fresh directory that is the current directory while the test runs.
struct InTempDir {
  fs::path previous = fs::current_path();
  fs::path dir;
  InTempDir() {
    dir = fs::temp_directory_path() / ("ferrovane-transfer-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::current_path(dir);
  }
  ~InTempDir() {
    fs::current_path(previous);
    fs::remove_all(dir);
  }
  static std::vector<std::string> entries() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(".")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST(UploadCommand, StreamsTheFileAndPrintsTheAnswer) {
  TransferServer server;
  InTempDir tmp;
  std::ofstream("my data.CSV") << "a,b\n1,2\n";
  Harness h(server.port);
  EXPECT_EQ(h.run({"upload", "my data.CSV", "-o", "json"}), 0) << h.err.str();
  EXPECT_EQ(server.uploadedBody, "a,b\n1,2\n");
  EXPECT_EQ(server.uploadedType, "text/csv");
  EXPECT_EQ(server.uploadedQuery, "my data.CSV");
  EXPECT_THAT(h.out.str(), HasSubstr("\"id\": \"up-1\""));

  Harness dir(server.port);
  EXPECT_EQ(dir.run({"upload", "."}), 2);
  EXPECT_EQ(dir.err.str(), "Error: . is not a file\n");

  Harness badName(server.port);
  EXPECT_EQ(badName.run({"upload", "my data.CSV", "--filename", "a/b"}), 2);
}

// --file of an operation with an upload id uploads first; it replaces the
// upload id, so both together are refused before any request.
TEST(OperationFile, UploadsFirstAndExcludesAnUploadId) {
  const std::string project = "6f1c1c1e-1111-4111-8111-111111111111";
  const std::string given = "6f1c1c1e-5555-4555-8555-555555555555";
  const std::string uploaded = "6f1c1c1e-6666-4666-8666-666666666666";
  const std::string importPath = "POST /api/v1/projects/" + project + "/scenarios/import";
  const std::string both = "Error: give --file or --upload-id, not both\n";
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    int code;
    std::string err;
    std::vector<std::string> requests;
  };
  const Case cases[] = {
      {"--file",
       {"--file", "script.js"},
       0,
       "Uploaded script.js (upload " + uploaded + ")\n",
       {"POST /api/v1/uploads?filename=script.js export default function () {}\n",
        importPath + R"( {"format":"k6","uploadId":")" + uploaded + R"("})"}},
      {"--upload-id",
       {"--upload-id", given},
       0,
       "",
       {importPath + R"( {"format":"k6","uploadId":")" + given + R"("})"}},
      {"--file and --upload-id", {"--file", "script.js", "--upload-id", given}, 2, both, {}},
      {"--upload-id before --file", {"--upload-id", given, "--file", "script.js"}, 2, both, {}},
      {"--file and an upload id in --input-json",
       {"--file", "script.js", "--input-json", R"({"uploadId": ")" + given + R"("})"},
       2,
       both,
       {}},
      // Refused before the file is looked at.
      {"a missing --file and --upload-id", {"--file", "missing.js", "--upload-id", given}, 2, both, {}},
  };
  InTempDir tmp;
  std::ofstream("script.js") << "export default function () {}\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(1);
    h.useServer("https://fv.example.com");
    auto server = std::make_shared<fakes::scripted>();
    server->on("POST /api/v1/uploads", {{201, R"({"id": ")" + uploaded + R"(", "filename": "script.js"})"}});
    server->on(importPath, {{200, R"({"id": "s-1"})"}});
    h.env.HTTPClient = fakes::clientOf(server);
    std::vector<std::string> args{"scenario", "import", "--project-id", project, "--format", "k6", "-o", "json"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(h.run(args), c.code);
    EXPECT_EQ(h.err.str(), c.err);
    EXPECT_EQ(server->requests, c.requests);
  }
}

TEST(ReportDownload, SavesUnderTheServerNameThroughATemporaryFile) {
  TransferServer server;
  InTempDir tmp;
  auto args = [&](std::vector<std::string> extra) {
    std::vector<std::string> all{"report",      "download",          "--project-id", std::string(kProject),
                                 "--report-id", std::string(kReport)};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };

  Harness first(server.port);
  EXPECT_EQ(first.run(args({})), 0) << first.err.str();
  EXPECT_EQ(first.out.str(), "Saved run-12.pdf (11 bytes)\n");
  EXPECT_EQ(InTempDir::entries(), std::vector<std::string>{"run-12.pdf"});
  struct stat info {};
  ASSERT_EQ(::stat("run-12.pdf", &info), 0);
  EXPECT_EQ(info.st_mode & 0777, newFileMode());

  // The server's name is taken now: refused, the file untouched.
  std::ofstream("run-12.pdf") << "mine";
  Harness taken(server.port);
  EXPECT_EQ(taken.run(args({})), 2);
  EXPECT_EQ(taken.err.str(), "Error: run-12.pdf already exists: choose the destination with --file\n");
  std::ifstream kept("run-12.pdf");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "mine");

  // An explicit destination replaces it.
  Harness replace(server.port);
  EXPECT_EQ(replace.run(args({"--file", "run-12.pdf", "-o", "json", "--format", "csv", "--table", "checks"})), 0);
  EXPECT_EQ(replace.out.str(),
            "{\n  \"path\": \"run-12.pdf\",\n  \"bytes\": 11,\n  \"contentType\": \"application/pdf\"\n}\n");
  EXPECT_EQ(server.downloadQuery, "csv|checks");

  Harness toStdout(server.port);
  EXPECT_EQ(toStdout.run(args({"--file", "-", "-o", "json"})), 0);
  EXPECT_EQ(toStdout.out.str(), "%PDF-report");

  server.disposition = "attachment; filename=\".hidden\"";
  fs::remove("run-12.pdf");
  Harness fallback(server.port);
  EXPECT_EQ(fallback.run(args({})), 0);
  EXPECT_EQ(InTempDir::entries(), std::vector<std::string>{"report-" + std::string(kReport) + ".pdf"});
}

// The saved file is the server's file: a report served gzip-encoded is kept
// as served, and `bytes` is its size.
TEST(ReportDownload, SavesTheBytesAsServed) {
  TransferServer server;
  InTempDir tmp;
  static constexpr char kGzip[] =
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x53\x0d\x70\x71\xd3\x2d\x4a\x2d\xc8\x2f\x2a\x51\x50\xc5"
      "\xce\x06\x00\x6f\xe9\xf4\x36\x23\x00\x00\x00";
  server.report = std::string(kGzip, sizeof kGzip - 1);
  server.encoding = "gzip";
  Harness h(server.port);
  EXPECT_EQ(h.run({"report", "download", "--project-id", std::string(kProject), "--report-id", std::string(kReport),
                   "--file", "r.pdf.gz", "-o", "json"}),
            0)
      << h.err.str();
  EXPECT_EQ(h.out.str(), "{\n  \"path\": \"r.pdf.gz\",\n  \"bytes\": 35,\n  \"contentType\": \"application/pdf\"\n}\n");
  std::ifstream saved("r.pdf.gz", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), server.report);
  EXPECT_EQ(server.downloadAccepts, "identity");
}

// The file changes between the size declared to the server and the end of
// its reading: a shorter file ends the upload at once as a local read
// failure, a longer one sends no more than declared.
TEST(UploadCommand, AFileThatChangesDuringTheUpload) {
  InTempDir tmp;
  constexpr off_t kSize = 64 << 20;  // more than the connection buffers before the server reads
  const std::string file = (tmp.dir / "big.bin").string();
  struct Case {
    std::string name;
    off_t changedTo;
    int code;
  } cases[] = {{"shrinks", 1000, 1}, {"grows", kSize + (1 << 20), 0}};
  for (const auto& c : cases) {
    { std::ofstream create(file); }
    ASSERT_EQ(::truncate(file.c_str(), kSize), 0);  // sparse: no disk used
    std::atomic<std::int64_t> received{-1};
    httplib::Server server;
    server.Post("/api/v1/uploads",
                [&](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& content) {
                  (void)::truncate(file.c_str(), c.changedTo);
                  std::int64_t got = 0;
                  content([&](const char*, size_t n) {
                    got += static_cast<std::int64_t>(n);
                    return true;
                  });
                  received = got;
                  res.status = 201;
                  res.set_content(R"({"id": "up-1"})", "application/json");
                });
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    Harness h(port);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(h.run({"upload", file}), c.code) << c.name << ": " << h.err.str();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << c.name;
    if (c.code == 0) {
      EXPECT_THAT(h.out.str(), HasSubstr("up-1")) << c.name;
      EXPECT_EQ(received, kSize) << c.name;
    } else {
      EXPECT_THAT(h.err.str(), ::testing::StartsWith("Error: read " + file + ": the file ended after ")) << c.name;
      EXPECT_THAT(h.err.str(), ::testing::EndsWith(" of its 67108864 bytes: it changed during the upload\n")) << c.name;
      EXPECT_EQ(h.out.str(), "") << c.name;
    }
    server.stop();
    thread.join();
  }
}

TEST(ReportDownload, RefusesBeforeAnyRequestAndTreatsOtherStatusesAsErrors) {
  TransferServer server;
  InTempDir tmp;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--report-id", std::string(kReport)}, "missing required input: --project-id, --report-id"},
      {{"--project-id", std::string(kProject), "--report-id", std::string(kReport), "--format", "doc"},
       "--format must be one of: pdf, html, json, csv, junit, markdown, zip"},
      {{"--project-id", std::string(kProject), "--report-id", std::string(kReport), "--table", "timeseries"},
       "--table needs --format csv"},
  };
  for (const auto& c : cases) {
    Harness h(server.port);
    std::vector<std::string> args{"report", "download"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(h.run(args), 2);
    EXPECT_EQ(h.err.str(), "Error: " + c.message + "\n");
  }
  EXPECT_EQ(server.downloadQuery, "");

  server.downloadStatus = 204;
  Harness empty(server.port);
  EXPECT_EQ(
      empty.run({"report", "download", "--project-id", std::string(kProject), "--report-id", std::string(kReport)}), 1);
  EXPECT_EQ(empty.err.str(), "Error: HTTP 204\n");
  EXPECT_TRUE(InTempDir::entries().empty());
}

TEST(UploadCommand, RefusesWhatIsNotARegularFileAtOnce) {
  TransferServer server;
  InTempDir tmp;
  ASSERT_EQ(::mkfifo("pipe", 0600), 0);
  for (std::string path : {".", "pipe", "/dev/null"}) {
    Harness h(server.port);
    // A named pipe without a writer must not keep the command waiting.
    auto code = std::async(std::launch::async, [&] { return h.run({"upload", path}); });
    if (code.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ::close(::open("pipe", O_WRONLY | O_NONBLOCK));
      ADD_FAILURE() << path << ": still waiting";
    }
    EXPECT_EQ(code.get(), 2) << path;
    EXPECT_EQ(h.err.str(), "Error: " + path + " is not a file\n");
  }
  EXPECT_EQ(server.uploadedBody, "");
}

// A server whose download answer is whatever the test wants.
struct DownloadServer {
  httplib::Server server;
  std::thread thread;
  int port = 0;

  explicit DownloadServer(httplib::Server::Handler handler) {
    server.Get(R"(/api/v1/projects/([^/]+)/reports/([^/]+)/download)", std::move(handler));
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~DownloadServer() {
    server.stop();
    thread.join();
  }
};

struct FailingWriter final : Writer {
  Error write(std::string_view) override { return newError("write: no space left on device"); }
};

std::vector<std::string> downloadArgs(std::vector<std::string> extra) {
  std::vector<std::string> all{"report",      "download",          "--project-id", std::string(kProject),
                               "--report-id", std::string(kReport)};
  all.insert(all.end(), extra.begin(), extra.end());
  return all;
}

TEST(ReportDownload, AnAnswerThatBreaksOffAndLocalFailuresHaveTheirOwnCodes) {
  InTempDir tmp;
  fs::create_directory("taken");
  {
    // Fewer bytes than announced, then the connection ends.
    DownloadServer cut([](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(100, "application/pdf", [](std::size_t, std::size_t, httplib::DataSink& sink) {
        sink.write("%PDF", 4);
        return false;
      });
    });
    for (std::string file : {"", "out.pdf", "-"}) {
      Harness h(cut.port);
      EXPECT_EQ(h.run(downloadArgs({"--file", file})), 11) << file << ": " << h.err.str();
      EXPECT_THAT(h.err.str(), HasSubstr("Error: read response: ")) << file;
    }
  }
  TransferServer server;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--file", "missing/r.pdf"}, "Error: create a temporary file in missing: "},
      {{"--file", "taken"}, "Error: rename ./.ferrovane-download-"},
      {{"--file", "-"}, "Error: write: no space left on device\n"},
      {{}, "Error: write: no space left on device\n"},  // the "Saved" line
  };
  for (const auto& c : cases) {
    Harness h(server.port);
    FailingWriter full;
    if (c.args.empty() || c.args.back() == "-") h.env.Stdout = &full;
    EXPECT_EQ(h.run(downloadArgs(c.args)), 1) << h.err.str();
    EXPECT_THAT(h.err.str(), testing::StartsWith(c.message));
    fs::remove("run-12.pdf");
  }
  // Nothing partial and no temporary file is left behind.
  EXPECT_EQ(InTempDir::entries(), std::vector<std::string>{"taken"});
}

TEST(ReportDownload, ASavedReportGetsTheModeOfANewFile) {
  TransferServer server;
  InTempDir tmp;
  mode_t previous = ::umask(027);
  Harness h(server.port);
  EXPECT_EQ(h.run(downloadArgs({})), 0) << h.err.str();
  ::umask(previous);
  struct stat info {};
  ASSERT_EQ(::stat("run-12.pdf", &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST(ReportDownload, AServerNameTooLongForTheFileSystemFallsBack) {
  TransferServer server;
  InTempDir tmp;
  // The file system's limit is in bytes: 200 characters é are 400 bytes.
  std::string encoded;
  for (int i = 0; i < 200; ++i) encoded += "%C3%A9";
  for (std::string disposition : {"attachment; filename=\"" + std::string(60000, 'a') + ".pdf\"",
                                  "attachment; filename*=UTF-8''" + encoded + ".pdf"}) {
    server.disposition = disposition;
    Harness h(server.port);
    EXPECT_EQ(h.run(downloadArgs({})), 0) << h.err.str().substr(0, 200);
    std::string fallback = "report-" + std::string(kReport) + ".pdf";
    EXPECT_EQ(h.out.str(), "Saved " + fallback + " (11 bytes)\n");
    EXPECT_EQ(InTempDir::entries(), std::vector<std::string>{fallback});
    fs::remove(fallback);
  }
}

// On a terminal, a transfer draws its progress line on standard error and
// wipes it before anything else is printed, also when it fails; elsewhere,
// and over a report written to standard output, standard error stays as it
// was. The clock stands still, so only the first drawing is made.
TEST(TransferProgressLine, OnlyOnATerminalAndWipedBeforeWhatFollows) {
  TransferServer server;
  DownloadServer cut([](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(100, "application/pdf", [](std::size_t, std::size_t, httplib::DataSink& sink) {
      sink.write("%PDF", 4);
      return false;
    });
  });
  InTempDir tmp;
  std::ofstream("data.csv") << "a,b\n1,2\n";
  const auto shown = [](std::string text) { return "\r" + text + "\r" + std::string(text.size(), ' ') + "\r"; };
  struct Case {
    std::string name;
    int port;
    std::vector<std::string> args;
    bool terminal;
    int code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"upload", server.port, {"upload", "data.csv"}, true, 0, shown("Uploading 0 B of 8 B (0%)")},
      {"upload to a pipe", server.port, {"upload", "data.csv"}, false, 0, ""},
      {"upload, server gone", 1, {"upload", "data.csv"}, true, 11, shown("Uploading 0 B of 8 B (0%)") + "Error: "},
      {"download", server.port, downloadArgs({"--file", "r.pdf"}), true, 0, shown("Downloading 0 B of 11 B (0%)")},
      {"download to a pipe", server.port, downloadArgs({"--file", "r.pdf"}), false, 0, ""},
      {"download to standard output", server.port, downloadArgs({"--file", "-"}), true, 0, ""},
      {"download broken off", cut.port, downloadArgs({"--file", "r.pdf"}), true, 11,
       shown("Downloading 0 B of 100 B (0%)") + "Error: read response: "},
  };
  for (const auto& c : cases) {
    Harness h(c.port);
    h.env.StderrTerminal = c.terminal;
    h.env.Now = [] { return std::chrono::system_clock::time_point(std::chrono::hours(500000)); };
    EXPECT_EQ(h.run(c.args), c.code) << c.name << ": " << h.err.str();
    if (c.code == 0) {
      EXPECT_EQ(h.err.str(), c.err) << c.name;
    } else {
      EXPECT_THAT(h.err.str(), testing::StartsWith(c.err)) << c.name;
    }
  }
  // An interrupt ends the transfer too: the line goes first.
  Harness interrupted(server.port);
  interrupted.env.StderrTerminal = true;
  interrupted.env.Now = [] { return std::chrono::system_clock::time_point(std::chrono::hours(500000)); };
  Context cancelled = Context::background().withCancel();
  cancelled.cancel();
  EXPECT_EQ(interrupted.run(cancelled, {"upload", "data.csv"}), 130);
  EXPECT_EQ(interrupted.err.str(), shown("Uploading 0 B of 8 B (0%)") + "Interrupted\n");
}

// A server that interrupts the command it serves (as a person pressing
// Ctrl-C would) at a chosen moment of the exchange, then holds the
// connection until the test lets it go. Within a report's body it waits
// until the command has shown that it is saving it.
struct InterruptingServer {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  Context command = Context::background().withCancel();
  std::atomic<bool> released{false}, commandWrote{false};

  // Passes the command's output on and tells the server it came.
  struct watchedWriter final : Writer {
    Writer& inner;
    std::atomic<bool>& wrote;
    watchedWriter(Writer& w, std::atomic<bool>& flag) : inner(w), wrote(flag) {}
    Error write(std::string_view bytes) override {
      Error err = inner.write(bytes);
      wrote = true;
      return err;
    }
  };

  void interruptAndHold(bool afterOutput = false) {
    for (int i = 0; i < 500 && afterOutput && !commandWrote; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    command.cancel();
    for (int i = 0; i < 500 && !released; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  InterruptingServer() {
    server.Post("/api/v1/uploads", [this](const httplib::Request&, httplib::Response& res) {
      interruptAndHold();
      res.status = 201;
      res.set_content(R"({"id": "up-1"})", "application/json");
    });
    // Before the answer for one report, within its body for the other.
    server.Get(R"(/api/v1/projects/([^/]+)/reports/([^/]+)/download)",
               [this](const httplib::Request& req, httplib::Response& res) {
                 if (req.matches[2] == std::string(kReport)) {
                   interruptAndHold();
                   res.set_content("%PDF", "application/pdf");
                   return;
                 }
                 res.set_content_provider(100, "application/pdf",
                                          [this](std::size_t, std::size_t, httplib::DataSink& sink) {
                                            sink.write("%PDF", 4);
                                            interruptAndHold(true);
                                            return false;
                                          });
               });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~InterruptingServer() {
    released = true;
    server.stop();
    thread.join();
  }
};

// An interrupt is no fault of the server: whenever it comes, the transfer
// ends with "Interrupted" and exit 130, its progress line wiped first, and
// a download leaves neither a partial file nor a temporary one.
TEST(TransferInterrupted, EndsWith130AndLeavesNothingBehind) {
  InTempDir tmp;
  std::ofstream("data.csv") << "a,b\n1,2\n";
  const auto shown = [](std::string text) { return "\r" + text + "\r" + std::string(text.size(), ' ') + "\r"; };
  const std::string inBody = "6f1c1c1e-3333-4333-8333-333333333333";
  auto download = [&](std::string report, std::string file) {
    return std::vector<std::string>{"report", "download", "--project-id", std::string(kProject), "--report-id",
                                    report,   "--file",   file};
  };
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {"upload, waiting for the answer", {"upload", "data.csv"}, shown("Uploading 0 B of 8 B (0%)") + "Interrupted\n"},
      {"upload of --file", {"scenario", "import", "--project-id", std::string(kProject), "--format", "k6", "--file",
                            "data.csv"}, shown("Uploading 0 B of 8 B (0%)") + "Interrupted\n"},
      {"download, waiting for the answer", download(std::string(kReport), "r.pdf"), "Interrupted\n"},
      {"download, within the report", download(inBody, "r.pdf"),
       shown("Downloading 0 B of 100 B (0%)") + "Interrupted\n"},
      {"download under the server's name", download(inBody, ""),
       shown("Downloading 0 B of 100 B (0%)") + "Interrupted\n"},
      {"download to standard output", download(inBody, "-"), "Interrupted\n"},
  };
  for (const auto& c : cases) {
    InterruptingServer server;
    Harness h(server.port);
    InterruptingServer::watchedWriter out(h.out, server.commandWrote), err(h.err, server.commandWrote);
    h.env.Stdout = &out;
    h.env.Stderr = &err;
    h.env.StderrTerminal = true;
    h.env.Now = [] { return std::chrono::system_clock::time_point(std::chrono::hours(500000)); };
    EXPECT_EQ(h.run(server.command, c.args), 130) << c.name << ": " << h.err.str();
    EXPECT_EQ(h.err.str(), c.err) << c.name;
    EXPECT_EQ(InTempDir::entries(), std::vector<std::string>{"data.csv"}) << c.name;
  }
}

}  // namespace
}  // namespace ferrovane::cli
