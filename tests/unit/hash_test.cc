// Hash table: growth points, deletion markers and probe chains, replacement,
// statistics text, and the two string hashes checked against a plain
// reference written from their definition.
#include "hash.h"
#include "makeint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// An item whose primary hash is chosen by the test, so that slots and
// collisions are known in advance.
struct item {
  std::string name;
  unsigned long h;
};

unsigned long item_hash_1(const void *x) { return ((const item *)x)->h; }
unsigned long item_hash_2(const void *) { return 0; }
int item_cmp(const void *x, const void *y)
{
  return ((const item *)x)->name.compare(((const item *)y)->name);
}

int hash_2_calls;
unsigned long counting_hash_2(const void *)
{
  ++hash_2_calls;
  return 4; // step 5
}

struct HashTest : ::testing::Test {
  hash_table ht{};
  std::vector<item *> owned;

  item *make(const std::string &name, unsigned long h)
  {
    owned.push_back(new item{name, h});
    return owned.back();
  }
  void init(unsigned long size, hash_func_t h2 = item_hash_2)
  {
    hash_init(&ht, size, item_hash_1, h2, item_cmp);
  }
  long slot_of(const item *it)
  {
    for (unsigned long i = 0; i < ht.ht_size; i++)
      if (ht.ht_vec[i] == it)
        return (long)i;
    return -1;
  }
  std::string stats()
  {
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    hash_print_stats(&ht, f);
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
  }
  void TearDown() override
  {
    if (ht.ht_vec)
      hash_free(&ht, 0);
    for (item *it : owned)
      delete it;
  }
};

TEST_F(HashTest, InitRoundsUpToPowerOfTwoAboveSize)
{
  struct case_ {
    unsigned long req, size, capacity;
  };
  static const case_ cases[] = {{8, 16, 15},      {0, 1, 1},     {13, 16, 15},
                                {16, 32, 30},     {523, 1024, 960},
                                {1000, 1024, 960}, {8000, 8192, 7680}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.req);
    init(c.req);
    EXPECT_EQ(c.size, ht.ht_size);
    EXPECT_EQ(c.capacity, ht.ht_capacity);
    EXPECT_EQ(c.size, ht.ht_empty_slots);
    EXPECT_EQ(0u, ht.ht_fill);
    hash_free(&ht, 0);
  }
}

// Distinct keys in distinct never-used slots: the table is rebuilt, doubled,
// exactly when fewer than a sixteenth of the slots were never used.
TEST_F(HashTest, GrowsAtTheLastReservedNeverUsedSlot)
{
  struct case_ {
    unsigned long req, slots, rebuild_at;
  };
  static const case_ cases[] = {{8, 16, 16}, {1000, 1024, 961}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.req);
    init(c.req);
    for (unsigned long i = 1; i < c.rebuild_at; i++)
      hash_insert(&ht, make("k" + std::to_string(i), i));
    EXPECT_EQ(c.slots, ht.ht_size);
    EXPECT_EQ(0u, ht.ht_rehashes);
    EXPECT_EQ(c.slots - (c.rebuild_at - 1), ht.ht_empty_slots);

    item *last = make("last", c.rebuild_at);
    hash_insert(&ht, last);
    EXPECT_EQ(2 * c.slots, ht.ht_size);
    EXPECT_EQ(2 * c.slots - 2 * c.slots / 16, ht.ht_capacity);
    EXPECT_EQ(1u, ht.ht_rehashes);
    EXPECT_EQ(c.rebuild_at, ht.ht_fill);
    EXPECT_EQ(ht.ht_size - ht.ht_fill, ht.ht_empty_slots);
    EXPECT_EQ(last, hash_find_item(&ht, last));
    for (unsigned long i = 1; i < c.rebuild_at; i += 97) {
      item key{"k" + std::to_string(i), i};
      EXPECT_NE(nullptr, hash_find_item(&ht, &key));
    }
    hash_free(&ht, 0);
  }
}

