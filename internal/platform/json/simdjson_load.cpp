// simdjson, loaded when the first document is read rather than at start.
//
// simdjson only comes as a shared library, and it needs the shared libstdc++:
// linking it would load both into every process, also for the many commands
// that never read a document. Its inline code reaches the library through two
// functions, defined here to load it on first use, and through three tables,
// which the build copies from the library (tools/simdjson_tables). The objects
// the library makes (its parser implementations) are made, used and deleted
// by its own code, so they never meet this program's copy of libstdc++.
#include "internal/platform/json/simdjson_load.h"

#include <errno.h>
#include <simdjson.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "internal/platform/core/dynamic_library.h"

namespace ferrovane::json::detail {

namespace {

struct SimdjsonApi {
  simdjson::internal::atomic_ptr<const simdjson::implementation>& (*activeImplementation)();
  bool (*validateUtf8)(const char* buffer, std::size_t size) noexcept;
};

// A program whose shared library is missing would not have started at all:
// it ends as the dynamic loader ends it then, naming the library.
[[noreturn]] void cannotLoad(std::string_view why, std::string_view what = {}) {
  std::string_view parts[] = {program_invocation_short_name, ": cannot load ", kSimdjsonLibrary, ": ", why, what, "\n"};
  for (std::string_view part : parts) (void)!::write(STDERR_FILENO, part.data(), part.size());
  std::_Exit(127);
}

const SimdjsonApi& simdjsonApi() {
  static const SimdjsonApi api = [] {
    SimdjsonApi loaded{};
    const LibrarySymbol symbols[] = {
        librarySymbol("_ZN8simdjson25get_active_implementationEv", loaded.activeImplementation),
        librarySymbol("_ZN8simdjson13validate_utf8EPKcm", loaded.validateUtf8),
    };
    // Lazy: the shared libstdc++ it brings binds its functions when first
    // called, not all of them now (about a tenth of the load).
    auto library = loadLibrary({kSimdjsonLibrary}, SymbolBinding::lazy, symbols);
    if (!library && library.error().missing) cannotLoad("it lacks ", library.error().missing);
    if (!library) cannotLoad(library.error().why);
    return loaded;
  }();
  return api;
}

}  // namespace

}  // namespace ferrovane::json::detail

namespace simdjson {

internal::atomic_ptr<const implementation>& get_active_implementation() {
  return ferrovane::json::detail::simdjsonApi().activeImplementation();
}

bool validate_utf8(const char* buffer, size_t size) noexcept {
  return ferrovane::json::detail::simdjsonApi().validateUtf8(buffer, size);
}

}  // namespace simdjson
