// The runtime keys its running transfers by TransferKey.

#include <gtest/gtest.h>

#include "files/transport/events.hpp"

namespace {

using kelm::files::transport::TransferKey;

TEST(TransferKey, AnOutgoingKeyMeetsOnlyItsOwnTransferAndDevice) {
  const TransferKey out = TransferKey::outgoing("t-1", "bm_a");
  struct Case {
    const char* label;
    TransferKey other;
    bool same;
  } cases[] = {
      {"the same transfer to the same device", TransferKey::outgoing("t-1", "bm_a"), true},
      {"the same transfer to another device", TransferKey::outgoing("t-1", "bm_b"), false},
      {"another transfer to the same device", TransferKey::outgoing("t-2", "bm_a"), false},
      {"the incoming transfer of the same id", TransferKey::incoming("t-1"), false},
      // Joined as text with a colon, these two would have been one key.
      {"an incoming id that holds the device", TransferKey::incoming("t-1:bm_a"), false},
      {"an outgoing id that holds the device", TransferKey::outgoing("t-1:bm_a", ""), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(out == c.other, c.same) << c.label;
    // A map's order sees them the same way: neither sorts before the other
    // exactly when they are equal.
    EXPECT_EQ(!(out < c.other) && !(c.other < out), c.same) << c.label;
  }
}

}  // namespace
