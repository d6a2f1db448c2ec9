// A network namespace of a test's own, for tests on real interfaces (TAP):
// the calling thread leaves the machine's namespace for a new, anonymous one
// with only loopback in it, so every interface, address and packet the test
// makes stays inside. Threads it starts from then on inherit the namespace.
// Nothing names the namespace (no /run/netns mount): it lives exactly as long
// as a thread, socket or open fd inside it, so even a test killed midway
// leaves nothing behind. Entering needs CAP_SYS_ADMIN.
#pragma once

#include <cstdint>
#include <string>

namespace tavtest {

class PrivateNetNamespace {
 public:
  PrivateNetNamespace() = default;
  ~PrivateNetNamespace();  // Leave()
  PrivateNetNamespace(const PrivateNetNamespace&) = delete;
  PrivateNetNamespace& operator=(const PrivateNetNamespace&) = delete;

  // Moves the calling thread into a new network namespace and brings its
  // loopback up. False with `why` naming the step and the errno text.
  [[nodiscard]] bool Enter(std::string* why);
  // Takes the calling thread back to the namespace it came from. Call on the
  // thread that entered. Idempotent.
  void Leave();

  bool entered() const { return home_ >= 0; }
  // The namespace's identity: its nsfs inode (reused by the kernel once the
  // namespace is gone) and its cookie (never reused; 0 where the kernel has
  // no SO_NETNS_COOKIE).
  uint64_t inode() const { return inode_; }
  uint64_t cookie() const { return cookie_; }
  // Whether the namespace the thread came from has an interface `name`.
  bool ExistsAtHome(const std::string& name) const;

 private:
  int home_ = -1;  // the original namespace, for Leave
  uint64_t inode_ = 0;
  uint64_t cookie_ = 0;
};

// The calling thread's network namespace inode and cookie, as above.
uint64_t CurrentNetNamespaceInode();
uint64_t CurrentNetNamespaceCookie();

// Whether the network namespace (inode, cookie) is still alive: some task on
// the machine is in it, an open fd or a mount refers to it. A namespace the
// kernel reused the inode for is told apart by its cookie.
bool NetNamespaceAlive(uint64_t inode, uint64_t cookie);

// Whether the calling thread's namespace has an interface `name`.
bool InterfaceExists(const std::string& name);

}  // namespace tavtest
