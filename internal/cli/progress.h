// The progress line of a long transfer on standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/cli/cli.h"
#include "internal/platform/core/io.h"

namespace ferrovane::cli {

// Redrawn in place with a carriage return, at most every `redrawInterval`,
// and wiped when the transfer ends, however it ends (the destructor), so
// that what follows on the terminal starts on a clean line. Meant for a
// terminal only: without an output it draws nothing, so pipes and CI logs
// see no byte of it.
class transferProgress {
 public:
  static constexpr std::chrono::milliseconds redrawInterval{200};

  // `out`: the terminal, or nullptr for none. `verb`: "Uploading",
  // "Downloading". `total`: the size in bytes, or -1 when unknown. Draws the
  // first line at once.
  transferProgress(Writer* out, NowFunc now, std::string_view verb, std::int64_t total);
  ~transferProgress();
  transferProgress(const transferProgress&) = delete;
  transferProgress& operator=(const transferProgress&) = delete;

  // `bytes` more went through; redraws when the last drawing is old enough.
  void add(std::int64_t bytes);
  // Wipes the line; nothing more is drawn afterwards.
  void finish();

  // The text of the line: bytes so far, of the total with the percentage
  // when it is known, and the mean rate once some time has passed.
  static std::string line(std::string_view verb, std::int64_t done, std::int64_t total,
                          std::chrono::nanoseconds elapsed);

 private:
  void draw(std::chrono::system_clock::time_point now);

  Writer* out_;
  NowFunc now_;
  std::string verb_;
  std::int64_t total_;
  std::int64_t done_ = 0;
  std::chrono::system_clock::time_point start_;
  std::chrono::system_clock::time_point lastDraw_;
  std::size_t width_ = 0;  // of the line on the terminal
};

// "512 B", "1.5 KiB", "12.3 MiB".
std::string byteSize(std::int64_t bytes);

}  // namespace ferrovane::cli
