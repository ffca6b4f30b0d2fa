#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/error_detail.hpp"
#include "core/library.hpp"

using namespace varo;

namespace {

struct Maths {
  double (*cos)(double) = nullptr;
  double (*sqrt)(double) = nullptr;
};

std::atomic<int> g_opens{0};

Result<Maths> open_maths() {
  ++g_opens;
  Maths m;
  auto lib = VARO_TRY(library::Library::open("libm.so.6", "数学库"));
  lib.bind(m.cos, "cos");
  lib.bind(m.sqrt, "sqrt");
  VARO_TRY(lib.complete());
  return m;
}

std::atomic<int> g_failed_opens{0};

Result<Maths> open_missing() {
  ++g_failed_opens;
  Maths m;
  auto lib = VARO_TRY(library::Library::open("libvaro-no-such-library.so.9", "测试组件"));
  lib.bind(m.cos, "cos");
  VARO_TRY(lib.complete());
  return m;
}

}  // namespace

// What each failure says: the component's Chinese name and the file first, the loader's own
// words only behind the detail mark; a library that lacks a function names it there.
TEST(Library, FailuresSayWhichComponentAndKeepTheLoaderBehindTheDetail) {
  struct Case {
    const char* soname;
    std::vector<const char*> functions;
    const char* sentence;
    const char* detail_has;
  };
  const Case cases[] = {
      {"libvaro-no-such-library.so.9",
       {"cos"},
       "测试组件 libvaro-no-such-library.so.9 无法加载",
       "libvaro-no-such-library.so.9"},
      {"libm.so.6",
       {"cos", "varo_no_such_function", "varo_nor_this"},
       "测试组件 libm.so.6 缺少所需函数（版本不符）",
       "varo_no_such_function, varo_nor_this"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.soname);
    const Status st = [&]() -> Status {
      auto lib = VARO_TRY(library::Library::open(c.soname, "测试组件"));
      double (*fn)(double) = nullptr;
      for (const char* name : c.functions) lib.bind(fn, name);
      return lib.complete();
    }();
    ASSERT_FALSE(st);
    EXPECT_EQ(text::without_detail(st.error()), c.sentence);
    const auto mark = st.error().find(text::kDetailMark);
    ASSERT_NE(mark, std::string::npos);
    EXPECT_NE(st.error().find(c.detail_has, mark), std::string::npos) << st.error();
  }
}

// Many first callers at once open the library once and share one table; its functions work.
TEST(Library, OnFirstUseOpensOnceForEveryCaller) {
  static constinit library::OnFirstUse<Maths> maths{open_maths};
  std::vector<const Maths*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] {
      const auto m = maths.get();
      if (m) seen[i] = *m;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(g_opens.load(), 1);
  for (const Maths* m : seen) EXPECT_EQ(m, seen.front());
  ASSERT_NE(seen.front(), nullptr);
  EXPECT_DOUBLE_EQ(maths->cos(0.0), 1.0);
  EXPECT_DOUBLE_EQ((*maths).sqrt(9.0), 3.0);
}

// A library that is not there is looked for once: every later caller gets the first words.
TEST(Library, OnFirstUseKeepsAFailure) {
  static constinit library::OnFirstUse<Maths> missing{open_missing};
  const auto first = missing.get();
  const auto second = missing.get();
  ASSERT_FALSE(first);
  ASSERT_FALSE(second);
  EXPECT_EQ(first.error(), second.error());
  EXPECT_EQ(g_failed_opens.load(), 1);
}

TEST(Library, LoadedFunctionFindsWhatIsLoadedAndNothingElse) {
  const auto abs_fn = library::loaded_function<int(int)>("abs");
  ASSERT_NE(abs_fn, nullptr);
  EXPECT_EQ(abs_fn(-3), 3);
  EXPECT_EQ(library::loaded_function<void()>("varo_no_such_function"), nullptr);
}
