#include "platform/file_attributes.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/text.hpp"

namespace varo::platform::file_attributes {

namespace {

// The process's file-creation mask, read without changing it (umask() would, for a moment, for
// every thread).
mode_t current_umask() {
  mode_t mask = 022;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      unsigned value = 0;
      if (std::sscanf(line, "Umask: %o", &value) == 1) {
        mask = static_cast<mode_t>(value);
        break;
      }
    }
    std::fclose(f);
  }
  return mask;
}

#ifdef VARO_TEST_BUILD
std::mutex g_fixed_mu;
std::optional<std::filesystem::path> g_fixed_folder;

bool mode_is_fixed(const std::filesystem::path& file) {
  std::lock_guard lock(g_fixed_mu);
  if (!g_fixed_folder) return false;
  const auto rel = file.lexically_relative(*g_fixed_folder);
  return !rel.empty() && *rel.begin() != "..";
}
#else
bool mode_is_fixed(const std::filesystem::path&) { return false; }
#endif

}  // namespace

#ifdef VARO_TEST_BUILD
void set_fixed_mode_folder_for_tests(std::optional<std::filesystem::path> folder) {
  std::lock_guard lock(g_fixed_mu);
  g_fixed_folder = std::move(folder);
}
#endif

std::optional<bool> is_readonly(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

Status set_readonly(const std::filesystem::path& file, bool readonly) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return fail(text::errno_text(errno));
  mode_t mode = st.st_mode & 07777;
  if (readonly) {
    mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
  } else {
    mode_t extra = S_IWUSR;
    if (mode & S_IRGRP) extra |= S_IWGRP;
    if (mode & S_IROTH) extra |= S_IWOTH;
    mode |= extra & ~(current_umask() & (S_IWGRP | S_IWOTH));
  }
  if (mode_is_fixed(file)) return {};
  if (::chmod(file.c_str(), mode) != 0) return fail(text::errno_text(errno));
  return {};
}

}  // namespace varo::platform::file_attributes
