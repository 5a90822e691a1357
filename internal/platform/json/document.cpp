#include "internal/platform/json/document.h"

#include <simdjson.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "internal/platform/core/memory.h"
#include "internal/platform/json/literals.h"
#include "internal/platform/json/utf8.h"
#include "internal/platform/json/walk.h"
#include "internal/platform/text/text.h"

namespace ferrovane::json {

namespace od = simdjson::ondemand;
using simdjson::error_code;

// ---------------------------------------------------------------------------
// Nodes

Node::Kind Node::kind() const {
  switch (tag()) {
    case kFalse:
    case kTrue:
      return Kind::Bool;
    case kNumber:
      return Kind::Number;
    case kString:
    case kEscapedString:
      return Kind::String;
    case kArray:
      return Kind::Array;
    case kObject:
      return Kind::Object;
    default:
      return Kind::Null;
  }
}

namespace {

// Byte order of keys. Keys are short and mostly differ early: compared in
// place rather than through a call.
bool keyLess(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

}  // namespace

const Node* Node::find(std::string_view key) const {
  if (!isObject()) return nullptr;
  const auto all = members();
  auto it = std::lower_bound(all.begin(), all.end(), key,
                             [](const Member& m, std::string_view k) { return keyLess(m.key(), k); });
  return it != all.end() && it->key() == key ? &it->value() : nullptr;
}

// ---------------------------------------------------------------------------
// Storage

namespace {

// Blocks of growing size; nothing is freed before the document goes.
class Arena {
 public:
  void* allocate(std::size_t bytes) {
    bytes = (bytes + 7) & ~std::size_t{7};
    if (left_ < bytes) {
      next_ = std::min<std::size_t>(next_ * 2, kMaxBlock);
      const std::size_t size = std::max(bytes, next_);
      // Large blocks start on a huge page, so that all of them can be one.
      void* block = size >= kHugeBlock ? std::aligned_alloc(kHugePage, (size + kHugePage - 1) & ~(kHugePage - 1))
                                       : std::malloc(size);
      if (block == nullptr) throw std::bad_alloc();
      blocks_.emplace_back(static_cast<std::byte*>(block));
      at_ = blocks_.back().get();
      if (size >= kHugeBlock) adviseHugePages(at_, size);
      left_ = size;
    }
    void* p = at_;
    at_ += bytes;
    left_ -= bytes;
    return p;
  }

  // A large text makes a large document: its blocks start at the largest
  // size rather than growing through a dozen small ones.
  void expect(std::size_t textBytes) {
    if (textBytes >= kHugeBlock) next_ = std::max(next_, kMaxBlock / 2);
  }

 private:
  // Large documents end in blocks of several MiB, backed by huge pages.
  static constexpr std::size_t kMaxBlock = 8 << 20;
  static constexpr std::size_t kHugeBlock = 4 << 20;
  static constexpr std::size_t kHugePage = 2 << 20;
  struct Free {
    void operator()(std::byte* block) const { std::free(block); }
  };
  std::vector<std::unique_ptr<std::byte, Free>> blocks_;
  std::byte* at_ = nullptr;
  std::size_t left_ = 0;
  std::size_t next_ = 2048;
};

}  // namespace

struct Document::Storage {
  Arena arena;
  std::string copy;   // the text when it could not be read in place
  std::string owned;  // the text handed over with it (readOwned)
};

Document::Document() : storage_(std::make_unique<Storage>()) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

// ---------------------------------------------------------------------------
// Reading: the walk of json::parse, building nodes instead of values, and a
// direct reader for the plainly well-formed documents that most answers are.

class NodeBuilder {
 public:
  using Slot = Node;
  static constexpr bool kMayKeepEscapes = true;

  NodeBuilder(Arena& arena, bool rawStrings) : arena_(arena), raw_(rawStrings) {}

  // The steps the walk calls.
  bool keepEscapes() const { return raw_; }

