/*
 * Turns the probe cache's entries into JSON text and back, working on strings only and leaving the
 * disk to its callers. parse() walks the "builds" array and drops an entry whole at its first
 * field of the wrong type, so damage in one build costs only that build. serialize() writes the
 * same fields, so what it gives can be read back by parse().
 */
#include "media/encode/encoder_cache.hpp"

#include <nlohmann/json.hpp>

// The reader and writer of "encoder-probe.json", apart from the cache so that the fuzz target
// needs nothing else.
namespace varo::media::encode::probe_cache {

using json = nlohmann::json;

namespace {
// One element that is not a string fails the list instead of shortening it: ["-preset", 5] gives
// none, not ["-preset"]. An empty array is a valid, empty list.
std::optional<std::vector<std::string>> string_list(const json& j) {
  if (!j.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : j) {
    if (!v.is_string()) return std::nullopt;
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

Result<std::vector<BuildEntry>> parse(std::string_view text) {
  // The last argument turns exceptions off; bad text comes back as a discarded value.
  const json doc = json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) return fail("不是有效的 JSON");
  // contains() has to come before doc["builds"], since looking up a missing key in a const object
  // is undefined.
  if (!doc.is_object() || !doc.contains("builds") || !doc["builds"].is_array()) return fail("缺少 builds 列表");
  std::vector<BuildEntry> out;
  for (const auto& b : doc["builds"]) {
    if (!b.is_object() || !b.contains("key") || !b["key"].is_string()) continue;
    BuildEntry e;
    e.key = b["key"].get<std::string>();
    if (b.contains("encoders")) {
      auto names = string_list(b["encoders"]);
      if (!names) continue;
      // Without the field the optional stays empty, which is not the same as a listing with no
      // names.
      e.encoders = ProbedEncoders(names->begin(), names->end());
    }
    bool rows_ok = true;
    if (b.contains("trials")) {
      if (!b["trials"].is_array()) continue;
      for (const auto& r : b["trials"]) {
        if (!r.is_object() || !r.contains("encoder") || !r["encoder"].is_string() || !r.contains("ok") ||
            !r["ok"].is_boolean()) {
          rows_ok = false;
          break;
        }
        BuildEntry::Row row;
        row.encoder = r["encoder"].get<std::string>();
        if (r.contains("args")) {
          auto args = string_list(r["args"]);
          if (!args) {
            rows_ok = false;
            break;
          }
          row.args = std::move(*args);
        }
        row.trial.ok = r["ok"].get<bool>();
        if (r.contains("failure")) {
          if (!r["failure"].is_string()) {
            rows_ok = false;
            break;
          }
          row.trial.failure = r["failure"].get<std::string>();
        }
        e.trials.push_back(std::move(row));
      }
    }
    // The row loop can only break out of itself, so the flag carries its verdict here and the
    // whole build is skipped.
    if (!rows_ok) continue;
    out.push_back(std::move(e));
  }
  return out;
}

std::string serialize(const std::vector<BuildEntry>& builds) {
  nlohmann::ordered_json doc;
  doc["builds"] = nlohmann::ordered_json::array();
  for (const auto& b : builds) {
    nlohmann::ordered_json e;
    e["key"] = b.key;
    if (b.encoders) e["encoders"] = std::vector<std::string>(b.encoders->begin(), b.encoders->end());
    e["trials"] = nlohmann::ordered_json::array();
    for (const auto& r : b.trials) {
      nlohmann::ordered_json row;
      row["encoder"] = r.encoder;
      row["args"] = r.args;
      row["ok"] = r.trial.ok;
      // A pass has no text to keep; parse() then leaves the failure empty.
      if (!r.trial.ok) row["failure"] = r.trial.failure;
      e["trials"].push_back(std::move(row));
    }
    doc["builds"].push_back(std::move(e));
  }
  // Texts from ffmpeg may hold bytes that are not UTF-8; they are replaced rather than refused.
  return doc.dump(1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace varo::media::encode::probe_cache
