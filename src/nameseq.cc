// Names in makefile text: finding unquoted stop characters and the '%' of a
// pattern, '~' expansion, and splitting text into a list of file names with
// globbing and archive members.
#include "nameseq.h"
#include "makeint.h"
#include "main.h"
#include "dep.h"
#include "filedef.h"
#include "variable.h"

#include <cstdint>
#include <glob.h>
#include <pwd.h>
#include <sys/mman.h>

// ---------------------------------------------------------------------------
// Parse records.
//
// A makefile of many rules makes a record for every name it lists and for
// every file it names, and most records live as long as the program: they are
// carved from large blocks, and a released record waits on a list of its size
// for the next request of that size, instead of one heap allocation and
// release each.  All records of a block have one size, which the block's first
// word holds; blocks are aligned to their size, so a record's address leads
// to its block and the record needs no word of its own.  A table of the blocks
// tells a record from a plain heap block handed to the release.  Larger
// records (none today) are plain heap blocks.  Under the address sanitizer
// every record is a heap block of its own, so that the sanitizer still sees
// each record's lifetime.

namespace {

const size_t record_align = alignof(void *);
const size_t record_max = 256;
const size_t record_block = 64 * 1024;
// Blocks are cut from mappings of this many blocks; pages of a block that no
// record reached yet cost no memory.
const size_t blocks_per_map = 64;

#if defined(ZEB_ADDRESS_SANITIZER)
const bool records_from_blocks = false;
#else
const bool records_from_blocks = true;
#endif

struct free_record {
  struct free_record *next;
};

struct record_class {
  char *next; // the unused rest of the current block
  char *end;
  char *ready; // the block's pages up to here are mapped in
  struct free_record *free;
};

// Records are carved in address order, so the pages ahead of the next
// record will be written soon: they are mapped in a few at a time by one
// system call instead of one page fault each.  A few pages only, so that
// a class that stops growing holds little memory it never uses.
const size_t prefault_bytes = 16 * 1024;
bool prefault_works = true;

void prefault(struct record_class *c)
{
  char *to = c->ready + prefault_bytes;
  if (to > c->end)
    to = c->end;
#if defined(MADV_POPULATE_WRITE)
  if (prefault_works && madvise(c->ready, to - c->ready, MADV_POPULATE_WRITE) != 0)
    prefault_works = false; // older kernels: the pages fault in as used
#endif
  c->ready = to;
}

struct record_class record_classes[record_max / record_align + 1];

// Unused blocks of the latest mapping.
char *map_next;
char *map_end;

// The blocks handed out, by address: open addressing, at most half full.
uintptr_t *block_set;
size_t block_set_size;
size_t block_set_fill;

inline size_t block_slot(uintptr_t base, size_t size)
{
  return (size_t)((base / record_block) * UINT64_C(0x9E3779B97F4A7C15) >> 20) & (size - 1);
}

bool block_known(uintptr_t base)
{
  if (block_set_size == 0)
    return false;
  for (size_t i = block_slot(base, block_set_size);; i = (i + 1) & (block_set_size - 1)) {
    if (block_set[i] == base)
      return true;
    if (block_set[i] == 0)
      return false;
  }
}

void block_set_put(uintptr_t *set, size_t size, uintptr_t base)
{
  size_t i = block_slot(base, size);
  while (set[i] != 0)
    i = (i + 1) & (size - 1);
  set[i] = base;
}

void add_block(uintptr_t base)
{
  if (2 * (block_set_fill + 1) > block_set_size) {
    size_t size = block_set_size ? 2 * block_set_size : 256;
    uintptr_t *set = (uintptr_t *)xcalloc(size * sizeof *set);
    for (size_t i = 0; i < block_set_size; ++i)
      if (block_set[i] != 0)
        block_set_put(set, size, block_set[i]);
    free(block_set);
    block_set = set;
    block_set_size = size;
  }
  block_set_put(block_set, block_set_size, base);
  ++block_set_fill;
}

// A new block aligned to its size.
char *new_block()
{
  if (map_next == map_end) {
    size_t bytes = record_block * (blocks_per_map + 1);
    void *m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
      out_of_memory();
    char *start = (char *)m;
    char *aligned =
        (char *)(((uintptr_t)start + record_block - 1) & ~(uintptr_t)(record_block - 1));
    char *stop = aligned + record_block * blocks_per_map;
    if (aligned != start)
      munmap(start, aligned - start);
    if (start + bytes != stop)
      munmap(stop, start + bytes - stop);
    map_next = aligned;
    map_end = stop;
  }
  char *block = map_next;
  map_next += record_block;
  add_block((uintptr_t)block);
  return block;
}

} // namespace

