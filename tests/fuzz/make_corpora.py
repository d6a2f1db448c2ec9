#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (tests/fuzz/corpus/<target>/).

Each seed is an input in its target's own step encoding (see the target's
source) for one edge case the driver must handle: RARP requests of 41, 42,
60, 1500 and 2030 bytes, NTBs with datagrams at the buffer's edge, every
notification code, OIDs of each kind, keyword sets. The output is
deterministic; run it again after changing a target's encoding and commit
what it writes. Inputs found by fuzzing live beside the seeds and are left
alone: regressions under names starting with "regress-", and inputs a
campaign found that reach driver lines no seed does under "found-".

    tests/fuzz/make_corpora.py [corpus dir]
"""
import os
import struct
import sys

MAC = bytes([0x02, 0x60, 0x8C, 0x11, 0x22, 0x33])
BUFFER = 16384  # the default device's receive DBUF


def u8(v):
    return struct.pack("<B", v & 0xFF)


def u16(v):
    return struct.pack("<H", v & 0xFFFF)


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def rarp_request(length):
    body = (b"\xff" * 6 + MAC + b"\x80\x35" + b"\x00\x01\x08\x00\x06\x04\x00\x03"
            + MAC + bytes(4) + MAC + bytes(4))
    return (body + bytes(max(0, length - len(body))))[:length]


def ntb(datagrams, block=None, pad=0, ndp_first=False):
    """An NTB16 with the given (offset or None, bytes) datagrams."""
    ndp_len = 8 + 4 * (len(datagrams) + 1)
    if ndp_first:
        ndp_at, data_at = 12, (12 + ndp_len + 3) & ~3
    else:
        ndp_at, data_at = None, 12
    entries, blob = [], bytearray()
    cursor = data_at
    for offset, d in datagrams:
        at = cursor if offset is None else offset
        entries.append((at, len(d)))
        end = at + len(d)
        if len(blob) < end:
            blob.extend(bytes(end - len(blob)))
        blob[at:end] = d
        cursor = (end + 3) & ~3
    if ndp_at is None:
        ndp_at = (max(cursor, 12) + 3) & ~3
    ndp = b"NCM0" + u16(ndp_len) + u16(0)
    for at, n in entries:
        ndp += u16(at) + u16(n)
    ndp += u16(0) + u16(0)
    end = max(len(blob), ndp_at + len(ndp))
    if len(blob) < end:
        blob.extend(bytes(end - len(blob)))
    blob[ndp_at:ndp_at + len(ndp)] = ndp
    total = len(blob) if block is None else block
    blob[0:12] = b"NCMH" + u16(12) + u16(1) + u16(total) + u16(ndp_at)
    return bytes(blob) + bytes(pad)


def eth(length, kind=0x88B5, fill=0x5A):
    f = b"\xff" * 6 + MAC + u16(kind)[::-1]
    return (f + bytes([fill]) * max(0, length - len(f)))[:length]


# --- fuzz_receive -----------------------------------------------------------
# Step selectors (first byte of each step, index into the target's kKinds).
R_NTB, R_LIST, R_WIRE, R_FAILED, R_PAUSE, R_RESTART, R_RESET, R_LINK, R_RUN, \
    R_MODE, R_RELEASE = 0, 5, 10, 17, 19, 20, 21, 22, 24, 27, 29


def r_ntb(data, status_sel=0):
    return u8(R_NTB) + u16(len(data)) + data + u8(status_sel) + u32(0)


def r_wire(*frames):
    out = u8(R_WIRE) + u8(len(frames))
    for f in frames:
        out += u16(len(f)) + f
    return out


def r_list(data, pairs, byte_count):
    out = u8(R_LIST) + u16(len(data)) + data + u8(len(pairs))
    for off, n in pairs:
        out += u16(off) + u16(n)
    return out + u16(byte_count)


def r_run(ms):
    return u8(R_RUN) + u8(ms)


def ntbs():
    last = BUFFER - 1514
    return {
        "ntb-datagram-ends-at-buffer-end": ntb([(None, eth(60)), (last, eth(1514))],
                                               ndp_first=True),
        "ntb-datagram-one-past-block": ntb([(None, eth(200))], block=12 + 199),
        "ntb-padded-one-byte": ntb([(None, eth(64))], pad=1),
        "ntb-bad-signature": b"NCMX" + ntb([(None, eth(64))])[4:],
        "ntb-rarp-2030": ntb([(None, rarp_request(2030))]),
    }


def ntb16_seeds():
    # One options byte (none), then the transfer.
    return {k: b"\x00" + v for k, v in ntbs().items()}


def receive_seeds():
    s = {}
    for n in (41, 42, 60, 1500):
        s[f"rarp-{n}-wire"] = r_wire(rarp_request(n)) + r_run(5)
    for n in (41, 42, 60, 1500, 2030):
        s[f"rarp-{n}-in-ntb"] = r_ntb(ntb([(None, rarp_request(n))])) + r_run(5)
    s["frames-burst"] = r_wire(*(eth(60 + 100 * i) for i in range(8))) + r_run(5)
    for name, block in ntbs().items():
        s[name] = r_ntb(block) + r_run(3)
    s["ntb-failed-read"] = r_ntb(ntb([(None, eth(64))]), status_sel=2) + r_run(3)
    body = bytes(BUFFER)
    s["list-at-buffer-edge"] = r_list(
        body[:64], [(BUFFER - 60, 60), (BUFFER - 59, 60), (0, 0), (0, 14)],
        BUFFER) + r_run(3)
    s["empty-and-failed-reads"] = (u8(R_FAILED) + u8(0) + u32(0) + u16(0)
                                   + u8(R_FAILED) + u8(3) + u32(0) + u16(100)
                                   + r_run(3))
    s["pause-frames-restart"] = (u8(R_PAUSE) + r_wire(eth(60)) + u8(R_RESTART)
                                 + r_run(5))
    s["reset-with-frames"] = r_wire(eth(100)) + u8(R_RESET) + r_run(5)
    s["held-reads"] = (u8(R_MODE) + u8(2) + u16(0) + r_wire(eth(80), eth(90))
                       + u8(R_RELEASE) + u8(1) + r_run(5))
    s["link-down-up"] = (u8(R_LINK) + u8(0) + r_wire(eth(70)) + u8(R_LINK)
                         + u8(1) + u32(100000000) + u32(100000000) + r_run(5))
    return s


# --- fuzz_notify ------------------------------------------------------------
def n_notify(code, warg=0, form=4, ularg=None, payload=b"", dispatch=False):
    op = 0x80 if dispatch else 0x00
    out = u8(op)
    out += u8(code) if code < 31 else u8(0xFF) + u16(code)
    out += (u8(1) + u16(warg)) if warg > 3 else (u8(0) + u8(warg))
    out += u8(form)
    if code == 20:
        return out + u32(0)
    if code == 14:
        return out + u32(ularg or 0)
    if form % 6 == 1:
        out += u16((ularg or 0) >> 16)
    elif form % 6 == 2:
        out += u8(len(payload))
    elif form % 6 == 3:
        out += u32(ularg or 0)
    return out + payload


def n_send(lists, cancel_id=0):
    out = u8(6) + u8(len(lists) - 1)
    for nbs in lists:
        out += u8(len(nbs) - 1)
        for sel in nbs:
            out += u8(sel)
            if sel >= 128:
                out += u16(1000 - 14)
    return out + u8(cancel_id << 1)


N_RUN, N_QUERY, N_PAUSE, N_RESTART, N_RESET, N_LINK = 10, 11, 12, 13, 0x80 | 14, 15


def notify_seeds():
    s = {}
    for code in range(31):
        s[f"code-{code:02d}"] = n_notify(code) + u8(N_RUN) + u8(3) + u8(N_QUERY)
    s["code-65535"] = n_notify(0xFFFF) + u8(N_QUERY)
    speed = bytes([0x00, 0x98, 0x96, 0x80]) * 2
    s["speed-8"] = n_notify(3, form=0, payload=u32(100000000) + u32(5000000))
    s["speed-swapped-0800"] = n_notify(3, form=1, ularg=0x0800, payload=speed)
    s["speed-swapped-00010800"] = n_notify(3, form=1, ularg=0x00010800,
                                           payload=speed)
    s["speed-len-4"] = n_notify(3, form=2, payload=speed[:4])
    s["speed-len-16"] = n_notify(3, form=2, payload=speed * 2)
    s["speed-zero-then-query"] = (n_notify(1, warg=1) + n_notify(3, form=0, payload=bytes(8))
                                  + u8(N_RUN) + u8(4) + u8(N_QUERY))
    s["connect-0100"] = n_notify(1, warg=0x0100) + u8(N_RUN) + u8(2)
    s["disconnect-then-status"] = n_notify(1, warg=0) + n_notify(20)
    s["send-complete-wArg-0"] = n_notify(14, warg=0, form=1)
    s["send-complete-wArg-5-two-records"] = n_notify(14, warg=5, form=2)
    s["sends-then-removal"] = n_send([[64, 200], [10]]) + n_notify(4) + u8(N_RUN) + u8(3)
    s["selective-suspend-send-resume"] = (n_notify(9) + n_send([[64]]) + n_notify(10)
                                          + n_notify(11) + u8(N_RUN) + u8(3))
    s["sleep-send-working"] = (n_notify(15) + n_send([[64]]) + n_notify(28)
                               + n_send([[64, 64, 64]]))
    s["held-writes-disconnect"] = (u8(8) + u8(2) + u16(0) + n_send([[64, 200]])
                                   + n_notify(1, warg=0) + u8(N_RUN) + u8(3)
                                   + u8(9) + u8(7))
    s["pause-reset-restart"] = (u8(N_PAUSE) + n_notify(1, warg=0) + u8(N_RESTART)
                                + u8(N_RESET) + u8(N_QUERY))
    # Frames in several MDLs after a DataOffset, mapped, nonpaged and unmapped
    # (sel >= 128: bits 0-1 the extra MDLs, 2-3 the mapping, 4-5 the offset).
    s["send-split-mdls"] = n_send([[128 | 3, 128 | 2 | 4 | 16, 128 | 1 | 8 | 48]])
    s["send-unmapped-map-fails"] = (u8(8) + u8(0xC0) + u16(0) + n_send([[128 | 2 | 8]])
                                    + u8(N_RUN) + u8(3))
    # The reset's close and open (0x20: then a byte, bit 0 open, bit 1 later,
    # bit 2 failing with the status picked by bits 3 up).
    for name, how in [("close-later", 2 | 0x10), ("close-fails", 4 | (2 << 3)),
                      ("open-fails", 1 | 4 | (2 << 3)), ("open-later", 1 | 2 | 0x20)]:
        s[f"reset-{name}"] = (u8(8) + u8(0x20) + u16(0) + u8(how) + n_send([[64]])
                              + u8(N_RESET) + u8(N_RUN) + u8(5) + u8(N_QUERY))
    s["power-profile-changed"] = n_send([[64]]) + u8(0x80 | 9) + u8(N_QUERY)
    for order in range(3):
        s[f"surprise-removal-{order}"] = (u8(8) + u8(2) + u16(0) + n_send([[64, 200]])
                                          + u8(0x80 | 11) + u8(0) + u8(order))
    s["cancel-held-sends"] = (n_notify(9) + n_send([[64]]) + n_send([[64], [200]], cancel_id=2)
                              + u8(0x80 | 13) + u8(1) + n_notify(11) + u8(N_RUN) + u8(3))
    # Other PnP events (step 9, then a byte with bit 7 set picks one).
    s["pnp-other-events"] = b"".join(u8(9) + u8(0x80 | i) for i in range(6)) + u8(N_QUERY)
    # Surprise removal announced first with no adapter (bit 7), or the
    # connection dropped and then a set to D0 before NDIS knows (bit 6).
    s["removal-announced-without-adapter"] = u8(0x80 | 11) + u8(0) + u8(0x80)
    s["removal-then-set-power-d0"] = u8(0x80 | 11) + u8(0) + u8(0x40 | 1)
    s["link-flaps"] = (u8(N_LINK) + u8(0) + u8(N_LINK) + u8(1) + u32(10) + u32(0)
                       + u8(N_RUN) + u8(3) + u8(N_LINK) + u8(1) + u32(1000) + u32(1000))
    return s


# --- fuzz_oid ---------------------------------------------------------------
OID_COUNT = 36  # entries of the target's kOids


def o_submit(kind, oid_index, length_form, length_arg=b"", contents=b"",
             oid=None):
    out = u8(0) + u8(kind)
    out += u8(oid_index) if oid is None else u8(0xF0) + u32(oid)
    out += u8(length_form) + length_arg + contents
    if (kind & 3) == 3:
        out += u32(0)  # MethodId
    return out


def oid_seeds():
    s = {}
    for i in range(OID_COUNT):
        s[f"query-{i:02d}"] = o_submit(0, i, 3, u16(1023))
        s[f"query-{i:02d}-short"] = o_submit(0, i, 1, u8(3), bytes(3))
        s[f"set-{i:02d}"] = o_submit(1, i, 2, u8(0), bytes(4))
    s["statistics-query"] = o_submit(2, 28, 3, u16(1023))
    s["method"] = o_submit(3, 0, 3, u16(64), bytes(64))
    s["unknown-oid"] = o_submit(0, 0, 3, u16(64), oid=0xFF123456)
    s["huge-buffer"] = o_submit(0, 0, 4, u16(0))
    s["zero-buffer-dispatch"] = o_submit(4, 6, 0)
    mc = bytes([0x01, 0x00, 0x5E, 0, 0, 1]) * 4
    s["multicast-list"] = o_submit(1, 31, 5, u16(len(mc)), mc)
    s["filter-then-cancel"] = (u8(4) + u8(2) + u8(2) + u16(0) + o_submit(1, 14, 2, u8(0), u32(0x0F))
                               + u8(3) + u8(0) + u8(5) + u8(1) + u8(6) + u8(5))
    s["statistics-held-cancel"] = (u8(4) + u8(1) + u8(2) + u16(0) + o_submit(0, 28, 3, u16(1023))
                                   + u8(3) + u8(1) + u8(6) + u8(10))
    s["statistic-failing"] = (u8(4) + u8(0) + u8(0x10) + u16(0) + u8(2) + u32(0)
                              + o_submit(0, 23, 2, u8(1)))
    # The lower driver answers a set at once while NDIS cancels it (0x60:
    # inline, at once, a cancel during the call).
    s["multicast-set-cancelled-during-call"] = (u8(4) + u8(3) + u8(0x60) + u16(0)
                                                + o_submit(1, 31, 5, u16(len(mc)), mc))
    s["filter-set-cancelled-during-call"] = (u8(4) + u8(2) + u8(0x60) + u16(0)
                                             + o_submit(1, 14, 2, u8(0), u32(0x0F)))
    # A cancelled statistics query whose answer comes after a filter set
    # took the transport's routine.
    # (A query's buffer is filled from the input too.)
    for name, sel, query in [("statistic", 0, o_submit(0, 23, 2, u8(1), bytes(8))),
                             ("all-statistics", 1,
                              o_submit(2, 28, 3, u16(1023), bytes(64)))]:
        s[f"{name}-answer-after-filter-set"] = (
            u8(4) + u8(sel) + u8(2) + u16(0) + query + u8(3) + u8(0)
            + o_submit(1, 14, 2, u8(0), u32(0x0F)) + u8(5) + u8(1) + u8(6) + u8(5))
    # A multicast list of a wrong length past what the adapter takes, and
    # one the device fails at once.
    s["multicast-set-wrong-length-past-the-list"] = o_submit(1, 31, 3, u16(201), bytes(64))
    s["multicast-set-failed-at-once"] = (u8(4) + u8(3) + u8(0x30) + u16(0) + u8(2) + u32(0)
                                         + o_submit(1, 31, 5, u16(len(mc)), mc))
    s["power-d3-then-d0"] = (o_submit(1, 35, 2, u8(0), u32(4))
                             + o_submit(1, 35, 2, u8(0), u32(1)) + u8(6) + u8(5))
    return s


# --- fuzz_keywords ----------------------------------------------------------
VALUES = [0, 1, 2, 5, 8, 16, 20, 32, 64, 100, 500, 1000, 4096, 10000000,
          0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFCE9, 0x0000C0A8]
KEYWORDS = ["TAVOUSB_DebugLevel", "EnableCR9002", "MaximumMulticastList",
            "ConnectionSpeed", "EnableConnectNotifications", "ConnectFilter",
            "InitiallyConnected", "ForceDefaultIndication",
            "NumTxTransportBuffers", "EnableDriverRARPServer",
            "DriverRARPIpAddress"]


def k_value(v):
    return u8(VALUES.index(v)) if v in VALUES else u8(0xFF) + u32(v)


def k_int(spec):
    """None: absent; int: an integer; ('hex', v); ('text', v, deco); ('raw', bytes)."""
    if spec is None:
        return u8(0)
    if isinstance(spec, int):
        return u8(2) + k_value(spec)
    if spec[0] == "hex":
        return u8(3) + k_value(spec[1])
    if spec[0] == "text":
        return u8(4) + k_value(spec[1]) + u8(spec[2])
    return u8(5) + u8(len(spec[1])) + spec[1]


def k_input(kw=None, instance=None, address=None, limits=None, fault=b"\x0f",
            init_fault=b"\x00", steps=b"", instance_form=1):
    """instance_form: bit 1 stored unterminated, bit 2 padded to 32767
    characters (32766 with bit 7)."""
    kw = kw or {}
    out = k_int(kw.get("TAVOUSB_DebugLevel")) + k_int(kw.get("EnableCR9002"))
    out += u8(0) if instance is None else u8(instance_form) + u8(len(instance)) + instance
    if address is None:
        out += u8(0)
    elif len(address) == 6:
        out += u8(3) + address
    else:
        out += u8(1) + u8(len(address)) + address
    for name in KEYWORDS[2:]:
        out += k_int(kw.get(name))
    out += limits or u8(0)
    return out + u8(1) + fault + init_fault + steps


def k_limits(mc_filters=None, rx=None, tx=None, reserve=None):
    bits, body = 0, b""
    if mc_filters is not None:
        bits |= 2
    if reserve is not None:
        bits |= 4
    if rx is not None:
        bits |= 8
    if tx is not None:
        bits |= 16
    if mc_filters is not None:
        body += u16(mc_filters)
    if reserve is not None:
        body += u16(reserve - 28)
    if rx is not None:
        body += u8(1) + k_value(rx)
    if tx is not None:
        body += u8(1) + k_value(tx)
    return u8(bits) + body


def k_steps_traffic():
    return (u8(2) + u8(1)       # a 42-byte RARP request
            + u8(0) + u16(60) + eth(60)
            + u8(3) + u8(0)     # link down
            + u8(5) + u8(10)
            + u8(3) + u8(1) + u32(99999999) + u32(99999999)
            + u8(5) + u8(10))


def keyword_seeds():
    s = {}
    s["none"] = k_input(steps=k_steps_traffic())
    s["numtx-0"] = k_input({"NumTxTransportBuffers": 0})
    s["numtx-500"] = k_input({"NumTxTransportBuffers": 500}, steps=k_steps_traffic())
    s["numtx-text-minus-791"] = k_input({"NumTxTransportBuffers": ("raw", "  -791 ".encode())})
    s["numtx-huge"] = k_input({"NumTxTransportBuffers": 0xFFFFFCE9})
    s["multicast-8-device-16"] = k_input({"MaximumMulticastList": 8}, limits=k_limits(16))
    s["multicast-100-device-16"] = k_input({"MaximumMulticastList": 100}, limits=k_limits(16))
    s["multicast-0"] = k_input({"MaximumMulticastList": 0})
    s["multicast-20-device-5"] = k_input({"MaximumMulticastList": 20}, limits=k_limits(5))
    s["multicast-device-flag-bit"] = k_input(limits=k_limits(0x8000 | 40))
    s["initially-disconnected"] = k_input({"InitiallyConnected": 0}, steps=k_steps_traffic())
    s["rarp-off-address-ignored"] = k_input({"EnableDriverRARPServer": 0,
                                             "DriverRARPIpAddress": ("hex", 0xC0A8)})
    s["rarp-on"] = k_input({"EnableDriverRARPServer": 1, "DriverRARPIpAddress": ("hex", 0xC0A8)},
                           steps=k_steps_traffic())
    s["rarp-on-2030-request"] = k_input(
        {"EnableDriverRARPServer": 1, "DriverRARPIpAddress": ("hex", 0xC0A8)},
        limits=k_limits(rx=4096), steps=u8(2) + u8(4) + u8(5) + u8(5))
    s["address-5-bytes"] = k_input(address=bytes(5))
    s["address-7-bytes"] = k_input(address=bytes(7))
    s["address-6-bytes"] = k_input(address=bytes([0x02, 1, 2, 3, 4, 5]))
    s["force-indication"] = k_input({"ForceDefaultIndication": 1}, steps=k_steps_traffic())
    s["force-indication-init-fails"] = k_input({"ForceDefaultIndication": 1}, fault=b"\x02")
    s["connect-filter-20"] = k_input({"ConnectFilter": 20}, steps=k_steps_traffic())
    s["connect-notifications-off"] = k_input({"EnableConnectNotifications": 0},
                                             steps=k_steps_traffic())
    s["connection-speed-0"] = k_input({"ConnectionSpeed": 0}, steps=k_steps_traffic())
    s["debug-all"] = k_input({"TAVOUSB_DebugLevel": 0x0FFF}, instance="{ABC}".encode("ascii"),
                             steps=k_steps_traffic())
    s["text-values"] = k_input({"ConnectionSpeed": ("text", 1000, 3),
                                "ConnectFilter": ("text", 5, 4 | 1)})
    s["rx-size-0"] = k_input(limits=k_limits(rx=0))
    s["rx-size-wraps"] = k_input(limits=k_limits(rx=0xFFFFFFFF))
    s["tx-size-small"] = k_input(limits=k_limits(tx=64), steps=k_steps_traffic())
    for nth in (1, 2, 5, 10, 20, 40):
        s[f"alloc-fails-{nth:02d}"] = k_input(fault=b"\x00" + u8(nth - 1))
    for i, name in enumerate(["oid-list-doubles", "registration-rejected", "table-refused",
                              "no-client-context", "querypending-fails",
                              "configuration-fails"]):
        s[f"init-{name}"] = k_input(fault=u8(i + 1))
    for i, op in enumerate(["open", "device-info", "supported-oids", "set-address", "control"]):
        sel = 0x80 + (i + 2) % 5  # the target picks the operation by sel % 5
        s[f"init-{op}-fails"] = k_input(init_fault=u8(sel) + u8(1) + u8(2) + u32(0))
    s["registry-address-not-implemented"] = k_input(
        address=bytes([0x02, 1, 2, 3, 4, 5]), init_fault=u8(0x83) + u8(8))
    s["instance-id-unterminated"] = k_input(instance=b"{ABC}", instance_form=3)
    s["instance-id-fills-ndis-string"] = k_input(instance=b"{", instance_form=5)
    s["instance-id-longest-terminated"] = k_input(instance=b"{", instance_form=0x85)
    s["sys-handle-missing"] = k_input(fault=b"\x09")
    up = u8(3) + u8(1) + u32(99999999) + u32(99999999)
    # Told the default connect, then a zero speed that the debounce lets
    # through as a disconnect.
    s["filtered-zero-speed-down"] = k_input(
        {"ForceDefaultIndication": 1, "ConnectFilter": 5},
        steps=up + u8(5) + u8(10) + u8(4) + u32(0) + u32(0) + u8(2) + u8(5) + u8(10)
        + u8(5) + u8(10))
    rarp_on = {"EnableDriverRARPServer": 1, "DriverRARPIpAddress": ("hex", 0xC0A8)}
    other = bytes([0x02, 0x11, 0x22, 0x33, 0x44, 0x55])
    not_for_us = other + rarp_request(60)[6:]
    frames = [eth(60, 0x0806), eth(60, 0x0800), eth(60, 46), not_for_us]
    s["rarp-on-other-frames"] = k_input(
        rarp_on, steps=b"".join(u8(1) + u16(len(f)) + f for f in frames) + u8(5) + u8(5))
    return s


# fuzz_lifecycle: a step byte (op % 16, bit 7 a flag), then its arguments.
L_SEND, L_WRITES, L_FAULTS, L_RUN, L_WIRE, L_CANCEL, L_PAUSE, L_RESET = 0, 3, 4, 5, 6, 7, 8, 9
L_STATS, L_SUSPEND, L_HANG, L_LINK, L_END, L_QUEUE = 10, 11, 12, 13, 14, 15


def l_nb(sel=0x40, length=None, pieces=None, shape=0):
    """One NET_BUFFER: sel 0..7 is its length, below 128 a 60-byte frame,
    250 and up a frame around a transmit buffer's room; a length for 128..249;
    MDL pieces for sel >= 64 with sel & 7 set."""
    out = u8(sel)
    if 128 <= sel < 250:
        out += u16((length or 60) - 14)
    if sel >= 64 and sel & 7:
        pieces = pieces or [0]
        out += u8((shape & 0xF0) | (len(pieces) - 1)) + bytes(pieces)
    return out


def l_send(lists, how=0):
    """lists: for each list, its NET_BUFFERs (l_nb results)."""
    out = u8(L_SEND) + u8(len(lists) - 1)
    for nbs in lists:
        n = len(nbs)
        out += u8(n - 1) if 1 <= n <= 3 else u8(next(
            c for c in range(256) if c % 16 >= 12 and c % 9 == n))
        out += b"".join(nbs)
    return out + u8(how)


def l_rarp(how=0):
    return u8(L_WIRE) + u8(0) + u8(1) + u8(0) + u8(how)


def lifecycle_seeds():
    one = [l_nb()]
    s = {}
    s["send-plain"] = l_send([one, one])
    s["send-empty-list-and-frames"] = l_send([[l_nb(0)], [l_nb(1), l_nb(7)]])
    s["send-more-nbs-than-buffers"] = l_send([[l_nb()] * 8, one])
    s["send-at-buffer-room"] = l_send([[l_nb(250)], [l_nb(252, shape=0)], [l_nb(253)]])
    s["send-many-fragments"] = l_send([[l_nb(0x81, 1000, [8] * 16)]])
    s["send-unmapped-map-fails"] = (u8(L_FAULTS) + u8(2) +
                                    l_send([[l_nb(0x81, 600, [5, 9], shape=0x20)]]))
    s["send-held-runs-out"] = (u8(L_WRITES) + u8(2) + u16(0) + u8(L_QUEUE) +
                               l_send([[l_nb()] * 6])[1:] + l_send([one])[1:] +
                               u8(L_RUN | 0x80) + u8(7))
    s["send-write-fails"] = u8(L_WRITES) + u8(0x10) + u16(0) + u8(2) + u32(0) + l_send([one])
    for nth in range(1, 7):
        s[f"alloc-fails-{nth}"] = (u8(L_FAULTS) + u8(1) + u8(nth - 1) +
                                   l_send([[l_nb()] * 2]) + l_rarp())
    s["nbl-and-mdl-alloc-fail"] = u8(L_FAULTS) + u8(0x0C) + l_rarp() + u8(L_RUN) + u8(3)
    s["rarp-out-of-buffers"] = (u8(L_WRITES) + u8(2) + u16(0) +
                                l_send([[l_nb()] * 6]) + l_rarp() + u8(L_RUN) + u8(2))
    s["rarp-out-of-memory"] = u8(L_FAULTS) + u8(1) + u8(0) + l_rarp()
    s["cancel"] = (u8(L_WRITES) + u8(2) + u16(0) + l_send([one, one], how=2) +
                   u8(L_QUEUE) + l_send([one], how=2)[1:] + l_send([one])[1:] +
                   u8(L_CANCEL) + u8(0))
    for how in range(0, 0x80, 0x13):
        s[f"statistics-{how:02x}"] = u8(L_STATS) + u8(how) + u8(8) + u32(0) + u8(how)
    s["reset"] = u8(L_RESET) + u8(0)
    s["reset-with-oid-out"] = u8(L_RESET) + u8(0x10)
    s["reset-reads-later"] = u8(L_RESET) + u8(0x21)
    s["reset-open-fails-then-reopen"] = u8(L_RESET) + u8(0x2A) + u8(L_RESET) + u8(0)
    s["reset-close-fails"] = u8(L_RESET) + u8(0x28)
    s["pause-with-held-writes-and-reset"] = (u8(L_WRITES) + u8(2) + u16(0) +
                                             l_send([one]) + u8(L_PAUSE) + u8(0x33))
    s["pause-gives-up-on-held-writes"] = (u8(L_WRITES) + u8(2) + u16(0) +
                                          l_send([one]) + u8(L_PAUSE) + u8(0x30) + u8(0))
    s["pause-restart-attributes"] = u8(L_PAUSE) + u8(2) + u8(L_PAUSE) + u8(1)
    s["suspend-then-stall"] = (u8(L_SUSPEND) + u8(1) + l_send([one]) +
                               u8(L_HANG | 0x80) + u8(0))
    s["suspend-then-resume"] = u8(L_SUSPEND) + u8(1) + l_send([one]) + u8(L_SUSPEND) + u8(0)
    s["check-for-hang"] = u8(L_HANG) + l_send([one]) + u8(L_HANG)
    s["link-down-send"] = u8(L_LINK) + u8(0) + l_send([one]) + u8(L_LINK) + u8(1)
    s["shutdown"] = u8(L_END) + u8(3)
    s["removal-with-statistics-held"] = u8(L_LINK | 0x80) + u8(0) + u8(0x08)
    s["removal-with-all-statistics-held"] = u8(L_LINK | 0x80) + u8(0) + u8(0x18)
    s["send-during-reset"] = u8(L_RESET) + u8(0x80)
    s["reset-waits-for-a-late-write"] = u8(L_RESET) + u8(0x20)
    s["send-during-pause"] = (u8(L_WRITES) + u8(2) + u16(0) + l_send([one]) +
                              u8(L_PAUSE) + u8(0x42))
    s["surprise-removal"] = u8(L_WRITES) + u8(2) + u16(0) + l_send([one]) + u8(L_END) + u8(1)
    s["halt-and-unload"] = u8(L_END) + u8(2)
    s["unload-registration-refused"] = u8(L_END) + u8(0x12)
    s["halt"] = u8(L_END) + u8(0)
    return s


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "corpus")
    sets = {"receive": receive_seeds(), "notify": notify_seeds(),
            "oid": oid_seeds(), "keywords": keyword_seeds(),
            "ntb16": ntb16_seeds(), "lifecycle": lifecycle_seeds()}
    for target, seeds in sets.items():
        d = os.path.join(root, target)
        os.makedirs(d, exist_ok=True)
        for name in os.listdir(d):
            if not name.startswith(("regress-", "found-")):
                os.remove(os.path.join(d, name))
        for name, data in sorted(seeds.items()):
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
