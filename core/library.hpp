#pragma once
// A system library the program loads when a feature first needs it, not at exec: each library
// linked into the program is loaded and relocated at every start before the window can open, and
// every one in the global scope lengthens every later symbol lookup.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"

namespace varo::library {

class Library {
 public:
  // Opens `soname` locally: its own libraries stay out of the program's global scope, so they
  // neither lengthen later lookups nor answer one meant for another library. The library stays
  // loaded for the program's life (its functions are kept in tables), so the handle is never
  // closed. The error says in Chinese which component (`what`) could not be loaded, with the
  // loader's words as its detail.
  [[nodiscard]] static Result<Library> open(const char* soname, std::string_view what);
  // One of the program's own modules, `file` beside its executable, opened the same way.
  [[nodiscard]] static Result<Library> open_beside_program(const char* file, std::string_view what);

  // A function of the library by name; null where the library lacks it.
  template <class Fn>
  Fn* function(const char* name) const {
    return reinterpret_cast<Fn*>(symbol(name));
  }

  // Binds `fn` to the library's function `name`; a function the library lacks leaves it null and
  // fails complete().
  template <class Fn>
  void bind(Fn*& fn, const char* name) {
    fn = reinterpret_cast<Fn*>(symbol(name));
    if (!fn) missing_ = missing_.empty() ? std::string(name) : missing_ + ", " + name;
  }
  [[nodiscard]] Status complete() const;

 private:
  Library(void* handle, std::string name, std::string_view what)
      : handle_(handle), soname_(std::move(name)), what_(what) {}
  static Result<Library> open_path(std::string path, std::string_view what);
  void* symbol(const char* name) const;
  void* handle_;
  std::string soname_, what_, missing_;
};

// A function already loaded into the scope of the program or module that links this helper: a
// module opened locally finds the libraries it brought, which a lookup from the program would not.
// Null where none is loaded.
void* function_in_linking_object(const char* name);
template <class Fn>
Fn* loaded_function(const char* name) {
  return reinterpret_cast<Fn*>(function_in_linking_object(name));
}

// What `open` makes of a library (the table of its functions, a module's entry), made when the
// first caller needs it and kept for the program's life. A failure is kept too: a missing library
// is looked for once, and every later caller gets the same words.
template <class Table>
class OnFirstUse {
 public:
  using Open = Result<Table> (*)();
  constexpr explicit OnFirstUse(Open open) noexcept : open_(open) {}
  OnFirstUse(const OnFirstUse&) = delete;
  OnFirstUse& operator=(const OnFirstUse&) = delete;

  [[nodiscard]] Result<const Table*> get() {
    const Result<Table>& r = loaded();
    if (!r) return fail(r.error());
    return &*r;
  }
  // Only where the table is known to have loaded: something made with it exists.
  const Table& operator*() { return *loaded(); }
  const Table* operator->() { return &*loaded(); }

 private:
  const Result<Table>& loaded() {
    std::call_once(once_, [this] { result_.emplace(open_()); });
    return *result_;
  }
  Open open_;
  std::once_flag once_;
  std::optional<Result<Table>> result_;
};

}  // namespace varo::library
