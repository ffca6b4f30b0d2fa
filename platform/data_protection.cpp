#include "platform/data_protection.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libsecret/secret.h>
#include <openssl/evp.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/digest.hpp"
#include "core/error_detail.hpp"
#include "core/io.hpp"
#include "core/paths.hpp"
#include "core/secure.hpp"
#include "core/state_file.hpp"
#include "core/text.hpp"

namespace varo::platform::data_protection {
namespace fs = std::filesystem;

namespace {

constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kKeyLen = 32;
constexpr std::size_t kIdLen = 8;
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;
constexpr std::size_t kHeaderLen = 1 + kIdLen;
constexpr const char* kTarget = "data_protection";
// How long the keyring may take to answer (it may be started on demand) before the key file is used.
constexpr auto kSecretServiceWait = std::chrono::seconds(10);

struct Key {
  std::string bytes;  // kKeyLen raw bytes
  std::string id;     // kIdLen bytes naming the key inside blobs
};

Key make_key(std::string bytes) {
  Key k;
  k.id = digest::sha256_hex(bytes).substr(0, kIdLen * 2);
  // The id travels as raw bytes: the first eight bytes of the key's SHA-256.
  std::string raw;
  // Parsed without exceptions: a digest that comes back empty (OpenSSL already cleaned up while the
  // process exits) must not end the process with an uncaught throw.
  for (std::size_t i = 0; i < kIdLen; ++i) {
    unsigned value = 0;
    if (i * 2 + 2 <= k.id.size()) std::from_chars(k.id.data() + i * 2, k.id.data() + i * 2 + 2, value, 16);
    raw += static_cast<char>(value);
  }
  k.id = raw;
  k.bytes = std::move(bytes);
  return k;
}

struct State {
  std::mutex mu;
  bool decided = false;
  KeyHome home = KeyHome::KeyFile;
  std::string error;      // why no key could be had
  std::vector<Key> keys;  // the first seals; all of them open
  bool fresh = false;     // the sealing key was made in this run: none was found
  bool fresh_reported = false;
};

State& state() {
  static State s;
  return s;
}

// ---- the Secret Service (libsecret) ----

const SecretSchema* key_schema() {
  static const SecretSchema schema = {
      "com.varotoolkit.desktop.MasterKey",
      SECRET_SCHEMA_NONE,
      {{"user", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &schema;
}

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
struct GObjectUnref {
  void operator()(GCancellable* c) const { g_object_unref(c); }
};
using CancellablePtr = std::unique_ptr<GCancellable, GObjectUnref>;
struct PasswordFree {
  void operator()(gchar* p) const { secret_password_free(p); }
};
using PasswordPtr = std::unique_ptr<gchar, PasswordFree>;

// Cancels a keyring call that does not answer in time (a service that hangs, a prompt nobody sees).
class Deadline {
 public:
  explicit Deadline(GCancellable* c)
      : thread_([this, c] {
          std::unique_lock lk(mu_);
          if (!cv_.wait_for(lk, kSecretServiceWait, [this] { return done_; })) g_cancellable_cancel(c);
        }) {}
  ~Deadline() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

bool session_bus_known() {
  // Only a bus that is already there: never start one (an autolaunched bus would outlive us).
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return true;
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r) {
    struct stat st {};
    return ::stat((fs::path(r) / "bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  }
  return false;
}

// Whether a Secret Service already runs on the bus. Asked first so that using a secret never
// starts a keyring daemon on demand (on a desktop the keyring runs from login).
bool secret_service_running(std::string& error) {
  GError* raw = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  ErrorPtr err(raw);
  if (!bus) {
    error = err && err->message ? err->message : "无法连接会话总线";
    return false;
  }
  raw = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"),
                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &raw);
  ErrorPtr call_err(raw);
  g_object_unref(bus);
  if (!reply) {
    error = call_err && call_err->message ? call_err->message : "会话总线无应答";
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  if (!owned) error = "会话总线上没有 Secret Service";
  return owned;
}

std::string user_attribute() { return std::to_string(::getuid()); }

// The key kept in the keyring: a value, nothing stored yet, or no keyring answering.
struct Lookup {
  bool answered = false;
  std::optional<std::string> key;
  std::string error;
};

Lookup keyring_lookup() {
  Lookup out;
  if (!session_bus_known()) {
    out.error = "没有会话总线";
    return out;
  }
  if (!secret_service_running(out.error)) return out;
  CancellablePtr cancel(g_cancellable_new());
  GError* raw = nullptr;
  PasswordPtr value;
  {
    Deadline deadline(cancel.get());
    value.reset(
        secret_password_lookup_sync(key_schema(), cancel.get(), &raw, "user", user_attribute().c_str(), nullptr));
  }
  ErrorPtr err(raw);
  if (err) {
    out.error = err->message ? err->message : "未知错误";
    return out;
  }
  out.answered = true;
  if (value) {
    auto decoded = text::base64_decode(value.get());
    if (decoded && decoded->size() == kKeyLen) out.key = std::move(*decoded);
    else out.error = "密钥环中的主密钥格式不对";
  }
  return out;
}

Status keyring_store(const std::string& key) {
  CancellablePtr cancel(g_cancellable_new());
  GError* raw = nullptr;
  const std::string encoded = text::base64_encode(key);
  gboolean ok = FALSE;
  {
    Deadline deadline(cancel.get());
    ok = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, "Varo Vodorez 数据保护主密钥",
                                    encoded.c_str(), cancel.get(), &raw, "user", user_attribute().c_str(), nullptr);
  }
  ErrorPtr err(raw);
  if (!ok || err) return fail(err && err->message ? err->message : "密钥环拒绝保存");
  return {};
}

// ---- the key file ----

Result<std::optional<std::string>> read_key_file(const fs::path& file) {
  // Never waits on what stands under the name (a FIFO would hold every protected read, and the
  // window with them); the owner and the mode are checked on what was opened, so the key is read
  // here and not through the whole-file reader.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT) return std::optional<std::string>();
    struct stat link {};
    if (error == ELOOP && ::lstat(file.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
      return fail(fmt::format("密钥文件不可用（{}）：{}", file.string(),
                              io::refusal(io::ReadError{0, true, true, false, S_IFLNK}, kKeyLen).why));
    return fail(fmt::format("读取密钥文件失败（{}）：{}", file.string(), text::errno_text_with_detail(error)));
  }
  io::UniqueFd holder(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return fail(fmt::format("读取密钥文件失败（{}）：{}", file.string(), text::errno_text_with_detail(errno)));
  if (!S_ISREG(st.st_mode))
    return fail(fmt::format("密钥文件不可用（{}）：{}", file.string(),
                            io::refusal(io::ReadError{0, true, true, false, st.st_mode & S_IFMT}, kKeyLen).why));
  if (st.st_uid != ::getuid()) return fail(fmt::format("密钥文件不属于当前用户：{}", file.string()));
  // Only this user may read it; a looser mode from a copy or a restore is put right.
  if ((st.st_mode & 077) != 0) {
    if (::fchmod(fd, 0600) != 0)
      return fail(fmt::format("无法收紧密钥文件权限（{}）：{}", file.string(), text::errno_text_with_detail(errno)));
    applog::log("warn", kTarget, fmt::format("密钥文件权限过宽，已改为仅本用户可读：{}", file.string()));
  }
  std::string key(kKeyLen + 1, '\0');
  const long n = io::read_up_to(fd, key.data(), key.size());
  if (n != static_cast<long>(kKeyLen)) return fail(fmt::format("密钥文件已损坏：{}", file.string()));
  key.resize(kKeyLen);
  return std::optional<std::string>(std::move(key));
}

Result<std::string> create_key_file(const fs::path& file) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec)
    return fail(
        fmt::format("创建目录失败（{}）：{}", file.parent_path().string(), text::error_code_text_with_detail(ec)));
  const auto bytes = secure::random_bytes(kKeyLen);
  std::string key(bytes.begin(), bytes.end());
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    // Another process of this user made it first: take theirs.
    if (errno == EEXIST) {
      auto existing = VARO_TRY(read_key_file(file));
      if (existing) return *existing;
    }
    return fail(fmt::format("创建密钥文件失败（{}）：{}", file.string(), text::errno_text_with_detail(errno)));
  }
  io::UniqueFd holder(fd);
  if (io::write_all(fd, key.data(), key.size()) != 0 || ::fsync(fd) != 0) {
    const int err = errno;
    ::unlink(file.c_str());
    return fail(fmt::format("写入密钥文件失败（{}）：{}", file.string(), text::errno_text_with_detail(err)));
  }
  return key;
}

// Decides where the key lives and loads it; called once under the state's lock.
void decide(State& s) {
  s.decided = true;
  const auto file = key_file_path();
  Lookup found = keyring_lookup();
  if (found.answered) {
    if (found.key) {
      s.keys.push_back(make_key(*found.key));
      // A key file left from a time without a keyring still opens what it sealed.
      if (file) {
        if (auto old = read_key_file(*file); old && *old && **old != *found.key) s.keys.push_back(make_key(**old));
      }
      s.home = KeyHome::SecretService;
      applog::log("info", kTarget, "数据保护主密钥保存在系统密钥环（Secret Service）中");
      return;
    }
    if (found.error.empty()) {
      // First use with a keyring: take over the key file's key if there is one, else make a key.
      std::optional<std::string> key;
      if (file) {
        auto old = read_key_file(*file);
        if (old && *old) key = **old;
      }
      const bool from_file = key.has_value();
      if (!key) {
        const auto bytes = secure::random_bytes(kKeyLen);
        key = std::string(bytes.begin(), bytes.end());
        s.fresh = true;
      }
      if (auto stored = keyring_store(*key); stored) {
        s.keys.push_back(make_key(*key));
        s.home = KeyHome::SecretService;
        if (from_file && file) {
          std::error_code ec;
          fs::remove(*file, ec);
        }
        applog::log("info", kTarget,
                    from_file ? "数据保护主密钥已从本地密钥文件移入系统密钥环（Secret Service）"
                              : "数据保护主密钥保存在系统密钥环（Secret Service）中");
        return;
      } else {
        found.error = stored.error();
      }
    }
  }
  if (!file) {
    s.error = "找不到应用本地数据目录，无法保存数据保护主密钥";
    applog::log("error", kTarget, s.error);
    return;
  }
  auto existing = read_key_file(*file);
  s.fresh = existing && !*existing;
  Result<std::string> key = existing ? (*existing ? Result<std::string>(**existing) : create_key_file(*file))
                                     : Result<std::string>(fail(existing.error()));
  if (!key) {
    s.error = key.error();
    applog::log("error", kTarget, fmt::format("无法取得数据保护主密钥：{}", s.error));
    return;
  }
  s.keys.push_back(make_key(*key));
  s.home = KeyHome::KeyFile;
  applog::log("info", kTarget,
              fmt::format("系统密钥环不可用（{}），数据保护主密钥保存在本地密钥文件：{}", found.error, file->string()));
}

Result<std::vector<Key>> keys() {
  State& s = state();
  std::lock_guard lk(s.mu);
  if (!s.decided) decide(s);
  if (s.keys.empty()) return fail(fmt::format("无法取得数据保护主密钥：{}", s.error));
  return s.keys;
}

// ---- AES-256-GCM ----

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* u8(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }
const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* u8(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// The answer for a blob under a key we do not hold; the first such blob after a lost key also
// says so in the log, once per run.
std::string_view foreign_text() {
  State& s = state();
  std::lock_guard lk(s.mu);
  if (!s.fresh) return kForeign;
  if (!s.fresh_reported) {
    s.fresh_reported = true;
    applog::log(
        "warn", kTarget,
        s.home == KeyHome::KeyFile
            ? fmt::format("数据保护主密钥文件不见了，已生成新的主密钥（{}）；用原密钥加密的数据无法再解密",
                          key_file_path() ? key_file_path()->string() : std::string("protect.key"))
            : std::string("系统密钥环中的数据保护主密钥不见了，已生成新的主密钥；用原密钥加密的数据无法再解密"));
  }
  return kKeyReplaced;
}

}  // namespace

std::optional<fs::path> key_file_path() {
  auto dir = paths::app_local_dir();
  if (!dir) return std::nullopt;
  return *dir / "protect.key";
}

Result<KeyHome> key_home() {
  VARO_TRY(keys());
  State& s = state();
  std::lock_guard lk(s.mu);
  return s.home;
}

bool looks_protected(std::string_view text) { return text.starts_with(kBlobPrefix); }

Result<std::string> protect(std::string_view bytes) {
  const auto all = VARO_TRY(keys());
  const Key& key = all.front();
  const auto nonce_bytes = secure::random_bytes(kNonceLen);
  std::string blob;
  blob += static_cast<char>(kVersion);
  blob += key.id;
  blob.append(nonce_bytes.begin(), nonce_bytes.end());
  const std::size_t header_and_nonce = blob.size();
  blob.resize(header_and_nonce + bytes.size() + kTagLen);

  CtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  const std::string nonce(nonce_bytes.begin(), nonce_bytes.end());
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, u8(key.bytes), u8(nonce)) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, u8(blob), kHeaderLen) == 1;
  if (ok && !bytes.empty())
    ok =
        EVP_EncryptUpdate(ctx.get(), u8(blob) + header_and_nonce, &len, u8(bytes), static_cast<int>(bytes.size())) == 1;
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), u8(blob) + header_and_nonce + bytes.size(), &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, u8(blob) + header_and_nonce + bytes.size()) == 1;
  if (!ok) return fail("数据加密失败");
  return std::string(kBlobPrefix) + text::base64_encode(blob);
}

Result<std::string> unprotect(std::string_view blob_text) {
  if (!looks_protected(blob_text)) return fail(std::string(kNotABlob));
  auto blob = text::base64_decode(blob_text.substr(kBlobPrefix.size()));
  if (!blob || blob->empty()) return fail(std::string(kDamaged));
  if (static_cast<std::uint8_t>((*blob)[0]) != kVersion)
    return fail(fmt::format("受保护数据的格式版本（{}）不受支持，无法解密。",
                            static_cast<int>(static_cast<std::uint8_t>((*blob)[0]))));
  if (blob->size() < kHeaderLen + kNonceLen + kTagLen) return fail(std::string(kDamaged));
  const auto all = VARO_TRY(keys());
  const std::string id = blob->substr(1, kIdLen);
  const Key* key = nullptr;
  for (const auto& k : all)
    if (k.id == id) key = &k;
  if (!key) return fail(std::string(foreign_text()));

  const std::string nonce = blob->substr(kHeaderLen, kNonceLen);
  const std::size_t body_at = kHeaderLen + kNonceLen;
  const std::size_t body_len = blob->size() - body_at - kTagLen;
  std::string tag = blob->substr(blob->size() - kTagLen);
  std::string out(body_len, '\0');
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, u8(key->bytes), u8(nonce)) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, u8(*blob), kHeaderLen) == 1;
  if (ok && body_len > 0)
    ok = EVP_DecryptUpdate(ctx.get(), u8(out), &len, u8(*blob) + body_at, static_cast<int>(body_len)) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, u8(tag)) == 1 &&
       EVP_DecryptFinal_ex(ctx.get(), u8(out) + body_len, &len) == 1;
  if (!ok) return fail(std::string(kDamaged));
  return out;
}

void reset_for_tests() {
  State& s = state();
  std::lock_guard lk(s.mu);
  s.decided = false;
  s.fresh = false;
  s.fresh_reported = false;
  s.keys.clear();
  s.error.clear();
}

}  // namespace varo::platform::data_protection
