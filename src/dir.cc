// Directory cache: each directory is read lazily with readdir and its names
// kept in a hash table, together with "impossible" marks left by the implicit
// rule search.  Commands create and delete files, so once a command has run
// since a directory was read its view is no longer sure: a name asked about
// is then settled with one lstat, and the directory is read again when such
// checks add up to about the cost of reading it, or when its whole listing
// is wanted.  Impossible marks last until the first question asked of the
// directory after a command.  The same cache serves glob through its
// alternative directory functions.  The module also keeps descriptors of
// directories, so that a name's stat walks its last component only.
#include "makeint.h"
#include "filedef.h"
#include "dep.h"
#include "debug.h"
#include "hash.h"

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <cstddef>
#include <cstdint>
#include <string>
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#else
#undef SYS_openat2
#endif

// The first 16 bits of a key of the record tables; a record's length there
// is always less.  The table's callbacks get keys and records alike.
constexpr uint16_t key_mark = 0xFFFF;
// A record's length for a name of that many bytes or more: its length is
// then that of the terminated name.
constexpr uint16_t long_length = 0xFFFE;

// A name and its length (not terminated).
struct dirfile_key {
  uint16_t mark; // key_mark
  uint32_t length;
  const char *name;
};

// One name in a directory, or one it was found not to hold, or one marked
// impossible.  Records are many, so they are kept at 12 bytes: the name is
// not pointed to but follows the record in its block, terminated.
struct dirfile {
  uint16_t length; // or long_length
  unsigned char type;
  bool present : 1; // in the directory, as last known
  bool marked : 1;  // marked impossible (see mark_holds)
  // Counts are kept in 32 bits (see count32): records are many.
  uint32_t checked;    // command_count when present was last settled
  uint32_t mark_count; // counter of the contents when marked
};

static inline const char *dirfile_name(const struct dirfile *df)
{
  return (const char *)(df + 1);
}

static inline uint32_t dirfile_length(const struct dirfile *df)
{
  return df->length == long_length ? (uint32_t)strlen(dirfile_name(df))
                                   : df->length;
}

static inline struct dirfile_key make_key(const char *name, size_t length)
{
  return {key_mark, (uint32_t)length, name};
}

// The name and length of a key or a record.
static inline const char *entry_name(const void *entry, uint32_t *length)
{
  uint16_t first;
  memcpy(&first, entry, sizeof first);
  if (first == key_mark) {
    const struct dirfile_key *key = (const struct dirfile_key *)entry;
    *length = key->length;
    return key->name;
  }
  const struct dirfile *df = (const struct dirfile *)entry;
  *length = dirfile_length(df);
  return dirfile_name(df);
}

// The contents of one directory, shared by every name that leads to it.
struct directory_contents {
  dev_t dev;
  ino_t ino;
  struct hash_table dirfiles; // dirfile records; ht_vec null: none yet
  unsigned long counter;      // command_count when last asked for
  unsigned long read_count;   // command_count when the listing was started
  unsigned long checks;       // names settled with lstat since then
  bool opened;                // the listing comes from reading the directory
  DIR *dirstream;             // null once read to the end
  // Classes (see name_class) of the names recorded present, and of those
  // marked impossible: a name whose class is clear needs no table search.
  // Bits are only cleared with the records.
  uint64_t present_classes[8];
  uint64_t marked_classes[8];
  // The first and the last characters of the names recorded present, so
  // that a question about names of a form can often be settled unread.
  uint64_t present_first[4], present_last[4];
  // The records of the previous reading while the directory is read again
  // (ht_vec null otherwise): a name read again takes its old record, which
  // spares allocating one.  Nothing looks at these records but that reuse.
  struct hash_table earlier;
  // Names marked impossible and not yet entered in the records (see
  // defer_mark), or null.
  struct deferred_marks *deferred;
};

// The implicit search marks many names, most of which nothing asks about
// again; a mark on a directory read to the end is kept as the bare name
// until anything looks at the records or changes how they stand (every
// function that does enters the marks first, in the order they were made,
// so the records come out as they would have).  Their classes are set at
// once.
struct deferred_marks {
  std::string names; // each terminated
  bool any;
  // Classes of the names kept, by another hash than name_class: the
  // question whether a name is marked need not enter the kept marks when
  // none of them can be that name.
  uint64_t classes[8];
};
static void enter_kept_marks(struct directory_contents *dc);
static void drop_marks(struct directory_contents *dc);

static inline void enter_marks(struct directory_contents *dc)
{
  if (dc != nullptr && dc->deferred != nullptr && dc->deferred->any)
    enter_kept_marks(dc);
}

// One name under which a directory was asked for.
struct directory {
  const char *name;
  // command_count when the name was last stat'd; while the directory cannot
  // be stat'd, it also stands for the contents' counter.
  unsigned long counter;
  struct directory_contents *contents;
};

// A stream handed to glob, walking the slots of a fully read directory.
struct dirstream {
  struct directory_contents *contents;
  void **dirfile_slot;
};

static struct hash_table directory_table;
static struct hash_table directory_contents_table;
static unsigned int open_directories = 0;

// More open streams than this and a directory is read to the end at once.
#define MAX_OPEN_DIRECTORIES 10
#define DIRECTORY_BUCKETS 199
#define DIRFILE_BUCKETS 107

// Whether views may outlive a command, and their names need not be
// interned.  The data-base dump shows the counts of each view as it was last
// read and the string cache's figures, so with it on, a view is read again
// on the first question after a command and every name read is interned, as
// those figures require.  While the makefiles are read, the dump may still
// be asked for.
static bool keep_views() { return snapped_deps && !print_data_base_flag; }

// A count as a record keeps it.  Two counts that differ only by a multiple
// of 2^32 would be taken as equal, which takes that many commands.
static inline uint32_t count32(unsigned long count) { return (uint32_t)count; }

// A mark lasts until the contents are asked for after a command.
static inline bool mark_holds(const struct directory_contents *dc,
                              const struct dirfile *df)
{
  return df->marked && df->mark_count == count32(dc->counter);
}

