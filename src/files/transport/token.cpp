/*
 * Builds a transfer token by joining two fresh UUIDs and erasing every hyphen, so only their hex
 * digits remain.
 */
#include <algorithm>
#include <string>

#include "files/transport/transport.hpp"
#include "platform/system/uuid.hpp"

namespace kelm::files::transport {

std::string make_token() {
  std::string token = platform::system::new_uuid() + platform::system::new_uuid();
  token.erase(std::remove(token.begin(), token.end(), '-'), token.end());
  return token;
}

}  // namespace kelm::files::transport
