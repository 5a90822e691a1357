// Writing the nodes of a read-only document: whole, or through one buffer
// handed on whenever it fills.
#include "internal/platform/json/document.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <string>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "internal/platform/json/json.h"
#include "internal/platform/json/literals.h"
#include "internal/platform/json/utf8.h"
#include "internal/platform/text/sixteen_byte_scan.h"
#include "internal/platform/text/terminal.h"
#include "internal/platform/text/text.h"

namespace ferrovane::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that a string literal cannot take as they are. Strings of a document
// are well-formed UTF-8, so of the bytes from 0x80 on only the lead bytes of
// what is escaped need a look: E2 (U+2028, U+2029, bidi controls) and C2 (C1).
constexpr std::array<bool, 256> specialBytes(bool escapeHTML, bool escapeControls) {
  std::array<bool, 256> special{};
  for (int b = 0; b < 0x20; ++b) special[b] = true;
  special['"'] = special['\\'] = true;
  if (escapeHTML) special['<'] = special['>'] = special['&'] = true;
  special[0xE2] = true;
  if (escapeControls) special[0x7F] = special[0xC2] = true;
  return special;
}
constexpr std::array<std::array<bool, 256>, 4> kSpecial = {specialBytes(false, false), specialBytes(true, false),
                                                           specialBytes(false, true), specialBytes(true, true)};

// The first position from `i` on of a byte that `special` marks, `n` when
// there is none. Plain text is crossed sixteen bytes at a time where the
// machine can.
std::size_t nextSpecial(const unsigned char* p, std::size_t i, std::size_t n, const std::array<bool, 256>& special,
                        NodeWriteOptions options) {
#ifdef __SSE2__
  // A byte that is not looked for is given as a quote, which is anyway.
  const auto byte = [](bool wanted, char c) { return _mm_set1_epi8(wanted ? c : '"'); };
  const __m128i controlMax = _mm_set1_epi8(0x1F), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                lt = byte(options.escapeHTML, '<'),
                gt = byte(options.escapeHTML, '>'), amp = byte(options.escapeHTML, '&'),
                del = byte(options.escapeControls, 0x7F), c2 = byte(options.escapeControls, static_cast<char>(0xC2));
  while (n - i >= 17) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
    const __m128i punctuation = text::generalPunctuationLeads(v, after);
    const __m128i found = _mm_or_si128(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, controlMax), v), _mm_cmpeq_epi8(v, quote)),
                     _mm_or_si128(_mm_cmpeq_epi8(v, backslash), punctuation)),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt)),
                     _mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_or_si128(_mm_cmpeq_epi8(v, del), _mm_cmpeq_epi8(v, c2)))));
    const int mask = _mm_movemask_epi8(found);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#else
  static_cast<void>(options);
#endif
  while (i < n && !special[p[i]]) ++i;
  return i;
}

void appendEscape(std::string& out, char32_t cp) {
  const char escape[6] = {'\\', 'u', kHex[cp >> 12 & 0xF], kHex[cp >> 8 & 0xF], kHex[cp >> 4 & 0xF], kHex[cp & 0xF]};
  out.append(escape, sizeof escape);
}

// A long string is written in pieces of at most this size, so that it never
// has to fit in the buffer whole.
constexpr std::size_t kStringPiece = 64 * 1024;
// Escapes unescaped at a time when a string is written from its escaped text.
constexpr std::size_t kEscapesAtOnce = 4096;

// \uD800 to \uDBFF: the first half of a surrogate pair, never cut from its second.
bool highSurrogateEscape(std::string_view escape) {
  return escape.size() == 6 && escape[1] == 'u' && (escape[2] == 'd' || escape[2] == 'D') &&
         text::hexValue(escape[3]) >= 8 && text::hexValue(escape[3]) <= 0xB;
}

// For text written whole.
struct neverFull {
  bool operator()() const { return false; }
};