// One of 512 classes of names, by first and last character and length.
// Most names the implicit-rule search asks about differ from every name
// of the directory in these.
static inline unsigned int name_class(const char *name, size_t len)
{
  unsigned int first = len ? (unsigned char)name[0] : 0;
  unsigned int last = len ? (unsigned char)name[len - 1] : 0;
  unsigned int h = first * 0x9e37u ^ last * 0x85ebu ^ (unsigned int)len * 0x27d4u;
  return (h ^ (h >> 9)) & 511;
}

// Another 512 classes, which also tell the character before the last, for
// a second filter.
static inline unsigned int other_name_class(const char *name, size_t len)
{
  uint32_t h = (uint32_t)len;
  if (len > 0)
    h |= (uint32_t)(unsigned char)name[0] << 8 | (uint32_t)(unsigned char)name[len - 1] << 16;
  if (len > 1)
    h |= (uint32_t)(unsigned char)name[len - 2] << 24;
  h *= 0xcc9e2d51u;
  h ^= h >> 15;
  h *= 0x1b873593u;
  return (h >> 23) & 511;
}

static inline unsigned int class_of(const char *name, size_t len, int which)
{
  return which == 0 ? name_class(name, len) : other_name_class(name, len);
}

static inline void set_class(uint64_t *bits, const char *name, size_t len, int which = 0)
{
  unsigned int c = class_of(name, len, which);
  bits[c >> 6] |= (uint64_t)1 << (c & 63);
}

static inline bool has_class(const uint64_t *bits, const char *name, size_t len,
                             int which = 0)
{
  unsigned int c = class_of(name, len, which);
  return (bits[c >> 6] >> (c & 63)) & 1;
}

// ---------------------------------------------------------------------------
// Hash callbacks.

static unsigned long directory_hash_1(const void *key)
{
  return jhash_string((const unsigned char *)((const struct directory *)key)->name);
}

static unsigned long hash_zero(const void *) { return 0; }

static int directory_hash_cmp(const void *x, const void *y)
{
  int r;
  STRING_COMPARE(((const struct directory *)x)->name,
                 ((const struct directory *)y)->name, r);
  return r;
}

static unsigned long contents_key(const struct directory_contents *dc)
{
  return ((unsigned long)dc->dev << 4) ^ (unsigned long)dc->ino;
}

static unsigned long directory_contents_hash_1(const void *key)
{
  return (unsigned int)contents_key((const struct directory_contents *)key);
}

static unsigned long directory_contents_hash_2(const void *key)
{
  return (unsigned int)~contents_key((const struct directory_contents *)key);
}

static int directory_contents_hash_cmp(const void *x, const void *y)
{
  const struct directory_contents *a = (const struct directory_contents *)x;
  const struct directory_contents *b = (const struct directory_contents *)y;
  if (a->ino != b->ino)
    return a->ino < b->ino ? -1 : 1;
  if (a->dev != b->dev)
    return a->dev < b->dev ? -1 : 1;
  return 0;
}

static unsigned long dirfile_hash_1(const void *key)
{
  uint32_t length;
  const char *name = entry_name(key, &length);
  return jhash_string_n((const unsigned char *)name, length);
}

// The probe step costs a second hashing, but the tables are kept sparse,
// so it is rarely needed.
static unsigned long dirfile_hash_2(const void *key)
{
  return (dirfile_hash_1(key) >> 11) | 1;
}

static int dirfile_hash_cmp(const void *x, const void *y)
{
  uint32_t alen, blen;
  const char *a = entry_name(x, &alen);
  const char *b = entry_name(y, &blen);
  if (alen != blen)
    return alen < blen ? -1 : 1;
  return memcmp(a, b, alen);
}

static void hash_init_directories()
{
  hash_init(&directory_table, DIRECTORY_BUCKETS, directory_hash_1, hash_zero,
            directory_hash_cmp);
  hash_init(&directory_contents_table, DIRECTORY_BUCKETS,
            directory_contents_hash_1, directory_contents_hash_2,
            directory_contents_hash_cmp);
}

// ---------------------------------------------------------------------------
// Kept directory descriptors.
//
// A stat of a name with a directory part walks every component of that part
// again, and in a deep tree most of a build that has nothing to do is such
// walks.  So a descriptor of the directory is kept, and the last component
// is looked up from it.  A descriptor is trusted only in the epoch in which
// it was opened or checked: a command, a $(shell) or a loaded object's code
// may have replaced the directory or a link on the way to it.  A stale
// descriptor is checked with one lstat of the directory's name (or for
// free, when the directory view stats it), and a directory is opened, only
// once it has been asked about kept_after times in the epoch: checking or
// opening costs a walk and a system call, which the walks saved by the
// later questions have to pay for.  A directory asked about a few times
// per command, as in a build of many jobs, costs what it did before.
//
// Only directory parts with no symbolic link in them are kept (openat2
// refuses the others): the walk split in two then counts links as the whole
// walk does, so every answer and every error is the one stat gives.  Names
// of PATH_MAX bytes or more are stat'd whole, for the same reason.  A lookup
// from the descriptor that fails for a reason other than absence is made
// again with the whole name, whose error is then the one reported.

struct kept_dir {
  char *name;          // the directory part, terminated; null: slot free
  size_t len;
  unsigned int hash;
  int fd;              // O_PATH, close-on-exec; -1: not open
  bool id_known;       // dev and ino are the descriptor's
  dev_t dev;
  ino_t ino;
  unsigned long epoch; // when fd (open or not) was settled
  unsigned long asked; // the epoch of the questions counted
  unsigned int questions; // answered without the descriptor in that epoch
  unsigned long used;  // for evicting the least recently used
};

// At most this many descriptors, fewer under a low limit on open files.
#define MAX_KEPT_DIRS 64
// The question of an epoch on which a descriptor is opened or checked.
constexpr unsigned int kept_after = 8;
static struct kept_dir kept_dirs[MAX_KEPT_DIRS];
static unsigned int kept_limit; // 0: none kept
static bool kept_settled;       // kept_limit is settled
static unsigned int kept_last;  // the slot used last
static unsigned long kept_clock;
static unsigned long foreign_runs;

void dir_foreign_code_ran() { ++foreign_runs; }

// Changes whenever a child has ended or foreign code has run.
static inline unsigned long kept_epoch() { return command_count + foreign_runs; }

