// A pcap file (Ethernet link type) of the frames crossing a device's wire
// in both directions, written with libpcap. Time stamps come from the
// model's clock, so a run on the virtual clock gives the same file each
// time.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "host/packets.h"
#include "host/pcap_file.h"

namespace tavhost {

class Wire;

class PcapCapture {
 public:
  PcapCapture();
  ~PcapCapture();  // closes the file
  PcapCapture(const PcapCapture&) = delete;
  PcapCapture& operator=(const PcapCapture&) = delete;

  // Opens (truncates) the file; false with error() set on failure.
  bool Open(const std::string& path);
  // Writes every frame of the wire, both directions.
  void Attach(Wire& wire);
  void Write(const Bytes& frame);
  void Close();
  uint64_t FramesWritten() const;
  const std::string& error() const { return error_; }

 private:
  mutable std::mutex mu_;
  PcapFile file_;
  uint64_t frames_ = 0;
  std::string error_;
};

}  // namespace tavhost