// The text of a string literal between its quotes. With `escaped`, `text` is
// a checked string body with escapes as written: the output is that of its
// unescaped text, which is never made whole. `full()`, called between pieces
// of a long text, hands the output on when it wants to and tells whether to
// stop (a failure).
template <class Full>
void appendStringBody(std::string& out, std::string_view text, NodeWriteOptions options, bool escaped,
                      std::string& scratch, Full&& full) {
  const auto& special = kSpecial[(options.escapeHTML ? 1 : 0) + (options.escapeControls ? 2 : 0)];
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0, handedOn = 0;
  while (i < n) {
    // Every piece of the text read, the output may be handed on.
    if (i - handedOn >= kStringPiece) {
      handedOn = i;
      if (full()) return;
    }
    const std::size_t stop = std::min(n, i + kStringPiece);
    const std::size_t j = nextSpecial(p, i, stop, special, options);
    out.append(text.data() + i, j - i);
    i = j;
    if (j == stop) continue;
    const unsigned char b = p[j];
    i = j + 1;
    switch (b) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        if (escaped) {
          const char next = text[j + 1];
          // These escapes are written as they were read.
          if (next != 'u' && next != '/') {
            out.append(text.data() + j, 2);
            i = j + 2;
            continue;
          }
          // The rest are unescaped a run at a time and written as their text.
          std::size_t end = j;
          for (std::size_t count = 1; end < n && text[end] == '\\'; ++count) {
            const std::string_view escape = text.substr(end, text[end + 1] == 'u' ? 6 : 2);
            end += escape.size();
            if (count >= kEscapesAtOnce && !highSurrogateEscape(escape)) break;
          }
          detail::unescapeString(text.substr(j, end - j), scratch);
          std::string none;
          appendStringBody(out, scratch, options, false, none, neverFull{});
          i = end;
          continue;
        }
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      default:
        break;
    }
    if (b < 0x80) {  // other controls, DEL, <, >, &
      appendEscape(out, b);
      continue;
    }
    // A lead byte with its whole sequence after it.
    if (b == 0xC2 && j + 1 < n && p[j + 1] >= 0x80 && p[j + 1] <= 0x9F) {
      appendEscape(out, p[j + 1]);
      i = j + 2;
      continue;
    }
    if (b == 0xE2 && j + 2 < n) {
      const unsigned char b1 = p[j + 1], b2 = p[j + 2];
      // U+2028 and U+2029 end lines in JavaScript.
      const bool lineEnd = b1 == 0x80 && (b2 == 0xA8 || b2 == 0xA9);
      const bool bidi = options.escapeControls &&
                        ((b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE) || (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9));
      if (lineEnd || bidi) {
        appendEscape(out, 0x2000 + ((b1 & 0x3F) << 6) + (b2 & 0x3F));
        i = j + 3;
        continue;
      }
    }
    out += static_cast<char>(b);
  }
}

class NodeWriter {
 public:
  NodeWriter(std::string& out, Writer* sink, NodeWriteOptions options, Error& failure,
             std::size_t flushAt = StreamWriter::kFlushAt)
      : out_(out), sink_(sink), options_(options), failure_(failure), flushAt_(flushAt) {}

  void value(const Node& v, int depth) {
    switch (v.kind()) {
      case Node::Kind::Null:
        out_ += "null";
        return;
      case Node::Kind::Bool:
        out_ += v.asBool() ? "true" : "false";
        return;
      case Node::Kind::Number:
        out_ += v.text();
        return;
      case Node::Kind::String:
        string(v.text(), v.escaped());
        return;
      case Node::Kind::Array: {
        const auto items = v.items();
        if (items.empty()) {
          out_ += "[]";
          return;
        }
        out_ += '[';
        for (std::size_t i = 0; i < items.size() && !failure_; ++i) {
          if (i) out_ += ',';
          newline(depth + 1);
          value(items[i], depth + 1);
          flushIfFull();
        }
        newline(depth);
        out_ += ']';
        return;
      }
      case Node::Kind::Object: {
        const auto members = v.members();
        if (members.empty()) {
          out_ += "{}";
          return;
        }
        out_ += '{';
        for (std::size_t i = 0; i < members.size() && !failure_; ++i) {
          if (i) out_ += ',';
          newline(depth + 1);
          string(members[i].key(), false);
          out_ += options_.indent ? ": " : ":";
          value(members[i].value(), depth + 1);
          flushIfFull();
        }
        newline(depth);
        out_ += '}';
        return;
      }
    }
  }