unsigned long dir_epoch() { return kept_epoch(); }

static unsigned int settle_kept_limit()
{
#ifdef SYS_openat2
  struct rlimit rl;
  rlim_t cap = MAX_KEPT_DIRS;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
      rl.rlim_cur / 16 < cap)
    cap = rl.rlim_cur / 16;
  // Too few to be worth keeping: every name is stat'd whole.
  return cap >= 4 ? (unsigned int)cap : 0;
#else
  return 0;
#endif
}

static int open_kept(const char *name)
{
#ifdef SYS_openat2
  struct open_how how;
  memset(&how, 0, sizeof how);
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do
    fd = syscall(SYS_openat2, AT_FDCWD, name, &how, sizeof how);
  while (fd < 0 && errno == EINTR);
  // A kernel without openat2 gets every name stat'd whole.
  if (fd < 0 && errno == ENOSYS)
    kept_limit = 0;
  return fd < 0 ? -1 : (int)fd;
#else
  (void)name;
  return -1;
#endif
}

static void drop_kept(struct kept_dir *k)
{
  if (k->fd >= 0)
    close(k->fd);
  free(k->name);
  k->name = nullptr;
  k->fd = -1;
}

// The entry for the len bytes at dir, made (in the least recently used
// slot) if there is none.
static struct kept_dir *find_kept(const char *dir, size_t len)
{
  struct kept_dir *k = &kept_dirs[kept_last];
  if (k->name != nullptr && k->len == len && memcmp(k->name, dir, len) == 0)
    return k;
  unsigned int hash = jhash_string_n((const unsigned char *)dir, len);
  unsigned int victim = 0;
  for (unsigned int i = 0; i < kept_limit; ++i) {
    k = &kept_dirs[i];
    if (k->name == nullptr) {
      victim = i;
      break;
    }
    if (k->hash == hash && k->len == len && memcmp(k->name, dir, len) == 0) {
      kept_last = i;
      return k;
    }
    if (k->used < kept_dirs[victim].used)
      victim = i;
  }
  k = &kept_dirs[victim];
  if (k->name != nullptr)
    drop_kept(k);
  k->name = xstrndup(dir, len);
  k->len = len;
  k->hash = hash;
  k->fd = -1;
  k->id_known = false;
  k->epoch = k->asked = 0;
  k->questions = 0;
  kept_last = victim;
  return k;
}

// Whether the kept descriptor is the directory the name leads to now, as
// st (from a stat or lstat of the name) says.
static bool kept_is(struct kept_dir *k, const struct stat *st)
{
  if (!k->id_known) {
    struct stat own;
    if (fstat(k->fd, &own) != 0)
      return false;
    k->dev = own.st_dev;
    k->ino = own.st_ino;
    k->id_known = true;
  }
  // The descriptor holds its directory, so no other can have its inode.
  return S_ISDIR(st->st_mode) && st->st_dev == k->dev && st->st_ino == k->ino;
}

// A descriptor for the len bytes at dir that may be trusted now, or -1
// when the name is to be stat'd whole.
static int kept_descriptor(const char *dir, size_t len)
{
  if (!kept_settled) {
    kept_limit = settle_kept_limit();
    kept_settled = true;
  }
  if (kept_limit == 0)
    return -1;
  struct kept_dir *k = find_kept(dir, len);
  unsigned long now = kept_epoch();
  k->used = ++kept_clock;
  if (k->epoch == now)
    return k->fd;
  if (k->asked != now) {
    k->asked = now;
    k->questions = 0;
  }
  if (++k->questions < kept_after)
    return -1;
  if (k->fd >= 0) {
    struct stat st;
    int r;
    EINTRLOOP(r, lstat(k->name, &st));
    if (r == 0 && kept_is(k, &st)) {
      k->epoch = now;
      return k->fd;
    }
    close(k->fd);
    k->fd = -1;
  }
  k->fd = open_kept(k->name);
  k->id_known = false;
  k->epoch = now;
  return k->fd;
}

// A stat (or with flags AT_SYMLINK_NOFOLLOW an lstat) of the len bytes of
// whole (terminated), whose last component follows the dlen bytes of its
// directory part and a slash.
static int stat_from_kept(const char *whole, size_t len, size_t dlen,
                          struct stat *st, int flags)
{
  if (dlen > 0 && dlen + 1 < len && len < PATH_MAX) {
    int fd = kept_descriptor(whole, dlen);
    if (fd >= 0) {
      int r = fstatat(fd, whole + dlen + 1, st, flags);
      if (r == 0 || errno == ENOENT)
        return r;
    }
  }
  return flags != 0 ? lstat(whole, st) : stat(whole, st);
}

int dir_stat(const char *name, struct stat *st)
{
  const char *slash = strrchr(name, '/');
  if (slash == nullptr)
    return stat(name, st);
  size_t dlen = slash - name;
  return stat_from_kept(name, dlen + 1 + strlen(slash + 1), dlen, st, 0);
}

// The directory view found name to lead to the directory st describes: a
// stale descriptor of the same directory is good again.
static void note_directory(const char *name, const struct stat *st)
{
  if (kept_limit == 0)
    return;
  size_t len = strlen(name);
  for (unsigned int i = 0; i < kept_limit; ++i) {
    struct kept_dir *k = &kept_dirs[i];
    if (k->name == nullptr)
      return;
    if (k->len != len || k->fd < 0 || memcmp(k->name, name, len) != 0)
      continue;
    // The descriptor's own identity is asked for, not taken from a stat
    // of the name: a child still running may have replaced the directory
    // since the descriptor was opened.
    unsigned long now = kept_epoch();
    if (k->epoch != now && kept_is(k, st))
      k->epoch = now;
    return;
  }
}

static void reset_kept()
{
  for (unsigned int i = 0; i < MAX_KEPT_DIRS; ++i)
    if (kept_dirs[i].name != nullptr)
      drop_kept(&kept_dirs[i]);
  memset(kept_dirs, 0, sizeof kept_dirs);
  kept_limit = 0;
  kept_settled = false;
  kept_last = 0;
  kept_clock = 0;
  foreign_runs = 0;
}

// ---------------------------------------------------------------------------
// Records.

