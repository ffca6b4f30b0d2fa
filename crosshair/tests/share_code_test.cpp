#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "crosshair/share_code.hpp"

namespace {

using namespace varo::crosshair;

CrosshairShape arms_only() {
  CrosshairShape s;
  s.arms = Arms{10, 2, 4, "#00ff00", 100};
  return s;
}

// The base32 of a raw payload, with its check byte appended, behind `prefix`.
std::string code_of(std::vector<std::uint8_t> payload, const std::string& prefix = "vrx2-", bool add_check = true) {
  if (add_check) {
    std::uint8_t x = 0;
    for (auto b : payload) x ^= b;
    payload.push_back(x);
  }
  static const char* kAlpha = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out = prefix;
  std::uint32_t acc = 0;
  int bits = 0;
  for (auto b : payload) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) out += kAlpha[(acc >> (bits -= 5)) & 31];
  }
  if (bits) out += kAlpha[(acc << (5 - bits)) & 31];
  return out;
}

TEST(ShareCode, KnownVectors) {
  EXPECT_EQ(encode_share_code(CrosshairShape{}), "vrx2-aiaae");
  EXPECT_EQ(share_payload(arms_only()),
            (std::vector<std::uint8_t>{0x02, 0x02, 0x14, 0x00, 0x04, 0x08, 0xC8, 0x00, 0xFF, 0x00, 0x2F}));
  EXPECT_EQ(encode_share_code(arms_only()), "vrx2-aibbiaaebdeab7yaf4");
  auto back = decode_share_code("vrx2-aibbiaaebdeab7yaf4");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, arms_only());
}

TEST(ShareCode, EncodingRulesInHalfUnits) {
  CrosshairShape s;
  s.tShapeTop = true;
  s.arms = Arms{10.25, 0, std::nan(""), "#FF000080", 1000};
  s.dot = Dot{1.25, "red", 50};
  s.outline = Outline{7.5, "", -1};
  const auto p = share_payload(s);
  ASSERT_EQ(p.size(), 21u);
  EXPECT_EQ(p[1], 1 | 2 | 4 | 8);
  EXPECT_EQ(p[2] | (p[3] << 8), 21);  // 10.25 → 21 halves
  EXPECT_EQ(p[4], 2);                 // width 0 travels as 1
  EXPECT_EQ(p[5], 0);                 // a gap that is no number travels as 0
  EXPECT_EQ(p[6], 200);
  EXPECT_EQ((std::vector<std::uint8_t>{p[7], p[8], p[9]}), (std::vector<std::uint8_t>{0xff, 0, 0}));
  EXPECT_EQ(p[10], 3);  // 1.25 → 3 halves, half away from zero
  EXPECT_EQ((std::vector<std::uint8_t>{p[12], p[13], p[14]}), (std::vector<std::uint8_t>{0xff, 0xff, 0xff}));
  EXPECT_EQ(p[15], 12);  // outline width capped at 6
  auto back = decode_share_code(encode_share_code(s));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->arms->length, 10.5);
  EXPECT_EQ(back->arms->width, 1);
  EXPECT_EQ(back->arms->color, "#ff0000");
  EXPECT_EQ(back->dot->size, 1.5);
  EXPECT_TRUE(back->tShapeTop);
}

