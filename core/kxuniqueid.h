// Unique ids for jobs and bus channels, and the process-wide generators.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// Makes ids of a prefix and the current time of the system clock: the microseconds within the
// second as 7 zero-filled digits, then the seconds since 1970 as 11 zero-filled digits. Every id
// of one generator is different from all the others it made: a time at or before the last one
// issued is advanced by one microsecond, so a burst of calls or a clock that steps back never
// repeats an id. Any thread may call, several at once.
class KXUniqueIdGenerator {
public:
  // Reads the time from a clock answering nanoseconds since 1970.
  using Clock = std::int64_t (*)();

  explicit KXUniqueIdGenerator(std::string prefix);
  // With another clock than the system clock (tests).
  KXUniqueIdGenerator(std::string prefix, Clock clock);
  KXUniqueIdGenerator(const KXUniqueIdGenerator &) = delete;
  KXUniqueIdGenerator &operator=(const KXUniqueIdGenerator &) = delete;

  // The generator's prefix, "*", then the 18 digits ("_job*" + 18 digits: 23 characters).
  std::string Next();
  // The given prefix and the 18 digits, no "*"; the generator's own prefix plays no part.
  std::string NextWithPrefix(const std::string &prefix);

  // The process-wide generators: "joinedtask" for bus channels, "_job" for jobs (and for the
  // common error channel id, see KXJob::commonErrorChannel).
  static KXUniqueIdGenerator &channelIds();
  static KXUniqueIdGenerator &jobIds();

private:
  // Reads the clock and answers a microsecond count later than every one issued before.
  std::int64_t _nextMicroseconds();
  std::string _format(const std::string &prefix, bool withStar, std::int64_t microseconds) const;

  std::string prefix_;
  Clock clock_;
  std::atomic<std::int64_t> lastMicroseconds_{-1};
};
