// The process-wide objects of the core services and the order in which they are made.
#pragma once

// Made by static initialisation before main, in this order, and destroyed at exit in the
// reverse order: the nine log channels, the channel-id generator ("joinedtask"), the job-id
// generator ("_job"), the common error channel id, the message bus (which starts its dispatcher
// thread). Each accessor first makes the objects before it, so the order holds whichever
// translation unit asks first:
//   KXUniqueIdGenerator::channelIds(), KXUniqueIdGenerator::jobIds(),
//   KXJob::commonErrorChannel(), KXCombinedTask::instance().
// Forces the construction of all of them; called by static initialisation, harmless again.
void KXEnsureCoreGlobals();
