// Reads the Unicode Character Database's UnicodeData.txt and writes, as a C++
// header for internal/platform/unicode/unicode.cpp, what unicode.h answers for
// every code point: general category Lu, printable (a letter, mark, number,
// punctuation or symbol) and the simple case mappings. Only the standard
// library: the Windows build compiles it for the build machine.
//   unicode_tables <UnicodeData.txt> <output.h>
//
// The tables are a two-stage lookup. Each code point has a kind (its flags and
// case deltas; kind 0 is unassigned, with neither flag and no mapping); the
// code points are cut in blocks of 128, equal blocks are stored once, and a
// first table gives the block of each 128 code points up to the last one that
// is not all kind 0.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr char32_t codeSpaceEnd = 0x110000;
constexpr unsigned blockShift = 7;
constexpr char32_t blockSize = char32_t{1} << blockShift;

constexpr std::uint8_t upperFlag = 1;
constexpr std::uint8_t printFlag = 2;

struct Kind {
  std::uint8_t flags = 0;
  std::int32_t lowerDelta = 0;
  std::int32_t upperDelta = 0;
  auto operator<=>(const Kind&) const = default;
};

std::vector<std::string_view> split(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const auto semicolon = line.find(';');
    fields.push_back(line.substr(0, semicolon));
    if (semicolon == std::string_view::npos) return fields;
    line.remove_prefix(semicolon + 1);
  }
}

// A code point in hexadecimal, 4 to 6 digits, below 0x110000.
bool parseCodePoint(std::string_view text, char32_t& cp) {
  if (text.size() < 4 || text.size() > 6) return false;
  char32_t value = 0;
  for (char c : text) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) return false;
    value = value * 16 + static_cast<char32_t>(digit);
  }
  if (value >= codeSpaceEnd) return false;
  cp = value;
  return true;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The kind of every code point, from the file's lines; an error message when
// the file is not what it should be.
std::string readKinds(std::istream& in, std::vector<Kind>& kinds) {
  kinds.assign(codeSpaceEnd, Kind{});
  std::string line;
  int number = 0;
  long previous = -1;
  bool rangeOpen = false;  // the last line was a "<..., First>"
  char32_t rangeFirst = 0;
  std::size_t assigned = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const std::string where = "line " + std::to_string(number) + ": ";
    const auto fields = split(line);
    if (fields.size() != 15) return where + "not 15 fields";
    char32_t cp = 0;
    if (!parseCodePoint(fields[0], cp)) return where + "no code point";
    if (static_cast<long>(cp) <= previous) return where + "code points out of order";
    previous = cp;
    const std::string_view name = fields[1];
    const std::string_view category = fields[2];
    if (category.size() != 2) return where + "no general category";

    Kind kind;
    if (category == "Lu") kind.flags |= upperFlag;
    if (std::string_view("LMNPS").find(category[0]) != std::string_view::npos) kind.flags |= printFlag;
    char32_t mapped = 0;
    if (!fields[12].empty()) {
      if (!parseCodePoint(fields[12], mapped)) return where + "bad upper case mapping";
      kind.upperDelta = static_cast<std::int32_t>(mapped) - static_cast<std::int32_t>(cp);
    }
    if (!fields[13].empty()) {
      if (!parseCodePoint(fields[13], mapped)) return where + "bad lower case mapping";
      kind.lowerDelta = static_cast<std::int32_t>(mapped) - static_cast<std::int32_t>(cp);
    }

    // A range (CJK ideographs, Hangul syllables, private use, ...) is a pair
    // of lines "<Name, First>" and "<Name, Last>" with the same properties.
    const bool first = endsWith(name, ", First>");
    const bool last = endsWith(name, ", Last>");
    if (rangeOpen != last) return where + (last ? "range end without start" : "range start without end");
    if (first) {
      rangeOpen = true;
      rangeFirst = cp;
      continue;
    }
    // A mapping names one code point: it cannot hold for a whole range.
    if (last && (kind.lowerDelta != 0 || kind.upperDelta != 0)) return where + "case mapping on a range";
    const char32_t from = last ? rangeFirst : cp;
    for (char32_t c = from; c <= cp; ++c) kinds[c] = kind;
    assigned += cp - from + 1;
    rangeOpen = false;
  }
  if (rangeOpen) return "range start without end at the end of the file";
  // Unicode assigns far more than this; fewer means a cut-off file.
  if (assigned < 100000) return "only " + std::to_string(assigned) + " code points assigned";
  return "";
}

std::string hex(char32_t cp) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(cp));
  return text;
}

const char* indexType(std::size_t count) {
  if (count <= 0x100) return "std::uint8_t";
  if (count <= 0x10000) return "std::uint16_t";
  return nullptr;
}

