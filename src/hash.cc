// Open-addressing hash table with deletion markers, and the two string hashes
// whose values decide the slot order that listings show to users.
#include "hash.h"
#include "makeint.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

// A pointer whose value is its own address can never equal a real item.
void *hash_deleted_item = &hash_deleted_item;

static void hash_rehash(struct hash_table *ht);

// Each slot array is followed, in the same block, by one 32-bit word per
// slot holding the primary hash of the item in that slot (meaningless for a
// vacant slot).  Equal keys have equal hashes, so the search compares keys
// only where the hashes agree: a probe past a different item costs a load
// from this array instead of a call that reads the item's cold key, and a
// rebuild places the items without hashing them again.  The slots visited,
// the statistics and the final layout are exactly those of a table without
// the array.
typedef unsigned int hash_tag_t;
static const size_t slot_bytes = sizeof(void *) + sizeof(hash_tag_t);

static inline hash_tag_t *slot_tags(const struct hash_table *ht)
{
  return (hash_tag_t *)(ht->ht_vec + ht->ht_size);
}

// A slot array of size slots, all null, or null if memory ran out.  Only
// the slots need clearing, not the hashes after them.  A large array is
// mapped on its own: its pages arrive zeroed and only those a lookup
// touches are ever made, where the allocator would clear the whole block
// unless it happened to come from memory never used.  So is the first array
// of a table that lasts the whole run from a smaller size on: such tables
// are made at start-up, made again never, and most runs are short.  Under
// the address sanitizer every array comes from the allocator, whose blocks
// it watches.
#if defined(ZEB_ADDRESS_SANITIZER)
static const size_t mapped_slot_bytes = SIZE_MAX;
static const size_t mapped_lasting_slot_bytes = SIZE_MAX;
#else
static const size_t mapped_slot_bytes = 64 * 1024;
static const size_t mapped_lasting_slot_bytes = 8 * 1024;
#endif

// A rebuild fills the new array at once, at least half as full as the
// table may get, which leaves no page of it untouched: those pages are
// mapped in by one system call (filled set) instead of a fault each.
// An array of map_from bytes or more is mapped; *mapped tells how the array
// was made, for free_slots.
static void **alloc_slots(unsigned long size, bool filled, size_t map_from,
                          bool *mapped)
{
  size_t bytes = size * slot_bytes;
  *mapped = bytes >= map_from;
  if (*mapped) {
    void *m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
      return nullptr;
#if defined(MADV_POPULATE_WRITE)
    // Refused by older kernels: the pages then fault in as they are used.
    if (filled)
      madvise(m, bytes, MADV_POPULATE_WRITE);
#endif
    return (void **)m;
  }
  if (bytes >= 128 * 1024)
    return (void **)calloc(size, slot_bytes);
  void **vec = (void **)malloc(bytes);
  if (vec != nullptr)
    memset(vec, 0, size * sizeof(void *));
  return vec;
}

static void free_slots(void **vec, unsigned long size, bool mapped)
{
  if (mapped)
    munmap(vec, size * slot_bytes);
  else
    free(vec);
}

// Smallest power of two strictly greater than n.
static unsigned long round_up_2(unsigned long n)
{
  n |= n >> 1;
  n |= n >> 2;
  n |= n >> 4;
  n |= n >> 8;
  n |= n >> 16;
#if ULONG_MAX > 4294967295UL
  n |= n >> 32;
#endif
  return n + 1;
}

static unsigned long capacity_of(const struct hash_table *ht)
{
  return ht->ht_sparse ? ht->ht_size - ht->ht_size / 4 : ht->ht_size - ht->ht_size / 16;
}

static void init_table(struct hash_table *ht, unsigned long size,
                       hash_func_t hash_1, hash_func_t hash_2,
                       hash_cmp_func_t hash_cmp, size_t map_from)
{
  ht->ht_size = round_up_2(size);
  ht->ht_empty_slots = ht->ht_size;
  ht->ht_vec = alloc_slots(ht->ht_size, false, map_from, &ht->ht_mapped);
  if (ht->ht_vec == nullptr) {
    fprintf(stderr, _("can't allocate %lu bytes for hash table: memory exhausted"),
            ht->ht_size * (unsigned long)slot_bytes);
    fputc('\n', stderr);
    exit(make_trouble);
  }
  ht->ht_sparse = false;
  ht->ht_capacity = capacity_of(ht);
  ht->ht_fill = 0;
  ht->ht_collisions = 0;
  ht->ht_lookups = 0;
  ht->ht_rehashes = 0;
  ht->ht_hash_1 = hash_1;
  ht->ht_hash_2 = hash_2;
  ht->ht_step_from_hash = false;
  ht->ht_compare = hash_cmp;
}

