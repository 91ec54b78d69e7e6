// Ids that a client must not be able to guess: context names and page-update references.
#pragma once

#include <string>

// The prefix, "*" when withStar, then 18 decimal digits drawn from the kernel's random source
// (getrandom), each digit uniform. The ids have the form of the time-based ids of
// KXUniqueIdGenerator, but knowing one id tells nothing of another. Throws KXException "no random
// source" when the kernel gives no random bytes.
std::string KXSecureId(const std::string &prefix, bool withStar);
