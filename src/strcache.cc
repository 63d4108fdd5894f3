// String cache: every distinct name is stored once, in append-only blocks,
// so that equal names are equal pointers for the lifetime of the process.
#include "makeint.h"
#include "hash.h"

#include <cstddef>
#include <cstdint>

// Interns strings by copying them into blocks that never move and indexing the copies in a hash
// table. The strcache_add functions differ in how they obtain the length, the terminator and the
// hash; they meet in add_hashed, which returns the stored copy or has add_string make one. Buffers
// with room stay on one list and move to another when nearly full, while strings too long for the
// 16-bit counters bypass the table and get a block each. strcache_init must run before the first
// add.
typedef unsigned short sc_buflen_t;

struct strcache {
  struct strcache *next;
  sc_buflen_t end;
  sc_buflen_t bytesfree;
  sc_buflen_t count;
  char buffer[];
};

struct hugestring {
  struct hugestring *next;
  char buffer[];
};

#define CACHE_BUFFER_BASE 8192
#define CACHE_BUFFER_ALLOC(_s) ((_s) - (2 * sizeof(size_t)))
#define CACHE_BUFFER_OFFSET (offsetof(struct strcache, buffer))
#define CACHE_BUFFER_SIZE(_s) (CACHE_BUFFER_ALLOC(_s) - CACHE_BUFFER_OFFSET)
// The longest string whose size still fits a buffer's 16-bit counters.
#define BUFSIZE_MAX ((sc_buflen_t)~0)

// An 8 KiB block less the allocator's two size words and the header.
static const sc_buflen_t strcache_buffer_size =
    CACHE_BUFFER_SIZE(CACHE_BUFFER_BASE);
static_assert(CACHE_BUFFER_OFFSET == 14, "strcache header is 14 bytes");
static_assert(CACHE_BUFFER_SIZE(CACHE_BUFFER_BASE) == 8162,
              "strcache buffers hold 8162 bytes");

static struct strcache *strcache = nullptr;  // still accepting strings
static struct strcache *fullcache = nullptr; // considered full
static struct hugestring *hugestrings = nullptr;

static unsigned long total_buffers = 0;
static unsigned long total_strings = 0;
static unsigned long total_size = 0;
static unsigned long total_adds = 0;

static struct hash_table strings;

// The hashes of recently interned strings, by address.  An interned string
// never moves, changes or goes away, so a pointer found here is known to be
// interned, with its hash, without reading the string: a name parsed from a
// makefile is interned once and then filed and looked up by the same
// pointer, and need not be hashed each time.  A miss only costs the hash.
struct recent_string {
  const char *str;
  unsigned long hash;
};
static struct recent_string recent[1024];

static inline struct recent_string *recent_slot(const char *str)
{
  uint64_t a = (uint64_t)(uintptr_t)str * UINT64_C(0x9E3779B97F4A7C15);
  return &recent[a >> 54];
}

// A new buffer of `size` bytes of storage.
static struct strcache *new_cache(struct strcache **head, sc_buflen_t size)
{
  struct strcache *sp =
      (struct strcache *)xmalloc(CACHE_BUFFER_OFFSET + size);
  sp->end = 0;
  sp->count = 0;
  sp->bytesfree = size;
  sp->next = *head;
  *head = sp;
  ++total_buffers;
  return sp;
}

static const char *copy_string(struct strcache *sp, const char *str,
                               sc_buflen_t len)
{
  // The caller guarantees len + 1 <= bytesfree; with less, the write would pass the end of the
  // buffer and the unsigned counter would wrap.
  char *res = &sp->buffer[sp->end];
  memcpy(res, str, len);
  res[len] = '\0';
  sp->end += len + 1;
  sp->bytesfree -= len + 1;
  ++sp->count;
  return res;
}

