// A bridge between the simulated device's wire and a Linux TAP interface, so
// real tools (ping, tcpdump, the kernel's IP stack) talk to the driver. The
// bridge opens /dev/net/tun with IFF_TAP | IFF_NO_PI, can bring the
// interface up with an IPv4 address of its own, writes every frame the
// device transmits to the TAP and hands every frame the kernel sends on the
// TAP to the device (Wire::SendToDevice, on the model's timeline, one at a
// time and in the order the kernel wrote them). It needs
// the real clock: the kernel answers in real time, which the virtual clock
// would not wait for. Creating the interface needs root or CAP_NET_ADMIN.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "host/ordered_feed.h"
#include "host/packets.h"

namespace tavhost {

class Wire;

struct TapConfig {
  std::string name;             // at most 15 characters; empty: kernel's tapN
  std::optional<Ipv4> address;  // given to the interface when set
  int prefix = 24;
  bool bringUp = true;  // set IFF_UP
};

// Parses "NAME[,IP/PREFIX]" (e.g. "tav0,192.168.7.2/24"). The address must be
// a unicast host address of its subnet, the prefix 1 to 30 so the subnet
// leaves room for the adapter's own address.
bool ParseTapOption(const std::string& text, TapConfig* cfg,
                    std::string* error);

class TapBridge {
 public:
  struct Counters {
    uint64_t framesToTap = 0;    // from the device, written to the TAP
    uint64_t framesFromTap = 0;  // read from the TAP, handed to the device
    uint64_t bytesToTap = 0;
    uint64_t bytesFromTap = 0;
    uint64_t writeErrors = 0;
    uint64_t readErrors = 0;
    uint64_t droppedAfterClose = 0;  // read before Close, delivered after
  };

  TapBridge();
  ~TapBridge();  // Close()
  TapBridge(const TapBridge&) = delete;
  TapBridge& operator=(const TapBridge&) = delete;

  // Creates (or attaches to a persistent) TAP and configures it. False with
  // error() naming the step and the errno text; refused on the virtual
  // clock.
  bool Open(const TapConfig& cfg);
  // Starts the traffic both ways. The wire must outlive the bridge's
  // listener, which goes quiet at Close.
  void Attach(Wire& wire);
  // Stops the reader thread, waits for deliveries to the device in flight
  // and closes the TAP (a non-persistent interface disappears). Call before
  // the adapter halts. Idempotent.
  void Close();

  bool IsOpen() const;
  const std::string& name() const { return name_; }
  const std::string& error() const { return error_; }
  // The interface's own hardware address (the kernel's side of the wire).
  std::optional<Mac> mac() const;
  Counters counters() const;

  // Whether a TAP can be created here; `why` says what stands in the way.
  static bool CanCreateTap(std::string* why);

 private:
  struct State;
  bool Fail(const std::string& step, int err);
  void ReadLoop();
  std::shared_ptr<State> state_;
  std::string name_;
  std::string error_;
  std::unique_ptr<OrderedFeed> feed_;  // frames from the TAP to the device
  std::thread reader_;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
};

}  // namespace tavhost
