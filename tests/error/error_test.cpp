/*
 * Pins each KelmError to its numeric code and its exact user-facing sentence, and checks that
 * Result and Status each hold either a value or an error code.
 */
#include "error/error.hpp"

#include <gtest/gtest.h>

using kelm::error::KelmError;

TEST(KelmError, EverySentenceIsExact) {
  // Rows are in code order because the loop expects each row's index to equal its code, so a row
  // inserted anywhere but the end shifts every later code.
  const std::pair<KelmError, const char*> table[] = {
      {KelmError::InvalidAddress,
       "Enter the other device's private IPv4 address on the same local network (for example, 192.168.1.20)."},
      {KelmError::PortUnavailable,
       "Tandemquill could not open local port 38421. Exit any other Tandemquill copy or application using "
       "that port, then reopen it."},
      {KelmError::ConnectionInterrupted, "The connection was interrupted."},
      {KelmError::DiscoveryUnavailable, "Nearby device discovery is unavailable."},
      {KelmError::PermissionDenied, "The system did not allow this operation."},
      {KelmError::LocalFiles, "Tandemquill could not access its local files."},
      {KelmError::SettingsStorage, "Tandemquill could not safely save or read its settings."},
      {KelmError::IdentityUnverified, "This device's identity could not be verified."},
      {KelmError::UnsupportedMessage, "The other device sent an unsupported message."},
      {KelmError::InvalidState, "This device cannot connect in its current state."},
  };
  for (std::size_t i = 0; i < std::size(table); ++i) {
    EXPECT_EQ(kelm::error::code(table[i].first), i);
    EXPECT_EQ(kelm::error::sentence(table[i].first), table[i].second);
  }
}

TEST(KelmError, ResultCarriesValueOrCode) {
  // An int converts to a success and a KelmError to a failure, so a Result is built by plain
  // assignment from either.
  kelm::error::Result<int> ok = 5;
  kelm::error::Result<int> bad = KelmError::LocalFiles;
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), KelmError::LocalFiles);
  // A default-constructed Status is a success; assigning a KelmError turns it into a failure that
  // carries that error.
  kelm::error::Status s;
  EXPECT_TRUE(s.ok());
  s = KelmError::InvalidState;
  EXPECT_EQ(s.error(), KelmError::InvalidState);
}
