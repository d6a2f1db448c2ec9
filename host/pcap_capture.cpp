#include "host/pcap_capture.h"

#include <pcap/pcap.h>

#include "host/wire.h"
#include "platform/model.h"

namespace tavhost {

PcapCapture::PcapCapture() = default;

PcapCapture::~PcapCapture() { Close(); }

bool PcapCapture::Open(const std::string& path) {
  Close();
  std::lock_guard<std::mutex> g(mu_);
  pcap_ = pcap_open_dead(DLT_EN10MB, 65535);
  if (pcap_ == nullptr) {
    error_ = "pcap_open_dead failed";
    return false;
  }
  dumper_ = pcap_dump_open(pcap_, path.c_str());
  if (dumper_ == nullptr) {
    error_ = pcap_geterr(pcap_);
    pcap_close(pcap_);
    pcap_ = nullptr;
    return false;
  }
  frames_ = 0;
  return true;
}

void PcapCapture::Attach(Wire& wire) {
  wire.Listen([this](WireDirection, const Bytes& frame) { Write(frame); });
}

void PcapCapture::Write(const Bytes& frame) {
  std::lock_guard<std::mutex> g(mu_);
  if (dumper_ == nullptr) return;
  // The model's clock counts 100 ns units since 1601 as the kernel's does;
  // pcap wants Unix time.
  constexpr uint64_t kUnixEpoch100ns = 116444736000000000ull;
  uint64_t t = tavmodel::Now100ns();
  t = t >= kUnixEpoch100ns ? t - kUnixEpoch100ns : t;
  pcap_pkthdr h{};
  h.ts.tv_sec = static_cast<time_t>(t / 10000000);
  h.ts.tv_usec = static_cast<suseconds_t>((t % 10000000) / 10);
  h.caplen = static_cast<bpf_u_int32>(frame.size());
  h.len = static_cast<bpf_u_int32>(frame.size());
  pcap_dump(reinterpret_cast<u_char*>(dumper_), &h, frame.data());
  ++frames_;
}

void PcapCapture::Close() {
  std::lock_guard<std::mutex> g(mu_);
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

uint64_t PcapCapture::FramesWritten() const {
  std::lock_guard<std::mutex> g(mu_);
  return frames_;
}

}  // namespace tavhost
