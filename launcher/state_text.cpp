// The launcher's own files as text: "state.json" and the snapshot manifests read strictly and written
// in declaration order, and the checks on paths and names a manifest carries. Pure text work, so the
// readers can be fuzzed on their own.
#include <algorithm>

#include <fmt/format.h>

#include "core/json_strict.hpp"
#include "core/text.hpp"
#include "launcher/launcher.hpp"

namespace varo::launcher {

namespace {

// An empty optional is written as null, so the key is present in the output either way.
ojson opt_json(const std::optional<std::string>& s) { return s ? ojson(*s) : ojson(nullptr); }

// Strict field readers over one object of a strictly read document.
struct Fields {
  // doc and obj are references, so a Fields must not outlive the parsed document. ptr is the JSON
  // pointer of obj, empty for the root, and serves only to place error messages.
  const jsonutil::StrictDoc& doc;
  const ojson& obj;
  std::string ptr;
  std::string record;

  // The returned pointer refers into the document. A missing key is reported at the enclosing
  // object, since the field has no position of its own.
  Result<const ojson*> required(const char* key) const {
    auto it = obj.find(key);
    if (it == obj.end()) return fail(fmt::format("missing field `{}`{}", key, doc.at(ptr)));
    return &*it;
  }
  // nullptr means the key is absent. A key holding null still returns a pointer, and parse_state
  // depends on that difference for managed_cfg_path.
  const ojson* optional(const char* key) const {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
  }
  // With ptr "/files/1" and key "label" the message points to "/files/1/label".
  std::string where(const char* key) const { return doc.at(ptr + "/" + key); }
  Result<std::string> str(const char* key) const {
    const ojson* v = VARO_TRY(required(key));
    return jsonutil::read_string(*v, where(key));
  }
  Result<std::optional<std::string>> opt_str(const char* key) const {
    const ojson* v = optional(key);
    if (!v) return std::optional<std::string>{};
    return jsonutil::read_opt_string(*v, where(key));
  }
  Result<std::uint64_t> u64(const char* key) const {
    const ojson* v = VARO_TRY(required(key));
    // The JSON library stores unsigned and signed integers as separate kinds, so both are accepted
    // as long as the value is not negative. -1, 1.5 and 1.0 are refused.
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
      return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return fail(fmt::format("invalid value: {}, expected u64{}", v->dump(), where(key)));
  }
  Result<int> version() const {
    const ojson* v = optional("version");
    // A missing version reads as 0. parse_state lets that pass, while restore_files refuses a
    // manifest that carries it.
    if (!v) return 0;
    if (v->is_number_integer() && !v->is_number_float()) {
      // Large unsigned values are capped at 1000 before the cast, since one above the signed range
      // would turn negative. The cap lies outside 0 to 255, so such a value is still refused: 2
      // stays 2, 300 stays 300 and fails, and 5000 becomes 1000 and fails.
      const auto n = v->is_number_unsigned()
                         ? static_cast<std::int64_t>(std::min<std::uint64_t>(v->get<std::uint64_t>(), 1000))
                         : v->get<std::int64_t>();
      if (n >= 0 && n <= 255) return static_cast<int>(n);
    }
    return fail(fmt::format("invalid value: {}, expected u8{}", v->dump(), where("version")));
  }
};

// The result keeps references to doc and v, so both must stay alive while its fields are read.
Result<Fields> object_at(const jsonutil::StrictDoc& doc, const ojson& v, std::string ptr, const char* record) {
  if (!v.is_object())
    return fail(fmt::format("invalid type: {}, expected struct {}{}", v.type_name(), record, doc.at(ptr)));
  return Fields{doc, v, std::move(ptr), record};
}

// Escapes a map key for use in a JSON pointer: "a/b~c" becomes "a~1b~0c". Working character by
// character keeps the tilde of an inserted "~1" from being escaped again.
std::string escape_ptr(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out.push_back(c);
  }
  return out;
}

}  // namespace

// All or nothing: the first bad field fails the whole parse, and no partly filled state is
// returned.
Result<LaunchState> parse_state(std::string_view text) {
  auto doc = VARO_TRY(jsonutil::parse_strict(text));
  auto root = VARO_TRY(object_at(doc, doc.value, "", "LaunchState"));
  LaunchState s;
  // Checked for type and range only; the number is dropped and the state in memory is set to
  // version 2, the one render_state writes.
  VARO_TRY(root.version());
  s.version = 2;
  // A missing "platforms" key leaves the map empty, but an explicit null is refused because it is
  // not an object.
  if (const ojson* ps = root.optional("platforms")) {
    if (!ps->is_object())
      return fail(fmt::format("invalid type: {}, expected a map{}", ps->type_name(), root.where("platforms")));
    for (const auto& [id, v] : ps->items()) {
      auto f = VARO_TRY(object_at(doc, v, "/platforms/" + escape_ptr(id), "PlatformLaunchState"));
      PlatformLaunchState e;
      e.target_path = VARO_TRY(f.str("target_path"));
      e.last_applied_options = VARO_TRY(f.str("last_applied_options"));
      if (const ojson* lines = f.optional("managed_option_lines")) {
        if (!lines->is_array())
          return fail(fmt::format("invalid type: {}, expected a sequence{}", lines->type_name(),
                                  f.where("managed_option_lines")));
        for (const auto& l : *lines)
          e.managed_option_lines.push_back(VARO_TRY(jsonutil::read_string(l, f.where("managed_option_lines"))));
      }
      auto cfg = VARO_TRY(f.opt_str("managed_cfg_path"));
      if (cfg) e.managed_cfg_path = *cfg;
      // This field may be absent, but unlike the three optional ones after it, it may not be null.
      // opt_str alone does not show which case it met, so the raw value is looked at again.
      if (f.optional("managed_cfg_path") && f.optional("managed_cfg_path")->is_null())
        return fail(fmt::format("invalid type: null, expected a string{}", f.where("managed_cfg_path")));
      e.managed_cfg_hash = VARO_TRY(f.opt_str("managed_cfg_hash"));
      e.game_path = VARO_TRY(f.opt_str("game_path"));
      e.last_snapshot_id = VARO_TRY(f.opt_str("last_snapshot_id"));
      e.last_applied_at = VARO_TRY(f.u64("last_applied_at"));
      s.platforms[id] = std::move(e);
    }
  }
  return s;
}