  error_code number(std::string_view token, Node& out) {
    out = make(Node::kNumber, token.data(), token.size());
    return simdjson::SUCCESS;
  }

  error_code string(std::string_view text, bool inBuffer, Node& out) {
    if (text.size() > Node::kMaxSize) return simdjson::CAPACITY;
    if (!inBuffer) text = copy(text);
    out = make(Node::kString, text.data(), text.size());
    return simdjson::SUCCESS;
  }

  // A string body with escapes, kept as written.
  error_code escapedString(std::string_view body, Node& out) {
    if (!detail::validStringBody(body)) return simdjson::STRING_ERROR;
    if (body.size() > Node::kMaxSize) return simdjson::CAPACITY;
    out = make(Node::kEscapedString, body.data(), body.size());
    return simdjson::SUCCESS;
  }

  error_code boolean(bool b, Node& out) {
    out = make(b ? Node::kTrue : Node::kFalse, nullptr, 0);
    return simdjson::SUCCESS;
  }

  error_code null(Node& out) {
    out = Node();
    return simdjson::SUCCESS;
  }

  // The items and members of the arrays and objects being read wait on a
  // stack until their container ends.
  std::size_t beginArray(Node&) { return items_.size(); }

  template <class Read>
  error_code item(std::size_t, Read&& read) {
    Node item;
    if (auto e = read(item)) return e;
    items_.push_back(item);
    return simdjson::SUCCESS;
  }

  error_code endArray(std::size_t start, Node& out) { return storeItems(start, out); }

  std::size_t beginObject(Node&) { return members_.size(); }

  template <class Read>
  error_code member(std::size_t, std::string_view key, bool inBuffer, Read&& read) {
    if (!inBuffer) key = copy(key);
    if (key.size() > UINT32_MAX) return simdjson::CAPACITY;
    Member m;
    if (auto e = read(m.value_)) return e;
    setKey(m, key);
    members_.push_back(m);
    return simdjson::SUCCESS;
  }

  error_code endObject(std::size_t start, Node& out) { return storeMembers(start, out); }

  // A strict reader of the whole text without simdjson's index of it (which
  // would take four bytes per token besides the nodes). It builds the same
  // nodes as the walk and gives up at the first thing it does not accept as
  // plainly well-formed: errors, and documents with odd endings, are left to
  // the walk. True when `out` holds the document.
  bool readDirect(std::string_view text, bool allowTrailing, Node& out) {
    at_ = text.data();
    end_ = at_ + text.size();
    skipSpace();
    if (!directValue(out, 0)) {
      items_.clear();
      members_.clear();
      return false;
    }
    skipSpace();
    return allowTrailing || at_ == end_;
  }

 private:
  static bool space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
  // What may follow a number or a literal inside an array or object.
  static bool delimiter(char c) { return space(c) || c == ',' || c == ']' || c == '}'; }

  void skipSpace() {
    while (at_ < end_ && space(*at_)) ++at_;
  }

  bool ends() const { return at_ == end_ || delimiter(*at_); }

  bool literal(std::string_view word, std::uint64_t tag, Node& out) {
    if (static_cast<std::size_t>(end_ - at_) < word.size() || std::memcmp(at_, word.data(), word.size()) != 0) {
      return false;
    }
    at_ += word.size();
    out = make(tag, nullptr, 0);
    return ends();
  }

  bool directValue(Node& out, int depth) {
    if (at_ == end_) return false;
    switch (*at_) {
      case '[':
        return directArray(out, depth + 1);
      case '{':
        return directObject(out, depth + 1);
      case '"': {
        std::string_view s;
        bool escaped = false;
        if (!directString(s, raw_, escaped) || s.size() > Node::kMaxSize) return false;
        out = make(escaped ? Node::kEscapedString : Node::kString, s.data(), s.size());
        return true;
      }
      case 't':
        return literal("true", Node::kTrue, out);
      case 'f':
        return literal("false", Node::kFalse, out);
      case 'n':
        return literal("null", Node::kNull, out);
      default: {
        const char* start = at_;
        while (at_ < end_ && ((*at_ >= '0' && *at_ <= '9') || *at_ == '-' || *at_ == '+' || *at_ == '.' ||
                              *at_ == 'e' || *at_ == 'E')) {
          ++at_;
        }
        const std::string_view token(start, static_cast<std::size_t>(at_ - start));
        if (token.empty() || !validNumber(token) || !ends()) return false;
        out = make(Node::kNumber, token.data(), token.size());
        return true;
      }
    }
  }

