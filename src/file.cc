// The target database: one record per file name, prerequisite chains,
// merging of records found to be the same file, time-stamp encoding,
// special targets, secondary expansion and the files part of the -p dump.
#include "makeint.h"
#include "nameseq.h"
#include "filedef.h"
#include "dep.h"
#include "commands.h"
#include "variable.h"
#include "debug.h"

#include <cstdint>
#include <ctime>
#include <sys/time.h>
#include <vector>

// Keeps the table of file records that the rest of the run works on, keyed by hname. Names enter
// through enter_file or bind_dep, and prerequisite texts become dep chains that point at those
// records. After reading, snap_deps applies the special targets and extra prerequisites;
// expand_deps later replaces deferred prerequisite texts, one file at a time. Only the head of a
// double-colon chain is filed, so code that walks the table must follow prev to reach the other
// entries. The name-class counts mirror the table and have to change with each insertion and
// removal.
struct hash_table files;

// Set once the database is snapped; rules defined afterwards are refused.
int snapped_deps = 0;
// .SECONDARY without prerequisites: every file is secondary.
int all_secondary = 0;
// .NOTINTERMEDIATE without prerequisites: no file is intermediate.
int no_intermediates = 0;
// .NOTPARALLEL without prerequisites: recipes run one at a time.
int not_parallel = 0;

static unsigned long file_hash_1(const void *key)
{
  // File names are mostly interned names just parsed.
  return strcache_hash(((const struct file *)key)->hname);
}

// Adds nothing to the first hash; names that collide are told apart by file_hash_cmp.
static unsigned long file_hash_2(const void *)
{
  return 0;
}

static int file_hash_cmp(const void *x, const void *y)
{
  const char *a = ((const struct file *)x)->hname;
  const char *b = ((const struct file *)y)->hname;
  int r;
  STRING_COMPARE(a, b, r);
  return r;
}

// How many filed names there are of each length (modulo 16) and last
// character.  A name whose class is empty is not in the table: most names
// the implicit-rule search asks about are told apart without hashing them.
static unsigned int filed_name_classes[16 * 256];

static inline unsigned int name_class(const char *name, size_t len)
{
  return (unsigned int)((len & 15) << 8) |
         (unsigned char)(len != 0 ? name[len - 1] : 0);
}

// Finer classes for the implicit-rule search, which asks about names it
// has not made yet: by length, last character, the first character of the
// last part and the character before that part's slash.  Names are counted
// in two tables by two parts of one hash, and a class is empty when either
// count is zero: the search asks about the same few shapes of names for a
// whole tree (the names of every directory of one depth), so a shape that
// fell together with a filed one in a single table would lose the shape
// test everywhere.
#define FINE_NAME_CLASSES 16384
static unsigned int fine_name_classes[2][FINE_NAME_CLASSES];

// The two classes of a shape, in the low and the high half.
static inline uint64_t fine_name_class(size_t len, unsigned char last,
                                       unsigned char base_first,
                                       unsigned char dir_last)
{
  // The four parts packed and multiplied, the top bits taken: names of
  // related shapes (one suffix for another, a prefix added) must not fall
  // together, as sums of separately scaled parts tend to.
  uint64_t k = ((uint64_t)len << 24) | ((uint64_t)last << 16) |
               ((uint64_t)base_first << 8) | dir_last;
  k *= 0x9e3779b97f4a7c15ull;
  k ^= k >> 30;
  k *= 0xbf58476d1ce4e5b9ull;
  k ^= k >> 27;
  k *= 0x94d049bb133111ebull;
  k ^= k >> 31;
  return k;
}

unsigned long filed_name_changes;

// The filed names that begin with '.' and hold no '/', each once per
// filing, in no order: the suffix-rule conversion asks about every pair of
// suffixes joined, and such suffixes make only such names, so it looks only
// among these few (names up the tree, "../src/x.c", are not among them).
static std::vector<const char *> dot_names;

static void note_dot_name(const char *name, int delta)
{
  if (delta > 0) {
    dot_names.push_back(name);
    return;
  }
  for (size_t i = dot_names.size(); i-- > 0;)
    if (strcmp(dot_names[i], name) == 0) {
      dot_names[i] = dot_names.back();
      dot_names.pop_back();
      return;
    }
}

const char *const *filed_dot_names(size_t *count)
{
  *count = dot_names.size();
  return dot_names.data();
}

static void count_filed_name(const char *name, int delta)
{
  size_t len = strlen(name);
  filed_name_classes[name_class(name, len)] += delta;
  const char *slash = (const char *)memrchr(name, '/', len);
  if (name[0] == '.' && slash == nullptr)
    note_dot_name(name, delta);
  const char *base = slash != nullptr ? slash + 1 : name;
  unsigned char dir_last = slash != nullptr && slash > name ? (unsigned char)slash[-1] : 0;
  uint64_t k = fine_name_class(len, len ? (unsigned char)name[len - 1] : 0,
                               (unsigned char)*base, dir_last);
  unsigned int &a = fine_name_classes[0][k & (FINE_NAME_CLASSES - 1)];
  unsigned int &b = fine_name_classes[1][(k >> 32) & (FINE_NAME_CLASSES - 1)];
  // Only a class that stops being empty changes an answer that is kept.
  if (delta > 0 && (a == 0 || b == 0))
    ++filed_name_changes;
  a += delta;
  b += delta;
}

