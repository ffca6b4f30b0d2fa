/*
 * Runs the program's windows, web views and dialogs on one GTK main loop. run() notes the loop's
 * thread, opens the configured windows, calls the setup hook and enters gtk_main; request_exit
 * ends it. Window operations such as show or emit_to hand their work to that thread through
 * on_loop or post. Each window is a heap-allocated Win, found by label in a shared map; GTK
 * signals carry a pointer to it, and its destroy signal removes and deletes it. Page calls come in
 * through on_script_message and go to the bridge handler, while events go out as scripts run in
 * the page.
 */
#include "app/shell/gtk_shell.hpp"

#include <fontconfig/fontconfig.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>

#include <fmt/format.h>

#include "app/shell/bridge_page.hpp"
#include "app/shell/gtk_shell_state.hpp"
#include "app/shell/startup_timing.hpp"
#include "core/applog.hpp"
#include "core/ignore.hpp"
#include "core/library.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/shutdown.hpp"
#include "platform/x11/shapes.hpp"
#include "platform/x11/windows.hpp"

namespace varo::app {

namespace fs = std::filesystem;
using gtk::no_window;
using shell::json;

namespace {
// run() appends a page name to this and add_bridge appends a star to form its allow pattern. Both
// must start alike, or a configured window's page would load without the bridge script.
std::string scheme_uri_prefix() { return std::string(shell::kAppOrigin) + "/"; }
}  // namespace

// The shell's state is the one its parts share.
struct GtkShell::Impl : gtk::ShellState {
  using ShellState::ShellState;
};

// Runs a heap-allocated function once and does not free it. free_posted does that as the source's
// destroy notify, so the two must be registered together.
gboolean gtk::run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}
void gtk::free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// ---- signal handlers -------------------------------------------------------------------------

namespace {

// The handler gets ev by reference and may set prevent_close, which is read back afterwards. TRUE
// stops GTK here and the window stays; FALSE lets GTK destroy it, which leads to on_destroy.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Win*>(data);
  shell::WindowEvent ev{shell::WindowEventKind::CloseRequested};
  if (w->impl->on_window) w->impl->on_window(w->label, ev);
  return ev.prevent_close ? TRUE : FALSE;
}

// Turns GTK's configure events into Resized or Moved. GTK counts in logical units and the size
// reported is in physical pixels: 800 × 600 at scale 2 is told as 1600 × 1200.
gboolean on_configure(GtkWidget* widget, GdkEventConfigure* e, gpointer data) {
  auto* w = static_cast<Win*>(data);
  double sc = gtk_widget_get_scale_factor(widget);
  int width = 0, height = 0;
  gtk_window_get_size(w->window, &width, &height);
  shell::Size size{static_cast<std::uint32_t>(std::lround(width * sc)),
                   static_cast<std::uint32_t>(std::lround(height * sc))};
  shell::WindowEvent ev;
  // One event gives one report. If size and position change together, Resized wins and the new
  // position is stored below without a Moved of its own. An event that changes neither, which GTK
  // also sends, ends without a report.
  if (!(size == w->last_size)) {
    w->last_size = size;
    ev.kind = shell::WindowEventKind::Resized;
    ev.size = size;
  } else if (e->x != w->last_x || e->y != w->last_y) {
    ev.kind = shell::WindowEventKind::Moved;
  } else {
    return FALSE;
  }
  w->last_x = e->x;
  w->last_y = e->y;
  if (w->impl->on_window) w->impl->on_window(w->label, ev);
  return FALSE;
}

// A reparenting window manager lays the window into a frame of its own as it maps it, and the
// frame takes the clicks unless it has no input shape either. By the window's own map the frame is
// there: setting it then leaves no stretch in which the frame catches a click.
void pass_frame(Win* w) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window));
  // Only an X11 window has the id needed below. A window that is not realized yet, or one of
  // another GDK backend, leaves here.
  if (!gw || !G_TYPE_CHECK_INSTANCE_TYPE(gw, gdk_x11_window_get_type())) return;
  platform::x11::Connection* x = w->impl->display();
  if (!x) return;
  const auto xid = static_cast<std::uint32_t>(gdk_x11_window_get_xid(gw));
  const std::uint32_t frame = platform::x11::top_level_of(*x, xid);
  // A frame id equal to the window's own means that no other window lies around it, so there is
  // nothing more to set.
  if (frame != 0 && frame != xid)
    ignore_failure(platform::x11::set_input_passthrough(*x, frame, w->passthrough), "window",
                   "the window itself passes clicks through already; its frame is a second try");
}
// set_cursor_passthrough may have run while the window was hidden and had no frame yet, so the
// frame step is repeated whenever the window is mapped.
gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Win*>(data);
  if (w->passthrough) pass_frame(w);
  return FALSE;
}
// Keeps the latest state flags. is_minimized reads the iconified bit from this copy, so its answer
// is as fresh as the last event delivered.
gboolean on_state(GtkWidget*, GdkEventWindowState* e, gpointer data) {
  static_cast<Win*>(data)->state = e->new_window_state;
  return FALSE;
}

// Connected to both focus-in and focus-out; the event's in field tells which of the two it is.
gboolean on_focus(GtkWidget*, GdkEventFocus* e, gpointer data) {
  auto* w = static_cast<Win*>(data);
  shell::WindowEvent ev{shell::WindowEventKind::Focused};
  ev.focused = e->in != 0;
  if (w->impl->on_window) w->impl->on_window(w->label, ev);
  return FALSE;
}

// Ends the life of a Win. The map entry goes first, so the window handler no longer finds the
// label when it is told. The handler still reads w->label, so the delete must stay last.
void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Win*>(data);
  auto* impl = w->impl;
  auto it = impl->windows.find(w->label);
  // The entry is erased only while it still points to this Win; a different window stored under
  // the same label keeps its place.
  if (it != impl->windows.end() && it->second == w) impl->windows.erase(it);
  shell::WindowEvent ev{shell::WindowEventKind::Destroyed};
  if (impl->on_window) impl->on_window(w->label, ev);
  delete w;
}

// A failure that the web view answers with its own error page (cancelled or superseded loads are
// not failures a person sees).
bool shows_error_page(GError* error) {
  return !g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) &&
         !g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) &&
         !g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD);
}

// Returning FALSE leaves the failure to WebKit, which then shows its own error page under the
// failed address. The two fields set here let on_load_changed tell that page's events from those
// of a real load.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  auto* w = static_cast<Win*>(data);
  if (shows_error_page(error)) {
    w->failed = true;
    w->error_uri = uri ? uri : "";
  }
  return FALSE;
}

