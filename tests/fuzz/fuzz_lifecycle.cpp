// The data path under NDIS's lifecycle calls and the faults a system has:
// send chains of any shape (lists with more NET_BUFFERs than the adapter has
// transmit buffers, frames in many MDLs, without a system address, too long
// for a buffer, empty lists and NET_BUFFERs), the device holding, delaying
// or failing writes, RARP requests while the transmit buffers are taken,
// allocations, NET_BUFFER_LISTs, MDLs and mappings failing, cancels,
// statistics queries the lower driver answers late or fails, selective
// suspend with sends waiting, pause (with a reset arriving while it drains),
// restart, reset, shutdown, NDIS's check-for-hang poll, surprise removal and
// the driver's unload.
//
// Oracles beyond the rule book:
// - every list sent comes back exactly once, none is held once the adapter
//   has settled, and the frames of those completed with success are the
//   frames on the wire (the sender's rules);
// - in an input with no fault, no cancel and no lifecycle call, a list
//   comes back with success exactly when it fits: no NET_BUFFER longer than
//   a transmit buffer holds, no more NET_BUFFERs than the adapter has
//   transmit buffers;
// - check-for-hang never asks NDIS for a reset;
// - every statistics query is answered exactly once (the OID rules).
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>

#include "host/packets.h"
#include "tests/fuzz/fuzz_world.h"