// The last record of each double-colon chain longer than its head, by the
// record filed under the name; the record each merged one was folded into;
// the pattern-specific variables of a file; and the other files its recipe
// makes.  Few records have any, so the records hold no field for them.
static struct ptr_map chain_ends;
static struct ptr_map merged_records;
static struct ptr_map pat_variable_sets;
static struct ptr_map also_makes;
static struct ptr_map dep_stems;

// Keep value for record in map, where its presence bit (had, then
// returned) says whether the map holds one.
static unsigned int keep_apart(struct ptr_map *map, const void *record,
                               const void *value, unsigned int had)
{
  if (value != nullptr || had)
    ptr_map_put(map, record, (void *)value);
  return value != nullptr;
}

const char *dep_stem_of(const struct dep *d)
{
  return (const char *)ptr_map_get(&dep_stems, d);
}

void set_dep_stem(struct dep *d, const char *stem)
{
  d->has_stem = keep_apart(&dep_stems, d, stem, d->has_stem);
}

struct dep *also_make_of(const struct file *f)
{
  return (struct dep *)ptr_map_get(&also_makes, f);
}

void set_file_also_make(struct file *f, struct dep *also_make)
{
  f->has_also_make = keep_apart(&also_makes, f, also_make, f->has_also_make);
}

struct variable_set_list *pat_variables_of(const struct file *f)
{
  return (struct variable_set_list *)ptr_map_get(&pat_variable_sets, f);
}

void set_file_pat_variables(struct file *f, struct variable_set_list *set)
{
  f->has_pat_variables = keep_apart(&pat_variable_sets, f, set, f->has_pat_variables);
}

struct file *merged_into(const struct file *f)
{
  return (struct file *)ptr_map_get(&merged_records, f);
}

void files_reset()
{
  ptr_map_clear(&chain_ends);
  ptr_map_clear(&merged_records);
  ptr_map_clear(&pat_variable_sets);
  ptr_map_clear(&also_makes);
  ptr_map_clear(&dep_stems);
  // Before the first table no name was ever counted: the counts are zero.
  if (files.ht_vec != nullptr) {
    hash_free(&files, 0);
    memset(filed_name_classes, 0, sizeof filed_name_classes);
    memset(fine_name_classes, 0, sizeof fine_name_classes);
  }
  hash_init_lasting(&files, 1000, file_hash_1, file_hash_2, file_hash_cmp);
  dot_names.clear();
  ++filed_name_changes;
  snapped_deps = all_secondary = no_intermediates = not_parallel = 0;
}

// Drop leading "./" pairs (and the slashes that follow each) without
// copying: only a prefix is ever removed.
static const char *normalize_name(const char *name)
{
  // "././/a" becomes "a". A bare "./" is left alone by the test on name[2], while ".//" is eaten
  // whole and comes back as "./". When nothing is dropped the very same pointer is returned, which
  // bind_dep relies on.
  while (name[0] == '.' && name[1] == '/' && name[2] != '\0') {
    name += 2;
    while (*name == '/')
      ++name;
  }
  return *name == '\0' ? "./" : name;
}

struct file *lookup_file(const char *name)
{
  // Only hname of the key is filled in, because the hash and compare functions read nothing else.
  struct file key;
  key.hname = normalize_name(name);
  size_t len = strlen(key.hname);
  // A zero count proves the name absent. A nonzero one proves nothing, since other names may share
  // the class, so the table still has to be searched.
  if (filed_name_classes[name_class(key.hname, len)] == 0)
    return nullptr;
  // The hash is computed here from the length already known. It has to equal what file_hash_1
  // gives for the same name, or the search would start at the wrong slot.
  void *f = *hash_find_slot_hashed(
      &files, &key, jhash_string_n((const unsigned char *)key.hname, len));
  return hash_vacant(f) ? nullptr : (struct file *)f;
}

int filed_name_class_empty(size_t len, unsigned char last,
                           unsigned char base_first, unsigned char dir_last)
{
  uint64_t k = fine_name_class(len, last, base_first, dir_last);
  return fine_name_classes[0][k & (FINE_NAME_CLASSES - 1)] == 0 ||
         fine_name_classes[1][(k >> 32) & (FINE_NAME_CLASSES - 1)] == 0;
}

// A new record for name, filed in the vacant slot found for it.
static struct file *new_file_at(const char *name, void **slot)
{
  struct file *nf = (struct file *)alloc_seq_record(sizeof(struct file));
  nf->name = nf->hname = name;
  nf->update_status = us_none;
  hash_insert_at(&files, nf, slot);
  count_filed_name(name, 1);
  return nf;
}

struct file *enter_file(const char *name)
{
  struct file key;
  key.hname = name;
  void **slot = hash_find_slot(&files, &key);
  struct file *f = (struct file *)*slot;

  if (!hash_vacant(f) && f->double_colon == nullptr) {
    f->builtin = 0;
    return f;
  }
  if (hash_vacant(f))
    return new_file_at(name, slot);

