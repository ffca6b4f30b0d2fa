// serve-ui: the web UI and the real command dispatcher over loopback for browser tests.
//   serve-ui 127.0.0.1:0 [--fixtures FILE] [--token TOKEN]
// Prints "VARO_SERVE_UI {"url":…,"port":…,"token":…}" once listening; stops on SIGINT/SIGTERM.
#include <string>
#include <vector>

#include "app/serve_ui.hpp"
#include "core/shutdown.hpp"
#include "core/threads.hpp"

int main(int argc, char** argv) {
  varo::threads::mark_main_thread();
  varo::threads::set_current_name("main");
  varo::fatal::install_hook();
  return varo::app::serve_ui::run(std::vector<std::string>(argv + 1, argv + argc));
}
