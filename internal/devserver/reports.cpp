#include "internal/devserver/reports.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>
#include <zlib.h>

#include "internal/devserver/markup.h"
#include "internal/devserver/runs.h"

namespace ferrovane::devserver {

namespace {

std::string textOf(const json::Object& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->second.isNull()) return "";
  return json::scalarString(it->second);
}

double numberOf(const json::Object& o, const char* key, double fallback) {
  auto it = o.find(key);
  return it != o.end() && it->second.isNumber() ? it->second.toDouble() : fallback;
}

std::string csvField(std::string_view s) {
  if (s.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(s);
  std::string out = "\"";
  for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

std::string mdCell(std::string_view s) {
  std::string out;
  for (char c : s) out += c == '|' ? std::string("\\|") : c == '\n' ? std::string(" ") : std::string(1, c);
  return out;
}

using Row = std::vector<std::string>;
struct Table {
  Row header;
  std::vector<Row> rows;
};

// The simulated measurements of a run, consistent with its thresholds and verdict.
struct Figures {
  std::int64_t number = 0;
  std::string status, verdict;
  std::int64_t virtualUsers = 0, maxVUs = 0;
  double seconds = 0;
  std::int64_t requests = 0;
  double p95 = 0, errorRate = 0;
};

Figures figuresOf(const json::Object& run) {
  Figures f;
  f.number = static_cast<std::int64_t>(numberOf(run, "number", 0));
  f.status = textOf(run, "status");
  f.verdict = textOf(run, "verdict");
  f.virtualUsers = static_cast<std::int64_t>(numberOf(run, "virtualUsers", 0));
  f.maxVUs = static_cast<std::int64_t>(numberOf(run, "maxVUs", 0));
  f.seconds = numberOf(run, "durationSeconds", 0);
  if (f.seconds <= 0) {
    double start = parseTime(textOf(run, "runningAt")), end = parseTime(textOf(run, "finishedAt"));
    f.seconds = start > 0 && end > start ? end - start : 0;
  }
  f.p95 = 180 + static_cast<double>(f.number * 7 % 60);
  f.errorRate = f.verdict == "fail" ? 0.05 : 0;
  if (auto t = run.find("thresholds"); t != run.end() && t->second.isArray()) {
    for (const auto& th : t->second.asArray()) {
      const json::Value* value = th.find("value");
      if (!value || !value->isNumber()) continue;
      if (th.stringAt("metric") == "http_req_duration" && th.stringAt("expression").starts_with("p(95)"))
        f.p95 = value->toDouble();
      if (th.stringAt("metric") == "http_req_failed") f.errorRate = value->toDouble();
    }
  }
  // Two requests per virtual user and second while the load ran.
  f.requests =
      static_cast<std::int64_t>(std::llround(static_cast<double>(std::max(f.maxVUs, f.virtualUsers)) * f.seconds * 2));
  return f;
}

std::string num(double v) { return fmt::format("{:.3g}", v); }
std::string ms(double v) { return fmt::format("{:.0f}", v); }

Table tableOf(const json::Object& run, const Figures& f, std::string_view name) {
  Table t;
  if (name == "thresholds") {
    t.header = {"metric", "key", "expression", "status", "value"};
    if (auto th = run.find("thresholds"); th != run.end() && th->second.isArray())
      for (const auto& x : th->second.asArray())
        t.rows.push_back({std::string(x.stringAt("metric")), std::string(x.stringAt("key")),
                          std::string(x.stringAt("expression")), std::string(x.stringAt("status")),
                          x.find("value") ? json::scalarString(*x.find("value")) : ""});
    return t;
  }
  // The load splits over three endpoints: 60 %, 30 % and 10 % of the requests.
  struct Endpoint {
    const char* method;
    const char* path;
    double share, latency;
  };
  static const Endpoint endpoints[] = {
      {"GET", "/", 0.6, 0.7}, {"GET", "/products", 0.3, 1.0}, {"POST", "/checkout", 0.1, 1.6}};
  auto count = [&](double share) {
    return static_cast<std::int64_t>(std::llround(static_cast<double>(f.requests) * share));
  };
  if (name == "timeseries") {
    t.header = {"second", "virtual_users", "requests_per_second", "p95_ms", "error_rate"};
    int steps = 10;
    for (int i = 1; i <= steps && f.seconds > 0; ++i) {
      double at = f.seconds * i / steps;
      double ramp = std::min(1.0, 2.0 * i / steps);
      auto vus = static_cast<std::int64_t>(std::llround(static_cast<double>(f.virtualUsers) * ramp));
      t.rows.push_back({fmt::format("{:.0f}", at), std::to_string(vus), num(static_cast<double>(vus) * 2),
                        ms(f.p95 * (0.8 + 0.2 * ramp)), num(f.errorRate)});
    }
    return t;
  }
  if (name == "checks") {
    t.header = {"name", "passes", "fails"};
    std::int64_t failed = count(f.errorRate);
    t.rows.push_back({"status is 200", std::to_string(f.requests - failed), std::to_string(failed)});
    t.rows.push_back({"body is not empty", std::to_string(f.requests), "0"});
    return t;
  }
  if (name == "transactions") {
    t.header = {"name", "count", "p95_ms", "failed"};
    std::int64_t journeys = count(0.1);
    t.rows.push_back(
        {"browse and buy", std::to_string(journeys), ms(f.p95 * 3.2), std::to_string(count(f.errorRate * 0.1))});
    return t;
  }
  t.header = {"method", "path", "requests", "p50_ms", "p95_ms", "p99_ms", "errors"};
  for (const auto& e : endpoints)
    t.rows.push_back({e.method, e.path, std::to_string(count(e.share)), ms(f.p95 * e.latency * 0.55),
                      ms(f.p95 * e.latency), ms(f.p95 * e.latency * 1.4),
                      std::to_string(count(e.share * f.errorRate))});
  return t;
}

std::string csvOf(const Table& t) {
  std::string out;
  auto line = [&](const Row& row) {
    for (std::size_t i = 0; i < row.size(); ++i) out += (i ? "," : "") + csvField(row[i]);
    out += "\r\n";
  };
  line(t.header);
  for (const auto& r : t.rows) line(r);
  return out;
}

std::vector<std::pair<std::string, std::string>> summaryOf(const json::Object& run, const Figures& f) {
  return {{"Run", fmt::format("#{}", f.number)},
          {"Status", f.status},
          {"Verdict", f.verdict.empty() ? "none" : f.verdict},
          {"Virtual users", std::to_string(f.virtualUsers)},
          {"Started", textOf(run, "startedAt")},
          {"Finished", textOf(run, "finishedAt")},
          {"Load duration", fmt::format("{:.0f} s", f.seconds)},
          {"Requests", std::to_string(f.requests)},
          {"p95 response time", ms(f.p95) + " ms"},
          {"Error rate", fmt::format("{:.2f} %", f.errorRate * 100)}};
}

std::string htmlOf(const std::string& title, const json::Object& run, const Figures& f) {
  std::string out =
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + markupEscape(title) +
      "</title>\n<style>body{font-family:sans-serif;margin:2em}table{border-collapse:collapse;margin-bottom:1.5em}"
      "td,th{border:1px solid #ccc;padding:.3em .6em;text-align:left}.fail{color:#b00}</style>\n</head>\n<body>\n"
      "<h1>" +
      markupEscape(title) + "</h1>\n<table class=\"summary\">\n";
  for (const auto& [k, v] : summaryOf(run, f))
    out += "<tr><th>" + markupEscape(k) + "</th><td>" + markupEscape(v) + "</td></tr>\n";
  out += "</table>\n";
  for (const char* name : {"thresholds", "endpoints", "checks"}) {
    Table t = tableOf(run, f, name);
    out += fmt::format("<h2>{}{}</h2>\n<table class=\"{}\">\n<tr>", static_cast<char>(name[0] - 'a' + 'A'), name + 1,
                       name);
    for (const auto& h : t.header) out += "<th>" + markupEscape(h) + "</th>";
    out += "</tr>\n";
    for (const auto& r : t.rows) {
      bool failed = std::find(r.begin(), r.end(), "fail") != r.end();
      out += failed ? "<tr class=\"fail\">" : "<tr>";
      for (const auto& c : r) out += "<td>" + markupEscape(c) + "</td>";
      out += "</tr>\n";
    }
    out += "</table>\n";
  }
  return out + "</body>\n</html>\n";
}

std::string markdownOf(const std::string& title, const json::Object& run, const Figures& f) {
  std::string out = "# " + mdCell(title) + "\n\n| Figure | Value |\n|---|---|\n";
  for (const auto& [k, v] : summaryOf(run, f)) out += "| " + mdCell(k) + " | " + mdCell(v) + " |\n";
  for (const char* name : {"thresholds", "endpoints", "checks"}) {
    Table t = tableOf(run, f, name);
    out += fmt::format("\n## {}{}\n\n|", static_cast<char>(name[0] - 'a' + 'A'), name + 1);
    for (const auto& h : t.header) out += " " + mdCell(h) + " |";
    out += "\n|";
    for (std::size_t i = 0; i < t.header.size(); ++i) out += "---|";
    out += "\n";
    for (const auto& r : t.rows) {
      out += "|";
      for (const auto& c : r) out += " " + mdCell(c) + " |";
      out += "\n";
    }
  }
  return out;
}

json::Value jsonOf(const json::Object& report, const json::Object& run, const Figures& f) {
  json::Object tables;
  for (const char* name : kReportTables) {
    Table t = tableOf(run, f, name);
    json::Array rows;
    for (const auto& r : t.rows) {
      json::Object row;
      for (std::size_t i = 0; i < t.header.size() && i < r.size(); ++i) row[t.header[i]] = r[i];
      rows.emplace_back(std::move(row));
    }
    tables[name] = std::move(rows);
  }
  return json::Object{{"report", report},
                      {"run", run},
                      {"figures", json::Object{{"requests", f.requests},
                                               {"p95Ms", f.p95},
                                               {"errorRate", f.errorRate},
                                               {"loadSeconds", f.seconds},
                                               {"virtualUsers", f.virtualUsers}}},
                      {"tables", std::move(tables)}};
}

void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// Helvetica in a PDF reads single bytes: anything beyond printable ASCII becomes "?".
std::string pdfString(std::string_view s) {
  std::string out = "(";
  for (unsigned char c : s) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
  }
  return out + ")";
}

}  // namespace

std::string zipArchive(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out, central;
  const std::uint32_t dosTime = 0, dosDate = (0u << 9) | (1u << 5) | 1u;  // 1980-01-01: reproducible archives
  for (const auto& [name, data] : entries) {
    auto crc = static_cast<std::uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    auto offset = static_cast<std::uint32_t>(out.size());
    auto size = static_cast<std::uint32_t>(data.size());
    put32(out, 0x04034b50);
    put16(out, 20);      // version needed: 2.0
    put16(out, 0x0800);  // names in UTF-8
    put16(out, 0);       // stored
    put16(out, dosTime);
    put16(out, dosDate);
    put32(out, crc);
    put32(out, size);
    put32(out, size);
    put16(out, static_cast<std::uint32_t>(name.size()));
    put16(out, 0);
    out += name;
    out += data;

    put32(central, 0x02014b50);
    put16(central, 20);
    put16(central, 20);
    put16(central, 0x0800);
    put16(central, 0);
    put16(central, dosTime);
    put16(central, dosDate);
    put32(central, crc);
    put32(central, size);
    put32(central, size);
    put16(central, static_cast<std::uint32_t>(name.size()));
    put16(central, 0);  // extra
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, 0);  // external attributes
    put32(central, offset);
    central += name;
  }
  auto centralOffset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, centralOffset);
  put16(out, 0);
  return out;
}