  // Another rule of a double-colon target: append to its chain.
  struct file *nf = (struct file *)alloc_seq_record(sizeof(struct file));
  nf->name = nf->hname = name;
  nf->update_status = us_none;
  nf->double_colon = f;
  struct file *end = (struct file *)ptr_map_get(&chain_ends, f);
  (end != nullptr ? end : f)->prev = nf;
  ptr_map_put(&chain_ends, f, nf);
  return nf;
}

// Fold from_file into to_file, which is already filed under to_hname.
static void merge_file(struct file *to_file, struct file *from_file,
                       const char *to_hname)
{
  if (from_file->cmds != nullptr) {
    if (to_file->cmds == nullptr)
      to_file->cmds = from_file->cmds;
    else if (from_file->cmds != to_file->cmds) {
      const struct floc *loc = &from_file->cmds->fileinfo;
      if (to_file->cmds->fileinfo.filenm != nullptr)
        error(loc,
              strlen(from_file->name) + strlen(to_file->cmds->fileinfo.filenm) +
                  INTSTR_LENGTH,
              _("Recipe was specified for file '%s' at %s:%lu,"),
              from_file->name, to_file->cmds->fileinfo.filenm,
              to_file->cmds->fileinfo.lineno);
      else
        error(loc, strlen(from_file->name),
              _("Recipe for file '%s' was found by implicit rule search,"),
              from_file->name);
      error(loc, strlen(from_file->name) + strlen(to_hname),
            _("but '%s' is now considered the same file as '%s'."),
            from_file->name, to_hname);
      error(loc, strlen(from_file->name) + strlen(to_hname),
            _("Recipe for '%s' will be ignored in favor of the one for '%s'."),
            from_file->name, to_hname);
    }
  }

  if (to_file->deps == nullptr)
    to_file->deps = from_file->deps;
  else {
    struct dep *d = to_file->deps;
    while (d->next != nullptr)
      d = d->next;
    d->next = from_file->deps;
  }

  merge_variable_set_lists(&to_file->variables, from_file->variables);

  if (to_file->double_colon && from_file->is_target && !from_file->double_colon)
    fatal(NILF, strlen(from_file->name) + strlen(to_hname),
          _("can't rename single-colon '%s' to double-colon '%s'"),
          from_file->name, to_hname);
  if (!to_file->double_colon && from_file->double_colon) {
    if (to_file->is_target)
      fatal(NILF, strlen(from_file->name) + strlen(to_hname),
            _("can't rename double-colon '%s' to single-colon '%s'"),
            from_file->name, to_hname);
    to_file->double_colon = from_file->double_colon;
  }

  // The larger time wins, so a time given by -W survives the rename.
  if (from_file->last_mtime > to_file->last_mtime)
    to_file->last_mtime = from_file->last_mtime;
  to_file->mtime_before_update = from_file->mtime_before_update;

#define MERGE(field) to_file->field |= from_file->field
  MERGE(precious);
  MERGE(loaded);
  MERGE(tried_implicit);
  MERGE(updating);
  MERGE(updated);
  MERGE(is_target);
  MERGE(cmd_target);
  MERGE(phony);
  MERGE(is_explicit);
  MERGE(secondary);
  MERGE(notintermediate);
  MERGE(ignore_vpath);
  MERGE(snapped);
#undef MERGE
  to_file->builtin = 0;

  from_file->merged = 1;
  ptr_map_put(&merged_records, from_file, to_file);
}

// Changes the name a record is filed under, merging it into the record that already holds the new
// name, if there is one. The new name's text must outlive the record. If the name is unchanged,
// only builtin is cleared.
void rehash_file(struct file *from_file, const char *to_hname)
{
  from_file->builtin = 0;
  if (from_file->hname == to_hname || strcmp(from_file->hname, to_hname) == 0)
    return;

  // Saved before the switch to the live record and the chain head, so that the check below can
  // tell whether the caller's record still agrees with the one that is filed.
  const char *from_hname = from_file->hname;
  from_file = file_live(from_file);
  // Only the head of a double-colon chain is filed; the chain moves with it.
  if (from_file->double_colon != nullptr)
    from_file = from_file->double_colon;
  if (strcmp(from_hname, from_file->hname) != 0)
    abort();

  // The record must leave the table, and its class count, while hname still holds the old name.
  // Once hname changes, a search for the old name could no longer find it.
  struct file key;
  key.hname = from_file->hname;
  void **slot = hash_find_slot(&files, &key);
  if (*slot != from_file)
    abort();
  hash_delete_at(&files, slot);
  count_filed_name(from_file->hname, -1);

  // Searched anew after the deletion, since the new name has a slot of its own.
  key.hname = to_hname;
  slot = hash_find_slot(&files, &key);
  struct file *to_file = (struct file *)*slot;

  from_file->hname = to_hname;
  // double_colon is the chain's head, so this renames every entry; for a single-colon file it is
  // null and the loop does not run.
  for (struct file *f = from_file->double_colon; f != nullptr; f = f->prev)
    f->hname = to_hname;

  if (hash_vacant(to_file)) {
    hash_insert_at(&files, from_file, slot);
    count_filed_name(to_hname, 1);
    return;
  }
  // No count is added here: to_hname was already counted when to_file was filed.
  merge_file(to_file, from_file, to_hname);
}

