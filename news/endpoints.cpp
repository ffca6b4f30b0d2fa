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
      setting("VARO_FEED_BASE", "https://feed.varotoolkit.com"),
      setting("VARO_STEAM_API_BASE", "https://api.steampowered.com"),
      setting("VARO_STEAM_STORE_BASE", "https://store.steampowered.com"),
      setting("VARO_PUBLISHER_SITE_BASE", "https://www.ea.com"),
  };
  return e;
}

const std::vector<std::string>& map_image_hosts() {
  static const std::vector<std::string> hosts = [] {
    // The publisher's site and asset host, the game's site, the statistics API with its asset
    // host and public site, and the tournament-statistics site.
    std::vector<std::string> h = {"www.ea.com",          "media.contentapi.ea.com", "www.varolegends.com",
                                  "api.varostats.gg",    "assets.varostats.gg",     "portal.varostats.gg",
                                  "stats.varolegends.gg"};
    if (const char* v = std::getenv("VARO_MAP_IMAGE_HOSTS")) {
      std::vector<std::string> mine;
      std::string_view rest = v;
      while (!rest.empty()) {
        auto comma = rest.find(',');
        auto name = text::ascii_lower(text::trim_ascii(rest.substr(0, comma)));
        if (!name.empty()) mine.push_back(std::move(name));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      }
      if (!mine.empty()) h = std::move(mine);
    }
    return h;
  }();
  return hosts;
}

}  // namespace varo::news
