#pragma once
// The command registry: the one table of commands the web UI may call (names, modes, argument
// keys and kinds, managed states), and the handlers that features bind to them. The dispatcher in
// app/ decodes arguments from this table; a command whose feature has not bound a handler answers
// "功能尚未实现：{name}" after decoding its arguments exactly.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/runtime.hpp"

namespace varo::shell {
class Shell;
}

namespace varo::commands {

using json = nlohmann::ordered_json;

enum class Mode { Sync, Async };

// JSON kinds of arguments.
enum class Kind {
  Text,
  Bool,
  U8,
  U16,
  U32,
  U64,
  I64,        // a signed integer ("integer" without a stated width)
  Object,     // an object of a named type (fields decoded by the owning feature)
  Any,        // any JSON value ("object" in the table: free-form JSON)
  ByteArray,  // array of integers 0..255
  Channel,    // "__CHANNEL__:" + id
};

struct ArgSpec {
  std::string key;
  Kind kind = Kind::Text;
  bool optional = false;
  bool list = false;      // list of `kind`
  std::string type_name;  // for Object: the named type (shown in the golden table)
};

// The raw payload of a call: a JSON value, or a raw byte body.
using Payload = std::variant<json, std::vector<std::uint8_t>>;

inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// A decoded IPC channel back to the calling web view.
struct Channel {
  std::uint64_t id = 0;
  std::function<void(const json& message)> send;
};

// Decoded arguments: every declared key that is present holds a JSON value already checked against
// its kind; byte arrays are held as bytes. Absent optionals are missing.
class Args {
 public:
  bool has(std::string_view key) const;
  const json& value(std::string_view key) const;  // json null when absent
  std::string text(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<bool> opt_boolean(std::string_view key) const;
  std::uint64_t u64(std::string_view key) const;
  std::optional<std::uint64_t> opt_u64(std::string_view key) const;
  std::int64_t i64(std::string_view key) const;
  std::optional<std::int64_t> opt_i64(std::string_view key) const;
  std::vector<std::string> texts(std::string_view key) const;
  const std::vector<std::uint8_t>& bytes(std::string_view key) const;
  const Channel& channel(std::string_view key) const;

  void set(std::string key, json value);
  void set_bytes(std::string key, std::vector<std::uint8_t> bytes);
  void set_channel(std::string key, Channel ch);

 private:
  std::map<std::string, json, std::less<>> values_;
  std::map<std::string, std::vector<std::uint8_t>, std::less<>> bytes_;
  std::map<std::string, Channel, std::less<>> channels_;
};

// Managed states: application-wide objects registered at start-up, found by their type name.
// A state's threads that use the app are stopped through on_close: the owner of the app calls
// close() while the app is still whole, and no such thread outlives it.
class StateRegistry {
 public:
  StateRegistry() = default;
  StateRegistry(const StateRegistry&) = delete;
  StateRegistry& operator=(const StateRegistry&) = delete;
  // A last resort for an owner that did not close: the threads end before the states go.
  ~StateRegistry() { close(); }
  void manage(std::string type_name, std::shared_ptr<void> state);
  template <class T>
  void manage(std::string type_name, std::shared_ptr<T> state) {
    manage(std::move(type_name), std::static_pointer_cast<void>(std::move(state)));
  }
  std::shared_ptr<void> find(std::string_view type_name) const;
  // `stop` runs at close(), once, the last registered first; it returns only when what it stops
  // is over. Registered after close(), it runs at once.
  void on_close(std::function<void()> stop);
  void close();
  template <class T>
  std::shared_ptr<T> get(std::string_view type_name) const {
    return std::static_pointer_cast<T>(find(type_name));
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<void>, std::less<>> states_;
  std::vector<std::function<void()>> stops_;
  bool closed_ = false;
};

// The running application as handlers see it.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  virtual StateRegistry& states() = 0;
  // The window shell; null in headless runs.
  virtual shell::Shell* shell() { return nullptr; }
  // Sends a message on an IPC channel of the web view `window_label`.
  virtual void send_channel(std::string_view window_label, std::uint64_t channel_id, const json& message) {
    (void)window_label, (void)channel_id, (void)message;
  }
};

struct CallContext {
  std::string command;
  std::string window_label;
  AppHandle* app = nullptr;
  std::shared_ptr<void> state;  // the managed state of the command, when it takes one
  template <class T>
  T& state_as() const {
    return *static_cast<T*>(state.get());
  }
};

using SyncHandler = std::function<Result<json>(CallContext&, const Args&)>;
using AsyncHandler = std::function<runtime::Task<Result<json>>(CallContext, Args)>;

struct CommandDef {
  std::string name;
  Mode mode = Mode::Sync;
  std::vector<ArgSpec> args;
  std::string state_type;   // managed state type name, empty when none
  std::string state_param;  // its parameter name ("state", "capture", "gate", "recorder")
  SyncHandler sync;
  AsyncHandler async;
  bool bound = false;  // false: a stub that answers "功能尚未实现：{name}"
  // A sync command that waits on helper processes: the dispatcher runs it on the blocking pool
  // (when the runtime runs) and answers from there, so the calling thread never waits on it.
  bool blocking = false;
};

class CommandRegistry {
 public:
  void declare(CommandDef def);
  // Binding a name that is not declared, or with the wrong mode, is a programming error (panics).
  void bind_sync(std::string_view name, SyncHandler handler);
  // A sync command that runs on the blocking pool.
  void bind_blocking(std::string_view name, SyncHandler handler);
  void bind_async(std::string_view name, AsyncHandler handler);

  const CommandDef* find(std::string_view name) const;
  const std::vector<CommandDef>& all() const { return defs_; }

 private:
  CommandDef& bindable(std::string_view name, Mode mode);
  std::vector<CommandDef> defs_;
  std::map<std::string, std::size_t, std::less<>> index_;
};

// One row of a command table, as each feature writes its own: the arguments in the notation
// "key:kind; key:kind?" — kinds: text bool u8 u16 u32 u64 int bytes channel object any <TypeName>,
// "[kind]" for a list, a trailing "?" for optional.
struct CommandRow {
  const char* name;
  Mode mode;
  const char* args;
  const char* state = "";
  const char* state_param = "";
};

// The arguments of a row's notation.
std::vector<ArgSpec> parse_arg_list(std::string_view notation);
// The notation of one argument ("key:kind?"), the inverse of parse_arg_list.
std::string arg_notation(const ArgSpec& a);
// Declares every row, in order.
void declare_rows(CommandRegistry& registry, std::span<const CommandRow> rows);

// Wraps a decoding failure of one argument the way the dispatcher reports it: a Chinese sentence,
// then "invalid args `key` for command `name`: message" (the reader's own words) as its detail.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view message);

// How deep arguments from outside may nest. Reading JSON is iterative, but copying, comparing and
// printing a value recurse: deeper input is refused where it enters, before anything copies it.
inline constexpr std::size_t kMaxNesting = 512;
// Whether `value` nests deeper than `limit` levels (a scalar is 0, `[]` is 1); never recurses.
bool nested_deeper_than(const json& value, std::size_t limit = kMaxNesting);
// The argument error for a command's arguments that nest too deep (named by the first such key),
// if they do.
std::optional<std::string> nesting_error(std::string_view command, const json& args);

}  // namespace varo::commands