// Reports each load to the window's owner as one Started and one Finished, also when it fails. For
// a failed load of A the owner sees Started with A and Finished with kErrorPageUrl; the start and
// finish of the error page, which carries the address A as well, are swallowed.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Win*>(data);
  const char* raw = webkit_web_view_get_uri(view);
  std::string uri = raw ? raw : "";
  if (w->label == ui::kMainLabel) {
    if (event == WEBKIT_LOAD_COMMITTED) startup_timing::mark("主页面已提交");
    // This runs at each finished load of the main page, reloads included, so the call for the tray
    // has to bear being repeated.
    if (event == WEBKIT_LOAD_FINISHED) {
      startup_timing::report("主页面加载完成");
      gtk::tray_after_first_paint(w->impl);
    }
  }
  if (event == WEBKIT_LOAD_STARTED) {
    if (w->error_uri && !w->failed && uri == *w->error_uri) return;  // the error page itself
    // A start that is not the error page's means that the window has moved on. The old failure is
    // forgotten, or it would swallow the finish of this load.
    w->error_uri.reset();
    if (w->on_page_load) w->on_page_load(uri, shell::PageLoad::Started);
  } else if (event == WEBKIT_LOAD_FINISHED) {
    // This finish belongs to the load that failed. failed is cleared but error_uri stays, because
    // it is what recognizes the error page that starts next.
    if (w->failed) {
      w->failed = false;
      if (w->on_page_load) w->on_page_load(std::string(shell::kErrorPageUrl), shell::PageLoad::Finished);
      return;
    }
    // With failed already cleared, a remaining error_uri means that the error page itself has
    // finished. Clearing it makes the next load count as an ordinary one.
    if (w->error_uri) {
      w->error_uri.reset();
      return;
    }
    if (w->on_page_load) w->on_page_load(uri, shell::PageLoad::Finished);
  }
}

// Hands an address to the desktop's opener. An address that the allow check turns down is dropped
// silently, and so is a failure to start the program. The address is an argument of its own and
// needs no shell quoting; the process is detached, so the loop never waits for it.
void open_externally(const std::string& url) {
  if (!ui::opener_url_allowed(url)) return;
  process::Spec spec;
  spec.program = "xdg-open";
  spec.args = {url};
  spec.pipe_stdin = spec.pipe_stdout = spec.pipe_stderr = false;
  if (auto c = process::spawn(spec)) c->detach();
}

// Pages of the program stay in their window; links to the outside go to the system's browser.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* w = static_cast<Win*>(data);
  // Other decisions, such as those about a response, get FALSE and so WebKit's default treatment.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(req);
  // A link that asks for a new window never gets one here, even for a page of the program: its
  // address goes to the opener and the request ends. TRUE tells WebKit that the decision has been
  // made.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    open_externally(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Only bridged windows are kept to the program's own pages and about:blank. An outside address
  // opens in the browser only after a user's gesture; a script that navigates by itself has its
  // request dropped. Windows without the bridge may go anywhere.
  if (w->bridge && !shell::is_app_origin(uri) && uri != "about:blank") {
    if (webkit_navigation_action_is_user_gesture(action)) open_externally(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// A missing property comes back as undefined, which is not a string, so missing and wrongly typed
// values both give an empty text. The value and its text belong to the caller, hence the unref and
// the g_free.
std::string string_property(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::string out;
  if (jsc_value_is_string(v)) {
    char* raw = jsc_value_to_string(v);
    out = raw ? raw : "";
    g_free(raw);
  }
  g_object_unref(v);
  return out;
}

// A refused call is told in the log, a window's first few only: a frame that keeps calling must
// not fill the log.
void log_refused_call(Win& w, const BridgeFrame& frame, const std::string& name) {
  // The count stops at 20, and the twentieth line adds that later refusals are not logged. Origin
  // and command name come from the page, so they are cut to 200 and 100 bytes to keep a line
  // short.
  constexpr int kLogged = 20;
  if (w.refused_calls >= kLogged) return;
  ++w.refused_calls;
  std::string origin = frame.origin.empty() ? "(无)" : frame.origin.substr(0, 200);
  applog::log("warn", "bridge",
              fmt::format("已拒绝窗口 {} 中{}（来源 {}）的命令调用：{}{}", w.label, frame.top ? "页面" : "子框架",
                          origin, name.empty() ? "(无)" : name.substr(0, 100),
                          w.refused_calls == kLogged ? "；此窗口之后的拒绝不再记录" : ""));
}

// Receives the frame record that the relay posts, checks it and passes the call to the bridge
// handler. Returning TRUE tells WebKit that an answer will be given through reply, now or later,
// so each path has to end in respond.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<Win*>(data);
  auto* impl = w->impl;
  // The view's own address, taken from WebKit and not from the message; it is checked in addition
  // to what the relay says of its frame.
  const char* uri = webkit_web_view_get_uri(w->view);
  std::string page = uri ? uri : "";
  JSCContext* jsctx = jsc_value_get_context(value);
  // Both references keep their objects alive until the answer, which may come long after this
  // function has returned. finish gives them back, so a call that is never answered holds them.
  webkit_script_message_reply_ref(reply);
  g_object_ref(jsctx);
  // Settles the page's promise exactly once, on the loop thread.
  auto settle = std::make_shared<std::atomic<bool>>(false);
  // May be copied and called from any thread. The first call wins the exchange and later ones do
  // nothing, which matters because a second finish would release the references again.
  auto respond = [impl, reply, jsctx, settle](std::string text) {
    if (settle->exchange(true)) return;
    auto finish = [reply, jsctx, text = std::move(text)] {
      JSCValue* v = jsc_value_new_string(jsctx, text.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(jsctx);
    };
    // The script value must be made on the loop thread, so an answer from a worker is posted
    // there.
    if (std::this_thread::get_id() == impl->loop_thread) finish();
    else impl->post(std::move(finish));
  };
  BridgeFrame frame;
  std::string body;
  // A message that is not an object leaves the frame empty with top false, and the check below
  // then refuses it.
  if (jsc_value_is_object(value)) {
    frame.origin = string_property(value, "origin");
    frame.url = string_property(value, "url");
    body = string_property(value, "body");
    JSCValue* top = jsc_value_object_get_property(value, "top");
    // Only a real boolean true counts; a text or a number in its place leaves top false.
    frame.top = jsc_value_is_boolean(top) && jsc_value_to_boolean(top);
    g_object_unref(top);
  }
  // All four conditions must hold: a label that has the bridge, a view on a program page, a frame
  // that may call, and a handler to take the call. A refusal is answered like any failure, so the
  // page's promise rejects and does not hang.
  if (!shell::window_has_bridge(w->label) || !shell::is_app_origin(page) || !frame_may_call(frame) || !impl->bridge) {
    // The body is parsed only to name the command in the log and the answer. With exceptions
    // turned off, broken JSON gives a discarded value that is no object, and the name stays empty.
    json parsed = json::parse(body, nullptr, false);
    std::string name = parsed.is_object() && parsed.contains("cmd") && parsed["cmd"].is_string()
                           ? parsed["cmd"].get<std::string>()
                           : "";
    log_refused_call(*w, frame, name);
    respond(bridge_reply_text(fail(ui::not_allowed_by_acl(name))));
    return TRUE;
  }
  shell::BridgeMessage msg{w->label, frame.url, std::move(body), respond};
  impl->bridge(std::move(msg));
  return TRUE;
}

// Serves a request for one of the registered schemes. The handler may answer at once or later and
// from any thread; respond follows the same pattern as in on_script_message.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  std::string scheme = webkit_uri_scheme_request_get_scheme(request);
  auto it = impl->schemes.find(scheme);
  shell::SchemeRequest req;
  req.uri = webkit_uri_scheme_request_get_uri(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method ? method : "GET";
  // The window is found by comparing views, so a request with no view, or from a view that is not
  // in the map, goes on without a label being set.
  if (WebKitWebView* v = webkit_uri_scheme_request_get_web_view(request))
    for (auto& [label, w] : impl->windows)
      if (w->view == v) req.window_label = label;
  // Holds the request until finish has answered it, since the handler may return before it has a
  // response.
  g_object_ref(request);
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto respond = [impl, request, done](shell::SchemeResponse r) {
    if (done->exchange(true)) return;
    auto finish = [request, r = std::move(r)] {
      // g_bytes_new copies the body, so the stream does not depend on r, which goes away with the
      // closure.
      GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
      GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
      WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
      webkit_uri_scheme_response_set_status(resp, static_cast<guint>(r.status), nullptr);
      webkit_uri_scheme_response_set_content_type(resp, r.mime.c_str());
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      for (auto& [k, v] : r.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
      // The response takes ownership of the headers, which is why they are not released below as
      // the other objects are.
      webkit_uri_scheme_response_set_http_headers(resp, headers);
      webkit_uri_scheme_request_finish_with_response(request, resp);
      g_object_unref(resp);
      g_object_unref(stream);
      g_bytes_unref(bytes);
      g_object_unref(request);
    };
    if (std::this_thread::get_id() == impl->loop_thread) finish();
    else impl->post(std::move(finish));
  };
  // A scheme without a handler is answered too; a request left open would keep the page waiting.
  if (it == impl->schemes.end()) return respond(shell::SchemeResponse{404, "text/plain", "not found", {}});
  it->second(req, respond);
}

// The UI names the fonts of its home desktop first ('Segoe UI', 'Microsoft YaHei', see
// ui/web/src/styles/main.css). Here neither exists: the web view rejects both, falls to the
// desktop's sans font, which has no Chinese, and then searches every installed font for each
// new style of Chinese text, on the page's first layout. Binding the two names to this desktop's
// own sans and Chinese sans (as fontconfig resolves them) gives every character a font the page
// names, found at once; the faces shown are those the fallback arrived at.
std::optional<std::string> desktop_family(const char* pattern_text) {
  // fontconfig expects the pattern to go through the configuration's substitutions and then the
  // defaults before it is matched; without them a generic name such as sans-serif would not be led
  // to the desktop's choice.
  std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)> pattern(
      FcNameParse(reinterpret_cast<const FcChar8*>(pattern_text)), &FcPatternDestroy);
  if (!pattern) return std::nullopt;
  FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern);
  FcDefaultSubstitute(pattern.get());
  FcResult result = FcResultNoMatch;
  std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)> match(FcFontMatch(nullptr, pattern.get(), &result),
                                                                &FcPatternDestroy);
  FcChar8* family = nullptr;
  // family points into the match, which is freed on return, so the name is copied into a string of
  // its own.
  if (!match || FcPatternGetString(match.get(), FC_FAMILY, 0, &family) != FcResultMatch || !family) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(family));
}

