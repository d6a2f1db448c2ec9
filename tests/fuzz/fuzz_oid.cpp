// OID requests as NDIS makes them, one at a time: any OID, request type and
// buffer length (0, short, exact, huge) with any set contents, cancels, and
// new requests while the lower driver still owes a cancelled request's
// answer; the lower driver answering inline, later, held or failing, or at
// once while NDIS cancels the request.
//
// Oracle beyond the rule book: every request is answered exactly once
// (at once, or PENDING and then one NdisMOidRequestComplete); byte counts
// stay inside the buffer; a query refused for its length says in
// BytesNeeded how long the answer is; a method request (none is served) is
// refused at once and leaves its counts alone. Each buffer is a heap block of
// exactly its length, so a write past it is the address sanitizer's.
#include <cstdint>
#include <cstring>

#include "tests/fuzz/fuzz_world.h"

namespace {

using tavfuzz::Fail;
using tavfuzz::Input;

constexpr UINT kUntouched = 0xA5A5A5A5u;
constexpr NDIS_STATUS kBufferTooShort = static_cast<NDIS_STATUS>(0xC0010016L);

const NDIS_OID kOids[] = {
    OID_GEN_SUPPORTED_LIST,
    OID_GEN_HARDWARE_STATUS,
    OID_GEN_MEDIA_SUPPORTED,
    OID_GEN_MEDIA_IN_USE,
    OID_GEN_MAXIMUM_LOOKAHEAD,
    OID_GEN_MAXIMUM_TOTAL_SIZE,
    OID_GEN_LINK_SPEED,
    OID_GEN_TRANSMIT_BUFFER_SPACE,
    OID_GEN_RECEIVE_BUFFER_SPACE,
    OID_GEN_TRANSMIT_BLOCK_SIZE,
    OID_GEN_RECEIVE_BLOCK_SIZE,
    OID_GEN_VENDOR_ID,
    OID_GEN_VENDOR_DESCRIPTION,
    OID_GEN_VENDOR_DRIVER_VERSION,
    OID_GEN_CURRENT_PACKET_FILTER,
    OID_GEN_CURRENT_LOOKAHEAD,
    OID_GEN_DRIVER_VERSION,
    OID_GEN_PROTOCOL_OPTIONS,
    OID_GEN_MEDIA_CONNECT_STATUS,
    OID_GEN_MAXIMUM_SEND_PACKETS,
    OID_GEN_PHYSICAL_MEDIUM,
    OID_GEN_LINK_PARAMETERS,
    OID_GEN_INTERRUPT_MODERATION,
    OID_GEN_XMIT_OK,
    OID_GEN_RCV_OK,
    OID_GEN_XMIT_ERROR,
    OID_GEN_RCV_ERROR,
    OID_GEN_RCV_NO_BUFFER,
    OID_GEN_STATISTICS,
    OID_802_3_PERMANENT_ADDRESS,
    OID_802_3_CURRENT_ADDRESS,
    OID_802_3_MULTICAST_LIST,
    OID_802_3_MAXIMUM_LIST_SIZE,
    OID_PNP_CAPABILITIES,
    OID_PNP_QUERY_POWER,
    OID_PNP_SET_POWER,
};

struct Record {
  NDIS_OID_REQUEST r{};
  std::unique_ptr<uint8_t[]> buffer;
  UINT length = 0;
  bool pended = false;
  int completions = 0;
  NDIS_STATUS status = NDIS_STATUS_PENDING;
};

struct World {
  std::vector<std::unique_ptr<Record>> records;  // this input's
  Record* outstanding = nullptr;                 // pended, not completed
  uintptr_t nextId = 1;
  // This target is NDIS's OID side itself.
  tavfuzz::KeptRig kept{{}, [this](tavfuzz::Rig& rig) {
                          rig.edge().ndis().onOidComplete =
                              [this](PNDIS_OID_REQUEST req, NDIS_STATUS st) {
                                OnComplete(req, st);
                              };
                        }};

