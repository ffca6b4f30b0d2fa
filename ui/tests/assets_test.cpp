#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "ui/assets.hpp"

namespace varo::ui::assets {
namespace {

std::string nonce_of(const std::string& policy) {
  std::smatch m;
  return std::regex_search(policy, m, std::regex("'nonce-([A-Za-z0-9+/=]+)'")) ? m[1].str() : "";
}

TEST(UiAssets, RequestPathsResolveToEntries) {
  struct Case {
    const char* path;
    const char* key;
  } cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/index", "/index.html"},
      {"/overlay", "/overlay.html"},
      {"/overlay.html?x=1#top", "/overlay.html"},
      {"/img/maps/worldsedge.webp/", "/img/maps/worldsedge.webp"},
      {"/img%2Fmaps/olympus.webp", "/img/maps/olympus.webp"},
      {"/logo-mark.png?v=2", "/logo-mark.png"},
      {"/settings/profile", "/index.html"},
      {"/assets/NoSuchView-00000000.js", "/index.html"},
      {"/../../etc/passwd", "/index.html"},
  };
  for (const auto& c : cases) {
    auto key = resolve(c.path);
    ASSERT_TRUE(key) << c.path;
    EXPECT_EQ(*key, c.key) << c.path;
  }
}

TEST(UiAssets, ContentTypesBySignatureThenName) {
  const std::string webp = std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), png = "\x89PNG\r\n\x1a\n....",
                    jpeg = "\xff\xd8\xff\xe0..";
  struct Case {
    const char* key;
    std::string bytes;
    const char* type;
  } cases[] = {
      {"/img/x.webp", webp, "image/webp"},
      {"/img/named-wrong.png", webp, "image/webp"},
      {"/logo-mark.png", png, "image/png"},
      {"/varo-assets/card-bg.jpg", jpeg, "image/jpeg"},
      {"/img/classes/assault.svg", png, "image/svg+xml"},
      {"/index.html", "<!doctype html>", "text/html"},
      {"/assets/index-abcd1234.js", "export{}", "text/javascript"},
      {"/assets/index-abcd1234.css", "body{}", "text/css"},
      {"/data/maps.json", "{}", "application/json"},
      {"/legends/ATTRIBUTION.md", "# notes", "application/octet-stream"},
      {"/img/broken.webp", "not a picture", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type(c.key, c.bytes), c.type) << c.key;
}

TEST(UiAssets, PagesCarryPolicyWithFreshNonce) {
  std::set<std::string> nonces;
  for (const char* path : {"/", "/index.html", "/no/such/page", "/overlay.html"}) {
    auto r = serve(path);
    ASSERT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.headers["Content-Type"], "text/html") << path;
    const std::string& csp = r.headers["Content-Security-Policy"];
    std::string nonce = nonce_of(csp);
    ASSERT_FALSE(nonce.empty()) << csp;
    EXPECT_EQ(csp, policy_with_nonce(kContentSecurityPolicy, nonce));
    nonces.insert(nonce);
    EXPECT_EQ(r.body.find(kStyleNoncePlaceholder), std::string::npos) << path;
  }
  EXPECT_EQ(nonces.size(), 4u);

  // The overlay's inline style must carry the very nonce its header allows.
  auto overlay = serve("/overlay.html");
  std::string nonce = nonce_of(overlay.headers["Content-Security-Policy"]);
  EXPECT_NE(overlay.body.find("<style nonce=\"" + nonce + "\">"), std::string::npos) << overlay.body;
}

TEST(UiAssets, NonceGoesIntoStyleSrcOnly) {
  EXPECT_EQ(policy_with_nonce("default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self'", "abc"),
            "default-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-abc'; img-src 'self'");
  EXPECT_EQ(policy_with_nonce("default-src 'self'; style-src 'self'", "n"),
            "default-src 'self'; style-src 'self' 'nonce-n'");
}

TEST(UiAssets, NonPagesCarryNoPolicy) {
  auto r = serve("/img/maps/worldsedge.webp");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["Content-Type"], "image/webp");
  EXPECT_FALSE(r.headers.contains("Content-Security-Policy"));
}

TEST(UiAssets, TableIsCompleteAndConsistent) {
  auto all = keys();
  ASSERT_FALSE(all.empty());
  for (const auto& k : all) {
    EXPECT_EQ(k.front(), '/') << k;
    EXPECT_TRUE(read(k)) << k;
  }
  EXPECT_GT(stored_bytes(), 0u);
  EXPECT_FALSE(read("/nope"));

  // Every script, style sheet and picture a page names is in the table (they are built together).
  std::regex ref(R"re((?:src|href)="(/[^"]+)")re");
  for (const char* page : {"/index.html", "/overlay.html"}) {
    auto html = read(page);
    ASSERT_TRUE(html) << page;
    int refs = 0;
    for (std::sregex_iterator it(html->begin(), html->end(), ref), end; it != end; ++it, ++refs)
      EXPECT_TRUE(read((*it)[1].str())) << page << " names " << (*it)[1].str();
    EXPECT_GE(refs, 2) << page;
  }
}

}  // namespace
}  // namespace varo::ui::assets
