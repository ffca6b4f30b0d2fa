/*
 * Checks how the session file is written, read, refused and removed, using a fresh temporary app
 * folder for each case. A typical test stores a session or plants a file, reads it through
 * session_snapshot and compares both the result and what is left on disk. The store also keeps
 * state in memory, so a test calls restart where the next read has to come from the file. Whether
 * somebody counts as signed in is decided by state_at from a snapshot and a given time, which
 * keeps the expiry checks free of the real clock.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account/session_store.hpp"
#include "account/tests/store_support.hpp"
#include "core/testing/temp_dir.hpp"
#include "platform/data_protection.hpp"

namespace varo::account {
namespace {

namespace fs = std::filesystem;
namespace dp = platform::data_protection;
using test::FreshStore;

constexpr std::int64_t kFuture = 4102444800;  // 2100-01-01

TEST(SessionStore, StoredFileIsCompactOrderedSealedAndPrivate) {
  FreshStore s;
  ASSERT_TRUE(store_session("tok-SECRET-1", 42, kFuture, "Player@Example.com").has_value());
  const std::string text = varo::testing::read_file(s.file());
  EXPECT_EQ(text.find("tok-SECRET-1"), std::string::npos);
  // The ordered type keeps the members as they stand in the file; the default json type would sort
  // them and hide a wrong order.
  auto parsed = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : parsed.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"token", "userId", "expiresAt", "email"}));
  EXPECT_TRUE(dp::looks_protected(parsed["token"].get<std::string>()));
  EXPECT_EQ(text, nlohmann::ordered_json(parsed).dump());  // compact, no trailing newline
  EXPECT_EQ(test::mode_of(s.file()), 0600u);
  EXPECT_EQ(test::mode_of(s.app_dir()), 0700u);
  // A temporary file left beside the session file would show that a write was not finished with
  // its rename or cleanup.
  for (const auto& e : fs::directory_iterator(s.app_dir()))
    EXPECT_EQ(e.path().filename().string().find("account.json.tmp."), std::string::npos) << e.path();

  // A new start reads the sealed token back.
  s.restart();
  auto snap = session_snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(*snap, (StoredSession{"tok-SECRET-1", 42, kFuture, "Player@Example.com"}));
}

TEST(SessionStore, UnusableFilesMeanNobodyIsSignedIn) {
  struct Case {
    const char* name;
    std::string text;
    bool set_aside = true;  // damaged: moved aside and told once; else left as it is
  };
  // Has the prefix of a sealed token but was not sealed by this store, so it cannot be opened
  // here. The file itself is well formed and therefore stays in place.
  const std::string sealed_elsewhere =
      std::string(dp::kBlobPrefix) + "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  // Numbers must be written as integers: 4102444800.0 and 4e9 are refused although their values
  // are whole. The large id is 2 to the power of 63, one more than a signed 64-bit integer holds.
  // A repeated member counts as damage instead of letting one of the two win.
  const Case cases[] = {
      {"truncated", R"({"token":"t","userId":1,"expiresAt":4102444800,"em)"},
      {"duplicate member", R"({"token":"t","userId":1,"userId":2,"expiresAt":4102444800,"email":"a@b.cd"})"},
      {"float expiry", R"({"token":"t","userId":1,"expiresAt":4102444800.0,"email":"a@b.cd"})"},
      {"exponent expiry", R"({"token":"t","userId":1,"expiresAt":4e9,"email":"a@b.cd"})"},
      {"id beyond 64 bits", R"({"token":"t","userId":9223372036854775808,"expiresAt":4102444800,"email":"a@b.cd"})"},
      {"missing email", R"({"token":"t","userId":1,"expiresAt":4102444800})"},
      {"blank token", R"({"token":" ","userId":1,"expiresAt":4102444800,"email":"a@b.cd"})", false},
      {"text after the object", R"({"token":"t","userId":1,"expiresAt":4102444800,"email":"a@b.cd"} x)"},
      {"not an object", R"(["t",1,4102444800,"a@b.cd"])"},
      {"foreign protected blob",
       R"({"token":")" + sealed_elsewhere + R"(","userId":1,"expiresAt":4102444800,"email":"a@b.cd"})", false},
      {"invalid UTF-8", "{\"token\":\"t\xff\",\"userId\":1,\"expiresAt\":4102444800,\"email\":\"a@b.cd\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each row, so that a moved file or a pending notice cannot pass into the next
    // one.
    FreshStore s;
    s.write(c.text);
    // This read is what moves a damaged file aside, so it has to come before the folder is listed
    // and the notice is taken.
    EXPECT_FALSE(session_snapshot());
    // Time 0 lies before each expiry in the table, so an expired session cannot be the reason for
    // the result.
    EXPECT_FALSE(state_at(session_snapshot(), 0).signedIn);
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(s.app_dir()))
      if (e.path().filename().string().starts_with("account.json.corrupt-")) aside.push_back(e.path());
    auto notice = take_damaged_notice();
    if (!c.set_aside) {
      EXPECT_EQ(varo::testing::read_file(s.file()), c.text);
      EXPECT_TRUE(aside.empty());
      EXPECT_FALSE(notice);
      continue;
    }
    EXPECT_FALSE(fs::exists(s.file()));
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(varo::testing::read_file(aside[0]), c.text);  // nothing of it is lost
    ASSERT_TRUE(notice);
    EXPECT_TRUE(notice->starts_with(kSessionUnreadable)) << *notice;
    // The notice gives the new path, so the user can find the file that was moved.
    EXPECT_NE(notice->find(aside[0].string()), std::string::npos) << *notice;
    EXPECT_FALSE(take_damaged_notice());  // said once
  }
}

// Not a file, or far too large to be one: set aside before anything is read, told once.
TEST(SessionStore, AFolderFifoOrHugeFileIsSetAsideUnread) {
  // Opening a FIFO for reading blocks while nobody writes to it, so the file type has to be
  // checked first or this test would hang. The huge file is one byte over the limit.
  for (const char* kind : {"folder", "fifo", "huge"}) {
    SCOPED_TRACE(kind);
    FreshStore s;
    fs::create_directories(s.app_dir());
    const std::string_view k = kind;
    if (k == "folder") {
      // The child makes the folder non-empty, so a plain rmdir could not clear it out of the way.
      fs::create_directories(s.file() / "x");
    } else if (k == "fifo") {
      ASSERT_EQ(::mkfifo(s.file().c_str(), 0600), 0);
    } else {
      s.write(std::string(kMaxSessionFileBytes + 1, ' '));
    }
    EXPECT_FALSE(session_snapshot());
    EXPECT_FALSE(fs::exists(s.file()));
    auto notice = take_damaged_notice();
    ASSERT_TRUE(notice);
    EXPECT_TRUE(notice->starts_with(kSessionUnreadable));
  }
}

TEST(SessionStore, PlainTokenOfAnOlderFileIsReadAndSealedOnTheNextWrite) {
  FreshStore s;
  // Spaces around the object and an unknown member are accepted. The token lacks the prefix of a
  // sealed one and is taken as it stands.
  s.write(R"(  {"token":"plain-tok","userId":7,"expiresAt":4102444800,"email":"a@b.cd","extra":true} )");
  auto snap = session_snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->token, "plain-tok");
  EXPECT_TRUE(state_at(snap, 0).signedIn);
  ASSERT_TRUE(store_session(snap->token, snap->userId, snap->expiresAt, snap->email).has_value());
  EXPECT_EQ(varo::testing::read_file(s.file()).find("plain-tok"), std::string::npos);
}

TEST(SessionStore, TokenThatCannotBeUnsealedAsksForANewSignIn) {
  FreshStore s;
  ASSERT_TRUE(store_session("tok-lost-key", 1, kFuture, "a@b.cd").has_value());
  // The key used for sealing lies in this file. With it gone and the memory dropped by restart,
  // the stored token can no longer be opened.
  fs::remove(s.app_dir() / "protect.key");
  s.restart();
  EXPECT_FALSE(session_snapshot());
  // Tells this state apart from nobody being signed in, although the snapshot is empty in both.
  // Storing a new session ends it.
  EXPECT_TRUE(session_unsealable());
  ASSERT_TRUE(store_session("tok-new", 1, kFuture, "a@b.cd").has_value());
  EXPECT_FALSE(session_unsealable());
}

TEST(SessionStore, StateAtCountsTheExpirySecondAsExpired) {
  StoredSession s{"tok", 5, 1000, "a@b.cd"};
  // The session holds while now is less than the expiry: with an expiry of 1000 it is valid at 999
  // and over at 1000.
  EXPECT_FALSE(state_at(s, 1000).signedIn);
  auto in = state_at(s, 999);
  EXPECT_TRUE(in.signedIn);
  EXPECT_EQ(in.userId, 5);
  EXPECT_EQ(in.email, "a@b.cd");
  EXPECT_EQ(
      to_json(state_at(std::nullopt, 0)).dump(),
      R"({"signedIn":false,"userId":0,"email":"","membershipLevel":"free","membershipExpiresAt":0,"avatar":"","sessionVerified":false})");
  // The expiry of 2000 is still ahead at time 0, so it is the blank token that makes this signed
  // out.
  EXPECT_FALSE(state_at(StoredSession{"\t ", 5, 2000, "a@b.cd"}, 0).signedIn);
}

TEST(SessionStore, EmailMatchIgnoresSpacesAndAsciiCaseOnly) {
  FreshStore s;
  ASSERT_TRUE(store_session("tok", 1, kFuture, "Ärger.Player@Example.com").has_value());
  // Outer spaces, including U+3000 and tab, are removed and ASCII letters compared without case.
  // The Ä has to match exactly.
  EXPECT_TRUE(session_email_matches(" Ärger.player@EXAMPLE.com\u3000\t"));
  EXPECT_FALSE(session_email_matches("ärger.player@example.com"));  // a non-ASCII letter's case counts
  EXPECT_FALSE(session_email_matches("other@example.com"));
}

TEST(SessionStore, RejectedSessionClearsOnlyForItsOwnEmail) {
  struct Case {
    std::uint16_t status;
    const char* email;
    bool answers;
    bool clears;
  };
  // Just 401 and 403 count as a rejected session; for 400 and 500 the function returns nothing and
  // the session stays. In the last row the rejection is reported, but it concerns another address,
  // so the stored session is kept.
  const Case cases[] = {{400, "a@b.cd", false, false},
                        {500, "a@b.cd", false, false},
                        {401, "A@B.cd", true, true},
                        {403, "a@b.cd", true, true},
                        {401, "x@b.cd", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    FreshStore s;
    ASSERT_TRUE(store_session("tok", 1, kFuture, "a@b.cd").has_value());
    auto r = on_auth_rejected(c.status, c.email);
    EXPECT_EQ(r.has_value(), c.answers);
    if (r) {
      EXPECT_EQ(*r, kSessionRejected);
    }
    EXPECT_EQ(!session_snapshot(), c.clears);
    EXPECT_EQ(!fs::exists(s.file()), c.clears);
  }
}

TEST(SessionStore, ClearWithoutAFileSucceedsAndForgetsTheEmail) {
  FreshStore s;
  EXPECT_TRUE(clear_session().has_value());
  ASSERT_TRUE(store_session("tok", 1, 10, "a@b.cd").has_value());  // long expired: still stored
  // The snapshot returns what is stored without looking at the expiry; that is left to state_at.
  EXPECT_TRUE(session_snapshot());
  EXPECT_TRUE(clear_session().has_value());
  EXPECT_FALSE(session_snapshot());
  EXPECT_FALSE(fs::exists(s.file()));
}

TEST(SessionStore, RefusesAnAppFolderThatIsALinkOrSomeoneElses) {
  FreshStore s;
  varo::testing::TempDir elsewhere;
  varo::testing::write_file(elsewhere.path() / "account.json",
                            R"({"token":"planted","userId":1,"expiresAt":4102444800,"email":"a@b.cd"})");
  fs::create_directories(s.dir.path());
  fs::create_directory_symlink(elsewhere.path(), s.app_dir());
  // The linked folder holds a well-formed session with a plain token, so a store that followed the
  // link would return it here.
  EXPECT_FALSE(session_snapshot());
  auto stored = store_session("tok", 1, kFuture, "a@b.cd");
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().starts_with("创建配置目录失败：")) << stored.error();
  // The closing quote in the needle separates the value tok from the member name "token", which
  // the planted file contains anyway.
  EXPECT_EQ(varo::testing::read_file(elsewhere.path() / "account.json").find("tok\""), std::string::npos);
  // Giving a folder to another user needs root, so this part is left out for an ordinary user.
  if (::geteuid() == 0) {
    // Removes the link itself; the folder it points to stays.
    fs::remove(s.app_dir());
    fs::create_directories(s.app_dir());
    ASSERT_EQ(::chown(s.app_dir().c_str(), 12345, 12345), 0);
    s.restart();
    auto other = store_session("tok", 1, kFuture, "a@b.cd");
    ASSERT_FALSE(other);
    EXPECT_NE(other.error().find("属于其他用户"), std::string::npos) << other.error();
  }
}

TEST(SessionStore, PoisonedSlotReadsSignedOutButStoresTheFile) {
  FreshStore s;
  // Makes the in-memory slot unusable. Reads then answer signed out, even right after a successful
  // store, while the file is still written. After restart the session is read from disk again.
  testing::poison_cache();
  EXPECT_FALSE(session_snapshot());
  ASSERT_TRUE(store_session("tok", 1, kFuture, "a@b.cd").has_value());
  EXPECT_FALSE(session_snapshot());
  EXPECT_TRUE(fs::exists(s.file()));
  s.restart();
  EXPECT_TRUE(session_snapshot());
}

}  // namespace
}  // namespace varo::account