// Quotes a text for CSS. A backslash, single quote or line break becomes its hex code and a space;
// the space ends the escape, so that a following hex digit is not read as part of it. For example
// A'B becomes 'A\27 B'.
std::string css_string(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'' || c == '\n') out += fmt::format("\\{:x} ", static_cast<unsigned char>(c));
    else out += c;
  }
  return out + "'";
}

// The font faces of the UI's font names, once per run; empty when fontconfig knows no font.
const std::string& ui_font_sheet() {
  // Two names in two styles give up to four rules; a name for which no family is found is left
  // out. The weight range 1 to 1000 makes each rule answer for whatever weight the page asks. The
  // result is kept, so a font change shows only after a restart.
  static const std::string sheet = [] {
    std::string css;
    const std::pair<const char*, const char*> names[] = {{"Segoe UI", "sans-serif"},
                                                         {"Microsoft YaHei", "sans-serif:lang=zh-cn"}};
    for (const auto& [ui_name, pattern] : names) {
      const auto family = desktop_family(pattern);
      if (!family) continue;
      for (const char* style : {"normal", "italic"})
        css += fmt::format("@font-face{{font-family:{};font-style:{};font-weight:1 1000;src:local({})}}",
                           css_string(ui_name), style, css_string(*family));
    }
    return css;
  }();
  return sheet;
}

GdkPixbuf* make_icon() {
  // A rounded teal tile with a light ring: the program's mark at 64×64.
  const int n = 64;
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, n, n);
  int stride = gdk_pixbuf_get_rowstride(pb);
  guchar* px = gdk_pixbuf_get_pixels(pb);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      guchar* p = px + y * stride + x * 4;
      // Measured from the tile's middle to the pixel's centre: x = 31 gives -0.5 and x = 32 gives
      // 0.5, so both halves match. The opaque part runs from 2 to 61 each way, which leaves a
      // clear border of two pixels.
      double dx = x - n / 2.0 + 0.5, dy = y - n / 2.0 + 0.5, r = std::sqrt(dx * dx + dy * dy);
      bool inside = std::abs(dx) < 30 && std::abs(dy) < 30;
      bool ring = r > 14 && r < 20;
      p[0] = ring ? 240 : 16;
      p[1] = ring ? 250 : 150;
      p[2] = ring ? 255 : 160;
      p[3] = inside ? 255 : 0;
    }
  return pb;
}

