// String cache: identity of interned strings, buffer placement (first fit,
// retirement, own buffers for long strings), huge strings and the exact
// statistics text.
#include "hash.h"
#include "makeint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct StrcacheTest : ::testing::Test {
  void SetUp() override { strcache_reset(); }
  void TearDown() override { strcache_reset(); }

  static std::string stats()
  {
    testing::internal::CaptureStdout();
    strcache_print_stats("#");
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
};

TEST_F(StrcacheTest, EqualTextGivesTheSamePointer)
{
  char text[] = "abc";
  const char *p = strcache_add(text);
  EXPECT_NE(text, p);
  EXPECT_STREQ("abc", p);
  EXPECT_EQ(p, strcache_add("abc"));
  EXPECT_EQ(p, strcache_add_len("abcdef", 3));
  EXPECT_EQ(p, strcache_add_len("abc", 3));
  EXPECT_NE(p, strcache_add("abcd"));
  EXPECT_EQ(1, strcache_iscached(p));
  EXPECT_EQ(1, strcache_iscached(p + 1));
  EXPECT_EQ(0, strcache_iscached(text));
  EXPECT_STREQ("", strcache_add(""));
}

TEST_F(StrcacheTest, HashIsTheStringHashInternedOrNot)
{
  // Many strings, so that the record of recent ones has been overwritten
  // for some: the answers must not depend on it.
  std::vector<const char *> interned;
  for (int i = 0; i < 5000; ++i)
    interned.push_back(strcache_add(("name" + std::to_string(i)).c_str()));
  for (int i = 0; i < 5000; ++i) {
    std::string text = "name" + std::to_string(i);
    SCOPED_TRACE(text);
    unsigned long want = jhash_string((const unsigned char *)text.c_str());
    EXPECT_EQ(want, strcache_hash(interned[i]));
    EXPECT_EQ(want, strcache_hash(text.c_str()));
    EXPECT_EQ(interned[i], strcache_add(interned[i]));
    EXPECT_EQ(interned[i], strcache_add(text.c_str()));
  }
  // A string at the address an interned string had before a reset is a
  // new string.
  strcache_reset();
  const char *again = strcache_add("other");
  EXPECT_STREQ("other", again);
  EXPECT_EQ(jhash_string((const unsigned char *)"other"), strcache_hash(again));
}

TEST_F(StrcacheTest, UnterminatedLongPrefixIsInterned)
{
  std::string big(1000, 'x');
  big += "tail";
  const char *p = strcache_add_len(big.c_str(), 1000);
  EXPECT_EQ(std::string(1000, 'x'), p);
  EXPECT_EQ(p, strcache_add(std::string(1000, 'x').c_str()));
}

TEST_F(StrcacheTest, NoBuffersStatistics)
{
  EXPECT_EQ("\n# No strcache buffers\n", stats());
}

TEST_F(StrcacheTest, StatisticsOfOneBuffer)
{
  strcache_add("abc");
  strcache_add("abc");
  strcache_add("de");
  // Whether the two names share a slot decides the collision count.
  ASSERT_NE(jhash_string((const unsigned char *)"abc") & 8191,
            jhash_string((const unsigned char *)"de") & 8191);
  EXPECT_EQ("\n# strcache buffers: 1 (0) / strings = 2 / storage = 7 B / avg = 3 B\n"
            "# current buf: size = 8162 B / used = 7 B / count = 2 / avg = 3 B\n"
            "\n# strcache performance: lookups = 3 / hit rate = 33%\n"
            "# hash-table stats:\n# Load=2/8192=0%, Rehash=0, Collisions=0/3=0%",
            stats());
}

