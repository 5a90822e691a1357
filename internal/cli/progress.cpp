#include "internal/cli/progress.h"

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

transferProgress::transferProgress(Writer* out, NowFunc now, std::string_view verb, std::int64_t total)
    : out_(out), now_(std::move(now)), verb_(verb), total_(total) {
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

void transferProgress::draw(std::chrono::system_clock::time_point now) {
  lastDraw_ = now;
  std::string text = line(verb_, done_, total_, std::max(now - start_, std::chrono::nanoseconds::zero()));
  // Blanks over what is left of a longer line before.
  const std::size_t width = text.size();
  if (width < width_) text.append(width_ - width, ' ');
  width_ = width;
  (void)out_->write("\r" + text);
}

void transferProgress::finish() {
  if (!out_) return;
  (void)out_->write("\r" + std::string(width_, ' ') + "\r");
  out_ = nullptr;
}

}  // namespace ferrovane::cli
