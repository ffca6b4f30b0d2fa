#include "capture_helper/still_service.hpp"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "capture_helper/listing.hpp"
#include "capture_helper/preview.hpp"
#include "capture_helper/protocol/arguments.hpp"
#include "capture_helper/still_format.hpp"
#include "core/io.hpp"
#include "platform/x11/connection.hpp"

namespace lumo::capture {

namespace x11 = varo::platform::x11;

namespace {

std::vector<std::string> Words(std::string_view line) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= line.size()) {
    const auto space = line.find(' ', at);
    out.emplace_back(line.substr(at, space == std::string_view::npos ? std::string_view::npos : space - at));
    if (space == std::string_view::npos) break;
    at = space + 1;
  }
  return out;
}

StillAnswer Failed(const Failure& f) { return {false, FailureReport(f.StageText(), f.detail, f.code, true)}; }

// A still with the one-shot preview's arguments, read by its own parser so that every bound and
// failure stage is the same. Each still has a connection of its own: the window redirection a grab
// asks for ends with it, as it does when a one-shot run exits.
StillAnswer Still(const std::vector<std::string>& words) {
  std::vector<std::string> argv{"lumo-capture", "--preview"};
  argv.insert(argv.end(), words.begin() + 1, words.end());
  const auto args = ParseProductArguments(argv);
  if (!args) return Failed(args.error());
  if (args->mode != Mode::Preview)
    return Failed(Failure{"arguments", "unsupported or incomplete command-line argument", 0});
  auto display = x11::Connection::open();
  std::vector<std::uint8_t> bitmap;
  const HRESULT r = display ? PreviewBitmap(*display, *args, bitmap) : HresultFromWin32(win32::kNotSupported);
  if (r < 0) return Failed(Check(r, "capture-preview").error());
  return {true, std::string(bitmap.begin(), bitmap.end())};
}

StillAnswer List() {
  auto display = x11::Connection::open();
  if (!display) return {false, display.error() + "\n"};
  auto listing = SourcesListing(**display);
  if (!listing) return {false, listing.error() + "\n"};
  return {true, std::move(*listing)};
}

bool WriteAnswer(const StillAnswer& a) {
  const std::string head = lumo::still::AnswerHeader(a.ok, a.payload.size());
  return varo::io::write_all(STDOUT_FILENO, head.data(), head.size()) == 0 &&
         varo::io::write_all(STDOUT_FILENO, a.payload.data(), a.payload.size()) == 0;
}

}  // namespace

StillAnswer AnswerStillRequest(std::string_view line) {
  const auto words = Words(line);
  if (words.size() == 1 && words[0] == lumo::still::kListRequest) return List();
  if (!words.empty() && words[0] == lumo::still::kStillRequest) return Still(words);
  return Failed(Failure{"arguments", "unsupported or incomplete command-line argument", 0});
}

int RunStillService() {
  std::string pending;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;  // the caller closed its end: the service is over
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!WriteAnswer(AnswerStillRequest(line))) return 2;
    }
    // A line longer than any request is refused whole; what follows it starts a new one.
    if (pending.size() >= lumo::still::kMaxRequestLine) return 2;
  }
}

}  // namespace lumo::capture