// The rarer ways to a record, apart so that the common one (the next bytes
// of the class's block, already mapped in) needs no stack frame.
[[gnu::noinline]] static void *record_from_free_list(struct record_class *c,
                                                     size_t size)
{
  struct free_record *r = c->free;
  c->free = r->next;
  memset(r, 0, size);
  return r;
}

[[gnu::noinline]] static void *record_past_ready(struct record_class *c,
                                                 size_t size)
{
  if ((size_t)(c->end - c->next) < size) {
    // The rest of a full block is left unused.
    char *block = new_block();
    c->next = block + record_align;
    c->end = block + record_block;
    c->ready = block;
    prefault(c);
    *(size_t *)block = size;
  }
  char *r = c->next;
  c->next += size;
  if (c->next > c->ready)
    prefault(c);
  return r;
}

void *alloc_seq_record(size_t size)
{
  size = (size + record_align - 1) & ~(record_align - 1);
  if (size == 0)
    size = record_align;
  if (!records_from_blocks || size > record_max)
    return xcalloc(size);
  struct record_class *c = &record_classes[size / record_align];
  if (c->free != nullptr)
    return record_from_free_list(c, size);
  char *r = c->next;
  // Within the mapped-in part of the block, which ends inside the block.
  if ((size_t)(c->ready - r) < size)
    return record_past_ready(c, size);
  c->next = r + size;
  // Fresh mapped memory is zero already.
  return r;
}

void free_seq_record(void *record)
{
  if (record == nullptr)
    return;
  // A record released may come back as a new prerequisite: it must not
  // keep a shuffle link.
  if (shuffle_links.fill != 0)
    set_dep_shuf((const struct dep *)record, nullptr);
  uintptr_t base = (uintptr_t)record & ~(uintptr_t)(record_block - 1);
  if (!records_from_blocks || !block_known(base)) {
    free(record);
    return;
  }
  size_t size = *(const size_t *)base;
  struct free_record *r = (struct free_record *)record;
  struct record_class *c = &record_classes[size / record_align];
  r->next = c->free;
  c->free = r;
}

// ---------------------------------------------------------------------------
// Unquoting scanners.

// Skip from the opening bracket at p[0] past the bracket that balances it
// (or to the end of the text).
char *skip_reference(char *p)
{
  char open = *p;
  char close = open == '(' ? ')' : '}';
  int count = 0;
  for (++p; *p != '\0'; ++p) {
    if (*p == open)
      ++count;
    else if (*p == close && count-- == 0)
      return p + 1;
  }
  return p;
}

// p points at a stop character preceded by a backslash.  Remove half the
// run of backslashes before it; returns the run's length, and moves *pp to
// the stop character's new position.
static size_t unquote_run(char *string, char **pp, size_t *string_len)
{
  char *p = *pp;
  char *q = p - 1;
  while (q > string && q[-1] == '\\')
    --q;
  size_t n = p - q;
  size_t drop = (n + 1) / 2;
  if (*string_len == 0)
    *string_len = strlen(string);
  size_t tail = *string_len - (p - string) + 1; // the stop character onward
  memmove(p - drop, p, tail);
  *string_len -= drop;
  *pp = p - drop;
  return n;
}

