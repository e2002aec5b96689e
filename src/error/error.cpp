/*
 * Maps each error code to the one sentence shown to the user, which is also its catalog key and
 * its log text.
 */
#include "error/error.hpp"

namespace kelm::error {

std::string_view sentence(KelmError e) noexcept {
  switch (e) {
    case KelmError::InvalidAddress:
      return "Enter the other device's private IPv4 address on the same local network (for example, 192.168.1.20).";
    case KelmError::PortUnavailable:
      return "Tandemquill could not open local port 38421. Exit any other Tandemquill copy or application using that port, then reopen it.";
    case KelmError::ConnectionInterrupted: return "The connection was interrupted.";
    case KelmError::DiscoveryUnavailable: return "Nearby device discovery is unavailable.";
    case KelmError::PermissionDenied: return "The system did not allow this operation.";
    case KelmError::LocalFiles: return "Tandemquill could not access its local files.";
    case KelmError::SettingsStorage: return "Tandemquill could not safely save or read its settings.";
    case KelmError::IdentityUnverified: return "This device's identity could not be verified.";
    case KelmError::UnsupportedMessage: return "The other device sent an unsupported message.";
    case KelmError::InvalidState: return "This device cannot connect in its current state.";
  }
  // This line is reached only by a value outside the ten named codes, such as one cast from a
  // stray byte. It gets the InvalidState sentence, so a caller never receives empty text.
  return "This device cannot connect in its current state.";
}

}  // namespace kelm::error
