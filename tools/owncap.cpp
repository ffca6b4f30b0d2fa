// Developer tool: runs the share's own capture of a display or a window for some seconds into an
// H.264 elementary stream file and prints the session's statistics.
//   owncap [--display N | --window ID | --window-title TEXT] [--width W] [--height H] [--fps F]
//          [--bitrate BPS] [--encoder ID] [--seconds S] --output FILE
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "media/capture/self_capture_session.hpp"
#include "platform/x11/windows.hpp"

using namespace varo::media::capture;
using namespace varo::media::encode;
using namespace std::chrono_literals;

namespace {

int usage() {
  std::fprintf(stderr,
               "用法：owncap [--display N | --window ID | --window-title 文本] [--width W] [--height H] [--fps F]\n"
               "             [--bitrate BPS] [--encoder ID] [--seconds S] --output 文件\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  self_capture::OwnCaptureRequest req;
  req.source.value = self_capture::OwnCaptureSource::Display{0};
  req.width = 1280;
  req.height = 720;
  req.fps = 30;
  req.bitrate = 4'000'000;
  double seconds = 5;
  std::string output, title;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) std::exit(usage());
      return argv[++i];
    };
    try {
      if (a == "--display")
        req.source.value = self_capture::OwnCaptureSource::Display{static_cast<std::uint32_t>(std::stoul(next()))};
      else if (a == "--window") {
        std::string id = next();
        req.source.value =
            self_capture::OwnCaptureSource::Window{id, static_cast<std::uint32_t>(std::stoul(id, nullptr, 0))};
      } else if (a == "--window-title") title = next();
      else if (a == "--width") req.width = static_cast<std::uint32_t>(std::stoul(next()));
      else if (a == "--height") req.height = static_cast<std::uint32_t>(std::stoul(next()));
      else if (a == "--fps") req.fps = static_cast<std::uint32_t>(std::stoul(next()));
      else if (a == "--bitrate") req.bitrate = static_cast<std::uint32_t>(std::stoul(next()));
      else if (a == "--encoder") req.encoder = next();
      else if (a == "--seconds") seconds = std::stod(next());
      else if (a == "--output") output = next();
      else return usage();
    } catch (const std::exception&) {
      std::fprintf(stderr, "参数 %s 的值无效\n", a.c_str());
      return 2;
    }
  }
  if (output.empty()) return usage();
  if (!title.empty()) {
    auto conn = varo::platform::x11::Connection::open();
    if (!conn) {
      std::fprintf(stderr, "%s\n", conn.error().c_str());
      return 1;
    }
    auto found = varo::platform::x11::find_windows(**conn, title);
    if (found.empty()) {
      std::fprintf(stderr, "找不到标题包含「%s」的窗口\n", title.c_str());
      return 1;
    }
    req.source.value = self_capture::OwnCaptureSource::Window{found.front().second, found.front().first};
  }
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  if (!out) {
    std::fprintf(stderr, "无法写入输出文件：%s\n", output.c_str());
    return 1;
  }

  auto handle = self_capture::start(req);
  if (!handle) {
    std::fprintf(stderr, "启动失败：%s\n", handle.error().c_str());
    return 1;
  }
  std::uint64_t written = 0, bytes = 0;
  auto write_packet = [&](const self_capture::EncodedPacket& p) {
    out.write(reinterpret_cast<const char*>(p.bytes.data()), static_cast<std::streamsize>(p.bytes.size()));
    ++written;
    bytes += p.bytes.size();
  };
  const auto started = std::chrono::steady_clock::now();
  const auto until =
      started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  std::uint64_t last_progress = 0;
  while (std::chrono::steady_clock::now() < until) {
    bool disconnected = false;
    if (auto p = handle->frames->pop_for(50ms, &disconnected)) write_packet(*p);
    if (disconnected) break;
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
    if (static_cast<std::uint64_t>(elapsed) != last_progress) {
      last_progress = static_cast<std::uint64_t>(elapsed);
      std::fprintf(stderr, "\r已采集 %llu 秒，%llu 帧", static_cast<unsigned long long>(last_progress),
                   static_cast<unsigned long long>(written));
    }
  }
  self_capture::shutdown(*handle);
  bool disconnected = false;
  while (auto p = handle->frames->try_pop(&disconnected)) write_packet(*p);
  out.close();
  std::fprintf(stderr, "\n");

  auto s = handle->stats->snapshot();
  auto info = handle->encoder_info->snapshot();
  std::printf("encoder=%s\n", std::string(ffmpeg::kind_label(info.kind)).c_str());
  std::printf("encoder_note=%s\n", info.note.c_str());
  std::printf("mode=%s\n", s.mode_text.c_str());
  std::printf("source=%ux%u\n", s.source_width, s.source_height);
  std::printf(
      "frames_captured=%llu\nframes_written=%llu\npackets=%llu\nkey_packets=%llu\npackets_dropped=%llu\n"
      "rebuilds=%llu\nsize_restarts=%llu\nkey_frame_restarts=%llu\nnatural_key_frame_waits=%llu\n"
      "encoder_fallbacks=%llu\ngrabs_after_drawing=%llu\nlast_frame_ms=%.2f\n",
      static_cast<unsigned long long>(s.frames_captured), static_cast<unsigned long long>(s.frames_written),
      static_cast<unsigned long long>(s.packets), static_cast<unsigned long long>(s.key_packets),
      static_cast<unsigned long long>(s.packets_dropped), static_cast<unsigned long long>(s.rebuilds),
      static_cast<unsigned long long>(s.size_restarts), static_cast<unsigned long long>(s.key_frame_restarts),
      static_cast<unsigned long long>(s.natural_key_frame_waits), static_cast<unsigned long long>(s.encoder_fallbacks),
      static_cast<unsigned long long>(s.grabs_after_drawing), s.last_frame_ms);
  std::printf("file_units=%llu\nfile_bytes=%llu\n", static_cast<unsigned long long>(written),
              static_cast<unsigned long long>(bytes));
  std::printf("last_error=%s\n", s.last_error.c_str());
  varo::applog::flush_writer(varo::applog::Queue::File, 300ms);
  return s.last_error.empty() ? 0 : 1;
}
