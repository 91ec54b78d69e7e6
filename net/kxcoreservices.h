// The core services as the transceiver calls them, where its names differ from the core's.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/kxcombinedtask.h"
#include "core/kxdeadline.h"
#include "core/kxescape.h"
#include "core/kxfiles.h"
#include "core/kxtext.h"

// The text read as an unsigned decimal number (leading blanks skipped, digits up to the first other
// byte); the default when it holds no number or the number is out of range. Never throws.
inline std::uint64_t ToUnsigned(const std::string &text, std::uint64_t defaultValue) {
  return TextToUnsigned(text, defaultValue);
}

// Posts a message on the process-wide bus.
inline bool KXPostMessage(const std::string &targetJobId, const KXJobMessage &message) {
  return KXCombinedTask::instance().postMessage(targetJobId, message);
}

// The ctime text of a time point in whole seconds, local time, without its line end.
inline std::string TimeText(std::chrono::system_clock::time_point time) {
  return TimeText(static_cast<std::int64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count()));
}
