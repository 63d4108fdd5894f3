// Directory cache: each directory is read lazily with readdir and its names
// kept in a hash table, together with "impossible" marks left by the implicit
// rule search.  A directory's view is dropped as soon as a command has run
// since it was read, because commands create and delete files.  The same
// cache serves glob through its alternative directory functions.
#include "makeint.h"
#include "debug.h"
#include "hash.h"

#include <dirent.h>
#include <glob.h>
#include <cstddef>

// The contents of one directory, shared by every name that leads to it.
struct directory_contents {
  dev_t dev;
  ino_t ino;
  struct hash_table dirfiles; // dirfile records; ht_vec null: not opened
  unsigned long counter;      // command_count when (re)started
  DIR *dirstream;             // null once read to the end
  // The records of the previous reading while the directory is read again
  // (ht_vec null otherwise): a name read again takes its old record, which
  // spares interning the name and allocating a record.  Nothing looks at
  // these records but that reuse.
  struct hash_table earlier;
};

// One name under which a directory was asked for.
struct directory {
  const char *name;
  unsigned long counter; // used while the directory cannot be stat'd
  struct directory_contents *contents;
};

// One name in a directory.
struct dirfile {
  const char *name;
  size_t length;
  short impossible;
  unsigned char type;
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
  const struct dirfile *df = (const struct dirfile *)key;
  return jhash_string_n((const unsigned char *)df->name, df->length);
}

static int dirfile_hash_cmp(const void *x, const void *y)
{
  const struct dirfile *a = (const struct dirfile *)x;
  const struct dirfile *b = (const struct dirfile *)y;
  if (a->length != b->length)
    return a->length < b->length ? -1 : 1;
  int r;
  STRING_COMPARE(a->name, b->name, r);
  return r;
}

void hash_init_directories()
{
  hash_init(&directory_table, DIRECTORY_BUCKETS, directory_hash_1, hash_zero,
            directory_hash_cmp);
  hash_init(&directory_contents_table, DIRECTORY_BUCKETS,
            directory_contents_hash_1, directory_contents_hash_2,
            directory_contents_hash_cmp);
}

// ---------------------------------------------------------------------------
// Reading directories.

static void init_dirfiles(struct directory_contents *dc)
{
  hash_init(&dc->dirfiles, DIRFILE_BUCKETS, dirfile_hash_1, hash_zero,
            dirfile_hash_cmp);
}

// The last question asked of a directory's records and its answer: the
// implicit-rule search asks whether a name is impossible and then whether
// it exists, in a row.  Any change to any directory's records voids it.
static struct {
  const struct directory_contents *dc;
  char text[64]; // the name asked for, when no record was found
  size_t length;
  struct dirfile *found;
  bool valid;
} dirfile_memo;

static void forget_dirfile_memo() { dirfile_memo.valid = false; }

static void drop_earlier_records(struct directory_contents *dc)
{
  if (dc->earlier.ht_vec != nullptr)
    hash_free(&dc->earlier, 1);
}

// Forget what was read, so the directory is read again from the start.
static void clear_directory_contents(struct directory_contents *dc)
{
  forget_dirfile_memo();
  dc->counter = 0;
  if (dc->dirstream != nullptr) {
    closedir(dc->dirstream);
    dc->dirstream = nullptr;
    --open_directories;
  }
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
}


// Store a record, dropping any earlier record of the same name.
static void add_dirfile(struct directory_contents *dc, const char *name,
                        size_t length, unsigned char type, short impossible)
{
  forget_dirfile_memo();
  // Both tables hash the name alike.
  unsigned long hash = jhash_string_n((const unsigned char *)name, length);
  struct dirfile *df = nullptr;
  if (dc->earlier.ht_vec != nullptr) {
    struct dirfile key;
    key.name = name;
    key.length = length;
    void **slot = hash_find_slot_hashed(&dc->earlier, &key, hash);
    if (!hash_vacant(*slot)) {
      df = (struct dirfile *)*slot;
      hash_delete_at(&dc->earlier, slot);
    }
  }
  if (df == nullptr) {
    df = (struct dirfile *)xmalloc(sizeof(struct dirfile));
    df->name = strcache_add_hashed(name, length, hash);
    df->length = length;
  }
  df->impossible = impossible;
  df->type = type;
  void **slot = hash_find_slot_hashed(&dc->dirfiles, df, hash);
  void *old = *slot;
  hash_insert_at(&dc->dirfiles, df, slot);
  if (!hash_vacant(old))
    free(old);
}