// rehash_file changes only hname; this also updates name, the one used in messages and for
// unlinking, on from_file and the entries after it.
void rename_file(struct file *from_file, const char *to_hname)
{
  rehash_file(from_file, to_hname);
  for (struct file *f = from_file; f != nullptr; f = f->prev)
    f->name = f->hname;
}

// bind_dep clears the name once a record is attached, so at least one of name and file must be
// set.
const char *dep_name(const struct dep *d)
{
  return d->name != nullptr ? d->name : d->file->name;
}

static struct dep *split_prereqs_with(char *p, int flags)
{
  struct dep *new_deps =
      PARSE_FILE_SEQ(&p, struct dep, stop_pipe, nullptr, parsefs_wait | flags);

  if (*p != '\0') {
    // Everything after the '|' is order-only.
    ++p;
    struct dep *ood =
        PARSE_FILE_SEQ(&p, struct dep, stop_nul, nullptr, parsefs_wait | flags);
    if (ood != nullptr) {
      struct dep *d = ood;
      for (;;) {
        d->ignore_mtime = 1;
        if (d->next == nullptr)
          break;
        d = d->next;
      }
      if (new_deps == nullptr)
        new_deps = ood;
      else {
        struct dep *e = new_deps;
        while (e->next != nullptr)
          e = e->next;
        e->next = ood;
      }
    }
  }
  return new_deps;
}

struct dep *split_prereqs(char *p) { return split_prereqs_with(p, 0); }

struct dep *split_and_enter_prereqs(char *p)
{
  return split_prereqs_with(p, parsefs_bind);
}

// Replace the first '%' of name (after unescaping) by stem; returns a heap
// copy.
static char *subst_stem(const char *name, const char *stem)
{
  // find_percent gets a copy because it may edit the text in place. For "%.c" and the stem "foo",
  // pre is 0, slen 3 and rest 2, so 6 bytes hold "foo.c" and its NUL. Without a '%' the copy
  // itself is the result.
  char *copy = xstrdup(name);
  char *pct = find_percent(copy);
  if (pct == nullptr)
    return copy;
  size_t pre = pct - copy;
  size_t slen = strlen(stem);
  size_t rest = strlen(pct + 1);
  char *out = (char *)xmalloc(pre + slen + rest + 1);
  memcpy(out, copy, pre);
  memcpy(out + pre, stem, slen);
  memcpy(out + pre + slen, pct + 1, rest + 1);
  free(copy);
  return out;
}

// The record of the interned name of a prerequisite, entered if new.
static struct file *prereq_file(const char *name)
{
  if (normalize_name(name) == name) {
    // The record, or the slot for a new one, from a single search.
    struct file key;
    key.hname = name;
    // The name is interned: its hash is most likely still at hand.
    void **slot = hash_find_slot_hashed(&files, &key, strcache_hash(name));
    return hash_vacant(*slot) ? new_file_at(name, slot) : (struct file *)*slot;
  }
  struct file *f = lookup_file(name);
  return f != nullptr ? f : enter_file(name);
}

static void bind_dep(struct dep *d)
{
  d->file = prereq_file(d->name);
  d->name = nullptr;
}

struct file *enter_explicit_prereq(const char *name)
{
  struct file *f = prereq_file(name);
  f->is_explicit = 1;
  return f;
}

struct dep *enter_prereqs(struct dep *deps, const char *stem)
{
  if (deps == nullptr)
    return nullptr;

  if (stem != nullptr) {
    struct dep **dp = &deps;
    while (*dp != nullptr) {
      struct dep *d = *dp;
      // Deferred texts belong to secondary expansion, which applies the
      // stem itself through $*.
      if (!d->need_2nd_expansion) {
        char *nm = subst_stem(d->name, stem);
        if (*nm == '\0') {
          free(nm);
          *dp = d->next;
          free_dep(d);
          continue;
        }
        d->name = strcache_add(nm);
        free(nm);
      }
      // Only the secondary expansion reads the stem again.
      if (d->need_2nd_expansion)
        set_dep_stem(d, stem);
      d->staticpattern = 1;
      dp = &d->next;
    }
  }

  for (struct dep *d = deps; d != nullptr; d = d->next) {
    if (d->need_2nd_expansion)
      continue;
    bind_dep(d);
    d->staticpattern = 0;
    if (stem == nullptr)
      d->file->is_explicit = 1;
  }
  return deps;
}

// In each blank-separated word, turn the first '%' into "$*".
static char *percent_to_stem_ref(const char *text)
{
  // Two bytes are reserved for each '%', an upper bound because later ones in a word stay single.
  // "%.c %-%.h" reserves 12 and becomes "$*.c $*-%.h", which uses 11.
  size_t n = 0;
  for (const char *p = text; *p; ++p)
    n += *p == '%' ? 2 : 1;
  char *out = (char *)xmalloc(n + 1);
  char *o = out;
  int seen = 0;
  for (const char *p = text; *p; ++p) {
    if (is_blank(*p) || is_space(*p))
      seen = 0;
    if (*p == '%' && !seen) {
      *o++ = '$';
      *o++ = '*';
      seen = 1;
    } else
      *o++ = *p;
  }
  *o = '\0';
  return out;
}