std::string pdfDocument(const std::string& title, const std::vector<std::string>& lines) {
  std::string content = "BT\n/F1 18 Tf\n50 790 Td\n" + pdfString(title) + " Tj\n/F1 11 Tf\n0 -30 Td\n15 TL\n";
  std::size_t shown = 0;
  for (const auto& line : lines) {
    if (++shown > 46) break;  // one A4 page
    content += pdfString(line) + " Tj T*\n";
  }
  content += "ET\n";
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
      fmt::format("<< /Length {} >>\nstream\n{}endstream", content.size(), content),
      "<< /Title " + pdfString(title) + " /Producer (ferrovane-devserver) >>"};
  std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  std::size_t xref = out.size();
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (auto offset : offsets) out += fmt::format("{:010d} 00000 n \n", offset);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R /Info {} 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1,
                     objects.size(), xref);
  return out;
}

ReportFile runExport(const json::Object& run, std::string format) {
  ReportFile file;
  auto number = run.find("number");
  if (format == "json") {
    file.contentType = "application/json";
    file.body = json::write(run).value_or("{}") + "\n";
  } else if (format == "csv") {
    file.contentType = "text/csv";
    file.body = "metric,key,expression,status,value\n";
    if (auto t = run.find("thresholds"); t != run.end() && t->second.isArray())
      for (const auto& th : t->second.asArray())
        file.body +=
            fmt::format("{},{},{},{},{}\n", th.stringAt("metric"), th.stringAt("key"), th.stringAt("expression"),
                        th.stringAt("status"), th.find("value") ? json::scalarString(*th.find("value")) : "");
  } else {
    format = "xml";
    file.contentType = "application/xml";
    file.body = junitXml(run);
  }
  file.fileName =
      fmt::format("run-{}.{}", json::scalarString(number != run.end() ? number->second : json::Value()), format);
  return file;
}

