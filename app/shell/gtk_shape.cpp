// The shell's window shape: a window without a compositor cut to the pixels its page painted.
#include <cairo.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/shell/gtk_shell_state.hpp"
#include "platform/x11/shapes.hpp"

namespace varo::app {

namespace {

// The pixels of a snapshot with any opacity, as rectangles: the runs of each row, a run that
// continues the same run of the row above growing that rectangle.
std::vector<platform::x11::Rect> painted_rects(cairo_surface_t* surface) {
  std::vector<platform::x11::Rect> out;
  if (!surface || cairo_image_surface_get_format(surface) != CAIRO_FORMAT_ARGB32) return out;
  cairo_surface_flush(surface);
  const int width = cairo_image_surface_get_width(surface), height = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  std::vector<std::size_t> open, next;  // rectangles ending on the previous row
  for (int y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    next.clear();
    for (int x = 0; x < width;) {
      if ((row[x] >> 24) == 0) {
        ++x;
        continue;
      }
      const int start = x;
      while (x < width && (row[x] >> 24) != 0) ++x;
      std::size_t grown = out.size();
      for (std::size_t i : open)
        if (out[i].x == start && out[i].width == static_cast<std::uint32_t>(x - start)) {
          ++out[i].height;
          grown = i;
          break;
        }
      if (grown == out.size()) out.push_back(platform::x11::Rect{start, y, static_cast<std::uint32_t>(x - start), 1});
      next.push_back(grown);
    }
    std::swap(open, next);
  }
  return out;
}

struct ShapeJob {
  gtk::ShellState* impl;
  std::string label;
  int attempts_left;
};

Win* find_win(gtk::ShellState* impl, const std::string& label) { return impl->find(label); }

// Takes a snapshot of the page and cuts the window to its painted pixels. A page that has not
// painted its frame yet gives an empty snapshot; it is asked again, soon at first, then once a
// second. On a busy machine the first paint can take seconds, and a window cut to nothing stays
// empty until the next change.
constexpr int kShapeAttempts = 40, kShapeQuickAttempts = 10;
void cut_to_snapshot(std::unique_ptr<ShapeJob> job) {
  Win* w = find_win(job->impl, job->label);
  if (!w) return;
  webkit_web_view_get_snapshot(
      w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<ShapeJob> job(static_cast<ShapeJob*>(data));
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
        Win* w = find_win(job->impl, job->label);
        if (!w || w->view != WEBKIT_WEB_VIEW(src)) {
          if (surface) cairo_surface_destroy(surface);
          return;
        }
        const auto rects = painted_rects(surface);
        if (surface) cairo_surface_destroy(surface);
        if (rects.empty() && job->attempts_left > 0) {
          const bool quick = job->attempts_left > kShapeAttempts - kShapeQuickAttempts;
          --job->attempts_left;
          g_timeout_add(
              quick ? 100 : 1000,
              [](gpointer data) -> gboolean {
                cut_to_snapshot(std::unique_ptr<ShapeJob>(static_cast<ShapeJob*>(data)));
                return G_SOURCE_REMOVE;
              },
              job.release());
          return;
        }
        // The shape goes straight to the X window: GDK keeps a shape of its own and would put that
        // back over ours.
        GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window));
        if (!gw) return;
        platform::x11::Connection* x = job->impl->display();
        if (!x) return;
        if (!platform::x11::set_bounding_rectangles(*x, static_cast<std::uint32_t>(gdk_x11_window_get_xid(gw)), rects))
          return;
        // The pixels the new shape takes in are exposed, and the view repaints them from the frame
        // it holds; where that frame's buffer has already gone back to the page they can paint
        // see-through, black on this visual, until the page next changes. A frame drawn after the
        // cut fills them. The change that draws it must leave the layout alone: a transform on the
        // root makes it the box that fixed content is placed in, and a snapshot taken in that frame
        // found the crosshair at the page's top edge and cut the window to that.
        static constexpr char kRepaint[] =
            "requestAnimationFrame(() => { const s = document.documentElement.style; s.opacity = '0.999';"
            " requestAnimationFrame(() => { s.opacity = ''; }); });";
        webkit_web_view_evaluate_javascript(w->view, kRepaint, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
      },
      job.release());
}

}  // namespace

void gtk::cut_to_painted(ShellState* impl, std::string label) {
  cut_to_snapshot(std::make_unique<ShapeJob>(ShapeJob{impl, std::move(label), kShapeAttempts}));
}

}  // namespace varo::app
