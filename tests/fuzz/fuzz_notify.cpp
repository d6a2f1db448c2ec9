// The lower driver's notifications: any code, arguments and payload length,
// interleaved with sends and their cancels, the write completion mode,
// pause, restart, reset, PnP events of every code, surprise removal (also
// announced first with no adapter, as an old lower driver did), link
// queries and time.
//
// Oracles beyond the rule book:
// - MPORT_NOTIFY_GET_CONNECT_STATUS answers the state of the last
//   MPORT_NOTIFY_CONNECT at once;
// - OID_GEN_MEDIA_CONNECT_STATUS answers the state last indicated to NDIS,
//   and OID_GEN_LINK_SPEED the larger speed of that indication;
// - once a few passes have run with no new notification, the state last
//   indicated is the state of the last MPORT_NOTIFY_CONNECT, except that a
//   connected link with a zero speed counts as disconnected once NDIS has
//   been told anything (it stays down until the device reports real
//   speeds);
// - every list sent comes back exactly once (the sender's rules), and none
//   is out once the adapter has settled.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "tests/fuzz/fuzz_world.h"

namespace {

using tavfuzz::Fail;
using tavfuzz::Input;

constexpr ULONG kDefaultSpeed = 10000000;  // ConnectionSpeed when absent

struct World {
  // What NDIS was last told; an adapter starts connected at ConnectionSpeed.
  NDIS_MEDIA_CONNECT_STATE indicated = MediaConnectStateConnected;
  ULONG64 indicatedSpeed = kDefaultSpeed;
  tavfuzz::KeptRig kept{
      {}, [this](tavfuzz::Rig& rig) {
        indicated = MediaConnectStateConnected;
        indicatedSpeed = kDefaultSpeed;
        connected = true;
        everIndicated = false;
        zero = Zero::No;
        rig.edge().status().onLink = [this](const tavhost::LinkEvent& e) {
          everIndicated = true;
          indicated = e.connect;
          tavfuzz::Trace("indicated %d", static_cast<int>(e.connect));
          indicatedSpeed = e.rcvSpeed > e.xmitSpeed ? e.rcvSpeed : e.xmitSpeed;
        };
      }};
  bool connected = true;  // the last MPORT_NOTIFY_CONNECT
  bool everIndicated = false;
  uint64_t serial = 0;  // of the frames sent
  // Whether the notified speeds hold a zero. A pass that finds the link
  // disconnected, or finds a zero before anything was indicated, writes the
  // configured speed over them; when such a pass may have run, it is not
  // known.
  enum class Zero { No, Yes, Unknown } zero = Zero::No;

