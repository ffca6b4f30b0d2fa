// lumo-recdump: prints a capture record stream (lumo-capture's standard output, or a
// control stream for its standard input) one line per record.
//
//   lumo-recdump [FILE] [--audio-out PCMFILE]
//
// Reads standard input when no FILE is given. Text payloads (status, output errors,
// control commands) are printed; --audio-out appends every audio payload to PCMFILE.
// Exit code 0 at a clean end of the stream, 1 for a malformed or truncated stream.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "capture_helper/protocol/protocol.hpp"

namespace {

bool ReadExactly(std::FILE* in, std::uint8_t* buffer, std::size_t length, std::size_t& got) {
  got = std::fread(buffer, 1, length, in);
  return got == length;
}

std::string Printable(const std::vector<std::uint8_t>& bytes) {
  std::string s;
  for (auto b : bytes) s.push_back(b >= 0x20 && b <= 0x7E ? static_cast<char>(b) : '?');
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace lumo::capture;
  const char* input = nullptr;
  const char* audio_out = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--audio-out") == 0 && i + 1 < argc) audio_out = argv[++i];
    else if (!input) input = argv[i];
    else {
      std::fprintf(stderr, "usage: lumo-recdump [FILE] [--audio-out PCMFILE]\n");
      return 2;
    }
  }
  std::FILE* in = input ? std::fopen(input, "rb") : stdin;
  if (!in) {
    std::fprintf(stderr, "lumo-recdump: cannot open %s\n", input);
    return 2;
  }
  std::FILE* audio = audio_out ? std::fopen(audio_out, "wb") : nullptr;
  if (audio_out && !audio) {
    std::fprintf(stderr, "lumo-recdump: cannot create %s\n", audio_out);
    return 2;
  }
  std::uint64_t count = 0;
  int result = 0;
  while (true) {
    std::uint8_t head[kHeaderSize];
    std::size_t got = 0;
    if (!ReadExactly(in, head, sizeof head, got)) {
      if (got != 0) {
        std::printf("error: stream ends within a header (%zu of 32 bytes)\n", got);
        result = 1;
      }
      break;
    }
    const bool magic_ok = HasMagic(head);
    const RecordHeader h = DecodeHeader(head);
    if (!magic_ok || h.version != 2) {
      std::printf("error: record %llu has no SMED version 2 header\n", static_cast<unsigned long long>(count));
      result = 1;
      break;
    }
    std::vector<std::uint8_t> payload(h.length);
    if (!ReadExactly(in, payload.data(), payload.size(), got)) {
      std::printf("error: record %llu ends within its payload (%zu of %u bytes)\n",
                  static_cast<unsigned long long>(count), got, h.length);
      result = 1;
      break;
    }
    std::string line =
        fmt::format("#{} kind={} flag={} layer={} timestamp={} duration={} width={} height={} length={}", count, h.kind,
                    h.flag, h.layer, h.timestamp, h.duration, h.width, h.height, h.length);
    if (h.kind == kStatus || h.kind == kOutputError || h.kind == kControl) line += " text=" + Printable(payload);
    std::puts(line.c_str());
    if (audio && h.kind == kAudio) std::fwrite(payload.data(), 1, payload.size(), audio);
    ++count;
  }
  if (audio) std::fclose(audio);
  if (in != stdin) std::fclose(in);
  std::fflush(stdout);
  return result;
}
