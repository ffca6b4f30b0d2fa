// Any bytes as what a viewer's connection sends first, and as the room a page is made for: the
// head reading, routing and the page never crash, and a room can never add a script element or
// leave a placeholder behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "share/server/http.hpp"
#include "share/server/viewer_page.hpp"

namespace {
std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto p = text.find(what); p != std::string_view::npos; p = text.find(what, p + 1)) ++n;
  return n;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  using namespace varo::share;
  auto head = server::read_head(bytes);
  (void)server::origin_matches_host(head);
  const std::string target = server::request_target(head.request_line);
  ViewerServerConfig config;
  config.room = "room";
  config.access_code = std::string("code");
  auto response = server::route(target, config);
  (void)server::response_head(response);

  const std::string page =
      server::render_page(server::viewer_page_template(), bytes, server::ice_servers_json({std::string(bytes)}));
  const std::string_view tpl = server::viewer_page_template();
  if (count(page, "<script") != count(tpl, "<script") || count(page, "</script") != count(tpl, "</script"))
    std::abort();
  if (page.find("__ICE_SERVERS__") != std::string::npos && bytes.find("__ICE_SERVERS__") == std::string_view::npos)
    std::abort();
  return 0;
}
