// The adapter's registry keywords, each absent or stored as an integer, a
// hexadecimal integer or a string of any value, with the device's reported
// limits and the faults an initialization can meet (allocations, the
// configuration, the lower driver's calls, a lower driver that does not
// know the adapter). Each input builds one adapter:
// initialize (success or a clean failure, which the model checks), some
// traffic, link changes and time, then halt with the model's leak checks.
// The driver stays loaded across inputs; an adapter is cheap enough.
//
// Oracles beyond the rule book, after a successful initialization: the
// multicast list size, the link speed, the connect state and the current
// address answer what the keywords and the device said; with connect
// notifications off and no debounce NDIS is told nothing; once the link has
// stayed put longer than the debounce, the connect state answers the last
// connect notification.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "host/packets.h"
#include "tests/fuzz/fuzz_world.h"

namespace {

using tavfuzz::Fail;
using tavfuzz::Input;

constexpr uint64_t kPoolBudget = 2ull << 20;

// What a keyword holds; `known` is the integer a read gives, when that does
// not depend on how NDIS converts a string.
struct Keyword {
  bool present = false;
  std::optional<ULONG> known;
};

const ULONG kInteresting[] = {
    0,          1,          2,          5,          8,         16,   20,
    32,         64,         100,        500,        1000,      4096, 10000000,
    0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFCE9, 0x0000C0A8};

ULONG PickValue(Input& in) {
  const uint8_t sel = in.U8();
  return sel < 2 * std::size(kInteresting)
             ? kInteresting[sel % std::size(kInteresting)]
             : in.U32();
}

std::u16string Widen(const std::string& s) { return {s.begin(), s.end()}; }

// Stores one integer keyword in one of the forms the registry may hold.
Keyword PutInteger(tavmodel::KeywordStore& k, const char* name, Input& in) {
  Keyword kw;
  const uint8_t form = in.U8() % 6;
  if (form < 2) return kw;  // absent
  kw.present = true;
  const ULONG v = PickValue(in);
  switch (form) {
    case 2:
      k.SetInteger(name, v);
      kw.known = v;
      break;
    case 3:
      k.SetHex(name, v);
      kw.known = v;
      break;
    case 4: {  // the number as text, with blanks, a sign or a 0x prefix
      const uint8_t deco = in.U8();
      std::string text = (deco & 4) ? "0x" +
                                          [&] {
                                            char b[16];
                                            std::snprintf(b, sizeof b, "%x", v);
                                            return std::string(b);
                                          }()
                                    : std::to_string(v);
      if (deco & 1) text = "  " + text;
      if (deco & 2) text += " ";
      if (deco & 8) text = "-" + text;
      k.SetString(name, Widen(text));
      break;
    }
    default: {  // any text
      const auto bytes = in.Bytes(in.U8() % 12);
      k.SetString(name, std::u16string(bytes.begin(), bytes.end()));
      break;
    }
  }
  return kw;
}

struct Setup {
  tavmodel::KeywordStore keywords;
  Keyword maxMulticast, connectionSpeed, connectNotifications, connectFilter,
      initiallyConnected, rarpServer;
  std::optional<std::array<uint8_t, 6>> address;  // a 6-byte NetworkAddress
  tavhost::EdgeConfig cfg;
  tavmodel::AllocFaults faults;
  NDIS_STATUS failOpenConfiguration = NDIS_STATUS_SUCCESS;
  UCHAR failAttributesType = 0;
};

void ReadSetup(Input& in, Setup& s) {
  auto& k = s.keywords;
  // The debug mask: the prints cost most of an input's time, so while
  // fuzzing a mask keeps only its error bit (a text mask, whose value NDIS
  // converts, none); a replay with TAVFUZZ_DEBUGLEVEL set (the CI's and the
  // coverage report's) keeps the keyword as the input gives it, and formats
  // every message.
  Keyword debug = PutInteger(k, "TAVOUSB_DebugLevel", in);
  static const bool fullMask = std::getenv("TAVFUZZ_DEBUGLEVEL") != nullptr;
  if (debug.present && !fullMask)
    k.SetInteger("TAVOUSB_DebugLevel", debug.known.value_or(0) & 0x10);
  (void)PutInteger(k, "EnableCR9002", in);
  // NetCfgInstanceId: any text, stored with or without room for a
  // terminator, or long enough to fill an NDIS_STRING.
  if (const uint8_t id = in.U8(); id & 1) {
    const auto bytes = in.Bytes(in.U8() % 40);
    std::u16string text(bytes.begin(), bytes.end());
    if (id & 4) text.resize(32767 - (id >> 7), u'7');
    k.SetString("NetCfgInstanceId", text, (id & 2) != 0);
  }
  const uint8_t addr = in.U8();
  if (addr & 1) {
    const auto bytes = in.Bytes((addr & 2) ? 6 : in.U8() % 13);
    k.SetNetworkAddress(bytes);
    if (bytes.size() == 6) {
      s.address.emplace();
      std::memcpy(s.address->data(), bytes.data(), 6);
    }
  }
  s.maxMulticast = PutInteger(k, "MaximumMulticastList", in);
  s.connectionSpeed = PutInteger(k, "ConnectionSpeed", in);
  s.connectNotifications = PutInteger(k, "EnableConnectNotifications", in);
  s.connectFilter = PutInteger(k, "ConnectFilter", in);
  s.initiallyConnected = PutInteger(k, "InitiallyConnected", in);
  (void)PutInteger(k, "ForceDefaultIndication", in);
  (void)PutInteger(k, "NumTxTransportBuffers", in);
  s.rarpServer = PutInteger(k, "EnableDriverRARPServer", in);
  (void)PutInteger(k, "DriverRARPIpAddress", in);

  // The device's limits. Unless the input says otherwise, receive DBUFs as
  // small as the transmit ones: the pools are made and freed per input.
  WDM_DEVICE_INFO& info = s.cfg.device.info;
  info.RxBufferDataSize = 2048;
  const uint8_t limits = in.U8();
  if (limits & 1) info.MaxFrameSize = in.U16();
  if (limits & 2) info.NumberMCFilters = in.U16();
  // At least the NTB headers the device puts there: a device that reported
  // less could not frame what the driver lets through, and would drop it.
  if (limits & 4) info.TxHeaderReserve = 28 + in.U16() % 100;
  if (limits & 8)
    info.RxBufferDataSize = (in.U8() & 1) ? PickValue(in) : 2048u + in.U16();
  if (limits & 16)
    info.TxBufferDataSize =
        (in.U8() & 1) ? PickValue(in) : 64u + in.U16() % 4096;
  if (limits & 32) info.DeviceFlags = in.U32();
  if (limits & 64) info.bRequeueTxOnWriteComplete = in.U8() & 1;
  if (limits & 128) {
    const auto mac = in.Bytes(6);
    if (!mac.empty())
      std::memcpy(info.PermanentAddress, mac.data(), mac.size());
  }
  s.cfg.device.seed = in.U8();

  // Faults an initialization can meet.
  const uint8_t faults = in.U8();
  velkcr::DeviceConfig& d = s.cfg.device;
  switch (faults % 16) {
    case 0:
      s.faults.failNth = 1 + in.U8() % 48;
      break;
    case 1:
      d.answerFullLengthOnce = true;
      break;
    case 2:
      d.rejectRegistration = true;
      break;
    case 3:
      d.refuseTable = true;
      break;
    case 4:
      d.noClientContextInNewDevice = true;
      break;
    case 5:
      d.queryPendingFails = true;
      break;
    case 6:
      s.failOpenConfiguration = NDIS_STATUS_RESOURCES;
      break;
    case 7:
      s.failAttributesType =
          (in.U8() & 1)
              ? NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES
              : NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES;
      break;
    case 8:
      for (int i = in.U8() % 4; i > 0; --i) d.extraOids.push_back(in.U32());
      break;
    case 9:
      d.noSysHandle = true;
      break;
    default:
      break;
  }
}

// The operations an initialization makes that may fail.
void SetInitFaults(velkcr::Device& dev, Input& in) {
  const uint8_t sel = in.U8();
  if ((sel & 0x80) == 0) return;
  velkcr::OpControl* ops[] = {&dev.open, &dev.getDeviceInfo,
                              &dev.getSupportedOids, &dev.setNetworkAddress,
                              &dev.control};
  velkcr::OpControl& op = *ops[sel % std::size(ops)];
  const uint8_t how = in.U8();
  op.mode =
      how % 3 == 0 ? velkcr::Completion::Inline : velkcr::Completion::Later;
  op.delayUs = 1000u * (1 + how % 5);
  op.status = (how & 8) ? static_cast<NTSTATUS>(0xC0000002)  // not implemented
                        : tavfuzz::PickStatus(in.U8(), in.U32());
}

tavhost::Bytes RarpRequest(size_t length, const uint8_t* mac) {
  tavhost::Bytes f(length < 14 ? 14 : length, 0);
  std::memset(f.data(), 0xFF, 6);
  std::memcpy(f.data() + 6, mac, 6);
  f[12] = 0x80;
  f[13] = 0x35;
  const uint8_t body[] = {0, 1, 8, 0, 6, 4, 0, 3};
  for (size_t i = 0; i < sizeof body && 14 + i < f.size(); ++i)
    f[14 + i] = body[i];
  return f;
}

void CheckFigures(const Setup& s, tavhost::NdisEdge& edge) {
  const WDM_DEVICE_INFO& info = s.cfg.device.info;
  ULONG list = info.NumberMCFilters & 0x7FFFu;
  if (list < 32) list = 32;
  if (s.maxMulticast.present && !s.maxMulticast.known) return;  // text
  if (s.maxMulticast.known && *s.maxMulticast.known <= list)
    list = *s.maxMulticast.known;
  const ULONG gotList = tavfuzz::QueryNow(edge, OID_802_3_MAXIMUM_LIST_SIZE);
  if (gotList != list)
    Fail("multicast list size %u, expected %u", gotList, list);

  if (!s.connectionSpeed.present || s.connectionSpeed.known) {
    const ULONG speed = s.connectionSpeed.known.value_or(10000000);
    const ULONG got = tavfuzz::QueryNow(edge, OID_GEN_LINK_SPEED);
    if (got != speed / 100)
      Fail("link speed %u, ConnectionSpeed %u", got, speed);
  }
  if (!s.initiallyConnected.present || s.initiallyConnected.known) {
    const ULONG state = s.initiallyConnected.known.value_or(1) != 0
                            ? MediaConnectStateConnected
                            : MediaConnectStateDisconnected;
    const ULONG got = tavfuzz::QueryNow(edge, OID_GEN_MEDIA_CONNECT_STATUS);
    if (got != state) Fail("connect state %u, expected %u", got, state);
  }
  uint8_t current[6];
  tavfuzz::QueryBytesNow(edge, OID_802_3_CURRENT_ADDRESS, current, 6);
  const uint8_t* want = s.address ? s.address->data() : info.PermanentAddress;
  if (std::memcmp(current, want, 6) != 0)
    Fail("current address is not the one configured");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavfuzz::Boot();
  tavmodel::ClearDebugLog();  // a long run keeps no log
  // A small pool, as a busy machine's may be: a huge transmit pool then
  // fails after some hundred buffers rather than after 256 MiB of them. A
  // default adapter holds about 300 KiB.
  tavmodel::SetPoolBudget(kPoolBudget);
  Input in(data, size);
  Setup s;
  ReadSetup(in, s);
  {
    tavhost::NdisEdge edge(s.cfg);
    edge.ndis().failOpenConfiguration = s.failOpenConfiguration;
    edge.ndis().failAttributesType = s.failAttributesType;
    edge.receiver().SetKeepFrames(false);
    // RARP replies are the miniport's own frames.
    edge.sender().foreignFrame = [](const tavhost::Bytes& f) {
      return f.size() >= 22 && tavhost::Get16(f, 12) == 0x8035 &&
             tavhost::Get16(f, 20) == 4;
    };
    SetInitFaults(edge.device(), in);
    tavmodel::SetAllocFaults(s.faults);
    const NDIS_STATUS st = edge.Initialize(s.keywords);
    tavmodel::ResetFaults();
    tavfuzz::Trace("initialize %#x", static_cast<unsigned>(st));
    if (st != NDIS_STATUS_SUCCESS) return 0;  // checked clean by the edge
    velkcr::Device& dev = edge.device();
    for (velkcr::OpControl* op :
         {&dev.open, &dev.getDeviceInfo, &dev.getSupportedOids,
          &dev.setNetworkAddress, &dev.control}) {
      *op = velkcr::OpControl{};
    }
    CheckFigures(s, edge);

    // Traffic, link changes and time.
    bool connected = s.initiallyConnected.known.value_or(1) != 0;
    bool settled =
        s.initiallyConnected.present == s.initiallyConnected.known.has_value();
    for (int step = 0; step < 12 && !in.empty(); ++step) {
      const uint8_t op = in.U8() % 6;
      tavfuzz::Trace("step %u", op);
      switch (op) {
        case 0: {
          const size_t n = in.U16() % 1600;
          auto frame = in.Bytes(n);
          // A disconnected adapter completes sends with success and puts
          // nothing on the wire, which the edge's wire check at halt would
          // take for lost frames; the notification target covers it.
          if (tavfuzz::QueryNow(edge, OID_GEN_MEDIA_CONNECT_STATUS) ==
              MediaConnectStateConnected) {
            (void)edge.sender().SendFrames({frame});
          }
          break;
        }
        case 1:
          dev.ReceiveFromWire(in.Bytes(in.U16() % 1600));
          dev.FlushReceive();
          break;
        case 2: {
          static const size_t kLengths[] = {41, 42, 60, 1500, 2030};
          const uint8_t sel = in.U8();
          const size_t len = sel < 200 ? kLengths[sel % 5] : in.U16() % 2100;
          dev.ReceiveFromWire(
              RarpRequest(len, dev.Config().info.PermanentAddress));
          dev.FlushReceive();
          break;
        }
        case 3:
          if (in.U8() & 1) {
            dev.LinkUp(1 + in.U32() % 0xFFFFFFFEu, 1 + in.U32() % 0xFFFFFFFEu);
            connected = true;
          } else {
            dev.LinkDown();
            connected = false;
          }
          settled = true;
          break;
        case 4: {
          const ULONG rx = 1 + in.U32() % 0xFFFFFFFEu;
          const ULONG tx = 1 + in.U32() % 0xFFFFFFFEu;
          const uint8_t how = in.U8();
          // A connected device with a zero speed has no usable link: what
          // NDIS is told then depends on what it was told before, and the
          // connect state is not the last notification's until the next
          // link change.
          if (how & 2) settled = false;
          dev.SetSpeeds((how & 2) ? 0 : rx, tx, how & 1);
          break;
        }
        default:
          edge.Run(in.U8() % 16);
          break;
      }
    }
    const bool filterKnown = !s.connectFilter.present || s.connectFilter.known;
    const ULONG filter = s.connectFilter.known.value_or(0);
    const bool notifyKnown =
        !s.connectNotifications.present || s.connectNotifications.known;
    const bool notifications = s.connectNotifications.known.value_or(1) != 0;
    tavfuzz::Trace("filter %u (%s), notifications %d (%s)", filter,
                   filterKnown ? "known" : "text", notifications,
                   notifyKnown ? "known" : "text");
    if (filterKnown && filter <= 40) {
      // The receive timer's passes start 10 ms after the initialization.
      edge.Run(filter + 14);
      if (settled) {
        const ULONG want = connected ? MediaConnectStateConnected
                                     : MediaConnectStateDisconnected;
        const ULONG got = tavfuzz::QueryNow(edge, OID_GEN_MEDIA_CONNECT_STATUS);
        if (got != want)
          Fail("connect state %u, the device last said %u", got, want);
      }
      if (notifyKnown && !notifications && filter == 0 &&
          !edge.status().links().empty()) {
        Fail("a link indication with connect notifications off");
      }
    }
    dev.ReleaseHeld();
    edge.Run(2);
  }  // halted, the device removed, the model's checks made
  return 0;
}
