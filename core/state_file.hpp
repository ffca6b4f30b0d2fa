#pragma once
// The one reader of the files this program keeps its settings and state in. Anything may stand
// under such a name: a FIFO (which a plain open waits on for good), a folder, a device, a file of
// hundreds of megabytes. The reader opens without blocking, takes regular files only, refuses by
// size before it reads a byte, and reads once. A file it refuses, or that its caller cannot use,
// is set aside whole under a name of its own and said once in the log, so the next save writes a
// new file instead of failing on what stands in the way.
//
// Each feature declares its own files beside the code that reads them (a `Kind` with its name,
// its cap and its sentences); the application gathers every declaration in one table
// (app/state_files.cpp), which the table test walks, so a file declared without a test case fails
// that test. What is not this program's own (the game's files, a user's pick) is read through
// `read_capped`, which refuses the same way and moves nothing.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/io.hpp"
#include "core/result.hpp"

namespace varo::state_file {

// How a set-aside copy is named.
enum class Aside {
  Suffix,         // "<name>.corrupt-<ms>"
  ExtensionMs,    // "<stem>.corrupt-<ms>.json"
  ExtensionSecs,  // "<stem>.corrupt-<s>.json", "<stem>.corrupt-<s>-<pid>.json" when that is taken
  // The caller names, moves and logs what the reader refuses (`read` answers Refused and leaves
  // it where it is): a file whose set-aside names and texts are its own.
  Caller,
};

struct Kind {
  std::string_view name;        // the file's name ("<玩家>.json" for one of a pattern)
  std::string_view what;        // what it holds, for the log: "录制设置文件"
  std::string_view log_target;  // the log target of its feature
  std::size_t max_bytes;        // larger files are refused unread
  Aside aside = Aside::Suffix;
  // The log line once the file is aside ({0}: why, {1}: the new path) and when it cannot be
  // moved ({0}: why, {1}: why not). Empty: the reader's own sentences. The library's words
  // follow behind 详情.
  std::string_view moved_text = {};
  std::string_view stuck_text = {};
  // What cannot be opened or read stays where it is and `read` answers Refused, for a file whose
  // reader answers that with an error of its own. One refused by its size, or what is no regular
  // file (a folder, a FIFO), is still set aside.
  bool keeps_unreadable = false;
  // A link under the name is refused instead of followed (a key, which a link could swap).
  bool no_links = false;
};

struct Read {
  enum class Outcome {
    Missing,   // nothing under the name
    Text,      // `text` holds the whole file
    SetAside,  // refused and moved to `moved_to`
    Refused,   // refused and could not be moved: it stays where it is
  } outcome = Outcome::Missing;
  std::string text;
  std::string why;         // Chinese
  std::string detail;      // the system's words for it, if any
  bool too_large = false;  // refused by its size
  std::optional<std::filesystem::path> moved_to;

  bool has_text() const { return outcome == Outcome::Text; }
};

// Reads the state file of `kind` at `file`. Never waits on what stands under the name and never
// holds more than the kind's cap in memory. A refusal is set aside and logged before it returns.
Read read(const Kind& kind, const std::filesystem::path& file);

// For a file that read but that its caller cannot use (it does not parse, a value is out of
// range): moves it aside, writes the one log line, and returns where it went. `why` is Chinese;
// `detail`, the library's words (a parser's), goes behind 详情.
std::optional<std::filesystem::path> set_aside(const Kind& kind, const std::filesystem::path& file,
                                               std::string_view why, std::string_view detail = {});

// A file that is not this program's own (the game's, a launcher's, one the user picked): read as
// the state files are, never moved. The error is "{what}无法读取（{why}）" with the system's
// words behind 详情; a missing file is one too.
Result<std::string> read_capped(const std::filesystem::path& file, std::size_t max_bytes, std::string_view what);

// The bytes this process's readers have read from state files, for tests that show a refused file
// was never read.
std::size_t bytes_read();

}  // namespace varo::state_file