  void Speeds(ULONG rx, ULONG tx) {
    // While disconnected, a pass may write the configured speed over a zero
    // before the next connect comes.
    zero = rx != 0 && tx != 0           ? Zero::No
           : everIndicated && connected ? Zero::Yes
                                        : Zero::Unknown;
  }
  void Connect(bool up) {
    connected = up;
    if (!up && zero == Zero::Yes) zero = Zero::Unknown;
  }
};

uint32_t Swap32(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

void Notify(velkcr::Device& dev, Input& in, World& w, bool dispatch) {
  const uint8_t sel = in.U8();
  // Mostly the codes the dispatcher knows; now and then any code.
  const USHORT code = sel < 232 ? static_cast<USHORT>(sel % 31) : in.U16();
  const USHORT wArg =
      (in.U8() & 1) ? in.U16() : static_cast<USHORT>(in.U8() & 3);
  const uint8_t form = in.U8();
  ULONG ulArg = 0;
  std::unique_ptr<uint8_t[]> payload;
  std::unique_ptr<PACKET_INFO[]> records;
  void* pArg = nullptr;
  tavmodel::ScopedIrql irql(dispatch ? DISPATCH_LEVEL : PASSIVE_LEVEL);
  if (code == MPORT_NOTIFY_GET_CONNECT_STATUS) {
    // The lower driver asks with a one-byte answer.
    payload.reset(new uint8_t[1]{0xEE});
    dev.Notify(code, wArg, in.U32(), payload.get());
    if (payload[0] != (w.connected ? 1 : 0)) {
      Fail("GET_CONNECT_STATUS answered %u after a %s notification", payload[0],
           w.connected ? "connect" : "disconnect");
    }
    return;
  }
  if (code == MPORT_NOTIFY_PACKET_SEND_COMPLETE) {
    // Records the lower driver owns and the miniport did not write: a
    // frame of the driver's own (no NET_BUFFER), as a RARP reply is.
    const size_t n = form % 4;
    if (n > 0) {
      records.reset(new PACKET_INFO[n]());
      for (size_t i = 0; i + 1 < n; ++i) records[i].pNext = &records[i + 1];
      pArg = records.get();
    }
    dev.Notify(code, wArg, in.U32(), pArg);
    return;
  }
  // A payload of exactly the length ulArg gives, or of 8 bytes for the
  // byte-swapped length form (0x0800 in the low half); other forms with no
  // payload at all.
  size_t len = 0;
  switch (form % 6) {
    case 0:
      ulArg = 8;
      len = 8;
      break;
    case 1:
      ulArg = 0x0800 | static_cast<ULONG>(in.U16()) << 16;
      len = 8;
      break;
    case 2:
      len = in.U8() % 24;
      ulArg = static_cast<ULONG>(len);
      break;
    case 3:
      ulArg = in.U32();
      break;
    default:
      break;  // no arguments
  }
  if (len > 0) {
    payload.reset(new uint8_t[len]);
    const auto bytes = in.Bytes(len);
    std::memset(payload.get(), 0, len);
    if (!bytes.empty()) std::memcpy(payload.get(), bytes.data(), bytes.size());
    pArg = payload.get();
  }
  if (code == MPORT_NOTIFY_CONNECT) w.Connect(wArg != 0);
  if (code == MPORT_NOTIFY_SPEED && len == 8) {
    uint32_t v[2];
    std::memcpy(v, payload.get(), 8);
    if (ulArg == 8) {
      w.Speeds(v[0], v[1]);
    } else {
      w.Speeds(Swap32(v[0]), Swap32(v[1]));
    }
  }
  tavfuzz::Trace("notify code %u wArg %#x ulArg %#x payload %zu", code, wArg,
                 ulArg, len);
  dev.Notify(code, wArg, ulArg, pArg);
}

void Send(tavhost::NdisEdge& edge, Input& in, uint64_t& serial) {
  std::vector<tavhost::NblSpec> specs(1 + in.U8() % 3);
  for (auto& spec : specs) {
    spec.nbs.resize(1 + in.U8() % 3);
    for (auto& nb : spec.nbs) {
      const uint8_t sel = in.U8();
      const size_t len = sel < 16 ? sel : sel < 128 ? 60 : 14 + in.U16() % 1501;
      // Broadcast, and told apart by a serial: the sender matches the wire
      // against the lists by content.
      nb.frame.assign(len, sel);
      const size_t at = len >= 14 ? 6 : 0;
      if (at != 0) std::memset(nb.frame.data(), 0xFF, 6);
      ++serial;
      if (len > 0) {
        std::memcpy(nb.frame.data() + at, &serial,
                    std::min(sizeof(serial), len - at));
      }
      // Long frames may come in several MDLs (the first of them empty),
      // after a DataOffset, and in MDLs with no system address.
      if (sel >= 128 && (sel & 3) != 0) {
        static const ULONG kPieces[] = {0, 5, 9};
        const std::vector<ULONG> sizes(kPieces, kPieces + (sel & 3));
        const auto mapping =
            static_cast<tavhost::MdlMapping>(((sel >> 2) & 3) % 3);
        nb = tavhost::SplitNb(nb.frame, sizes, (sel >> 4) & 3, mapping);
      }
    }
  }
  // The last byte: the IRQL, and a cancel ID (0 for none) for every list.
  const uint8_t how = in.U8();
  const uintptr_t cancelId = (how >> 1) & 3;
  for (auto& spec : specs) spec.cancelId = reinterpret_cast<PVOID>(cancelId);
  tavfuzz::Trace("send %zu lists", specs.size());
  (void)edge.sender().Send(specs, how & 1 ? DISPATCH_LEVEL : PASSIVE_LEVEL);
}

void CheckLinkQueries(tavhost::NdisEdge& edge, const World& w) {
  const ULONG state = tavfuzz::QueryNow(edge, OID_GEN_MEDIA_CONNECT_STATUS);
  if (state != static_cast<ULONG>(w.indicated)) {
    Fail("OID_GEN_MEDIA_CONNECT_STATUS answered %u, NDIS was told %d", state,
         static_cast<int>(w.indicated));
  }
  const ULONG speed = tavfuzz::QueryNow(edge, OID_GEN_LINK_SPEED);
  if (speed != w.indicatedSpeed / 100) {
    Fail("OID_GEN_LINK_SPEED answered %u, the last indication said %llu bit/s",
         speed, static_cast<unsigned long long>(w.indicatedSpeed));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavmodel::SetMapLockedPagesFails(false);  // an earlier input may have left it
  World& w = tavfuzz::Kept<World>();
  tavfuzz::Rig& rig = w.kept.Get();
  tavhost::NdisEdge& edge = rig.edge();
  velkcr::Device& dev = rig.device();

  bool resetDone = false;
  bool sentWhileDown = false;
  Input in(data, size);
  for (int step = 0; step < 48 && !in.empty(); ++step) {
    const uint8_t op = in.U8();
    tavfuzz::Trace("step %d", op % 16);
    switch (op % 16) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4:
      case 5:
        Notify(dev, in, w, op & 0x80);
        break;
      case 6:
      case 7:
        if (rig.paused) break;
        // A disconnected adapter completes sends with success and puts
        // nothing on the wire.
        if (w.indicated != MediaConnectStateConnected) sentWhileDown = true;
        Send(edge, in, w.serial);
        break;
      case 8: {
        const uint8_t m = in.U8();
        dev.write.mode = m % 3 == 0   ? velkcr::Completion::Inline
                         : m % 3 == 1 ? velkcr::Completion::Later
                                      : velkcr::Completion::Held;
        dev.write.delayUs = in.U16() % 3000;
        dev.write.status = (m & 0x10) ? tavfuzz::PickStatus(in.U8(), in.U32())
                                      : STATUS_SUCCESS;
        // Mapping an MDL with no system address fails while set.
        tavmodel::SetMapLockedPagesFails((m & 0xC0) == 0xC0);
        if (m & 0x20) {
          // The close and the open a reset makes: later, or failing.
          const uint8_t how = in.U8();
          velkcr::OpControl& op = (how & 1) ? dev.open : dev.close;
          op.mode = (how & 2) ? velkcr::Completion::Later
                              : velkcr::Completion::Inline;
          op.delayUs = 1000u * (1 + (how >> 4));
          op.status =
              (how & 4) ? tavfuzz::PickStatus(how >> 3, 0) : STATUS_SUCCESS;
        }
        break;
      }
      case 9:
        if (op & 0x80) {
          edge.PnPEvent(NdisDevicePnPEventPowerProfileChanged);
        } else if (const uint8_t n = in.U8(); n & 0x80) {
          // Events this miniport has nothing to do for, and values past
          // those it knows (a surprise removal is step 11's).
          static const NDIS_DEVICE_PNP_EVENT kOthers[] = {
              NdisDevicePnPEventQueryRemoved,
              NdisDevicePnPEventRemoved,
              NdisDevicePnPEventQueryStopped,
              NdisDevicePnPEventStopped,
              static_cast<NDIS_DEVICE_PNP_EVENT>(6),
              static_cast<NDIS_DEVICE_PNP_EVENT>(0x7FFF)};
          edge.PnPEvent(kOthers[n % std::size(kOthers)]);
        } else {
          dev.ReleaseHeld(n % 8);
        }
        break;
      case 10:
        edge.Run(in.U8() % 24);
        break;
      case 11:
        // Not after a send to a disconnected adapter: the halt's wire check
        // would take its lists, completed with success, for lost frames.
        if ((op & 0x80) == 0 || (in.U8() & 3) != 0 || sentWhileDown) {
          CheckLinkQueries(edge, w);
          break;
        }
        // The device goes away and NDIS halts the adapter (a new one is
        // built for the next input). The lower driver gives back what it
        // holds.
        dev.read = velkcr::OpControl{};
        dev.write = velkcr::OpControl{};
        dev.open = velkcr::OpControl{};
        dev.close = velkcr::OpControl{};
        tavmodel::SetMapLockedPagesFails(false);
        {
          const uint8_t how = in.U8();
          // Before the removal proper, an old lower driver's announcement
          // of it, with no adapter in the location it hands over.
          if (how & 0x80) dev.CallDeviceRemoved(true);
          // The lower driver drops the connection first, and NDIS, not yet
          // told, brings the adapter back to D0.
          if (how & 0x40) {
            dev.CallDeviceRemoved();
            const ULONG d0 = NdisDeviceStateD0;
            tavhost::Bytes state(sizeof(d0));
            std::memcpy(state.data(), &d0, sizeof(d0));
            (void)edge.oids().Set(OID_PNP_SET_POWER, state);
          }
          edge.SurpriseRemove(
              static_cast<tavhost::NdisEdge::RemovalOrder>(how % 3));
        }
        w.kept.Drop();
        return 0;
      case 12:
        if (rig.paused) break;
        // A pause waits a second for writes the device holds before it
        // aborts them; most inputs let the device give them back first.
        if ((op & 0x80) == 0) dev.ReleaseHeld();
        if (edge.Pause() == NDIS_STATUS_SUCCESS) rig.paused = true;
        break;
      case 13:
        if (op & 0x80) {
          // NDIS cancels sends only of a running (or pausing) adapter.
          if (!rig.paused)
            edge.sender().CancelSends(
                reinterpret_cast<PVOID>(uintptr_t{1} + in.U8() % 3));
        } else if (rig.paused && edge.Restart() == NDIS_STATUS_SUCCESS) {
          rig.paused = false;
        }
        break;
      case 14:
        // Costly (the reset polls every 50 ms): half as likely as the other
        // steps and at most one per input.
        if ((op & 0x80) == 0) break;
        if (!resetDone && !rig.paused) (void)edge.Reset();
        resetDone = true;
        break;
      default:
        if (in.U8() & 1) {
          const ULONG rx = in.U32();
          const ULONG tx = in.U32();
          w.Connect(true);
          dev.LinkUp(rx, tx);
          w.Speeds(rx, tx);
        } else {
          w.Connect(false);
          dev.LinkDown();
        }
        break;
    }
  }

  // With no new notification, a few passes bring NDIS to the last notified
  // state, whatever the speeds (a zero speed is a disconnect for one pass).
  edge.Run(4);
  const bool down = !w.connected || w.zero == World::Zero::Yes;
  const auto expected =
      down ? MediaConnectStateDisconnected : MediaConnectStateConnected;
  if ((!w.connected || w.zero != World::Zero::Unknown) &&
      w.indicated != expected) {
    Fail("NDIS was last told %d, the lower driver last said %s%s",
         static_cast<int>(w.indicated), w.connected ? "connect" : "disconnect",
         w.zero == World::Zero::Yes ? " with a zero speed" : "");
  }
  CheckLinkQueries(edge, w);

  // Back to a device that is awake and connected, so the next input starts
  // where this one did.
  {
    tavmodel::ScopedIrql irql(DISPATCH_LEVEL);
    dev.Notify(MPORT_NOTIFY_SET_PWR_WORKING);
    dev.Notify(MPORT_NOTIFY_PWR_SELECTIVE_RESUME_WRITES);
  }
  dev.write = velkcr::OpControl{};
  dev.open = velkcr::OpControl{};
  dev.close = velkcr::OpControl{};
  tavmodel::SetMapLockedPagesFails(false);
  w.Connect(true);
  dev.LinkUp(100000000, 100000000);
  w.Speeds(100000000, 100000000);
  if (!rig.Settle()) {
    w.kept.Drop();
    return 0;
  }
  if (!edge.sender().ForgetSettled(!sentWhileDown)) {
    Fail("%zu sent lists still out after the adapter settled",
         edge.sender().Outstanding());
  }
  edge.status().Clear();
  return 0;
}
