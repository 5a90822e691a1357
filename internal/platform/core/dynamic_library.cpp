#include "internal/platform/core/dynamic_library.h"

#include <dlfcn.h>

namespace ferrovane {

std::expected<void*, LibraryLoadError> loadLibrary(std::initializer_list<const char*> files, SymbolBinding binding,
                                                   std::span<const LibrarySymbol> symbols) {
  const int mode = (binding == SymbolBinding::lazy ? RTLD_LAZY : RTLD_NOW) | RTLD_LOCAL;
  void* library = nullptr;
  for (const char* file : files) {
    library = ::dlopen(file, mode);
    if (library) break;
  }
  if (!library) {
    const char* why = ::dlerror();
    return std::unexpected(LibraryLoadError{.why = why ? why : "not found"});
  }
  for (const LibrarySymbol& symbol : symbols) {
    void* address = ::dlsym(library, symbol.name);
    if (!address) return std::unexpected(LibraryLoadError{.missing = symbol.name});
    symbol.store(symbol.slot, address);
  }
  return library;
}

}  // namespace ferrovane