// 81 strings of 100 bytes leave 62 bytes free, below the average size, so
// the buffer retires to the full list and the 82nd string starts a new one.
TEST_F(StrcacheTest, FullBufferRetiresAndStatisticsCountIt)
{
  const char *first = nullptr, *prev = nullptr;
  for (int i = 0; i < 82; i++) {
    char name[100];
    snprintf(name, sizeof name, "%099d", i);
    const char *p = strcache_add(name);
    if (i == 0)
      first = p;
    else if (i < 81)
      EXPECT_EQ(prev + 100, p) << i; // packed one after the other
    else
      EXPECT_FALSE(p >= first && p < first + 8162);
    prev = p;
  }
  std::string s = stats();
  std::string want =
      "\n# strcache buffers: 2 (1) / strings = 82 / storage = 8200 B / avg = 100 B\n"
      "# current buf: size = 8162 B / used = 100 B / count = 1 / avg = 100 B\n"
      "# other used: total = 8100 B / count = 81 / avg = 100 B\n"
      "# other free: total = 62 B / max = 62 B / min = 62 B / avg = 62 B\n"
      "\n# strcache performance: lookups = 82 / hit rate = 0%\n"
      "# hash-table stats:\n# Load=82/8192=1%, Rehash=0, Collisions=";
  EXPECT_EQ(want, s.substr(0, want.size()));
  EXPECT_EQ("/82=", s.substr(s.find('/', want.size()), 4));
}

// With at most 20 strings stored nothing retires; placement is first fit
// over the open buffers, newest first, with strictly more room than needed.
TEST_F(StrcacheTest, FirstFitNeedsStrictlyMoreRoom)
{
  const char *s1 = strcache_add(std::string(8000, 'a').c_str()); // 161 left
  const char *s2 = strcache_add(std::string(160, 'b').c_str());  // needs 161
  EXPECT_NE(s1 + 8001, s2);                                      // new buffer
  const char *s3 = strcache_add(std::string(8000, 'c').c_str());
  EXPECT_NE(s2 + 161, s3); // 8001 free in the second buffer is not enough
  const char *s4 = strcache_add(std::string(7000, 'd').c_str());
  EXPECT_EQ(s2 + 161, s4); // the newest buffer is too full; the next one fits
  const char *s5 = strcache_add(std::string(100, 'e').c_str());
  EXPECT_EQ(s3 + 8001, s5); // the newest buffer is tried first
}

TEST_F(StrcacheTest, LongStringGetsItsOwnFullBuffer)
{
  strcache_add("x");
  std::string fits(8161, 'f'); // size 8162: still a normal buffer
  std::string own(8162, 'o');  // size 8163: a buffer of its own
  const char *pf = strcache_add(fits.c_str());
  const char *po = strcache_add(own.c_str());
  EXPECT_EQ(own, po);
  EXPECT_EQ(po, strcache_add(own.c_str()));
  EXPECT_EQ(pf, strcache_add(fits.c_str()));
  EXPECT_EQ(1, strcache_iscached(po));
  std::string s = stats();
  // 8162 bytes do not fit after "x", so the fitting string opened a second
  // normal buffer; the long one is on the full list.
  EXPECT_NE(std::string::npos,
            s.find("# strcache buffers: 3 (1) / strings = 3 / storage = 16327 B"))
      << s;
}

TEST_F(StrcacheTest, HugeStringsBypassTheTable)
{
  strcache_add("x"); // statistics need an open buffer
  std::string just(65534, 'j');
  const char *pj = strcache_add(just.c_str());
  EXPECT_EQ(pj, strcache_add(just.c_str()));

  std::string huge(65535, 'h');
  const char *p1 = strcache_add(huge.c_str());
  const char *p2 = strcache_add_len(huge.c_str(), huge.size());
  EXPECT_NE(p1, p2);
  EXPECT_EQ(huge, p1);
  EXPECT_EQ(huge, p2);
  EXPECT_EQ(1, strcache_iscached(p1));
  EXPECT_EQ(0, strcache_iscached(p1 + 1));

  // Only "x" and the two lookups of the 65534-byte string went through the
  // table: 1 hit in 3.
  std::string s = stats();
  EXPECT_NE(std::string::npos,
            s.find("strcache performance: lookups = 3 / hit rate = 33%\n"))
      << s;
}

} // namespace