std::string junitXml(const json::Object& run) {
  Figures f = figuresOf(run);
  std::string suites;
  int allTests = 0, allFailures = 0;
  auto suite = [&](const std::string& name, const std::vector<std::pair<std::string, std::string>>& cases) {
    int failures = 0;
    std::string body;
    for (const auto& [caseName, failure] : cases) {
      body += fmt::format("    <testcase classname=\"{}\" name=\"{}\"", markupEscape(name), markupEscape(caseName));
      if (failure.empty()) {
        body += "/>\n";
        continue;
      }
      ++failures;
      body += fmt::format("><failure message=\"{}\"/></testcase>\n", markupEscape(failure));
    }
    allTests += static_cast<int>(cases.size());
    allFailures += failures;
    // The common JUnit schema, which CI servers check reports against, requires errors.
    suites += fmt::format("  <testsuite name=\"{}\" tests=\"{}\" failures=\"{}\" errors=\"0\">\n{}  </testsuite>\n",
                          markupEscape(name), cases.size(), failures, body);
  };
  std::vector<std::pair<std::string, std::string>> thresholds, checks;
  for (const auto& row : tableOf(run, f, "thresholds").rows) {
    std::string failure;
    if (row[3] == "fail")
      failure = "threshold crossed: " + row[4];
    else if (row[3] == "unsupported")
      failure = "threshold not supported";
    thresholds.emplace_back(row[0] + " " + row[2], failure);
  }
  // A check fails the suite when more than 1 % of its tries fail.
  for (const auto& row : tableOf(run, f, "checks").rows) {
    long long fails = std::stoll(row[2]), all = std::stoll(row[1]) + fails;
    checks.emplace_back(row[0], fails * 100 > all ? fmt::format("{} of {} failed", fails, all) : "");
  }
  suite(fmt::format("run #{} thresholds", f.number), thresholds);
  suite(fmt::format("run #{} checks", f.number), checks);
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"run #{}\" tests=\"{}\" failures=\"{}\" errors=\"0\">\n{}</testsuites>\n",
      f.number, allTests, allFailures, suites);
}

