#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace kelm::error {

// The one error type of the system. A code carries no detail: its sentence is
// the only text that ever leaves the place that raised it.
enum class KelmError : std::uint8_t {
  InvalidAddress = 0,
  PortUnavailable = 1,
  ConnectionInterrupted = 2,
  DiscoveryUnavailable = 3,
  PermissionDenied = 4,
  LocalFiles = 5,
  SettingsStorage = 6,
  IdentityUnverified = 7,
  UnsupportedMessage = 8,
  InvalidState = 9,
};

// The user-visible sentence of a code (also its catalog key and log text).
std::string_view sentence(KelmError e) noexcept;

inline std::uint8_t code(KelmError e) noexcept { return static_cast<std::uint8_t>(e); }

inline std::ostream& operator<<(std::ostream& os, KelmError e) { return os << sentence(e); }

// Either a value or one error code.
template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<T, KelmError>);

 public:
  // Only for frameworks that need a placeholder; a result never set is a refusal.
  Result() : v_(std::in_place_index<1>, KelmError::InvalidState) {}
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(KelmError e) : v_(std::in_place_index<1>, e) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  KelmError error() const { return std::get<1>(v_); }

  bool operator==(const Result& o) const = default;

 private:
  std::variant<T, KelmError> v_;
};

// Success or one error code.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(KelmError e) : e_(e) {}

  bool ok() const noexcept { return !e_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  KelmError error() const { return *e_; }

  bool operator==(const Result& o) const = default;

 private:
  std::optional<KelmError> e_;
};

using Status = Result<void>;

inline Status success() { return {}; }

}  // namespace kelm::error

// Propagate an error from an expression yielding a Result.
#define KELM_TRY(expr)                                           \
  do {                                                           \
    auto kelm_try_result_ = (expr);                              \
    if (!kelm_try_result_.ok()) return kelm_try_result_.error(); \
  } while (0)