static inline bool has_char(const uint64_t *set, unsigned char c)
{
  return (set[c >> 6] >> (c & 63)) & 1;
}

static void note_present(struct directory_contents *dc, const char *name,
                         size_t len)
{
  set_class(dc->present_classes, name, len);
  if (len > 0) {
    unsigned char first = (unsigned char)name[0], last = (unsigned char)name[len - 1];
    dc->present_first[first >> 6] |= (uint64_t)1 << (first & 63);
    dc->present_last[last >> 6] |= (uint64_t)1 << (last & 63);
  }
}

static void init_dirfiles(struct directory_contents *dc)
{
  memset(dc->present_classes, 0, sizeof dc->present_classes);
  memset(dc->marked_classes, 0, sizeof dc->marked_classes);
  memset(dc->present_first, 0, sizeof dc->present_first);
  memset(dc->present_last, 0, sizeof dc->present_last);
  hash_init_sparse(&dc->dirfiles, DIRFILE_BUCKETS, dirfile_hash_1,
                   dirfile_hash_2, dirfile_hash_cmp);
  hash_step_from_hash(&dc->dirfiles);
}

// The last question asked of a directory's records and its answer: the
// implicit-rule search asks whether a name is impossible and then whether
// it exists, in a row.  A record added to any directory voids it.
static struct {
  const struct directory_contents *dc;
  char text[64]; // the name asked for, when no record was found
  size_t length;
  struct dirfile *found;
  bool valid;
} dirfile_memo;

static void forget_dirfile_memo() { dirfile_memo.valid = false; }

// Records are small, alike and many, and most live to the end: they come
// from the record blocks.
static void free_dirfile(struct dirfile *df) { free_seq_record(df); }

// Free the records of a table and the table.
static void free_dirfiles(struct hash_table *table)
{
  void **end = table->ht_vec + table->ht_size;
  for (void **slot = table->ht_vec; slot < end; ++slot)
    if (!hash_vacant(*slot))
      free_dirfile((struct dirfile *)*slot);
  hash_free(table, 0);
}

static struct dirfile *new_dirfile(const char *name, size_t length)
{
  // Zero-filled: not present, not marked, never settled.
  struct dirfile *df =
      (struct dirfile *)alloc_seq_record(sizeof(struct dirfile) + length + 1);
  memcpy((char *)(df + 1), name, length);
  df->length = length < long_length ? (uint16_t)length : long_length;
  return df;
}

// The record of name, taken from the previous reading if it has one, or
// made; it is stored in the slot, which a search of the records for the key
// (with its hash) returned.
static struct dirfile *take_dirfile(struct directory_contents *dc,
                                    const struct dirfile_key *key,
                                    unsigned long hash, void **slot)
{
  forget_dirfile_memo();
  struct dirfile *df = nullptr;
  if (dc->earlier.ht_vec != nullptr) {
    void **old = hash_find_slot_hashed(&dc->earlier, key, hash);
    if (!hash_vacant(*old)) {
      df = (struct dirfile *)*old;
      df->present = false; // not known until it is read again
      hash_delete_at(&dc->earlier, old);
    }
  }
  if (df == nullptr) {
    df = new_dirfile(key->name, key->length);
    if (!keep_views())
      strcache_add_hashed(key->name, key->length, hash);
  }
  hash_insert_at(&dc->dirfiles, df, slot);
  return df;
}

// The record of name in the current records, made if needed.
static struct dirfile *record_of(struct directory_contents *dc, const char *name,
                                 size_t length)
{
  enter_marks(dc);
  struct dirfile_key key = make_key(name, length);
  unsigned long hash = dirfile_hash_1(&key);
  void **slot = hash_find_slot_hashed(&dc->dirfiles, &key, hash);
  if (!hash_vacant(*slot))
    return (struct dirfile *)*slot;
  return take_dirfile(dc, &key, hash, slot);
}

// A name read from the directory.  A mark made while the directory was
// being read gives way to the name.
static void add_listed(struct directory_contents *dc, const char *name,
                       size_t length, unsigned char type)
{
  enter_marks(dc);
  struct dirfile_key key = make_key(name, length);
  unsigned long hash = dirfile_hash_1(&key);
  void **slot = hash_find_slot_hashed(&dc->dirfiles, &key, hash);
  struct dirfile *df;
  if (!hash_vacant(*slot)) {
    df = (struct dirfile *)*slot;
    df->marked = false;
  } else
    df = take_dirfile(dc, &key, hash, slot);
  df->type = type;
  df->present = true;
  df->checked = count32(dc->read_count);
  note_present(dc, name, length);
}

static struct dirfile *find_entered_dirfile(struct directory_contents *dc,
                                            const char *name, size_t length);

// The record of name; the marks kept for later are entered first if name
// may be one of them (entering the others would leave its record as it is).
static struct dirfile *find_dirfile(struct directory_contents *dc,
                                    const char *name, size_t length)
{
  if (dc->deferred != nullptr && dc->deferred->any &&
      has_class(dc->deferred->classes, name, length, 1))
    enter_kept_marks(dc);
  return find_entered_dirfile(dc, name, length);
}

// The record of name among those entered; the marks kept for later are
// not looked at.
static struct dirfile *find_entered_dirfile(struct directory_contents *dc,
                                            const char *name, size_t length)
{
  if (dirfile_memo.valid && dirfile_memo.dc == dc &&
      dirfile_memo.length == length) {
    const char *known = dirfile_memo.found ? dirfile_name(dirfile_memo.found)
                                           : dirfile_memo.text;
    if (memcmp(known, name, length) == 0)
      return dirfile_memo.found;
  }

  struct dirfile_key key = make_key(name, length);
  struct dirfile *df = (struct dirfile *)hash_find_item(&dc->dirfiles, &key);
  if (df != nullptr || length < sizeof dirfile_memo.text) {
    dirfile_memo.dc = dc;
    dirfile_memo.length = length;
    dirfile_memo.found = df;
    if (df == nullptr)
      memcpy(dirfile_memo.text, name, length);
    dirfile_memo.valid = true;
  }
  return df;
}

static void drop_earlier_records(struct directory_contents *dc)
{
  if (dc->earlier.ht_vec != nullptr)
    free_dirfiles(&dc->earlier);
}

