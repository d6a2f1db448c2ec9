/*
 * Moves threads between Linux network namespaces and finds out whether a given namespace still
 * exists. Both unshare and setns act on the calling thread alone, so entering and leaving belong
 * on one thread, while a look into another namespace is done on a short-lived helper thread. The
 * descriptor home_ is the way back and also marks the object as entered. The liveness check
 * collects candidates by inode from /proc and then confirms them by cookie.
 */
#include "tests/support/net_namespace.h"

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#ifndef SO_NETNS_COOKIE
#define SO_NETNS_COOKIE 71  // Linux 5.14 and later
#endif

namespace tavtest {

namespace {

std::string ErrnoText(int err) {
  return std::string(std::strerror(err)) + " (errno " + std::to_string(err) +
         ")";
}

bool BringUp(const char* ifname, std::string* why) {
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    *why = "socket(AF_INET): " + ErrnoText(errno);
    return false;
  }
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof(ifr));
  // The struct is zeroed and its last name byte is never written, so the name stays terminated; at
  // most 15 characters fit.
  std::strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
  bool ok = ::ioctl(sock, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    // The flags are read first and written back with IFF_UP added, so the others keep their
    // values.
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ok = ::ioctl(sock, SIOCSIFFLAGS, &ifr) == 0;
  }
  if (!ok)
    *why = std::string("bringing ") + ifname + " up: " + ErrnoText(errno);
  ::close(sock);
  return ok;
}

// Runs `f` on a helper thread inside the namespace `nsFd` refers to; false
// when the thread cannot enter it.
template <typename F>
bool RunInNamespace(int nsFd, F f) {
  bool entered = false;
  // The caller stays in its own namespace, because only the helper switches, and the helper ends
  // here. The join also makes entered and whatever f wrote visible to the caller.
  std::thread t([&] {
    entered = ::setns(nsFd, CLONE_NEWNET) == 0;
    if (entered) f();
  });
  t.join();
  return entered;
}

std::vector<std::string> ListDir(const std::string& dir, bool digitsOnly) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  // A directory that cannot be opened, such as that of a process that has just exited, counts as
  // empty.
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    if (digitsOnly && n.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    names.push_back(n);
  }
  ::closedir(d);
  return names;
}

std::string LinkText(const std::string& path) {
  char buf[256];
  // readlink adds no terminator, so its return value bounds the text.
  ssize_t n = ::readlink(path.c_str(), buf, sizeof(buf) - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

uint64_t CurrentNetNamespaceInode() {
  struct stat st;
  // /proc/self would describe the process's main thread, which may be in a different namespace
  // from the caller.
  if (::stat("/proc/thread-self/ns/net", &st) != 0) return 0;
  return st.st_ino;
}

uint64_t CurrentNetNamespaceCookie() {
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return 0;
  uint64_t cookie = 0;
  socklen_t len = sizeof(cookie);
  if (::getsockopt(sock, SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &len) != 0) {
    cookie = 0;
  }
  ::close(sock);
  return cookie;
}

bool InterfaceExists(const std::string& name) {
  return ::if_nametoindex(name.c_str()) != 0;
}

// Switches the destroying thread, so the object must be destroyed on the thread that entered.
PrivateNetNamespace::~PrivateNetNamespace() { Leave(); }

bool PrivateNetNamespace::Enter(std::string* why) {
  if (entered()) return true;
  // Opened before unshare, after which this path would refer to the new namespace.
  int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home < 0) {
    *why = "cannot open /proc/thread-self/ns/net: " + ErrnoText(errno);
    return false;
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    // Saved because close may change errno.
    const int e = errno;
    ::close(home);
    *why = "unshare(CLONE_NEWNET): " + ErrnoText(e) +
           (e == EPERM ? "; a network namespace of its own needs root or "
                         "CAP_SYS_ADMIN"
                       : "");
    return false;
  }
  // Set before BringUp, so that Leave can undo the move if that step fails.
  home_ = home;
  inode_ = CurrentNetNamespaceInode();
  cookie_ = CurrentNetNamespaceCookie();
  if (!BringUp("lo", why)) {
    Leave();
    return false;
  }
  return true;
}

// The stored inode and cookie survive this call, so a caller can still ask NetNamespaceAlive about
// the namespace it left. A failed return ends the process, since later code would otherwise run in
// the wrong namespace.
void PrivateNetNamespace::Leave() {
  if (home_ < 0) return;
  // Back home; the namespace goes once nothing else is in it.
  if (::setns(home_, CLONE_NEWNET) != 0) std::abort();
  ::close(home_);
  home_ = -1;
}

bool PrivateNetNamespace::ExistsAtHome(const std::string& name) const {
  if (home_ < 0) return InterfaceExists(name);
  bool exists = false;
  RunInNamespace(home_, [&] { exists = InterfaceExists(name); });
  return exists;
}

bool NetNamespaceAlive(uint64_t inode, uint64_t cookie) {
  const std::string wanted = "net:[" + std::to_string(inode) + "]";
  // Paths that refer to a namespace with this inode.
  std::vector<std::string> refs;
  for (const std::string& pid : ListDir("/proc", true)) {
    const std::string base = "/proc/" + pid;
    // Threads are looked at one by one, since each can be in a namespace of its own.
    for (const std::string& tid : ListDir(base + "/task", true)) {
      const std::string p = base + "/task/" + tid + "/ns/net";
      if (LinkText(p) == wanted) refs.push_back(p);
    }
    for (const std::string& fd : ListDir(base + "/fd", true)) {
      const std::string p = base + "/fd/" + fd;
      if (LinkText(p) == wanted) refs.push_back(p);
    }
  }
  // Bind mounts (as `ip netns add` makes) show as nsfs mounts of that root.
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream f(line);
    std::string id, parent, dev, root, point;
    // A line such as "530 26 0:4 net:[4026532008] /run/netns/a" has the root in its fourth field
    // and the mount point in its fifth.
    f >> id >> parent >> dev >> root >> point;
    if (root == wanted) refs.push_back(point);
  }
  for (const std::string& p : refs) {
    // With no cookie to compare, the inode match has to do.
    if (cookie == 0) return true;
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // gone meanwhile
    // Stays 0 if the helper cannot enter, which matches nothing, as a wanted cookie of 0 has
    // already returned above.
    uint64_t c = 0;
    RunInNamespace(fd, [&] { c = CurrentNetNamespaceCookie(); });
    ::close(fd);
    if (c == cookie) return true;
  }
  return false;
}

}  // namespace tavtest