// The maps in use are few and the classes are fixed once filled in at
// start-up, so each map's set is made once.
const char *stop_chars(int map)
{
  struct stop_set_text {
    int map;
    char chars[40];
  };
  static struct stop_set_text sets[16];
  static unsigned int nsets;
  // Calls come in runs of one map: the set found last is tried first.
  static unsigned int last;
  map &= ~stop_nul;
  if (last < nsets && sets[last].map == map)
    return sets[last].chars;
  for (unsigned int i = 0; i < nsets; ++i)
    if (sets[i].map == map) {
      last = i;
      return sets[i].chars;
    }
  struct stop_set_text t;
  t.map = map;
  size_t n = 0;
  for (int c = 1; c < 256; ++c)
    if (stop_set(c, (unsigned short)map)) {
      if (n + 1 == sizeof t.chars)
        return nullptr;
      t.chars[n++] = (char)c;
    }
  t.chars[n] = '\0';
  // No characters: the classes are not filled in yet.
  if (n == 0 || nsets == sizeof sets / sizeof sets[0])
    return nullptr;
  sets[nsets] = t;
  return sets[nsets++].chars;
}

// find_map_unquote with the map's characters (stop_chars) at hand.
static char *find_unquote(char *string, int stopmap, const char *chars)
{
  size_t string_len = 0;
  char *p = string;

  for (;;) {
    if (chars != nullptr)
      p += strcspn(p, chars);
    else
      while (!stop_set(*p, (unsigned short)stopmap))
        ++p;
    if (*p == '\0')
      return nullptr;

    if ((stopmap & stop_dollar) && *p == '$') {
      if (p[1] == '\0')
        return nullptr;
      if (p[1] == '(' || p[1] == '{')
        p = skip_reference(p + 1);
      else
        p += 2;
      continue;
    }

    if (p == string || p[-1] != '\\')
      return p;
    size_t n = unquote_run(string, &p, &string_len);
    if (n % 2 == 0)
      return p;
    ++p; // quoted: now a literal character
  }
}

char *find_map_unquote(char *string, int stopmap)
{
  stopmap |= stop_nul;
  return find_unquote(string, stopmap, stop_chars(stopmap));
}

char *find_char_unquote(char *string, int stop)
{
  size_t string_len = 0;
  char *p = string;
  for (;;) {
    p = strchr(p, stop);
    if (p == nullptr)
      return nullptr;
    if (p == string || p[-1] != '\\')
      return p;
    size_t n = unquote_run(string, &p, &string_len);
    if (n % 2 == 0)
      return p;
    ++p;
  }
}

char *find_percent(char *pattern) { return find_char_unquote(pattern, '%'); }

const char *find_percent_cached(const char **string)
{
  const char *p = strchr(*string, '%');
  if (p == nullptr || p == *string || p[-1] != '\\')
    return p;

  // The interned text must not change: unquote a private copy.
  size_t slen = strlen(*string);
  char stackbuf[256];
  char *copy = slen < sizeof stackbuf ? stackbuf : (char *)xmalloc(slen + 1);
  memcpy(copy, *string, slen + 1);
  char *np = copy + (p - *string);
  size_t len = slen;
  char *result;
  for (;;) {
    size_t n = unquote_run(copy, &np, &len);
    if (n % 2 == 0) {
      result = np;
      break;
    }
    np = strchr(np + 1, '%');
    if (np == nullptr || np[-1] != '\\') {
      result = np;
      break;
    }
  }

  *string = strcache_add(copy);
  const char *ret = result ? *string + (result - copy) : nullptr;
  if (copy != stackbuf)
    free(copy);
  return ret;
}

// ---------------------------------------------------------------------------
// Home directories.