static void close_stream(struct directory_contents *dc)
{
  if (dc->dirstream != nullptr) {
    closedir(dc->dirstream);
    dc->dirstream = nullptr;
    --open_directories;
  }
}

// Forget what was read, so the directory is read again from the start.
// This comes after a command, or before the contents are freed: the marks
// not yet entered have lapsed, and a lapsed mark is kept nowhere.
static void clear_directory_contents(struct directory_contents *dc)
{
  drop_marks(dc);
  forget_dirfile_memo();
  dc->counter = 0;
  dc->opened = false;
  close_stream(dc);
  if (dc->dirfiles.ht_vec != nullptr) {
    drop_earlier_records(dc);
    dc->earlier = dc->dirfiles;
    dc->dirfiles.ht_vec = nullptr;
  }
}

// Clear contents that are about to be freed.
static void release_directory_contents(struct directory_contents *dc)
{
  clear_directory_contents(dc);
  drop_earlier_records(dc);
  delete dc->deferred;
  dc->deferred = nullptr;
}

// The reading reached the end: the records of the previous reading that
// were not read again are gone, but for the marks that still hold.
static void finish_reading(struct directory_contents *dc)
{
  enter_marks(dc);
  close_stream(dc);
  if (dc->earlier.ht_vec == nullptr)
    return;
  void **end = dc->earlier.ht_vec + dc->earlier.ht_size;
  for (void **slot = dc->earlier.ht_vec; slot < end; ++slot) {
    struct dirfile *df = (struct dirfile *)*slot;
    if (hash_vacant(df))
      continue;
    if (mark_holds(dc, df)) {
      df->present = false;
      df->checked = count32(dc->read_count);
      forget_dirfile_memo();
      hash_insert(&dc->dirfiles, df);
      set_class(dc->marked_classes, dirfile_name(df), dirfile_length(df));
    } else
      free_dirfile(df);
  }
  hash_free(&dc->earlier, 0);
}

// Read on until filename (null: to the end).  Returns whether it was read.
static int read_on(struct directory *dir, const char *filename)
{
  struct directory_contents *dc = dir->contents;
  for (;;) {
    errno = 0;
    struct dirent *d = readdir(dc->dirstream);
    if (d == nullptr) {
      if (errno == EINTR)
        continue;
      if (errno != 0) {
        const char *reason = strerror(errno);
        fatal(NILF, strlen(dir->name) + strlen(reason), "readdir %s: %s",
              dir->name, reason);
      }
      break;
    }
    if (d->d_ino == 0)
      continue;
    size_t len = strlen(d->d_name);
    add_listed(dc, d->d_name, len, d->d_type);
    if (filename != nullptr && strcmp(d->d_name, filename) == 0)
      return 1;
  }
  finish_reading(dc);
  return 0;
}

// Start reading the directory of dir's contents under dir's name.  Returns
// false if it cannot be opened.
static bool open_listing(struct directory *dir)
{
  struct directory_contents *dc = dir->contents;
  DIR *stream;
  do {
    errno = 0;
    stream = opendir(dir->name);
  } while (stream == nullptr && errno == EINTR);
  if (stream == nullptr)
    return false;

  // opendir opens its descriptor close-on-exec.
  dc->dirstream = stream;
  dc->opened = true;
  dc->read_count = command_count;
  dc->checks = 0;
  init_dirfiles(dc);
  ++open_directories;
  return true;
}

// Read a view that is no longer sure again, to the end, keeping the marks
// that hold.
static void refresh_listing(struct directory *dir)
{
  struct directory_contents *dc = dir->contents;
  enter_marks(dc);
  forget_dirfile_memo();
  drop_earlier_records(dc);
  dc->earlier = dc->dirfiles;
  dc->dirfiles.ht_vec = nullptr;
  if (open_listing(dir))
    read_on(dir, nullptr);
  else {
    dc->opened = false;
    drop_earlier_records(dc);
  }
}

// Whether the listing holds every change made so far.
static inline bool listing_is_sure(const struct directory_contents *dc)
{
  return dc->read_count == command_count;
}

// Settle whether filename is in dir now, with one lstat, for a view that is
// no longer sure.  Returns -1 if lstat cannot tell.
static int check_name(struct directory *dir, const char *filename, size_t len)
{
  size_t dlen = strlen(dir->name);
  char small[512];
  char *path = dlen + len + 2 <= sizeof small ? small : (char *)xmalloc(dlen + len + 2);
  memcpy(path, dir->name, dlen);
  path[dlen] = '/';
  memcpy(path + dlen + 1, filename, len + 1);
  struct stat st;
  int r;
  EINTRLOOP(r, stat_from_kept(path, dlen + 1 + len, dlen, &st, AT_SYMLINK_NOFOLLOW));
  int err = errno;
  if (path != small)
    free(path);
  if (r == 0)
    return (int)IFTODT(st.st_mode) | 0x100;
  return err == ENOENT || err == ENOTDIR ? 0 : -1;
}

// Whether filename is in dir, reading on from where the last question
// stopped.  An empty filename asks whether the directory could be opened;
// a null one reads the directory to the end.
static int dir_contents_file_exists_p(struct directory *dir,
                                      const char *filename, size_t len)
{
  struct directory_contents *dc = dir->contents;
  if (dc == nullptr || dc->dirfiles.ht_vec == nullptr)
    return 0;

  if (filename == nullptr) {
    if (dc->opened && !listing_is_sure(dc))
      refresh_listing(dir);
    else if (dc->dirstream != nullptr)
      read_on(dir, nullptr);
    return 0;
  }
  if (len == 0)
    return 1;

  bool sure = !dc->opened || listing_is_sure(dc);
  // A name of a class nothing present has is not there.
  if (sure && dc->dirstream == nullptr &&
      !has_class(dc->present_classes, filename, len))
    return 0;
  struct dirfile *df = find_dirfile(dc, filename, len);
  if (!sure &&
      (df == nullptr || df->checked != count32(command_count))) {
    // Names read from a directory hold no slash.
    if (memchr(filename, '/', len) != nullptr)
      return 0;
    int found = -1;
    if (++dc->checks <= dc->dirfiles.ht_fill / 8 + 16)
      found = check_name(dir, filename, len);
    if (found < 0) {
      refresh_listing(dir);
      if (dc->dirfiles.ht_vec == nullptr)
        return 0;
      df = find_dirfile(dc, filename, len);
    } else {
      if (df == nullptr)
        df = record_of(dc, filename, len);
      df->present = found != 0;
      if (found) {
        df->type = (unsigned char)found;
        note_present(dc, filename, len);
      }
      df->checked = count32(command_count);
    }
  }

  if (df != nullptr)
    return df->present && !mark_holds(dc, df);
  if (dc->dirstream == nullptr)
    return 0;
  return read_on(dir, filename);
}

