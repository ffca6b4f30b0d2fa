// Stand-in for the ffmpeg program in the own-capture tests. Its behaviour comes from environment
// variables (lists are comma-separated encoder names):
//   OWNCAP_FAKE_ENCODERS    encoders printed by "-encoders"
//   OWNCAP_FAKE_TRIAL_OK    encoders whose one-frame trial succeeds (others fail as a missing driver)
//   OWNCAP_FAKE_TRIAL_FLAKY encoders whose trial fails with an unrecognised message
//   OWNCAP_FAKE_STALL       encoders that read their first frame and then never read again
//   OWNCAP_FAKE_OPEN_FAIL   encoders that report they cannot be opened and exit
//   OWNCAP_FAKE_LONG_GOP    "1": the real encoder runs with a key frame only every 100000 frames
//   OWNCAP_FAKE_SLOW_START  milliseconds an encoder run waits before it starts (a busy machine)
//   OWNCAP_FAKE_CALLS       file that gets one line per run: the mode and the encoder
// Any other encoder run is handed to the real /usr/bin/ffmpeg.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool listed(const char* var, const std::string& name) {
  const char* v = std::getenv(var);
  if (!v) return false;
  std::string s = std::string(",") + v + ",";
  return s.find("," + name + ",") != std::string::npos;
}

void record(const std::string& line) {
  if (const char* f = std::getenv("OWNCAP_FAKE_CALLS")) {
    if (FILE* fp = std::fopen(f, "a")) {
      std::fprintf(fp, "%s\n", line.c_str());
      std::fclose(fp);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto has = [&](const char* a) {
    for (auto& x : args)
      if (x == a) return true;
    return false;
  };
  std::string encoder;
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-c:v") encoder = args[i + 1];

  if (has("-encoders")) {
    record("list");
    std::printf("Encoders:\n V..... = Video\n ------\n");
    if (const char* v = std::getenv("OWNCAP_FAKE_ENCODERS")) {
      std::string s = v;
      std::size_t p = 0;
      while (p <= s.size()) {
        std::size_t e = s.find(',', p);
        std::string n = s.substr(p, e == std::string::npos ? std::string::npos : e - p);
        if (!n.empty()) std::printf(" V....D %-20s fake %s\n", n.c_str(), n.c_str());
        if (e == std::string::npos) break;
        p = e + 1;
      }
    }
    return 0;
  }
  if (has("lavfi")) {
    record("trial " + encoder);
    if (listed("OWNCAP_FAKE_TRIAL_OK", encoder)) return 0;
    if (listed("OWNCAP_FAKE_TRIAL_FLAKY", encoder)) {
      std::fprintf(stderr, "[%s @ 0x1] transient glitch\r\n", encoder.c_str());
      return 1;
    }
    std::fprintf(stderr, "[%s @ 0x1] Cannot load libcuda.so.1\n", encoder.c_str());
    std::fprintf(stderr,
                 "Error initializing output stream 0:0 -- Error while opening encoder for output stream #0:0\n");
    return 1;
  }
  record("encode " + encoder);
  if (listed("OWNCAP_FAKE_STALL", encoder)) {
    // Takes one NV12 frame, then stays alive holding its pipes and reading nothing.
    unsigned w = 0, h = 0;
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "-s") std::sscanf(args[i + 1].c_str(), "%ux%u", &w, &h);
    std::size_t left = static_cast<std::size_t>(w) * h * 3 / 2;
    char buf[65536];
    while (left > 0) {
      ssize_t n = read(0, buf, left < sizeof buf ? left : sizeof buf);
      if (n <= 0) break;
      left -= static_cast<std::size_t>(n);
    }
    while (true) pause();
  }
  if (listed("OWNCAP_FAKE_OPEN_FAIL", encoder)) {
    std::fprintf(stderr, "[%s @ 0x1] No capable devices found\n", encoder.c_str());
    std::fprintf(
        stderr,
        "Error initializing output stream 0:0 -- Error while opening encoder for output stream #0:0 - maybe incorrect parameters\n");
    return 1;
  }
  if (const char* slow = std::getenv("OWNCAP_FAKE_SLOW_START")) usleep(static_cast<useconds_t>(std::atoi(slow)) * 1000);
  const char* lg = std::getenv("OWNCAP_FAKE_LONG_GOP");
  if (lg && std::strcmp(lg, "1") == 0)
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "-g") {
        args[i + 1] = "100000";
        args.insert(args.begin() + static_cast<long>(i) + 2, {"-sc_threshold", "0"});
        break;
      }
  std::vector<char*> av;
  std::string prog = "/usr/bin/ffmpeg";
  av.push_back(prog.data());
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  execv(prog.c_str(), av.data());
  std::perror("execv");
  return 127;
}