char *tilde_expand(const char *name)
{
  if (name[1] == '/' || name[1] == '\0') {
    int save = warn_undefined_variables_flag;
    warn_undefined_variables_flag = 0;
    char *home_var = allocated_variable_expand("$(HOME)");
    warn_undefined_variables_flag = save;

    const char *home = home_var;
    if (*home == '\0') {
      home = getenv("HOME");
      if (home == nullptr || *home == '\0') {
        home = nullptr;
        const char *logname = getlogin();
        if (logname != nullptr) {
          struct passwd *pw = getpwnam(logname);
          if (pw != nullptr)
            home = pw->pw_dir;
        }
      }
    }
    char *result = nullptr;
    if (home != nullptr) {
      size_t hl = strlen(home);
      size_t rl = strlen(name + 1);
      result = (char *)xmalloc(hl + rl + 1);
      memcpy(result, home, hl);
      memcpy(result + hl, name + 1, rl + 1);
    }
    free(home_var);
    return result;
  }

  const char *userend = strchr(name + 1, '/');
  char *user = userend ? xstrndup(name + 1, userend - (name + 1))
                       : xstrdup(name + 1);
  struct passwd *pw = getpwnam(user);
  free(user);
  if (pw == nullptr)
    return nullptr;
  if (userend == nullptr)
    return xstrdup(pw->pw_dir);
  size_t hl = strlen(pw->pw_dir);
  size_t rl = strlen(userend);
  char *result = (char *)xmalloc(hl + rl + 1);
  memcpy(result, pw->pw_dir, hl);
  memcpy(result + hl, userend, rl + 1);
  return result;
}

// ---------------------------------------------------------------------------
// File-name lists.

// A growable text used to build names; names of ordinary length stay in
// the record itself.
struct namebuf {
  char *text;
  size_t len;
  size_t cap;
  char small[160];
};

static void namebuf_init(struct namebuf *b)
{
  b->text = b->small;
  b->len = 0;
  b->cap = sizeof b->small;
  b->small[0] = '\0';
}

static void namebuf_free(struct namebuf *b)
{
  if (b->text != b->small)
    free(b->text);
}

static void namebuf_add(struct namebuf *b, const char *s, size_t n)
{
  if (b->len + n + 1 > b->cap) {
    b->cap = (b->len + n + 1) * 2;
    if (b->text == b->small) {
      b->text = (char *)xmalloc(b->cap);
      memcpy(b->text, b->small, b->len);
    } else
      b->text = (char *)xrealloc(b->text, b->cap);
  }
  memcpy(b->text + b->len, s, n);
  b->len += n;
  b->text[b->len] = '\0';
}

static void namebuf_adds(struct namebuf *b, const char *s)
{
  if (s != nullptr)
    namebuf_add(b, s, strlen(s));
}

// State shared by the steps of parse_file_seq.
struct parse_seq {
  size_t size;
  int flags;
  const char *prefix;
  struct nameseq *chain;
  struct nameseq **tail;
  int found_wait;
  char *arprefix; // "lib.a(" while inside an archive group
  struct namebuf scratch;
  // Wild cards are matched against the directory cache; the matcher is set
  // up when a name first needs it.
  glob_t gl;
  bool glob_ready;
};

// A prerequisite is bound to its file as soon as its name is interned
// (parsefs_bind), in the order of the list.
static void bind_element(struct nameseq *e)
{
  struct dep *d = (struct dep *)e;
  d->file = enter_explicit_prereq(d->name);
  d->name = nullptr;
}

static void add_element(struct parse_seq *ps, const char *name, size_t len,
                        int may_wait)
{
  struct nameseq *e = (struct nameseq *)alloc_seq_record(ps->size);
  e->name = (ps->flags & parsefs_nocache) ? xstrndup(name, len)
                                          : strcache_add_len(name, len);
  if (ps->flags & parsefs_bind)
    bind_element(e);
  if (may_wait && ps->found_wait && (ps->flags & parsefs_wait)) {
    ((struct dep *)e)->wait_here = 1;
    ps->found_wait = 0;
  }
  *ps->tail = e;
  ps->tail = &e->next;
}