  // A string literal of `text`, or of the unescaped `text` when `escaped`.
  void string(std::string_view text, bool escaped) {
    out_ += '"';
    body(text, escaped);
    out_ += '"';
  }

  void flush() {
    if (!failure_ && !out_.empty()) failure_ = sink_->write(out_);
    out_.clear();
  }

  void flushIfFull() {
    if (sink_ && out_.size() >= flushAt_) flush();
  }

 private:
  void newline(int depth) {
    if (!options_.indent) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth) * 2, ' ');
  }

  void body(std::string_view text, bool escaped) {
    appendStringBody(out_, text, options_, escaped, scratch_, [this] {
      flushIfFull();
      return static_cast<bool>(failure_);
    });
  }

  std::string& out_;
  Writer* sink_;
  NodeWriteOptions options_;
  Error& failure_;
  std::size_t flushAt_;
  std::string scratch_;
};

}  // namespace

std::string_view unescapedText(const Node& node, std::string& scratch) {
  if (!node.escaped()) return node.text();
  detail::unescapeString(node.text(), scratch);  // checked when read
  return scratch;
}

void appendSafeText(std::string& out, const Node& node) {
  if (!node.escaped()) {
    text::appendSafeLine(out, node.text());
    return;
  }
  detail::appendSafeUnescaped(out, node.text());  // checked when read
}

Value toValue(const Node& node) {
  switch (node.kind()) {
    case Node::Kind::Null:
      return Value();
    case Node::Kind::Bool:
      return Value(node.asBool());
    case Node::Kind::Number:
      return Value(NumberText{std::string(node.text())});
    case Node::Kind::String: {
      if (!node.escaped()) return Value(node.text());
      std::string text;
      detail::unescapeString(node.text(), text);  // checked when read
      return Value(std::move(text));
    }
    case Node::Kind::Array: {
      Array items;
      items.reserve(node.items().size());
      for (const Node& item : node.items()) items.push_back(toValue(item));
      return Value(std::move(items));
    }
    case Node::Kind::Object: {
      Object members;
      for (const Member& m : node.members()) members.emplace_hint(members.end(), m.key(), toValue(m.value()));
      return Value(std::move(members));
    }
  }
  return Value();
}

void append(std::string& out, const Node& node, NodeWriteOptions options) {
  Error failure;
  NodeWriter writer(out, nullptr, options, failure);
  writer.value(node, 0);
}

Error write(Writer& out, const Node& node, NodeWriteOptions options, std::string_view end) {
  StreamWriter stream(out, options);
  stream.node(node);
  stream.raw(end);
  return stream.finish();
}

StreamWriter::StreamWriter(Writer& sink, NodeWriteOptions options, std::size_t flushAt)
    : sink_(sink), options_(options), flushAt_(flushAt) {
  buffer_.reserve(flushAt + std::min(flushAt, kStringPiece) / 4 + 64);
}

void StreamWriter::raw(std::string_view text) {
  if (failure_) return;
  NodeWriter writer(buffer_, &sink_, options_, failure_, flushAt_);
  buffer_ += text;
  writer.flushIfFull();
}

void StreamWriter::string(std::string_view text) {
  if (failure_) return;
  NodeWriter writer(buffer_, &sink_, options_, failure_, flushAt_);
  if (simdjson::validate_utf8(text.data(), text.size())) {
    writer.string(text, false);
  } else if (!options_.escapeControls) {
    // The program's own text may hold bytes that are no UTF-8: written as
    // json::write writes them.
    writeString(buffer_, text, options_.escapeHTML);
  } else {
    writer.string(detail::repairedUTF8(text), false);
  }
  writer.flushIfFull();
}

void StreamWriter::node(const Node& node) {
  if (failure_) return;
  NodeWriter writer(buffer_, &sink_, options_, failure_, flushAt_);
  writer.value(node, 0);
  writer.flushIfFull();
}

Error StreamWriter::finish() {
  NodeWriter writer(buffer_, &sink_, options_, failure_, flushAt_);
  writer.flush();
  return failure_;
}

}  // namespace ferrovane::json
