// Report files of a run: HTML, JSON, CSV tables, Markdown, JUnit, a zip of
// them all and a one-page PDF, built from the simulated figures of the run.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/json/json.h"

namespace ferrovane::devserver {

inline constexpr const char* kReportFormats[] = {"pdf", "html", "json", "csv", "junit", "markdown", "zip"};
inline constexpr const char* kReportTables[] = {"endpoints", "timeseries", "checks", "thresholds", "transactions"};

struct ReportFile {
  std::string contentType;
  std::string fileName;
  std::string body;
};

// The report file of `run` (its visible document) in `format`; `table` picks
// the csv table (empty: endpoints). `baseName` names the file without extension.
ReportFile renderReport(const json::Object& report, const json::Object& run, std::string_view format,
                        std::string_view table, const std::string& baseName);

// The export of a run (its visible document): "json", "csv" of its
// thresholds, or else JUnit XML; named run-N with the extension of its format.
ReportFile runExport(const json::Object& run, std::string format);

// The run's thresholds and checks as JUnit XML.
std::string junitXml(const json::Object& run);

// A zip archive of stored (uncompressed) entries.
std::string zipArchive(const std::vector<std::pair<std::string, std::string>>& entries);
// A one-page PDF 1.4 document with these lines of text.
std::string pdfDocument(const std::string& title, const std::vector<std::string>& lines);

}  // namespace ferrovane::devserver
