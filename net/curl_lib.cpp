#include "net/curl_lib.hpp"

#include <dlfcn.h>

#include <type_traits>

#include <fmt/format.h>

#include "core/error_detail.hpp"

namespace varo::net::curl {

namespace {

// Local: its own libraries stay out of the program's global scope, so they neither lengthen every
// later symbol lookup nor answer one meant for another library.
Result<Api> open_library() {
  void* lib = ::dlopen(VARO_CURL_SONAME, RTLD_NOW | RTLD_LOCAL);
  // The loader's own words go behind the sentence, for 详情 and the log.
  if (!lib) return fail(text::with_detail(fmt::format("网络组件 {} 无法加载", VARO_CURL_SONAME), ::dlerror()));
  Api a;
  bool complete = true;
  auto bind = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
    complete = complete && fn != nullptr;
  };
  bind(a.global_init, "curl_global_init");
  bind(a.free, "curl_free");
  bind(a.easy_init, "curl_easy_init");
  bind(a.easy_setopt, "curl_easy_setopt");
  bind(a.easy_getinfo, "curl_easy_getinfo");
  bind(a.easy_perform, "curl_easy_perform");
  bind(a.easy_reset, "curl_easy_reset");
  bind(a.easy_cleanup, "curl_easy_cleanup");
  bind(a.easy_strerror, "curl_easy_strerror");
  bind(a.multi_init, "curl_multi_init");
  bind(a.multi_add_handle, "curl_multi_add_handle");
  bind(a.multi_remove_handle, "curl_multi_remove_handle");
  bind(a.multi_perform, "curl_multi_perform");
  bind(a.multi_poll, "curl_multi_poll");
  bind(a.multi_wakeup, "curl_multi_wakeup");
  bind(a.multi_info_read, "curl_multi_info_read");
  bind(a.share_init, "curl_share_init");
  bind(a.share_setopt, "curl_share_setopt");
  bind(a.share_cleanup, "curl_share_cleanup");
  bind(a.slist_append, "curl_slist_append");
  bind(a.slist_free_all, "curl_slist_free_all");
  bind(a.url, "curl_url");
  bind(a.url_cleanup, "curl_url_cleanup");
  bind(a.url_get, "curl_url_get");
  bind(a.url_set, "curl_url_set");
  if (!complete) return fail(fmt::format("网络组件 {} 缺少所需函数（版本过旧）", VARO_CURL_SONAME));
  if (const CURLcode c = a.global_init(CURL_GLOBAL_ALL); c != CURLE_OK)
    return fail(text::with_detail("网络组件初始化失败", a.easy_strerror(c)));
  return a;
}

const Result<Api>& loaded() {
  static const Result<Api> once = open_library();
  return once;
}

}  // namespace

Result<const Api*> load() {
  const auto& l = loaded();
  if (!l) return fail(l.error());
  return &*l;
}

const Api& api() { return *loaded(); }

}  // namespace varo::net::curl
