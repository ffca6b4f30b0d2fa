#pragma once
// Where the streaming platforms are reached, and the two fixed identifiers their web pages send.
// The identifiers are settings (environment variables) whose defaults are the values the
// platforms' own web pages use; the hosts are the platforms' public ones.
#include <string>

namespace varo::streams {

// Every request of the live-status feature and the preview sends this browser's user agent.
inline constexpr const char* kStreamUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 Safari/537.36";

struct Endpoints {
  std::string twitch_gql = "https://gql.twitch.tv/gql";
  std::string bilibili_api = "https://api.live.bilibili.com";
  std::string bilibili_site = "https://live.bilibili.com/";
  std::string douyu_open_api = "https://open.douyucdn.cn";
  std::string douyu_web = "https://www.douyu.com";
  std::string huya = "https://www.huya.com";
  std::string douyin_live = "https://live.douyin.com";
  std::string douyin_ttwid = "https://ttwid.bytedance.com";
  // The partner video site named in the visitor-cookie registration.
  std::string douyin_ttwid_service = "www.ixigua.com";
};

const Endpoints& endpoints();

// VARO_STREAMS_TWITCH_CLIENT_ID: the Twitch web client identifier (30 lower-case letters and
// digits); another value is ignored.
std::string twitch_client_id();
// VARO_STREAMS_DOUYU_DID: the Douyu web player's device identifier (32 decimal digits).
std::string douyu_device_id();

}  // namespace varo::streams
