#include "internal/platform/http/curl_api.h"

#include "internal/platform/core/dynamic_library.h"

namespace ferrovane::http {

namespace {

Result<const CurlApi*> load() {
  static CurlApi api;
  const LibrarySymbol symbols[] = {
      librarySymbol("curl_global_init", api.global_init),
      librarySymbol("curl_easy_init", api.easy_init),
      librarySymbol("curl_easy_cleanup", api.easy_cleanup),
      librarySymbol("curl_easy_setopt", api.easy_setopt),
      librarySymbol("curl_easy_getinfo", api.easy_getinfo),
      librarySymbol("curl_easy_pause", api.easy_pause),
      librarySymbol("curl_easy_strerror", api.easy_strerror),
      librarySymbol("curl_multi_init", api.multi_init),
      librarySymbol("curl_multi_cleanup", api.multi_cleanup),
      librarySymbol("curl_multi_add_handle", api.multi_add_handle),
      librarySymbol("curl_multi_remove_handle", api.multi_remove_handle),
      librarySymbol("curl_multi_perform", api.multi_perform),
      librarySymbol("curl_multi_poll", api.multi_poll),
      librarySymbol("curl_multi_wakeup", api.multi_wakeup),
      librarySymbol("curl_multi_info_read", api.multi_info_read),
      librarySymbol("curl_multi_strerror", api.multi_strerror),
      librarySymbol("curl_slist_append", api.slist_append),
      librarySymbol("curl_slist_free_all", api.slist_free_all),
      librarySymbol("curl_url", api.url),
      librarySymbol("curl_url_cleanup", api.url_cleanup),
      librarySymbol("curl_url_set", api.url_set),
      librarySymbol("curl_url_get", api.url_get),
      librarySymbol("curl_url_strerror", api.url_strerror),
      librarySymbol("curl_free", api.free),
  };
  auto loaded = loadLibrary({"libcurl.so.4", "libcurl-gnutls.so.4", "libcurl.so"}, SymbolBinding::lazy, symbols);
  if (!loaded && loaded.error().missing) return fail(errorf("cannot load libcurl: it lacks {}", loaded.error().missing));
  if (!loaded) return fail(errorf("cannot load libcurl: {}", loaded.error().why));
  if (CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return fail(errorf("cannot initialise libcurl: {}", api.easy_strerror(rc)));
  }
  return &api;
}

}  // namespace

Result<const CurlApi*> loadCurl() {
  static const Result<const CurlApi*> loaded = load();
  return loaded;
}

}  // namespace ferrovane::http
