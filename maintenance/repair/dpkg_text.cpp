#include "core/text.hpp"
#include "maintenance/repair/runtime_check.hpp"

namespace varo::runtime_repair {

std::vector<PackageState> parse_dpkg_output(std::string_view text) {
  std::vector<PackageState> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto sp = line.find(' ');
    if (sp == 0 || sp == std::string_view::npos) continue;
    std::string_view rest = line.substr(sp + 1);
    // The status abbreviation is always three characters: wanted, state and an error flag (a space
    // when there is none); the version follows at once.
    if (rest.size() < 3) continue;
    PackageState st;
    st.package = std::string(line.substr(0, sp));
    // A package with a pending trigger is unpacked and configured: it works.
    const char state = rest[1];
    st.installed = (state == 'i' || state == 'W' || state == 't') && rest[2] == ' ';
    st.version = text::trim_ascii(rest.substr(3));
    out.push_back(std::move(st));
  }
  return out;
}

}  // namespace varo::runtime_repair
