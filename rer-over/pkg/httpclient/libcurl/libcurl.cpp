#include "rer-over/pkg/httpclient/libcurl/libcurl.h"

// The definitions below take the place of libcurl's own functions: its type-checking macros would
// rewrite their names.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cstdarg>

#include "base/shared_library.h"

// The build names the library (its soname); the fallback keeps a bare compile working.
#ifndef QUILLO_LIBCURL_SONAME
#define QUILLO_LIBCURL_SONAME "libcurl.so.4"
#endif

namespace rer_over::pkg::httpclient::libcurl {
namespace {

// Local symbols: the library's must not interpose on the definitions here, nor on anyone else's.
const base::Result<base::SharedLibrary>& library() {
  static const auto lib = base::SharedLibrary::Open("httpclient: open libcurl", {QUILLO_LIBCURL_SONAME});
  return lib;
}

// real is libcurl's own function of the given name, or null when the library cannot be opened.
template <class Fn>
Fn real(const char* name) {
  const auto& lib = library();
  return lib ? lib->Function<Fn>(name) : nullptr;
}

}  // namespace

base::Error Open() { return library() ? base::Error{} : library().error(); }

}  // namespace rer_over::pkg::httpclient::libcurl

namespace lc = rer_over::pkg::httpclient::libcurl;

// FORWARD looks the function up once and calls it; without it, the call answers `failed`.
#define FORWARD(name, failed, ...)                           \
  static const auto fn = lc::real<decltype(&::name)>(#name); \
  if (!fn) return failed;                                    \
  return fn(__VA_ARGS__)

extern "C" {

CURLcode curl_global_init(long flags) { FORWARD(curl_global_init, CURLE_FAILED_INIT, flags); }

CURL* curl_easy_init(void) { FORWARD(curl_easy_init, nullptr, ); }

void curl_easy_cleanup(CURL* h) {
  static const auto fn = lc::real<decltype(&::curl_easy_cleanup)>("curl_easy_cleanup");
  if (fn) fn(h);
}

// The variadic functions take exactly one value after the option; its type follows from the
// option's number, as libcurl reads it.
CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  static const auto fn = lc::real<decltype(&::curl_easy_setopt)>("curl_easy_setopt");
  if (!fn) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = fn(h, option, va_arg(ap, long));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    rc = fn(h, option, va_arg(ap, curl_off_t));
  } else {
    // Object, string, list, blob and callback pointers alike.
    rc = fn(h, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  static const auto fn = lc::real<decltype(&::curl_easy_getinfo)>("curl_easy_getinfo");
  if (!fn) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  const CURLcode rc = fn(h, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

CURLcode curl_easy_pause(CURL* h, int bitmask) { FORWARD(curl_easy_pause, CURLE_FAILED_INIT, h, bitmask); }

const char* curl_easy_strerror(CURLcode code) {
  FORWARD(curl_easy_strerror, "libcurl is not available", code);
}

// The connect-only mode of the WebSocket client sends and receives through these two.
CURLcode curl_easy_send(CURL* h, const void* buffer, size_t length, size_t* sent) {
  FORWARD(curl_easy_send, CURLE_FAILED_INIT, h, buffer, length, sent);
}

CURLcode curl_easy_recv(CURL* h, void* buffer, size_t length, size_t* received) {
  FORWARD(curl_easy_recv, CURLE_FAILED_INIT, h, buffer, length, received);
}

CURLSH* curl_share_init(void) { FORWARD(curl_share_init, nullptr, ); }

CURLSHcode curl_share_setopt(CURLSH* sh, CURLSHoption option, ...) {
  static const auto fn = lc::real<decltype(&::curl_share_setopt)>("curl_share_setopt");
  if (!fn) return CURLSHE_NOT_BUILT_IN;
  va_list ap;
  va_start(ap, option);
  CURLSHcode rc;
  if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE) {
    rc = fn(sh, option, va_arg(ap, int));
  } else {
    rc = fn(sh, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

CURLSHcode curl_share_cleanup(CURLSH* sh) { FORWARD(curl_share_cleanup, CURLSHE_NOT_BUILT_IN, sh); }

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  FORWARD(curl_slist_append, nullptr, list, text);
}

void curl_slist_free_all(struct curl_slist* list) {
  static const auto fn = lc::real<decltype(&::curl_slist_free_all)>("curl_slist_free_all");
  if (fn) fn(list);
}

CURLM* curl_multi_init(void) { FORWARD(curl_multi_init, nullptr, ); }

CURLMcode curl_multi_setopt(CURLM* m, CURLMoption option, ...) {
  static const auto fn = lc::real<decltype(&::curl_multi_setopt)>("curl_multi_setopt");
  if (!fn) return CURLM_BAD_HANDLE;
  va_list ap;
  va_start(ap, option);
  CURLMcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = fn(m, option, va_arg(ap, long));
  } else if (option >= CURLOPTTYPE_OFF_T) {
    rc = fn(m, option, va_arg(ap, curl_off_t));
  } else {
    rc = fn(m, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) { FORWARD(curl_multi_add_handle, CURLM_BAD_HANDLE, m, h); }

CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) {
  FORWARD(curl_multi_remove_handle, CURLM_BAD_HANDLE, m, h);
}

CURLMcode curl_multi_perform(CURLM* m, int* running) {
  FORWARD(curl_multi_perform, CURLM_BAD_HANDLE, m, running);
}

CURLMcode curl_multi_poll(CURLM* m, struct curl_waitfd extra[], unsigned int extraCount, int timeoutMs,
                          int* ret) {
  FORWARD(curl_multi_poll, CURLM_BAD_HANDLE, m, extra, extraCount, timeoutMs, ret);
}

CURLMcode curl_multi_wakeup(CURLM* m) { FORWARD(curl_multi_wakeup, CURLM_BAD_HANDLE, m); }

CURLMsg* curl_multi_info_read(CURLM* m, int* left) { FORWARD(curl_multi_info_read, nullptr, m, left); }

CURLMcode curl_multi_cleanup(CURLM* m) { FORWARD(curl_multi_cleanup, CURLM_BAD_HANDLE, m); }

time_t curl_getdate(const char* p, const time_t* unused) { FORWARD(curl_getdate, -1, p, unused); }

}  // extern "C"

#undef FORWARD
