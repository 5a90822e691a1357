#include "internal/platform/json/document.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "internal/platform/core/memory.h"
#include "internal/platform/json/json.h"
#include "internal/platform/json/ondemand.h"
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

const Node* Node::find(std::string_view key) const {
  if (!isObject()) return nullptr;
  const auto all = members();
  auto it =
      std::lower_bound(all.begin(), all.end(), key, [](const Member& m, std::string_view k) { return m.key() < k; });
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
// Reading: the steps of json::parse, building nodes instead of values.

class NodeBuilder {
 public:
  NodeBuilder(Arena& arena, bool rawStrings) : arena_(arena), raw_(rawStrings) {}

  error_code readValue(od::value v, Node& out, int depth) {
    od::json_type type;
    if (auto e = v.type().get(type)) return e;
    switch (type) {
      case od::json_type::array: {
        od::array a;
        if (auto e = v.get_array().get(a)) return e;
        return readArray(a, out, depth + 1);
      }
      case od::json_type::object: {
        od::object o;
        if (auto e = v.get_object().get(o)) return e;
        return readObject(o, out, depth + 1);
      }
      case od::json_type::number: {
        // The number is not consumed: the next step skips it.
        const std::string_view token = text::trimRight(v.raw_json_token(), kSpace);
        if (!validNumber(token)) return simdjson::NUMBER_ERROR;
        out = make(Node::kNumber, token.data(), token.size());
        return simdjson::SUCCESS;
      }
      case od::json_type::string: {
        const std::string_view token = text::trimRight(v.raw_json_token(), kSpace);
        if (token.size() < 2) return simdjson::STRING_ERROR;
        const std::string_view body = token.substr(1, token.size() - 2);
        if (body.find('\\') == std::string_view::npos) {
          // Consumed, as json::parse consumes it: skipping an unread string
          // would let a colon after it pass for a comma.
          od::raw_json_string raw;
          if (auto e = v.get_raw_json_string().get(raw)) return e;
          return stringNode(body, out);
        }
        if (raw_) {
          od::raw_json_string raw;
          if (auto e = v.get_raw_json_string().get(raw)) return e;
          return escapedNode(body, out);
        }
        std::string_view s;
        if (v.get_string().get(s) == simdjson::SUCCESS) return stringNode(copy(s), out);
        if (!detail::unescapeString(body, scratch_)) return simdjson::STRING_ERROR;
        return stringNode(copy(scratch_), out);
      }
      case od::json_type::boolean: {
        bool b;
        if (auto e = v.get_bool().get(b)) return e;
        out = make(b ? Node::kTrue : Node::kFalse, nullptr, 0);
        return simdjson::SUCCESS;
      }
      case od::json_type::null: {
        bool isNull;
        if (auto e = v.is_null().get(isNull)) return e;
        if (!isNull) return simdjson::N_ATOM_ERROR;
        out = Node();
        return simdjson::SUCCESS;
      }
    }
    return simdjson::TAPE_ERROR;
  }

  error_code readArray(od::array a, Node& out, int depth) {
    if (depth > kMaxDepth) return simdjson::DEPTH_ERROR;
    const std::size_t start = items_.size();
    for (auto element : a) {
      od::value v;
      if (auto e = std::move(element).get(v)) return e;
      Node item;
      if (auto e = readValue(v, item, depth)) return e;
      items_.push_back(item);
    }
    return storeItems(start, out);
  }

  error_code readObject(od::object o, Node& out, int depth) {
    if (depth > kMaxDepth) return simdjson::DEPTH_ERROR;
    const std::size_t start = members_.size();
    for (auto field : o) {
      od::field f;
      if (auto e = std::move(field).get(f)) return e;
      Member m;
      std::string_view key;
      if (auto e = readKey(f, key)) return e;
      if (auto e = readValue(f.value(), m.value_, depth)) return e;
      setKey(m, key);
      members_.push_back(m);
    }
    return storeMembers(start, out);
  }

  // A scalar document: simdjson cannot hand it out as a value, so the token
  // is read here. `rest` receives what follows the token.
  error_code readRootScalar(od::document& doc, od::json_type type, Node& out, std::string_view& rest, const char* end) {
    std::string_view raw;
    if (auto e = doc.raw_json_token().get(raw)) return e;
    const std::string_view token = text::trimRight(raw, kSpace);
    rest = std::string_view(raw.data() + raw.size(), static_cast<std::size_t>(end - (raw.data() + raw.size())));
    switch (type) {
      case od::json_type::number:
        if (!validNumber(token)) return simdjson::NUMBER_ERROR;
        out = make(Node::kNumber, token.data(), token.size());
        return simdjson::SUCCESS;
      case od::json_type::string: {
        if (token.size() < 2 || token.back() != '"') return simdjson::STRING_ERROR;
        const std::string_view body = token.substr(1, token.size() - 2);
        std::string_view s;
        if (body.find('\\') == std::string_view::npos) return stringNode(body, out);
        if (raw_) return escapedNode(body, out);
        if (doc.get_string().get(s) == simdjson::SUCCESS) return stringNode(copy(s), out);
        if (!detail::unescapeString(body, scratch_)) return simdjson::STRING_ERROR;
        return stringNode(copy(scratch_), out);
      }
      case od::json_type::boolean:
        if (token == "true" || token == "false") {
          out = make(token == "true" ? Node::kTrue : Node::kFalse, nullptr, 0);
          return simdjson::SUCCESS;
        }
        return token.front() == 't' ? simdjson::T_ATOM_ERROR : simdjson::F_ATOM_ERROR;
      case od::json_type::null:
        if (token != "null") return simdjson::N_ATOM_ERROR;
        out = Node();
        return simdjson::SUCCESS;
      default:
        return simdjson::TAPE_ERROR;
    }
  }

  // A strict reader of the whole text without simdjson's index of it (which
  // would take four bytes per token besides the nodes). It builds the same
  // nodes as the steps above and gives up at the first thing it does not
  // accept as plainly well-formed: errors, and documents with odd endings,
  // are left to those steps. True when `out` holds the document.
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

  // At the opening quote; leaves `at_` after the closing one. With
  // `keepEscapes`, a string with escapes comes back as written, and `kept` says so.
  bool directString(std::string_view& out, bool keepEscapes, bool& kept) {
    const char* start = ++at_;
    bool escaped = false;
    for (;;) {
      while (at_ < end_) {
        if (end_ - at_ >= 8 && detail::plainStringWordAt(at_)) {
          at_ += 8;
          continue;
        }
        if (static_cast<unsigned char>(*at_) < 0x20 || *at_ == '"' || *at_ == '\\') break;
        ++at_;
      }
      if (at_ >= end_) return false;
      if (*at_ == '"') break;
      if (*at_ != '\\') return false;  // a control character
      escaped = true;
      at_ += 2;
    }
    const std::string_view body(start, static_cast<std::size_t>(at_ - start));
    ++at_;
    if (!escaped) {
      out = body;
      return true;
    }
    if (keepEscapes) {
      if (!detail::validStringBody(body)) return false;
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

  error_code stringNode(std::string_view s, Node& out) {
    if (s.size() > Node::kMaxSize) return simdjson::CAPACITY;
    out = make(Node::kString, s.data(), s.size());
    return simdjson::SUCCESS;
  }

  // A string body with escapes, kept as written.
  error_code escapedNode(std::string_view body, Node& out) {
    if (!detail::validStringBody(body)) return simdjson::STRING_ERROR;
    if (body.size() > Node::kMaxSize) return simdjson::CAPACITY;
    out = make(Node::kEscapedString, body.data(), body.size());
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

  error_code readKey(od::field& f, std::string_view& out) {
    // The key's body: the structural pass has already found where it ends.
    const char* start = f.key().raw();
    const char* p = start;
    bool escaped = false;
    while (*p != '"') {
      if (*p == '\\') {
        escaped = true;
        ++p;
      }
      ++p;
    }
    std::string_view key(start, static_cast<std::size_t>(p - start));
    if (escaped) {
      std::string_view unescaped;
      if (f.unescaped_key().get(unescaped) == simdjson::SUCCESS) {
        key = copy(unescaped);
      } else if (detail::unescapeString(key, scratch_)) {
        key = copy(scratch_);
      } else {
        return simdjson::STRING_ERROR;
      }
    }
    if (key.size() > UINT32_MAX) return simdjson::CAPACITY;
    out = key;
    return simdjson::SUCCESS;
  }

  // Sorts the members from `start` on by key; of a repeated key only the last
  // stays. Returns how many remain.
  std::size_t sortMembers(std::size_t start) {
    if (start == members_.size()) return 0;  // first + 1 below would pass the end
    auto first = members_.begin() + static_cast<std::ptrdiff_t>(start);
    auto last = members_.end();
    const auto less = [](const Member& a, const Member& b) { return a.key() < b.key(); };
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

// Documents up to this size share one parser per thread; bigger ones get a
// parser of their own so that its buffers do not outlive the call.
constexpr std::size_t kSharedParserLimit = 1 << 20;

Result<Node> placed(const NodeBuilder& builder, Node root) {
  if (builder.unplaceable_) return fail(detail::readError(simdjson::CAPACITY));
  return root;
}

Result<Node> readBuffer(simdjson::padded_string_view buffer, bool allowTrailing, bool rawStrings, Arena& arena) {
  thread_local od::parser sharedParser;
  std::unique_ptr<od::parser> ownParser;
  od::parser* parser = &sharedParser;
  if (buffer.size() > kSharedParserLimit) {
    ownParser = std::make_unique<od::parser>();
    parser = ownParser.get();
  }

  od::document doc;
  if (auto e = parser->iterate(buffer).get(doc)) return fail(detail::readError(e));
  od::json_type type;
  if (auto e = doc.type().get(type)) return fail(detail::readError(e));

  NodeBuilder builder(arena, rawStrings);
  Node out;
  if (type == od::json_type::array || type == od::json_type::object) {
    error_code e;
    if (type == od::json_type::array) {
      od::array a;
      e = doc.get_array().get(a);
      if (!e) e = builder.readArray(a, out, 1);
    } else {
      od::object o;
      e = doc.get_object().get(o);
      if (!e) e = builder.readObject(o, out, 1);
    }
    if (e) return fail(detail::readError(e));
    // current_location fails only once every token has been read.
    if (!allowTrailing && !doc.current_location().error()) {
      return fail(detail::readError(simdjson::TRAILING_CONTENT));
    }
    return placed(builder, out);
  }

  std::string_view rest;
  if (auto e = builder.readRootScalar(doc, type, out, rest, buffer.data() + buffer.size())) {
    return fail(detail::readError(e));
  }
  if (!allowTrailing && !text::trimRight(rest, kSpace).empty()) {
    return fail(detail::readError(simdjson::TRAILING_CONTENT));
  }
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

}  // namespace

namespace {

// What json::parse does when the whole buffer fails: simdjson checks the
// brackets of the whole buffer before reading the first value, so content
// after a value can fail it with a misleading error.
Result<Node> readWhole(std::string_view text, std::size_t readable, Document::Options options,
                       Document::Storage& storage) {
  const bool allowTrailing = options.firstValueOnly;
  auto whole = readText(text, readable, options, storage);
  if (whole) return whole;
  const std::size_t end = detail::firstValueEnd(text);
  if (end == std::string_view::npos || end >= text.size()) return whole;
  Document::Storage first;
  auto value = readText(text.substr(0, end), end, {.firstValueOnly = false, .rawStrings = options.rawStrings}, first);
  if (!value) return whole;
  if (!allowTrailing) {
    if (text::trimRight(text.substr(end), kSpace).empty()) return whole;
    return fail(detail::readError(simdjson::TRAILING_CONTENT));
  }
  // Read again into the document's own storage: the nodes of `first` point
  // into it. The text handed over with the document (which `text` may view) stays.
  storage.arena = Arena{};
  storage.copy = std::string();
  return readText(text.substr(0, end), end, {.firstValueOnly = false, .rawStrings = options.rawStrings}, storage);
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

// ---------------------------------------------------------------------------
// Writing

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

void appendEscape(std::string& out, char32_t cp) {
  const char escape[6] = {'\\', 'u', kHex[cp >> 12 & 0xF], kHex[cp >> 8 & 0xF], kHex[cp >> 4 & 0xF], kHex[cp & 0xF]};
  out.append(escape, sizeof escape);
}

// The text of a string literal between its quotes.
void appendStringBody(std::string& out, std::string_view text, NodeWriteOptions options) {
  const auto& special = kSpecial[(options.escapeHTML ? 1 : 0) + (options.escapeControls ? 2 : 0)];
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t j = i;
    while (j < n && !special[p[j]]) ++j;
    out.append(text.data() + i, j - i);
    if (j == n) break;
    const unsigned char b = p[j];
    i = j + 1;
    switch (b) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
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

// A long string is written in pieces of this size, so that it never has to
// fit in the buffer whole.
constexpr std::size_t kStringPiece = 64 * 1024;
// Escapes unescaped at a time when a string is written from its escaped text.
constexpr std::size_t kEscapesAtOnce = 4096;

// \uD800 to \uDBFF: the first half of a surrogate pair, never cut from its second.
bool highSurrogateEscape(std::string_view escape) {
  return escape.size() == 6 && escape[1] == 'u' && (escape[2] == 'd' || escape[2] == 'D') &&
         text::hexValue(escape[3]) >= 8 && text::hexValue(escape[3]) <= 0xB;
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
    if (escaped) {
      escapedBody(text);
    } else {
      plainBody(text);
    }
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

  // Well-formed UTF-8, cut into pieces between characters.
  void plainBody(std::string_view text) {
    while (!text.empty() && !failure_) {
      std::size_t n = text.size();
      if (sink_ && n > kStringPiece) {
        n = kStringPiece;
        // At most three continuation bytes in a row in well-formed text.
        while (n > kStringPiece - 4 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
      }
      appendStringBody(out_, text.substr(0, n), options_);
      text.remove_prefix(n);
      flushIfFull();
    }
  }

  // A checked string body with escapes: the plain runs as they are, the
  // escapes unescaped a run at a time, so that the output is that of the
  // unescaped text without that text ever being made whole.
  void escapedBody(std::string_view body) {
    std::size_t i = 0;
    while (i < body.size() && !failure_) {
      std::size_t run = body.find('\\', i);
      if (run == std::string_view::npos) run = body.size();
      if (run > i) {
        plainBody(body.substr(i, run - i));
        i = run;
        continue;
      }
      std::size_t end = i;
      for (std::size_t count = 1; end < body.size() && body[end] == '\\'; ++count) {
        const std::string_view escape = body.substr(end, body[end + 1] == 'u' ? 6 : 2);
        end += escape.size();
        if (count >= kEscapesAtOnce && !highSurrogateEscape(escape)) break;
      }
      detail::unescapeString(body.substr(i, end - i), scratch_);
      appendStringBody(out_, scratch_, options_);
      i = end;
      flushIfFull();
    }
  }

  std::string& out_;
  Writer* sink_;
  NodeWriteOptions options_;
  Error& failure_;
  std::size_t flushAt_;
  std::string scratch_;
};

}  // namespace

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
