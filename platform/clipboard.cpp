#include "platform/clipboard.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "core/threads.hpp"

namespace varo::clipboard {

namespace {

// How long a caller waits for the UI thread to pick the job up. A UI loop that does not answer
// in this time is as good as a clipboard we cannot open.
constexpr auto kOwnerWait = std::chrono::seconds(5);

struct Handoff {
  enum class Phase { Pending, Running, Done, Abandoned };
  std::mutex mu;
  std::condition_variable cv;
  Phase phase = Phase::Pending;
  bool reached = true;
  std::function<void()> job;
};

class GtkBackend final : public Backend {
 public:
  bool run_on_owner(const std::function<void()>& job) override {
    auto h = std::make_shared<Handoff>();
    h->job = job;
    // Always posted, never run here: only the thread that iterates the default context (the
    // UI thread) may touch the toolkit.
    GSource* src = g_idle_source_new();
    g_source_set_priority(src, G_PRIORITY_DEFAULT);
    g_source_set_callback(src, &GtkBackend::on_idle, new std::shared_ptr<Handoff>(h),
                          [](gpointer p) { delete static_cast<std::shared_ptr<Handoff>*>(p); });
    g_source_attach(src, nullptr);
    g_source_unref(src);

    std::unique_lock lock(h->mu);
    if (!h->cv.wait_for(lock, kOwnerWait, [&] { return h->phase != Handoff::Phase::Pending; })) {
      h->phase = Handoff::Phase::Abandoned;
      return false;
    }
    h->cv.wait(lock, [&] { return h->phase == Handoff::Phase::Done; });
    return h->reached;
  }

  bool put_text(const std::string& utf8) override {
    GtkClipboard* cb = clipboard();
    if (!cb) return false;
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, 0);
    gint n = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &n);
    gtk_target_list_unref(list);
    auto* data = new std::string(utf8);
    const gboolean ok = gtk_clipboard_set_with_data(
        cb, targets, static_cast<guint>(n),
        [](GtkClipboard*, GtkSelectionData* sel, guint, gpointer p) {
          const auto* s = static_cast<const std::string*>(p);
          gtk_selection_data_set_text(sel, s->data(), static_cast<gint>(s->size()));
        },
        [](GtkClipboard*, gpointer p) { delete static_cast<std::string*>(p); }, data);
    gtk_target_table_free(targets, n);
    if (!ok) {
      delete data;
      return false;
    }
    // Lets a clipboard manager keep the text after the program ends.
    gtk_clipboard_set_can_store(cb, nullptr, 0);
    return true;
  }

  std::optional<std::string> get_text() override {
    GtkClipboard* cb = clipboard();
    if (!cb) return std::nullopt;
    gchar* text = gtk_clipboard_wait_for_text(cb);
    if (!text) return std::nullopt;
    std::string out(text);
    g_free(text);
    return out;
  }

 private:
  static GtkClipboard* clipboard() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return nullptr;
    return gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  }

  static gboolean on_idle(gpointer p) {
    auto& h = *static_cast<std::shared_ptr<Handoff>*>(p);
    {
      std::lock_guard lock(h->mu);
      if (h->phase == Handoff::Phase::Abandoned) return G_SOURCE_REMOVE;
      h->phase = Handoff::Phase::Running;
    }
    // Without a display the toolkit was never set up on this loop.
    bool reached = gdk_display_get_default() != nullptr;
    if (reached) h->job();
    {
      std::lock_guard lock(h->mu);
      h->reached = reached;
      h->phase = Handoff::Phase::Done;
    }
    h->cv.notify_all();
    return G_SOURCE_REMOVE;
  }
};

std::mutex g_backend_mu;
std::shared_ptr<Backend> g_backend;

}  // namespace

std::shared_ptr<Backend> gtk_backend() { return std::make_shared<GtkBackend>(); }

bool start_owner_loop() {
  std::promise<bool> ready;
  auto started = ready.get_future();
  auto t = threads::spawn("clipboard-ui", [&ready] {
    const bool ok = gtk_init_check(nullptr, nullptr);
    ready.set_value(ok);
    if (ok) gtk_main();
  });
  if (!t) return false;
  t->detach();
  return started.get();
}

std::shared_ptr<Backend> backend() {
  std::lock_guard lock(g_backend_mu);
  if (!g_backend) g_backend = gtk_backend();
  return g_backend;
}

void set_backend(std::shared_ptr<Backend> b) {
  std::lock_guard lock(g_backend_mu);
  g_backend = std::move(b);
}

Status write_text(Backend& b, const std::string& text) {
  if (text.empty()) return fail(std::string(kEmpty));

  bool accepted = false;
  if (!b.run_on_owner([&] { accepted = b.put_text(text); })) return fail(std::string(kBusy));
  if (!accepted) return fail(std::string(kWriteFailed));

  // The write has happened; from here on only its check can fail.
  std::optional<std::string> back;
  if (!b.run_on_owner([&] { back = b.get_text(); })) return fail(std::string(kBusy));
  if (!back) return fail(std::string(kNoText));
  if (*back != text) return fail(std::string(kMismatch));
  return {};
}

Status write_text(const std::string& text) {
  auto b = backend();
  return write_text(*b, text);
}

}  // namespace varo::clipboard
