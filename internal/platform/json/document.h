// A read-only JSON document for answers that are only read and printed: no
// value is copied out of the received bytes unless it has to be. Strings and
// number texts are views into those bytes (or, for strings with escapes, into
// the document's own arena); arrays and objects are arrays of nodes in the
// arena. It reads exactly what json::parse reads (same UTF-8 repair, nesting
// limit, number texts, errors) and writes exactly what json::write writes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/error.h"
#include "internal/platform/core/io.h"
#include "internal/platform/json/json.h"

namespace ferrovane::json {

class Member;

class Node {
 public:
  // g++ 12 takes the scoped enumerators Array and Object for shadows of the aliases.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
#pragma GCC diagnostic pop

  Node() = default;  // null

  Kind kind() const;
  bool isNull() const { return tag() == kNull; }
  bool isBool() const { return tag() == kFalse || tag() == kTrue; }
  bool isNumber() const { return tag() == kNumber; }
  bool isString() const { return tag() == kString || tag() == kEscapedString; }
  bool isArray() const { return tag() == kArray; }
  bool isObject() const { return tag() == kObject; }

  // Accessors; calling one of the wrong kind is a programming error.
  bool asBool() const { return tag() == kTrue; }
  // A number's source text, or a string's (unescaped) text. A string of a
  // document read with rawStrings that has escapes gives its text as written
  // between the quotes instead: escaped() tells.
  std::string_view text() const {
    const Extent e = extent();
    return {static_cast<const char*>(e.data), e.size};
  }
  std::span<const Node> items() const {
    const Extent e = extent();
    return {static_cast<const Node*>(e.data), e.size};
  }
  // In byte order of their keys, each key once.
  std::span<const Member> members() const;

  // A string whose text() is still escaped (see Document::Options::rawStrings).
  bool escaped() const { return tag() == kEscapedString; }

  // The member `key` of an object, or nullptr (also for non-objects).
  const Node* find(std::string_view key) const;

 private:
  friend class Member;
  friend class NodeBuilder;

  // A node is one word: the kind, a short size and the address of the text
  // or of the items (user-space addresses fit in 48 bits). A size too large
  // for the word is kept, with the address, in an extent in the arena.
  struct Extent {
    const void* data;
    std::size_t size;
  };

  // Booleans, and strings kept escaped, are told apart by their tag.
  static constexpr std::uint64_t kNull = 0, kFalse = 1, kTrue = 2, kNumber = 3, kString = 4, kArray = 5, kObject = 6,
                                 kEscapedString = 7;
  static constexpr unsigned kTagBits = 3, kSizeBits = 13, kAddressShift = 16;
  // The size that says: the address is that of an Extent.
  static constexpr std::size_t kApart = (std::size_t{1} << kSizeBits) - 1;
  // Longest string and widest array or object a node holds.
  static constexpr std::size_t kMaxSize = (std::size_t{1} << 32) - 1;

  std::uint32_t tag() const { return static_cast<std::uint32_t>(bits_ & ((1u << kTagBits) - 1)); }
  Extent extent() const {
    const std::size_t size = (bits_ >> kTagBits) & kApart;
    const auto* data = reinterpret_cast<const void*>(static_cast<std::uintptr_t>(bits_ >> kAddressShift));
    if (size != kApart) return {data, size};
    return *static_cast<const Extent*>(data);
  }

  std::uint64_t bits_ = kNull;
};

// One member of an object: 16 bytes, the key packed as a node's text is.
class Member {
 public:
  std::string_view key() const {
    const std::size_t size = key_ & kKeyApart;
    const auto* data = reinterpret_cast<const char*>(static_cast<std::uintptr_t>(key_ >> Node::kAddressShift));
    if (size != kKeyApart) return {data, size};
    const auto* e = reinterpret_cast<const Node::Extent*>(data);
    return {static_cast<const char*>(e->data), e->size};
  }
  const Node& value() const { return value_; }

 private:
  friend class NodeBuilder;
  static constexpr std::size_t kKeyApart = (std::size_t{1} << Node::kAddressShift) - 1;
  std::uint64_t key_ = 0;
  Node value_;
};

inline std::span<const Member> Node::members() const {
  const Extent e = extent();
  return {static_cast<const Member*>(e.data), e.size};
}

class Document {
 public:
  struct Options {
    // Read the first value and ignore whatever follows it (json::parseFirst);
    // otherwise only white space may follow (json::parse).
    bool firstValueOnly = false;
    // Strings with escapes keep their text as written rather than being
    // unescaped into the arena (keys are always unescaped): a document that
    // is only written on again then holds each string once. They are still
    // checked, and written exactly as their unescaped text would be.
    bool rawStrings = false;
  };

  // Reads `text`, which must stay alive and unchanged as long as the document:
  // its strings point into it.
  static Result<Document> read(std::string_view text, Options options);
  // Like read; when the string's capacity leaves json::kReadPadding bytes
  // after its end, it is read in place rather than copied.
  static Result<Document> readInPlace(const std::string& text, Options options);
  // Like readInPlace, keeping the text: the document owns what it points into.
  static Result<Document> readOwned(std::string text, Options options);

  const Node& root() const { return root_; }

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  struct Storage;  // the arena, and the text when it had to be copied

 private:
  Document();
  std::unique_ptr<Storage> storage_;
  Node root_;
};

struct NodeWriteOptions {
  bool indent = true;      // two blanks per level; false: compact
  bool escapeHTML = true;  // <, > and & as \u003c, \u003e, \u0026
  // DEL, the C1 controls and the bidirectional controls written as \uXXXX
  // too, so that no string can act on a terminal that shows the text.
  bool escapeControls = false;
};

// The text of a string node: text() itself, or, for a string kept escaped,
// its unescaped text built in `scratch`.
std::string_view unescapedText(const Node& node, std::string& scratch);

// Appends text::safeLine(unescapedText(node)) to `out` without building the
// unescaped text: a document's strings are valid UTF-8, so a string kept
// escaped is made safe as it is unescaped, in one pass.
void appendSafeText(std::string& out, const Node& node);

// The value of `node` (strings unescaped), as json::parse would have read it.
Value toValue(const Node& node);

// Appends the JSON text of `node` to `out`, as json::write writes the same value.
void append(std::string& out, const Node& node, NodeWriteOptions options = {});
// Writes the JSON text of `node` and then `end` to `out`, through one large
// buffer handed on whenever it fills. Returns the first failure of `out`.
Error write(Writer& out, const Node& node, NodeWriteOptions options, std::string_view end = {});

// Writes a JSON text made of pieces to `sink` through one large buffer, handed
// on whenever it fills (a long string in pieces): a large document is never
// copied whole on its way out. Indentation, when asked for, starts at the
// outer level for every node.
class StreamWriter {
 public:
  // The buffer is handed on once it holds this much: large enough that
  // writes are few, small enough to add little to a document's memory.
  static constexpr std::size_t kFlushAt = 256 * 1024;

  StreamWriter(Writer& sink, NodeWriteOptions options, std::size_t flushAt = kFlushAt);
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  // Bytes as they are (punctuation, text already written as JSON).
  void raw(std::string_view text);
  // A string literal of `text`, as json::write writes it (meant for keys:
  // it is not cut into pieces, unlike the strings of a node).
  void string(std::string_view text);
  void node(const Node& node);
  // Hands on what is left; the first failure of the sink, if any.
  Error finish();

 private:
  std::string buffer_;
  Writer& sink_;
  NodeWriteOptions options_;
  std::size_t flushAt_;
  Error failure_;
};

}  // namespace ferrovane::json
