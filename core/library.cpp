#include "core/library.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

#include "core/error_detail.hpp"

namespace varo::library {

Result<Library> Library::open_path(std::string path, std::string_view what) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  // The loader's own words go behind the sentence, for 详情 and the log.
  if (!handle) return fail(text::with_detail(std::string(what) + " " + path + " 无法加载", ::dlerror()));
  return Library(handle, std::move(path), what);
}

Result<Library> Library::open(const char* soname, std::string_view what) { return open_path(soname, what); }

Result<Library> Library::open_beside_program(const char* file, std::string_view what) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return open_path(ec ? std::string(file) : (self.parent_path() / file).string(), what);
}

void* Library::symbol(const char* name) const { return ::dlsym(handle_, name); }

// The loader picks the scope by the object the call comes from: this file's, linked into each.
void* function_in_linking_object(const char* name) { return ::dlsym(RTLD_DEFAULT, name); }

Status Library::complete() const {
  if (missing_.empty()) return {};
  return fail(text::with_detail(what_ + " " + soname_ + " 缺少所需函数（版本不符）", missing_));
}

}  // namespace varo::library
