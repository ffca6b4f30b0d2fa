// The cloud snapshot pull's reading (read, normalise, de-duplicate, sort) of one document of 500
// distinct snapshots near the 4 MiB cap, beside Python's json doing the same work on the same
// text; then one push of that list to the fake world beside curl uploading the same bytes.
//   cloud_snapshots_bench [rounds]   (default 20)
// Each side runs as its own child process, so its peak resident memory is its own. A side whose
// output differs from the expected ts order prints no figures.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "account/cloud_sync.hpp"
#include "core/io.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"
#include "core/testing/temp_dir.hpp"
#include "tools/fakeworld/fixture.hpp"

namespace {

using namespace varo;
using json = nlohmann::ordered_json;

constexpr const char* kPeer = R"PY(
import json, sys
text = open(sys.argv[1], encoding='utf-8').read()
rounds = int(sys.argv[2])
for _ in range(rounds):
    doc = json.loads(text)
    assert doc['schemaVersion'] == 1 and doc['identity'] == 'Ace@PC'
    seen, out = set(), []
    for s in doc['snapshots']:
        if s['player'].strip() != 'Ace' or s['platform'].strip().upper() != 'PC' or s['ts'] == 0: raise SystemExit('identity')
        s = dict(s); s['player'] = 'Ace'; s['platform'] = 'PC'
        for k in ('rankDiv', 'level'):
            if s.get(k) is not None and s[k] <= 0: del s[k]
        key = '%s@%s@%d' % (s['player'].lower(), s['platform'], s['ts'])
        if key in seen: raise SystemExit('duplicate')
        seen.add(key); out.append(s)
    out.sort(key=lambda s: s['ts'])
print(','.join(str(s['ts']) for s in out))
)PY";

std::string make_document() {
  std::mt19937 rng(7);
  std::vector<std::uint64_t> ts(500);
  std::iota(ts.begin(), ts.end(), 1700000000000ULL);
  for (auto& t : ts) t += (t - 1700000000000ULL) * 997;
  std::shuffle(ts.begin(), ts.end(), rng);
  json list = json::array();
  for (std::size_t i = 0; i < ts.size(); ++i) {
    std::string img(8000, 'a' + static_cast<char>(i % 26));  // distinct bodies, not padded copies
    for (std::size_t j = 0; j < img.size(); j += 97) img[j] = static_cast<char>('0' + (i * 31 + j) % 10);
    list.push_back({{"player", "Ace"},
                    {"platform", "PC"},
                    {"ts", ts[i]},
                    {"rankName", "Diamond"},
                    {"rankDiv", 1 + i % 4},
                    {"rankScore", 12000 + i},
                    {"rankScoreKnown", true},
                    {"rankImg", img},
                    {"level", 300 + i},
                    {"totalKills", 5000 + i * 3},
                    {"source", "mozambique"}});
  }
  json doc = {{"schemaVersion", 1}, {"updatedAtUnixMs", 1}, {"identity", "Ace@PC"},
              {"player", "Ace"},    {"platform", "PC"},     {"snapshots", list}};
  return doc.dump();
}

std::string expected_order(const std::string& text) {
  auto doc = json::parse(text);
  std::vector<std::uint64_t> ts;
  for (auto& s : doc["snapshots"]) ts.push_back(s["ts"].get<std::uint64_t>());
  std::sort(ts.begin(), ts.end());
  std::string out;
  for (auto t : ts) out += (out.empty() ? "" : ",") + std::to_string(t);
  return out;
}

struct Side {
  double seconds = 0;
  long peak_kib = 0;
  std::string out;
  bool ok = false;
};

// Runs `body` in a child; its stdout text, wall time and peak memory.
template <class F>
Side in_child(F body) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  std::fflush(stdout);  // or the child would print what is still buffered here a second time
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], 1);
    std::exit(body());
  }
  ::close(fds[1]);
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  Side s;
  s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  s.peak_kib = ru.ru_maxrss;
  s.out = out;
  s.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return s;
}

Side exec_child(const std::vector<std::string>& argv) {
  return in_child([&] {
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    ::execvp(a[0], a.data());
    return 127;
  });
}