// Every way a pasted code can be refused or read differently, one table.
TEST(ShareCode, DecoderTable) {
  const std::string v1_long_arms = code_of({1, 2, 255, 3, 4, 100, 1, 2, 3}, "vrx2-");
  const std::string v2_behind_v1 = code_of(share_payload(arms_only()), "vrx1-", false);
  struct Case {
    std::string code;
    std::string error;  // empty: decodes
    std::function<void(const CrosshairShape&)> check = nullptr;
  };
  const std::string missing = "分享码内容不完整（校验通过但字段缺失），可能版本混用";
  const std::vector<Case> cases = {
      {"vrx2-aiaae", "", [](auto& s) { EXPECT_EQ(s, CrosshairShape{}); }},
      {"vrx2-aiaaf", "", [](auto& s) { EXPECT_EQ(s, CrosshairShape{}); }},  // dropped low bits unchecked
      {"vrx2-AIAAE", ""},
      {"vrx2-ai-aa-e", ""},
      {" \u3000vrx2-aiaae\n", ""},
      {"VRX2-AIAAE", "不是有效的准星分享码（缺少 vrx1-/vrx2- 前缀）"},
      {"vrx2", "不是有效的准星分享码（缺少 vrx1-/vrx2- 前缀）"},
      {"abcd-aiaae", "不是有效的准星分享码（缺少 vrx1-/vrx2- 前缀）"},
      {"vrx2-", "分享码为空"},
      {"vrx2---", "分享码太短，内容不完整"},
      {"vrx2-aiaa", "分享码太短，内容不完整"},
      {"vrx2-ai aae", "分享码含有无效字符"},
      {"vrx2-0189", "分享码含有无效字符"},
      {"vrx2-aiaae=", "分享码含有无效字符"},
      {"vrx2-aiaa\xC3\xA9", "分享码含有无效字符"},
      {"vrx2-" + std::string(5000, '-') + "aiaae", "分享码含有无效字符"},  // over the pasted limit
      {"vrx2-" + std::string(4000, '-') + "aiaae", ""},
      {code_of({2, 0}, "vrx2-", false) + "a", "分享码校验失败：内容被截断或被改过，请让对方重新复制完整码"},
      {"vrx2-aiaaa", "分享码校验失败：内容被截断或被改过，请让对方重新复制完整码"},
      {code_of({3, 0}), "分享码版本不支持（v3，本工具箱支持 v1/v2）"},
      {code_of({0, 0}), "分享码版本不支持（v0，本工具箱支持 v1/v2）"},
      {code_of({2, 2, 1, 2, 3}), missing},  // arms announced, 3 bytes before the check byte
      {code_of({2, 4 | 8, 1, 2, 3, 4, 5}), missing},
      {code_of({2, 0xf0, 9, 9, 9}), "", [](auto& s) { EXPECT_EQ(s, CrosshairShape{}); }},  // high flags, extra bytes
      {v1_long_arms, "",
       [](auto& s) {
         ASSERT_TRUE(s.arms);
         EXPECT_EQ(s.arms->length, 255);  // repaired to 200 on import
         EXPECT_EQ(s.arms->width, 3);
         EXPECT_EQ(s.arms->color, "#010203");
       }},
      {code_of({1, 2, 5, 0, 1, 50, 0, 0, 0}, "vrx1-"), "", [](auto& s) { EXPECT_EQ(s.arms->width, 1); }},
      {v2_behind_v1, "", [](auto& s) { EXPECT_EQ(s, arms_only()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code.substr(0, 40));
    auto r = decode_share_code(c.code);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      if (c.check) c.check(*r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(ShareCode, ImportedPresetIsRepairedNamedAndGetsAFreeId) {
  CrosshairConfig c;
  ASSERT_TRUE(import_code_into(c, code_of({1, 2, 255, 3, 4, 100, 1, 2, 3}), 1000));
  ASSERT_EQ(c.presets.size(), 9u);
  const auto& p = c.presets.back();
  EXPECT_EQ(p.id, "user-1000");
  EXPECT_EQ(c.activePresetId, "user-1000");
  EXPECT_EQ(p.name, "导入准星");
  EXPECT_EQ(p.kind, "builtin");
  EXPECT_EQ(p.shape.arms->length, 200);
  EXPECT_EQ(p.shape.arms->opacity, 100);
  ASSERT_TRUE(import_code_into(c, "vrx2-aiaae", 1001));
  ASSERT_TRUE(import_code_into(c, "vrx2-aiaae", 1002));
  EXPECT_EQ(c.presets[9].name, "导入准星 2");
  EXPECT_EQ(c.presets[10].name, "导入准星 3");

  // Ten imports within one millisecond: ten ids, each leading to its own preset.
  CrosshairConfig d;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(import_code_into(d, "vrx2-aiaae", 77));
  std::set<std::string> ids;
  for (std::size_t i = 8; i < d.presets.size(); ++i) ids.insert(d.presets[i].id);
  EXPECT_EQ(ids.size(), 10u);
  EXPECT_TRUE(ids.contains("user-77") && ids.contains("user-77-2") && ids.contains("user-77-10"));
  EXPECT_EQ(d.activePresetId, d.presets.back().id);

  // A failed decode changes nothing.
  CrosshairConfig e;
  EXPECT_FALSE(import_code_into(e, "vrx2-0", 5));
  EXPECT_EQ(e, CrosshairConfig{});
}

TEST(ShareCode, ExportAndResetRules) {
  CrosshairConfig c;
  CrosshairPreset img;
  img.id = "user-1";
  img.kind = "image";
  img.shape = arms_only();
  c.presets.push_back(img);
  EXPECT_EQ(export_preset_code(c, "user-1").error(), "图片准星暂不支持分享码");
  EXPECT_EQ(export_preset_code(c, "nope").error(), "预设不存在");
  EXPECT_EQ(*export_preset_code(c, "builtin-green-cs"), encode_share_code(c.presets[6].shape));

  c.presets[0].shape.arms->length = 77;
  c.presets[0].name = "mine";
  c.activePresetId = "builtin-t-shape";
  ASSERT_TRUE(reset_builtin_preset(c, "builtin-cross-small"));
  EXPECT_EQ(c.presets[0], builtin_presets()[0]);
  EXPECT_EQ(c.activePresetId, "builtin-cross-small");
  EXPECT_EQ(reset_builtin_preset(c, "user-1").error(), "仅内置预设可恢复默认；自定义预设请直接删除");
  EXPECT_EQ(reset_builtin_preset(c, "builtin-").error(), "未知的内置预设：builtin-");
  c.presets.erase(c.presets.begin() + 1);
  EXPECT_EQ(reset_builtin_preset(c, "builtin-cross-medium").error(), "配置中不存在预设：builtin-cross-medium");
}

}  // namespace