// Contents made by file_impossible for a directory that cannot be stat'd
// belong to their entry alone.
static bool is_private_contents(struct directory_contents *dc)
{
  return hash_find_item(&directory_contents_table, dc) != dc;
}

// The last few entries found: a search asks about many names in the same
// few directories in a row.  Entries are never freed (but by the test
// reset), so the pointers stay valid.
#define DIRECTORY_MEMO 4
static struct {
  struct directory *dir;
  size_t len;
} directory_memo[DIRECTORY_MEMO];
static unsigned int directory_memo_next, directory_memo_last;

static struct directory *find_directory_entry(const char *name);

static inline unsigned long contents_counter(const struct directory *dir)
{
  return dir->contents ? dir->contents->counter : dir->counter;
}

// Whether the entry was settled since the last command.  Its contents may
// be current because another name led to them, while this name may lead
// elsewhere now (a link repointed, a directory replaced).
static inline bool is_current(const struct directory *dir)
{
  return contents_counter(dir) == command_count && dir->counter == command_count;
}

// Whether the n bytes at a and b agree, compared from the end, where the
// names of neighbouring directories differ; directory names are short, so
// this beats a library call.
static inline bool same_bytes(const char *a, const char *b, size_t n)
{
  while (n >= 8) {
    uint64_t x, y;
    memcpy(&x, a + n - 8, 8);
    memcpy(&y, b + n - 8, 8);
    if (x != y)
      return false;
    n -= 8;
  }
  while (n > 0) {
    --n;
    if (a[n] != b[n])
      return false;
  }
  return true;
}

// The entry for the len bytes at name (not necessarily terminated), its
// contents (re)started if a command has run since it was last looked at.
static struct directory *find_directory_n(const char *name, size_t len)
{
  // Start with the entry found last: questions come in runs.
  for (unsigned int k = 0; k < DIRECTORY_MEMO; ++k) {
    unsigned int i = (directory_memo_last + k) % DIRECTORY_MEMO;
    struct directory *dir = directory_memo[i].dir;
    if (dir == nullptr || directory_memo[i].len != len)
      continue;
    if (!same_bytes(dir->name, name, len))
      continue;
    directory_memo_last = i;
    if (is_current(dir))
      return dir;
    return find_directory_entry(dir->name);
  }

  // The table is keyed by terminated names.
  char small[256];
  char *copy = len < sizeof small ? small : (char *)xmalloc(len + 1);
  memcpy(copy, name, len);
  copy[len] = '\0';
  struct directory *dir = find_directory_entry(copy);
  if (copy != small)
    free(copy);
  directory_memo[directory_memo_next].dir = dir;
  directory_memo[directory_memo_next].len = len;
  directory_memo_last = directory_memo_next;
  directory_memo_next = (directory_memo_next + 1) % DIRECTORY_MEMO;
  return dir;
}

static struct directory *find_directory(const char *name)
{
  return find_directory_n(name, strlen(name));
}

// Whether contents read to the end may serve on after a command.
static bool may_keep(const struct directory_contents *dc)
{
  return keep_views() && dc->opened && dc->dirstream == nullptr &&
         dc->counter != 0;
}

static struct directory *find_directory_entry(const char *name)
{
  struct directory key;
  key.name = name;
  void **slot = hash_find_slot(&directory_table, &key);
  struct directory *dir = (struct directory *)*slot;

  if (!hash_vacant(dir)) {
    unsigned long counter = contents_counter(dir);
    if (is_current(dir))
      return dir;
    // Contents that are current were reached through another name since
    // the last command, and stay as they are for that name; this one is
    // only stat'd again.
    if (counter != command_count) {
      DB(db_verbose, ("Directory %s cache invalidated (count %lu != command %lu)\n",
                      name, counter, command_count));
      if (dir->contents != nullptr) {
        if (is_private_contents(dir->contents)) {
          release_directory_contents(dir->contents);
          free(dir->contents);
        } else if (!may_keep(dir->contents))
          clear_directory_contents(dir->contents);
      }
    }
  } else {
    dir = (struct directory *)xmalloc(sizeof(struct directory));
    dir->name = strcache_add(name);
    hash_insert_at(&directory_table, dir, slot);
  }

  dir->contents = nullptr;
  dir->counter = command_count;

  // The name may lead to another directory now, or to none.
  struct stat st;
  int r;
  EINTRLOOP(r, dir_stat(name, &st));
  if (r < 0)
    return dir;
  note_directory(name, &st);

  struct directory_contents dc_key;
  dc_key.dev = st.st_dev;
  dc_key.ino = st.st_ino;
  void **dc_slot = hash_find_slot(&directory_contents_table, &dc_key);
  struct directory_contents *dc = (struct directory_contents *)*dc_slot;
  if (hash_vacant(dc)) {
    dc = (struct directory_contents *)xcalloc(sizeof(struct directory_contents));
    dc->dev = st.st_dev;
    dc->ino = st.st_ino;
    hash_insert_at(&directory_contents_table, dc, dc_slot);
  }
  dir->contents = dc;

  if (dc->counter == command_count)
    return dir;
  if (may_keep(dc)) {
    // Marks made before lapse with the new counter.
    enter_marks(dc);
    forget_dirfile_memo();
    dc->counter = command_count;
    return dir;
  }
  if (dc->counter != 0)
    clear_directory_contents(dc);
  dc->counter = command_count;

  if (open_listing(dir) && open_directories >= MAX_OPEN_DIRECTORIES)
    read_on(dir, nullptr);
  return dir;
}