void hash_init(struct hash_table *ht, unsigned long size, hash_func_t hash_1,
               hash_func_t hash_2, hash_cmp_func_t hash_cmp)
{
  init_table(ht, size, hash_1, hash_2, hash_cmp, mapped_slot_bytes);
}

void hash_init_lasting(struct hash_table *ht, unsigned long size,
                       hash_func_t hash_1, hash_func_t hash_2,
                       hash_cmp_func_t hash_cmp)
{
  init_table(ht, size, hash_1, hash_2, hash_cmp, mapped_lasting_slot_bytes);
}

void hash_init_sparse(struct hash_table *ht, unsigned long size,
                      hash_func_t hash_1, hash_func_t hash_2,
                      hash_cmp_func_t hash_cmp)
{
  hash_init(ht, size, hash_1, hash_2, hash_cmp);
  ht->ht_sparse = true;
  ht->ht_capacity = capacity_of(ht);
}

void hash_load(struct hash_table *ht, void *item_table,
               unsigned long cardinality, unsigned long size)
{
  char *items = (char *)item_table;
  while (cardinality--) {
    hash_insert(ht, items);
    items += size;
  }
}

void **hash_find_slot(struct hash_table *ht, const void *key)
{
  return hash_find_slot_hashed(ht, key, (*ht->ht_hash_1)(key));
}

void hash_step_from_hash(struct hash_table *ht) { ht->ht_step_from_hash = true; }

// The probe step for key, whose primary hash is tag.
static inline unsigned int probe_step(const struct hash_table *ht,
                                      const void *key, hash_tag_t tag)
{
  if (ht->ht_step_from_hash)
    return (tag >> 11) | 1;
  return (unsigned int)(*ht->ht_hash_2)(key) | 1;
}

// The search past a first probe that met an item other than the key
// itself: it starts again at that probe, with the lookup already counted.
[[gnu::noinline]] static void **probe_on(struct hash_table *ht,
                                         const void *key, hash_tag_t tag)
{
  void **deleted_slot = nullptr;
  unsigned int hash_1 = tag;
  unsigned int hash_2 = 0;
  const unsigned int mask = (unsigned int)(ht->ht_size - 1);
  void **const vec = ht->ht_vec;
  hash_tag_t *const tags = slot_tags(ht);
  const hash_cmp_func_t compare = ht->ht_compare;
  unsigned long collisions = 0;
  void **slot;

  for (;;) {
    hash_1 &= mask;
    slot = &vec[hash_1];
    void *item = *slot;

    if (item == nullptr) {
      if (deleted_slot)
        slot = deleted_slot;
      break;
    }
    if (item == hash_deleted_item) {
      if (deleted_slot == nullptr)
        deleted_slot = slot;
    } else {
      if (key == item || (tags[hash_1] == tag && (*compare)(key, item) == 0))
        break;
      ++collisions;
    }
    // The probe step is only worth computing once the first probe missed.
    if (!hash_2)
      hash_2 = probe_step(ht, key, tag);
    hash_1 += hash_2;
  }
  ht->ht_collisions += collisions;
  // A vacant slot takes the key's hash now, so that the insertion which
  // usually follows into this slot finds it there instead of hashing the
  // item; the hash of an occupied slot is already the key's.
  if (hash_vacant(*slot))
    tags[slot - vec] = tag;
  return slot;
}

// The same where the first probe met an item equal to the key, found with
// fewer registers to keep than the whole search needs; an item of the
// key's hash that is not equal is compared again there (the comparisons
// have no effects), and counted alike.
[[gnu::noinline]] static void **probe_slots(struct hash_table *ht,
                                            const void *key, hash_tag_t tag)
{
  const unsigned int first = tag & (unsigned int)(ht->ht_size - 1);
  void **slot = &ht->ht_vec[first];
  void *item = *slot;
  if (item != hash_deleted_item && slot_tags(ht)[first] == tag &&
      (*ht->ht_compare)(key, item) == 0)
    return slot;
  return probe_on(ht, key, tag);
}