template <typename Number>
void writeNumbers(std::string& out, const std::vector<Number>& numbers) {
  std::size_t line = 0;
  out += "{\n   ";
  for (auto n : numbers) {
    std::string text = " " + std::to_string(n) + ",";
    if (line + text.size() > 110) {
      out += "\n   ";
      line = 0;
    }
    out += text;
    line += text.size();
  }
  out += "\n}";
}

int generate(const char* input, const char* output) {
  std::ifstream in(input, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: cannot be read\n", input);
    return 1;
  }
  std::vector<Kind> kindOfCodePoint;
  if (const std::string error = readKinds(in, kindOfCodePoint); !error.empty()) {
    std::fprintf(stderr, "%s: %s\n", input, error.c_str());
    return 1;
  }

  // Kind 0 is unassigned: what every code point past the tables has.
  std::vector<Kind> kinds{Kind{}};
  std::map<Kind, std::size_t> kindIndex{{Kind{}, 0}};
  std::vector<std::size_t> kindOfAll(codeSpaceEnd);
  for (char32_t c = 0; c < codeSpaceEnd; ++c) {
    auto [it, added] = kindIndex.try_emplace(kindOfCodePoint[c], kinds.size());
    if (added) kinds.push_back(kindOfCodePoint[c]);
    kindOfAll[c] = it->second;
  }

  // The blocks up to the last one that is not all kind 0.
  char32_t end = codeSpaceEnd;
  while (end > 0) {
    bool allZero = true;
    for (char32_t c = end - blockSize; c < end && allZero; ++c) allZero = kindOfAll[c] == 0;
    if (!allZero) break;
    end -= blockSize;
  }
  std::vector<std::size_t> blockOf;
  std::vector<std::size_t> kindInBlock;
  std::map<std::vector<std::size_t>, std::size_t> blockIndex;
  for (char32_t start = 0; start < end; start += blockSize) {
    std::vector<std::size_t> block(kindOfAll.begin() + start, kindOfAll.begin() + start + blockSize);
    auto [it, added] = blockIndex.try_emplace(block, blockIndex.size());
    if (added) kindInBlock.insert(kindInBlock.end(), block.begin(), block.end());
    blockOf.push_back(it->second);
  }
  const char* kindType = indexType(kinds.size());
  const char* blockType = indexType(blockIndex.size());
  if (!kindType || !blockType) {
    std::fprintf(stderr, "%s: too many kinds or blocks for the tables\n", input);
    return 1;
  }

  std::string out =
      "// Written by tools/unicode_tables from UnicodeData.txt; do not edit.\n"
      "// " + std::to_string(kinds.size()) + " kinds, " + std::to_string(blockIndex.size()) + " blocks of " +
      std::to_string(blockSize) + " code points.\n"
      "#pragma once\n\n"
      "#include <cstdint>\n\n"
      "namespace ferrovane::unicode::tables {\n\n"
      "struct Kind {\n"
      "  std::uint8_t flags;\n"
      "  std::int32_t lowerDelta;  // simple lower case mapping minus the code point\n"
      "  std::int32_t upperDelta;\n"
      "};\n"
      "constexpr std::uint8_t upperFlag = " + std::to_string(upperFlag) + ";  // general category Lu\n"
      "constexpr std::uint8_t printFlag = " + std::to_string(printFlag) + ";  // categories L, M, N, P and S\n\n"
      "constexpr unsigned blockShift = " + std::to_string(blockShift) + ";\n"
      "// Every code point from here on is of kind 0 (neither flag, no mapping).\n"
      "constexpr char32_t end = " + hex(end) + ";\n\n"
      "constexpr Kind kinds[] = {\n";
  for (const Kind& k : kinds) {
    out += "    {" + std::to_string(k.flags) + ", " + std::to_string(k.lowerDelta) + ", " +
           std::to_string(k.upperDelta) + "},\n";
  }
  out += "};\n\n// The block of code points [i << blockShift, (i + 1) << blockShift).\n";
  out += std::string("constexpr ") + blockType + " blockOf[] = ";
  writeNumbers(out, blockOf);
  out += ";\n\n// The kind of each code point of each block.\n";
  out += std::string("constexpr ") + kindType + " kindInBlock[] = ";
  writeNumbers(out, kindInBlock);
  out += ";\n\n}  // namespace ferrovane::unicode::tables\n";

  std::ofstream file(output, std::ios::binary | std::ios::trunc);
  file << out;
  if (!file.flush()) {
    std::fprintf(stderr, "%s: cannot be written\n", output);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: unicode_tables <UnicodeData.txt> <output.h>\n");
    return 2;
  }
  return generate(argv[1], argv[2]);
}