// ---------------------------------------------------------------------------
// Questions about files.

// Split the len bytes at name at the last '/' into the directory to ask
// (its first *dirlen bytes, not terminated) and the rest.
static const char *split_dirname(const char *name, size_t len,
                                 const char **rest, size_t *dirlen)
{
  const char *slash = (const char *)memrchr(name, '/', len);
  if (slash == nullptr) {
    *rest = name;
    *dirlen = 1;
    return ".";
  }
  *rest = slash + 1;
  if (slash == name) {
    *dirlen = 1;
    return "/";
  }
  *dirlen = slash - name;
  return name;
}

void dir_locate(struct dir_place *place, const char *name, size_t len)
{
  size_t dirlen;
  const char *dirname = split_dirname(name, len, &place->rest, &dirlen);
  place->dir = find_directory_n(dirname, dirlen);
  place->name = name;
  place->len = len;
}

int dir_names_absent(const char *dirname, size_t dirlen, const char *prefix,
                     size_t plen, const char *suffix, size_t slen)
{
  struct directory *dir = find_directory_n(dirname, dirlen);
  struct directory_contents *dc = dir->contents;
  // Only a listing read from the directory records names as present.
  if (dc == nullptr || dc->dirfiles.ht_vec == nullptr || !dc->opened)
    return 1;
  if (!listing_is_sure(dc))
    return 0;
  // The first name of the form asked about would read it to the end.
  if (dc->dirstream != nullptr)
    read_on(dir, nullptr);
  // A name of the form starts with the prefix and ends with the suffix.
  if ((slen > 0 && !has_char(dc->present_last, (unsigned char)suffix[slen - 1])) ||
      (plen > 0 && !has_char(dc->present_first, (unsigned char)prefix[0])))
    return 1;
  void **end = dc->dirfiles.ht_vec + dc->dirfiles.ht_size;
  for (void **slot = dc->dirfiles.ht_vec; slot < end; ++slot) {
    const struct dirfile *df = (const struct dirfile *)*slot;
    if (hash_vacant(df) || !df->present)
      continue;
    size_t length = dirfile_length(df);
    if (length < plen + slen)
      continue;
    const char *name = dirfile_name(df);
    if (memcmp(name, prefix, plen) == 0 &&
        memcmp(name + length - slen, suffix, slen) == 0)
      return 0;
  }
  return 1;
}

int dir_place_impossible_p(const struct dir_place *place)
{
  struct directory_contents *dc = place->dir->contents;
  if (dc == nullptr || dc->dirfiles.ht_vec == nullptr)
    return 0;
  size_t len = place->name + place->len - place->rest;
  if (!has_class(dc->marked_classes, place->rest, len))
    return 0;
  struct dirfile *df = find_dirfile(dc, place->rest, len);
  return df != nullptr && mark_holds(dc, df);
}

int dir_place_exists_p(const struct dir_place *place)
{
  // An archive member's name ends with ')'.
  if (place->len > 0 && place->name[place->len - 1] == ')' &&
      ar_name(place->name))
    return ar_member_date(place->name) != (uintmax_t)-1;
  return dir_contents_file_exists_p(place->dir, place->rest,
                                    place->name + place->len - place->rest);
}

int dir_file_exists_p(const char *dirname, const char *filename)
{
  return dir_contents_file_exists_p(find_directory(dirname), filename,
                                    filename ? strlen(filename) : 0);
}

int file_exists_p(const char *name)
{
  struct dir_place place;
  dir_locate(&place, name, strlen(name));
  return dir_place_exists_p(&place);
}

void file_impossible(const char *filename)
{
  struct dir_place place;
  dir_locate(&place, filename, strlen(filename));
  dir_place_mark_impossible(&place);
}

// Mark the record of the len bytes at rest impossible, as things stand.
static void mark_record(struct directory_contents *dc, const char *rest, size_t len)
{
  struct dirfile *df = record_of(dc, rest, len);
  df->marked = true;
  df->mark_count = count32(dc->counter);
  set_class(dc->marked_classes, rest, len);
}

// Keep a mark on the len bytes at rest for later (see deferred_marks).
static void defer_mark(struct directory_contents *dc, const char *rest, size_t len)
{
  if (dc->deferred == nullptr)
    dc->deferred = new struct deferred_marks();
  dc->deferred->names.append(rest, len);
  dc->deferred->names.push_back('\0');
  dc->deferred->any = true;
  set_class(dc->marked_classes, rest, len);
  set_class(dc->deferred->classes, rest, len, 1);
}

static void drop_marks(struct directory_contents *dc)
{
  if (dc->deferred != nullptr) {
    dc->deferred->names.clear();
    dc->deferred->any = false;
    memset(dc->deferred->classes, 0, sizeof dc->deferred->classes);
  }
}

static void enter_kept_marks(struct directory_contents *dc)
{
  // Taken out first: entering them asks for the records.
  std::string names;
  names.swap(dc->deferred->names);
  dc->deferred->any = false;
  memset(dc->deferred->classes, 0, sizeof dc->deferred->classes);
  for (size_t at = 0; at < names.size();) {
    size_t len = strlen(names.c_str() + at);
    mark_record(dc, names.c_str() + at, len);
    at += len + 1;
  }
  names.clear();
  if (dc->deferred->names.empty())
    names.swap(dc->deferred->names); // keep the storage
}

void dir_place_mark_impossible(const struct dir_place *place)
{
  struct directory *dir = place->dir;
  const char *rest = place->rest;
  size_t len = place->name + place->len - rest;

  // A directory read to the end, whose names need not be interned, takes
  // the mark for later.
  struct directory_contents *dc = dir->contents;
  if (dc != nullptr && dc->dirfiles.ht_vec != nullptr && dc->dirstream == nullptr &&
      dc->earlier.ht_vec == nullptr && keep_views()) {
    defer_mark(dc, rest, len);
    return;
  }

  // A directory that cannot be stat'd gets contents of its own, kept out of
  // the shared table since it has no device and inode.
  if (dir->contents == nullptr)
    dir->contents =
        (struct directory_contents *)xcalloc(sizeof(struct directory_contents));
  dc = dir->contents;
  if (dc->dirfiles.ht_vec == nullptr)
    init_dirfiles(dc);
  // A mark on a name not yet read stands until the reading gets to it.
  mark_record(dc, rest, len);
}

