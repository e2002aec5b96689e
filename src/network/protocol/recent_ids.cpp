/*
 * Computes a text's content hash by passing it to the platform's SHA-256 hex helper.
 */
#include "network/protocol/recent_ids.hpp"

#include "platform/crypto/crypto.hpp"

namespace kelm::network::protocol {

std::string content_hash(std::string_view text) { return platform::crypto::sha256_hex(text); }

}  // namespace kelm::network::protocol
