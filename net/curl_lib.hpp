#pragma once
// libcurl, with the dozen libraries it brings (Kerberos, LDAP, SSH, RTMP, HTTP/2, public suffixes),
// is loaded with the first client or download, not at exec: linked into the program it was mapped
// and relocated at every start, before the window could open, while no request comes before the
// first paint. The types and constants are curl's own header's; its functions come through here.
#include <curl/curl.h>

#include <string>
#include <utility>

#include "core/result.hpp"

namespace varo::net::curl {

// The functions of the loaded library, each with the type curl's header gives it.
struct Api {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_share_init) share_init = nullptr;
  decltype(&::curl_share_setopt) share_setopt = nullptr;
  decltype(&::curl_share_cleanup) share_cleanup = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
};

// Loads the library and runs its global set-up, once for the process; the error says what failed.
// Every other function here may only be called after it succeeded.
[[nodiscard]] Result<const Api*> load();

// The loaded library (after load() succeeded).
const Api& api();

inline CURL* easy_init() { return api().easy_init(); }
template <class... A>
CURLcode easy_setopt(CURL* e, CURLoption o, A&&... a) {
  return api().easy_setopt(e, o, std::forward<A>(a)...);
}
template <class... A>
CURLcode easy_getinfo(CURL* e, CURLINFO i, A&&... a) {
  return api().easy_getinfo(e, i, std::forward<A>(a)...);
}
inline CURLcode easy_perform(CURL* e) { return api().easy_perform(e); }
inline void easy_reset(CURL* e) { api().easy_reset(e); }
inline void easy_cleanup(CURL* e) { api().easy_cleanup(e); }
inline const char* easy_strerror(CURLcode c) { return api().easy_strerror(c); }
inline void free(void* p) { api().free(p); }
inline CURLM* multi_init() { return api().multi_init(); }
inline CURLMcode multi_add_handle(CURLM* m, CURL* e) { return api().multi_add_handle(m, e); }
inline CURLMcode multi_remove_handle(CURLM* m, CURL* e) { return api().multi_remove_handle(m, e); }
inline CURLMcode multi_perform(CURLM* m, int* running) { return api().multi_perform(m, running); }
inline CURLMcode multi_poll(CURLM* m, curl_waitfd extra[], unsigned int n, int timeout_ms, int* ret) {
  return api().multi_poll(m, extra, n, timeout_ms, ret);
}
inline CURLMcode multi_wakeup(CURLM* m) { return api().multi_wakeup(m); }
inline CURLMsg* multi_info_read(CURLM* m, int* left) { return api().multi_info_read(m, left); }
inline CURLSH* share_init() { return api().share_init(); }
template <class... A>
CURLSHcode share_setopt(CURLSH* s, CURLSHoption o, A&&... a) {
  return api().share_setopt(s, o, std::forward<A>(a)...);
}
inline CURLSHcode share_cleanup(CURLSH* s) { return api().share_cleanup(s); }
inline curl_slist* slist_append(curl_slist* l, const char* s) { return api().slist_append(l, s); }
inline void slist_free_all(curl_slist* l) { api().slist_free_all(l); }
inline CURLU* url() { return api().url(); }
inline void url_cleanup(CURLU* u) { api().url_cleanup(u); }
template <class H>
CURLUcode url_get(H* u, CURLUPart what, char** part, unsigned int flags) {
  return api().url_get(u, what, part, flags);
}
inline CURLUcode url_set(CURLU* u, CURLUPart what, const char* part, unsigned int flags) {
  return api().url_set(u, what, part, flags);
}

}  // namespace varo::net::curl
