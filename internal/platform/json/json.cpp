/*
 * Turns JSON text into Value trees with simdjson's on-demand parser, and turns trees back into
 * JSON or into plain text in Go's style. A parse runs through parseWhole, parseText, which repairs
 * UTF-8 and provides padding, and parseBuffer, where Reader copies the document into a Value in
 * one forward pass; if that fails, parseWhole cuts out the first value and tries it alone. Numbers
 * are kept as source text, so they are checked against the grammar on reading and again on
 * writing. Small documents share one parser per thread, so a result must own its data before
 * parseBuffer returns. Writing goes through Writer, while defaultText and scalarString give forms
 * meant for display.
 */
#include "internal/platform/json/json.h"
#include "internal/platform/json/ondemand.h"

#include <simdjson.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "internal/platform/text/text.h"

namespace ferrovane::json {

namespace od = simdjson::ondemand;

// ---------------------------------------------------------------------------
// Value

bool Value::isNumber() const {
  // Number is the kind the parser produces; Int and Double hold values already in binary form.
  const Kind k = kind();
  return k == Kind::Int || k == Kind::Double || k == Kind::Number;
}

namespace {

// A number's text as a double; beyond the range of double it saturates to
// infinity or zero as strtod would.
double textToDouble(std::string_view text) {
  double d = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  const bool negative = first != last && *first == '-';
  // from_chars refuses a leading '+', which JSON never has.
  auto [ptr, ec] = std::from_chars(first, last, d);
  if (ec == std::errc::result_out_of_range) {
    const auto e = text.find_first_of("eE");
    // The result code does not tell overflow from underflow, so the exponent's sign decides: 1e400
    // becomes infinity and -1e-400 becomes -0.0.
    const bool tiny = e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-';
    d = tiny ? 0.0 : HUGE_VAL;
    if (negative) d = -d;
  } else if (ec != std::errc()) {
    // Text with no number at its start, empty text included, counts as zero. Bytes after a number
    // are not looked at, so "12abc" would give 12.
    return 0;
  }
  return d;
}

}  // namespace

// A large Int is rounded to the nearest double, since a double holds only 53 significant bits.
// Other kinds give 0, which a caller cannot tell from a real zero without checking the kind.
double Value::toDouble() const {
  switch (kind()) {
    case Kind::Int:
      return static_cast<double>(asInt());
    case Kind::Double:
      return asDouble();
    case Kind::Number:
      return textToDouble(numberText());
    default:
      return 0;
  }
}

// Null means either that this is not an object or that the key is absent. The pointer refers to
// the member itself, so it is good only while that member exists.
const Value* Value::find(std::string_view key) const {
  if (!isObject()) return nullptr;
  const Object& members = asObject();
  auto it = members.find(key);
  return it == members.end() ? nullptr : &it->second;
}

// A missing member, a member of another kind and an empty string all give an empty view; use find
// where the difference matters.
std::string_view Value::stringAt(std::string_view key) const {
  const Value* member = find(key);
  return member != nullptr && member->isString() ? std::string_view(member->asString()) : std::string_view();
}

// ---------------------------------------------------------------------------
// UTF-8

namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8SequenceLength(std::string_view s) {
  // The cast keeps bytes from 0x80 up from turning negative where char is signed. Byte 0 is read
  // without a test, so s must not be empty.
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = at(0);
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  // C0 and C1 could only begin overlong forms and are left out. The narrowed second-byte ranges
  // below refuse overlong forms after E0 and F0, surrogates after ED and values above U+10FFFF
  // after F4.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // The length test comes before any later byte is read, so a sequence cut off by the end of the
  // text counts as malformed.
  if (s.size() < n) return 0;
  if (at(1) < lo || at(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (at(i) < 0x80 || at(i) > 0xBF) return 0;
  }
  return n;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Every byte that does not start a well-formed sequence becomes U+FFFD, the
// way Go decodes UTF-8.
std::string repairUTF8(std::string_view text) {
  std::string out;
  // One bad byte grows to three, so some slack is reserved, along with the padding parseText asks
  // for afterwards.
  out.reserve(text.size() + text.size() / 8 + simdjson::SIMDJSON_PADDING);
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t n = utf8SequenceLength(text.substr(i));
    if (n == 0) {
      out += kReplacement;
      // Only one byte is skipped, so the cut sequence E2 82 before an "A" gives two replacement
      // characters and then the "A".
      ++i;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

// Expects a code point up to U+10FFFF that is not a surrogate; unescapeLenient replaces lone
// surrogates before calling. Example: U+20AC takes the three-byte branch and gives E2 82 AC.
void appendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// ---------------------------------------------------------------------------
// Parsing

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// One cursor moves over an optional minus, the integer part, an optional fraction and an optional
// exponent. "-0.5e+3" passes; "+1", "1.", ".5" and empty text fail.
bool validNumber(std::string_view s) {
  using text::isDigit;
  std::size_t i = 0;
  const std::size_t n = s.size();
  // Moves the cursor past a run of digits and reports whether there was at least one, which each
  // part of a number needs.
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < n && isDigit(s[i])) ++i;
    return i > start;
  };
  if (i < n && s[i] == '-') ++i;
  if (i == n) return false;
  // A leading zero must stand alone: for "01" the cursor stops at 1 and the final end test refuses
  // the text.
  if (s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == n;
}

// The first matching entry in wording wins. Otherwise simdjson's message loses its final full stop
// and its leading capital, so that it reads well after a prefix such as "invalid JSON: ".
std::string errorText(simdjson::error_code code, std::span<const ErrorWording> wording) {
  for (const ErrorWording& w : wording) {
    if (w.code == code) return std::string(w.text);
  }
  std::string text = simdjson::error_message(code);
  if (!text.empty() && text.back() == '.') text.pop_back();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

namespace {

// Reads four hex digits from i, high digit first: "00e9" gives 14 * 16 + 9 = 0xE9. On failure out
// may hold a partial value and must not be used.
bool readHex4(std::string_view s, std::size_t i, char32_t& out) {
  if (i + 4 > s.size()) return false;
  out = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int d = text::hexValue(s[i + k]);
    if (d < 0) return false;
    out = out * 16 + static_cast<char32_t>(d);
  }
  return true;
}

// Unescapes the body of a string literal (without its quotes). simdjson
// refuses unpaired surrogate escapes; they become U+FFFD here, as Go reads them.
bool unescapeLenient(std::string_view body, std::string& out) {
  out.clear();
  out.reserve(body.size());
  std::size_t i = 0;
  while (i < body.size()) {
    // The run up to the next escape is copied in one piece.
    std::size_t run = i;
    while (body.size() - run >= 8 && detail::plainStringWordAt(body.data() + run)) run += 8;
    // The eight-byte steps stop at a word that needs a closer look or at a short tail; this loop
    // finds the exact byte. A raw control character or a bare quote makes the body invalid.
    while (run < body.size() && body[run] != '\\') {
      if (static_cast<unsigned char>(body[run]) < 0x20 || body[run] == '"') return false;
      ++run;
    }
    out.append(body.data() + i, run - i);
    i = run;
    if (i == body.size()) break;
    // A backslash as the last byte has no escape letter after it.
    if (i + 1 >= body.size()) return false;
    const char e = body[i + 1];
    i += 2;
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        char32_t cp;
        if (!readHex4(body, i, cp)) return false;
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00) {
          char32_t low;
          if (i + 1 < body.size() && body[i] == '\\' && body[i + 1] == 'u' && readHex4(body, i + 2, low) &&
              low >= 0xDC00 && low < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          // A low surrogate met here had no high one before it, since a matched pair is consumed
          // as a whole above.
          cp = 0xFFFD;
        }
        appendUTF8(out, cp);
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

// The body of the string literal whose opening quote precedes `start`.
// The structural pass has already found where every string ends.
std::string_view stringBody(const char* start) {
  // A backslash and the byte after it are passed together, so an escaped quote does not end the
  // scan. The loop has no bound, so the literal must have its closing quote.
  const char* p = start;
  while (*p != '"') p += (*p == '\\') ? 2 : 1;
  return {start, static_cast<std::size_t>(p - start)};
}

using simdjson::error_code;

// Copies an on-demand document into a Value tree. The cursor behind the od types moves forward
// only, so values have to be read in document order, each before the next is asked for. After an
// error the output may be partly filled and has to be dropped.
class Reader {
 public:
  // Here depth is the nesting level of the container that holds v; a nested array or object is
  // read at depth + 1, which readArray and readObject test against the limit.
  error_code readValue(od::value v, Value& out, int depth) {
    od::json_type type;
    // The type is judged from the first byte alone, so each scalar branch still has to check the
    // rest of its token.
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
        // The token was never parsed as a number by simdjson, so its grammar is checked here.
        if (!validNumber(token)) return simdjson::NUMBER_ERROR;
        // Keeping the text preserves what a double would lose, such as the last digits of a long
        // integer or the final zero of 1.10.
        out = Value(NumberText{std::string(token)});
        return simdjson::SUCCESS;
      }
      case od::json_type::string: {
        std::string_view s;
        if (v.get_string().get(s) == simdjson::SUCCESS) {
          // The view points into the parser's string buffer, which a later parse reuses, hence the
          // copy.
          out = Value(std::string(s));
          return simdjson::SUCCESS;
        }
        // The raw token still has its quotes and may carry trailing white space; both are removed
        // before the lenient decoder gets the body.
        const std::string_view token = text::trimRight(v.raw_json_token(), kSpace);
        if (token.size() < 2 || !unescapeLenient(token.substr(1, token.size() - 2), scratch_)) {
          return simdjson::STRING_ERROR;
        }
        out = Value(scratch_);
        return simdjson::SUCCESS;
      }
      case od::json_type::boolean: {
        bool b;
        if (auto e = v.get_bool().get(b)) return e;
        out = Value(b);
        return simdjson::SUCCESS;
      }
      case od::json_type::null: {
        bool isNull;
        if (auto e = v.is_null().get(isNull)) return e;
        // A word that merely starts with n can get this far; an error and a false answer both end
        // in failure.
        if (!isNull) return simdjson::N_ATOM_ERROR;
        out = Value();
        return simdjson::SUCCESS;
      }
    }
    return simdjson::TAPE_ERROR;
  }

  error_code readArray(od::array a, Value& out, int depth) {
    // Testing before anything is built bounds the recursion. The root container is level 1, so
    // exactly kMaxDepth levels are accepted.
    if (depth > kMaxDepth) return simdjson::DEPTH_ERROR;
    out = Value(Array{});
    Array& items = out.asArray();
    for (auto element : a) {
      od::value v;
      if (auto e = std::move(element).get(v)) return e;
      // The element is parsed straight into its new slot. The reference stays good because nested
      // reads fill the slot and do not touch items.
      if (auto e = readValue(v, items.emplace_back(), depth)) return e;
    }
    return simdjson::SUCCESS;
  }

  // Works like readArray, with keys decoded first. For a repeated key try_emplace returns the
  // existing slot and the read overwrites it, so {"a":1,"a":2} leaves a as 2.
  error_code readObject(od::object o, Value& out, int depth) {
    if (depth > kMaxDepth) return simdjson::DEPTH_ERROR;
    out = Value(Object{});
    Object& members = out.asObject();
    for (auto member : o) {
      od::field f;
      if (auto e = std::move(member).get(f)) return e;
      // The raw key has to be taken first, because unescaped_key uses the key up. It is needed
      // only if simdjson refuses the key's escapes.
      const char* rawKey = f.key().raw();
      std::string key;
      std::string_view unescaped;
      if (f.unescaped_key().get(unescaped) == simdjson::SUCCESS) {
        key.assign(unescaped);
      } else if (!unescapeLenient(stringBody(rawKey), key)) {
        return simdjson::STRING_ERROR;
      }
      // A repeated key replaces the earlier member.
      if (auto e = readValue(f.value(), members.try_emplace(std::move(key)).first->second, depth)) return e;
    }
    return simdjson::SUCCESS;
  }

  // A scalar document: simdjson cannot hand it out as a value, so the token
  // is read here. `rest` receives what follows the token.
  error_code readRootScalar(od::document& doc, od::json_type type, Value& out, std::string_view& rest,
                            const char* end) {
    std::string_view raw;
    if (auto e = doc.raw_json_token().get(raw)) return e;
    const std::string_view token = text::trimRight(raw, kSpace);
    // The raw token runs up to the next token, white space included: for "12 x" it is "12 " and
    // rest becomes "x". The caller decides whether such a remainder is allowed.
    rest = std::string_view(raw.data() + raw.size(), static_cast<std::size_t>(end - (raw.data() + raw.size())));
    switch (type) {
      case od::json_type::number:
        if (!validNumber(token)) return simdjson::NUMBER_ERROR;
        out = Value(NumberText{std::string(token)});
        return simdjson::SUCCESS;
      case od::json_type::string: {
        // The last byte is cut off below as the closing quote, so it has to be one. The size test
        // keeps a lone quote from serving as both ends.
        if (token.size() < 2 || token.back() != '"') return simdjson::STRING_ERROR;
        std::string_view s;
        if (doc.get_string().get(s) == simdjson::SUCCESS) {
          out = Value(std::string(s));
        } else if (unescapeLenient(token.substr(1, token.size() - 2), scratch_)) {
          out = Value(scratch_);
        } else {
          return simdjson::STRING_ERROR;
        }
        return simdjson::SUCCESS;
      }
      case od::json_type::boolean:
        // The type came from the first letter only, so the whole token is compared: "trueish"
        // fails here.
        if (token == "true") {
          out = Value(true);
        } else if (token == "false") {
          out = Value(false);
        } else {
          return token.front() == 't' ? simdjson::T_ATOM_ERROR : simdjson::F_ATOM_ERROR;
        }
        return simdjson::SUCCESS;
      case od::json_type::null:
        if (token != "null") return simdjson::N_ATOM_ERROR;
        out = Value();
        return simdjson::SUCCESS;
      default:
        return simdjson::TAPE_ERROR;
    }
  }

 private:
  // Decoding buffer shared by the strings that simdjson refuses. Its content means nothing between
  // two reads; only its capacity is worth keeping.
  std::string scratch_;
};

// A code not listed here falls back to simdjson's own message in errorText. The depth error is
// absent because parseError words it first, with the limit in it.
constexpr ErrorWording kWording[] = {
    {simdjson::EMPTY, "no value found"},
    {simdjson::TAPE_ERROR, "malformed structure: missing or extra comma, colon, brace or bracket"},
    {simdjson::INCOMPLETE_ARRAY_OR_OBJECT, "unexpected end of input"},
    {simdjson::STRING_ERROR, "invalid string"},
    {simdjson::T_ATOM_ERROR, "invalid literal"},
    {simdjson::F_ATOM_ERROR, "invalid literal"},
    {simdjson::N_ATOM_ERROR, "invalid literal"},
    {simdjson::NUMBER_ERROR, "invalid number"},
    {simdjson::UNESCAPED_CHARS, "control character in string"},
    {simdjson::UNCLOSED_STRING, "unclosed string"},
    {simdjson::TRAILING_CONTENT, "unexpected content after the value"},
    {simdjson::INCORRECT_TYPE, "unexpected value"},
    {simdjson::CAPACITY, "document too large"},
};

Error parseError(error_code code) {
  if (code == simdjson::DEPTH_ERROR) return errorf("invalid JSON: nesting deeper than {} levels", kMaxDepth);
  return errorf("invalid JSON: {}", errorText(code, kWording));
}

// Documents up to this size share one parser per thread; bigger ones get a
// parser of their own so that its buffers do not outlive the call.
constexpr std::size_t kSharedParserLimit = 1 << 20;

// The buffer and the chosen parser must both live until reading ends, since the document refers to
// them. A parser serves one document at a time, so nothing called during the read may start
// another parse on the same thread's shared parser.
Result<Value> parseBuffer(simdjson::padded_string_view buffer, bool allowTrailing) {
  thread_local od::parser sharedParser;
  std::unique_ptr<od::parser> ownParser;
  od::parser* parser = &sharedParser;
  // A document of exactly 1048576 bytes still uses the shared parser; one byte more gets its own.
  if (buffer.size() > kSharedParserLimit) {
    ownParser = std::make_unique<od::parser>();
    parser = ownParser.get();
  }

  od::document doc;
  if (auto e = parser->iterate(buffer).get(doc)) return fail(parseError(e));
  od::json_type type;
  if (auto e = doc.type().get(type)) return fail(parseError(e));

  Reader reader;
  Value out;
  // Only containers can be walked through od values. They start at depth 1, while a root scalar
  // takes the separate path below.
  if (type == od::json_type::array || type == od::json_type::object) {
    error_code e;
    if (type == od::json_type::array) {
      od::array a;
      e = doc.get_array().get(a);
      if (!e) e = reader.readArray(a, out, 1);
    } else {
      od::object o;
      e = doc.get_object().get(o);
      if (!e) e = reader.readObject(o, out, 1);
    }
    if (e) return fail(parseError(e));
    // current_location fails only once every token has been read.
    if (!allowTrailing && !doc.current_location().error()) return fail(parseError(simdjson::TRAILING_CONTENT));
    return out;
  }

  std::string_view rest;
  if (auto e = reader.readRootScalar(doc, type, out, rest, buffer.data() + buffer.size())) {
    return fail(parseError(e));
  }
  // White space after the token already belongs to it, so anything left that is not blank is
  // further content.
  if (!allowTrailing && !text::trimRight(rest, kSpace).empty()) return fail(parseError(simdjson::TRAILING_CONTENT));
  return out;
}

Result<Value> parseText(std::string_view text, bool padded, bool allowTrailing) {
  if (text.empty()) return fail(parseError(simdjson::EMPTY));
  // simdjson rejects malformed UTF-8 outright, so the text is checked first and repaired rather
  // than refused. Well-formed text skips this copy.
  if (!simdjson::validate_utf8(text.data(), text.size())) {
    std::string repaired = repairUTF8(text);
    const std::size_t size = repaired.size();
    // simdjson may read past the end of the text, so spare capacity is secured and passed on with
    // the true size. The repaired string has to stay alive until parseBuffer returns.
    repaired.reserve(size + simdjson::SIMDJSON_PADDING);
    return parseBuffer(simdjson::padded_string_view(repaired.data(), size, repaired.capacity()), allowTrailing);
  }
  // Here the caller vouches for SIMDJSON_PADDING readable bytes after the text. Without them the
  // parser would read beyond the buffer.
  if (padded) {
    return parseBuffer(simdjson::padded_string_view(text.data(), text.size(), text.size() + simdjson::SIMDJSON_PADDING),
                       allowTrailing);
  }
  // Plain text gives no promise about the bytes after it, so it is copied into a buffer with
  // padding. The Value owns its strings, so the copy can go once parsing ends.
  simdjson::padded_string copy(text);
  return parseBuffer(copy, allowTrailing);
}

// The end of the first value in `text` by a plain bracket count, or npos.
// Used when the whole buffer cannot be indexed (say an unclosed string after
// the value).
std::size_t firstValueEnd(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && isJSONSpace(text[i])) ++i;
  // Blank text holds no value, so there is no end to report.
  if (i == text.size()) return std::string_view::npos;
  const auto skipString = [&](std::size_t at) {  // at: opening quote; returns past the closing one
    // A backslash skips the next byte as well, so an escaped quote does not close the string. An
    // unclosed string gives npos.
    std::size_t k = at + 1;
    while (k < text.size() && text[k] != '"') k += text[k] == '\\' ? 2 : 1;
    return k < text.size() ? k + 1 : std::string_view::npos;
  };
  const char c = text[i];
  if (c == '"') return skipString(i);
  // A bare scalar ends at white space or at a structural byte: "12,3" ends at 2. A NUL byte ends
  // it too, because strchr matches the terminator.
  if (c != '[' && c != '{') {
    while (i < text.size() && !isJSONSpace(text[i]) && std::strchr(",:[]{}\"", text[i]) == nullptr) ++i;
    return i;
  }
  std::size_t depth = 0;
  while (i < text.size()) {
    const char ch = text[i];
    if (ch == '"') {
      // Brackets inside strings must not be counted: in ["]"] x the quoted one is skipped and the
      // end is 5.
      i = skipString(i);
      if (i == std::string_view::npos) return i;
      continue;
    }
    if (ch == '[' || ch == '{') ++depth;
    if (ch == ']' || ch == '}') {
      // Both kinds of bracket share one count, so "[}" looks closed here and the parse of the cut
      // piece rejects it. The first byte is an opening bracket and the function returns at zero,
      // so the count cannot wrap.
      if (--depth == 0) return i + 1;
    }
    ++i;
  }
  return std::string_view::npos;
}

// simdjson checks the brackets of the whole buffer before reading the first
// value, so content after a value can fail it with a misleading error. The
// first value is then read on its own: parseFirst keeps it, and parse names
// the real fault.
Result<Value> parseWhole(std::string_view text, bool padded, bool allowTrailing) {
  auto whole = parseText(text, padded, allowTrailing);
  // Valid input costs a single parse; the steps below run only after a failure.
  if (whole) return whole;
  const std::size_t end = firstValueEnd(text);
  // If no end is found, or the value fills the text, nothing follows that could be to blame, and
  // the first error stands.
  if (end == std::string_view::npos || end >= text.size()) return whole;
  // The slice passes false for padded, as what follows it is the rest of the text and not promised
  // padding. It must hold exactly one value.
  auto first = parseText(text.substr(0, end), false, false);
  // When the first value is itself broken, the error from the whole text is kept.
  if (!first) return whole;
  if (allowTrailing) return first;
  if (text::trimRight(text.substr(end), kSpace).empty()) return whole;
  // For [1] followed by an unclosed string, parse reports trailing content here, while parseFirst
  // has already returned [1] above.
  return fail(parseError(simdjson::TRAILING_CONTENT));
}

}  // namespace

Result<Value> parse(std::string_view text) { return parseWhole(text, false, false); }

// The build stops if kReadPadding and simdjson's padding drift apart, since parseText declares
// simdjson's figure for text passed as padded.
static_assert(kReadPadding == simdjson::SIMDJSON_PADDING);

// The text must be followed by kReadPadding readable bytes, which saves the copy parse makes.
Result<Value> parsePadded(std::string_view text) { return parseWhole(text, true, false); }

// Whatever follows the first value is ignored, even when it is not valid JSON.
Result<Value> parseFirst(std::string_view text) { return parseWhole(text, false, true); }

// ---------------------------------------------------------------------------
// Writing

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes written unchanged inside a string literal.
constexpr std::array<bool, 256> safeBytes(bool escapeHTML) {
  std::array<bool, 256> safe{};
  // Bytes from 0x80 up stay false, which makes writeString stop and check their UTF-8. The HTML
  // variant also clears three characters that could act as markup.
  for (int b = 0x20; b < 0x80; ++b) safe[b] = true;
  safe['"'] = safe['\\'] = false;
  if (escapeHTML) safe['<'] = safe['>'] = safe['&'] = false;
  return safe;
}
constexpr auto kSafe = safeBytes(false);
constexpr auto kSafeHTML = safeBytes(true);

// The shortest digits that read back as `d` and the decimal exponent of the
// first one: 1234.5 → "12345", 3. `d` is finite.
struct ShortestDigits {
  // Also set for -0.0, whose sign to_chars prints.
  bool negative = false;
  std::string digits;
  int exponent = 0;
};

ShortestDigits shortestDigits(double d) {
  char buf[64];
  // Without a precision argument to_chars gives the shortest form that reads back the same. A
  // double needs about 24 characters, so 64 bytes are ample and the error code is not tested.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  ShortestDigits out;
  if (text.front() == '-') {
    out.negative = true;
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') out.digits += c;
  }
  std::string_view exponent = text.substr(e + 1);
  // from_chars accepts a minus but not a plus. For 1.2345e+03 the digits are 12345 and the
  // exponent is 3.
  if (exponent.front() == '+') exponent.remove_prefix(1);
  std::from_chars(exponent.data(), exponent.data() + exponent.size(), out.exponent);
  return out;
}

// Plain notation from the shortest digits, padded with zeros: 1e21 gives
// "1000000000000000000000", where to_chars(fixed) would print the exact binary
// value of large numbers (123456789012345677877 for 1.2345678901234568e20).
void appendPlain(std::string& out, double d) {
  const ShortestDigits sd = shortestDigits(d);
  if (sd.negative) out += '-';
  const int n = static_cast<int>(sd.digits.size());
  // For 0.00012 the digits are 12 and the exponent is -4, so three zeros go between the point and
  // the digits.
  if (sd.exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-sd.exponent - 1), '0');
    out += sd.digits;
    return;
  }
  // The number of digits before the point. For 1500 it is 4 while there are only two digits, 15,
  // so two zeros are added.
  const int whole = sd.exponent + 1;
  if (n <= whole) {
    out += sd.digits;
    out.append(static_cast<std::size_t>(whole - n), '0');
    return;
  }
  // Here whole is at least 1 and less than n, so both sides of the point have digits: 1234.5
  // splits 12345 after four.
  out.append(sd.digits, 0, static_cast<std::size_t>(whole));
  out += '.';
  out.append(sd.digits, static_cast<std::size_t>(whole));
}

// How Go writes a float64 into JSON: shortest digits, plain unless the
// magnitude is below 1e-6 or from 1e21 up; exponents without a leading zero.
bool appendJSONDouble(std::string& out, double d) {
  // JSON has no form for infinity or NaN. Nothing has been appended at this point, so the caller
  // can report the value.
  if (!std::isfinite(d)) return false;
  const double a = std::fabs(d);
  // Zero needs its own test because it lies below 1e-6; -0.0 comes out as -0.
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    appendPlain(out, d);
    return true;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::size_t n = static_cast<std::size_t>(r.ptr - buf);
  // to_chars writes at least two exponent digits, so 1e-07 becomes 1e-7 by moving the last digit
  // over the zero. Positive exponents are 21 or more here and have no leading zero to drop.
  if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
  return true;
}

std::string nonFiniteText(double d) {
  if (std::isnan(d)) return "NaN";
  return d > 0 ? "+Inf" : "-Inf";
}

// Walks a Value recursively and appends JSON to the caller's string, which must outlive the
// writer. A failure leaves the text written so far in that string; write then discards it.
class Writer {
 public:
  Writer(std::string& out, WriteOptions options) : out_(out), options_(options) {}