ReportFile renderReport(const json::Object& report, const json::Object& run, std::string_view format,
                        std::string_view table, const std::string& baseName) {
  Figures f = figuresOf(run);
  std::string title = textOf(report, "title");
  if (title.empty()) title = fmt::format("Run #{}", f.number);
  ReportFile file;
  if (format == "html") {
    file = {"text/html; charset=utf-8", baseName + ".html", htmlOf(title, run, f)};
  } else if (format == "json") {
    file = {"application/json", baseName + ".json", json::write(jsonOf(report, run, f)).value_or("{}") + "\n"};
  } else if (format == "csv") {
    std::string name = table.empty() ? "endpoints" : std::string(table);
    file = {"text/csv; charset=utf-8", baseName + "-" + name + ".csv", csvOf(tableOf(run, f, name))};
  } else if (format == "junit") {
    file = {"application/xml", baseName + ".xml", junitXml(run)};
  } else if (format == "markdown") {
    file = {"text/markdown; charset=utf-8", baseName + ".md", markdownOf(title, run, f)};
  } else if (format == "zip") {
    std::vector<std::pair<std::string, std::string>> entries = {
        {"report.html", htmlOf(title, run, f)},
        {"report.md", markdownOf(title, run, f)},
        {"report.json", json::write(jsonOf(report, run, f)).value_or("{}") + "\n"},
        {"junit.xml", junitXml(run)}};
    for (const char* name : kReportTables)
      entries.emplace_back(fmt::format("csv/{}.csv", name), csvOf(tableOf(run, f, name)));
    file = {"application/zip", baseName + ".zip", zipArchive(entries)};
  } else {
    std::vector<std::string> lines;
    for (const auto& [k, v] : summaryOf(run, f)) lines.push_back(k + ": " + v);
    lines.emplace_back("");
    lines.emplace_back("Thresholds");
    for (const auto& r : tableOf(run, f, "thresholds").rows)
      lines.push_back(fmt::format("  {} {}: {} ({})", r[0], r[2], r[3], r[4].empty() ? "no value" : r[4]));
    lines.emplace_back("");
    lines.emplace_back("Endpoints");
    for (const auto& r : tableOf(run, f, "endpoints").rows)
      lines.push_back(fmt::format("  {} {}: {} requests, p95 {} ms, {} errors", r[0], r[1], r[2], r[4], r[6]));
    file = {"application/pdf", baseName + ".pdf", pdfDocument(title, lines)};
  }
  return file;
}

}  // namespace ferrovane::devserver
