/*
 * Implements the commands for autostart, clipboard and user files as coroutines and binds them to
 * the registry. Each handler checks or prepares its input first, hands the blocking work to the
 * runtime as a job that owns its data, and turns the outcome into JSON or a failure text. The two
 * save commands share save_bytes and differ only in allowed extensions and size cap.
 */
#include "app/system_commands.hpp"

#include <fmt/format.h>

#include "app/autostart.hpp"
#include "app/user_files.hpp"
#include "core/runtime.hpp"
#include "platform/clipboard.hpp"

namespace varo::app {

namespace {

using commands::Args;
using commands::CallContext;
using commands::json;
using runtime::Task;

json status_json(const autostart::AutostartStatus& s) {
  return json{{"supported", s.supported},
              {"enabled", s.enabled},
              {"stale", s.stale},
              {"silent", s.silent},
              {"registeredCommand", s.registered_command},
              {"currentExe", s.current_exe},
              {"devBuild", s.dev_build}};
}

Task<Result<json>> autostart_status(CallContext, Args) {
  auto exe = autostart::current_exe_text();
  if (!exe) co_return fail(exe.error());
  // Kept as a named local moved into the call, for the reason given in autostart_set.
  auto job = [] { return autostart::read_value(); };
  auto value = co_await runtime::blocking_flat("读取启动项", std::move(job));
  if (!value) co_return fail(value.error());
  co_return status_json(autostart::status(*value, *exe));
}

Task<Result<json>> autostart_set(CallContext, Args args) {
  const bool enabled = args.boolean("enabled");
  const bool silent = args.boolean("silent");
  auto exe = autostart::current_exe_text();
  if (!exe) co_return fail(exe.error());
  const std::string command = autostart::command_line(*exe, silent);
  // The jobs are named locals and there is one co_await per statement: g++ 12 destroys
  // temporaries that carry strings twice when they sit in a co_await expression.
  const char* step = enabled ? "写入启动项" : "移除启动项";
  // The command is captured by copy, as it is needed again below for the status.
  auto job = [enabled, command] { return enabled ? autostart::register_command(command) : autostart::remove(); };
  Status done = co_await runtime::blocking_flat(step, std::move(job));
  if (!done) co_return fail(done.error());
  std::optional<std::string> written;
  if (enabled) written = command;
  // The status is worked out from the command just written, not from reading the entry back. After
  // a removal the optional stays empty, which stands for no entry.
  co_return status_json(autostart::status(written, *exe));
}

Task<Result<json>> clipboard_write_text(CallContext, Args args) {
  std::string text = args.text("text");
  // Exceptions are caught inside the job so that they come back as an ordinary failed Status with
  // a description.
  auto job = [text = std::move(text)]() -> Status {
    try {
      return clipboard::write_text(text);
    } catch (...) {
      return fail(fmt::format("剪贴板任务异常：{}", runtime::detail::describe(std::current_exception())));
    }
  };
  auto r = co_await runtime::blocking("剪贴板", std::move(job));
  // There are two layers of result: the outer one says whether the job ran, the inner one is the
  // clipboard's own answer. Only the outer one gets the task prefix here; the inner text is passed
  // on as it is.
  if (!r) co_return fail(fmt::format("剪贴板任务异常：{}", r.error()));
  if (!*r) co_return fail(r->error());
  co_return json(nullptr);
}

Task<Result<json>> read_text_file(CallContext, Args args) {
  // The false here and the true in save_bytes are the only difference in how the path check is
  // called for reading and for writing, apart from the extension list. The job then works on the
  // path the check returned, not on the raw argument.
  auto path = user_files::validate_user_file_path(args.text("path"), false, user_files::kTextExtensions);
  if (!path) co_return fail(path.error());
  auto job = [p = *path] { return user_files::read_file_limited(p); };
  auto text = co_await runtime::blocking_flat("后台读取", std::move(job));
  if (!text) co_return fail(text.error());
  co_return json(std::move(*text));
}

// Validation comes before the size test: an oversized export to a bad path reports the path.
Task<Result<json>> save_bytes(Args args, const std::vector<std::string_view>& extensions, std::uint64_t cap) {
  auto path = user_files::validate_user_file_path(args.text("path"), true, extensions);
  if (!path) co_return fail(path.error());
  std::vector<unsigned char> bytes;
  // "content" wins when both arguments are present, and its UTF-8 bytes are taken unchanged;
  // "data" is read only in its absence.
  if (args.has("content")) {
    const std::string content = args.text("content");
    bytes.assign(content.begin(), content.end());
  } else {
    const auto& data = args.bytes("data");
    bytes.assign(data.begin(), data.end());
  }
  // Content of exactly cap bytes still passes. The shift turns bytes into whole MB for the
  // message: 8388608 >> 20 is 8.
  if (bytes.size() > cap) co_return fail(fmt::format("导出内容超过 {} MB，拒绝写入。", cap >> 20));
  // Path and bytes are moved into the job, so a large export isn't copied again and neither local
  // may be used afterwards.
  auto job = [p = std::move(*path), b = std::move(bytes)] { return user_files::write_file_replace(p, b); };
  auto done = co_await runtime::blocking_flat("后台写入", std::move(job));
  if (!done) co_return fail(done.error());
  co_return json(nullptr);
}

Task<Result<json>> save_text_file(CallContext, Args args) {
  co_return co_await save_bytes(std::move(args), user_files::kTextExtensions, user_files::kMaxTextWriteBytes);
}

Task<Result<json>> save_binary_file(CallContext, Args args) {
  co_return co_await save_bytes(std::move(args), user_files::kBinaryExtensions, user_files::kMaxBinaryWriteBytes);
}

}  // namespace

void register_system_commands(commands::CommandRegistry& registry) {
  registry.bind_async("autostart_status", autostart_status);
  registry.bind_async("autostart_set", autostart_set);
  registry.bind_async("clipboard_write_text", clipboard_write_text);
  registry.bind_async("read_text_file", read_text_file);
  registry.bind_async("save_text_file", save_text_file);
  registry.bind_async("save_binary_file", save_binary_file);
}

}  // namespace varo::app
