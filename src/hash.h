// Open-addressing hash table used by every keyed collection, and the two
// string hashes that decide its iteration order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

typedef unsigned long (*hash_func_t)(const void *key);
typedef int (*hash_cmp_func_t)(const void *x, const void *y);
typedef void (*hash_map_func_t)(const void *item);
typedef void (*hash_map_arg_func_t)(const void *item, void *arg);

struct hash_table {
  void **ht_vec;
  hash_func_t ht_hash_1;
  hash_func_t ht_hash_2;
  hash_cmp_func_t ht_compare;
  unsigned long ht_size;
  unsigned long ht_capacity;
  unsigned long ht_fill;
  unsigned long ht_empty_slots;
  unsigned long ht_collisions;
  unsigned long ht_lookups;
  unsigned int ht_rehashes;
  bool ht_sparse; // grows at 3/4 load instead of 15/16
  bool ht_mapped; // the slot array is a mapping of its own
  bool ht_step_from_hash; // the probe step is (hash >> 11) | 1
};

// The marker left in a slot whose item was deleted; its value is its own address.
extern void *hash_deleted_item;
inline bool hash_vacant(const void *item)
{
  return item == nullptr || item == hash_deleted_item;
}

// Create a table of round_up_2(size) slots.
void hash_init(struct hash_table *ht, unsigned long size, hash_func_t hash_1,
               hash_func_t hash_2, hash_cmp_func_t hash_cmp);
// The same for a table of a module of its own, made at start-up and kept
// until the module is reset.
void hash_init_lasting(struct hash_table *ht, unsigned long size,
                       hash_func_t hash_1, hash_func_t hash_2,
                       hash_cmp_func_t hash_cmp);
// The same for a table no listing walks in slot order: it is kept at most
// three quarters full, so that a miss ends after a few probes.
void hash_init_sparse(struct hash_table *ht, unsigned long size,
                      hash_func_t hash_1, hash_func_t hash_2,
                      hash_cmp_func_t hash_cmp);
// Take the probe step of a table from the primary hash, as
// (hash >> 11) | 1, without calling hash_2: for a table whose hash_2 is
// exactly that of a hash_1 of 32 bits, which it would compute again.
void hash_step_from_hash(struct hash_table *ht);
// Insert cardinality items laid out size bytes apart.
void hash_load(struct hash_table *ht, void *item_table,
               unsigned long cardinality, unsigned long size);
// Address of the slot where key is, or where it would be inserted.
void **hash_find_slot(struct hash_table *ht, const void *key);
// The same for a caller that has the primary hash of key at hand already
// (hash must be what the table's primary hash function gives for key).
void **hash_find_slot_hashed(struct hash_table *ht, const void *key,
                             unsigned long hash);
// The item equal to key, or null.
void *hash_find_item(struct hash_table *ht, const void *key);
// Store item, returning the equal item it replaced or null.
void *hash_insert(struct hash_table *ht, const void *item);
// Store item in a slot found by hash_find_slot; returns the slot now holding it.
void **hash_insert_at(struct hash_table *ht, const void *item,
                      const void *slot);
// Remove and return the item equal to item (null if absent).
void *hash_delete(struct hash_table *ht, const void *item);
// Remove and return the item in slot (null if the slot was vacant).
void *hash_delete_at(struct hash_table *ht, const void *slot);
// Empty every slot without freeing the items; statistics start again.
void hash_delete_items(struct hash_table *ht);
// Free every item and empty every slot.
void hash_free_items(struct hash_table *ht);
// Release the slot array, freeing the items first if free_items.
void hash_free(struct hash_table *ht, int free_items);
// Call map for every item, in slot order.
void hash_map(struct hash_table *ht, hash_map_func_t map);
void hash_map_arg(struct hash_table *ht, hash_map_arg_func_t map, void *arg);
// "Load=..., Rehash=..., Collisions=..." on out_FILE, without a newline.
void hash_print_stats(struct hash_table *ht, FILE *out_FILE);
// Items in slot order (optionally sorted), null-terminated.
void **hash_dump(struct hash_table *ht, void **vector_0,
                 int (*compare)(const void *, const void *));

// A map from record addresses to record addresses, for links that few
// records have, so that the records need no field of their own for them.
struct ptr_map {
  struct ptr_map_slot *slots;
  size_t size; // a power of two, or 0
  size_t fill;
};
// The value stored for key, or null.
void *ptr_map_get(const struct ptr_map *m, const void *key);
// Store value for key (null makes key read as absent again).
void ptr_map_put(struct ptr_map *m, const void *key, void *value);
// Forget every entry and release the slots.
void ptr_map_clear(struct ptr_map *m);

// 32-bit hash of n bytes; of a NUL-terminated string.
unsigned int jhash(const unsigned char *key, int n);
unsigned int jhash_string(const unsigned char *key);
// jhash_string of a string whose length is already known (key[len] is NUL).
unsigned int jhash_string_n(const unsigned char *key, size_t len);

// Helpers for string-keyed tables.
#define STRING_HASH_1(KEY, RESULT) ((RESULT) += jhash_string((const unsigned char *)(KEY)))
#define STRING_N_HASH_1(KEY, N, RESULT) ((RESULT) += jhash((const unsigned char *)(KEY), (N)))
#define STRING_COMPARE(X, Y, RESULT)                                           \
  do {                                                                         \
    RESULT = (X) == (Y) ? 0 : strcmp((X), (Y));                                \
  } while (0)
#define STRING_N_COMPARE(X, Y, N, RESULT)                                      \
  do {                                                                         \
    RESULT = (X) == (Y) ? 0 : memcmp((X), (Y), (N));                           \
  } while (0)