  // Here depth counts the containers around v, starting from 0, and also sets the indentation.
  Result<void> value(const Value& v, int depth) {
    switch (v.kind()) {
      case Value::Kind::Null:
        out_ += "null";
        break;
      case Value::Kind::Bool:
        out_ += v.asBool() ? "true" : "false";
        break;
      case Value::Kind::Int:
        fmt::format_to(std::back_inserter(out_), "{}", v.asInt());
        break;
      case Value::Kind::Double:
        if (!appendJSONDouble(out_, v.asDouble())) {
          return fail(errorf("json: unsupported value: {}", nonFiniteText(v.asDouble())));
        }
        break;
      case Value::Kind::Number: {
        const std::string& text = v.numberText();
        if (text.empty()) {
          out_ += '0';
        } else if (!validNumber(text)) {
          // The literal is quoted into a string of its own, so the error shows it escaped and the
          // output stays untouched.
          std::string quoted;
          writeString(quoted, text, false);
          return fail(errorf("json: invalid number literal {}", quoted));
        } else {
          out_ += text;
        }
        break;
      }
      case Value::Kind::String:
        writeString(out_, v.asString(), options_.escapeHTML);
        break;
      case Value::Kind::Array: {
        // With depth counted from 0 this allows kMaxDepth nested containers, the same limit as the
        // reader, which counts from 1. Empty containers count too.
        if (depth >= kMaxDepth) return fail(tooDeep());
        const Array& items = v.asArray();
        // An empty array stays on one line even when indenting.
        if (items.empty()) {
          out_ += "[]";
          break;
        }
        out_ += '[';
        bool first = true;
        for (const Value& item : items) {
          if (!first) out_ += ',';
          first = false;
          newline(depth + 1);
          if (auto r = value(item, depth + 1); !r) return r;
        }
        // The closing bracket goes back to the level of the array itself, one less than its items.
        newline(depth);
        out_ += ']';
        break;
      }
      case Value::Kind::Object: {
        if (depth >= kMaxDepth) return fail(tooDeep());
        const Object& members = v.asObject();
        if (members.empty()) {
          out_ += "{}";
          break;
        }
        out_ += '{';
        bool first = true;
        // Members come out in the iteration order of Object.
        for (const auto& [key, item] : members) {
          if (!first) out_ += ',';
          first = false;
          newline(depth + 1);
          writeString(out_, key, options_.escapeHTML);
          out_ += options_.indent ? ": " : ":";
          if (auto r = value(item, depth + 1); !r) return r;
        }
        newline(depth);
        out_ += '}';
        break;
      }
    }
    return {};
  }

