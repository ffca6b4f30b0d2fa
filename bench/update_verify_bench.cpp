// The update package check beside `minisign -V` on the same 120 MiB pre-hashed package (default;
// first argument: size in MiB, second: runs), alternating, medians of wall time. Both sides read the
// file from disk and check the signature and its trusted comment. Each run's verdict is checked,
// and a copy with one byte changed must be refused by both; no figure is printed otherwise.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/io.hpp"
#include "core/process.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/text.hpp"
#include "maintenance/update/update_cache.hpp"

using namespace varo;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool sh(const std::string& cmd) {
  process::Spec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", cmd};
  auto out = process::run(spec, std::chrono::minutes(5));
  return out && out->exit_code == 0;
}

// minisign's verdict on `file`: true only for "Signature and comment signature verified".
bool minisign_verifies(const std::string& dir, const std::string& file) {
  process::Spec spec;
  spec.program = "minisign";
  spec.args = {"-V", "-p", dir + "/k.pub", "-m", file, "-x", dir + "/pkg.minisig"};
  auto out = process::run(spec, std::chrono::minutes(5));
  return out && out->exit_code == 0 && out->out.find("Signature and comment signature verified") != std::string::npos;
}

// As the installation does it: the file read whole with its digest taken on the way, then checked.
bool ours_verifies(const update_cache::Settings& s, const std::string& file, const std::string& sig) {
  auto read = update_cache::read_package(file);
  return read && update_cache::verify_package(s, read->bytes, sig, "0.3.44", &read->digest).has_value();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 120;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  varo::testing::TempDir tmp;
  const std::string dir = tmp.path().string();
  const std::string pkg = dir + "/pkg.tar.gz", bad = dir + "/bad.tar.gz";
  {
    // Distinct bytes throughout (a counter through a multiplicative hash), not a repeated block.
    std::ofstream out(pkg, std::ios::binary);
    std::vector<std::uint64_t> block(1 << 17);
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < mib; ++i) {
      for (auto& w : block) w = (++n) * 0x9E3779B97F4A7C15ull;
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  if (!sh(fmt::format("minisign -G -W -p {0}/k.pub -s {0}/k.sec >/dev/null && "
                      "minisign -S -s {0}/k.sec -m {1} -x {0}/pkg.minisig -t '{2}' >/dev/null && "
                      "cp {1} {3} && printf '\\001' | dd of={3} bs=1 seek=1000 conv=notrunc 2>/dev/null",
                      dir, pkg, update_cache::trusted_comment_for("0.3.44"), bad))) {
    std::fprintf(stderr, "update_verify_bench: could not make the key, signature or changed copy\n");
    return 1;
  }
  update_cache::Settings s;
  s.pubkey = text::base64_encode(io::read_file((dir + "/k.pub").c_str()).value_or(""));
  const std::string sig = text::base64_encode(io::read_file((dir + "/pkg.minisig").c_str()).value_or(""));

  if (ours_verifies(s, bad, sig) || minisign_verifies(dir, bad)) {
    std::fprintf(stderr, "update_verify_bench: a changed package was accepted; no figures\n");
    return 1;
  }
  std::vector<double> ours, theirs;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    const bool a = ours_verifies(s, pkg, sig);
    auto t1 = Clock::now();
    const bool b = minisign_verifies(dir, pkg);
    auto t2 = Clock::now();
    if (!a || !b) {
      std::fprintf(stderr, "update_verify_bench: run %d: ours %s, minisign %s; no figures\n", i, a ? "ok" : "refused",
                   b ? "ok" : "refused");
      return 1;
    }
    ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    theirs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  const double o = median(ours), m = median(theirs);
  std::printf("update_verify: %zu MiB pre-hashed package, %d runs alternating, median wall time\n", mib, runs);
  std::printf("  varo verify_package (read + check)  %8.1f ms  %7.1f MiB/s\n", o, mib / (o / 1000));
  std::printf("  minisign -V                          %8.1f ms  %7.1f MiB/s\n", m, mib / (m / 1000));
  std::printf("  ratio varo / minisign                %8.2f\n", o / m);
  return 0;
}