// The bridge's scripts and the page's fonts for a window that talks to the program; its calls
// arrive at on_script_message.
void add_bridge(WebKitUserContentManager* ucm, Win* w, const std::string& label) {
  // The page script and the fonts go only to top frames whose address begins with the program's
  // prefix. The script has to be there at document start, because the page's own scripts expect
  // window.__VARO__ when they run.
  std::string allow_pattern = scheme_uri_prefix() + "*";
  const gchar* allow[] = {allow_pattern.c_str(), nullptr};
  std::string script = bridge_script(label);
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);
  if (!ui_font_sheet().empty()) {
    WebKitUserStyleSheet* fonts = webkit_user_style_sheet_new(
        ui_font_sheet().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_STYLE_LEVEL_USER, allow, nullptr);
    webkit_user_content_manager_add_style_sheet(ucm, fonts);
    webkit_user_style_sheet_unref(fonts);
  }
  // The handler is out of the page's reach, in a world of its own, where the relay sees
  // which frame calls; WebKit tells the handler nothing of the frame.
  std::string relay = bridge_relay_script();
  // The relay has no allow list and goes into all frames. A call from a foreign frame therefore
  // reaches on_script_message as well, where it is refused and logged.
  WebKitUserScript* rs =
      webkit_user_script_new_for_world(relay.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, rs);
  webkit_user_script_unref(rs);
  // The handler's name must match messageHandlers.varo in the relay and the detail of the signal
  // connected below; the world must be the one the relay runs in.
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "varo", kBridgeWorld);
  g_signal_connect(ucm, "script-message-with-reply-received::varo", G_CALLBACK(on_script_message), w);
}

void set_up_view(Win* w, const shell::WindowSpec& spec) {
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Our pages are plain documents: painted in software they start sooner and hold far less
  // (no GL stack in the web process). The composited path also leaves the area a popup such
  // as a tooltip covered unpainted once the page has switched views, until the next change.
  // A see-through page is the exception. Painted in software, each update is laid over what
  // the view held before (WebKit draws the update's bitmap blended, not copied), so a pixel
  // that turns transparent keeps its old colour: the previous crosshair stayed on screen
  // beside the new one. The composited path draws every frame whole onto a cleared surface.
  webkit_settings_set_hardware_acceleration_policy(settings, spec.transparent
                                                                 ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                                                 : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (spec.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    // The view's default background is opaque white and would fill the see-through parts of the
    // page.
    webkit_web_view_set_background_color(w->view, &clear);
  }
}

void make_window(Win* w, const shell::WindowSpec& spec) {
  w->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  if (spec.transparent) {
    // Only a compositing manager blends an ARGB window with what lies below; without one its
    // see-through pixels show black, so the window keeps the plain visual and is cut to shape.
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(w->window));
    GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
    // The visual must be set before the window is realized, as it cannot change afterwards.
    // shape_to_painted later compares with this same visual to find out whether the window has to
    // be cut.
    if (rgba && gdk_screen_is_composited(screen)) gtk_widget_set_visual(GTK_WIDGET(w->window), rgba);
    // Keeps GTK from drawing the theme's background beneath the page.
    gtk_widget_set_app_paintable(GTK_WIDGET(w->window), TRUE);
  }
  gtk_window_set_title(w->window, spec.title.c_str());
  gtk_window_set_default_size(w->window, static_cast<gint>(spec.width), static_cast<gint>(spec.height));
  gtk_window_set_decorated(w->window, spec.decorations);
  gtk_window_set_resizable(w->window, spec.resizable);
  gtk_window_set_keep_above(w->window, spec.always_on_top);
  gtk_window_set_skip_taskbar_hint(w->window, spec.skip_taskbar);
  gtk_window_set_skip_pager_hint(w->window, spec.skip_pager);
  gtk_window_set_accept_focus(w->window, spec.accept_focus);
  gtk_window_set_focus_on_map(w->window, spec.focused);
  gtk_window_set_deletable(w->window, spec.closable);
  // One minimum is enough to set the hint; the other side is then given as 0, which sets no limit
  // there.
  if (spec.min_width || spec.min_height) {
    GdkGeometry g{};
    g.min_width = static_cast<gint>(spec.min_width);
    g.min_height = static_cast<gint>(spec.min_height);
    gtk_window_set_geometry_hints(w->window, nullptr, &g, GDK_HINT_MIN_SIZE);
  }
}

// Each handler gets the raw Win pointer, which stays valid until on_destroy deletes it. This has
// to run before the address is loaded and the window shown, or the first events would be missed.
void connect_window_signals(Win* w) {
  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w);
  g_signal_connect(w->window, "configure-event", G_CALLBACK(on_configure), w);
  g_signal_connect(w->window, "window-state-event", G_CALLBACK(on_state), w);
  g_signal_connect(w->window, "map-event", G_CALLBACK(on_map), w);
  g_signal_connect(w->window, "focus-in-event", G_CALLBACK(on_focus), w);
  g_signal_connect(w->window, "focus-out-event", G_CALLBACK(on_focus), w);
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w);
  g_signal_connect(w->view, "load-failed", G_CALLBACK(on_load_failed), w);
}

}  // namespace

// ---- GtkShell -----------------------------------------------------------------------------------

Result<std::unique_ptr<GtkShell>> GtkShell::create(const ui::AppConfig& config, int* argc, char*** argv) {
  // gtk_init_check reports a missing display, where gtk_init would end the process. The
  // constructor already needs GTK for the icon and the web context, so this comes first.
  if (!gtk_init_check(argc, argv)) return fail("无法打开图形显示（DISPLAY 不可用）");
  startup_timing::mark("GTK 初始化");
  return std::unique_ptr<GtkShell>(new GtkShell(config));
}

GtkShell::GtkShell(const ui::AppConfig& config) : impl_(std::make_unique<Impl>(config)) {
  // Without a local folder both paths stay empty, and WebKit falls back to its default
  // directories.
  std::string data, cache;
  if (auto local = paths::app_local_dir()) {
    data = (*local / "webview" / "data").string();
    cache = (*local / "webview" / "cache").string();
  }
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitWebsiteDataManager* dm = data.empty()
                                     ? webkit_website_data_manager_new(nullptr)
                                     : webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                       "base-cache-directory", cache.c_str(), nullptr);
  G_GNUC_END_IGNORE_DEPRECATIONS
  impl_->ctx = webkit_web_context_new_with_website_data_manager(dm);
  // The context keeps a reference of its own, so the one from the constructor call can go.
  g_object_unref(dm);
  impl_->icon = make_icon();
  gtk_window_set_default_icon(impl_->icon);
}

GtkShell::~GtkShell() {
  if (impl_->icon) g_object_unref(impl_->icon);
}

