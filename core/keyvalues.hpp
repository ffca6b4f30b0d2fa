#pragma once
// KeyValues text (the game's videoconfig.txt, Steam's loginusers.vdf and localconfig.vdf): a
// reader into a JSON tree and a writer of one fixed form. Text in memory only; reading files, size
// caps and file error texts belong to the callers.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace varo::videoconfig {

// A block: members map key texts (exactly as written, case kept) to texts or nested blocks, in
// ascending byte order of the keys; a repeated key keeps the value read last.
using VdfObject = nlohmann::ordered_json;

// Blocks nested deeper than this are refused: a damaged or hostile file must not run the reader,
// or anything that walks the tree afterwards, out of stack.
inline constexpr std::size_t kMaxVdfDepth = 64;

// The tree of a whole text, or one error text beginning "VDF: ". U+0000 characters are dropped
// first; reading stops at the first error.
Result<VdfObject> parse_vdf(std::string_view text);

// The text of a tree: one space of indentation per level, two tabs between key and value, members
// in ascending byte order, line feeds only. A tree that is no object gives the empty text.
std::string write_vdf(const VdfObject& tree);
// Appends one entry (and, for a block, its members) at `depth` to `out`.
void write_vdf_entry(std::string& out, std::string_view key, const VdfObject& value, std::size_t depth);
// A key or value in its written form: `"` and `\` escaped, CR and LF turned into spaces.
std::string escape_vdf(std::string_view text);

}  // namespace varo::videoconfig