// Append the members of archive matching a member pattern; 0 when the
// pattern has no wild card or nothing matches.
static int add_archive_matches(struct parse_seq *ps, const char *archive,
                               const char *member)
{
  struct nameseq *found = (struct nameseq *)ar_glob(archive, member, ps->size);
  if (found == nullptr)
    return 0;
  *ps->tail = found;
  for (struct nameseq *n = found; n != nullptr; n = n->next) {
    if (ps->prefix != nullptr) {
      ps->scratch.len = 0;
      namebuf_adds(&ps->scratch, ps->prefix);
      namebuf_adds(&ps->scratch, n->name);
      n->name = (ps->flags & parsefs_nocache)
                    ? xstrndup(ps->scratch.text, ps->scratch.len)
                    : strcache_add_len(ps->scratch.text, ps->scratch.len);
    } else if (ps->flags & parsefs_nocache)
      n->name = xstrdup(n->name);
    if (ps->flags & parsefs_bind)
      bind_element(n);
    ps->tail = &n->next;
  }
  return 1;
}

// Add prefix + the len bytes of name.
static void add_prefixed(struct parse_seq *ps, const char *name, size_t len)
{
  if (ps->prefix == nullptr) {
    add_element(ps, name, len, 1);
    return;
  }
  ps->scratch.len = 0;
  namebuf_adds(&ps->scratch, ps->prefix);
  namebuf_add(&ps->scratch, name, len);
  add_element(ps, ps->scratch.text, ps->scratch.len, 1);
}

// Add prefix + head [+ "(" + member + ")"], or the archive members that a
// member pattern matches.
static void add_composed(struct parse_seq *ps, const char *head,
                         const char *member)
{
  if (member != nullptr && add_archive_matches(ps, head, member))
    return;
  if (member == nullptr) {
    add_prefixed(ps, head, strlen(head));
    return;
  }
  ps->scratch.len = 0;
  namebuf_adds(&ps->scratch, ps->prefix);
  namebuf_adds(&ps->scratch, head);
  if (member != nullptr) {
    namebuf_add(&ps->scratch, "(", 1);
    namebuf_adds(&ps->scratch, member);
    namebuf_add(&ps->scratch, ")", 1);
  }
  add_element(ps, ps->scratch.text, ps->scratch.len, 1);
}

// Does an archive group opened by the word ending at p close later?
static int archive_group_closes(char *p, int stopmap)
{
  for (;;) {
    p = next_token(p);
    if (*p == '\0' || stop_set(*p, (unsigned short)(stopmap & ~stop_blank)))
      return 0;
    char *w = p;
    while (!stop_set(*p, (unsigned short)stopmap))
      ++p;
    if (p == w)
      return 0;
    if (p[-1] == ')')
      return 1;
  }
}

// Expand one name (wild cards, "~", archive members) into elements.
static void expand_one_name(struct parse_seq *ps, char *name)
{
  glob_t *gl = &ps->gl;
  char *tildep = nullptr;
  char *arname = nullptr;
  char *memname = nullptr;

  if (name[0] == '~') {
    tildep = tilde_expand(name);
    if (tildep != nullptr)
      name = tildep;
  }
  // Most names hold neither an archive member nor a wild card, as one scan
  // tells.
  size_t len = strcspn(name, "(?*[");
  if (name[len] == '\0' && !(ps->flags & parsefs_exists)) {
    add_prefixed(ps, name, len);
    free(tildep);
    return;
  }

  if (!(ps->flags & parsefs_noar) && ar_name(name)) {
    ar_parse_name(name, &arname, &memname);
    name = arname;
  }

  if (!(ps->flags & parsefs_exists) && strpbrk(name, "?*[") == nullptr)
    add_composed(ps, name, memname);
  else {
    if (!ps->glob_ready) {
      memset(gl, 0, sizeof *gl);
      dir_setup_glob(gl);
      ps->glob_ready = true;
    }
    complete_locale(); // the matches are sorted by collation
    int r = glob(name, GLOB_ALTDIRFUNC, nullptr, gl);
    if (r == GLOB_NOSPACE)
      out_of_memory();
    if (r == 0) {
      for (size_t i = 0; i < gl->gl_pathc; ++i)
        add_composed(ps, gl->gl_pathv[i], memname);
      globfree(gl);
    } else if (r != GLOB_NOMATCH || !(ps->flags & parsefs_exists))
      add_composed(ps, name, memname);
  }

  free(arname);
  free(memname);
  free(tildep);
}