  void OnComplete(PNDIS_OID_REQUEST req, NDIS_STATUS st) {
    for (auto& rec : records) {
      if (&rec->r != req) continue;
      if (!rec->pended)
        Fail("OID %#x completed but not pended",
             rec->r.DATA.QUERY_INFORMATION.Oid);
      if (++rec->completions > 1)
        Fail("OID %#x completed twice", rec->r.DATA.QUERY_INFORMATION.Oid);
      if (st == NDIS_STATUS_PENDING) Fail("OID completed with PENDING");
      rec->status = st;
      if (outstanding == rec.get()) outstanding = nullptr;
      return;
    }
    Fail("completion of a request NDIS does not know (%p)",
         static_cast<void*>(req));
  }
};

UINT PickLength(Input& in) {
  switch (in.U8() % 6) {
    case 0:
      return 0;
    case 1:
      return in.U8() % 8;  // short of most answers
    case 2:
      return 4u << (in.U8() % 3);  // 4, 8 or 16
    case 3:
      return in.U16() % 1024;
    case 4:
      return 65536u + in.U16();  // huge
    default:
      return in.U16();
  }
}

void CheckAnswer(const Record& rec) {
  const auto& q = rec.r.DATA.QUERY_INFORMATION;
  const auto& s = rec.r.DATA.SET_INFORMATION;
  const NDIS_OID oid = q.Oid;
  const bool set = rec.r.RequestType == NdisRequestSetInformation;
  const UINT used = set ? s.BytesRead : q.BytesWritten;
  const UINT needed = set ? s.BytesNeeded : q.BytesNeeded;
  if (used != kUntouched && used > rec.length) {
    Fail("OID %#x: %u bytes %s of a %u-byte buffer", oid, used,
         set ? "read" : "written", rec.length);
  }
  // A query refused for its length says how long the answer is. A set
  // refused for its length answers BytesNeeded 0 in this driver's design,
  // whether the buffer was short or long.
  if (!set &&
      (rec.status == NDIS_STATUS_INVALID_LENGTH ||
       rec.status == kBufferTooShort) &&
      (needed == kUntouched || needed <= rec.length)) {
    Fail("OID %#x refused for its length %u with BytesNeeded %#x", oid,
         rec.length, needed);
  }
}

void Submit(World& w, tavfuzz::Rig& rig, Input& in) {
  const uint8_t kind = in.U8();
  NDIS_REQUEST_TYPE type = (kind & 3) == 0   ? NdisRequestQueryInformation
                           : (kind & 3) == 1 ? NdisRequestSetInformation
                           : (kind & 3) == 2 ? NdisRequestQueryStatistics
                                             : NdisRequestMethod;
  const uint8_t oidSel = in.U8();
  const NDIS_OID oid = oidSel < 240 ? kOids[oidSel % std::size(kOids)]
                                    : static_cast<NDIS_OID>(in.U32());
  auto rec = std::make_unique<Record>();
  rec->length = PickLength(in);
  rec->buffer.reset(new uint8_t[rec->length == 0 ? 1 : rec->length]);
  const auto contents = in.Bytes(rec->length < 64 ? rec->length : 64);
  std::memset(rec->buffer.get(), 0, rec->length);
  if (!contents.empty())
    std::memcpy(rec->buffer.get(), contents.data(), contents.size());
  NDIS_OID_REQUEST& r = rec->r;
  r.Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST;
  r.Header.Revision = NDIS_OID_REQUEST_REVISION_1;
  r.Header.Size = sizeof(NDIS_OID_REQUEST);
  r.RequestType = type;
  r.RequestId = reinterpret_cast<PVOID>(w.nextId++);
  if (type == NdisRequestMethod) {
    auto& m = r.DATA.METHOD_INFORMATION;
    m.Oid = oid;
    m.InformationBuffer = rec->buffer.get();
    m.InputBufferLength = rec->length / 2;
    m.OutputBufferLength = rec->length;
    m.MethodId = in.U32();
    m.BytesWritten = m.BytesRead = m.BytesNeeded = kUntouched;
  } else {
    auto& q = r.DATA.QUERY_INFORMATION;  // sets share this layout
    q.Oid = oid;
    q.InformationBuffer = rec->buffer.get();
    q.InformationBufferLength = rec->length;
    q.BytesWritten = q.BytesNeeded = kUntouched;
  }
  Record* raw = rec.get();
  w.records.push_back(std::move(rec));
  raw->pended = true;  // until the handler says otherwise
  NDIS_STATUS st;
  {
    const bool dispatch = kind & 4;
    st = tavmodel::CallOidRequest(
        rig.edge().ndis(), tavmodel::Driver().chars.OidRequestHandler,
        rig.edge().context(), &r, dispatch ? DISPATCH_LEVEL : PASSIVE_LEVEL);
  }
  if (st == NDIS_STATUS_PENDING) {
    if (raw->completions == 0) w.outstanding = raw;
    if (type == NdisRequestMethod) Fail("a method request was pended");
    return;
  }
  raw->pended = false;
  if (raw->completions != 0)
    Fail("OID %#x completed and answered %#x", oid, st);
  raw->status = st;
  raw->completions = 1;
  if (type == NdisRequestMethod) {
    const auto& m = r.DATA.METHOD_INFORMATION;
    if (st == NDIS_STATUS_SUCCESS) Fail("a method request succeeded");
    if (m.BytesWritten != kUntouched || m.BytesRead != kUntouched) {
      Fail("a refused method request has counts written");
    }
  } else {
    CheckAnswer(*raw);
  }
}

velkcr::OpControl* PickOp(velkcr::Device& d, uint8_t sel) {
  switch (sel % 5) {
    case 0:
      return &d.getStatistic;
    case 1:
      return &d.getAllStatistics;
    case 2:
      return &d.setPacketFilter;
    case 3:
      return &d.setMulticastList;
    default:
      return &d.control;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = tavfuzz::Kept<World>();
  tavfuzz::Rig& rig = w.kept.Get();
  velkcr::Device& dev = rig.device();
  Input in(data, size);
  for (int step = 0; step < 32 && !in.empty(); ++step) {
    switch (in.U8() % 8) {
      case 0:
      case 1:
      case 2:
        if (w.outstanding == nullptr) Submit(w, rig, in);
        break;
      case 3:
        if (w.outstanding != nullptr) {
          tavmodel::ScopedIrql irql(in.U8() & 1 ? DISPATCH_LEVEL
                                                : PASSIVE_LEVEL);
          tavmodel::Driver().chars.CancelOidRequestHandler(
              rig.edge().context(), w.outstanding->r.RequestId);
        }
        break;
      case 4: {
        velkcr::OpControl* op = PickOp(dev, in.U8());
        const uint8_t m = in.U8();
        op->mode = m % 3 == 0   ? velkcr::Completion::Inline
                   : m % 3 == 1 ? velkcr::Completion::Later
                                : velkcr::Completion::Held;
        op->delayUs = in.U16() % 3000;
        op->status = (m & 0x10) ? tavfuzz::PickStatus(in.U8(), in.U32())
                                : STATUS_SUCCESS;
        // The statistics calls always run their routine (the miniport
        // relies on it); the others may answer at once instead.
        // An answer at once is never STATUS_PENDING: a lower driver that
        // says pending runs the routine later, and nothing would.
        op->returnImmediate = (m & 0x20) != 0 && op != &dev.getStatistic &&
                              op != &dev.getAllStatistics &&
                              op->status != STATUS_PENDING;
        // NDIS cancels, on another processor, the request the lower driver
        // is answering at once.
        op->during = nullptr;
        if (op->returnImmediate && (m & 0x40)) {
          op->during = [&w, &rig] {
            if (w.records.empty()) return;
            Record& last = *w.records.back();
            if (last.completions != 0) return;
            tavmodel::ScopedIrql irql(DISPATCH_LEVEL);
            tavmodel::Driver().chars.CancelOidRequestHandler(
                rig.edge().context(), last.r.RequestId);
          };
        }
        break;
      }
      case 5:
        dev.ReleaseHeld(in.U8() % 4);
        break;
      case 6:
        rig.edge().Run(in.U8() % 20);
        break;
      default:  // NDIS sends the next request once the last is complete
        if (w.outstanding == nullptr) Submit(w, rig, in);
        break;
    }
  }
  // Every answer the lower driver owes comes now; every pended request must
  // then be complete.
  for (velkcr::OpControl* op :
       {&dev.getStatistic, &dev.getAllStatistics, &dev.setPacketFilter,
        &dev.setMulticastList, &dev.control}) {
    *op = velkcr::OpControl{};
  }
  for (int i = 0; i < 4 && (w.outstanding != nullptr || dev.HeldCount() != 0);
       ++i) {
    dev.ReleaseHeld();
    rig.edge().Run(5);
  }
  for (auto& rec : w.records) {
    if (rec->completions != 1) {
      Fail("OID %#x (type %d) never completed",
           rec->r.DATA.QUERY_INFORMATION.Oid,
           static_cast<int>(rec->r.RequestType));
    }
    if (rec->pended && rec->r.RequestType != NdisRequestMethod)
      CheckAnswer(*rec);
  }
  // NDIS has every request back; the records go.
  for (auto& rec : w.records)
    tavmodel::ReleaseOidRequest(rig.edge().ndis(), &rec->r);
  w.records.clear();
  w.outstanding = nullptr;
  w.kept.SettleOrDrop();
  return 0;
}