// Most searches end at the first probe, at a never-used slot or at the key
// itself; they are made here without the stack frame that the comparison
// and the probe step need.
void **hash_find_slot_hashed(struct hash_table *ht, const void *key,
                             unsigned long hash)
{
  const hash_tag_t tag = (hash_tag_t)hash;
  const unsigned int first = tag & (unsigned int)(ht->ht_size - 1);
  void **slot = &ht->ht_vec[first];
  ht->ht_lookups++;
  if (*slot == nullptr) {
    slot_tags(ht)[first] = tag;
    return slot;
  }
  if (*slot == key)
    return slot;
  return probe_slots(ht, key, tag);
}

void *hash_find_item(struct hash_table *ht, const void *key)
{
  void *slot = *hash_find_slot(ht, key);
  return hash_vacant(slot) ? nullptr : slot;
}

void *hash_insert(struct hash_table *ht, const void *item)
{
  void **slot = hash_find_slot(ht, item);
  void *old_item = *slot;
  hash_insert_at(ht, item, slot);
  return hash_vacant(old_item) ? nullptr : old_item;
}

// The table rebuilt, and the item's new slot.
[[gnu::noinline]] static void **rehash_and_find(struct hash_table *ht,
                                                const void *item)
{
  hash_rehash(ht);
  return hash_find_slot(ht, item);
}

void **hash_insert_at(struct hash_table *ht, const void *item,
                      const void *slot)
{
  void **s = (void **)slot;
  const void *old_item = *s;
  if (hash_vacant(old_item)) {
    ht->ht_fill++;
    if (old_item == nullptr)
      ht->ht_empty_slots--;
  }
  *s = (void *)item;
#ifndef NDEBUG
  // The slot's hash is the searched key's: the item must be that key.
  if (slot_tags(ht)[s - ht->ht_vec] != (hash_tag_t)(*ht->ht_hash_1)(item))
    abort();
#endif
  // Growth is driven by never-used slots, so a table that only churns
  // through deletions is rebuilt at the same size instead of growing.  A
  // table of fewer than 16 slots has no reserve (its capacity is its size),
  // so it is rebuilt when it takes its last never-used slot: the slot
  // search needs one to end.
  if (ht->ht_empty_slots < ht->ht_size - ht->ht_capacity ||
      ht->ht_empty_slots == 0)
    return rehash_and_find(ht, item);
  return s;
}

void *hash_delete(struct hash_table *ht, const void *item)
{
  return hash_delete_at(ht, hash_find_slot(ht, item));
}

void *hash_delete_at(struct hash_table *ht, const void *slot)
{
  void **s = (void **)slot;
  void *item = *s;
  if (hash_vacant(item))
    return nullptr;
  *s = hash_deleted_item;
  ht->ht_fill--;
  return item;
}

void hash_free_items(struct hash_table *ht)
{
  void **end = &ht->ht_vec[ht->ht_size];
  for (void **vec = ht->ht_vec; vec < end; vec++) {
    if (!hash_vacant(*vec))
      free(*vec);
    *vec = nullptr;
  }
  ht->ht_fill = 0;
  ht->ht_empty_slots = ht->ht_size;
}

void hash_delete_items(struct hash_table *ht)
{
  memset(ht->ht_vec, 0, ht->ht_size * sizeof(void *));
  ht->ht_fill = 0;
  ht->ht_collisions = 0;
  ht->ht_lookups = 0;
  ht->ht_rehashes = 0;
  ht->ht_empty_slots = ht->ht_size;
}

void hash_free(struct hash_table *ht, int free_items)
{
  if (free_items)
    hash_free_items(ht);
  else {
    ht->ht_fill = 0;
    ht->ht_empty_slots = ht->ht_size;
  }
  if (ht->ht_vec != nullptr)
    free_slots(ht->ht_vec, ht->ht_size, ht->ht_mapped);
  ht->ht_vec = nullptr;
  ht->ht_capacity = 0;
}

void hash_map(struct hash_table *ht, hash_map_func_t map)
{
  void **end = &ht->ht_vec[ht->ht_size];
  for (void **slot = ht->ht_vec; slot < end; slot++)
    if (!hash_vacant(*slot))
      (*map)(*slot);
}

void hash_map_arg(struct hash_table *ht, hash_map_arg_func_t map, void *arg)
{
  void **end = &ht->ht_vec[ht->ht_size];
  for (void **slot = ht->ht_vec; slot < end; slot++)
    if (!hash_vacant(*slot))
      (*map)(*slot, arg);
}