int file_impossible_p(const char *filename)
{
  struct dir_place place;
  dir_locate(&place, filename, strlen(filename));
  return dir_place_impossible_p(&place);
}

const char *dir_name(const char *dir) { return find_directory(dir)->name; }

// ---------------------------------------------------------------------------
// Data-base dump.

static void print_count(unsigned int n, const char *none)
{
  if (n == 0)
    fputs(none, stdout);
  else
    printf("%u", n);
}

static void print_one_directory(const struct directory *dir,
                                unsigned int *nfiles, unsigned int *nimpossible)
{
  enter_marks(dir->contents);
  const struct directory_contents *dc = dir->contents;
  if (dc == nullptr) {
    printf(_("# %s: could not be stat'd.\n"), dir->name);
    return;
  }
  if (dc->dirfiles.ht_vec == nullptr) {
    printf(_("# %s (device %ld, inode %ld): could not be opened.\n"), dir->name,
           (long)dc->dev, (long)dc->ino);
    return;
  }

  unsigned int f = 0, im = 0;
  void **end = dc->dirfiles.ht_vec + dc->dirfiles.ht_size;
  for (void **slot = dc->dirfiles.ht_vec; slot < end; ++slot) {
    const struct dirfile *df = (const struct dirfile *)*slot;
    if (hash_vacant(df))
      continue;
    if (mark_holds(dc, df))
      ++im;
    else if (df->present)
      ++f;
  }
  printf(_("# %s (device %ld, inode %ld): "), dir->name, (long)dc->dev,
         (long)dc->ino);
  print_count(f, _("No"));
  fputs(_(" files, "), stdout);
  print_count(im, _("no"));
  fputs(_(" impossibilities"), stdout);
  fputs(dc->dirstream != nullptr ? " so far.\n" : ".\n", stdout);
  *nfiles += f;
  *nimpossible += im;
}

void print_dir_data_base()
{
  puts(_("\n# Directories\n"));

  unsigned int nfiles = 0, nimpossible = 0;
  void **end = directory_table.ht_vec + directory_table.ht_size;
  for (void **slot = directory_table.ht_vec; slot < end; ++slot) {
    const struct directory *dir = (const struct directory *)*slot;
    if (!hash_vacant(dir))
      print_one_directory(dir, &nfiles, &nimpossible);
  }

  fputs("\n# ", stdout);
  print_count(nfiles, _("No"));
  fputs(_(" files, "), stdout);
  print_count(nimpossible, _("no"));
  printf(_(" impossibilities in %lu directories.\n"), directory_table.ht_fill);
}

// ---------------------------------------------------------------------------
// glob over the cache.

static void *open_dirstream(const char *directory)
{
  struct directory *dir = find_directory(directory);
  struct directory_contents *dc = dir->contents;
  if (dc == nullptr || dc->dirfiles.ht_vec == nullptr)
    return nullptr;

  enter_marks(dc);
  dir_contents_file_exists_p(dir, nullptr, 0);
  if (dc->dirfiles.ht_vec == nullptr)
    return nullptr;

  struct dirstream *ds = (struct dirstream *)xmalloc(sizeof(struct dirstream));
  ds->contents = dc;
  ds->dirfile_slot = dc->dirfiles.ht_vec;
  return ds;
}

static struct dirent *read_dirstream(void *stream)
{
  static struct dirent *buf = nullptr;
  static size_t bufsz = 0;

  struct dirstream *ds = (struct dirstream *)stream;
  struct directory_contents *dc = ds->contents;
  void **end = dc->dirfiles.ht_vec + dc->dirfiles.ht_size;

  while (ds->dirfile_slot < end) {
    const struct dirfile *df = (const struct dirfile *)*ds->dirfile_slot++;
    if (hash_vacant(df) || !df->present || mark_holds(dc, df))
      continue;

    size_t length = dirfile_length(df);
    size_t need = offsetof(struct dirent, d_name) + length + 1;
    if (need < sizeof(struct dirent))
      need = sizeof(struct dirent);
    if (need > bufsz) {
      bufsz = bufsz * 2 > need ? bufsz * 2 : need;
      buf = (struct dirent *)xrealloc(buf, bufsz);
    }
    memset(buf, 0, offsetof(struct dirent, d_name));
    buf->d_ino = 1;
    buf->d_type = df->type;
    memcpy(buf->d_name, dirfile_name(df), length + 1);
    return buf;
  }
  return nullptr;
}

static void close_dirstream(void *stream) { free(stream); }

static int glob_lstat(const char *name, struct stat *st) { return lstat(name, st); }
static int glob_stat(const char *name, struct stat *st) { return stat(name, st); }

void dir_setup_glob(void *glob)
{
  glob_t *gl = (glob_t *)glob;
  gl->gl_offs = 0;
  gl->gl_opendir = open_dirstream;
  gl->gl_readdir = read_dirstream;
  gl->gl_closedir = close_dirstream;
  gl->gl_lstat = glob_lstat;
  gl->gl_stat = glob_stat;
}

// ---------------------------------------------------------------------------

void dir_reset()
{
  // Contents may be private to one entry (see file_impossible), so they are
  // released through the entries, each once.
  void **end = directory_contents_table.ht_vec + directory_contents_table.ht_size;
  for (void **slot = directory_contents_table.ht_vec; slot < end; ++slot) {
    struct directory_contents *dc = (struct directory_contents *)*slot;
    if (!hash_vacant(dc))
      release_directory_contents(dc);
  }
  end = directory_table.ht_vec + directory_table.ht_size;
  for (void **slot = directory_table.ht_vec; slot < end; ++slot) {
    struct directory *dir = (struct directory *)*slot;
    if (hash_vacant(dir) || dir->contents == nullptr)
      continue;
    if (is_private_contents(dir->contents)) {
      release_directory_contents(dir->contents);
      free(dir->contents);
    }
  }
  hash_free(&directory_contents_table, 1);
  hash_free(&directory_table, 1);
  memset(directory_memo, 0, sizeof directory_memo);
  open_directories = 0;
  reset_kept();
  hash_init_directories();
}
