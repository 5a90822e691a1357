// Shared libraries loaded on first use (dlopen) rather than linked, so that
// only the runs that need one pay for loading it: a table names each function
// and the pointer it fills.
#pragma once

#include <expected>
#include <initializer_list>
#include <span>
#include <string>

namespace ferrovane {

// One function of a library and the pointer it fills.
struct LibrarySymbol {
  const char* name;
  void* slot;
  void (*store)(void* slot, void* address);
};

// The entry of the function `name` for the pointer `slot`.
template <class Fn>
LibrarySymbol librarySymbol(const char* name, Fn*& slot) {
  return {name, &slot, [](void* target, void* address) { *static_cast<Fn**>(target) = reinterpret_cast<Fn*>(address); }};
}

// Why a library could not be bound.
struct LibraryLoadError {
  std::string why;                // when no file loaded: the dynamic loader's message
  const char* missing = nullptr;  // otherwise: the first function the library lacks
};

// When the library's own references are bound: as each is first used, or all
// at once.
enum class SymbolBinding { lazy, now };

// Loads the first of `files` that loads, its symbols kept to itself, and fills
// every pointer of `symbols`; returns the library's handle. The library is
// never unloaded: objects it made, or calls still running in it, may outlive
// their caller.
std::expected<void*, LibraryLoadError> loadLibrary(std::initializer_list<const char*> files, SymbolBinding binding,
                                                   std::span<const LibrarySymbol> symbols);

}  // namespace ferrovane
