#include "share/components.hpp"

#include <atomic>

namespace varo::share {

namespace {
std::atomic<unsigned> g_cancel_generation{0};
}

void share_cancel_component_download() { g_cancel_generation.fetch_add(1); }

}  // namespace varo::share
