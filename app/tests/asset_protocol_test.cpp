/*
 * Lays out a temporary cache and roaming tree, builds the asset scope with the environment
 * pointing at it, and checks which URIs the protocol serves and which it refuses with 403.
 */
#include <gtest/gtest.h>

#include "app/asset_protocol.hpp"
#include "core/testing/temp_dir.hpp"

using namespace varo;
using namespace varo::app;
using varo::testing::ScopedEnv;
using varo::testing::TempDir;
using varo::testing::write_file;

TEST(AssetProtocol, OnlyFilesInsideTheScope) {
  TempDir dir;
  ScopedEnv local{"LOCALAPPDATA", (dir.path() / "local").c_str()};
  ScopedEnv roaming{"APPDATA", (dir.path() / "roaming").c_str()};
  auto cache = dir.path() / "local" / "com.varotoolkit.desktop";
  write_file(cache / "map-assets" / "world edge.png", "png");
  write_file(cache / "secret.txt", "secret");
  write_file(dir.path() / "roaming" / "com.varotoolkit.desktop" / "crosshair" / "c.png", "c");
  // The link sits inside the served folder but its target does not, so a check of the written path
  // alone would let it through.
  std::filesystem::create_symlink(cache / "secret.txt", cache / "map-assets" / "link.png");
  auto scope = ui::build_app_config().asset_scope;
  auto uri = [](const std::filesystem::path& p) { return "asset://localhost" + p.string(); };

  // The refusals reach the same secret in different spellings: `..` plain, `..` percent-encoded,
  // and through the link. The folder itself, a foreign host and a path outside the scope also get
  // 403, not 404.
  struct Case {
    std::string uri;
    int status;
  } cases[] = {
      {"asset://localhost" + (cache / "map-assets" / "world%20edge.png").string(), 200},
      {uri(dir.path() / "roaming" / "com.varotoolkit.desktop" / "crosshair" / "c.png"), 200},
      {uri(cache / "secret.txt"), 403},
      {uri(cache / "map-assets" / ".." / "secret.txt"), 403},
      {"asset://localhost" + (cache / "map-assets").string() + "/%2e%2e/secret.txt", 403},
      {uri(cache / "map-assets" / "link.png"), 403},
      {uri(cache / "map-assets"), 403},
      {"asset://localhost/etc/passwd", 403},
      {"asset://elsewhere" + (cache / "map-assets" / "world%20edge.png").string(), 403},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_protocol::serve(scope, c.uri).status, c.status) << c.uri;
  auto ok = asset_protocol::serve(scope, cases[0].uri);
  EXPECT_EQ(ok.body, "png");
  EXPECT_EQ(ok.mime, "image/png");
}
