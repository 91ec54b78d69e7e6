// KXLogChannels: the process's nine numbered diagnostic output channels, 0 to 8.
#include "core/kxlogchannels.h"

KXLogChannels::KXLogChannels(const std::string &sinkPath)
    : sink_(sinkPath, std::ios::out | std::ios::trunc) {
  for (auto &channel : channels_)
    channel.store(&sink_, std::memory_order_relaxed);
}

KXLogChannels::~KXLogChannels() {
  // A failing close only marks the sink failed; nothing is left to report it to.
  if (sink_.is_open())
    sink_.close();
}

std::atomic<std::ostream *> &KXLogChannels::_slot(std::uint32_t channel) {
  // Channels 1 to 8 sit at indexes 0 to 7, channel 0 (and every unknown number) at index 8.
  if (channel == 0 || channel >= channelCount)
    return channels_[channelCount - 1];
  return channels_[channel - 1];
}

void KXLogChannels::SetChannel(std::uint32_t channel, std::ostream &stream) {
  if (channel >= channelCount)
    return;
  _slot(channel).store(&stream, std::memory_order_release);
}

std::ostream &KXLogChannels::GetChannel(std::uint32_t channel) {
  return *_slot(channel).load(std::memory_order_acquire);
}

std::mutex &KXLogChannels::GetMutex() { return mutex_; }

void KXLogChannels::WriteLine(std::uint32_t channel, const std::string &line) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::ostream &stream = GetChannel(channel);
  stream.write(line.data(), static_cast<std::streamsize>(line.size()));
  stream.put('\n');
  // The sink is usually /dev/null or a file; other streams (a terminal) see each line at once.
  if (&stream != &sink_)
    stream.flush();
}

KXLogChannels &logChannels() {
  static KXLogChannels channels("/dev/null");
  return channels;
}