// Insert-then-delete of ever new keys uses up never-used slots without
// raising the fill: the table is rebuilt in place, never grown.
TEST_F(HashTest, ChurnRebuildsWithoutGrowing)
{
  init(8);
  for (unsigned long i = 0; i < 13; i++) // 13 live items
    hash_insert(&ht, make("live" + std::to_string(i), i));
  ASSERT_EQ(3u, ht.ht_empty_slots);

  unsigned long h = 13;
  for (unsigned int round = 1; round <= 3; round++) {
    while (ht.ht_rehashes < round) {
      item *it = make("tmp" + std::to_string(h), h);
      h++;
      hash_insert(&ht, it); // at most 14 items present
      EXPECT_EQ(it, hash_delete(&ht, it));
      ASSERT_LT(h, 200u);
    }
    EXPECT_EQ(16u, ht.ht_size);
    EXPECT_EQ(13u, ht.ht_fill);
  }
  // The last rebuild cleared every marker but the one its item left when
  // it was deleted after it.
  EXPECT_EQ(2u, ht.ht_empty_slots);
  int markers = 0;
  for (unsigned long i = 0; i < 16; i++)
    markers += ht.ht_vec[i] == hash_deleted_item;
  EXPECT_EQ(1, markers);
  for (unsigned long i = 0; i < 13; i++) {
    item key{"live" + std::to_string(i), i};
    EXPECT_NE(nullptr, hash_find_item(&ht, &key));
  }
}

TEST_F(HashTest, DeletionKeepsProbeChainAndSlotIsReused)
{
  init(8);
  item *a = make("a", 5), *b = make("b", 5), *c = make("c", 5);
  hash_insert(&ht, a);
  hash_insert(&ht, b);
  hash_insert(&ht, c);
  ASSERT_EQ(5, slot_of(a));
  ASSERT_EQ(6, slot_of(b));
  ASSERT_EQ(7, slot_of(c));

  EXPECT_EQ(b, hash_delete(&ht, b));
  EXPECT_EQ(hash_deleted_item, ht.ht_vec[6]);
  EXPECT_EQ(2u, ht.ht_fill);
  EXPECT_EQ(13u, ht.ht_empty_slots); // a marker is not a never-used slot
  item key_c{"c", 5};
  EXPECT_EQ(c, hash_find_item(&ht, &key_c));
  item key_b{"b", 5};
  EXPECT_EQ(nullptr, hash_find_item(&ht, &key_b));
  EXPECT_EQ(nullptr, hash_delete(&ht, &key_b));

  item *d = make("d", 5);
  EXPECT_EQ(&ht.ht_vec[6], hash_find_slot(&ht, d));
  EXPECT_EQ(nullptr, hash_insert(&ht, d));
  EXPECT_EQ(6, slot_of(d));
  EXPECT_EQ(3u, ht.ht_fill);
  EXPECT_EQ(13u, ht.ht_empty_slots);
}

TEST_F(HashTest, SecondaryHashIsTheStepAndOnlyComputedOnCollision)
{
  init(8, counting_hash_2);
  hash_2_calls = 0;
  item *a = make("a", 3), *b = make("b", 3), *c = make("c", 3);
  hash_insert(&ht, a);
  EXPECT_EQ(0, hash_2_calls);
  hash_insert(&ht, b);
  EXPECT_EQ(1, hash_2_calls);
  hash_insert(&ht, c);
  EXPECT_EQ(2, hash_2_calls); // once per search, not per probe
  EXPECT_EQ(3, slot_of(a));
  EXPECT_EQ(8, slot_of(b));
  EXPECT_EQ(13, slot_of(c));
  EXPECT_EQ(3u, ht.ht_collisions); // 0 + 1 + 2
}

TEST_F(HashTest, InsertOfEqualItemReplacesAndReturnsOld)
{
  init(8);
  item *first = make("x", 1), *second = make("x", 1);
  EXPECT_EQ(nullptr, hash_insert(&ht, first));
  EXPECT_EQ(first, hash_insert(&ht, second));
  EXPECT_EQ(1u, ht.ht_fill);
  EXPECT_EQ(15u, ht.ht_empty_slots);
  item key{"x", 1};
  EXPECT_EQ(second, hash_find_item(&ht, &key));
}

TEST_F(HashTest, InsertAtReturnsTheSlotAfterARebuild)
{
  init(8);
  for (unsigned long i = 0; i < 15; i++)
    hash_insert(&ht, make("k" + std::to_string(i), i));
  item *it = make("new", 15);
  void **slot = hash_find_slot(&ht, it);
  void **now = hash_insert_at(&ht, it, slot);
  EXPECT_EQ(32u, ht.ht_size);
  EXPECT_EQ((void *)it, *now);
  EXPECT_EQ(now, hash_find_slot(&ht, it));
}

