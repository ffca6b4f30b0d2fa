#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "app/headless.hpp"
#include "core/command_registry.hpp"
#include "core/runtime.hpp"
#include "core/testing/bridge_error.hpp"

using namespace varo;
using json = nlohmann::ordered_json;

namespace {

struct Answer {
  bool handled = false;
  std::optional<Result<json>> result;
};

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime::start(2, 2);
    app::register_all_commands(registry);
  }

  Answer call(const std::string& name, commands::Payload payload = json::object()) {
    std::promise<Result<json>> p;
    auto f = p.get_future();
    app::CommandCall c;
    c.name = name;
    c.payload = std::move(payload);
    c.respond = [&p](Result<json> r) { p.set_value(std::move(r)); };
    app::Dispatcher d(registry, handle);
    Answer a;
    a.handled = d.invoke_handler(c);
    if (a.handled) {
      if (f.wait_for(std::chrono::seconds(10)) == std::future_status::ready) a.result = f.get();
    }
    return a;
  }

  std::string error_of(const std::string& name, commands::Payload payload) {
    auto a = call(name, std::move(payload));
    EXPECT_TRUE(a.handled && a.result && !*a.result) << name;
    return a.result && !*a.result ? a.result->error() : "";
  }

  commands::CommandRegistry registry;
  app::HeadlessApp handle;
};