namespace {

using tavfuzz::Fail;
using tavfuzz::Input;

constexpr uint32_t kRarpIp = 0xC0A80701;  // 192.168.7.1
constexpr ULONG kTxBuffers = 6;
// What a transmit buffer holds of a frame: TxBufferDataSize less
// TxHeaderReserve (the model's device: 2048 and 28).
constexpr size_t kTxRoom = 2048 - 28;
constexpr size_t kNbBudget = 40;

tavmodel::KeywordStore Keywords() {
  tavmodel::KeywordStore k;
  k.SetInteger("EnableDriverRARPServer", 1);
  k.SetHex("DriverRARPIpAddress", kRarpIp);
  k.SetInteger("NumTxTransportBuffers", kTxBuffers);
  return k;
}

// Receive buffers of 2 KB (a frame and its NTB headers) instead of the
// device's 16 KB: a new adapter zeroes 64 of them, and this target builds
// adapters often.
tavhost::EdgeConfig SmallReads() {
  tavhost::EdgeConfig cfg;
  cfg.device.info.RxBufferDataSize = 2048;
  return cfg;
}

bool IsRarpReply(const tavhost::Bytes& f) {
  return f.size() >= 22 && tavhost::Get16(f, 12) == 0x8035 &&
         tavhost::Get16(f, 20) == 4;
}

struct World {
  uint64_t serial = 0;
  // NET_BUFFERs sent by this input: past kNbBudget its sends are skipped,
  // as what costs an input's time is the frames it sends.
  size_t nbsSent = 0;
  // Lists of this input whose fate is known when nothing interferes: true
  // when they must come back with success.
  std::map<const NET_BUFFER_LIST*, bool> expected;
  tavfuzz::KeptRig kept{Keywords(),
                        [](tavfuzz::Rig& rig) {
                          rig.edge().receiver().SetKeepFrames(false);
                          rig.edge().sender().foreignFrame = IsRarpReply;
                        },
                        SmallReads()};
};

// A RARP request for the device's own address (or another's), to the
// broadcast address or the adapter's.
tavhost::Bytes RarpRequest(Input& in) {
  tavhost::Bytes f(42 + in.U8() % 20, 0);
  const uint8_t how = in.U8();
  std::memset(f.data(), 0xFF, 6);
  if (how & 1) {
    static const uint8_t kOwn[6] = {0x02, 0x50, 0xC2, 0x00, 0x00, 0x01};
    std::memcpy(f.data(), kOwn, 6);
  }
  const uint8_t mac[6] = {0x02, 0x11, 0x22,
                          0x33, 0x44, static_cast<uint8_t>(how)};
  std::memcpy(f.data() + 6, mac, 6);
  tavhost::Put16(f, 12, 0x8035);
  tavhost::Put16(f, 14, 1);
  tavhost::Put16(f, 16, 0x0800);
  f[18] = 6;
  f[19] = 4;
  tavhost::Put16(f, 20, 3);
  std::memcpy(f.data() + 22, mac, 6);
  std::memcpy(f.data() + 32, mac, 6);
  if (how & 0x80) f[14 + (how & 0x1F) % 28] ^= 0xFF;  // something wrong in it
  return f;
}

// One send call: 1..4 lists of 0..kTxBuffers+2 NET_BUFFERs of any shape.
// Returns whether each list fits (all its NET_BUFFERs a transmit buffer
// holds, no more of them than there are transmit buffers).
void Send(tavhost::NdisEdge& edge, Input& in, World& w) {
  if (w.nbsSent >= kNbBudget) return;
  std::vector<tavhost::NblSpec> specs(1 + in.U8() % 4);
  std::vector<bool> fits;
  for (auto& spec : specs) {
    const uint8_t count = in.U8();
    spec.nbs.resize(count % 16 < 12 ? 1 + count % 3 : count % (kTxBuffers + 3));
    bool ok = spec.nbs.size() <= kTxBuffers;
    for (auto& nb : spec.nbs) {
      const uint8_t sel = in.U8();
      size_t len = sel < 8 ? sel : sel < 128 ? 60 : 14 + in.U16() % 1501;
      if (sel >= 250) len = kTxRoom - 2 + (sel - 250);  // around the edge
      if (len > kTxRoom) ok = false;
      nb.frame.assign(len, sel);
      const size_t at = len >= 14 ? 6 : 0;
      if (at != 0) std::memset(nb.frame.data(), 0xFF, 6);
      ++w.serial;
      if (len > at) {
        std::memcpy(nb.frame.data() + at, &w.serial,
                    std::min(sizeof(w.serial), len - at));
      }
      if (sel >= 64 && (sel & 7) != 0) {
        // Many MDLs (more fragments than pages), a DataOffset, MDLs with no
        // system address.
        std::vector<ULONG> sizes;
        const uint8_t shape = in.U8();
        for (int i = 0; i < 1 + (shape & 15); ++i) {
          sizes.push_back(static_cast<ULONG>(in.U8() % 9));
        }
        const auto mapping = static_cast<tavhost::MdlMapping>((shape >> 4) % 3);
        nb = tavhost::SplitNb(nb.frame, sizes, (shape >> 6) * 5, mapping);
      }
    }
    fits.push_back(ok);
    w.nbsSent += spec.nbs.size();
  }
  const uint8_t how = in.U8();
  const uintptr_t cancelId = (how >> 1) & 3;
  for (auto& spec : specs) spec.cancelId = reinterpret_cast<PVOID>(cancelId);
  tavfuzz::Trace("send %zu lists", specs.size());
  PNET_BUFFER_LIST nbl =
      edge.sender().Send(specs, how & 1 ? DISPATCH_LEVEL : PASSIVE_LEVEL);
  for (size_t i = 0; nbl != nullptr; ++i, nbl = NET_BUFFER_LIST_NEXT_NBL(nbl)) {
    // The head's Next is read after the call: the builder keeps the links.
    w.expected[nbl] = fits[i];
  }
}

velkcr::Completion Mode(uint8_t m) {
  switch (m % 4) {
    case 0:
      return velkcr::Completion::Inline;
    case 1:
      return velkcr::Completion::Later;
    default:
      return velkcr::Completion::Held;
  }
}

void QueryStatistics(tavhost::NdisEdge& edge, velkcr::Device& dev, Input& in) {
  const uint8_t how = in.U8();
  velkcr::OpControl& op = (how & 1) ? dev.getAllStatistics : dev.getStatistic;
  op.mode = Mode(how >> 1);
  op.delayUs = 500u * (1 + (how >> 5));
  op.status =
      (how & 8) ? tavfuzz::PickStatus(in.U8(), in.U32()) : STATUS_SUCCESS;
  // OID_GEN_XMIT_OK up to OID_GEN_STATISTICS.
  const NDIS_OID oid = OID_GEN_XMIT_OK + in.U8() % 6;
  const UINT length = (how & 0x10) ? 4 : 8;
  auto& oids = edge.oids();
  const auto t = oid == OID_GEN_STATISTICS
                     ? oids.Begin(NdisRequestQueryStatistics, oid, {},
                                  sizeof(NDIS_STATISTICS_INFO))
                     : oids.Begin(NdisRequestQueryInformation, oid, {}, length);
  if (how & 0x40) oids.Cancel(t);
  // NDIS makes one request at a time: this one is answered before the next
  // step. A cancelled one may leave the device's answer held for later.
  op = velkcr::OpControl{};
  if (!oids.Done(t)) {
    dev.ReleaseHeld();
    (void)oids.Wait(t, 2000);
  }
}

// The packet filter, the multicast list (up to past the device's 32) or a
// lookahead of a wrong length, set as NDIS sets them; while the device is
// closed or in reset they stay away from it.
void SetAddressing(tavhost::NdisEdge& edge, Input& in) {
  const uint8_t which = in.U8();
  auto& oids = edge.oids();
  switch (which % 3) {
    case 0:
      (void)oids.SetPacketFilter(in.U8() & 0x3F);
      break;
    case 1: {
      std::vector<tavhost::Mac> list((which >> 2) % 40);
      for (size_t i = 0; i < list.size(); ++i) {
        list[i] = {0x01, 0x00, 0x5E, 0x00, 0x00, static_cast<uint8_t>(i)};
      }
      (void)oids.SetMulticastList(list);
      break;
    }
    default:
      (void)oids.Set(OID_GEN_CURRENT_LOOKAHEAD,
                     tavhost::Bytes((which >> 2) % 6, 0x40));
      break;
  }
}

// The lower driver answers everything it holds, as it does in the end: NDIS
// halts an adapter only once its requests are back.
void Quiesce(tavhost::NdisEdge& edge, velkcr::Device& dev) {
  tavmodel::ResetFaults();
  for (velkcr::OpControl* op : {&dev.open, &dev.close, &dev.getStatistic,
                                &dev.getAllStatistics, &dev.write, &dev.read}) {
    *op = velkcr::OpControl{};
  }
  dev.ReleaseHeld();
  edge.Run(1);
  dev.ReleaseHeld();
}

// Before a halt, whose wire check would take the lists a disconnected
// adapter completed with success (and never sent) for lost frames: the
// sends drain, then the sender forgets them.
void ForgetUnsent(tavhost::NdisEdge& edge) {
  {
    // Lists a selective suspend keeps queued would stay out for up to a
    // thousand passes, and nothing is forgotten while any list is out.
    tavmodel::ScopedIrql irql(DISPATCH_LEVEL);
    edge.device().Notify(MPORT_NOTIFY_SET_PWR_WORKING);
    edge.device().Notify(MPORT_NOTIFY_PWR_SELECTIVE_RESUME_WRITES);
  }
  for (int i = 0; i < 100 && edge.sender().Outstanding() != 0; ++i) {
    edge.Run(2);
  }
  (void)edge.sender().ForgetSettled(false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = tavfuzz::Kept<World>();
  if (std::getenv("TAVFUZZ_ECHO")) tavmodel::SetDebugEcho(stderr);
  tavfuzz::Rig& rig = w.kept.Get();
  tavhost::NdisEdge& edge = rig.edge();
  velkcr::Device& dev = rig.device();
  w.expected.clear();
  w.nbsSent = 0;

  bool plain = true;  // no fault, cancel or lifecycle call
  int resets = 0;
  bool stalled = false;
  bool closed = false;  // a reset left the device closed
  bool sentWhileDown = false;
  bool linkDown = false;
  // Every send goes through here: one made while the link is down is
  // remembered, as such a list may come back unsent.
  auto send = [&](Input& from) {
    if (linkDown) sentWhileDown = true;
    Send(edge, from, w);
  };
  auto sendOneFrame = [&] {
    const uint8_t frame[] = {0, 0, 0x40, 0};  // one 60-byte frame
    Input one(frame, sizeof(frame));
    send(one);
  };
  Input in(data, size);
  for (int step = 0; step < 24 && !in.empty(); ++step) {
    const uint8_t op = in.U8();
    tavfuzz::Trace("step %d", op % 16);
    switch (op % 16) {
      case 0:
      case 1:
      case 2:
        if (rig.paused) break;
        send(in);
        break;
      case 3: {  // how the device takes writes
        const uint8_t m = in.U8();
        dev.write.mode = Mode(m);
        dev.write.delayUs = in.U16() % 4000;
        dev.write.status = (m & 0x10) ? tavfuzz::PickStatus(in.U8(), in.U32())
                                      : STATUS_SUCCESS;
        dev.write.failNth = (m & 0x20) ? 1 + in.U8() % 4 : 0;
        dev.outOfOrderWrites = (m & 0x40) != 0;
        if (m & 0x10) plain = false;
        break;
      }
      case 4: {  // the system's faults, from now on
        const uint8_t f = in.U8();
        plain = false;
        tavmodel::AllocFaults faults;
        if (f & 1) faults.failNth = 1 + in.U8() % 6;
        tavmodel::SetAllocFaults(faults);
        tavmodel::SetMapLockedPagesFails((f & 2) != 0);
        tavmodel::SetNblAllocFails((f & 4) != 0);
        tavmodel::SetMdlAllocFails((f & 8) != 0);
        break;
      }
      case 5:
        if (op & 0x80) {
          dev.ReleaseHeld(in.U8() % 8);
        } else {
          edge.Run(in.U8() % 24);
        }
        break;
      case 6: {  // RARP requests and other frames from the wire
        const int n = 1 + in.U8() % 3;
        for (int i = 0; i < n; ++i) {
          if (in.U8() & 1) {
            dev.ReceiveFromWire(RarpRequest(in));
          } else {
            dev.ReceiveFromWire(in.Bytes(in.U16() % 1600));
          }
        }
        dev.FlushReceive();
        break;
      }
      case 7:
        plain = false;
        if (!rig.paused) {
          edge.sender().CancelSends(
              reinterpret_cast<PVOID>(uintptr_t{1} + in.U8() % 3));
        }
        break;
      case 8: {
        plain = false;
        if (!rig.paused) {
          const uint8_t how = in.U8();
          // NDIS may pass a reset down while the pause drains the sends
          // (the miniport refuses it at once); only during this pause.
          auto during = std::make_shared<bool>(true);
          if (how & 1) {
            tavmodel::ScheduleAfterUs(
                1000u * (1 + (how >> 4)),
                [&edge, during] {
                  if (*during) (void)edge.Reset(0);
                },
                PASSIVE_LEVEL);
          }
          // The device gives its writes back first, or while the pause
          // waits for them, or (rarely: it costs seconds of passes) not
          // before the pause gives up waiting and aborts them.
          const auto release = std::make_shared<bool>(true);
          if ((how & 0x0E) == 0x02) {
            tavmodel::ScheduleAfterUs(
                20000,
                [&dev, release] {
                  if (*release) dev.ReleaseHeld();
                },
                PASSIVE_LEVEL);
          } else if ((how & 0x0E) != 0 || (in.U8() & 7) != 0) {
            dev.ReleaseHeld();
          }
          // A send NDIS passes down while the pause drains.
          if (how & 0x40) {
            tavmodel::ScheduleAfterUs(
                2000,
                [&sendOneFrame, during] {
                  if (*during) sendOneFrame();
                },
                PASSIVE_LEVEL);
          }
          if (edge.Pause() == NDIS_STATUS_SUCCESS) rig.paused = true;
          *during = false;
          *release = false;
        } else {
          NDIS_RESTART_ATTRIBUTES attributes[2]{};
          attributes[0].Oid = OID_GEN_LINK_SPEED;
          attributes[0].Next = &attributes[1];
          attributes[1].Oid = OID_GEN_CURRENT_PACKET_FILTER;
          if (edge.Restart((in.U8() & 1) ? attributes : nullptr) ==
              NDIS_STATUS_SUCCESS) {
            rig.paused = false;
          }
        }
        break;
      }
      case 9: {  // a reset with the lower driver slow or failing
        plain = false;
        // One per input, and a second only to reopen a device the first
        // left closed.
        if (resets == 2 || (resets == 1 && !closed) || rig.paused) break;
        ++resets;
        const uint8_t how = in.U8();
        dev.read.mode =
            (how & 1) ? velkcr::Completion::Later : velkcr::Completion::Inline;
        dev.read.delayUs = 2000u * (1 + (how >> 5));
        velkcr::OpControl& lower = (how & 2) ? dev.open : dev.close;
        lower.mode =
            (how & 4) ? velkcr::Completion::Later : velkcr::Completion::Inline;
        lower.delayUs = 1000u * (1 + (how >> 4));
        lower.status =
            (how & 8) ? tavfuzz::PickStatus(how >> 4, 0) : STATUS_SUCCESS;
        // A statistics query the device answers late holds the reset's
        // poll until it is in.
        tavhost::OidRequester::Ticket t = 0;
        if (how & 0x10) {
          dev.getStatistic.mode = velkcr::Completion::Later;
          dev.getStatistic.delayUs = 60000;
          t = edge.oids().Begin(NdisRequestQueryInformation, OID_GEN_XMIT_OK,
                                {}, 8);
        }
        // What the device holds (a cancelled query's answer) comes back
        // while the reset polls for it.
        auto live = std::make_shared<bool>(true);
        tavmodel::ScheduleAfterUs(
            20000u * (1 + (how >> 6)),
            [&dev, live] {
              if (*live) dev.ReleaseHeld();
            },
            PASSIVE_LEVEL);
        // Frames the device delivers while the reset runs are dropped.
        if (how & 0x40) {
          dev.ReceiveFromWire(tavhost::Bytes(60, 0xFF));
          dev.FlushReceive();
        }
        // A write the device completes only after the reset's first poll,
        // which then waits for it.
        if ((how & 0x20) && !(how & 0x80)) {
          dev.write.mode = velkcr::Completion::Later;
          dev.write.delayUs = 70000;
          sendOneFrame();
          dev.write = velkcr::OpControl{};
        }
        // NDIS may still send while the reset runs.
        if (how & 0x80) {
          tavmodel::ScheduleAfterUs(
              10000,
              [&sendOneFrame, live] {
                if (*live) sendOneFrame();
              },
              PASSIVE_LEVEL);
        }
        const auto outcome = edge.Reset();
        *live = false;
        dev.ReleaseHeld();
        // A reset that could not open the device again leaves it closed:
        // a second one in this input tries again, the next input gets a
        // new adapter.
        closed =
            outcome.called && (outcome.returned == NDIS_STATUS_PENDING
                                   ? outcome.completion != NDIS_STATUS_SUCCESS
                                   : outcome.returned != NDIS_STATUS_SUCCESS);
        if (t != 0 && !edge.oids().Done(t)) (void)edge.oids().Wait(t, 2000);
        dev.read = velkcr::OpControl{};
        dev.open = velkcr::OpControl{};
        dev.close = velkcr::OpControl{};
        dev.getStatistic = velkcr::OpControl{};
        break;
      }
      case 10:
        if (op & 0x80) {
          SetAddressing(edge, in);
        } else {
          QueryStatistics(edge, dev, in);
        }
        break;
      case 11: {  // selective suspend with sends waiting
        plain = false;
        tavmodel::ScopedIrql irql(DISPATCH_LEVEL);
        const uint8_t how = in.U8();
        dev.Notify((how & 1) ? MPORT_NOTIFY_PWR_SELECTIVE_SUSPEND_DEVICE
                             : MPORT_NOTIFY_PWR_SELECTIVE_RESUME_WRITES);
        break;
      }
      case 12:
        // The held-sends pass limit: a device that never asks for its
        // writes again has them given back after a thousand passes.
        // Once per input, and with the device's writes given back first: a
        // send must come back within 30 s.
        if ((op & 0x80) && !stalled && (in.U8() & 3) == 0) {
          plain = false;
          stalled = true;
          dev.write = velkcr::OpControl{};
          dev.ReleaseHeld();
          edge.Run(1005);
        } else if (edge.CheckForHang()) {
          Fail("check-for-hang asked NDIS for a reset");
        }
        break;
      case 13:
        if ((op & 0x80) && (in.U8() & 3) == 0) {
          // The device goes away in halves, with requests and sends still
          // coming from NDIS before it halts the adapter (rarely: the next
          // input builds a new adapter).
          const uint8_t how = in.U8();
          Quiesce(edge, dev);
          if (how & 8) {
            // A statistics query that waits in the miniport for the
            // device's answer to a cancelled one, which comes only after
            // the lower driver has dropped the connection.
            velkcr::OpControl& op =
                (how & 0x10) ? dev.getAllStatistics : dev.getStatistic;
            const NDIS_OID oid =
                (how & 0x10) ? OID_GEN_STATISTICS : OID_GEN_XMIT_OK;
            const auto type = (how & 0x10) ? NdisRequestQueryStatistics
                                           : NdisRequestQueryInformation;
            const UINT length = (how & 0x10) ? sizeof(NDIS_STATISTICS_INFO) : 8;
            auto& oids = edge.oids();
            op.mode = velkcr::Completion::Held;
            const auto first = oids.Begin(type, oid, {}, length);
            oids.Cancel(first);
            op = velkcr::OpControl{};
            if (oids.Done(first)) {
              const auto second = oids.Begin(type, oid, {}, length);
              dev.CallDeviceRemoved();
              dev.ReleaseHeld();
              (void)oids.Wait(second, 2000);
            }
            Quiesce(edge, dev);
          }
          if (how & 1) dev.CallDeviceRemoved();
          if (how & 2) dev.RaiseSurpriseRemoval();
          // A reset NDIS passed down before it learnt of the removal: the
          // reopen finds no lower driver.
          if ((how & 4) && !rig.paused) (void)edge.Reset();
          edge.PnPEvent(NdisDevicePnPEventSurpriseRemoved);
          edge.Run(how >> 4);
          (void)edge.oids().Query(OID_GEN_XMIT_OK, 8);
          if (!rig.paused) send(in);
          Quiesce(edge, dev);
          if (sentWhileDown) ForgetUnsent(edge);
          w.kept.Drop();
          return 0;
        }
        // The driver may tell NDIS of a connect only some passes later:
        // a send after any disconnect may find it still disconnected.
        if (in.U8() & 1) {
          dev.LinkUp(100000000, 100000000);
        } else {
          plain = false;
          linkDown = true;
          dev.LinkDown();
        }
        break;
      case 14: {
        // The end of this adapter: shutdown, or a surprise removal, or halt
        // and the driver unloaded (loaded again by the next input).
        const uint8_t how = in.U8();
        Quiesce(edge, dev);
        if (sentWhileDown) ForgetUnsent(edge);
        // A new adapter costs more than many inputs: mostly shutdown.
        if (how % 16 > 2) {
          edge.Shutdown();
          break;
        }
        if (how % 16 == 1) {
          edge.SurpriseRemove(
              static_cast<tavhost::NdisEdge::RemovalOrder>((how >> 4) % 3));
        }
        w.kept.Drop();
        if (how % 16 == 2) {
          tavhost::UnloadDriverIfLoaded();
          // A load whose registration NDIS refuses fails, and leaves
          // nothing registered; the next input loads the driver again.
          if (how & 0x10) {
            tavmodel::SetRegisterFailure(NDIS_STATUS_RESOURCES);
            if (tavhost::EnsureDriverLoaded()) {
              Fail("the driver loaded though its registration failed");
            }
            tavmodel::SetRegisterFailure(NDIS_STATUS_SUCCESS);
          }
        }
        return 0;
      }
      default:
        // Sends queued behind a pass that found no buffers.
        if (!rig.paused) {
          dev.write.mode = velkcr::Completion::Held;
          send(in);
          send(in);
          dev.write.mode = velkcr::Completion::Inline;
        }
        break;
    }
  }

  Quiesce(edge, dev);
  {
    tavmodel::ScopedIrql irql(DISPATCH_LEVEL);
    dev.Notify(MPORT_NOTIFY_SET_PWR_WORKING);
    dev.Notify(MPORT_NOTIFY_PWR_SELECTIVE_RESUME_WRITES);
  }
  dev.LinkUp(100000000, 100000000);
  // A queue longer than the transmit buffers drains a pass (a millisecond)
  // per few NET_BUFFERs.
  for (int i = 0; i < 100 && edge.sender().Outstanding() != 0; ++i) {
    edge.Run(2);
  }
  if (closed || !rig.Settle()) {
    // The halt checks the wire against the lists sent: not those a
    // disconnected adapter completed without sending.
    if (sentWhileDown) ForgetUnsent(edge);
    w.kept.Drop();
    return 0;
  }
  if (edge.sender().Outstanding() != 0) {
    Fail("%zu sent lists still out after the adapter settled",
         edge.sender().Outstanding());
  }
  if (plain && !sentWhileDown) {
    for (const auto& [nbl, fits] : w.expected) {
      const NDIS_STATUS st = edge.sender().StatusOf(nbl);
      if ((st == NDIS_STATUS_SUCCESS) != fits) {
        Fail("a list that %s came back with %#x", fits ? "fits" : "cannot fit",
             static_cast<unsigned>(st));
      }
    }
  }
  w.expected.clear();
  if (!edge.sender().ForgetSettled(!sentWhileDown)) {
    Fail("the frames on the wire are not the frames sent");
  }
  edge.status().Clear();
  return 0;
}
