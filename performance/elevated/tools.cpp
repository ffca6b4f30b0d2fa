#include "performance/elevated/tools.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>

#include <fmt/format.h>

namespace varo::performance::elevation::tools {

namespace fs = std::filesystem;

namespace {

struct Row {
  std::string_view name;
  std::string_view path;
};
constexpr Row kTools[] = {
    {"systemctl", "/usr/bin/systemctl"},
    {"ethtool", "/usr/sbin/ethtool"},
    {"dmidecode", "/usr/sbin/dmidecode"},
    {"ip", "/usr/bin/ip"},
#ifdef VARO_TEST_BUILD
    {"sc", ""},
#endif
};

#ifdef VARO_TEST_BUILD
std::mutex g_mu;
std::optional<fs::path> g_dir;
#endif

}  // namespace

fs::path path_of(std::string_view tool) {
  for (const auto& row : kTools) {
    if (row.name != tool) continue;
#ifdef VARO_TEST_BUILD
    std::lock_guard lk(g_mu);
    if (g_dir) return *g_dir / row.name;
    if (const char* env = std::getenv("VARO_TEST_TOOL_DIR"); env && *env) return fs::path(env) / row.name;
#endif
    return fs::path(row.path);
  }
  return {};
}

Result<::varo::process::Output> run(std::string_view tool, const std::vector<std::string>& args,
                                    std::chrono::milliseconds limit) {
  const fs::path program = path_of(tool);
  if (program.empty() || !program.is_absolute()) return fail(fmt::format("{} 在此系统上不可用", tool));
  ::varo::process::Spec spec;
  spec.program = program;
  spec.args = args;
  spec.env_set = {{"LC_ALL", "C"}};
  auto out = ::varo::process::run(spec, limit, 1 << 20);
  if (!out) return fail(out.error());
  if (out->timed_out)
    return fail(fmt::format("{} 超过 {} 秒未结束，已终止", tool,
                            std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  return out;
}

#ifdef VARO_TEST_BUILD
void set_tool_dir(fs::path dir) {
  std::lock_guard lk(g_mu);
  g_dir = std::move(dir);
}
#endif

}  // namespace varo::performance::elevation::tools