std::string GtkShell::webview_version() const {
  // These functions ask the library loaded at run time, so the text may differ from the version
  // the program was built with.
  return fmt::format("WebKitGTK {}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                     webkit_get_micro_version());
}

// If encoding fails, buf stays null and the result is empty; g_free accepts null.
std::vector<std::uint8_t> GtkShell::icon_png() const {
  gchar* buf = nullptr;
  gsize len = 0;
  std::vector<std::uint8_t> out;
  if (gdk_pixbuf_save_to_buffer(impl_->icon, &buf, &len, "png", nullptr, nullptr)) out.assign(buf, buf + len);
  g_free(buf);
  return out;
}

void GtkShell::register_scheme(std::string scheme, shell::SchemeHandler handler) {
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(impl_->ctx);
  // Marking the scheme as secure lets its pages use features reserved for secure contexts; the
  // CORS mark below allows cross-origin requests to it.
  webkit_security_manager_register_uri_scheme_as_secure(sm, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, scheme.c_str());
  webkit_web_context_register_uri_scheme(impl_->ctx, scheme.c_str(), on_scheme_request, impl_.get(), nullptr);
  // on_scheme_request looks the handler up by name for each request. It works with the raw Impl
  // pointer given above, so the shell must outlive any request still being served.
  impl_->schemes[scheme] = std::move(handler);
}

// The handler setters store without a lock while the loop thread reads the values, so they belong
// before run(). A handler set later would also miss Ready and the first windows' events.
void GtkShell::set_bridge_handler(std::function<void(shell::BridgeMessage)> h) { impl_->bridge = std::move(h); }
void GtkShell::set_window_event_handler(std::function<void(const std::string&, shell::WindowEvent&)> h) {
  impl_->on_window = std::move(h);
}
void GtkShell::set_run_event_handler(std::function<void(const shell::RunEvent&)> h) { impl_->on_run = std::move(h); }

// Builds the window on the loop thread. The spec is captured by value, so the work does not depend
// on the caller's object; the last argument is the answer given when the loop does not reply in
// time.
Status GtkShell::create_window(const shell::WindowSpec& spec) {
  return impl_->on_loop<Status>(
      [this, spec]() -> Status {
        auto* impl = impl_.get();
        // Labels are unique: a second Win under one label would replace the first in the map, and
        // no operation could reach the first any more.
        if (impl->find(spec.label)) return fail(fmt::format("窗口已存在：{}", spec.label));
        impl->apply_proxy_bypass(spec.browser_args);
        auto* w = new Win;
        w->impl = impl;
        w->label = spec.label;
        w->bridge = shell::window_has_bridge(spec.label);
        WebKitUserContentManager* ucm = webkit_user_content_manager_new();
        // The scripts must be in the content manager before the load begins, since they are
        // injected at document start.
        if (w->bridge) add_bridge(ucm, w, spec.label);
        w->view = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl->ctx, "user-content-manager", ucm, nullptr));
        g_object_unref(ucm);
        set_up_view(w, spec);
        make_window(w, spec);
        gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
        w->on_page_load = spec.on_page_load;
        connect_window_signals(w);
        gtk_widget_show(GTK_WIDGET(w->view));
        // Entered before the load starts, because on_scheme_request searches this map to find
        // which window asks for the page.
        impl->windows[spec.label] = w;
        // on_configure compares with this, so a first event that has the same size is not reported
        // as a resize.
        w->last_size = {spec.width, spec.height};
        webkit_web_view_load_uri(w->view, spec.url.c_str());
        // A window that starts hidden loads its page all the same and can be shown later by label.
        if (spec.visible) gtk_widget_show(GTK_WIDGET(w->window));
        return {};
      },
      fail(std::string("窗口操作超时")));
}

// False also stands for a loop that did not answer in time, so it does not prove that the window
// is missing.
bool GtkShell::has_window(std::string_view label) {
  std::string l(label);
  return impl_->on_loop<bool>([this, l] { return impl_->find(l) != nullptr; }, false);
}

std::vector<std::string> GtkShell::window_labels() {
  return impl_->on_loop<std::vector<std::string>>(
      [this] {
        std::vector<std::string> out;
        for (auto& [k, _] : impl_->windows) out.push_back(k);
        return out;
      },
      {});
}

// Runs `fn` with the window on the loop thread.
#define VARO_WIN_OP(RT, label, ...)               \
  impl_->on_loop<RT>(                             \
      [=, this, l = std::string(label)]() -> RT { \
        Win* w = impl_->find(l);                  \
        if (!w) return fail(no_window(l));        \
        __VA_ARGS__                               \
      },                                          \
      fail(std::string("窗口操作超时")))

// No close request is sent, so the window handler cannot prevent this. on_destroy runs inside the
// call and deletes the Win, so w must not be used after it.
Status GtkShell::destroy_window(std::string_view label) {
  return VARO_WIN_OP(Status, label, {
    gtk_widget_destroy(GTK_WIDGET(w->window));
    return {};
  });
}

// Goes the way of the title bar's close button: on_delete is asked and may refuse. Success means
// only that the request was made.
Status GtkShell::request_close(std::string_view label) {
  return VARO_WIN_OP(Status, label, {
    gtk_window_close(w->window);
    return {};
  });
}

// Reads the widget's own flag, so a minimized or covered window still counts as visible; only hide
// clears it.
Result<bool> GtkShell::is_visible(std::string_view label) {
  return VARO_WIN_OP(Result<bool>, label, { return gtk_widget_get_visible(GTK_WIDGET(w->window)) != FALSE; });
}
Result<bool> GtkShell::is_minimized(std::string_view label) {
  return VARO_WIN_OP(Result<bool>, label, { return (w->state & GDK_WINDOW_STATE_ICONIFIED) != 0; });
}
Result<bool> GtkShell::is_maximized(std::string_view label) {
  return VARO_WIN_OP(Result<bool>, label, { return gtk_window_is_maximized(w->window) != FALSE; });
}
Result<bool> GtkShell::is_focused(std::string_view label) {
  return VARO_WIN_OP(Result<bool>, label, { return gtk_window_is_active(w->window) != FALSE; });
}
// Physical pixels, converted as in on_configure, so both give the same size for the same window.
Result<shell::Size> GtkShell::inner_size(std::string_view label) {
  return VARO_WIN_OP(Result<shell::Size>, label, {
    int width = 0, height = 0;
    gtk_window_get_size(w->window, &width, &height);
    double sc = impl_->scale(w);
    return shell::Size{static_cast<std::uint32_t>(std::lround(width * sc)),
                       static_cast<std::uint32_t>(std::lround(height * sc))};
  });
}
// A window with no monitor gives a successful but empty result, which callers must tell apart from
// an error.
Result<std::optional<shell::Monitor>> GtkShell::current_monitor(std::string_view label) {
  return VARO_WIN_OP(Result<std::optional<shell::Monitor>>, label, {
    GdkMonitor* m = impl_->monitor_of(w);
    if (!m) return std::optional<shell::Monitor>{};
    int sc = gdk_monitor_get_scale_factor(m);
    GdkRectangle geo, work;
    gdk_monitor_get_geometry(m, &geo);
    gdk_monitor_get_workarea(m, &work);
    auto phys = [sc](const GdkRectangle& r) {
      // Position and size are both scaled. With scale 2, a monitor at x = 1920 that is 1920 wide
      // becomes one at 3840 that is 3840 wide.
      return shell::Rect{r.x * sc, r.y * sc, static_cast<std::uint32_t>(r.width * sc),
                         static_cast<std::uint32_t>(r.height * sc)};
    };
    const char* model = gdk_monitor_get_model(m);
    return std::optional<shell::Monitor>(
        shell::Monitor{model ? model : "", phys(geo), phys(work), static_cast<double>(sc)});
  });
}
Result<std::string> GtkShell::title(std::string_view label) {
  return VARO_WIN_OP(Result<std::string>, label, {
    const char* t = gtk_window_get_title(w->window);
    return std::string(t ? t : "");
  });
}
Result<double> GtkShell::scale_factor(std::string_view label) {
  return VARO_WIN_OP(Result<double>, label, { return impl_->scale(w); });
}

