#include "net/curl_lib.hpp"

#include "core/error_detail.hpp"
#include "core/library.hpp"

namespace varo::net::curl {

namespace {

Result<Api> open_library() {
  Api a;
  auto lib = VARO_TRY(library::Library::open(VARO_CURL_SONAME, "网络组件"));
  lib.bind(a.global_init, "curl_global_init");
  lib.bind(a.free, "curl_free");
  lib.bind(a.easy_init, "curl_easy_init");
  lib.bind(a.easy_setopt, "curl_easy_setopt");
  lib.bind(a.easy_getinfo, "curl_easy_getinfo");
  lib.bind(a.easy_perform, "curl_easy_perform");
  lib.bind(a.easy_reset, "curl_easy_reset");
  lib.bind(a.easy_cleanup, "curl_easy_cleanup");
  lib.bind(a.easy_strerror, "curl_easy_strerror");
  lib.bind(a.multi_init, "curl_multi_init");
  lib.bind(a.multi_add_handle, "curl_multi_add_handle");
  lib.bind(a.multi_remove_handle, "curl_multi_remove_handle");
  lib.bind(a.multi_perform, "curl_multi_perform");
  lib.bind(a.multi_poll, "curl_multi_poll");
  lib.bind(a.multi_wakeup, "curl_multi_wakeup");
  lib.bind(a.multi_info_read, "curl_multi_info_read");
  lib.bind(a.share_init, "curl_share_init");
  lib.bind(a.share_setopt, "curl_share_setopt");
  lib.bind(a.share_cleanup, "curl_share_cleanup");
  lib.bind(a.slist_append, "curl_slist_append");
  lib.bind(a.slist_free_all, "curl_slist_free_all");
  lib.bind(a.url, "curl_url");
  lib.bind(a.url_cleanup, "curl_url_cleanup");
  lib.bind(a.url_get, "curl_url_get");
  lib.bind(a.url_set, "curl_url_set");
  VARO_TRY(lib.complete());
  if (const CURLcode c = a.global_init(CURL_GLOBAL_ALL); c != CURLE_OK)
    return fail(text::with_detail("网络组件初始化失败", a.easy_strerror(c)));
  return a;
}

constinit library::OnFirstUse<Api> g_api{open_library};

}  // namespace

Result<const Api*> load() { return g_api.get(); }

const Api& api() { return *g_api; }

}  // namespace varo::net::curl
