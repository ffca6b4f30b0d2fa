// Every file the program keeps its settings and state in, under every kind of thing that can stand
// under its name: each load answers without waiting, reads nothing it refuses, sets the thing aside
// with one log line (or leaves it, where the file's own answer to it is an error or a fallback),
// and the next save writes a new file. The files are the reader's own list, so a
// state file added there without a case here fails this test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>

#include "app/autostart.hpp"
#include "app/icon_cache.hpp"
#include "app/state_files.hpp"
#include "app/tests/shell_fixture.hpp"
#include "app/watchdog_switch.hpp"
#include "app/window_bounds.hpp"
#include "core/applog.hpp"
#include "core/atomic_file.hpp"
#include "core/paths.hpp"
#include "core/state_file.hpp"
#include "core/test_seams.hpp"
#include "core/testing/damaged_files.hpp"
#include "crosshair/config.hpp"
#include "crosshair/lifecycle.hpp"
#include "display/filter.hpp"
#include "esports/content.hpp"
#include "esports/extras.hpp"
#include "gamecfg/bodies.hpp"
#include "gamefiles/profile_lock.hpp"
#include "gamefiles/save_path.hpp"
#include "launcher/launcher.hpp"
#include "maintenance/log_upload/log_upload.hpp"
#include "maintenance/update/update_cache.hpp"
#include "matches/store.hpp"
#include "media/encode/children.hpp"
#include "net/proxy.hpp"
#include "news/ea_recap.hpp"
#include "performance/auto_mode_files.hpp"
#include "performance/journal.hpp"
#include "platform/nvdrv/custom_modes_file.hpp"
#include "platform/registry.hpp"
#include "platform/x11/cvt.hpp"
#include "recorder/settings.hpp"
#include "replay/segments.hpp"
#include "replay/settings.hpp"

using namespace varo;
namespace fs = std::filesystem;
namespace sf = varo::state_file;

