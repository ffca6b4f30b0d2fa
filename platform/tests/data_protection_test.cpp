#include "platform/data_protection.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "core/process.hpp"
#include "core/testing/damaged_files.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/text.hpp"

using namespace varo;
namespace dp = varo::platform::data_protection;
namespace fs = std::filesystem;
using varo::testing::ScopedEnv;
using varo::testing::TempDir;

namespace {

// A private D-Bus session with a keyring daemon in it (its keyrings in the test's own folder),
// both ended with the object.
class KeyringSession {
 public:
  explicit KeyringSession(const fs::path& root) {
    fs::create_directories(root / "home");
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
    const std::string address = "unix:path=" + (root / "bus").string();
    auto bus = process::spawn(
        {.program = "dbus-daemon", .args = {"--session", "--nofork", "--address=" + address}, .pipe_stdin = false});
    if (!bus) {
      error = bus.error();
      return;
    }
    bus_ = std::move(*bus);
    for (int i = 0; i < 100 && !fs::exists(root / "bus"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    bus_address = address;
    env_ = {{"DBUS_SESSION_BUS_ADDRESS", address},
            {"HOME", (root / "home").string()},
            {"XDG_DATA_HOME", (root / "home" / "data").string()},
            {"XDG_CONFIG_HOME", (root / "home" / "config").string()},
            {"XDG_RUNTIME_DIR", (root / "run").string()}};
    auto keyring = process::spawn({.program = "gnome-keyring-daemon",
                                   .args = {"--unlock", "--components=secrets", "--foreground"},
                                   .env_set = env_});
    if (!keyring) {
      error = keyring.error();
      return;
    }
    keyring_ = std::move(*keyring);
    // The login keyring is created, unlocked, with this password.
    const std::string password = "varo-test-keyring";
    (void)keyring_->write_stdin(std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()));
    keyring_->close_stdin();
    // Wait until the daemon owns the Secret Service name.
    for (int i = 0; i < 100; ++i) {
      auto r =
          process::run({.program = "dbus-send",
                        .args = {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"},
                        .env_set = env_},
                       std::chrono::seconds(5));
      if (r && r->out.find("boolean true") != std::string::npos) {
        ready = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!ready) error = "the keyring daemon did not take the Secret Service name";
  }
  ~KeyringSession() {
    if (keyring_) keyring_->kill();
    if (bus_) bus_->kill();
  }
  const std::vector<std::pair<std::string, std::string>>& env() const { return env_; }

  bool ready = false;
  std::string error;
  std::string bus_address;

 private:
  std::optional<process::Child> bus_;
  std::optional<process::Child> keyring_;
  std::vector<std::pair<std::string, std::string>> env_;
};

struct Env {
  std::vector<std::unique_ptr<ScopedEnv>> vars;
  void set(const char* k, const std::string& v) { vars.push_back(std::make_unique<ScopedEnv>(k, v.c_str())); }
  void unset(const char* k) { vars.push_back(std::make_unique<ScopedEnv>(k, nullptr)); }
  // No session bus to find a keyring on.
  void without_bus(const TempDir& dir) {
    unset("DBUS_SESSION_BUS_ADDRESS");
    set("XDG_RUNTIME_DIR", (dir / "no-bus").string());
  }
};

// A private local folder and no keyring: the key file's world.
struct KeyFileWorld {
  TempDir dir;
  Env env;
  KeyFileWorld() {
    env.set("LOCALAPPDATA", (dir / "local").string());
    env.without_bus(dir);
    dp::reset_for_tests();
  }
  ~KeyFileWorld() { dp::reset_for_tests(); }
};

TEST(DataProtection, WithoutAKeyringTheKeyFileIsPrivateAndBlobsRoundTrip) {
  KeyFileWorld world;

  const std::string secret = "RGAPI-7f3c-secret-key";
  auto blob = dp::protect(secret);
  ASSERT_TRUE(blob) << blob.error();
  EXPECT_TRUE(blob->starts_with(dp::kBlobPrefix));
  EXPECT_EQ(blob->find(secret), std::string::npos);
  EXPECT_NE(*blob, *dp::protect(secret));  // a fresh nonce every time
  auto back = dp::unprotect(*blob);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, secret);
  EXPECT_EQ(*dp::key_home(), dp::KeyHome::KeyFile);

  const fs::path key = *dp::key_file_path();
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  // The same key is found again by the next process.
  dp::reset_for_tests();
  EXPECT_EQ(*dp::unprotect(*blob), secret);
  EXPECT_EQ(*dp::unprotect(*dp::protect("")), "");
}

TEST(DataProtection, DamagedForeignAndPlainBlobsAnswerTheirTexts) {
  KeyFileWorld world;
  const std::string blob = *dp::protect("key-value");
  const std::string raw = *text::base64_decode(std::string_view(blob).substr(dp::kBlobPrefix.size()));
  auto with = [](std::string bytes) { return std::string(dp::kBlobPrefix) + text::base64_encode(bytes); };
  auto flip = [&](std::size_t at) {
    std::string b = raw;
    b[at] = static_cast<char>(b[at] ^ 0x01);
    return with(b);
  };

  // Another user's blob: sealed under a key of its own.
  std::string foreign;
  {
    TempDir other;
    ScopedEnv local("LOCALAPPDATA", (other / "local").c_str());
    dp::reset_for_tests();
    foreign = *dp::protect("key-value");
  }
  dp::reset_for_tests();

  const std::string version_text = "受保护数据的格式版本（2）不受支持，无法解密。";
  struct Case {
    std::string name, blob, error;
  } cases[] = {
      {"plain value", "RGAPI-plain", std::string(dp::kNotABlob)},
      {"empty", "", std::string(dp::kNotABlob)},
      {"not base64", std::string(dp::kBlobPrefix) + "@@@@", std::string(dp::kDamaged)},
      {"prefix only", std::string(dp::kBlobPrefix), std::string(dp::kDamaged)},
      {"cut short", with(raw.substr(0, 20)), std::string(dp::kDamaged)},
      {"tag cut", with(raw.substr(0, raw.size() - 1)), std::string(dp::kDamaged)},
      {"sealed byte changed", flip(1 + 8 + 12), std::string(dp::kDamaged)},
      {"nonce changed", flip(1 + 8), std::string(dp::kDamaged)},
      {"tag changed", flip(raw.size() - 1), std::string(dp::kDamaged)},
      {"key id changed", flip(1), std::string(dp::kForeign)},
      {"other user", foreign, std::string(dp::kForeign)},
      {"future version", with(std::string(1, '\x02') + raw.substr(1)), version_text},
  };
  for (const auto& c : cases) {
    auto r = dp::unprotect(c.blob);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  EXPECT_EQ(*dp::unprotect(blob), "key-value");
}

// Whatever stands under the key's name, the first protected read answers at once with a sentence
// naming it (a plain open of a FIFO held it, and every protected read after it, for good) and
// leaves it where it is: a key is never replaced behind the user's back, since whatever the old one
// sealed would be lost with it.
TEST(DataProtection, EveryDamageUnderTheKeysNameIsRefusedWithASentence) {
  using varo::testing::Damage;
  for (const Damage damage : varo::testing::kNineDamages) {
    SCOPED_TRACE(varo::testing::damage_name(damage));
    KeyFileWorld world;
    const fs::path key = *dp::key_file_path();
    varo::testing::plant(damage, key);
    struct stat before {};
    ASSERT_EQ(::lstat(key.c_str(), &before), 0);
    varo::testing::reset_peak_rss();
    const long peak_before = varo::testing::peak_rss_kib();
    Result<std::string> sealed = std::string();
    varo::testing::load_without_hanging([&] { sealed = dp::protect("x"); }, damage, key);
    EXPECT_LT(varo::testing::peak_rss_kib() - peak_before, 64 * 1024) << "the key was read whole";
    ASSERT_FALSE(sealed);
    const std::string why =
        damage == Damage::Fifo ? "密钥文件不可用（" + key.string() + "）：是一个命名管道，不是普通文件"
        : damage == Damage::Folder ? "密钥文件不可用（" + key.string() + "）：是一个文件夹，不是普通文件"
        : damage == Damage::DevZero || damage == Damage::LinkLoop
            ? "密钥文件不可用（" + key.string() + "）：是一个符号链接，不是普通文件"
        : damage == Damage::Unreadable ? "读取密钥文件失败（" + key.string() + "）：权限不足"
                                       : "密钥文件已损坏：" + key.string();
    EXPECT_TRUE(sealed.error().starts_with("无法取得数据保护主密钥：" + why)) << sealed.error();
    struct stat after {};
    ASSERT_EQ(::lstat(key.c_str(), &after), 0) << "the key was moved";
    EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
    EXPECT_EQ(after.st_size, before.st_size);
  }
}

TEST(DataProtection, WithAKeyringTheKeyLivesThereAndNoKeyFileExists) {
  TempDir dir;
  KeyringSession session(dir.path() / "session");
  ASSERT_TRUE(session.ready) << session.error;
  Env env;
  for (const auto& [k, v] : session.env()) env.set(k.c_str(), v);
  env.set("LOCALAPPDATA", (dir / "local").string());

  // A key file from a time without a keyring: its key moves into the keyring, and what it sealed
  // still opens.
  std::string old_blob;
  {
    Env no_bus;
    no_bus.without_bus(dir);
    dp::reset_for_tests();
    ASSERT_EQ(*dp::key_home(), dp::KeyHome::KeyFile);
    old_blob = *dp::protect("sealed-with-the-file-key");
    ASSERT_TRUE(fs::exists(*dp::key_file_path()));
  }
  dp::reset_for_tests();

  auto home = dp::key_home();
  ASSERT_TRUE(home) << home.error();
  EXPECT_EQ(*home, dp::KeyHome::SecretService);
  EXPECT_FALSE(fs::exists(*dp::key_file_path()));
  auto blob = dp::protect("tracker-key");
  ASSERT_TRUE(blob) << blob.error();
  EXPECT_EQ(blob->find("tracker-key"), std::string::npos);
  EXPECT_EQ(*dp::unprotect(old_blob), "sealed-with-the-file-key");

  // The next process finds the key in the keyring.
  dp::reset_for_tests();
  auto back = dp::unprotect(*blob);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, "tracker-key");
  EXPECT_FALSE(fs::exists(*dp::key_file_path()));
  dp::reset_for_tests();
}

}  // namespace

TEST(DataProtection, ALostKeyFileIsNamedAsLostNotAsAnotherUsersKey) {
  KeyFileWorld world;
  const std::string blob = *dp::protect("key-value");
  // The next run finds no key file: a new key seals, and the old blob cannot open.
  ASSERT_TRUE(fs::remove(*dp::key_file_path()));
  dp::reset_for_tests();
  for (int i = 0; i < 2; ++i) {
    auto r = dp::unprotect(blob);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), dp::kKeyReplaced);
  }
  const std::string fresh = *dp::protect("new-value");
  EXPECT_EQ(*dp::unprotect(fresh), "new-value");
  EXPECT_TRUE(fs::exists(*dp::key_file_path()));
  // A run that found its key file treats a blob of another key as foreign again.
  dp::reset_for_tests();
  EXPECT_EQ(dp::unprotect(blob).error(), dp::kForeign);
  EXPECT_EQ(*dp::unprotect(fresh), "new-value");
}
