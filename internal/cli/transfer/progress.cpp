#include "internal/cli/transfer/progress.h"

#include <fmt/format.h>

#include <algorithm>

namespace ferrovane::cli {

std::string byteSize(std::int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // 1023.95 KiB would print as 1024.0 KiB: move up a unit before that.
  while (value >= 1023.95 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, units[unit]);
}

std::string transferProgress::line(std::string_view verb, std::int64_t done, std::int64_t total,
                                   std::chrono::nanoseconds elapsed) {
  std::string text = fmt::format("{} {}", verb, byteSize(done));
  if (total >= 0) {
    const std::int64_t percent = total == 0 ? 100 : std::min<std::int64_t>(100, done * 100 / total);
    text += fmt::format(" of {} ({}%)", byteSize(total), percent);
  }
  if (elapsed >= redrawInterval) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    text += fmt::format(", {}/s", byteSize(static_cast<std::int64_t>(static_cast<double>(done) / seconds)));
  }
  return text;
}

std::string transferProgress::fitted(std::string_view verb, std::int64_t done, std::int64_t total,
                                     std::chrono::nanoseconds elapsed, std::size_t room) {
  std::string text = line(verb, done, total, elapsed);
  if (text.size() <= room) return text;
  text = line(verb, done, total, std::chrono::nanoseconds::zero());
  if (text.size() <= room) return text;
  text = fmt::format("{} {}", verb, byteSize(done));
  if (total >= 0) text += fmt::format(" ({}%)", total == 0 ? 100 : std::min<std::int64_t>(100, done * 100 / total));
  // Every character of the line is ASCII: one byte, one column.
  if (text.size() > room) {
    text.resize(room);
    while (!text.empty() && text.back() == ' ') text.pop_back();
  }
  return text;
}

transferProgress::transferProgress(Writer* out, NowFunc now, std::function<int()> columns, std::string_view verb,
                                   std::int64_t total)
    : out_(out), now_(std::move(now)), columns_(std::move(columns)), verb_(verb), total_(total) {
  if (!out_) return;
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
  start_ = now_();
  draw(start_);
}

transferProgress::~transferProgress() { finish(); }

void transferProgress::add(std::int64_t bytes) {
  done_ += bytes;
  if (!out_) return;
  const auto now = now_();
  // A clock set back counts as time enough.
  if (now >= lastDraw_ && now - lastDraw_ < redrawInterval) return;
  draw(now);
}

std::size_t transferProgress::room() const {
  const int columns = columns_ ? columns_() : 0;
  // Short of the last column: on some terminals a line that fills it takes
  // the next row once anything follows.
  return columns > 0 ? static_cast<std::size_t>(columns) - 1 : std::string::npos;
}

void transferProgress::draw(std::chrono::system_clock::time_point now) {
  lastDraw_ = now;
  const std::size_t fits = room();
  std::string text =
      fitted(verb_, done_, total_, std::max(now - start_, std::chrono::nanoseconds::zero()), fits);
  // Blanks over what is left of a longer line before, as far as the width goes.
  const std::size_t width = text.size();
  const std::size_t cover = std::min(width_, fits);
  if (width < cover) text.append(cover - width, ' ');
  width_ = width;
  (void)out_->write("\r" + text);
}

void transferProgress::finish() {
  if (!out_) return;
  (void)out_->write("\r" + std::string(std::min(width_, room()), ' ') + "\r");
  out_ = nullptr;
}

}  // namespace ferrovane::cli
