// One pcap file being written with libpcap: its link type, the open and
// unwind on failure, the record header and the close. Time stamps come from
// the model's clock, so a run on the virtual clock writes the same file each
// time. Not locked: its owner serialises the calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

typedef struct pcap pcap_t;
typedef struct pcap_dumper pcap_dumper_t;

namespace tavhost {

// The model's clock (100 ns units since 1601) as Unix seconds and
// microseconds, the time pcap records carry.
struct PcapTime {
  int64_t sec = 0;
  int32_t usec = 0;
};
PcapTime PcapNow();

class PcapFile {
 public:
  PcapFile() = default;
  ~PcapFile() { Close(); }
  PcapFile(const PcapFile&) = delete;
  PcapFile& operator=(const PcapFile&) = delete;

  // Opens (truncates) the file; false with *error set on failure.
  bool Open(const std::string& path, int linkType, int snapLength,
            std::string* error);
  bool is_open() const { return dumper_ != nullptr; }
  // One record of `length` bytes stamped `when`; nothing when closed.
  void Write(PcapTime when, const uint8_t* data, size_t length);
  // Flushes and closes; nothing when closed.
  void Close();

 private:
  pcap_t* pcap_ = nullptr;
  pcap_dumper_t* dumper_ = nullptr;
};

}  // namespace tavhost
