#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "../bench/colliding_ids.h"
#include "shared/keyed_hash.h"

using namespace kelto;

namespace {

// SipHash's reference vectors (key 00 01 .. 0f, messages 00 01 .. of each
// length), for the 2-4 form: the rounds are the algorithm's.
TEST(KeyedHash, SipHashReferenceVectors) {
  HashKey key;
  unsigned char k[16];
  for (int i = 0; i < 16; ++i) k[i] = static_cast<unsigned char>(i);
  std::memcpy(&key.k0, k, 8);
  std::memcpy(&key.k1, k + 8, 8);
  std::string message;
  for (int i = 0; i < 15; ++i) message.push_back(static_cast<char>(i));
  EXPECT_EQ((siphash<2, 4>("", key)), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ((siphash<2, 4>(message, key)), 0xa129ca6149be45e5ULL);
}

// Ids made to share one value of std::hash (as a transcript written to
// stall the app would carry) spread under the keyed hash; and which texts
// collide depends on a key no one outside the process knows.
TEST(KeyedHash, TextsThatCollideUnderStdHashDoNotUnderTheKeyedHash) {
  const auto ids = bench::colliding_ids("msg_01Ab", 4000);
  ASSERT_EQ(ids.size(), 4000u);
  ASSERT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
  std::set<size_t> std_hashes;
  std::set<uint64_t> keyed;
  for (const std::string& id : ids) {
    std_hashes.insert(std::hash<std::string_view>{}(id));
    keyed.insert(KeyedHash{}(id));
  }
  ASSERT_EQ(std_hashes.size(), 1u) << "the ids no longer collide under this standard library's hash";
  EXPECT_EQ(keyed.size(), ids.size());

  const HashKey a = random_hash_key(), b = random_hash_key();
  EXPECT_FALSE(a.k0 == b.k0 && a.k1 == b.k1);
  EXPECT_NE(keyed_hash(ids[0], a), keyed_hash(ids[0], b));
  EXPECT_EQ(keyed_hash(ids[0], a), keyed_hash(std::string(ids[0]), a));
  EXPECT_EQ(KeyedHash{}(ids[0]), keyed_hash(ids[0], process_hash_key()));
}

}  // namespace
