// The process-wide objects of the core services, made in one fixed order.
#include "core/kxcoreglobals.h"

#include "core/kxcombinedtask.h"
#include "core/kxjob.h"
#include "core/kxlogchannels.h"
#include "core/kxuniqueid.h"

// Each accessor makes the objects before it inside the initialiser of its own function-local
// static, so construction follows the one order and destruction at exit runs in reverse.

namespace {

// The log channels come first of all: every later object may write to them.
void ensureLogChannels() { logChannels(); }

} // namespace

KXUniqueIdGenerator &KXUniqueIdGenerator::channelIds() {
  static KXUniqueIdGenerator &generator = *[] {
    ensureLogChannels();
    static KXUniqueIdGenerator made("joinedtask");
    return &made;
  }();
  return generator;
}

KXUniqueIdGenerator &KXUniqueIdGenerator::jobIds() {
  static KXUniqueIdGenerator &generator = *[] {
    channelIds();
    static KXUniqueIdGenerator made("_job");
    return &made;
  }();
  return generator;
}

const std::string &KXJob::commonErrorChannel() {
  static const std::string id = KXUniqueIdGenerator::jobIds().NextWithPrefix("__commonError");
  return id;
}

KXCombinedTask &KXCombinedTask::instance() {
  // Made last, so destroyed first: the dispatcher ends while the ids still exist.
  static KXCombinedTask &bus = *[] {
    KXJob::commonErrorChannel();
    static KXCombinedTask made;
    return &made;
  }();
  return bus;
}

void KXEnsureCoreGlobals() { KXCombinedTask::instance(); }

namespace {
// Makes every process-wide object before main, whatever the link order.
[[maybe_unused]] const bool coreGlobalsMade = (KXEnsureCoreGlobals(), true);
} // namespace