// The searches of a rebuild count like any other: 16 items of one hash
// meet 0+1+...+14 others when inserted, the 16th meets 15, the rebuild meets
// 0+1+...+15 again, and finding the new item's slot afterwards 15 more.
TEST_F(HashTest, RebuildSearchesCountInStatistics)
{
  init(8);
  for (int i = 0; i < 16; i++)
    hash_insert(&ht, make("k" + std::to_string(i), 0));
  EXPECT_EQ(32u, ht.ht_size);
  EXPECT_EQ(1u, ht.ht_rehashes);
  EXPECT_EQ(16u + 16u + 1u, ht.ht_lookups);
  EXPECT_EQ(120u + 120u + 15u, ht.ht_collisions);
  for (int i = 0; i < 16; i++)
    EXPECT_EQ(i, slot_of(owned[(size_t)i])); // old slot order kept
}

// Tables of fewer than 16 slots have no reserve of never-used slots; they
// must still keep one free so that a search for a missing key ends.
TEST_F(HashTest, SmallTableKeepsANullSlot)
{
  init(2); // 4 slots, capacity 4
  for (unsigned long i = 0; i < 4; i++)
    hash_insert(&ht, make("k" + std::to_string(i), i));
  EXPECT_GT(ht.ht_empty_slots, 0u);
  item missing{"missing", 0};
  EXPECT_EQ(nullptr, hash_find_item(&ht, &missing));
}

TEST_F(HashTest, StatisticsText)
{
  init(8);
  EXPECT_EQ("Load=0/16=0%, Rehash=0, Collisions=0/0=0%", stats());
  hash_insert(&ht, make("a", 2));
  hash_insert(&ht, make("b", 2));
  hash_insert(&ht, make("c", 2));
  // 3 of 16 is 18.75%; three searches met 0, 1 and 2 other items.
  EXPECT_EQ("Load=3/16=19%, Rehash=0, Collisions=3/3=100%", stats());
}

TEST_F(HashTest, MapDumpAndClear)
{
  init(8);
  item *x = make("x", 9), *y = make("y", 2), *z = make("z", 4);
  hash_insert(&ht, x);
  hash_insert(&ht, y);
  hash_insert(&ht, z);

  static std::string seen;
  seen.clear();
  hash_map(&ht, [](const void *it) { seen += ((const item *)it)->name; });
  EXPECT_EQ("yzx", seen); // slot order

  void **v = hash_dump(&ht, nullptr, nullptr);
  EXPECT_EQ((void *)y, v[0]);
  EXPECT_EQ((void *)z, v[1]);
  EXPECT_EQ((void *)x, v[2]);
  EXPECT_EQ(nullptr, v[3]);
  free(v);

  auto by_name_desc = [](const void *p, const void *q) {
    return -item_cmp(*(void *const *)p, *(void *const *)q);
  };
  v = hash_dump(&ht, nullptr, by_name_desc);
  EXPECT_EQ((void *)z, v[0]);
  EXPECT_EQ((void *)y, v[1]);
  EXPECT_EQ((void *)x, v[2]);
  free(v);

  hash_delete_items(&ht);
  EXPECT_EQ(0u, ht.ht_fill);
  EXPECT_EQ(0u, ht.ht_lookups);
  EXPECT_EQ(0u, ht.ht_collisions);
  EXPECT_EQ(16u, ht.ht_empty_slots);
  EXPECT_EQ(nullptr, hash_find_item(&ht, x));

  hash_free(&ht, 0);
  EXPECT_EQ(nullptr, ht.ht_vec);
  EXPECT_EQ(0u, ht.ht_capacity);
}

// hash_load takes items laid out a record apart; hash_map_arg hands each
// item and the argument to the callback in slot order.
TEST_F(HashTest, LoadFromAnArrayAndMapWithArgument)
{
  init(8);
  item table[3] = {{"p", 5}, {"q", 1}, {"r", 5}};
  hash_load(&ht, table, 3, sizeof table[0]);
  EXPECT_EQ(3u, ht.ht_fill);
  for (item &it : table)
    EXPECT_EQ(&it, hash_find_item(&ht, &it)) << it.name;
  EXPECT_EQ(1, slot_of(&table[1]));
  EXPECT_EQ(5, slot_of(&table[0]));
  EXPECT_EQ(6, slot_of(&table[2])); // the next slot after the collision

  std::string seen = "start:";
  hash_map_arg(
      &ht, [](const void *it, void *arg) { *(std::string *)arg += ((const item *)it)->name; },
      &seen);
  EXPECT_EQ("start:qpr", seen);
}