static struct dirfile *find_dirfile(struct directory_contents *dc,
                                    const char *name)
{
  size_t length = strlen(name);
  if (dirfile_memo.valid && dirfile_memo.dc == dc &&
      dirfile_memo.length == length) {
    const char *known = dirfile_memo.found ? dirfile_memo.found->name
                                           : dirfile_memo.text;
    if (memcmp(known, name, length) == 0)
      return dirfile_memo.found;
  }

  struct dirfile key;
  key.name = name;
  key.length = length;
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

// Whether filename is in dir, reading on from where the last question
// stopped.  An empty filename asks whether the directory could be opened;
// a null one reads the directory to the end.
static int dir_contents_file_exists_p(struct directory *dir,
                                      const char *filename)
{
  struct directory_contents *dc = dir->contents;
  if (dc == nullptr || dc->dirfiles.ht_vec == nullptr)
    return 0;

  if (filename != nullptr) {
    if (*filename == '\0')
      return 1;
    struct dirfile *df = find_dirfile(dc, filename);
    if (df != nullptr)
      return !df->impossible;
  }

  if (dc->dirstream == nullptr)
    return 0;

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
    add_dirfile(dc, d->d_name, len, d->d_type, 0);
    if (filename != nullptr && strcmp(d->d_name, filename) == 0)
      return 1;
  }

  closedir(dc->dirstream);
  dc->dirstream = nullptr;
  --open_directories;
  // Every name still there has been read again.
  drop_earlier_records(dc);
  return 0;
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
    // Names of neighbouring directories differ near their ends.
    if (len > 0 && dir->name[len - 1] != name[len - 1])
      continue;
    if (memcmp(dir->name, name, len) != 0)
      continue;
    directory_memo_last = i;
    unsigned long counter = dir->contents ? dir->contents->counter : dir->counter;
    if (counter == command_count)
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

static struct directory *find_directory_entry(const char *name)
{
  struct directory key;
  key.name = name;
  void **slot = hash_find_slot(&directory_table, &key);
  struct directory *dir = (struct directory *)*slot;

  if (!hash_vacant(dir)) {
    unsigned long counter = dir->contents ? dir->contents->counter : dir->counter;
    if (counter == command_count)
      return dir;
    DB(db_verbose, ("Directory %s cache invalidated (count %lu != command %lu)\n",
                    name, counter, command_count));
    if (dir->contents != nullptr) {
      if (is_private_contents(dir->contents)) {
        release_directory_contents(dir->contents);
        free(dir->contents);
      } else
        clear_directory_contents(dir->contents);
    }
  } else {
    dir = (struct directory *)xmalloc(sizeof(struct directory));
    dir->name = strcache_add(name);
    hash_insert_at(&directory_table, dir, slot);
  }

  dir->contents = nullptr;
  dir->counter = command_count;

  struct stat st;
  int r;
  EINTRLOOP(r, stat(name, &st));
  if (r < 0)
    return dir;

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
  if (dc->counter != 0)
    clear_directory_contents(dc);
  dc->counter = command_count;

  DIR *stream;
  do {
    errno = 0;
    stream = opendir(name);
  } while (stream == nullptr && errno == EINTR);
  if (stream == nullptr)
    return dir;

  // opendir opens its descriptor close-on-exec.
  dc->dirstream = stream;
  init_dirfiles(dc);
  if (++open_directories >= MAX_OPEN_DIRECTORIES)
    dir_contents_file_exists_p(dir, nullptr);
  return dir;
}

// ---------------------------------------------------------------------------
// Questions about files.

// Split name at its last '/' into the directory to ask (its first *dirlen
// bytes, not terminated) and the rest.
static const char *split_dirname(const char *name, const char **rest,
                                 size_t *dirlen)
{
  const char *slash = strrchr(name, '/');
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

int dir_file_exists_p(const char *dirname, const char *filename)
{
  return dir_contents_file_exists_p(find_directory(dirname), filename);
}

int file_exists_p(const char *name)
{
  if (ar_name(name))
    return ar_member_date(name) != (uintmax_t)-1;

  const char *rest;
  size_t dirlen;
  const char *dirname = split_dirname(name, &rest, &dirlen);
  return dir_contents_file_exists_p(find_directory_n(dirname, dirlen), rest);
}

void file_impossible(const char *filename)
{
  const char *rest;
  size_t dirlen;
  const char *dirname = split_dirname(filename, &rest, &dirlen);
  struct directory *dir = find_directory_n(dirname, dirlen);

  // A directory that cannot be stat'd gets contents of its own, kept out of
  // the shared table since it has no device and inode.
  if (dir->contents == nullptr)
    dir->contents =
        (struct directory_contents *)xcalloc(sizeof(struct directory_contents));
  struct directory_contents *dc = dir->contents;
  if (dc->dirfiles.ht_vec == nullptr)
    init_dirfiles(dc);
  add_dirfile(dc, rest, strlen(rest), 0, 1);
}

int file_impossible_p(const char *filename)
{
  const char *rest;
  size_t dirlen;
  const char *dirname = split_dirname(filename, &rest, &dirlen);
  struct directory *dir = find_directory_n(dirname, dirlen);

  struct directory_contents *dc = dir->contents;
  if (dc == nullptr || dc->dirfiles.ht_vec == nullptr)
    return 0;
  struct dirfile *df = find_dirfile(dc, rest);
  return df != nullptr ? df->impossible : 0;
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
                                unsigned int *files, unsigned int *impossible)
{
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
    if (df->impossible)
      ++im;
    else
      ++f;
  }
  printf(_("# %s (device %ld, inode %ld): "), dir->name, (long)dc->dev,
         (long)dc->ino);
  print_count(f, _("No"));
  fputs(_(" files, "), stdout);
  print_count(im, _("no"));
  fputs(_(" impossibilities"), stdout);
  fputs(dc->dirstream != nullptr ? " so far.\n" : ".\n", stdout);
  *files += f;
  *impossible += im;
}

void print_dir_data_base()
{
  puts(_("\n# Directories\n"));

  unsigned int files = 0, impossible = 0;
  void **end = directory_table.ht_vec + directory_table.ht_size;
  for (void **slot = directory_table.ht_vec; slot < end; ++slot) {
    const struct directory *dir = (const struct directory *)*slot;
    if (!hash_vacant(dir))
      print_one_directory(dir, &files, &impossible);
  }

  fputs("\n# ", stdout);
  print_count(files, _("No"));
  fputs(_(" files, "), stdout);
  print_count(impossible, _("no"));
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

  dir_contents_file_exists_p(dir, nullptr);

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
    if (hash_vacant(df) || df->impossible)
      continue;

    size_t need = offsetof(struct dirent, d_name) + df->length + 1;
    if (need < sizeof(struct dirent))
      need = sizeof(struct dirent);
    if (need > bufsz) {
      bufsz = bufsz * 2 > need ? bufsz * 2 : need;
      buf = (struct dirent *)xrealloc(buf, bufsz);
    }
    memset(buf, 0, offsetof(struct dirent, d_name));
    buf->d_ino = 1;
    buf->d_type = df->type;
    memcpy(buf->d_name, df->name, df->length + 1);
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

void reset_directories_for_tests()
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
  hash_init_directories();
}
