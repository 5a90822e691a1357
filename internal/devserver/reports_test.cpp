#include "internal/devserver/reports.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include "internal/devserver/clock.h"
#include "internal/devserver/server.h"

namespace ferrovane::devserver {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::uint32_t le(const std::string& s, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(s.at(at + static_cast<std::size_t>(i)));
  return v;
}

// The entries of a zip archive, after checking its local headers, central
// directory and CRCs against each other; a failure names what is wrong.
std::map<std::string, std::string> unzip(const std::string& zip) {
  std::map<std::string, std::string> entries;
  if (zip.size() < 22 || le(zip, zip.size() - 22, 4) != 0x06054b50) {
    ADD_FAILURE() << "no end of central directory";
    return entries;
  }
  std::size_t end = zip.size() - 22;
  std::uint32_t count = le(zip, end + 10, 2), cdSize = le(zip, end + 12, 4), cdOffset = le(zip, end + 16, 4);
  EXPECT_EQ(cdOffset + cdSize, end) << "central directory size and offset";
  std::size_t at = cdOffset;
  for (std::uint32_t i = 0; i < count; ++i) {
    EXPECT_EQ(le(zip, at, 4), 0x02014b50u) << "central entry " << i;
    std::uint32_t crc = le(zip, at + 16, 4), size = le(zip, at + 20, 4), nameLength = le(zip, at + 28, 2);
    std::uint32_t extra = le(zip, at + 30, 2), comment = le(zip, at + 32, 2), local = le(zip, at + 42, 4);
    std::string name = zip.substr(at + 46, nameLength);
    EXPECT_EQ(le(zip, local, 4), 0x04034b50u) << name << ": local header";
    EXPECT_EQ(le(zip, local + 8, 2), 0u) << name << ": stored";
    EXPECT_EQ(le(zip, local + 14, 4), crc) << name;
    EXPECT_EQ(le(zip, local + 18, 4), size) << name;
    EXPECT_EQ(le(zip, local + 22, 4), size) << name;
    EXPECT_EQ(zip.substr(local + 30, le(zip, local + 26, 2)), name);
    std::string data = zip.substr(local + 30 + le(zip, local + 26, 2) + le(zip, local + 28, 2), size);
    EXPECT_EQ(crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())), crc) << name;
    entries[name] = data;
    at += 46 + nameLength + extra + comment;
  }
  EXPECT_EQ(at, end) << "entries fill the central directory";
  return entries;
}

// Checks the header, the cross-reference table (every offset at its "N 0 obj"),
// the trailer and startxref of a PDF file.
void expectValidPdf(const std::string& pdf) {
  ASSERT_THAT(pdf, StartsWith("%PDF-1.4\n"));
  EXPECT_TRUE(pdf.ends_with("%%EOF\n"));
  auto startxref = pdf.rfind("startxref\n");
  ASSERT_NE(startxref, std::string::npos);
  std::size_t xref = std::stoul(pdf.substr(startxref + 10));
  ASSERT_EQ(pdf.compare(xref, 5, "xref\n"), 0) << "startxref points at the table";
  std::size_t line = xref + 5;
  auto eol = pdf.find('\n', line);
  std::string subsection = pdf.substr(line, eol - line);
  ASSERT_EQ(subsection.substr(0, 2), "0 ");
  int objects = std::stoi(subsection.substr(2));
  ASSERT_GT(objects, 1);
  line = eol + 1;
  for (int i = 0; i < objects; ++i, line += 20) {
    std::string entry = pdf.substr(line, 20);
    ASSERT_EQ(entry.size(), 20u);
    EXPECT_EQ(entry.substr(18), " \n") << "entries are 20 bytes";
    if (i == 0) {
      EXPECT_EQ(entry.substr(0, 18), "0000000000 65535 f");
      continue;
    }
    std::size_t offset = std::stoul(entry.substr(0, 10));
    EXPECT_EQ(pdf.compare(offset, std::to_string(i).size() + 6, std::to_string(i) + " 0 obj"), 0) << "object " << i;
  }
  EXPECT_EQ(pdf.compare(line, 8, "trailer\n"), 0);
  EXPECT_THAT(pdf.substr(line), HasSubstr("/Size " + std::to_string(objects)));
  // The page's content stream is as long as it says.
  auto length = pdf.find("/Length ");
  ASSERT_NE(length, std::string::npos);
  std::size_t declared = std::stoul(pdf.substr(length + 8));
  auto stream = pdf.find("stream\n", length) + 7;
  EXPECT_EQ(pdf.compare(stream + declared, 9, "endstream"), 0);
}

TEST(ReportFiles, ZipAndPdfAreWellFormed) {
  auto entries = unzip(zipArchive({{"a.txt", "hello"}, {"dir/b.csv", std::string("x,y\r\n\0\xff", 7)}, {"empty", ""}}));
  EXPECT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries["dir/b.csv"], std::string("x,y\r\n\0\xff", 7));
  EXPECT_EQ(unzip(zipArchive({})).size(), 0u);

  std::string pdf = pdfDocument("Run (1) \\ caf\xc3\xa9", {"p95: 212 ms", "a (parenthesis", ""});
  expectValidPdf(pdf);
  EXPECT_THAT(pdf, HasSubstr("(Run \\(1\\) \\\\ caf?"
                             "?)"));  // escaped, and single bytes only
}

