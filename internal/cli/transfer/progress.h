// The progress line of a long transfer on standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/cli/cli.h"
#include "internal/platform/core/io.h"

namespace ferrovane::cli {

// Redrawn in place with a carriage return, at most every `redrawInterval`,
// and wiped when the transfer ends, however it ends (the destructor), so
// that what follows on the terminal starts on a clean line. Meant for a
// terminal only: without an output it draws nothing, so pipes and CI logs
// see no byte of it. The line never reaches the terminal's last column: a
// line that wraps could no longer be drawn over, so each drawing would
// leave a row behind.
class transferProgress {
 public:
  static constexpr std::chrono::milliseconds redrawInterval{200};

  // `out`: the terminal, or nullptr for none. `columns`: its width, asked
  // at each drawing (a window may be resized meanwhile); empty or 0:
  // unknown, the line is not cut. `verb`: "Uploading", "Downloading".
  // `total`: the size in bytes, or -1 when unknown. Draws the first line at
  // once.
  transferProgress(Writer* out, NowFunc now, std::function<int()> columns, std::string_view verb,
                   std::int64_t total);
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
  // The line in at most `room` characters: the fullest form that fits (the
  // rate goes first, then the total), else the shortest one cut.
  static std::string fitted(std::string_view verb, std::int64_t done, std::int64_t total,
                            std::chrono::nanoseconds elapsed, std::size_t room);

 private:
  void draw(std::chrono::system_clock::time_point now);
  // The characters a line may take on the terminal now.
  std::size_t room() const;

  Writer* out_;
  NowFunc now_;
  std::function<int()> columns_;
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
