// Writes, as C++, the data that simdjson's inline code reads from its shared
// library (error messages, character classes), copied from the library this
// build links, and the library's file name: the program then holds the data
// itself and loads the library only when it first reads a document
// (internal/platform/json/simdjson_load.cpp).
//   simdjson_tables <output.cpp>
#include <dlfcn.h>
#include <simdjson.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

namespace {

std::string cLiteral(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char octal[8];
      std::snprintf(octal, sizeof octal, "\\%03o", c);
      out += octal;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string boolTable(const bool* table) {
  std::string out = "{";
  for (int i = 0; i < 256; ++i) {
    if (i % 32 == 0) out += "\n    ";
    out += table[i] ? "1," : "0,";
  }
  return out + "\n}";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: simdjson_tables <output.cpp>\n");
    return 2;
  }
  // The file name the dynamic loader found the library under (its soname).
  Dl_info where{};
  if (::dladdr(reinterpret_cast<void*>(&simdjson::get_active_implementation), &where) == 0 || !where.dli_fname) {
    std::fprintf(stderr, "simdjson_tables: cannot tell where simdjson was loaded from\n");
    return 1;
  }
  std::string library = where.dli_fname;
  library = library.substr(library.rfind('/') + 1);
  if (library.rfind("libsimdjson.so", 0) != 0) {
    std::fprintf(stderr, "simdjson_tables: simdjson is linked statically (%s): nothing to load\n", library.c_str());
    return 1;
  }

  std::string out =
      "// Written by tools/simdjson_tables from the simdjson this build links; do not edit.\n"
      "#include <simdjson.h>\n\n"
      "#include \"internal/platform/json/simdjson_load.h\"\n\n"
      "namespace simdjson::internal {\n\n"
      "const error_code_info error_codes[] = {\n";
  for (int code = 0; code < simdjson::NUM_ERROR_CODES; ++code) {
    const auto& info = simdjson::internal::error_codes[code];
    if (info.code != code) {
      std::fprintf(stderr, "simdjson_tables: the message of error %d is out of place\n", code);
      return 1;
    }
    out += "    {error_code(" + std::to_string(code) + "), " + cLiteral(info.message) + "},\n";
  }
  out += "};\n\n";
  out += "const bool structural_or_whitespace_negated[256] = " +
         boolTable(simdjson::internal::structural_or_whitespace_negated) + ";\n\n";
  out +=
      "const bool structural_or_whitespace[256] = " + boolTable(simdjson::internal::structural_or_whitespace) + ";\n\n";
  out += "}  // namespace simdjson::internal\n\n";
  out += "namespace ferrovane::json::detail {\nconst char kSimdjsonLibrary[] = " + cLiteral(library) + ";\n}\n";

  std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
  file << out;
  file.close();
  if (!file) {
    std::fprintf(stderr, "simdjson_tables: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