TEST_F(DispatcherTest, TableMatchesTheGoldenFile) {
  std::ifstream in(std::string(VARO_SOURCE_DIR) + "/app/tests/command_table.golden");
  std::string golden((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(app::describe_table(registry), golden);
  std::size_t sync = 0;
  for (auto& d : registry.all()) sync += d.mode == commands::Mode::Sync;
  EXPECT_EQ(registry.all().size(), 213u);
  EXPECT_EQ(sync, 73u);
}

TEST_F(DispatcherTest, UnknownNamesAreNotHandled) {
  for (const char* name : {"Logs_info", "logs_info ", "abc", "", "share_start_share_start_share_start_x"})
    EXPECT_FALSE(call(name).handled) << name;
  EXPECT_EQ(app::command_not_found("Logs_info"), "Command Logs_info not found");
}

TEST_F(DispatcherTest, DecodingErrorsAreWrappedWithKeyAndCommand) {
  const std::vector<uint8_t> bytes{1, 2, 3};
  struct Case {
    const char* command;
    commands::Payload payload;
    std::string error;
  };
  const Case cases[] = {
      {"logs_tail", json{{"maxBytes", 1.5}},
       "invalid args `maxBytes` for command `logs_tail`: invalid type: floating point `1.5`, expected u64"},
      {"logs_tail", json{{"maxBytes", -1}},
       "invalid args `maxBytes` for command `logs_tail`: invalid value: integer `-1`, expected u64"},
      {"logs_tail", json{{"maxBytes", "5"}},
       "invalid args `maxBytes` for command `logs_tail`: invalid type: string \"5\", expected u64"},
      {"logs_tail", bytes,
       "invalid args `maxBytes` for command `logs_tail`: command logs_tail expected a value for key maxBytes but the "
       "IPC call used a bytes payload"},
      {"set_watchdog_enabled", json::array(),
       "invalid args `enabled` for command `set_watchdog_enabled`: command set_watchdog_enabled missing required key "
       "enabled"},
      {"set_watchdog_enabled", json{{"enabled", nullptr}},
       "invalid args `enabled` for command `set_watchdog_enabled`: invalid type: null, expected a boolean"},
      {"share_set_bitrate", json{{"layer", 256}, {"bitrate", 1}},
       "invalid args `layer` for command `share_set_bitrate`: invalid value: integer `256`, expected u8"},
      // The first bad argument in table order is the one reported.
      {"nv_create_custom_resolution", json{{"height", "x"}},
       "invalid args `width` for command `nv_create_custom_resolution`: command nv_create_custom_resolution missing "
       "required key width"},
      {"updater_background_download", json{{"onProgress", "channel:1"}},
       "invalid args `onProgress` for command `updater_background_download`: invalid channel value `channel:1`, "
       "expected a string in the `__CHANNEL__:ID` format"},
      {"share_retarget", json{{"request", "x"}},
       "invalid args `request` for command `share_retarget`: invalid type: string \"x\", expected struct ShareStartRequest"},
      // A record may come as the sequence of its fields: the feature's reader judges it.
      {"share_retarget", json{{"request", json::array({"display"})}},
       "invalid args `request` for command `share_retarget`: invalid length 1, expected struct ShareStartRequest with 24 "
       "elements"},
      {"performance_preview", json{{"mode", "competitive"}, {"selectedCapabilities", {"a", 1}}, {"backgroundPids", {}}},
       "invalid args `selectedCapabilities` for command `performance_preview`: invalid type: integer `1`, expected a "
       "string"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(c.command, c.payload), varo::testing::bridge_error(c.error)) << c.command;
}

TEST_F(DispatcherTest, ArgumentlessAndOptionalCommandsAcceptAnyPayload) {
  for (commands::Payload p : {commands::Payload(json(5)), commands::Payload(std::vector<uint8_t>{9}),
                              commands::Payload(json{{"extra", true}})}) {
    auto a = call("logs_info", p);
    ASSERT_TRUE(a.result && *a.result);
    EXPECT_TRUE((*a.result)->contains("size"));
  }
  auto tail = call("logs_tail", json{{"maxBytes", nullptr}});
  ASSERT_TRUE(tail.result && *tail.result);
  EXPECT_TRUE((*tail.result)->is_string());
}

TEST_F(DispatcherTest, UnbuiltFeaturesAnswerAfterDecoding) {
  // A command made unbuilt on purpose, with the arguments of a built one, is still decoded first.
  auto unbuilt = *registry.find("settings_push");
  unbuilt.name = "settings_push_unbuilt";
  unbuilt.bound = false;
  unbuilt.async = {};
  registry.declare(unbuilt);
  EXPECT_EQ(error_of("settings_push_unbuilt",
                     json{{"local", json::object()}, {"baseRevision", 0}, {"expectedEmail", "a@b.c"}}),
            "功能尚未实现：settings_push_unbuilt");
  // A row nobody binds, declared for the test: it still decodes first, then answers the stub text.
  registry.declare({"unbuilt_probe", commands::Mode::Sync, commands::parse_arg_list("count:u32")});
  EXPECT_EQ(error_of("unbuilt_probe", json{{"count", 1}}), "功能尚未实现：unbuilt_probe");
  EXPECT_NE(error_of("unbuilt_probe", json{{"count", "x"}}).find("invalid args `count`"), std::string::npos);
  // Bound now: the decoded bytes reach the handler, which refuses the path.
  EXPECT_EQ(error_of("save_binary_file", json{{"path", "/x"}, {"data", {{"__bytes_b64__", "AAEC"}}}}),
            "只允许导出/导入 png 文件");
  EXPECT_EQ(error_of("save_binary_file", json{{"path", "/x"}, {"data", {1, 300}}}),
            varo::testing::bridge_error(
                "invalid args `data` for command `save_binary_file`: invalid value: integer `300`, expected u8"));
  auto null = call("share_cancel_component_download", std::vector<uint8_t>{});
  ASSERT_TRUE(null.result && *null.result);
  EXPECT_TRUE((*null.result)->is_null());
}

// Base64 byte arguments of every short length, padded and unpadded: each decodes to exactly its
// bytes or answers the argument error (run under AddressSanitizer by the fuzz build as well).
TEST_F(DispatcherTest, Base64ByteArgumentsOfEveryShortLength) {
  const commands::CommandDef* def = registry.find("save_binary_file");
  ASSERT_NE(def, nullptr);
  const std::string bad = varo::testing::bridge_error(
      "invalid args `data` for command `save_binary_file`: invalid value: base64 text, expected a sequence of bytes");
  struct Case {
    std::string text;
    std::optional<std::vector<std::uint8_t>> bytes;  // none: refused
  };
  const std::vector<Case> cases = {
      {"", std::vector<std::uint8_t>{}},
      {"A", std::nullopt},
      {"AA", std::vector<std::uint8_t>{0}},
      {"AA==", std::vector<std::uint8_t>{0}},
      {"AAE", std::vector<std::uint8_t>{0, 1}},
      {"AAE=", std::vector<std::uint8_t>{0, 1}},
      {"AAEC", std::vector<std::uint8_t>{0, 1, 2}},
      {"AAECA", std::nullopt},
      {"AAECAw", std::vector<std::uint8_t>{0, 1, 2, 3}},
      {"AAECAw==", std::vector<std::uint8_t>{0, 1, 2, 3}},
      {"AAECAwQ", std::vector<std::uint8_t>{0, 1, 2, 3, 4}},
      {"AAECAwQ=", std::vector<std::uint8_t>{0, 1, 2, 3, 4}},
      {"AAECAwQF", std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5}},
      {"/w", std::vector<std::uint8_t>{0xFF}},
      {"A===", std::nullopt},
      {"AA=", std::nullopt},
      {"A=A=", std::nullopt},
      {"AA==AA==", std::nullopt},
      {"AA AA", std::nullopt},
      {"AA\n", std::nullopt},
      {"AA-_", std::nullopt},
      {"====", std::nullopt},
      {"\xc3\xa9"
       "AA",
       std::nullopt},
  };
  for (const auto& c : cases) {
    json args{{"path", "/tmp/x.png"}, {"data", {{"__bytes_b64__", c.text}}}};
    auto d = app::decode_arguments(*def, commands::Payload(args), handle, "main");
    if (c.bytes) {
      ASSERT_TRUE(d) << c.text << ": " << d.error();
      EXPECT_EQ(d->args.bytes("data"), *c.bytes) << c.text;
    } else {
      ASSERT_FALSE(d) << c.text;
      EXPECT_EQ(d.error(), bad) << c.text;
    }
  }
  // Through the whole call path too: the unpadded form that once overran the buffer.
  EXPECT_EQ(
      error_of("save_binary_file", json{{"path", "/nonexistent-dir-varo/x.png"}, {"data", {{"__bytes_b64__", "AA"}}}})
          .find("invalid args"),
      std::string::npos);
  EXPECT_EQ(error_of("save_binary_file", json{{"path", "/tmp/x.png"}, {"data", {{"__bytes_b64__", "A"}}}}), bad);
}

TEST_F(DispatcherTest, MissingManagedStateIsAnErrorNamingIt) {
  struct Bare : commands::AppHandle {
    commands::StateRegistry s;
    commands::StateRegistry& states() override { return s; }
  } bare;
  app::Dispatcher d(registry, bare);
  std::optional<Result<json>> got;
  app::CommandCall c{.name = "recorder_status", .respond = [&](Result<json> r) { got = std::move(r); }};
  ASSERT_TRUE(d.invoke_handler(c));
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error(), "state `RecorderState` is not managed for parameter `state` of command `recorder_status`");
}

TEST_F(DispatcherTest, SyncRunsOnTheCallerAsyncOnTheRuntimeOneAnswerEach) {
  commands::CommandRegistry r;
  app::declare_command_table(r);
  std::thread::id sync_thread, caller = std::this_thread::get_id();
  r.bind_sync("logs_info", [&](commands::CallContext&, const commands::Args&) -> Result<json> {
    sync_thread = std::this_thread::get_id();
    return json(1);
  });
  std::atomic<int> runs{0};
  r.bind_async("autostart_status", [&](commands::CallContext, commands::Args) -> runtime::Task<Result<json>> {
    co_await runtime::sleep_for(std::chrono::milliseconds(20));
    co_return json(++runs);
  });
  app::Dispatcher d(r, handle);
  int answers = 0;
  app::CommandCall s{.name = "logs_info", .respond = [&](Result<json>) { ++answers; }};
  ASSERT_TRUE(d.invoke_handler(s));
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(sync_thread, caller);

  std::promise<json> p1, p2;
  app::CommandCall a1{.name = "autostart_status", .respond = [&](Result<json> v) { p1.set_value(*v); }};
  app::CommandCall a2{.name = "autostart_status", .respond = [&](Result<json> v) { p2.set_value(*v); }};
  ASSERT_TRUE(d.invoke_handler(a1));
  ASSERT_TRUE(d.invoke_handler(a2));
  std::set<int> got{p1.get_future().get().get<int>(), p2.get_future().get().get<int>()};
  EXPECT_EQ(got, (std::set<int>{1, 2}));
}

TEST_F(DispatcherTest, BlockingSyncCommandsAnswerFromThePool) {
  commands::CommandRegistry r;
  app::declare_command_table(r);
  const std::thread::id caller = std::this_thread::get_id();
  std::promise<void> release;
  auto released = release.get_future().share();
  std::thread::id ran_on;
  r.bind_blocking("logs_info", [&](commands::CallContext&, const commands::Args&) -> Result<json> {
    ran_on = std::this_thread::get_id();
    released.wait();
    return json(7);
  });
  app::Dispatcher d(r, handle);
  std::promise<Result<json>> answer;
  app::CommandCall c{.name = "logs_info", .respond = [&](Result<json> v) { answer.set_value(std::move(v)); }};
  // The caller is back before the handler finishes: it never waits on a blocking command.
  ASSERT_TRUE(d.invoke_handler(c));
  release.set_value();
  auto got = answer.get_future().get();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, json(7));
  EXPECT_NE(ran_on, caller);
  // Decoding errors come back the same way.
  std::promise<Result<json>> bad;
  r.bind_blocking("logs_tail", [](commands::CallContext&, const commands::Args&) -> Result<json> { return json(0); });
  app::CommandCall b{.name = "logs_tail", .payload = json{{"maxBytes", "x"}}, .respond = [&](Result<json> v) {
                       bad.set_value(std::move(v));
                     }};
  ASSERT_TRUE(d.invoke_handler(b));
  EXPECT_FALSE(bad.get_future().get());
}

}  // namespace