  bool directArray(Node& out, int depth) {
    if (depth > kMaxDepth) return false;
    ++at_;
    const std::size_t start = items_.size();
    skipSpace();
    if (at_ < end_ && *at_ == ']') {
      ++at_;
    } else {
      for (;;) {
        Node item;
        if (!directValue(item, depth)) return false;
        items_.push_back(item);
        skipSpace();
        if (at_ == end_) return false;
        const char c = *at_++;
        if (c == ']') break;
        if (c != ',') return false;
        skipSpace();
      }
    }
    return storeItems(start, out) == simdjson::SUCCESS;
  }

  bool directObject(Node& out, int depth) {
    if (depth > kMaxDepth) return false;
    ++at_;
    const std::size_t start = members_.size();
    skipSpace();
    if (at_ < end_ && *at_ == '}') {
      ++at_;
    } else {
      for (;;) {
        std::string_view key;
        bool escaped = false;
        if (at_ == end_ || *at_ != '"' || !directString(key, false, escaped) || key.size() > UINT32_MAX) return false;
        skipSpace();
        if (at_ == end_ || *at_ != ':') return false;
        ++at_;
        skipSpace();
        Member m;
        if (!directValue(m.value_, depth)) return false;
        setKey(m, key);
        members_.push_back(m);
        skipSpace();
        if (at_ == end_) return false;
        const char c = *at_++;
        if (c == '}') break;
        if (c != ',') return false;
        skipSpace();
      }
    }
    return storeMembers(start, out) == simdjson::SUCCESS;
  }

  static bool hexDigits4(const char* p) {
    for (int k = 0; k < 4; ++k) {
      if (text::hexValue(p[k]) < 0) return false;
    }
    return true;
  }

  // The end of the run from `p` on that a string literal holds as it is: the
  // first quote, backslash or control character, or `end`. Sixteen bytes at
  // a time where the machine can.
  static const char* plainRunEnd(const char* p, const char* end) {
#ifdef __SSE2__
    const __m128i controlMax = _mm_set1_epi8(0x1F), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    while (end - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i found = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, controlMax), v),
                                         _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
      const int mask = _mm_movemask_epi8(found);
      if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
      p += 16;
    }
#endif
    while (p < end) {
      if (end - p >= 8 && detail::plainStringWordAt(p)) {
        p += 8;
        continue;
      }
      if (static_cast<unsigned char>(*p) < 0x20 || *p == '"' || *p == '\\') break;
      ++p;
    }
    return p;
  }