// The slot search of a rebuild: the new array has no deletion markers and
// the items are distinct, so the search that hash_find_slot would make ends
// at the first null slot and no comparison can succeed.  It is made without
// the comparisons, from the stored hash, and counted alike.
static void reinsert(struct hash_table *ht, void *item, hash_tag_t tag)
{
  unsigned int hash_1 = tag;
  unsigned int hash_2 = 0;
  unsigned int mask = (unsigned int)(ht->ht_size - 1);
  void **vec = ht->ht_vec;

  ht->ht_lookups++;
  for (;;) {
    hash_1 &= mask;
    if (vec[hash_1] == nullptr)
      break;
    ht->ht_collisions++;
    if (!hash_2)
      hash_2 = probe_step(ht, item, tag);
    hash_1 += hash_2;
  }
  vec[hash_1] = item;
  slot_tags(ht)[hash_1] = tag;
}

// Rebuild the slot array, doubling it if the table is at capacity; this is
// the only place where deletion markers are cleared.
static void hash_rehash(struct hash_table *ht)
{
  unsigned long old_size = ht->ht_size;
  void **old_vec = ht->ht_vec;
  const hash_tag_t *old_tags = slot_tags(ht);

  if (ht->ht_fill >= ht->ht_capacity) {
    ht->ht_size *= 2;
    ht->ht_capacity = capacity_of(ht);
  }
  ht->ht_rehashes++;
  const bool old_mapped = ht->ht_mapped;
  ht->ht_vec = alloc_slots(ht->ht_size, true, mapped_slot_bytes, &ht->ht_mapped);
  if (ht->ht_vec == nullptr)
    out_of_memory();

  for (unsigned long i = 0; i < old_size; i++)
    if (!hash_vacant(old_vec[i]))
      reinsert(ht, old_vec[i], old_tags[i]);
  ht->ht_empty_slots = ht->ht_size - ht->ht_fill;
  free_slots(old_vec, old_size, old_mapped);
}

void hash_print_stats(struct hash_table *ht, FILE *out_FILE)
{
  fprintf(out_FILE, _("Load=%lu/%lu=%.0f%%, "), ht->ht_fill, ht->ht_size,
          100.0 * (double)ht->ht_fill / (double)ht->ht_size);
  fprintf(out_FILE, _("Rehash=%u, "), ht->ht_rehashes);
  fprintf(out_FILE, _("Collisions=%lu/%lu=%.0f%%"), ht->ht_collisions,
          ht->ht_lookups,
          ht->ht_lookups
              ? 100.0 * (double)ht->ht_collisions / (double)ht->ht_lookups
              : 0.0);
}

void **hash_dump(struct hash_table *ht, void **vector_0,
                 int (*compare)(const void *, const void *))
{
  if (vector_0 == nullptr)
    vector_0 = (void **)xmalloc(sizeof(void *) * (ht->ht_fill + 1));
  void **vector = vector_0;
  void **end = &ht->ht_vec[ht->ht_size];
  for (void **slot = ht->ht_vec; slot < end; slot++)
    if (!hash_vacant(*slot))
      *vector++ = *slot;
  *vector = nullptr;
  if (compare)
    qsort(vector_0, ht->ht_fill, sizeof(void *), compare);
  return vector_0;
}

// ---------------------------------------------------------------------------
// Address maps: open addressing, at most half full; an entry is never
// removed, only its value cleared.

struct ptr_map_slot {
  const void *key;
  void *value;
};

static inline size_t ptr_slot(const void *key, size_t size)
{
  return (size_t)(((uint64_t)(uintptr_t)key * UINT64_C(0x9E3779B97F4A7C15)) >> 32) &
         (size - 1);
}

static struct ptr_map_slot *ptr_map_find(struct ptr_map_slot *slots, size_t size,
                                         const void *key)
{
  size_t i = ptr_slot(key, size);
  while (slots[i].key != nullptr && slots[i].key != key)
    i = (i + 1) & (size - 1);
  return &slots[i];
}

void *ptr_map_get(const struct ptr_map *m, const void *key)
{
  if (m->size == 0)
    return nullptr;
  return ptr_map_find(m->slots, m->size, key)->value;
}

void ptr_map_put(struct ptr_map *m, const void *key, void *value)
{
  if (2 * (m->fill + 1) > m->size) {
    size_t size = m->size ? 2 * m->size : 64;
    struct ptr_map_slot *slots =
        (struct ptr_map_slot *)xcalloc(size * sizeof *slots);
    for (size_t i = 0; i < m->size; ++i)
      if (m->slots[i].key != nullptr)
        *ptr_map_find(slots, size, m->slots[i].key) = m->slots[i];
    free(m->slots);
    m->slots = slots;
    m->size = size;
  }
  struct ptr_map_slot *s = ptr_map_find(m->slots, m->size, key);
  if (s->key == nullptr) {
    s->key = key;
    ++m->fill;
  }
  s->value = value;
}

