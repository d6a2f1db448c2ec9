/*
 * Passes the frames heard on a wire to a pcap file, under a mutex because PcapFile has no lock of
 * its own.
 */
#include "host/pcap_capture.h"

#include <pcap/pcap.h>

#include "host/wire.h"

namespace tavhost {

PcapCapture::PcapCapture() = default;

PcapCapture::~PcapCapture() { Close(); }

bool PcapCapture::Open(const std::string& path) {
  // Called before the lock is taken, since Close locks the same non-recursive mutex.
  Close();
  std::lock_guard<std::mutex> g(mu_);
  if (!file_.Open(path, DLT_EN10MB, 65535, &error_)) return false;
  frames_ = 0;
  return true;
}

void PcapCapture::Attach(Wire& wire) {
  // The listener captures this, so the capture must outlive its last call.
  wire.Listen([this](WireDirection, const Bytes& frame) { Write(frame); });
}

void PcapCapture::Write(const Bytes& frame) {
  std::lock_guard<std::mutex> g(mu_);
  if (!file_.is_open()) return;
  file_.Write(PcapNow(), frame.data(), frame.size());
  ++frames_;
}

void PcapCapture::Close() {
  std::lock_guard<std::mutex> g(mu_);
  file_.Close();
}

uint64_t PcapCapture::FramesWritten() const {
  std::lock_guard<std::mutex> g(mu_);
  return frames_;
}

}  // namespace tavhost