 private:
  static Error tooDeep() { return errorf("json: nesting deeper than {} levels", kMaxDepth); }

  // Does nothing in compact mode, so the callers need not test the option themselves.
  void newline(int depth) {
    if (!options_.indent) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth) * 2, ' ');
  }

  std::string& out_;
  WriteOptions options_;
};

}  // namespace

// Safe bytes are not copied one by one: start marks the beginning of a pending run, which is
// flushed whenever something has to be escaped and once more at the end.
void writeString(std::string& out, std::string_view text, bool escapeHTML) {
  const auto& safe = escapeHTML ? kSafeHTML : kSafe;
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (safe[b]) {
      ++i;
      continue;
    }
    if (b < 0x80) {
      out.append(text, start, i - start);
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    const std::size_t n = utf8SequenceLength(text.substr(i));
    if (n == 0) {
      out.append(text, start, i - start);
      // Each bad byte gets its own escape, written in ASCII, which matches the one replacement per
      // byte of repairUTF8.
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript.
    if (n == 3 && b == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
      out.append(text, start, i - start);
      // The two characters differ only in the lowest bit of the third byte, A8 against A9, which
      // the mask in the condition leaves out.
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      start = i + 3;
    }
    // A valid sequence is only stepped over; start stays behind, so it is copied with the next
    // flush.
    i += n;
  }
  out.append(text, start, text.size() - start);
  out += '"';
}

// The text comes back only if the whole tree was written; after an error the partial output is
// dropped.
Result<std::string> write(const Value& value, WriteOptions options) {
  std::string out;
  Writer writer(out, options);
  if (auto r = writer.value(value, 0); !r) return fail(r.error());
  return out;
}

// ---------------------------------------------------------------------------
// Text forms

namespace {

// Writes the form Go prints by default: {"a":[1,2]} becomes map[a:[1 2]]. Strings go in without
// quotes or escapes, so the result cannot be read back reliably.
void appendDefault(std::string& out, const Value& v, int depth) {
  switch (v.kind()) {
    case Value::Kind::Null:
      out += "<nil>";
      return;
    case Value::Kind::Bool:
      out += v.asBool() ? "true" : "false";
      return;
    case Value::Kind::Int:
      fmt::format_to(std::back_inserter(out), "{}", v.asInt());
      return;
    case Value::Kind::Double:
    case Value::Kind::Number:
      // Parsed numbers are shown as doubles, so 1000000 read from JSON prints as 1e+06, while the
      // same number held as an Int prints in full.
      out += formatDefault(v.toDouble());
      return;
    case Value::Kind::String:
      out += v.asString();
      return;
    case Value::Kind::Array: {
      // There is no way to return an error here, so a container nested too deeply is shortened to
      // a marker and the recursion ends.
      if (depth >= kMaxDepth) {
        out += "[...]";
        return;
      }
      out += '[';
      bool first = true;
      for (const Value& item : v.asArray()) {
        if (!first) out += ' ';
        first = false;
        appendDefault(out, item, depth + 1);
      }
      out += ']';
      return;
    }
    case Value::Kind::Object: {
      if (depth >= kMaxDepth) {
        out += "map[...]";
        return;
      }
      out += "map[";
      bool first = true;
      for (const auto& [key, item] : v.asObject()) {
        if (!first) out += ' ';
        first = false;
        out += key;
        out += ':';
        appendDefault(out, item, depth + 1);
      }
      out += ']';
      return;
    }
  }
}

}  // namespace

std::string defaultText(const Value& value) {
  std::string out;
  appendDefault(out, value, 0);
  return out;
}

std::string formatDefault(double d) {
  if (!std::isfinite(d)) return nonFiniteText(d);
  const ShortestDigits sd = shortestDigits(d);
  std::string out;
  // Plain notation covers exponents -4 to 5: 123456 and 0.0001 stay plain, while 1234567 becomes
  // 1.234567e+06. Unlike appendJSONDouble, the exponent keeps its leading zero.
  if (sd.exponent >= -4 && sd.exponent <= 5) {
    appendPlain(out, d);
    return out;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  return std::string(buf, r.ptr);
}

std::string scalarString(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::String:
      return value.asString();
    case Value::Kind::Int:
      return std::to_string(value.asInt());
    case Value::Kind::Double: {
      const double d = value.asDouble();
      if (!std::isfinite(d)) return nonFiniteText(d);
      std::string out;
      // Plain notation is used whatever the magnitude, so 1e21 gives 22 digits, unlike the output
      // of write.
      appendPlain(out, d);
      return out;
    }
    case Value::Kind::Number:
      // The source text is returned unchecked and unchanged, so 1e3 stays 1e3.
      return value.numberText();
    case Value::Kind::Bool:
      return value.asBool() ? "true" : "false";
    default: {
      // Null, arrays and objects land here and come out as compact JSON. A failure, such as a
      // non-finite number inside, becomes an empty string.
      auto text = write(value, WriteOptions{.indent = false, .escapeHTML = true});
      return text ? *text : std::string();
    }
  }
}

}  // namespace ferrovane::json