void expand_deps(struct file *f)
{
  if (f->snapped)
    return;
  f->snapped = 1;

  int initialized = 0;
  int changed = 0;
  struct dep **dp = &f->deps;
  while (*dp != nullptr) {
    struct dep *d = *dp;
    if (d->name == nullptr || !d->need_2nd_expansion) {
      dp = &d->next;
      continue;
    }

    // The text stays the element's name until it is expanded: an error in
    // the expansion may still print the database.
    char *text = (char *)d->name;
    char *rewritten = d->staticpattern ? percent_to_stem_ref(text) : nullptr;

    if (!initialized) {
      initialize_file_variables(f, 0);
      initialized = 1;
    }
    const char *stem = dep_stem(d);
    set_file_variables(f, stem != nullptr ? stem : f->stem);

    // The expansion buffer is shared; take a private copy to split.
    char *expanded = xstrdup(
        variable_expand_for_file(rewritten != nullptr ? rewritten : text, f));
    free(rewritten);
    free(text);
    d->name = nullptr;

    struct dep *nd = split_prereqs(expanded);
    free(expanded);
    changed = 1;

    if (nd == nullptr) {
      *dp = d->next;
      free_dep(d);
      continue;
    }

    struct dep *last = nd;
    for (struct dep *e = nd;; e = e->next) {
      bind_dep(e);
      if (stem == nullptr)
        e->file->is_explicit = 1;
      last = e;
      if (e->next == nullptr)
        break;
    }
    last->next = d->next;
    *dp = nd;
    dp = &last->next;
    free_dep(d);
  }

  if (changed)
    shuffle_deps_recursive(f->deps);
}

struct dep *expand_extra_prereqs(const struct variable *extra)
{
  if (extra == nullptr)
    return nullptr;
  // variable_expand returns the shared buffer, which a later expansion would overwrite, so the
  // text is copied before it is split.
  char *text = xstrdup(variable_expand(extra->value));
  struct dep *prereqs = split_prereqs(text);
  free(text);
  for (struct dep *d = prereqs; d != nullptr; d = d->next) {
    bind_dep(d);
    d->ignore_automatic_vars = 1;
  }
  return prereqs;
}

void set_command_state(struct file *file, enum cmd_state state)
{
  file->command_state = state;
  for (struct dep *d = file_also_make(file); d != nullptr; d = d->next)
    if (state > d->file->command_state)
      d->file->command_state = state;
}

// ---------------------------------------------------------------------------
// Special targets.

typedef void (*mark_fn)(struct file *f);

// Apply mark to every entry of the chain of each prerequisite of every entry
// of the special target's chain.
static void mark_prereqs(struct file *special, mark_fn mark)
{
  for (struct file *s = special; s != nullptr; s = s->prev)
    for (struct dep *d = s->deps; d != nullptr; d = d->next)
      for (struct file *f = d->file; f != nullptr; f = f->prev)
        mark(f);
}

static void mark_precious(struct file *f)
{
  f->precious = 1;
}
static void mark_low_res(struct file *f)
{
  f->low_resolution_time = 1;
}

static void mark_phony(struct file *f)
{
  f->phony = 1;
  f->is_target = 1;
  // Both times are recorded as missing, so a file on disk that happens to have the same name does
  // not count.
  f->last_mtime = mtime_missing;
  f->mtime_before_update = mtime_missing;
}

static void mark_notintermediate(struct file *f)
{
  f->notintermediate = 1;
}

static void mark_intermediate(struct file *f)
{
  // This finds a conflict only if the .NOTINTERMEDIATE marks are already in place, which the order
  // of calls in snap_deps ensures.
  if (f->notintermediate)
    fatal(NILF, strlen(f->name),
          _("%s cannot be both .NOTINTERMEDIATE and .INTERMEDIATE"), f->name);
  f->intermediate = 1;
}

static void mark_secondary(struct file *f)
{
  if (f->notintermediate)
    fatal(NILF, strlen(f->name),
          _("%s cannot be both .NOTINTERMEDIATE and .SECONDARY"), f->name);
  // A secondary file is an intermediate one as well; the extra mark makes remove_intermediates
  // keep it.
  f->intermediate = 1;
  f->secondary = 1;
}

// Special targets that take no prerequisites set a switch instead; the
// entries of .NOTINTERMEDIATE and .SECONDARY are examined one by one.
static void mark_or_set(struct file *special, mark_fn mark, int *flag)
{
  for (struct file *s = special; s != nullptr; s = s->prev) {
    if (s->deps == nullptr) {
      *flag = 1;
      continue;
    }
    for (struct dep *d = s->deps; d != nullptr; d = d->next)
      for (struct file *f = d->file; f != nullptr; f = f->prev)
        mark(f);
  }
}

// A name that appears only as a prerequisite has a record too, so is_target is needed to tell that
// a rule for it was given.
static struct file *special_target(const char *name)
{
  struct file *f = lookup_file(name);
  return (f != nullptr && f->is_target) ? f : nullptr;
}