// Store a string of len bytes (len < BUFSIZE_MAX) without consulting the table.
static const char *add_string(const char *str, sc_buflen_t len)
{
  sc_buflen_t sz = len + 1;

  ++total_strings;
  total_size += sz;

  // A string too long for a normal buffer gets one of its own, full at once.
  if (sz > strcache_buffer_size) {
    struct strcache *sp = new_cache(&fullcache, sz);
    return copy_string(sp, str, len);
  }

  struct strcache **spp = &strcache;
  struct strcache *sp;
  // The test is strict, so a string needing exactly the remaining bytes goes elsewhere. spp trails
  // the walk and ends at the link that holds sp, which the retirement below needs to unlink it.
  for (sp = *spp; sp != nullptr; spp = &sp->next, sp = *spp)
    if (sp->bytesfree > sz)
      break;
  if (sp == nullptr) {
    sp = new_cache(&strcache, strcache_buffer_size);
    spp = &strcache;
  }

  const char *res = copy_string(sp, str, len);

  // Retire a buffer whose free space no longer holds an average string, so
  // that the first-fit walk above stays short.
  if (total_strings > 20 && sp->bytesfree < total_size / total_strings + 1) {
    *spp = sp->next;
    // With 30 strings of 600 bytes in total the average is 20, so a buffer with fewer than 21
    // bytes free moves over.
    sp->next = fullcache;
    fullcache = sp;
  }
  return res;
}

static const char *add_hugestring(const char *str, size_t len)
{
  struct hugestring *new_hs =
      (struct hugestring *)xmalloc(sizeof(struct hugestring) + len + 1);
  memcpy(new_hs->buffer, str, len);
  new_hs->buffer[len] = '\0';
  new_hs->next = hugestrings;
  hugestrings = new_hs;
  return new_hs->buffer;
}

// A string not in the table yet, stored and filed in its slot; apart from
// the search, which mostly finds the string, so that the search takes no
// stack frame.
[[gnu::noinline]] static const char *add_new(const char *str, size_t len,
                                             unsigned long hash,
                                             const char **slot)
{
  const char *key = add_string(str, (sc_buflen_t)len);
  hash_insert_at(&strings, key, slot);
  *recent_slot(key) = {key, hash};
  return key;
}

// `str` must be terminated at `len`; hash is its jhash_string value.
static const char *add_hashed(const char *str, size_t len, unsigned long hash)
{
  if (len > BUFSIZE_MAX - 1)
    return add_hugestring(str, len);

  const char **slot =
      (const char **)hash_find_slot_hashed(&strings, str, hash);
  const char *key = *slot;
  ++total_adds;
  if (hash_vacant(key))
    return add_new(str, len, hash, slot);
  *recent_slot(key) = {key, hash};
  return key;
}

// `str` must be terminated at `len`.
static const char *add_hash(const char *str, size_t len)
{
  // Tested before hashing, so that an oversized string is not hashed for nothing.
  if (len > BUFSIZE_MAX - 1)
    return add_hugestring(str, len);
  return add_hashed(str, len, jhash_string_n((const unsigned char *)str, len));
}

const char *strcache_add(const char *str)
{
  if (recent_slot(str)->str == str) {
    ++total_adds;
    return str;
  }
  return add_hash(str, strlen(str));
}

unsigned long strcache_hash(const char *str)
{
  const struct recent_string *r = recent_slot(str);
  if (r->str == str)
    return r->hash;
  return jhash_string((const unsigned char *)str);
}

const char *strcache_add_hashed(const char *str, size_t len, unsigned long hash)
{
  return add_hashed(str, len, hash);
}

const char *strcache_add_len(const char *str, size_t len)
{
  // This reads the byte after the string, so str must have len + 1 readable bytes.
  if (str[len] == '\0')
    return add_hash(str, len);

  // The table hashes terminated strings; short keys get one on the stack.
  char local[256];
  if (len < sizeof local) {
    memcpy(local, str, len);
    local[len] = '\0';
    return add_hash(local, len);
  }
  char *key = xstrndup(str, len);
  const char *res = add_hash(key, len);
  free(key);
  return res;
}

