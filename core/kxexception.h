// The KXException family: failures that a caller must handle, with a readable message.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

// A failure with a message (answered by what()) and an optional detail text. Throw sites pass
// __LINE__ and a short source tag ("src"); neither is kept.
class KXException : public std::exception {
public:
  KXException(const std::string &message, std::uint32_t line, std::string_view source);
  // Throws again with the catching code's context: message and detail are copied unchanged.
  KXException(const KXException &caught, std::uint32_t line, std::string_view source);
  KXException(const std::string &message, const std::string &detail);
  KXException(const KXException &) = default;
  KXException &operator=(const KXException &) = default;
  ~KXException() override;

  // The message; valid as long as the exception object.
  const char *what() const noexcept override;
  std::string &detail() { return detail_; }
  const std::string &detail() const { return detail_; }

private:
  std::string message_;
  std::string detail_;
};

// A KXException with an unsigned 64-bit value.
class KXException1I : public KXException {
public:
  KXException1I(const std::string &message, std::uint64_t value, std::uint32_t line,
                std::string_view source);
  KXException1I(const KXException1I &) = default;
  KXException1I &operator=(const KXException1I &) = default;
  ~KXException1I() override;

  std::uint64_t &value() { return value_; }
  const std::uint64_t &value() const { return value_; }

private:
  std::string firstText_;  // always empty
  std::string secondText_; // always empty
  std::uint64_t value_ = 0;
};

// A KXException with two extra texts.
class KXException2T : public KXException {
public:
  KXException2T(const std::string &message, const std::string &third, const std::string &fourth,
                std::uint32_t line, std::string_view source);
  KXException2T(const KXException2T &) = default;
  KXException2T &operator=(const KXException2T &) = default;
  ~KXException2T() override;

  std::string &first() { return firstText_; }
  std::string &second() { return secondText_; }
  std::string &third() { return thirdText_; }
  std::string &fourth() { return fourthText_; }
  const std::string &third() const { return thirdText_; }
  const std::string &fourth() const { return fourthText_; }

private:
  std::string firstText_;  // always empty
  std::string secondText_; // always empty
  std::string thirdText_;
  std::string fourthText_;
};

#if VORKATWO_WITH_TLS
// A failure of the TLS set-up; its message is "(SSL) " followed by the given message.
class KXException_SSL : public KXException {
public:
  KXException_SSL(const std::string &message, std::uint32_t line, std::string_view source);
  KXException_SSL(const KXException_SSL &) = default;
  KXException_SSL &operator=(const KXException_SSL &) = default;
  ~KXException_SSL() override;
};
#endif