// Without prerequisites the option is switched on for the whole run; otherwise the bits are added
// to the listed files only.
static void or_command_flags(struct file *special, int bits, int *flag)
{
  if (special->deps == nullptr) {
    *flag = 1;
    return;
  }
  for (struct dep *d = special->deps; d != nullptr; d = d->next)
    for (struct file *f = d->file; f != nullptr; f = f->prev)
      f->command_flags |= bits;
}

static void snap_notparallel(struct file *special)
{
  if (special->deps == nullptr) {
    not_parallel = 1;
    return;
  }
  // For "a: x y z" with a listed, y and z get wait_here; x has nothing before it to wait for. This
  // runs before snap_file, so extra prerequisites appended there are not marked.
  for (struct dep *d = special->deps; d != nullptr; d = d->next)
    for (struct file *f = d->file; f != nullptr; f = f->prev)
      if (f->deps != nullptr)
        for (struct dep *p = f->deps->next; p != nullptr; p = p->next)
          p->wait_here = 1;
}

// Give one file the intermediate marks implied by the global switches and
// its .EXTRA_PREREQS.
static void snap_file(struct file *f, const struct dep *global_extra)
{
  if (all_secondary && !f->notintermediate)
    f->intermediate = 1;
  if (no_intermediates && !f->intermediate && !f->secondary)
    f->notintermediate = 1;

  struct dep *extra = nullptr;
  // A file with variables of its own uses just what its own set defines. Other targets get a copy
  // of the global list, because the nodes become part of f->deps and cannot be shared between
  // files.
  if (f->variables != nullptr) {
    struct variable *v = lookup_variable_in_set(
        ".EXTRA_PREREQS", sizeof(".EXTRA_PREREQS") - 1, f->variables->set);
    if (v != nullptr)
      extra = expand_extra_prereqs(v);
  } else if (f->is_target)
    extra = copy_dep_chain(global_extra);

  if (extra == nullptr)
    return;

  // If the file is itself among the extra prerequisites, it gets none of them. This keeps a global
  // list from making one of its own members depend on itself.
  for (struct dep *d = extra; d != nullptr; d = d->next)
    if (d->file == f || strcmp(d->file->name, f->name) == 0) {
      free_dep_chain(extra);
      return;
    }

  struct dep **dp = &f->deps;
  while (*dp != nullptr)
    dp = &(*dp)->next;
  *dp = extra;
}

// Call once reading is finished. .NOTINTERMEDIATE comes before .INTERMEDIATE and .SECONDARY, whose
// marks check for it, and the global switches must be settled before snap_file reads them.
void snap_deps()
{
  snapped_deps = 1;

  struct file *f;
  if ((f = lookup_file(".PRECIOUS")) != nullptr)
    mark_prereqs(f, mark_precious);
  if ((f = lookup_file(".LOW_RESOLUTION_TIME")) != nullptr)
    mark_prereqs(f, mark_low_res);
  if ((f = lookup_file(".PHONY")) != nullptr)
    mark_prereqs(f, mark_phony);
  if ((f = lookup_file(".NOTINTERMEDIATE")) != nullptr)
    mark_or_set(f, mark_notintermediate, &no_intermediates);
  if ((f = lookup_file(".INTERMEDIATE")) != nullptr)
    mark_prereqs(f, mark_intermediate);
  if ((f = lookup_file(".SECONDARY")) != nullptr)
    mark_or_set(f, mark_secondary, &all_secondary);

  // Tested after both targets were processed, since either may set its switch; the marks
  // themselves catch conflicts over single files.
  if (no_intermediates && all_secondary)
    fatal(NILF, 0, _(".NOTINTERMEDIATE and .SECONDARY are mutually exclusive"));

  if (special_target(".EXPORT_ALL_VARIABLES") != nullptr)
    export_all_variables = 1;
  if ((f = special_target(".IGNORE")) != nullptr)
    or_command_flags(f, LINE_NOERROR, &ignore_errors_flag);
  if ((f = special_target(".SILENT")) != nullptr)
    or_command_flags(f, LINE_SILENT, &run_silent);
  if ((f = special_target(".NOTPARALLEL")) != nullptr)
    snap_notparallel(f);

  struct dep *global_extra = expand_extra_prereqs(
      lookup_variable(".EXTRA_PREREQS", sizeof(".EXTRA_PREREQS") - 1));

  // Extra prerequisites may enter new files and grow the table, so walk a
  // snapshot of it.  Files entered meanwhile can only be prerequisites.
  void **all = hash_dump(&files, nullptr, nullptr);
  for (void **p = all; *p != nullptr; ++p)
    snap_file((struct file *)*p, global_extra);
  free(all);

  // Only copies of this list were handed out, so it can be freed.
  free_dep_chain(global_extra);
}

// ---------------------------------------------------------------------------
// Deleting intermediate files at the end of the run.