namespace ferrovane::json::detail {

bool unescapeString(std::string_view body, std::string& out) { return unescapeLenient(body, out); }

// Accepts the same bodies as unescapeLenient but builds no output. The two have to change
// together, or text approved here could fail when it is decoded.
bool validStringBody(std::string_view body) {
  std::size_t i = 0;
  while (i < body.size()) {
    if (body.size() - i >= 8 && plainStringWordAt(body.data() + i)) {
      i += 8;
      continue;
    }
    const char c = body[i];
    if (c == '\\') {
      if (i + 1 >= body.size()) return false;
      const char e = body[i + 1];
      char32_t cp;
      if (e == 'u') {
        // The decoded value is not used: an unpaired surrogate is acceptable, since decoding
        // replaces it.
        if (!readHex4(body, i + 2, cp)) return false;
        i += 6;
      } else if (e != '\0' && std::strchr("\"\\/bfnrt", e) != nullptr) {
        // The test for a zero byte is needed because strchr would find the terminator and accept
        // it as an escape letter.
        i += 2;
      } else {
        return false;
      }
      continue;
    }
    // Bytes from 0x80 up pass, so well-formed UTF-8 has to be checked elsewhere.
    if (static_cast<unsigned char>(c) < 0x20 || c == '"') return false;
    ++i;
  }
  return true;
}

Error readError(simdjson::error_code code) { return parseError(code); }

std::string repairedUTF8(std::string_view text) { return repairUTF8(text); }

// The json:: qualifier is needed: without it the function would call itself.
std::size_t firstValueEnd(std::string_view text) { return json::firstValueEnd(text); }

}  // namespace ferrovane::json::detail
