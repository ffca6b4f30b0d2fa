// libFuzzer entry: a page's asset URL through the decoding and scope check of the asset scheme;
// whatever it resolves must lie inside the allowed folder.
#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/asset_protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fs = std::filesystem;
  // A private folder for the run, removed at exit.
  struct Folder {
    fs::path path;
    ~Folder() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  };
  static const Folder folder = [] {
    std::string tmpl = (fs::temp_directory_path() / "varo-asset-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    return Folder{tmpl};
  }();
  static const fs::path root = [] {
    fs::path r = folder.path / "map-assets";
    fs::create_directories(r / "sub");
    std::FILE* f = std::fopen((r / "a.png").c_str(), "w");
    if (f) std::fclose(f);
    fs::create_symlink("/etc/hostname", r / "out.png");
    return fs::canonical(r);
  }();
  // Half the inputs start inside the allowed folder, so "..", links and escapes are tried from there.
  std::string uri = std::string(varo::app::asset_protocol::kScheme) + "://localhost/";
  if (size > 0 && (data[0] & 1)) uri += root.relative_path().string() + "/";
  if (size > 0) uri += std::string(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (auto p = varo::app::asset_protocol::resolve(uri, {root})) {
    auto rel = p->lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") std::abort();
  }
  return 0;
}