int strcache_iscached(const char *str)
{
  // Compares addresses, not text: a pointer anywhere into the used part of a buffer counts,
  // whereas a huge string is recognised only by its start. Equal text stored elsewhere yields 0.
  for (struct strcache *sp = strcache; sp != nullptr; sp = sp->next)
    if (str >= sp->buffer && str < sp->buffer + sp->end)
      return 1;
  for (struct strcache *sp = fullcache; sp != nullptr; sp = sp->next)
    if (str >= sp->buffer && str < sp->buffer + sp->end)
      return 1;
  for (struct hugestring *hp = hugestrings; hp != nullptr; hp = hp->next)
    if (str == hp->buffer)
      return 1;
  return 0;
}

// The remembered hashes are this one's, and strcache_hash promises
// jhash_string: the two stay the same function.
static unsigned long str_hash_1(const void *key)
{
  return jhash_string((const unsigned char *)key);
}

static unsigned long str_hash_2(const void *) { return 0; }

static int str_hash_cmp(const void *x, const void *y)
{
  return x == y ? 0 : strcmp((const char *)x, (const char *)y);
}


static void free_cache_list(struct strcache *sp)
{
  while (sp != nullptr) {
    struct strcache *next = sp->next;
    free(sp);
    sp = next;
  }
}

void strcache_reset()
{
  free_cache_list(strcache);
  free_cache_list(fullcache);
  while (hugestrings != nullptr) {
    struct hugestring *next = hugestrings->next;
    free(hugestrings);
    hugestrings = next;
  }
  strcache = fullcache = nullptr;
  // Nothing interned yet (the reset at start-up): nothing remembered.
  if (total_adds != 0)
    memset(recent, 0, sizeof recent);
  total_buffers = total_strings = total_size = total_adds = 0;
  if (strings.ht_vec != nullptr)
    hash_free(&strings, 0);
  hash_init(&strings, 8000, str_hash_1, str_hash_2, str_hash_cmp);
}

void strcache_print_stats(const char *prefix)
{
  if (strcache == nullptr) {
    printf(_("\n%s No strcache buffers\n"), prefix);
    return;
  }

  const struct strcache *current = strcache;
  unsigned long numbuffs = 0, fullbuffs = 0;
  unsigned long totfree = 0, maxfree = 0, minfree = strcache_buffer_size;
  auto tally = [&](const struct strcache *sp) {
    unsigned long bf = sp->bytesfree;
    totfree += bf;
    if (bf > maxfree)
      maxfree = bf;
    if (bf < minfree)
      minfree = bf;
    ++numbuffs;
  };
  // Starts after the head, which is reported separately as the current buffer; hence numbuffs + 1
  // in the total below.
  for (const struct strcache *sp = current->next; sp != nullptr; sp = sp->next)
    tally(sp);
  for (const struct strcache *sp = fullcache; sp != nullptr; sp = sp->next) {
    tally(sp);
    ++fullbuffs;
  }

  printf(_("\n%s strcache buffers: %lu (%lu) / strings = %lu / storage = %lu B / avg = %lu B\n"),
         prefix, numbuffs + 1, fullbuffs, total_strings, total_size,
         total_size / total_strings);

  printf(_("%s current buf: size = %hu B / used = %hu B / count = %hu / avg = %u B\n"),
         prefix, strcache_buffer_size, current->end, current->count,
         (unsigned int)(current->end / current->count));

  if (numbuffs) {
    unsigned long sz = total_size - current->end;
    unsigned long cnt = total_strings - current->count;
    sc_buflen_t avgfree = (sc_buflen_t)(totfree / numbuffs);

    printf(_("%s other used: total = %lu B / count = %lu / avg = %lu B\n"),
           prefix, sz, cnt, sz / cnt);
    printf(_("%s other free: total = %lu B / max = %lu B / min = %lu B / avg = %hu B\n"),
           prefix, totfree, maxfree, minfree, avgfree);
  }

  // Lookups that stored nothing are hits: 10 lookups with 4 new strings give 100 * 6 / 10 = 60%.
  // Huge strings enter neither count.
  printf(_("\n%s strcache performance: lookups = %lu / hit rate = %lu%%\n"),
         prefix, total_adds, 100 * (total_adds - total_strings) / total_adds);
  fputs(_("# hash-table stats:\n# "), stdout);
  hash_print_stats(&strings, stdout);
}