void print(const char* what, const char* side, const Side& s, int rounds, bool right) {
  if (!s.ok || !right) {
    std::printf("%-28s %-10s failed: no figures\n", what, side);
    return;
  }
  std::printf("%-28s %-10s %9.2f ms per round  peak %7.1f MiB\n", what, side, s.seconds * 1000.0 / rounds,
              s.peak_kib / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  varo::testing::TempDir dir;
  const auto text = make_document();
  if (text.size() > cloud_sync::kMaxDocumentBytes) {
    std::fprintf(stderr, "document over the cap\n");
    return 1;
  }
  const auto doc_path = dir.path() / "snapshots.json";
  std::ofstream(doc_path, std::ios::binary) << text;
  const auto want = expected_order(text);
  std::printf("document: 500 snapshots, %zu bytes; %d rounds\n", text.size(), rounds);

  auto ours = in_child([&] {
    std::vector<cloud_sync::CloudSnapshot> list;
    for (int i = 0; i < rounds; ++i) {
      auto r = cloud_sync::snapshots_from_text(text, "Ace", "PC");
      if (!r) {
        std::fprintf(stderr, "%s\n", r.error().c_str());
        return 2;
      }
      list = std::move(*r);
    }
    std::string out;
    for (auto& s : list) out += (out.empty() ? "" : ",") + std::to_string(s.ts);
    std::printf("%s\n", out.c_str());
    return 0;
  });
  const auto py = dir.path() / "peer.py";
  std::ofstream(py) << kPeer;
  auto peer = exec_child({"python3", py.string(), doc_path.string(), std::to_string(rounds)});
  auto trim = [](std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  };
  print("read+normalise+dedupe+sort", "ours", ours, rounds, trim(ours.out) == want);
  print("read+normalise+dedupe+sort", "python3", peer, rounds, trim(peer.out) == want);

  // One push of the same list to the fake world, beside curl uploading the document.
  if (!fakeworld::enter_private_network()) {
    std::printf("push: needs root for a private network namespace; no figures\n");
    return 0;
  }
  fakeworld::World world(dir.path(), {"varotoolkit.com"});
  ::setenv("VARO_TEST_HOST_MAP", fmt::format("varotoolkit.com=127.0.0.1:{}", world.https_port()).c_str(), 1);
  ::setenv("VARO_TEST_CA_FILE", world.ca_file().c_str(), 1);
  const auto hash = cloud_sync::identity_hash("Ace", "PC");
  const auto path = "/sync/" + hash + "/snapshots.json";
  world.control("/_fw/set?path=" + path + "&fw_store=1");
  auto pushed = in_child([&] {
    runtime::start();
    auto list = cloud_sync::snapshots_from_text(text, "Ace", "PC");
    if (!list) return 2;
    const auto t0 = std::chrono::steady_clock::now();
    auto done = runtime::block_on(cloud_sync::push(hash, "Ace", "PC", std::move(*list)));
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (done) std::printf("ok %.2f\n", ms);
    else std::printf("%s\n", done.error().c_str());
    std::fflush(stdout);
    std::_Exit(done ? 0 : 3);
    return 0;
  });
  auto stored = world.control("/_fw/requests");
  const bool ours_stored = !stored.empty() && stored.back()["method"] == "PUT";
  auto curl =
      exec_child({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--cacert", world.ca_file().string(),
                  "--resolve", fmt::format("varotoolkit.com:{}:127.0.0.1", world.https_port()), "-X", "PUT", "-H",
                  "content-type: application/json", "-H", "Expect:", "--data-binary", "@" + doc_path.string(),
                  fmt::format("https://varotoolkit.com:{}{}", world.https_port(), path)});
  // The log's console lines share the child's output; its verdict is the last line.
  const auto verdict = trim(pushed.out).substr(trim(pushed.out).rfind('\n') + 1);
  const bool pushed_ok = verdict.starts_with("ok ");
  if (!pushed_ok) std::fprintf(stderr, "push: %s\n", verdict.c_str());
  // The push call alone (the child's runtime start and network set-up are not the push's work).
  if (pushed_ok) pushed.seconds = std::atof(verdict.c_str() + 3) / 1000.0;
  print("one push (TLS, PUT)", "ours", pushed, 1, ours_stored && pushed_ok);
  print("one push (TLS, PUT)", "curl", curl, 1, trim(curl.out) == "200");
  world.stop();
  return 0;
}