// Remove leading "./" (and the slashes after it) while more than two
// characters remain; a name that becomes empty is "./".
static void strip_dot_slash(const char **s, size_t *nlen)
{
  while (*nlen > 2 && (*s)[0] == '.' && (*s)[1] == '/') {
    *s += 2;
    *nlen -= 2;
    while (*nlen > 0 && **s == '/')
      ++*s, --*nlen;
  }
  if (*nlen == 0)
    *s = "./", *nlen = 2;
}

// Archive groups: 'lib.a(x.o y.o)' names lib.a(x.o) and lib.a(y.o).  word
// holds the current name; p is the text after it.  Rewrites word into the
// member's full name and returns 1, or returns 0 when the word adds no name
// (the opening "lib.a(" alone, or a lone ")").
static int archive_group_name(struct parse_seq *ps, struct namebuf *word,
                              char *p, int stopmap)
{
  char *name = word->text;
  size_t nlen = word->len;
  if (ps->arprefix == nullptr && name[0] != '(' && name[nlen - 1] != ')') {
    char *paren = strchr(name, '(');
    if (paren == nullptr || !archive_group_closes(p, stopmap))
      return 1;
    ps->arprefix = xstrndup(name, paren + 1 - name);
    name = paren + 1;
    nlen = strlen(name);
    if (nlen == 0)
      return 0;
  }
  if (ps->arprefix == nullptr)
    return 1;

  int closes = name[nlen - 1] == ')';
  if (closes)
    --nlen;
  int named = nlen > 0;
  if (named) {
    ps->scratch.len = 0;
    namebuf_adds(&ps->scratch, ps->arprefix);
    namebuf_add(&ps->scratch, name, nlen);
    namebuf_add(&ps->scratch, ")", 1);
    word->len = 0;
    namebuf_add(word, ps->scratch.text, ps->scratch.len);
  }
  if (closes) {
    free(ps->arprefix);
    ps->arprefix = nullptr;
  }
  return named;
}

// Scanning classes of the characters for one stop map: a stop character,
// or one that needs the full treatment of a word (quoting, references,
// archive members, wild cards); the classes of the maps in use are made
// once, like their stop sets.
enum : unsigned char { scan_plain = 0, scan_stop = 1, scan_special = 2 };

static const unsigned char *scan_classes(int map)
{
  struct scan_table {
    int map;
    unsigned char cls[256];
  };
  static struct scan_table tables[8];
  static unsigned int ntables;
  static unsigned int last;
  if (last < ntables && tables[last].map == map)
    return tables[last].cls;
  for (unsigned int i = 0; i < ntables; ++i)
    if (tables[i].map == map) {
      last = i;
      return tables[i].cls;
    }
  // The classes are not filled in yet, or too many maps: no fast scan.
  if (!stop_set('\0', stop_nul) || !stop_set(' ', stop_blank) ||
      ntables == sizeof tables / sizeof tables[0])
    return nullptr;
  struct scan_table *t = &tables[ntables++];
  t->map = map;
  for (int c = 0; c < 256; ++c)
    t->cls[c] = stop_set(c, (unsigned short)map) ? scan_stop : scan_plain;
  for (const char *q = "\\$()?*["; *q != '\0'; ++q)
    if (t->cls[(unsigned char)*q] == scan_plain)
      t->cls[(unsigned char)*q] = scan_special;
  return t->cls;
}

