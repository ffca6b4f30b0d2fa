#pragma once
// Where the statistics services are reached. Each base address is a setting: an environment
// variable may replace it with another https address (the relay's may also be blank, which turns
// the relay off); anything else is ignored, so a key never travels in the clear.
#include <string>
#include <vector>

namespace varo::news {

struct Endpoints {
  std::string stats_api;        // VARO_STATS_API_BASE
  std::string stats_relay;      // VARO_STATS_RELAY_BASE (blank: no relay)
  std::string stats_signup;     // the statistics API's sign-up page
  std::string tracker_api;      // VARO_TRACKER_API_BASE
  std::string tracker_site;     // VARO_TRACKER_SITE_BASE
  std::string tracker_portal;   // the tracker's developer portal
  std::string extract_api;      // VARO_EXTRACT_API_BASE
  std::string extract_signup;   // the web-extract service's sign-up site
  std::string publisher_stats;  // VARO_PUBLISHER_STATS_BASE
  std::string feed;             // VARO_FEED_BASE: the maker's feed server
  std::string steam_api;        // VARO_STEAM_API_BASE
  std::string steam_store;      // VARO_STEAM_STORE_BASE
  std::string publisher_site;   // VARO_PUBLISHER_SITE_BASE: the publisher's news pages
};

// The hosts map pictures may be copied from, in lower case (VARO_MAP_IMAGE_HOSTS: a comma-separated
// list of host names replaces them).
const std::vector<std::string>& map_image_hosts();

const Endpoints& endpoints();

}  // namespace varo::news