void remove_intermediates(int sig)
{
  // Nothing is deleted in query or touch mode, or when a global switch keeps intermediate files.
  if (question_flag || touch_flag || all_secondary || no_intermediates)
    return;
  if (sig && just_print_flag)
    return;

  int doneany = 0;
  for (unsigned long i = 0; i < files.ht_size; ++i) {
    struct file *f = (struct file *)files.ht_vec[i];
    if (hash_vacant(f))
      continue;
    // precious protects a file unless dontcare is set too. Files named on the command line are
    // kept because the user asked for them.
    if (!f->intermediate || (f->precious && !f->dontcare) || f->secondary ||
        f->notintermediate || f->cmd_target)
      continue;
    // Nothing ever tried to make it, so there is nothing to remove.
    if (f->update_status == us_none)
      continue;

    int status = 0;
    if (!just_print_flag) {
      status = unlink(f->name);
      // A file that is already gone needs no message.
      if (status < 0 && errno == ENOENT)
        continue;
    }
    // dontcare files are deleted without being reported, even if the deletion failed.
    if (f->dontcare)
      continue;

    if (sig)
      error(NILF, strlen(f->name), _("*** Deleting intermediate file '%s'"),
            f->name);
    else {
      if (!doneany)
        DB(db_basic, (_("Removing intermediate files...\n")));
      if (!run_silent) {
        // The names build up one line, "rm a b", so "rm " is printed once and doneany tells that a
        // line is open. In a dry run the line appears although nothing is unlinked.
        if (!doneany) {
          fputs("rm ", stdout);
          doneany = 1;
        } else
          putchar(' ');
        fputs(f->name, stdout);
        fflush(stdout);
      }
    }
    if (status < 0) {
      perror_with_name("\nunlink: ", f->name);
      // The error message has broken the line, so the next name has to begin a new "rm ".
      doneany = 0;
    }
  }

  if (!sig && doneany) {
    putchar('\n');
    fflush(stdout);
  }
}

// ---------------------------------------------------------------------------
// Time stamps.

file_timestamp file_timestamp_cons(const char *fname, time_t stamp, long int ns)
{
  uintmax_t s = (uintmax_t)stamp;
  uintmax_t product = s << FILE_TIMESTAMP_LO_BITS;
  uintmax_t sum = product + (uintmax_t)ns;
  uintmax_t ts = sum + ORDINARY_MTIME_MIN;
  int overflow = sum < product || ts < sum;
  if (s <= 17179869183ull && !overflow && ts <= mtime_max_ordinary)
    return ts;

  // A time before 1970 is older than anything representable, not newer.
  file_timestamp sub =
      stamp < 0 || s <= 2 ? mtime_min_ordinary : mtime_max_ordinary;
  char buf[FILE_TIMESTAMP_PRINT_LEN_BOUND + 1];
  file_timestamp_sprintf(buf, sub);
  const char *f = fname != nullptr ? fname : _("Current time");
  error(NILF, strlen(f) + strlen(buf),
        _("%s: Timestamp out of range; substituting %s"), f, buf);
  return sub;
}

// The resolution is in nanoseconds: 1 for clock_gettime, 1000 for the microseconds of gettimeofday
// and 1000000000 for whole seconds. Each later clock is a fallback for failure of the one before.
file_timestamp file_timestamp_now(int *resolution)
{
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) == 0) {
    *resolution = 1;
    return file_timestamp_cons(nullptr, ts.tv_sec, ts.tv_nsec);
  }
  struct timeval tv;
  if (gettimeofday(&tv, nullptr) == 0) {
    *resolution = 1000;
    return file_timestamp_cons(nullptr, tv.tv_sec, tv.tv_usec * 1000L);
  }
  *resolution = 1000000000;
  return file_timestamp_cons(nullptr, time(nullptr), 0);
}

// The caller provides the room; the callers here use FILE_TIMESTAMP_PRINT_LEN_BOUND + 1 bytes. If
// localtime cannot represent the time, the plain number of seconds is printed.
void file_timestamp_sprintf(char *p, file_timestamp ts)
{
  time_t t = (time_t)FILE_TIMESTAMP_S(ts);
  struct tm *tm = localtime(&t);
  if (tm != nullptr)
    sprintf(p, "%04ld-%02d-%02d %02d:%02d:%02d", tm->tm_year + 1900L,
            tm->tm_mon + 1, tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec);
  else
    sprintf(p, "%ld", (long)t);
  p += strlen(p);

  // Trailing zeros are trimmed: ".250000000" becomes ".25", and ".000000000" vanishes along with
  // its point. The point stops the loop, so zeros in the seconds are never touched.
  sprintf(p, ".%09d", FILE_TIMESTAMP_NS(ts));
  p += strlen(p) - 1;
  while (*p == '0')
    --p;
  p += *p != '.';
  *p = '\0';
}

// ---------------------------------------------------------------------------
// The files part of the data-base dump.

void print_prereqs(const struct dep *deps)
{
  // Order-only entries may be mixed in with the others, so the first pass just remembers where
  // they begin. A chain a, b, c with b order-only prints as " a c | b".
  const struct dep *ood = nullptr;
  for (; deps != nullptr; deps = deps->next) {
    if (deps->ignore_mtime) {
      if (ood == nullptr)
        ood = deps;
      continue;
    }
    printf(" %s%s", deps->wait_here ? ".WAIT " : "", dep_name(deps));
  }
  if (ood != nullptr) {
    printf(" | %s%s", ood->wait_here ? ".WAIT " : "", dep_name(ood));
    for (ood = ood->next; ood != nullptr; ood = ood->next)
      if (ood->ignore_mtime)
        printf(" %s%s", ood->wait_here ? ".WAIT " : "", dep_name(ood));
  }
  putchar('\n');
}

