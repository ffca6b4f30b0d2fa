// A fuzz build of a reader leaves the application's log out: its lines go nowhere.
#include "core/applog.hpp"

namespace varo::applog {
void log(std::string_view, std::string_view, std::string_view) {}
}  // namespace varo::applog
