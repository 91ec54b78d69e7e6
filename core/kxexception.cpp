// The KXException family.
#include "core/kxexception.h"

// Carries failure text through a small class family: the base stores the message that what()
// exposes, and each derived constructor passes its message, line and source down before keeping
// its own values. The line and source parameters are unnamed in the base, so they end there. The
// SSL variant alters the message itself, so code catching the base type sees the prefix as well.
KXException::KXException(const std::string &message, std::uint32_t, std::string_view)
    : message_(message) {}

KXException::KXException(const KXException &caught, std::uint32_t, std::string_view)
    : std::exception(caught), message_(caught.message_), detail_(caught.detail_) {}

KXException::KXException(const std::string &message, const std::string &detail)
    : message_(message), detail_(detail) {}

KXException::~KXException() = default;

// Points into message_'s own buffer, so assigning to the exception can invalidate an earlier
// pointer.
const char *KXException::what() const noexcept { return message_.c_str(); }

KXException1I::KXException1I(const std::string &message, std::uint64_t value, std::uint32_t line,
                             std::string_view source)
    : KXException(message, line, source), value_(value) {}

KXException1I::~KXException1I() = default;

KXException2T::KXException2T(const std::string &message, const std::string &third,
                             const std::string &fourth, std::uint32_t line, std::string_view source)
    : KXException(message, line, source), thirdText_(third), fourthText_(fourth) {}

KXException2T::~KXException2T() = default;

#if VORKATWO_WITH_TLS
KXException_SSL::KXException_SSL(const std::string &message, std::uint32_t line,
                                 std::string_view source)
    : KXException("(SSL) " + message, line, source) {}

KXException_SSL::~KXException_SSL() = default;
#endif
