/*
 * Writes capture files through libpcap: a dead handle supplies the link type and snap length, and
 * the dumper opened from it writes the records. A failed Open leaves both pointers null.
 */
#include "host/pcap_file.h"

#include <pcap/pcap.h>

#include "platform/model.h"

namespace tavhost {

PcapTime PcapNow() {
  constexpr uint64_t kUnixEpoch100ns = 116444736000000000ull;
  uint64_t t = tavmodel::Now100ns();
  // An earlier clock value is kept as it is, since the unsigned subtraction would wrap.
  t = t >= kUnixEpoch100ns ? t - kUnixEpoch100ns : t;
  PcapTime when;
  when.sec = static_cast<int64_t>(t / 10000000);
  // With t = 12345678 this gives 1 s, and the remainder 2345678 gives 234567 microseconds.
  when.usec = static_cast<int32_t>((t % 10000000) / 10);
  return when;
}

bool PcapFile::Open(const std::string& path, int linkType, int snapLength,
                    std::string* error) {
  Close();
  pcap_ = pcap_open_dead(linkType, snapLength);
  if (pcap_ == nullptr) {
    *error = "pcap_open_dead failed";
    return false;
  }
  dumper_ = pcap_dump_open(pcap_, path.c_str());
  if (dumper_ == nullptr) {
    *error = pcap_geterr(pcap_);
    // The error text belongs to the handle, so it is copied out before the handle is closed.
    pcap_close(pcap_);
    pcap_ = nullptr;
    return false;
  }
  return true;
}

void PcapFile::Write(PcapTime when, const uint8_t* data, size_t length) {
  if (dumper_ == nullptr) return;
  pcap_pkthdr h{};
  h.ts.tv_sec = static_cast<time_t>(when.sec);
  h.ts.tv_usec = static_cast<suseconds_t>(when.usec);
  h.caplen = static_cast<bpf_u_int32>(length);
  h.len = static_cast<bpf_u_int32>(length);
  pcap_dump(reinterpret_cast<u_char*>(dumper_), &h, data);
}

void PcapFile::Close() {
  if (dumper_ != nullptr) {
    pcap_dump_flush(dumper_);
    pcap_dump_close(dumper_);
    dumper_ = nullptr;
  }
  if (pcap_ != nullptr) {
    pcap_close(pcap_);
    pcap_ = nullptr;
  }
}

}  // namespace tavhost
