/*
 * Moves the calling thread into another network namespace and back. Enter keeps a descriptor of
 * the thread's own namespace in home_, and Leave, also run by the destructor, returns through it,
 * so both must run on the same thread.
 */
#include "host/netns_scope.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tavhost {

NetnsScope::~NetnsScope() { Leave(); }

bool NetnsScope::Enter(const std::string& ns, std::string* why) {
  if (ns.empty()) return true;
  // A bare name such as "blue" becomes "/run/netns/blue"; anything with a slash is used as given.
  const std::string path =
      ns.find('/') == std::string::npos ? "/run/netns/" + ns : ns;
  auto fail = [&](const std::string& step) {
    *why = step + ": " + std::strerror(errno) + " (errno " +
           std::to_string(errno) + ")";
    return false;
  };
  int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home < 0) return fail("cannot open this thread's network namespace");
  int target = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (target < 0) {
    ::close(home);
    return fail("cannot open network namespace " + path +
                " (make it with `ip netns add`)");
  }
  if (::setns(target, CLONE_NEWNET) != 0) {
    // Saved because close() may overwrite errno, which fail() reads.
    int e = errno;
    ::close(target);
    ::close(home);
    errno = e;
    return fail("setns " + path + " (needs root or CAP_SYS_ADMIN)");
  }
  ::close(target);
  home_ = home;
  return true;
}

void NetnsScope::Leave() {
  if (home_ < 0) return;
  if (::setns(home_, CLONE_NEWNET) != 0) std::abort();  // would run astray
  ::close(home_);
  home_ = -1;
}

}  // namespace tavhost