// Keys appear in the order of assignment. dump is used with its default error handling, which
// throws on invalid UTF-8; save_state catches that.
std::string render_state(const LaunchState& s) {
  ojson root = ojson::object();
  root["version"] = 2;
  ojson ps = ojson::object();
  for (const auto& [id, e] : s.platforms) {
    ojson j = ojson::object();
    j["target_path"] = e.target_path;
    j["last_applied_options"] = e.last_applied_options;
    j["managed_option_lines"] = e.managed_option_lines;
    j["managed_cfg_path"] = e.managed_cfg_path;
    j["managed_cfg_hash"] = opt_json(e.managed_cfg_hash);
    j["game_path"] = opt_json(e.game_path);
    j["last_snapshot_id"] = opt_json(e.last_snapshot_id);
    j["last_applied_at"] = e.last_applied_at;
    ps[id] = std::move(j);
  }
  root["platforms"] = std::move(ps);
  return root.dump(2);
}

std::string render_manifest(const SnapshotManifest& m) {
  ojson j = ojson::object();
  j["version"] = m.version;
  j["id"] = m.id;
  j["created_at"] = m.created_at;
  j["platform"] = m.platform;
  ojson files = ojson::array();
  for (const auto& f : m.files) {
    ojson o = ojson::object();
    o["label"] = f.label;
    o["original_path"] = f.original_path;
    o["existed"] = f.existed;
    o["snapshot_file"] = opt_json(f.snapshot_file);
    files.push_back(std::move(o));
  }
  j["files"] = std::move(files);
  // Invalid UTF-8 is replaced and does not throw, unlike in render_state. The false argument
  // leaves non-ASCII text unescaped.
  return j.dump(2, ' ', false, ojson::error_handler_t::replace);
}

// Checks only the shape of the manifest. Version, platform, labels and copy names are judged in
// restore_files, so a snapshot with another version can still be listed although its restore is
// refused.
Result<SnapshotManifest> load_snapshot(std::string_view bytes) {
  auto doc = VARO_TRY(jsonutil::parse_strict(bytes));
  auto root = VARO_TRY(object_at(doc, doc.value, "", "SnapshotManifest"));
  SnapshotManifest m;
  m.version = VARO_TRY(root.version());
  m.id = VARO_TRY(root.str("id"));
  m.created_at = VARO_TRY(root.u64("created_at"));
  m.platform = VARO_TRY(root.str("platform"));
  const ojson* files = VARO_TRY(root.required("files"));
  if (!files->is_array())
    return fail(fmt::format("invalid type: {}, expected a sequence{}", files->type_name(), root.where("files")));
  for (std::size_t i = 0; i < files->size(); ++i) {
    auto f = VARO_TRY(object_at(doc, (*files)[i], fmt::format("/files/{}", i), "SnapshotFile"));
    SnapshotFile sf;
    sf.label = VARO_TRY(f.str("label"));
    sf.original_path = VARO_TRY(f.str("original_path"));
    const ojson* ex = VARO_TRY(f.required("existed"));
    sf.existed = VARO_TRY(jsonutil::read_bool(*ex, f.where("existed")));
    sf.snapshot_file = VARO_TRY(f.opt_str("snapshot_file"));
    m.files.push_back(std::move(sf));
  }
  return m;
}

// Compares text only and never looks at the disk. "/a//b/./c" equals "\a\b\c", since both slashes
// separate and empty or "." parts are dropped. ".." is kept as a part, so "/a/../b" differs from
// "/b".
bool same_path_text(std::string_view a, std::string_view b) {
  auto parts = [](std::string_view p) {
    std::vector<std::string> out;
    std::string cur;
    const bool absolute = !p.empty() && (p[0] == '/' || p[0] == '\\');
    // Runs one step past the last character so that the final part, which has no separator after
    // it, is stored as well.
    for (std::size_t i = 0; i <= p.size(); ++i) {
      if (i == p.size() || p[i] == '/' || p[i] == '\\') {
        if (!cur.empty() && cur != ".") out.push_back(cur);
        cur.clear();
      } else {
        cur.push_back(p[i]);
      }
    }
    // Only a drive prefix ignores case: "C:\x" equals "c:/x", while "C:\X" does not.
    if (!out.empty() && out[0].size() == 2 && out[0][1] == ':') out[0] = text::ascii_lower(out[0]);
    // The marker keeps "/a" and "a" apart. It goes in after the drive check, which expects the
    // first real part at index 0.
    if (absolute) out.insert(out.begin(), "/");
    return out;
  };
  return parts(a) == parts(b);
}

// With no separator in the allowed set, the name cannot lead into another folder when joined to
// the snapshot's. ".." is refused anywhere, so "a..b" fails too.
bool valid_copy_name(std::string_view name) {
  if (name.empty() || name.size() > 120 || name.find("..") != std::string_view::npos) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

// Stricter than the copy name: dots and underscores are refused, so "." and ".." cannot pass as an
// id.
bool valid_snapshot_id(std::string_view id) {
  if (id.empty() || id.size() > 120) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

}  // namespace varo::launcher