Status GtkShell::show(std::string_view label) {
  return VARO_WIN_OP(Status, label, {
    gtk_widget_show(GTK_WIDGET(w->window));
    return {};
  });
}
// The Win and its page stay alive, so show brings the window back as it was without a new load.
Status GtkShell::hide(std::string_view label) {
  return VARO_WIN_OP(Status, label, {
    gtk_widget_hide(GTK_WIDGET(w->window));
    return {};
  });
}
Status GtkShell::unminimize(std::string_view label) {
  return VARO_WIN_OP(Status, label, {
    gtk_window_deiconify(w->window);
    return {};
  });
}
Status GtkShell::minimize(std::string_view label) {
  return VARO_WIN_OP(Status, label, {
    gtk_window_iconify(w->window);
    return {};
  });
}
// The window manager carries out the change after the call, so is_maximized may still give the old
// answer right afterwards.
Status GtkShell::toggle_maximize(std::string_view label) {
  return VARO_WIN_OP(Status, label, {
    if (gtk_window_is_maximized(w->window)) gtk_window_unmaximize(w->window);
    else gtk_window_maximize(w->window);
    return {};
  });
}
// Presenting does more than focus: it also shows a hidden window and restores a minimized one.
Status GtkShell::set_focus(std::string_view label) {
  return VARO_WIN_OP(Status, label, {
    gtk_window_present(w->window);
    return {};
  });
}
// Takes physical pixels and divides by the scale: 1601 at scale 2 is 800.5 and rounds to 801. The
// lower limit of 1 is needed because GTK accepts no size of zero.
Status GtkShell::set_inner_size(std::string_view label, shell::Size s) {
  return VARO_WIN_OP(Status, label, {
    double sc = impl_->scale(w);
    const int width = std::max(1, static_cast<int>(std::lround(s.width / sc)));
    const int height = std::max(1, static_cast<int>(std::lround(s.height / sc)));
    // A window without a sizing border keeps its requested size; the request moves with it.
    if (!gtk_window_get_resizable(w->window)) gtk_widget_set_size_request(GTK_WIDGET(w->window), width, height);
    gtk_window_resize(w->window, width, height);
    return {};
  });
}
// Centres in the work area, which leaves out panels and docks. If the window is larger than that,
// the offset would be negative: a height of 1200 in 1040 gives -80. It is held at 0, so the title
// bar stays within reach.
Status GtkShell::center(std::string_view label) {
  return VARO_WIN_OP(Status, label, {
    GdkMonitor* m = impl_->monitor_of(w);
    if (!m) return fail("找不到显示器");
    GdkRectangle work;
    gdk_monitor_get_workarea(m, &work);
    int width = 0, height = 0;
    gtk_window_get_size(w->window, &width, &height);
    gtk_window_move(w->window, work.x + std::max(0, (work.width - width) / 2),
                    work.y + std::max(0, (work.height - height) / 2));
    return {};
  });
}
// The request comes from the page and brings no GTK event with it, so the pointer's position is
// asked from the device. The drag is started as one of button 1.
Status GtkShell::start_dragging(std::string_view label) {
  return VARO_WIN_OP(Status, label, {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(w->window)));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return fail("找不到指针设备");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(w->window, 1, x, y, GDK_CURRENT_TIME);
    return {};
  });
}
Status GtkShell::set_zoom(std::string_view label, double factor) {
  return VARO_WIN_OP(Status, label, {
    webkit_web_view_set_zoom_level(w->view, factor);
    return {};
  });
}
// Returns as soon as the load has been asked for; how it went is told later through the window's
// on_page_load.
Status GtkShell::navigate(std::string_view label, std::string_view url) {
  return VARO_WIN_OP(Status, label, {
    webkit_web_view_load_uri(w->view, std::string(url).c_str());
    return {};
  });
}
Status GtkShell::reload(std::string_view label) {
  return VARO_WIN_OP(Status, label, {
    webkit_web_view_reload(w->view);
    return {};
  });
}
Status GtkShell::set_fullscreen(std::string_view label, bool on) {
  return VARO_WIN_OP(Status, label, {
    if (on) gtk_window_fullscreen(w->window);
    else gtk_window_unfullscreen(w->window);
    return {};
  });
}
Status GtkShell::set_always_on_top(std::string_view label, bool on) {
  return VARO_WIN_OP(Status, label, {
    gtk_window_set_keep_above(w->window, on ? TRUE : FALSE);
    return {};
  });
}
// Takes physical pixels, as set_inner_size does: x = 300 at scale 2 moves the window to 150 in
// GTK's units. Negative positions are passed on.
Status GtkShell::set_position(std::string_view label, std::int32_t x, std::int32_t y) {
  return VARO_WIN_OP(Status, label, {
    double sc = impl_->scale(w);
    gtk_window_move(w->window, static_cast<int>(std::lround(x / sc)), static_cast<int>(std::lround(y / sc)));
    return {};
  });
}
// Realizing creates the X window if there is none yet, so a window that was never shown has a
// handle too.
Result<std::uint64_t> GtkShell::native_handle(std::string_view label) {
  return VARO_WIN_OP(Result<std::uint64_t>, label, {
    gtk_widget_realize(GTK_WIDGET(w->window));
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window));
    if (!gw || !G_TYPE_CHECK_INSTANCE_TYPE(gw, gdk_x11_window_get_type())) return fail(std::string("窗口没有原生句柄"));
    return static_cast<std::uint64_t>(gdk_x11_window_get_xid(gw));
  });
}
// Lets clicks fall through the window or takes them again. The new flag is stored before
// pass_frame, which reads it. Switching off reaches the frame only if pass-through was on, so
// other windows' frames are left alone.
Status GtkShell::set_cursor_passthrough(std::string_view label, bool on) {
  return VARO_WIN_OP(Status, label, {
    gtk_widget_realize(GTK_WIDGET(w->window));
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window));
    if (!gw) return fail(std::string("窗口没有原生句柄"));
    if (on) {
      // An empty region means that no point of the window takes input.
      cairo_region_t* none = cairo_region_create();
      gdk_window_input_shape_combine_region(gw, none, 0, 0);
      cairo_region_destroy(none);
    } else {
      // A null region removes the input shape altogether, so the whole window takes clicks again;
      // an empty one would do the opposite.
      gdk_window_input_shape_combine_region(gw, nullptr, 0, 0);
    }
    const bool was = w->passthrough;
    w->passthrough = on;
    if (on || was) pass_frame(w);
    return {};
  });
}
#undef VARO_WIN_OP

