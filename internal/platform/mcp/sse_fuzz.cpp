// The server-sent events reader: the events of a stream and where it ends
// (last event id, retry) do not depend on how its bytes arrive, each event's
// data is made of the stream's data lines, and the last event id can always
// go back in a header as it stands.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/core/fuzz.h"
#include "internal/platform/core/io.h"
#include "internal/platform/mcp/client.h"
#include "internal/platform/unicode/unicode.h"

using namespace ferrovane;

namespace {

// Hands out the text in pieces of the given sizes, in turn.
class PieceReader final : public Reader {
 public:
  PieceReader(std::string_view text, std::vector<std::size_t> sizes) : text_(text), sizes_(std::move(sizes)) {}
  Result<std::size_t> read(std::span<char> buffer) override {
    std::size_t n =
        std::min({buffer.size(), text_.size(), sizes_.empty() ? buffer.size() : sizes_[turn_++ % sizes_.size()]});
    std::copy_n(text_.data(), n, buffer.data());
    text_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view text_;
  std::vector<std::size_t> sizes_;
  std::size_t turn_ = 0;
};

using Events = std::vector<std::pair<std::string, std::string>>;

struct Read {
  Events events;
  std::string error;
  std::string lastEventId;
  std::optional<std::chrono::milliseconds> retry;
  bool operator==(const Read&) const = default;
};

Read events(std::string_view stream, std::vector<std::size_t> sizes, std::size_t stopAfter) {
  PieceReader reader(stream, std::move(sizes));
  Read out;
  mcp::EventStreamPosition position;
  Error err = mcp::readServerSentEvents(
      reader,
      [&](std::string_view type, std::string_view data) {
        out.events.emplace_back(type, data);
        return out.events.size() < stopAfter;
      },
      &position);
  out.error = err ? err.text() : "";
  out.lastEventId = position.lastEventId;
  out.retry = position.retry;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::size_t stopAfter = 1 + data[0] % 8;
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < 1 + data[1] % 4; ++i) sizes.push_back(1 + (data[1] >> 2) * (i + 1) % 17);
  auto stream = fuzz::text(data + 2, size - 2);

  auto whole = events(stream, {}, SIZE_MAX);
  FUZZ_CHECK(events(stream, sizes, SIZE_MAX) == whole);
  FUZZ_CHECK(events(stream, {1}, SIZE_MAX) == whole);
  // Stopping early gives the first events.
  auto first = events(stream, sizes, stopAfter);
  FUZZ_CHECK(first.events.size() == std::min(stopAfter, whole.events.size()));
  FUZZ_CHECK(std::equal(first.events.begin(), first.events.end(), whole.events.begin()));
  for (const auto* read : {&whole, &first}) {
    const std::string& id = read->lastEventId;
    FUZZ_CHECK(id.size() <= mcp::kMaxEventIdBytes);
    FUZZ_CHECK(std::none_of(id.begin(), id.end(), [](char c) { return std::uint8_t(c) < 0x20 || c == 0x7F; }));
    for (std::size_t i = 0; i < id.size(); i += unicode::decodeAt(id, i).len) FUZZ_CHECK(unicode::decodeAt(id, i).valid);
  }
  for (const auto& [type, text] : whole.events) {
    FUZZ_CHECK(!type.empty());
    FUZZ_CHECK(type.find_first_of("\r\n") == std::string::npos);
    FUZZ_CHECK(text.find('\r') == std::string::npos);
  }
  return 0;
}