void ptr_map_clear(struct ptr_map *m)
{
  free(m->slots);
  m->slots = nullptr;
  m->size = m->fill = 0;
}

// ---------------------------------------------------------------------------
// String hashes.  Words are read little-endian byte by byte, so the values
// (and with them every table's slot order) are the same on every host.

static inline unsigned int rot(unsigned int x, int k)
{
  return (x << k) | (x >> (32 - k));
}

static inline unsigned int get_le32(const unsigned char *p)
{
  return (unsigned int)p[0] | ((unsigned int)p[1] << 8) |
         ((unsigned int)p[2] << 16) | ((unsigned int)p[3] << 24);
}

static inline void jhash_mix(unsigned int &a, unsigned int &b, unsigned int &c)
{
  a -= c; a ^= rot(c, 4);  c += b;
  b -= a; b ^= rot(a, 6);  a += c;
  c -= b; c ^= rot(b, 8);  b += a;
  a -= c; a ^= rot(c, 16); c += b;
  b -= a; b ^= rot(a, 19); a += c;
  c -= b; c ^= rot(b, 4);  b += a;
}

static inline void jhash_final(unsigned int &a, unsigned int &b,
                               unsigned int &c)
{
  c ^= b; c -= rot(b, 14);
  a ^= c; a -= rot(c, 11);
  b ^= a; b -= rot(a, 25);
  c ^= b; c -= rot(b, 16);
  a ^= c; a -= rot(c, 4);
  b ^= a; b -= rot(a, 14);
  c ^= b; c -= rot(b, 24);
}

unsigned int jhash(const unsigned char *k, int length)
{
  unsigned int a, b, c;
  a = b = c = 0xdeadbeefu + (unsigned int)length;

  while (length > 12) {
    a += get_le32(k);
    b += get_le32(k + 4);
    c += get_le32(k + 8);
    jhash_mix(a, b, c);
    length -= 12;
    k += 12;
  }
  if (length <= 0)
    return c;

  if (length > 8) {
    a += get_le32(k);
    length -= 4;
    k += 4;
  }
  if (length > 4) {
    b += get_le32(k);
    length -= 4;
    k += 4;
  }
  switch (length) {
  case 4:
    c += (unsigned int)k[3] << 24;
    [[fallthrough]];
  case 3:
    c += (unsigned int)k[2] << 16;
    [[fallthrough]];
  case 2:
    c += (unsigned int)k[1] << 8;
    [[fallthrough]];
  case 1:
    c += k[0];
  }
  jhash_final(a, b, c);
  return c;
}

// The last 0 to 3 bytes of a string as a little-endian word, zero-filled:
// nothing past the terminator is read.
static inline unsigned int get_le32_tail(const unsigned char *k, size_t n)
{
  switch (n) {
  case 3:
    return (unsigned int)k[0] | ((unsigned int)k[1] << 8) |
           ((unsigned int)k[2] << 16);
  case 2:
    return (unsigned int)k[0] | ((unsigned int)k[1] << 8);
  case 1:
    return k[0];
  default:
    return 0;
  }
}

// The string is read a word at a time; the word holding the terminator
// contributes only the bytes before it and ends the loop.  With the length
// known, every word before that one is whole (it holds no zero byte), so
// the loop takes whole words while at least four bytes remain and then adds
// the zero-filled rest, which is exactly what the zero-byte test selects.
unsigned int jhash_string(const unsigned char *k)
{
  return jhash_string_n(k, strlen((const char *)k));
}

unsigned int jhash_string_n(const unsigned char *k, size_t len)
{
  unsigned int a, b, c;
  a = b = c = 0xdeadbeefu;
  size_t words = len / 4;
  const unsigned char *tail = k + 4 * words;

  while (words >= 3) {
    a += get_le32(k);
    b += get_le32(k + 4);
    c += get_le32(k + 8);
    jhash_mix(a, b, c);
    k += 12;
    words -= 3;
  }
  unsigned int rest = get_le32_tail(tail, len % 4);
  if (words == 0)
    a += rest;
  else if (words == 1) {
    a += get_le32(k);
    b += rest;
  } else {
    a += get_le32(k);
    b += get_le32(k + 4);
    c += rest;
  }
  jhash_final(a, b, c);
  return c + (unsigned int)(4 * (len / 4));
}
