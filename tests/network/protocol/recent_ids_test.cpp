/*
 * Tests RecentIds, a record of up to 1024 id strings. insert returns true only for an id not
 * currently held, and once full it forgets the id inserted longest ago. Re-inserting a held id
 * returns false and does not refresh its age. Also checks content_hash's output form.
 */
#include "network/protocol/recent_ids.hpp"

#include <gtest/gtest.h>

using kelm::network::protocol::RecentIds;

TEST(RecentIds, ForgetsOldestFirstInsertionBeyondCapacity) {
  RecentIds r;
  // 1024 new ids fill the record exactly; the 1025th evicts only id0.
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(r.insert("id" + std::to_string(i)));
  EXPECT_TRUE(r.contains("id0"));
  EXPECT_TRUE(r.insert("id1024"));
  EXPECT_FALSE(r.contains("id0"));
  EXPECT_TRUE(r.contains("id1"));
  EXPECT_EQ(r.size(), 1024u);
  EXPECT_TRUE(r.insert("id0")) << "a forgotten id is new again";
}

TEST(RecentIds, ReinsertDoesNotRenew) {
  RecentIds r;
  ASSERT_TRUE(r.insert("A"));
  for (int i = 0; i < 1023; ++i) r.insert("x" + std::to_string(i));
  // A duplicate at full capacity is refused and keeps its original age, so the next new id evicts
  // A.
  EXPECT_FALSE(r.insert("A"));
  r.insert("one more");
  EXPECT_FALSE(r.contains("A"));
}

TEST(RecentIds, TextsCompareByteForByte) {
  RecentIds r;
  // Ids differing only in case are distinct, and the empty string is an id like any other.
  EXPECT_TRUE(r.insert("ABC-def"));
  EXPECT_TRUE(r.insert("abc-def"));
  EXPECT_TRUE(r.insert(""));
  EXPECT_FALSE(r.insert(""));
}

TEST(ContentHash, LowercaseHexOfUtf8Bytes) {
  // Output is 64 lowercase hex digits, and non-ASCII input is hashed as its UTF-8 bytes.
  EXPECT_EQ(kelm::network::protocol::content_hash("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto h = kelm::network::protocol::content_hash("\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(h.size(), 64u);
  EXPECT_EQ(h.find_first_of("ABCDEF"), std::string::npos);
}
