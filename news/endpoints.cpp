#include "news/endpoints.hpp"

#include <cstdlib>
#include <string_view>

#include "core/text.hpp"

namespace varo::news {

namespace {
std::string setting(const char* variable, std::string fallback, bool may_be_blank = false) {
  const char* v = std::getenv(variable);
  if (!v) return fallback;
  std::string s = text::trim_ascii(v);
  if (s.empty() && may_be_blank) return s;
  while (s.ends_with('/')) s.pop_back();
  if (s.starts_with("https://") && s.size() > 8 && s.find_first_of(" ?#") == std::string::npos) return s;
  return fallback;
}
}  // namespace

const Endpoints& endpoints() {
  static const Endpoints e{
      setting("VARO_STATS_API_BASE", "https://api.varostats.gg"),
      setting("VARO_STATS_RELAY_BASE", "https://varotoolkit.com/mozambique", true),
      "https://portal.varostats.gg",
      setting("VARO_TRACKER_API_BASE", "https://public-api.tracker.gg"),
      setting("VARO_TRACKER_SITE_BASE", "https://tracker.gg"),
      "https://tracker.gg/developers",
      setting("VARO_EXTRACT_API_BASE", "https://api.tavily.com"),
      "https://tavily.com",
      setting("VARO_PUBLISHER_STATS_BASE", "https://stats-api.ea.com"),
  };
  return e;
}

}  // namespace varo::news