// Cuts a see-through window to its painted pixels where no compositor blends it. With the ARGB
// visual and a compositor there is nothing to do, and it succeeds at once.
Status GtkShell::shape_to_painted(std::string_view label) {
  std::string l(label);
  auto* impl = impl_.get();
  return impl->on_loop<Status>(
      [this, impl, l]() -> Status {
        Win* w = impl->find(l);
        if (!w) return fail(no_window(l));
        GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(w->window));
        if (gtk_widget_get_visual(GTK_WIDGET(w->window)) == gdk_screen_get_rgba_visual(screen) &&
            gdk_screen_is_composited(screen))
          return {};
        // The page draws what the last event told it on its next frame; the snapshot waits for it.
        eval(l, "await new Promise((r) => setTimeout(r, 40)); return 1;",
             [impl, l](Result<std::string>) { gtk::cut_to_painted(impl, l); });
        // Success means only that the work has begun. The cut follows after the script's wait of
        // 40 ms, and it is made whatever result the script gives.
        return {};
      },
      fail(std::string("窗口操作超时")));
}

namespace {
// Writes the call as JavaScript with JSON as its literals: the event tick without a payload gives
// dispatch("tick",null). The test before the call makes the script do nothing in a page that has
// no bridge.
std::string dispatch_js(std::string_view event, const json& payload) {
  auto dump = [](const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); };
  return fmt::format("window.__VARO_INTERNAL__&&window.__VARO_INTERNAL__.dispatch({},{});",
                     dump(json(std::string(event))), dump(payload));
}
}  // namespace

// The script text is made on the calling thread, so the payload may change or go once this
// returns. Delivery comes later, and a window opened before then gets the event too.
void GtkShell::emit_all(std::string_view event, const json& payload) {
  impl_->post([impl = impl_.get(), js = dispatch_js(event, payload)] {
    for (auto& [_, w] : impl->windows) impl->run_script(w, js);
  });
}

// If the window is gone by the time the loop gets to this, the event is dropped without a word.
void GtkShell::emit_to(std::string_view label, std::string_view event, const json& payload) {
  impl_->post([impl = impl_.get(), l = std::string(label), js = dispatch_js(event, payload)] {
    if (Win* w = impl->find(l)) impl->run_script(w, js);
  });
}

// The id is the one that the page's Channel gave itself. A page that no longer knows it, for
// example after a reload, ignores the message.
void GtkShell::send_channel(std::string_view label, std::uint64_t id, const json& message) {
  std::string js = fmt::format("window.__VARO_INTERNAL__&&window.__VARO_INTERNAL__.channel({},{});", id,
                               message.dump(-1, ' ', false, json::error_handler_t::replace));
  impl_->post([impl = impl_.get(), l = std::string(label), js] {
    if (Win* w = impl->find(l)) impl->run_script(w, js);
  });
}

// Makes no thread switch of its own, so call it on the loop thread. The script is the body of an
// async function: it may await, and it must return its value. done gets that value as JSON text,
// or the error.
void GtkShell::eval(const std::string& label, const std::string& js, std::function<void(Result<std::string>)> done) {
  Win* w = impl_->find(label);
  if (!w) return done(fail(no_window(label)));
  // The C callback can carry only a pointer, so the function moves to the heap; the unique_ptr in
  // the callback frees it on each way out.
  auto* cb = new std::function<void(Result<std::string>)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      w->view, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::function<void(Result<std::string>)>> cb(
            static_cast<std::function<void(Result<std::string>)>*>(data));
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
        if (!v) {
          std::string msg = err ? err->message : "script failed";
          if (err) g_error_free(err);
          return (*cb)(fail(msg));
        }
        // undefined has no JSON form, so a script that returns nothing is answered with the text
        // null.
        char* text = jsc_value_is_undefined(v) ? nullptr : jsc_value_to_json(v, 0);
        std::string out = text ? text : "null";
        g_free(text);
        g_object_unref(v);
        (*cb)(out);
      },
      cb);
}

// Affects documents loaded from now on, not the one already shown. The script goes into all frames
// whatever their address, once each document has been parsed.
Status GtkShell::add_frame_script(const std::string& label, const std::string& js) {
  return impl_->on_loop<Status>(
      [this, label, js]() -> Status {
        Win* w = impl_->find(label);
        if (!w) return fail(no_window(label));
        WebKitUserScript* us = webkit_user_script_new(js.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
        webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(w->view), us);
        webkit_user_script_unref(us);
        return {};
      },
      fail(std::string("窗口操作超时")));
}

// Returns at once; done is called later on the loop thread with true only for the OK button.
// Cancel and closing the dialog both give false.
void GtkShell::message_dialog(std::string_view parent, const shell::MessageDialog& d, std::function<void(bool)> done) {
  impl_->post([this, p = std::string(parent), d, done = std::move(done)] {
    Win* w = impl_->find(p);
    GtkMessageType type = d.kind == "error"     ? GTK_MESSAGE_ERROR
                          : d.kind == "warning" ? GTK_MESSAGE_WARNING
                                                : GTK_MESSAGE_INFO;
    // An unknown parent gives a dialog without one. The message goes in through %s, so a percent
    // sign in it is shown as text and not read as a format.
    GtkWidget* dlg = gtk_message_dialog_new(w ? w->window : nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                            d.message.c_str());
    if (!d.title.empty()) gtk_window_set_title(GTK_WINDOW(dlg), d.title.c_str());
    if (d.ok_cancel)
      gtk_dialog_add_button(GTK_DIALOG(dlg), d.cancel_label.empty() ? "取消" : d.cancel_label.c_str(),
                            GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dlg), d.ok_label.empty() ? "确定" : d.ok_label.c_str(), GTK_RESPONSE_OK);
    auto* cb = new std::function<void(bool)>(done);
    // The plus turns the lambda into a plain function pointer, which G_CALLBACK can cast.
    g_signal_connect(dlg, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
                       std::unique_ptr<std::function<void(bool)>> cb(static_cast<std::function<void(bool)>*>(data));
                       // The dialog goes before the answer is given, so a callback that opens
                       // another one does not stack it on this.
                       gtk_widget_destroy(GTK_WIDGET(dialog));
                       (*cb)(response == GTK_RESPONSE_OK);
                     }),
                     cb);
    gtk_widget_show(dlg);
  });
}

