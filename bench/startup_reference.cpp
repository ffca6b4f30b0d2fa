// The floor of the toolkit: a bare undecorated GTK window with one web view showing a page that
// sets the same first-paint mark as the app's page, centred like the main window. Used beside
// varo-vodorez by startup_bench, with the app's painting policy (software).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "reference");
  gtk_window_set_default_size(GTK_WINDOW(win), 960, 640);
  gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
  gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
  GtkWidget* view = webkit_web_view_new();
  // The app's web views paint in software; the reference does the same, or its memory and first
  // paint would carry a GL stack the app does not load.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(win), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            "<!doctype html><html><head><style>"
                            "html[data-first-paint]::after{content:'';position:fixed;left:0;top:0;width:2px;"
                            "height:2px;background:#ff00fe;z-index:2147483647}</style></head>"
                            "<body style='margin:0;background:#10161c;color:#fff'><h1>reference</h1>"
                            "<script>requestAnimationFrame(()=>{document.documentElement.setAttribute("
                            "'data-first-paint','');setTimeout(()=>document.documentElement.removeAttribute("
                            "'data-first-paint'),1500)})</script></body></html>",
                            "about:blank");
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