  // At the opening quote; leaves `at_` after the closing one. With
  // `keepEscapes`, a string with escapes comes back as written, and `kept` says so.
  bool directString(std::string_view& out, bool keepEscapes, bool& kept) {
    const char* start = ++at_;
    bool escaped = false;
    for (;;) {
      at_ = plainRunEnd(at_, end_);
      if (at_ >= end_) return false;
      if (*at_ == '"') break;
      if (*at_ != '\\') return false;  // a control character
      // Each escape is checked here, so that a string kept as written needs
      // no second look.
      if (end_ - at_ < 2) return false;
      escaped = true;
      const char e = at_[1];
      if (e == 'u') {
        if (end_ - at_ < 6 || !hexDigits4(at_ + 2)) return false;
        at_ += 6;
      } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
        at_ += 2;
      } else {
        return false;
      }
    }
    const std::string_view body(start, static_cast<std::size_t>(at_ - start));
    ++at_;
    if (!escaped) {
      out = body;
      return true;
    }
    if (keepEscapes) {
      out = body;
      kept = true;
      return true;
    }
    if (!detail::unescapeString(body, scratch_)) return false;
    out = copy(scratch_);
    return true;
  }

  error_code storeItems(std::size_t start, Node& out) {
    const std::size_t n = items_.size() - start;
    if (n > Node::kMaxSize) return simdjson::CAPACITY;
    Node* stored = n ? static_cast<Node*>(arena_.allocate(n * sizeof(Node))) : nullptr;
    std::copy(items_.begin() + static_cast<std::ptrdiff_t>(start), items_.end(), stored);
    items_.resize(start);
    out = make(Node::kArray, stored, n);
    return simdjson::SUCCESS;
  }

  error_code storeMembers(std::size_t start, Node& out) {
    const std::size_t n = sortMembers(start);
    if (n > Node::kMaxSize) return simdjson::CAPACITY;
    Member* stored = n ? static_cast<Member*>(arena_.allocate(n * sizeof(Member))) : nullptr;
    std::copy(members_.begin() + static_cast<std::ptrdiff_t>(start),
              members_.begin() + static_cast<std::ptrdiff_t>(start + n), stored);
    members_.resize(start);
    out = make(Node::kObject, stored, n);
    return simdjson::SUCCESS;
  }

  // A node of `tag` for `size` bytes or items at `data`.
  Node make(std::uint64_t tag, const void* data, std::size_t size) {
    if (size >= Node::kApart) {
      data = new (arena_.allocate(sizeof(Node::Extent))) Node::Extent{data, size};
      size = Node::kApart;
    }
    Node node;
    node.bits_ = tag | size << Node::kTagBits | address(data) << Node::kAddressShift;
    return node;
  }

  void setKey(Member& m, std::string_view key) {
    const void* data = key.data();
    std::size_t size = key.size();
    if (size >= Member::kKeyApart) {
      data = new (arena_.allocate(sizeof(Node::Extent))) Node::Extent{data, size};
      size = Member::kKeyApart;
    }
    m.key_ = size | address(data) << Node::kAddressShift;
  }

  std::uint64_t address(const void* p) {
    const auto a = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p));
    if (a >> (64 - Node::kAddressShift)) unplaceable_ = true;
    return a;
  }

 public:
  // An address did not fit a node: the document cannot be held.
  bool unplaceable_ = false;

 private:
  std::string_view copy(std::string_view s) {
    if (s.empty()) return {};
    char* stored = static_cast<char*>(arena_.allocate(s.size()));
    std::memcpy(stored, s.data(), s.size());
    return {stored, s.size()};
  }

  // Sorts the members from `start` on by key; of a repeated key only the last
  // stays. Returns how many remain.
  std::size_t sortMembers(std::size_t start) {
    if (start == members_.size()) return 0;  // first + 1 below would pass the end
    auto first = members_.begin() + static_cast<std::ptrdiff_t>(start);
    auto last = members_.end();
    const auto less = [](const Member& a, const Member& b) { return keyLess(a.key(), b.key()); };
    // Stable, so that the members of one key stay in document order.
    if (last - first <= 32) {
      for (auto i = first + 1; i < last; ++i) {
        Member m = *i;
        auto j = i;
        for (; j > first && less(m, *(j - 1)); --j) *j = *(j - 1);
        *j = m;
      }
    } else {
      std::stable_sort(first, last, less);
    }
    auto out = first;
    for (auto i = first; i < last; ++i) {
      if (i + 1 < last && i->key() == (i + 1)->key()) continue;
      *out++ = *i;
    }
    members_.erase(out, last);
    return static_cast<std::size_t>(out - first);
  }

  Arena& arena_;
  bool raw_;                  // strings with escapes are kept as written
  const char* at_ = nullptr;  // the direct reader's place
  const char* end_ = nullptr;
  std::vector<Node> items_;      // the items of the arrays being read
  std::vector<Member> members_;  // the members of the objects being read
  std::string scratch_;
};

