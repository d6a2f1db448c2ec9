// The device's side of posted reads, with the RARP server on. The input is
// a list of steps: NTBs of any bytes parsed by the device, any frame list
// inside the read buffer, frames from the wire packed by the device, failed
// and empty reads, and pause, restart, reset, link changes, time and the
// read completion mode overlapping them.
//
// Oracle beyond the rule book: when an input only brings frames from the
// wire and lets time pass, every frame the device hands over is either
// indicated to NDIS or answered by the RARP server.
#include <cstdint>

#include "host/packets.h"
#include "tests/fuzz/fuzz_world.h"

namespace {

using tavfuzz::Input;

constexpr uint32_t kRarpIp = 0xC0A80701;  // 192.168.7.1

tavmodel::KeywordStore RarpOn() {
  tavmodel::KeywordStore k;
  k.SetInteger("EnableDriverRARPServer", 1);
  k.SetHex("DriverRARPIpAddress", kRarpIp);
  return k;
}

bool IsRarpReply(const tavhost::Bytes& f) {
  return f.size() >= 22 && tavhost::Get16(f, 12) == 0x8035 &&
         tavhost::Get16(f, 20) == 4;
}

struct World {
  uint64_t rarpReplies = 0;  // on the wire, from the device
  tavfuzz::KeptRig kept{
      RarpOn(), [this](tavfuzz::Rig& rig) {
        rig.edge().receiver().SetKeepFrames(false);
        // The replies are the miniport's own frames.
        rig.edge().sender().foreignFrame = IsRarpReply;
        rig.edge().wire().Listen(
            [this](tavhost::WireDirection dir, const tavhost::Bytes& f) {
              if (dir == tavhost::WireDirection::FromDevice && IsRarpReply(f)) {
                ++rarpReplies;
              }
            });
      }};
};

uint64_t Delivered(velkcr::Device& d) {
  const WDM_STATISTICS s = d.Counters();
  return s.Counter[velkcr::kStatRxUnicastFrames] +
         s.Counter[velkcr::kStatRxMulticastFrames] +
         s.Counter[velkcr::kStatRxBroadcastFrames] -
         s.Counter[velkcr::kStatRxDiscards] - d.QueuedRxFrames();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = tavfuzz::Kept<World>();
  tavfuzz::Rig& rig = w.kept.Get();
  tavhost::NdisEdge& edge = rig.edge();
  velkcr::Device& dev = rig.device();

  const uint64_t delivered0 = Delivered(dev);
  const uint64_t indicated0 = edge.receiver().FrameCount();
  const uint64_t replies0 = w.rarpReplies;
  bool faultFree = true;

  // Step kinds by the first byte of each step; the costly lifecycle steps
  // are rare and a reset happens at most once per input.
  static constexpr uint8_t kKinds[32] = {0, 0, 0, 0, 0, 1, 1, 1,  1,  1, 2,
                                         2, 2, 2, 2, 2, 2, 3, 3,  4,  5, 6,
                                         7, 7, 8, 8, 8, 9, 9, 10, 10, 2};
  bool resetDone = false;
  Input in(data, size);
  for (int step = 0; step < 64 && !in.empty(); ++step) {
    uint8_t op = kKinds[in.U8() % 32];
    if (op == 6 && resetDone) op = 8;
    if (op != 2 && op != 8) faultFree = false;
    switch (op) {
      case 0: {  // an NTB of any bytes
        const size_t n = in.U16() % 20000;
        const auto bytes = in.Bytes(n);
        const NTSTATUS st = tavfuzz::PickStatus(in.U8() & 0x0F, in.U32());
        (void)dev.CompleteReadRaw(bytes.data(), bytes.size(),
                                  static_cast<ULONG>(bytes.size()), st);
        break;
      }
      case 1: {  // any frame list inside the buffer
        const size_t n = in.U16() % 20000;
        const auto bytes = in.Bytes(n);
        std::vector<velkcr::Device::RawFrame> list(in.U8() % 17);
        for (auto& f : list) {
          f.offset = in.U16();
          f.length = in.U16();
        }
        const ULONG byteCount = in.U16();
        (void)dev.CompleteReadRaw(bytes.data(), bytes.size(), byteCount,
                                  STATUS_SUCCESS, &list);
        break;
      }
      case 2: {  // frames from the wire, packed by the device
        const int frames = in.U8() % 9;
        for (int i = 0; i < frames; ++i) {
          const size_t n = in.U16() % 1600;
          dev.ReceiveFromWire(in.Bytes(n));
        }
        dev.FlushReceive();
        break;
      }
      case 3: {  // a failed or empty read
        const NTSTATUS st = tavfuzz::PickStatus(in.U8(), in.U32());
        const std::vector<velkcr::Device::RawFrame> none;
        (void)dev.CompleteReadRaw(nullptr, 0, in.U16(), st, &none);
        break;
      }
      case 4:
        if (!rig.paused && edge.Pause() == NDIS_STATUS_SUCCESS) {
          rig.paused = true;
        }
        break;
      case 5:
        if (rig.paused && edge.Restart() == NDIS_STATUS_SUCCESS) {
          rig.paused = false;
        }
        break;
      case 6:
        resetDone = true;
        if (!rig.paused) (void)edge.Reset();
        break;
      case 7:
        if (in.U8() & 1) {
          dev.LinkUp(in.U32(), in.U32());
        } else {
          dev.LinkDown();
        }
        break;
      case 8:
        edge.Run(in.U8() % 40);
        break;
      case 9: {
        const uint8_t m = in.U8() % 3;
        dev.read.mode = m == 0   ? velkcr::Completion::Inline
                        : m == 1 ? velkcr::Completion::Later
                                 : velkcr::Completion::Held;
        dev.read.delayUs = in.U16() % 3000;  // settled within one input
        break;
      }
      case 10:
        dev.ReleaseHeld(in.U8() % 8);
        break;
    }
  }
  if (!rig.Settle()) {
    w.kept.Drop();  // halted with the model's checks; rebuilt next input
    return 0;
  }
  if (faultFree) {
    const uint64_t handed = Delivered(dev) - delivered0;
    const uint64_t indicated = edge.receiver().FrameCount() - indicated0;
    const uint64_t replies = w.rarpReplies - replies0;
    if (handed != indicated + replies) {
      tavfuzz::Fail(
          "frames handed over %llu, indicated %llu, RARP replies %llu",
          static_cast<unsigned long long>(handed),
          static_cast<unsigned long long>(indicated),
          static_cast<unsigned long long>(replies));
    }
  }
  edge.receiver().Clear();
  return 0;
}
