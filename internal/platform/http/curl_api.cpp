#include "internal/platform/http/curl_api.h"

#include <dlfcn.h>

#include <string>

namespace ferrovane::http {

namespace {

template <class Fn>
bool bind(void* library, const char* name, Fn& slot, std::string& missing) {
  slot = reinterpret_cast<Fn>(::dlsym(library, name));
  if (!slot && missing.empty()) missing = name;
  return slot != nullptr;
}

Result<const CurlApi*> load() {
  void* library = nullptr;
  for (const char* name : {"libcurl.so.4", "libcurl-gnutls.so.4", "libcurl.so"}) {
    library = ::dlopen(name, RTLD_LAZY | RTLD_LOCAL);
    if (library) break;
  }
  if (!library) {
    const char* why = ::dlerror();
    return fail(errorf("cannot load libcurl: {}", why ? why : "not found"));
  }
  static CurlApi api;
  std::string missing;
  bind(library, "curl_global_init", api.global_init, missing);
  bind(library, "curl_easy_init", api.easy_init, missing);
  bind(library, "curl_easy_cleanup", api.easy_cleanup, missing);
  bind(library, "curl_easy_setopt", api.easy_setopt, missing);
  bind(library, "curl_easy_getinfo", api.easy_getinfo, missing);
  bind(library, "curl_easy_pause", api.easy_pause, missing);
  bind(library, "curl_easy_strerror", api.easy_strerror, missing);
  bind(library, "curl_multi_init", api.multi_init, missing);
  bind(library, "curl_multi_cleanup", api.multi_cleanup, missing);
  bind(library, "curl_multi_add_handle", api.multi_add_handle, missing);
  bind(library, "curl_multi_remove_handle", api.multi_remove_handle, missing);
  bind(library, "curl_multi_perform", api.multi_perform, missing);
  bind(library, "curl_multi_poll", api.multi_poll, missing);
  bind(library, "curl_multi_wakeup", api.multi_wakeup, missing);
  bind(library, "curl_multi_info_read", api.multi_info_read, missing);
  bind(library, "curl_multi_strerror", api.multi_strerror, missing);
  bind(library, "curl_slist_append", api.slist_append, missing);
  bind(library, "curl_slist_free_all", api.slist_free_all, missing);
  bind(library, "curl_url", api.url, missing);
  bind(library, "curl_url_cleanup", api.url_cleanup, missing);
  bind(library, "curl_url_set", api.url_set, missing);
  bind(library, "curl_url_get", api.url_get, missing);
  bind(library, "curl_url_strerror", api.url_strerror, missing);
  bind(library, "curl_free", api.free, missing);
  if (!missing.empty()) return fail(errorf("cannot load libcurl: it lacks {}", missing));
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
