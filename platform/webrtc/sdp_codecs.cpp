#include <map>
#include <sstream>
#include <string>

#include "platform/webrtc/webrtc.hpp"

// The offer's codec lists are read apart from the stack, so that the offer a viewer sends can be
// judged (and fuzzed) without GStreamer.
namespace varo::platform::webrtc {

std::string encoding_name(const std::string& mime) {
  const auto slash = mime.find('/');
  std::string name = slash == std::string::npos ? mime : mime.substr(slash + 1);
  for (auto& c : name) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  return name;
}

std::vector<NegotiatedCodec> sdp_codecs(std::string_view sdp, Kind kind) {
  const std::string media = kind == Kind::Video ? "video" : "audio";
  std::vector<NegotiatedCodec> out;
  std::istringstream in{std::string(sdp)};
  std::string line;
  bool inside = false, seen = false;
  std::vector<int> order;
  std::map<int, std::string> names;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("m=")) {
      if (seen) break;
      inside = line.starts_with("m=" + media + " ");
      if (inside) {
        seen = true;
        std::istringstream m(line);
        std::string tok;
        for (int i = 0; m >> tok; ++i)
          if (i >= 3) order.push_back(std::atoi(tok.c_str()));
      }
      continue;
    }
    if (!inside || !line.starts_with("a=rtpmap:")) continue;
    const auto sp = line.find(' ');
    if (sp == std::string::npos) continue;
    const int pt = std::atoi(line.substr(9, sp - 9).c_str());
    const std::string name = line.substr(sp + 1, line.find('/', sp) - sp - 1);
    names[pt] = media + "/" + name;
  }
  for (int pt : order)
    if (pt >= 0 && pt < 128 && names.contains(pt)) out.push_back({names[pt], static_cast<std::uint8_t>(pt)});
  return out;
}

std::vector<std::string> codec_names(std::string_view sdp, Kind kind) {
  std::vector<std::string> names;
  for (const auto& c : sdp_codecs(sdp, kind)) {
    std::string name = encoding_name(c.mime);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace varo::platform::webrtc