static void print_file(const struct file *f)
{
  putchar('\n');

  if (f->cmds != nullptr && f->cmds->recipe_prefix != cmd_prefix) {
    fputs(".RECIPEPREFIX = ", stdout);
    cmd_prefix = f->cmds->recipe_prefix;
    if (cmd_prefix != '\t')
      putchar(cmd_prefix);
    putchar('\n');
  }

  if (f->variables != nullptr)
    print_target_variables(f);

  if (!f->is_target)
    puts(_("# Not a target:"));
  printf("%s:%s", f->name, f->double_colon ? ":" : "");
  print_prereqs(f->deps);

  if (f->precious)
    puts(_("#  Precious file (prerequisite of .PRECIOUS)."));
  if (f->phony)
    puts(_("#  Phony target (prerequisite of .PHONY)."));
  if (f->cmd_target)
    puts(_("#  Command line target."));
  if (f->dontcare)
    puts(_("#  A default, MAKEFILES, or -include/sinclude makefile."));
  if (f->builtin)
    puts(_("#  Builtin rule"));
  puts(f->tried_implicit ? _("#  Implicit rule search has been done.")
                         : _("#  Implicit rule search has not been done."));
  if (f->stem != nullptr)
    printf(_("#  Implicit/static pattern stem: '%s'\n"), f->stem);
  if (f->intermediate)
    puts(_("#  File is an intermediate prerequisite."));
  if (f->notintermediate)
    puts(_("#  File is a prerequisite of .NOTINTERMEDIATE."));
  if (f->secondary)
    puts(_("#  File is secondary (prerequisite of .SECONDARY)."));
  if (file_also_make(f) != nullptr) {
    fputs(_("#  Also makes:"), stdout);
    for (const struct dep *d = file_also_make(f); d != nullptr; d = d->next)
      printf(" %s", dep_name(d));
    putchar('\n');
  }

  if (f->last_mtime == mtime_unchecked)
    puts(_("#  Modification time never checked."));
  else if (f->last_mtime == mtime_missing)
    puts(_("#  File does not exist."));
  else if (f->last_mtime == mtime_very_old)
    puts(_("#  File is very old."));
  else {
    char buf[FILE_TIMESTAMP_PRINT_LEN_BOUND + 1];
    file_timestamp_sprintf(buf, f->last_mtime);
    printf(_("#  Last modified %s\n"), buf);
  }
  puts(f->updated ? _("#  File has been updated.")
                  : _("#  File has not been updated."));

  switch (f->command_state) {
  case cs_deps_running:
    puts(_("#  Dependencies recipe running (THIS IS A BUG)."));
    break;
  case cs_running:
    puts(_("#  Recipe currently running (THIS IS A BUG)."));
    break;
  default:
    switch (f->update_status) {
    case us_success:
      puts(_("#  Successfully updated."));
      break;
    case us_question:
      puts(_("#  Needs to be updated (-q is set)."));
      break;
    case us_failed:
      puts(_("#  Failed to be updated."));
      break;
    case us_none:
      break;
    }
    break;
  }

  if (f->variables != nullptr)
    print_file_variables(f);
  if (f->cmds != nullptr)
    print_commands(f->cmds);
}

// hash_map passes filed records only, so the other entries of a double-colon target are reached
// through prev. The builtin test looks at the head alone.
void print_target(const void *item)
{
  const struct file *f = (const struct file *)item;
  if (f->builtin && no_builtin_rules_flag)
    return;
  for (; f != nullptr; f = f->prev)
    print_file(f);
}

void print_file_data_base()
{
  puts(_("\n# Files"));
  hash_map(&files, print_target);
  fputs(_("\n# files hash-table stats:\n# "), stdout);
  hash_print_stats(&files, stdout);
  putchar('\n');
}

// ---------------------------------------------------------------------------
// Consistency check: every name must come from the string cache.

static void verify_field(const char *owner, const char *field, const char *s)
{
  // The test is about the pointer, not the spelling: equal text stored elsewhere is reported. Null
  // and empty strings pass.
  if (s != nullptr && *s != '\0' && !strcache_iscached(s))
    error(NILF, strlen(owner) + strlen(field) + strlen(s),
          _("%s: Field '%s' not cached: %s"), owner, field, s);
}

static void verify_file(const void *item)
{
  const struct file *f = (const struct file *)item;
  verify_field(f->name, "name", f->name);
  verify_field(f->name, "hname", f->hname);
  verify_field(f->name, "stem", f->stem);
  for (const struct dep *d = f->deps; d != nullptr; d = d->next) {
    if (d->name == nullptr && d->file == nullptr)
      continue;
    const char *owner = dep_name(d);
    if (!d->need_2nd_expansion)
      verify_field(owner, "name", d->name);
    verify_field(owner, "stem", dep_stem(d));
  }
}

void verify_file_data_base()
{
  hash_map(&files, verify_file);
}
