#include "api/embedded.h"

extern "C" {
extern const char ferrovane_catalog_begin[];
extern const char ferrovane_catalog_end[];
extern const char ferrovane_manifest_begin[];
extern const char ferrovane_manifest_end[];
}

namespace ferrovane::embedded {

std::string_view catalog() {
  return {ferrovane_catalog_begin, static_cast<std::size_t>(ferrovane_catalog_end - ferrovane_catalog_begin)};
}

std::string_view routeManifest() {
  return {ferrovane_manifest_begin, static_cast<std::size_t>(ferrovane_manifest_end - ferrovane_manifest_begin)};
}

}  // namespace ferrovane::embedded