namespace {

using Planted = varo::testing::Damage;
using varo::testing::content_damage;
using varo::testing::load_without_hanging;
using varo::testing::peak_rss_kib;
using varo::testing::plant;
using varo::testing::reset_peak_rss;
using varo::testing::set_aside_copies;
const auto planted_name = varo::testing::damage_name;

// The program's own load, save, and a look at what the load after the save found.
struct Driver {
  std::function<fs::path()> path;
  std::function<void()> load;
  std::function<bool()> save;
  std::function<bool()> saved;
  // The load writes the file itself once it has read it (the record of the running version).
  bool load_saves = false;
  // Damage to what the file holds leaves it where it is: the load falls back (a cache fetches
  // again, a list skips the lines it cannot use) and the next save replaces it.
  bool keeps_content = false;
  // An empty file means "none" and stays (the proxy setting).
  bool keeps_empty = false;
};

template <class T>
T must(Result<T> r) {
  EXPECT_TRUE(r) << r.error();
  return r ? std::move(*r) : T{};
}

std::string main_log() {
  applog::flush_writer(applog::Queue::File, std::chrono::seconds(5));
  const auto dir = applog::writer_logs_dir();
  if (!dir) return {};
  std::ifstream in(*dir / applog::kMainFile, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// One display whose ramps the colour filter reads and writes.
class OneDisplay : public color_filter::DisplayBackend {
 public:
  Result<std::vector<std::string>> displays() override { return std::vector<std::string>{"DP-1"}; }
  Result<color_filter::GammaRamp> read_ramp(const std::string&) override { return ramp; }
  std::expected<void, WriteError> write_ramp(const std::string&, const color_filter::GammaRamp& r) override {
    ramp = r;
    return {};
  }
  bool answers() override { return true; }
  color_filter::GammaRamp ramp = color_filter::identity_ramp();
};

class StateFiles : public varo::app::testing::ShellFixture {
 protected:
  void SetUp() override {
    add_window("main");
    ::setenv("VARO_MATCH_DATA_DIR", (dir.path() / "matches").c_str(), 1);
    game_dir = dir.path() / "game";
    fs::create_directories(game_dir / "profile");
  }
  void TearDown() override {
    ::unsetenv("VARO_MATCH_DATA_DIR");
    color_filter::install_backend_for_tests(nullptr);
    color_filter::reset_for_tests();
  }

  std::map<std::string_view, Driver> drivers() {
    namespace nvdrv = platform::nvdrv;
    std::map<std::string_view, Driver> d;
    d[recorder::kSettingsFile.name] = {[] { return must(recorder::settings::settings_path()); },
                                       [] { (void)recorder::settings::load(); },
                                       [] {
                                         recorder::RecorderSettings s;
                                         s.bitrateMbps = 12;
                                         return bool(recorder::settings::save(s));
                                       },
                                       [] { return recorder::settings::load().bitrateMbps == 12; }};
    d[replay::kSettingsFile.name] = {[] { return must(replay::commands::settings_path()); },
                                     [] { (void)replay::commands::load_settings(); },
                                     [] {
                                       replay::ReplaySettings s;
                                       s.seconds = 90;
                                       return bool(replay::commands::save_settings(s));
                                     },
                                     [] { return replay::commands::load_settings().seconds == 90; }};
    d[net::kProxyFile.name] = {[] { return net::config_path().value_or(fs::path()); },
                               [] {
                                 net::testing::reset_proxy_state();
                                 // Never an address: not the 300 MiB text, not the garbage.
                                 const auto proxy = net::custom_proxy();
                                 EXPECT_FALSE(proxy) << "answered as the proxy: " << proxy->substr(0, 40) << "… ("
                                                     << proxy->size() << " bytes)";
                               },
                               [] { return bool(net::set_custom_proxy("http://127.0.0.1:7897")); },
                               [] {
                                 net::testing::reset_proxy_state();
                                 return net::custom_proxy() == std::optional<std::string>("http://127.0.0.1:7897");
                               }};
    d[watchdog::kStateFile.name] = {
        [] { return *paths::app_local_dir() / "watchdog-state.json"; }, [] { EXPECT_TRUE(watchdog::state()); },
        [] { return bool(watchdog::set_enabled(false)); }, [] { return !watchdog::state(); }};
    d[app::window_bounds::kStateFile.name] = {
        [] { return app::window_bounds::path().value_or(fs::path()); },
        [] { EXPECT_EQ(app::window_bounds::load(), std::nullopt); },
        [this] {
          sh.window("main")->size = {1000, 700};
          app::window_bounds::save(app);
          return true;
        },
        [] {
          return app::window_bounds::load() == app::window_bounds::WindowBounds{1000, 700};
        }};
    d[varo_save_path::kStateFile.name] = {
        [] { return must(launcher::management_dir()) / varo_save_path::kSettingFile; },
        [] { EXPECT_NE(varo_save_path::load_setting().kind, varo_save_path::Setting::Kind::Custom); },
        [this] { return bool(gamecfg::save_path_set(game_dir.string())); },
        [this] {
          const auto s = varo_save_path::load_setting();
          return s.kind == varo_save_path::Setting::Kind::Custom && s.text == game_dir.string();
        }};
    d[performance::auto_mode::kConfigStateFile.name] = {
        [] { return must(performance::state_dir()) / "auto-mode.json"; },
        [] {
          auto c = performance::auto_mode::load_config();
          if (!c) {
            EXPECT_TRUE(c.error().starts_with("读取自动模式配置失败：")) << c.error();
            return;
          }
          EXPECT_FALSE(c->enabled);
        },
        [] {
          performance::auto_mode::AutoGameModeConfig c;
          c.enabled = true;
          return bool(performance::auto_mode::save_config(c));
        },
        [] {
          auto c = performance::auto_mode::load_config();
          return c && c->enabled;
        }};
    d[performance::auto_mode::kSuppressionStateFile.name] = {
        [] { return must(performance::state_dir()) / "auto-suppression.json"; },
        [] {
          auto s = performance::auto_mode::load_suppression_state();
          if (!s) {
            EXPECT_TRUE(s.error().starts_with("读取压制记录失败：")) << s.error();
            return;
          }
          EXPECT_TRUE(s->entries.empty());
        },
        [] {
          performance::auto_mode::AutoSuppressionState s;
          s.varoProcessId = 4242;
          return bool(performance::auto_mode::save_suppression_state(s));
        },
        [] {
          auto s = performance::auto_mode::load_suppression_state();
          return s && s->varoProcessId == 4242u;
        }};
    d[matches::store::kStateFile.name] = {[] { return matches::store::data_dir() / "matches.json"; },
                                          [] {
                                            auto s = matches::store::load();
                                            ASSERT_TRUE(s) << s.error();
                                            EXPECT_TRUE(s->records.empty());
                                            EXPECT_TRUE(matches::store::take_set_aside_notice());
                                          },
                                          [] {
                                            matches::MatchStore s;
                                            s.dir = matches::store::data_dir();
                                            s.seen_fingerprints = {"fp-after"};
                                            return bool(matches::store::save(s));
                                          },
                                          [] {
                                            auto s = matches::store::load();
                                            return s && s->seen_fingerprints == std::vector<std::string>{"fp-after"};
                                          }};
    d[log_upload::kStateKind.name] = {[] { return *paths::app_local_dir() / "log-upload-state.json"; },
                                      [] { EXPECT_TRUE(log_upload::read_state(*paths::app_local_dir()).enabled); },
                                      [] {
                                        auto raw = log_upload::read_state(*paths::app_local_dir());
                                        raw.enabled = false;
                                        log_upload::write_state(*paths::app_local_dir(), raw);
                                        return true;
                                      },
                                      [] { return !log_upload::read_state(*paths::app_local_dir()).enabled; }};
    d[profile_cfg::kLockStateFile.name] = {[] { return must(profile_cfg::lock_file_path()); },
                                           [] { EXPECT_FALSE(profile_cfg::load_lock() && *profile_cfg::load_lock()); },
                                           [] {
                                             return bool(gamecfg::profile_lock_enable({{"fov", "1.7"}}, false));
                                           },
                                           [] {
                                             auto lock = profile_cfg::load_lock();
                                             return lock && *lock && (*lock)->keys.contains("fov");
                                           }};
    const auto version_file = [] { return *paths::app_local_dir() / "last-run-version.txt"; };
    const auto refresh = [] { app::refresh_icon_cache("9.8.7", paths::app_local_dir()); };
    d[app::kLastRunVersionFile.name] = {version_file, refresh,
                                        [refresh] {
                                          refresh();
                                          return true;
                                        },
                                        [version_file] {
                                          std::ifstream in(version_file(), std::ios::binary);
                                          std::string text((std::istreambuf_iterator<char>(in)),
                                                           std::istreambuf_iterator<char>());
                                          return text == "9.8.7";
                                        },
                                        true};
    color_filter::install_backend_for_tests(std::make_shared<OneDisplay>());
    d[color_filter::kBaselineFile.name] = {[] { return color_filter::baseline_path(); },
                                           [] {
                                             // A new run: nothing in memory, whatever the last one left on disk.
                                             color_filter::reset_for_tests();
                                             color_filter::startup_self_heal();
                                           },
                                           [] {
                                             return bool(color_filter::apply_filter({0, 20, 0, 0, 0}));
                                           },
                                           [] {
                                             // The next run finds the baseline and puts the display back.
                                             color_filter::reset_for_tests();
                                             color_filter::startup_self_heal();
                                             return !fs::exists(color_filter::baseline_path());
                                           }};
    // This process under a name it does not run as: entered, and never ended by the cleanup.
    d[media::encode::children::kRegistryFile.name] = {
        [] { return media::encode::children::registry_path().value_or(fs::path()); },
        [] { media::encode::children::reap_stale_children(); },
        [] {
          media::encode::children::remember_child(static_cast<std::uint32_t>(::getpid()), "ffmpeg");
          return true;
        },
        [] {
          std::ifstream in(*media::encode::children::registry_path(), std::ios::binary);
          std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
          return text.starts_with(std::to_string(::getpid()) + " ffmpeg");
        }};
    d[nvdrv::kCustomModesFile.name] = {[] { return nvdrv::custom_modes_path(); },
                                       [] {
                                         auto modes = nvdrv::load_custom_modes(nvdrv::custom_modes_path());
                                         ASSERT_TRUE(modes) << modes.error();
                                         EXPECT_TRUE(modes->empty());
                                       },
                                       [] {
                                         nvdrv::SavedMode m;
                                         m.output = "DP-1";
                                         m.name = "varo-1280x720@60";
                                         m.refresh = 60;
                                         m.timing = platform::x11::cvt_rb_timing(1280, 720, 60).value();
                                         return bool(nvdrv::save_custom_modes(nvdrv::custom_modes_path(), {m}));
                                       },
                                       [] {
                                         auto modes = nvdrv::load_custom_modes(nvdrv::custom_modes_path());
                                         return modes && modes->size() == 1u &&
                                                modes->front().name == "varo-1280x720@60";
                                       }};
    d[crosshair::kConfigFile.name] = {
        [] { return crosshair::config_path().value_or(fs::path()); },
        [] {
          const auto loaded = crosshair::load_config_file(crosshair::config_path());
          EXPECT_TRUE(loaded.write_allowed);
          EXPECT_FALSE(loaded.config.enabled);
        },
        [] {
          crosshair::CrosshairConfig c;
          c.enabled = true;
          return bool(crosshair::persist_config(c));
        },
        [] { return crosshair::load_config_file(crosshair::config_path()).config.enabled; }, true};
    d[varo_save_path::kStateFile.name].keeps_content = true;
    d[app::kLastRunVersionFile.name].keeps_content = true;
    d[media::encode::children::kRegistryFile.name].keeps_content = true;
    d[net::kProxyFile.name].keeps_empty = true;
    // The caches, through their features' readers: what they hold that is no cache is not used,
    // and the next fetch writes over it.
    const auto cache_driver = [](std::function<fs::path()> path, std::function<bool()> used, std::string good) {
      Driver c{path, [used] { EXPECT_FALSE(used()) << "a damaged cache was used"; },
               [path, good] { return bool(atomic_file::write_file_atomic(path(), std::string_view(good))); }, used};
      c.keeps_content = true;
      return c;
    };
    const auto champions = [] { return *paths::app_roaming_dir() / algs::kChampionsCacheFile; };
    d[algs::kChampionsCacheKind.name] = cache_driver(
        champions, [champions] { return bool(algs::cached_champions(champions(), test_seams::unix_secs())); },
        fmt::format("[{},[]]", test_seams::unix_secs()));
    const auto recap = [] { return must(news::ea_recap::cache_file_path("Player1")); };
    d[news::ea_recap::kCacheKind.name] = cache_driver(
        recap, [recap] { return bool(news::ea_recap::read_entry(recap())); }, R"({"fetched_at":1,"payload":{}})");
    // The calendar, judged by its own reader: a refusal of the file is a read failure, what was read
    // and is no calendar a format failure.
    {
      const auto path = [] { return must(algs::content_cache_path()); };
      Driver c{path, [path] { EXPECT_FALSE(algs::read_content_cache(path())) << "a damaged cache was used"; },
               [path] {
                 return bool(atomic_file::write_file_atomic(
                     path(), std::string_view(R"({"revision":1,"publishedAt":"2026-01-01T00:00:00Z","payload":{}})")));
               },
               [path] {
                 const auto read = algs::read_content_cache(path());
                 return read || !read.error().starts_with("读取赛历缓存失败");
               }};
      c.keeps_content = true;
      d[algs::kContentCacheKind.name] = c;
    }
    // The segment list: lines it cannot use are skipped, and the muxer's next list replaces it.
    {
      const auto buffer = [this] { return dir.path() / "replay-buffer"; };
      Driver l{[buffer] { return buffer() / "list.csv"; },
               [buffer] { EXPECT_TRUE(replay::session::read_segment_list(buffer()).segments.empty()); },
               [buffer] {
                 { std::ofstream(buffer() / "seg-000001.mp4") << "x"; }
                 return bool(atomic_file::write_file_atomic(buffer() / "list.csv",
                                                            std::string_view("seg-000001.mp4,0.000000,2.000000\n")));
               },
               [buffer] { return replay::session::read_segment_list(buffer()).segments.size() == 1u; }};
      l.keeps_content = true;
      d[replay::kSegmentListKind.name] = l;
    }
    d[update_cache::kPendingKind.name] = {
        [this] { return dir.path() / "pending" / "pending.json"; },
        [this] { EXPECT_FALSE(update_cache::read_pending_meta(dir.path() / "pending" / "pending.json")); },
        [this] {
          update_cache::PendingMeta m;
          m.version = "9.9.9";
          return bool(atomic_file::write_file_atomic(dir.path() / "pending" / "pending.json",
                                                     std::string_view(update_cache::pending_meta_text(m))));
        },
        [this] {
          const auto m = update_cache::read_pending_meta(dir.path() / "pending" / "pending.json");
          return m && m->version == "9.9.9";
        }};
    // The installer's settings and a snapshot's manifest are refused with a sentence and left.
    {
      const auto root = [this] { return dir.path() / "install"; };
      const auto exe = [root] {
        fs::create_directories(root() / "1.0" / "bin");
        { std::ofstream(root() / "1.0" / "bin" / "varo-vodorez") << "x"; }
        std::error_code ec;
        fs::create_directory_symlink("1.0", root() / "current", ec);
        return root() / "1.0" / "bin" / "varo-vodorez";
      };
      d[update_cache::kUpdaterKind.name] = {
          [root, exe] {
            exe();
            return root() / "updater.json";
          },
          [exe] { EXPECT_FALSE(update_cache::settings_for_executable(exe(), "1.0")); },
          [root] {
            return bool(atomic_file::write_file_atomic(root() / "updater.json",
                                                       std::string_view(R"({"endpoints":["https://u.example"]})")));
          },
          [exe] {
            const auto s = update_cache::settings_for_executable(exe(), "1.0");
            return s && s->endpoints.size() == 1u;
          }};
    }
    {
      auto snapshot = std::make_shared<std::optional<launcher::CreatedSnapshot>>();
      d[launcher::kSnapshotKind.name] = {
          [snapshot] {
            *snapshot = must(launcher::create_snapshot("steam", {}));
            return (*snapshot)->folder / "snapshot.json";
          },
          [snapshot] {
            const auto restored = launcher::restore_launch_snapshot((*snapshot)->manifest.id);
            EXPECT_FALSE(restored);
            if (!restored) {
              EXPECT_TRUE(restored.error().starts_with("读取快照失败") ||
                          restored.error().starts_with("快照元数据已损坏"))
                  << restored.error();
            }
            EXPECT_TRUE(launcher::list_snapshots("steam"));
          },
          [snapshot] {
            // Made and checked, then removed: the next rows count what their load reads.
            auto made = launcher::create_snapshot("steam", {});
            if (!made) return false;
            const auto rows = launcher::list_snapshots("steam");
            std::error_code ec;
            fs::remove_all(made->folder, ec);
            return rows &&
                   std::any_of(rows->begin(), rows->end(), [&](const auto& r) { return r.id == made->manifest.id; });
          },
          [] { return true; }};
    }
    // The autostart entry: what is no entry goes aside, and the switch writes a new one.
    d[autostart::kEntryFile.name] = {
        [] { return *autostart::entry_file(); },
        [] {
          const auto value = autostart::read_value();
          if (value) {
            EXPECT_FALSE(*value) << **value;
          } else {
            EXPECT_TRUE(value.error().starts_with("读取开机自启文件失败") || value.error().starts_with("启动项"))
                << value.error();
          }
        },
        [] { return bool(autostart::register_command("\"/opt/varo/varo-vodorez\" --autostart")); },
        [] {
          const auto value = autostart::read_value();
          return value && *value && value->value().find("--autostart") != std::string::npos;
        }};
    // An entry that is none is refused with a sentence and left; the switch writes over it.
    d[autostart::kEntryFile.name].keeps_content = true;
    // This program's registry store: what is none reads as empty, and the next write starts anew.
    {
      namespace reg = platform::registry;
      const auto hkcu = reg::Hive::CurrentUser;
      d[reg::kStoreFile.name] = {
          [hkcu] { return reg::store_path(hkcu); },
          [hkcu] { EXPECT_FALSE(reg::read(hkcu, "Software\\Varo", "Probe")); },
          [hkcu] { return bool(reg::write(hkcu, "Software\\Varo", "Probe", std::string("1"))); },
          [hkcu] { return reg::read(hkcu, "Software\\Varo", "Probe") == reg::Value(std::string("1")); }};
    }
    return d;
  }

  fs::path game_dir;
  varo::testing::ScopedEnv config_home{"XDG_CONFIG_HOME", (dir.path() / "config").c_str()};
  varo::testing::ScopedEnv cache_home{"XDG_CACHE_HOME", (dir.path() / "cache").c_str()};
  // The icon caches a changed version removes are the test's own.
  varo::testing::ScopedEnv data_home{"XDG_DATA_HOME", (dir.path() / "data").c_str()};
};

}  // namespace

TEST_F(StateFiles, EveryStateFileUnderEveryKindOfDamageIsAnsweredSetAsideAndSavedAgain) {
  auto table = drivers();
  std::vector<std::string> failed_rows;
  const auto failures = [] {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  };
  for (const sf::Kind* declared : app::state_files()) {
    const sf::Kind& kind = *declared;
    SCOPED_TRACE(std::string(kind.name));
    ASSERT_TRUE(table.contains(kind.name)) << "a state file without a case here";
    const Driver& d = table[kind.name];
    const fs::path file = d.path();
    if (kind.name.find('<') == std::string_view::npos) {
      ASSERT_EQ(file.filename(), kind.name);
    }
    for (const Planted planted :
         {Planted::Fifo, Planted::Huge, Planted::Folder, Planted::Garbage, Planted::LinkLoop, Planted::DevZero,
          Planted::Unreadable, Planted::Cut, Planted::OtherType, Planted::Empty}) {
      SCOPED_TRACE(planted_name(planted));
      const int failures_before = failures();
      // Every row is judged on its own, so that one fault does not hide the others.
      const auto row_done = [&] {
        if (failures() != failures_before)
          failed_rows.push_back(std::string(kind.name) + " / " + planted_name(planted));
      };
      std::error_code ec;
      fs::remove_all(file, ec);
      for (const auto& old : set_aside_copies(file)) fs::remove_all(old, ec);
      plant(planted, file);
      const std::size_t log_before = main_log().size();
      const std::size_t read_before = sf::bytes_read();
      reset_peak_rss();
      const long peak_before = peak_rss_kib();

      load_without_hanging(d.load, planted, file);

      // Two files whose damaged text stays where it is, as their answer tells the user to delete it
      // (and unlocking removes the lock): only what the reader refuses goes aside there.
      // And the version record, whose any text is a version: an unknown one only means a changed
      // version, and the load writes the running one over it.
      // And the children registry, whose unreadable lines are skipped and which the cleanup removes.
      // And the watchdog's switch, which reads as on until the next switch replaces it.
      if (content_damage(planted) && (d.keeps_content || (planted == Planted::Empty && d.keeps_empty))) {
        if (&kind != &media::encode::children::kRegistryFile) {
          EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
        }
        EXPECT_TRUE(set_aside_copies(file).empty());
        EXPECT_TRUE(d.save());
        EXPECT_TRUE(d.saved());
        row_done();
        continue;
      }

      // Nothing refused was read: the cap refuses before a byte, a FIFO or folder is never read.
      EXPECT_LT(sf::bytes_read() - read_before, 64u) << "the reader took what it should have refused";
      EXPECT_LT(peak_rss_kib() - peak_before, 64 * 1024) << "the load held the file in memory";
      struct stat st {};
      // Files whose load answers what it cannot open with an error of its own: it stays where it
      // is, and the save's rename replaces it. What is no regular file goes aside as for every
      // other file, or no save could ever replace a folder. The save-path setting is never moved
      // by its reader, whatever stands there.
      const bool unreadable = planted == Planted::Unreadable || planted == Planted::LinkLoop;
      if ((kind.keeps_unreadable && unreadable) || (kind.aside == sf::Aside::Caller && !d.load_saves)) {
        EXPECT_EQ(::lstat(file.c_str(), &st), 0) << "moved though it is kept";
        EXPECT_TRUE(set_aside_copies(file).empty());
        EXPECT_TRUE(d.save());
        EXPECT_TRUE(d.saved());
        EXPECT_TRUE(set_aside_copies(file).empty());
        row_done();
        continue;
      }
      if (d.load_saves) EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << "not replaced by the load";
      else EXPECT_NE(::lstat(file.c_str(), &st), 0) << "still under its name";
      const auto aside = set_aside_copies(file);
      if (aside.size() != 1u) {
        ADD_FAILURE() << aside.size() << " set-aside copies";
        fs::remove_all(file, ec);
        row_done();
        continue;
      }
      if (planted == Planted::Huge) {
        EXPECT_EQ(fs::file_size(aside[0]), 300u << 20);
      }
      if (planted == Planted::Folder) {
        EXPECT_TRUE(fs::exists(aside[0] / "inside"));
      }
      const std::string log = main_log().substr(log_before);
      EXPECT_EQ(count(log, aside[0].filename().string()), 1u) << log;
      // A parser's words (the JSON reader's, for every file but the two plain ones) follow behind
      // 详情, the sentence before them is Chinese.
      // The crosshair's and the two settings files' own sentences name the parser's words in place.
      if (planted == Planted::Garbage && &kind != &net::kProxyFile && &kind != &app::window_bounds::kStateFile &&
          &kind != &watchdog::kStateFile && &kind != &crosshair::kConfigFile && &kind != &recorder::kSettingsFile &&
          &kind != &replay::kSettingsFile) {
        EXPECT_NE(log.find("内容"), std::string::npos) << log;
        EXPECT_NE(log.find("\n详情："), std::string::npos) << log;
      }

      EXPECT_TRUE(d.save());
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
      EXPECT_TRUE(d.saved());
      EXPECT_EQ(set_aside_copies(file).size(), 1u) << "the good file was set aside as well";
      row_done();
    }
  }
  for (const auto& row : failed_rows) ADD_FAILURE() << "failed row: " << row;
}

// The reader's own refusals, without any feature: the type of what stands there is named, the
// library's words stay behind 详情, and a missing file is no refusal.
TEST(StateFileReader, RefusalsNameWhatStandsThere) {
  varo::testing::TempDir tmp;
  const fs::path file = tmp.path() / "net.json";
  EXPECT_EQ(sf::read(net::kProxyFile, file).outcome, sf::Read::Outcome::Missing);
  EXPECT_EQ(sf::read(net::kProxyFile, tmp.path() / "no-folder" / "net.json").outcome, sf::Read::Outcome::Missing);
  struct Case {
    Planted planted;
    std::string why;
  } cases[] = {
      {Planted::Fifo, "是一个命名管道，不是普通文件"},
      {Planted::Folder, "是一个文件夹，不是普通文件"},
      {Planted::Huge, "文件超过 64 KB，未读取"},
      {Planted::LinkLoop, "无法打开："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(planted_name(c.planted));
    plant(c.planted, file);
    const auto r = sf::read(net::kProxyFile, file);
    EXPECT_EQ(r.outcome, sf::Read::Outcome::SetAside);
    EXPECT_TRUE(r.why.starts_with(c.why)) << r.why;
    EXPECT_EQ(r.detail.empty(), c.planted != Planted::LinkLoop) << r.detail;
    ASSERT_TRUE(r.moved_to);
    EXPECT_TRUE(r.moved_to->filename().string().starts_with("net.json.corrupt-")) << *r.moved_to;
    EXPECT_EQ(r.too_large, c.planted == Planted::Huge);
  }
  { std::ofstream(file) << "http://127.0.0.1:1"; }
  const auto r = sf::read(net::kProxyFile, file);
  ASSERT_TRUE(r.has_text());
  EXPECT_EQ(r.text, "http://127.0.0.1:1");
}