TEST_F(HashTest, FreeItemsReleasesEveryItem)
{
  hash_init(
      &ht, 8,
      [](const void *x) -> unsigned long {
        return jhash_string((const unsigned char *)x);
      },
      item_hash_2,
      [](const void *x, const void *y) {
        return strcmp((const char *)x, (const char *)y);
      });
  for (int i = 0; i < 5; i++) {
    char *s = (char *)malloc(4);
    snprintf(s, 4, "s%d", i);
    hash_insert(&ht, s);
  }
  free(hash_delete(&ht, "s3"));
  EXPECT_EQ(4u, ht.ht_fill);
  hash_free_items(&ht); // an item it missed fails the leak check of a sanitizer run
  EXPECT_EQ(0u, ht.ht_fill);
  EXPECT_EQ(16u, ht.ht_empty_slots);
  for (unsigned long i = 0; i < ht.ht_size; i++)
    EXPECT_EQ(nullptr, ht.ht_vec[i]);
}

// ---------------------------------------------------------------------------
// Reference hashes, written plainly from their definition: a zero-padded
// copy of the input, little-endian words assembled byte by byte.

uint32_t ref_rot(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

void ref_mix(uint32_t &a, uint32_t &b, uint32_t &c)
{
  a -= c; a ^= ref_rot(c, 4);  c += b;
  b -= a; b ^= ref_rot(a, 6);  a += c;
  c -= b; c ^= ref_rot(b, 8);  b += a;
  a -= c; a ^= ref_rot(c, 16); c += b;
  b -= a; b ^= ref_rot(a, 19); a += c;
  c -= b; c ^= ref_rot(b, 4);  b += a;
}

void ref_final(uint32_t &a, uint32_t &b, uint32_t &c)
{
  c ^= b; c -= ref_rot(b, 14);
  a ^= c; a -= ref_rot(c, 11);
  b ^= a; b -= ref_rot(a, 25);
  c ^= b; c -= ref_rot(b, 16);
  a ^= c; a -= ref_rot(c, 4);
  b ^= a; b -= ref_rot(a, 14);
  c ^= b; c -= ref_rot(b, 24);
}

// Word i of the data, zero beyond its end.
uint32_t ref_word(const std::string &data, size_t i)
{
  uint32_t w = 0;
  for (size_t j = 0; j < 4; j++)
    if (4 * i + j < data.size())
      w |= (uint32_t)(unsigned char)data[4 * i + j] << (8 * j);
  return w;
}

uint32_t ref_jhash(const std::string &data)
{
  uint32_t r[3];
  r[0] = r[1] = r[2] = 0xdeadbeefu + (uint32_t)data.size();
  size_t n = data.size(), w = 0;
  for (; n > 12; n -= 12, w += 3) {
    r[0] += ref_word(data, w);
    r[1] += ref_word(data, w + 1);
    r[2] += ref_word(data, w + 2);
    ref_mix(r[0], r[1], r[2]);
  }
  if (n == 0)
    return r[2];
  // 9..12 bytes fill a, b, c; 5..8 fill b, c; 1..4 fill c.
  int first = n > 8 ? 0 : n > 4 ? 1 : 2;
  for (int reg = first; reg < 3; reg++, w++)
    r[reg] += ref_word(data, w);
  ref_final(r[0], r[1], r[2]);
  return r[2];
}

// Whole words go round a, b, c (mixing after each c); the word holding the
// terminator adds its leading bytes to the next register and ends the loop.
uint32_t ref_jhash_string(const std::string &s)
{
  uint32_t r[3] = {0xdeadbeefu, 0xdeadbeefu, 0xdeadbeefu};
  size_t whole = s.size() / 4, reg = 0;
  for (size_t w = 0; w < whole; w++) {
    r[reg] += ref_word(s, w);
    if (++reg == 3) {
      ref_mix(r[0], r[1], r[2]);
      reg = 0;
    }
  }
  r[reg] += ref_word(s, whole);
  ref_final(r[0], r[1], r[2]);
  return r[2] + (uint32_t)(4 * whole);
}

TEST(Jhash, EmptyInputs)
{
  EXPECT_EQ(0xdeadbeefu, jhash((const unsigned char *)"", 0));
  uint32_t a = 0xdeadbeefu, b = 0xdeadbeefu, c = 0xdeadbeefu;
  ref_final(a, b, c);
  EXPECT_EQ(c, jhash_string((const unsigned char *)""));
}

TEST(Jhash, MatchesReferenceForEveryLengthAndByteValue)
{
  std::string data;
  uint32_t x = 12345;
  for (int len = 0; len <= 64; len++) {
    SCOPED_TRACE(len);
    EXPECT_EQ(ref_jhash(data), jhash((const unsigned char *)data.data(), len));
    EXPECT_EQ(ref_jhash_string(data),
              jhash_string((const unsigned char *)data.c_str()));
    // Non-zero bytes over the whole range, high bit included.
    x = x * 1103515245u + 12345u;
    data.push_back((char)(1 + (x >> 16) % 255));
  }
}

TEST(Jhash, KnownNamesMatchReference)
{
  static const char *const names[] = {"a", "ab", "abc", "abcd", "Makefile",
                                      "hello world!", "src/main.o",
                                      "\xc3\xa9t\xc3\xa9"};
  for (const char *n : names) {
    SCOPED_TRACE(n);
    std::string s(n);
    EXPECT_EQ(ref_jhash_string(s), jhash_string((const unsigned char *)n));
    EXPECT_EQ(ref_jhash(s), jhash((const unsigned char *)n, (int)s.size()));
  }
  // The tail of jhash is not lookup3's: 8 bytes go to b and c, not a and b.
  std::string eight = "abcdefgh";
  uint32_t v = 0xdeadbeefu + 8;
  uint32_t a = v, b = v + ref_word(eight, 0), c = v + ref_word(eight, 1);
  ref_final(a, b, c);
  EXPECT_EQ(c, jhash((const unsigned char *)"abcdefgh", 8));
}

// Literal values computed apart from this file: a rotation or constant
// that the code and the reference above got wrong together still fails
// here.  Where the tail is empty or takes 9 to 12 bytes, jhash is the
// published lookup3 hash with initial value 0 ("hello world!", "src/main.o"
// and the 24-character text); "Four score and seven years ago" leaves a
// tail of 6 bytes, so its value differs from lookup3's published one.
TEST(Jhash, LiteralValues)
{
  struct case_ {
    const char *text;
    uint32_t jhash, jhash_string;
  };
  static const case_ cases[] = {
      {"a", 0x05cd56a4u, 0x7d6518b0u},
      {"ab", 0x220bc57du, 0xf9992bceu},
      {"abcd", 0x2f9d7cb8u, 0x2f96c26du},
      {"abcdefgh", 0x5dc53de5u, 0x49473ab0u},
      {"Makefile", 0x4e2754cfu, 0x6f0b30f1u},
      {"hello world!", 0x4b8946dbu, 0x71d47692u},
      {"src/main.o", 0x5f9edbe9u, 0x71615e2bu},
      {"Four score and seven years ago", 0x9fdd3409u, 0x458d6021u},
      {"0123456789abcdefghijklmn", 0x98c9d156u, 0xcb2882c4u},
  };
  for (const case_ &c : cases) {
    SCOPED_TRACE(c.text);
    const unsigned char *t = (const unsigned char *)c.text;
    EXPECT_EQ(c.jhash, jhash(t, (int)strlen(c.text)));
    EXPECT_EQ(c.jhash_string, jhash_string(t));
  }
}

// An address map keeps each key's latest value through its growth; a null
// value reads as absent, and clearing forgets everything.
TEST(PtrMapTest, KeepsValuesThroughGrowthUntilCleared)
{
  struct ptr_map m = {};
  EXPECT_EQ(nullptr, ptr_map_get(&m, &m));
  std::vector<long> keys(1000), values(1000);
  for (size_t i = 0; i < keys.size(); ++i)
    ptr_map_put(&m, &keys[i], &values[i]);
  // Later values replace earlier ones; null hides an entry.
  for (size_t i = 0; i < keys.size(); i += 3)
    ptr_map_put(&m, &keys[i], i % 2 ? nullptr : &values[keys.size() - 1 - i]);
  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(i);
    void *want = i % 3 ? &values[i] : i % 2 ? nullptr : &values[keys.size() - 1 - i];
    EXPECT_EQ(want, ptr_map_get(&m, &keys[i]));
  }
  EXPECT_EQ(nullptr, ptr_map_get(&m, &values[0]));
  ptr_map_clear(&m);
  EXPECT_EQ(nullptr, ptr_map_get(&m, &keys[1]));
  ptr_map_put(&m, &keys[1], &values[2]);
  EXPECT_EQ(&values[2], ptr_map_get(&m, &keys[1]));
  ptr_map_clear(&m);
}

} // namespace
