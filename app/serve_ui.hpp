#pragma once
// Test builds only: the embedded web UI and the real command dispatcher over loopback HTTP, so a
// browser can drive the UI as the app window would. Every call must carry the per-run token.
//
//   GET  /<any page or asset>             the embedded assets, exactly as the app scheme serves them
//   POST /__varo/invoke                   {cmd, args} -> {ok: true, value} | {ok: false, error}
//   GET  /__varo/events?after=N           long poll: {next, events: [{event, payload} | {channel, message}]}
//   GET  /__varo/test/calls               every call received so far, in order: {calls: [{cmd, args}]}
//   POST /__varo/test/reset               forgets the recorded calls
//   POST /__varo/test/fixtures            {cmd: {value} | {error} | null (forget)}: answers for commands
//                                         that have no handler, or for any command whose fixture
//                                         holds "replace": true
//   POST /__varo/test/emit                {event, payload}: an event as the program would send it
// The token travels in the "X-Varo-Token" header; the page learns it from "?varo_token=" once.
#ifdef VARO_TEST_BUILD

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace varo::app::serve_ui {

struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;          // 0: the system picks one
  std::string token;               // empty: a fresh random token
  std::filesystem::path fixtures;  // optional JSON file of fixture answers
};

class Server {
 public:
  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts serving; the bound port. Refuses anything but a loopback address.
  Result<std::uint16_t> start();
  void stop();

  std::uint16_t port() const;
  const std::string& token() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Parses "HOST:PORT" ("127.0.0.1:0", "[::1]:0").
Result<std::pair<std::string, std::uint16_t>> parse_listen(std::string_view text);

// The whole test mode: `args` are what follows the mode switch ("127.0.0.1:0", "--fixtures", FILE,
// "--token", TOKEN). Prints one line "VARO_SERVE_UI {json}" with url, port and token on standard
// output, then serves until SIGINT or SIGTERM. Returns the process exit code.
int run(const std::vector<std::string>& args);

}  // namespace varo::app::serve_ui

#endif  // VARO_TEST_BUILD