namespace {

Result<Node> placed(const NodeBuilder& builder, Node root) {
  if (builder.unplaceable_) return fail(detail::readError(simdjson::CAPACITY));
  return root;
}

Result<Node> readBuffer(simdjson::padded_string_view buffer, bool allowTrailing, bool rawStrings, Arena& arena) {
  NodeBuilder builder(arena, rawStrings);
  Node out;
  if (auto e = detail::readDocument(buffer, allowTrailing, builder, out)) return fail(detail::readError(e));
  return placed(builder, out);
}

// `readable`: bytes readable from text.data() on (at least text.size()).
Result<Node> readText(std::string_view text, std::size_t readable, Document::Options options,
                      Document::Storage& storage) {
  const bool allowTrailing = options.firstValueOnly;
  if (text.empty()) return fail(detail::readError(simdjson::EMPTY));
  // A document kept for writing on holds few nodes for its size (its long
  // strings stay in the text): its arena grows only as it needs.
  if (!options.rawStrings) storage.arena.expect(text.size());
  const bool valid = simdjson::validate_utf8(text.data(), text.size());
  if (valid) {
    NodeBuilder direct(storage.arena, options.rawStrings);
    Node out;
    if (direct.readDirect(text, allowTrailing, out)) return placed(direct, out);
  }
  if (!valid) {
    storage.copy = detail::repairedUTF8(text);
    NodeBuilder direct(storage.arena, options.rawStrings);
    Node out;
    if (direct.readDirect(storage.copy, allowTrailing, out)) return placed(direct, out);
    const std::size_t size = storage.copy.size();
    storage.copy.reserve(size + simdjson::SIMDJSON_PADDING);
    return readBuffer(simdjson::padded_string_view(storage.copy.data(), size, storage.copy.capacity()), allowTrailing,
                      options.rawStrings, storage.arena);
  }
  if (readable >= text.size() + simdjson::SIMDJSON_PADDING) {
    return readBuffer(simdjson::padded_string_view(text.data(), text.size(), readable), allowTrailing,
                      options.rawStrings, storage.arena);
  }
  storage.copy.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  storage.copy.assign(text);
  return readBuffer(simdjson::padded_string_view(storage.copy.data(), text.size(), storage.copy.capacity()),
                    allowTrailing, options.rawStrings, storage.arena);
}

// Reads `text` whole, or its first value, as json::parse and json::parseFirst
// do. Every read starts the storage afresh: the nodes of the last one stay.
Result<Node> readWhole(std::string_view text, std::size_t readable, Document::Options options,
                       Document::Storage& storage) {
  return detail::readWhole(text, readable, options.firstValueOnly,
                           [&](std::string_view part, std::size_t partReadable, bool allowTrailing) {
                             // The text handed over with the document (which `text` may view) stays.
                             storage.arena = Arena{};
                             storage.copy = std::string();
                             return readText(part, partReadable,
                                             {.firstValueOnly = allowTrailing, .rawStrings = options.rawStrings},
                                             storage);
                           });
}

}  // namespace

Result<Document> Document::read(std::string_view text, Options options) {
  Document doc;
  auto root = readWhole(text, text.size(), options, *doc.storage_);
  if (!root) return fail(root.error());
  doc.root_ = *root;
  return doc;
}

Result<Document> Document::readInPlace(const std::string& text, Options options) {
  Document doc;
  auto root = readWhole(text, text.capacity(), options, *doc.storage_);
  if (!root) return fail(root.error());
  doc.root_ = *root;
  return doc;
}

Result<Document> Document::readOwned(std::string text, Options options) {
  Document doc;
  // Moved first: the nodes point into the document's own copy of the string.
  std::string& owned = doc.storage_->owned;
  owned = std::move(text);
  auto root = readWhole(owned, owned.capacity(), options, *doc.storage_);
  if (!root) return fail(root.error());
  doc.root_ = *root;
  return doc;
}

}  // namespace ferrovane::json
