#include "core/library.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

#include "core/error_detail.hpp"

namespace varo::library {

Result<Library> Library::open(const char* soname, std::string_view what) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  // The loader's own words go behind the sentence, for 详情 and the log.
  if (!handle) return fail(text::with_detail(fmt::format("{} {} 无法加载", what, soname), ::dlerror()));
  return Library(handle, soname, what);
}

void* Library::symbol(const char* name) const { return ::dlsym(handle_, name); }

Status Library::complete() const {
  if (missing_.empty()) return {};
  return fail(text::with_detail(fmt::format("{} {} 缺少所需函数（版本不符）", what_, soname_), missing_));
}

}  // namespace varo::library