class DevServerReports : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.port = 0;
    options.service.tokens = {{"fv_pat_owner", "owner"}};
    options.service.clock = clock;
    options.service.seed = 3;
    auto started = Server::Start(std::move(options));
    ASSERT_TRUE(started) << started.error().text();
    server = std::move(*started);
    project = server->service().demoProjectId();
  }

  httplib::Result send(const std::string& method, const std::string& path, const std::string& body = "") {
    httplib::Client client("127.0.0.1", server->port());
    httplib::Headers headers{{"Authorization", "Bearer fv_pat_owner"}};
    if (method == "GET") return client.Get(path, headers);
    if (method == "PUT") return client.Put(path, headers, body, "application/json");
    return client.Post(path, headers, body, "application/json");
  }

  // A finished run with a report; returns the report's path.
  std::string finishedRunReport(const std::string& outcome) {
    EXPECT_EQ(send("PUT", "/_devserver/outcome", R"({"outcome":")" + outcome + "\"}")->status, 200);
    auto run = send("POST", "/api/v1/projects/" + project + "/runs",
                    R"({"scenarioId":")" + server->service().demoScenarioId() + R"(","testConfigId":")" +
                        server->service().demoTestConfigId() + "\"}");
    EXPECT_EQ(run->status, 201) << run->body;
    clock->advance(std::chrono::hours(1));  // far past the run's end
    runId = std::string(json::parse(run->body)->stringAt("id"));
    auto report = send("POST", "/api/v1/projects/" + project + "/reports", R"({"runId":")" + runId + "\"}");
    EXPECT_EQ(report->status, 200) << report->body;
    std::string id(json::parse(report->body)->stringAt("id"));
    EXPECT_FALSE(id.empty());
    return "/api/v1/projects/" + project + "/reports/" + id + "/download";
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::unique_ptr<Server> server;
  std::string project, runId;
};

TEST_F(DevServerReports, EveryFormatIsAFileWithItsTypeAndName) {
  std::string path = finishedRunReport("pass");
  struct Case {
    std::string query, type, file, content;
  } cases[] = {
      {"", "application/pdf", "report-run-1.pdf", "%PDF-1.4"},
      {"?format=html", "text/html; charset=utf-8", "report-run-1.html", "<td>#1</td>"},
      {"?format=json", "application/json", "report-run-1.json", "\"figures\""},
      {"?format=csv", "text/csv; charset=utf-8", "report-run-1-endpoints.csv",
       "method,path,requests,p50_ms,p95_ms,p99_ms,errors\r\n"},
      {"?format=csv&table=thresholds", "text/csv; charset=utf-8", "report-run-1-thresholds.csv",
       "metric,key,expression,status,value\r\nhttp_req_duration,"},
      {"?format=csv&table=checks", "text/csv; charset=utf-8", "report-run-1-checks.csv",
       "name,passes,fails\r\nstatus is 200,"},
      {"?format=junit", "application/xml", "report-run-1.xml", "<testsuites name=\"run #1\""},
      {"?format=markdown", "text/markdown; charset=utf-8", "report-run-1.md", "| Verdict | pass |"},
      {"?format=zip", "application/zip", "report-run-1.zip", "PK\x03\x04"},
  };
  for (const auto& c : cases) {
    auto res = send("GET", path + c.query);
    ASSERT_TRUE(res) << c.query;
    EXPECT_EQ(res->status, 200) << c.query << " " << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), c.type) << c.query;
    EXPECT_EQ(res->get_header_value("Content-Disposition"), "attachment; filename=\"" + c.file + "\"");
    EXPECT_THAT(res->body, HasSubstr(c.content)) << c.query;
  }
  expectValidPdf(send("GET", path)->body);
  auto entries = unzip(send("GET", path + "?format=zip")->body);
  for (const char* name :
       {"report.html", "report.md", "report.json", "junit.xml", "csv/endpoints.csv", "csv/thresholds.csv"})
    EXPECT_TRUE(entries.count(name)) << name;
  auto doc = json::parse(send("GET", path + "?format=json")->body);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->find("run")->stringAt("verdict"), "pass");
  EXPECT_GT(doc->find("figures")->find("requests")->toDouble(), 0);

  // A table belongs to the csv format; an unknown one is refused.
  EXPECT_EQ(send("GET", path + "?format=html&table=checks")->status, 422);
  EXPECT_EQ(send("GET", path + "?format=csv&table=nothing")->status, 422);
}

TEST_F(DevServerReports, RunExportGivesTheJUnitOfThresholdsAndChecks) {
  finishedRunReport("fail");
  auto res = send("GET", "/api/v1/projects/" + project + "/runs/" + runId + "/export?format=junit");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/xml");
  EXPECT_THAT(res->body, StartsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites"));
  EXPECT_THAT(res->body, HasSubstr("<testsuite name=\"run #1 thresholds\" tests=\"2\" failures=\"1\" errors=\"0\">"));
  EXPECT_THAT(res->body, HasSubstr("<failure message=\"threshold crossed: "));
  EXPECT_THAT(res->body, HasSubstr("<testsuite name=\"run #1 checks\" tests=\"2\" failures=\"0\" errors=\"0\">"));
  EXPECT_THAT(res->body, HasSubstr("<testcase classname=\"run #1 checks\" name=\"body is not empty\"/>"));
}

}  // namespace
}  // namespace ferrovane::devserver
