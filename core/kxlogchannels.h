// KXLogChannels: the process's nine numbered diagnostic output channels, 0 to 8.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <ostream>
#include <string>

// Channels point at output streams; all start at the object's own sink file. Streams other than the
// sink are borrowed: whoever points a channel at one keeps it alive while the channel may be used.
// SetChannel and GetChannel take no lock (the pointers are atomic, so re-pointing a channel while
// others write is no data race). Lines written through WriteLine are written whole under the
// object's mutex, so lines of several threads never interleave.
class KXLogChannels {
public:
  static constexpr std::uint32_t channelCount = 9;

  // Opens the sink on sinkPath (created or truncated). When that fails the sink swallows what is
  // written. Every channel points at the sink.
  explicit KXLogChannels(const std::string &sinkPath);
  ~KXLogChannels();
  KXLogChannels(const KXLogChannels &) = delete;
  KXLogChannels &operator=(const KXLogChannels &) = delete;

  // Channels 0 to 8 write to stream from now on; larger numbers are ignored.
  void SetChannel(std::uint32_t channel, std::ostream &stream);
  // Channels 1 to 8 answer their own stream; 0 and every number above 8 answer channel 0's.
  // Writing to the answered stream directly is safe only for one thread at a time (or while
  // holding GetMutex()); several threads write through WriteLine.
  std::ostream &GetChannel(std::uint32_t channel);
  // The mutex under which WriteLine writes; a caller writing several lines as one block holds it
  // (no operation but WriteLine locks it).
  std::mutex &GetMutex();
  // Writes line and a line feed to the channel's current stream under the mutex and flushes
  // streams other than the sink.
  void WriteLine(std::uint32_t channel, const std::string &line);

private:
  std::atomic<std::ostream *> &_slot(std::uint32_t channel);

  // Channels 1 to 8, then channel 0 at the last index.
  std::array<std::atomic<std::ostream *>, channelCount> channels_;
  std::ofstream sink_;
  std::mutex mutex_;
};

// The process-wide channels, built on first use with every channel on "/dev/null" and destroyed at
// process exit after everything constructed later. The core globals call it first.
KXLogChannels &logChannels();