// The nesting limit sits at 512 levels: at the limit the value is judged by its type as usual, one
// level more (or a hundred thousand) is the argument error, and nothing recurses over it.
TEST_F(DispatcherTest, ArgumentsNestedBeyondTheLimitAreRefused) {
  auto nested = [](std::size_t levels) { return json::parse(std::string(levels, '[') + std::string(levels, ']')); };
  const std::string too_deep = varo::testing::bridge_error(
      "invalid args `enabled` for command `set_watchdog_enabled`: recursion limit exceeded");
  EXPECT_NE(error_of("set_watchdog_enabled", json{{"enabled", nested(512)}}), too_deep);
  EXPECT_EQ(error_of("set_watchdog_enabled", json{{"enabled", nested(513)}}), too_deep);
  json huge = json::object();
  huge["enabled"] = nested(100000);
  EXPECT_EQ(error_of("set_watchdog_enabled", std::move(huge)), too_deep);
  EXPECT_FALSE(commands::nested_deeper_than(nested(512)));
  EXPECT_TRUE(commands::nested_deeper_than(nested(513)));
  EXPECT_FALSE(commands::nested_deeper_than(json::parse(R"({"a":[1,{"b":2}],"c":"x"})"), 3));
  EXPECT_TRUE(commands::nested_deeper_than(json::parse(R"({"a":[1,{"b":[]}]})"), 3));
}
