#pragma once
// At most one running instance per user: the first start holds a lock and listens on a private
// socket; a later start hands its arguments over and ends with exit code 0.
#include <functional>
#include <string>
#include <vector>

namespace varo::app::single_instance {

enum class Role { Primary, HandedOver, Unavailable };

// Primary: this process is the running instance; `on_second` is called (on the listener's thread)
// with each later start's arguments and working folder. HandedOver: another instance took the
// arguments. Unavailable: no private runtime folder; the program runs without the guard.
Role acquire(const std::string& identifier, const std::vector<std::string>& args, const std::string& cwd,
             std::function<void(std::vector<std::string> args, std::string cwd)> on_second);

}  // namespace varo::app::single_instance
