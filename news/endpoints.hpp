#pragma once
// Where the statistics services are reached. Each base address is a setting: an environment
// variable may replace it with another https address (the relay's may also be blank, which turns
// the relay off); anything else is ignored, so a key never travels in the clear.
#include <string>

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
};

const Endpoints& endpoints();

}  // namespace varo::news