void *parse_file_seq(char **stringp, size_t size, int stopmap,
                     const char *prefix, int flags)
{
  struct parse_seq ps;
  ps.size = size < sizeof(struct nameseq) ? sizeof(struct nameseq) : size;
  ps.flags = flags;
  ps.prefix = prefix;
  ps.chain = nullptr;
  ps.tail = &ps.chain;
  ps.found_wait = 0;
  ps.arprefix = nullptr;
  ps.glob_ready = false;
  namebuf_init(&ps.scratch);

  stopmap |= stop_nul;
  if (!(flags & parsefs_oneword))
    stopmap |= stop_blank;
  // The stop set is looked up when a word first needs the full scan.
  const char *stops = nullptr;
  bool stops_known = false;
  // Most words are plain names: no quoting, reference, archive member, wild
  // card or '~'.  Such a word is found by one scan and interned from the
  // text itself, terminated for the moment in place of its stop character,
  // with the outcome of the full treatment below.
  const unsigned char *classes =
      (flags & parsefs_exists) ? nullptr : scan_classes(stopmap);

  struct namebuf word;
  namebuf_init(&word);
  char *p = *stringp;
  for (;;) {
    p = next_token(p);
    if (stop_set(*p, (unsigned short)stopmap))
      break;
    const char *s = p;
    if (classes != nullptr && *p != '~' && ps.arprefix == nullptr) {
      char *q = p;
      // Four characters a step: a word never runs past its stop character.
      for (;;) {
        if (classes[(unsigned char)q[0]] != scan_plain)
          break;
        if (classes[(unsigned char)q[1]] != scan_plain) {
          q += 1;
          break;
        }
        if (classes[(unsigned char)q[2]] != scan_plain) {
          q += 2;
          break;
        }
        if (classes[(unsigned char)q[3]] != scan_plain) {
          q += 3;
          break;
        }
        q += 4;
      }
      if (classes[(unsigned char)*q] == scan_stop) {
        size_t nlen = q - s;
        p = q;
        if ((flags & parsefs_wait) && nlen == 5 && memcmp(s, ".WAIT", 5) == 0) {
          ps.found_wait = 1;
          continue;
        }
        if (!(flags & parsefs_nostrip) && s[0] == '.' && s[1] == '/')
          strip_dot_slash(&s, &nlen);
        char stopc = *q;
        if (stopc != '\0')
          *q = '\0';
        if (prefix == nullptr)
          add_element(&ps, s, nlen, 1);
        else
          add_prefixed(&ps, s, nlen);
        if (stopc != '\0')
          *q = stopc;
        continue;
      }
    }
    if (!stops_known) {
      stops = stop_chars(stopmap);
      stops_known = true;
    }
    char *stop = find_unquote(p, stopmap, stops);
    p = stop != nullptr ? stop : p + strlen(p);
    size_t nlen = p - s;

    if ((flags & parsefs_wait) && nlen == 5 && memcmp(s, ".WAIT", 5) == 0) {
      ps.found_wait = 1;
      continue;
    }

    if (!(flags & parsefs_nostrip))
      strip_dot_slash(&s, &nlen);
    word.len = 0;
    namebuf_add(&word, s, nlen);
    if (!(flags & parsefs_noar) && !archive_group_name(&ps, &word, p, stopmap))
      continue;

    if (flags & parsefs_noglob)
      add_prefixed(&ps, word.text, word.len);
    else
      expand_one_name(&ps, word.text);
  }

  free(ps.arprefix);
  namebuf_free(&word);
  namebuf_free(&ps.scratch);
  *stringp = p;
  return ps.chain;
}
