// The calling thread in another network namespace for a while: a TAP made
// and configured there lives there, and its fd keeps working from any
// thread after the scope ends. Needs CAP_SYS_ADMIN.
#pragma once

#include <string>

namespace tavhost {

class NetnsScope {
 public:
  NetnsScope() = default;
  ~NetnsScope();  // Leave()
  NetnsScope(const NetnsScope&) = delete;
  NetnsScope& operator=(const NetnsScope&) = delete;

  // `ns` is a name made with `ip netns add` (/run/netns/NAME) or a path to a
  // namespace file (/proc/PID/task/TID/ns/net); empty stays where it is.
  // False with `why` naming the step and the errno text.
  [[nodiscard]] bool Enter(const std::string& ns, std::string* why);
  void Leave();

 private:
  int home_ = -1;
};

}  // namespace tavhost