// Returns at once; done later gets the chosen paths, or no value at all when the person cancels.
// Saving takes precedence over choosing a folder if both are set.
void GtkShell::file_dialog(std::string_view parent, const shell::FileDialog& d,
                           std::function<void(std::optional<std::vector<std::string>>)> done) {
  impl_->post([this, p = std::string(parent), d, done = std::move(done)] {
    Win* w = impl_->find(p);
    GtkFileChooserAction action = d.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : d.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* dlg = gtk_file_chooser_native_new(d.title.empty() ? nullptr : d.title.c_str(),
                                                            w ? w->window : nullptr, action, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(dlg);
    // GTK allows several choices only when opening, so the flag is ignored for a save.
    gtk_file_chooser_set_select_multiple(fc, d.multiple && !d.save);
    if (d.save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    if (!d.default_path.empty()) {
      fs::path dp(d.default_path);
      std::error_code ec;
      // An existing folder is opened as it is. Any other path is split: /tmp/out.txt opens /tmp
      // and, for a save, suggests out.txt as the name. A bare name has no parent and leaves the
      // folder to GTK.
      if (fs::is_directory(dp, ec)) gtk_file_chooser_set_current_folder(fc, dp.c_str());
      else {
        if (dp.has_parent_path()) gtk_file_chooser_set_current_folder(fc, dp.parent_path().c_str());
        if (d.save) gtk_file_chooser_set_current_name(fc, dp.filename().c_str());
      }
    }
    for (auto& [name, exts] : d.filters) {
      GtkFileFilter* f = gtk_file_filter_new();
      gtk_file_filter_set_name(f, name.c_str());
      // Extensions come without a dot: png becomes the pattern *.png.
      for (auto& e : exts) gtk_file_filter_add_pattern(f, ("*." + e).c_str());
      gtk_file_chooser_add_filter(fc, f);
    }
    using Done = std::function<void(std::optional<std::vector<std::string>>)>;
    auto* cb = new Done(done);
    g_signal_connect(dlg, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                       std::unique_ptr<Done> cb(static_cast<Done*>(data));
                       std::optional<std::vector<std::string>> picked;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         picked.emplace();
                         GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                         for (GSList* it = files; it; it = it->next) {
                           picked->push_back(static_cast<char*>(it->data));
                           // The list and the strings in it both belong to the caller; each string
                           // is copied into picked before it is freed.
                           g_free(it->data);
                         }
                         g_slist_free(files);
                       }
                       // A native dialog is no widget and has no parent that owns it, so the
                       // reference from its creation is kept until the answer and dropped here.
                       g_object_unref(dialog);
                       (*cb)(std::move(picked));
                     }),
                     cb);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dlg));
  });
}

Status GtkShell::create_tray(const shell::TraySpec& spec) { return gtk::create_tray(impl_.get(), spec); }
Status GtkShell::set_tray_tooltip(const std::string& id, const std::string& tooltip) {
  return gtk::set_tray_tooltip(impl_.get(), id, tooltip);
}
bool GtkShell::tray_shown() { return gtk::tray_shown(impl_.get()); }

void GtkShell::post(std::function<void()> fn) { impl_->post(std::move(fn)); }

// Call this once: another call would replace the handler and add three more sources, so that one
// signal would run the new handler twice.
void GtkShell::on_quit_signals(std::function<void()> handler) {
  impl_->on_quit_signal = std::move(handler);
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(
        sig,
        [](gpointer data) -> gboolean {
          // GLib calls this from the main loop and not inside the signal itself, so the handler
          // may do ordinary work. The source stays in place, and a further signal calls the
          // handler again.
          auto* impl = static_cast<GtkShell::Impl*>(data);
          if (impl->on_quit_signal) impl->on_quit_signal();
          return G_SOURCE_CONTINUE;
        },
        impl_.get());
}

bool GtkShell::on_loop_thread() { return std::this_thread::get_id() == impl_->loop_thread; }

// Runs the whole life of the loop on the calling thread and returns the exit code. The thread is
// noted first, since on_loop_thread and the answering functions compare with it.
int GtkShell::run(std::function<Status()> setup) {
  auto* impl = impl_.get();
  impl->loop_thread = std::this_thread::get_id();
  impl->loop_running = true;
  // Ready is told before any window exists, so its handler cannot count on finding one.
  if (impl->on_run) impl->on_run(shell::RunEvent{shell::RunEventKind::Ready});
  for (const auto& wc : impl->config.windows) {
    shell::WindowSpec spec;
    spec.label = wc.label;
    spec.url = scheme_uri_prefix() + wc.page;
    spec.title = wc.title;
    spec.width = static_cast<std::uint32_t>(wc.width);
    spec.height = static_cast<std::uint32_t>(wc.height);
    spec.min_width = static_cast<std::uint32_t>(wc.min_width);
    spec.min_height = static_cast<std::uint32_t>(wc.min_height);
    spec.visible = wc.visible;
    spec.decorations = wc.decorations;
    spec.resizable = wc.resizable;
    spec.focused = wc.focused;
    spec.browser_args = wc.browser_args;
    // A window that fails to open does not stop the start, but a failed setup below ends the
    // program.
    ignore_failure(create_window(spec), "window",
                   "each window says its own failure in the shell's log; the others still open");
  }
  startup_timing::mark("窗口已创建");
  if (setup) {
    if (auto s = setup(); !s) panic(fmt::format("Failed to setup app: {}", s.error()));
  }
  startup_timing::mark("setup 完成");
  // Setup may already have asked to exit. A quit made before gtk_main has no loop to end, so
  // entering it now would leave the program running.
  if (!impl->exiting) gtk_main();
  // From here on request_exit returns false, as no loop is left to carry it out.
  impl->loop_running = false;
  return impl->exit_code;
}

// False means that the loop is not running and nothing was arranged. True means that the request
// was taken, though from another thread the exit itself still lies ahead.
bool GtkShell::request_exit(int code) {
  auto* impl = impl_.get();
  if (!impl->loop_running) return false;
  auto go = [impl, code] {
    // The first request decides the exit code. Later ones end here, so the run handler hears of
    // the exit once even if quitting is asked for from several places.
    if (impl->exiting.exchange(true)) return;
    impl->exit_code = code;
    if (impl->on_run) impl->on_run(shell::RunEvent{shell::RunEventKind::ExitRequested, code});
    impl->finish_exit();
  };
  // On the loop thread the exit handler has run by the time this returns; from elsewhere it is
  // queued behind the work already posted.
  if (on_loop_thread()) go();
  else impl->post(go);
  return true;
}

}  // namespace varo::app
