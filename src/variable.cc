// Variable store: sets and scope chains, pattern-specific variables, the
// assignment operators, special variables and the environment of children.
#include "makeint.h"
#include "switches.h"
#include "debug.h"
#include "dep.h"
#include "filedef.h"
#include "os.h"
#include "variable.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

// Keeps variables in hash-table sets linked into scope chains, and derives lookups, listings and
// child environments from them. A definition line is parsed, its right-hand side is prepared
// according to the operator, and the result is stored in one set if its origin is strong enough.
// Lookups walk outwards from current_variable_set_list, which several functions replace for a
// moment and then restore. initialize_file_variables builds the chain of a target, and
// target_environment flattens such a chain into name=value strings, reusing the last result when
// nothing it read has changed. The global table must be initialised before the first definition.
struct variable_set global_variable_set;
struct variable_set_list global_setlist = {nullptr, &global_variable_set, 0};
struct variable_set_list *current_variable_set_list = &global_setlist;
// Moves on when a name enters or leaves the global set, not when an existing variable gets a new
// value. Code that depends on values has to compare them itself, as globals_match does.
unsigned long long variable_changenum;
struct pattern_var *pattern_vars;
int export_all_variables;

// Entry n: the newest pattern_var whose pattern is n bytes long.
static struct pattern_var *last_pattern_vars[256];

// ---------------------------------------------------------------------------
// Hashing of variable records by name.

static unsigned long variable_hash_1(const void *keyv)
{
  const struct variable *key = (const struct variable *)keyv;
  return jhash((const unsigned char *)key->name, (int)key->length);
}

static unsigned long variable_hash_2(const void *) { return 0; }

// Lengths are compared first, so memcmp reads the same number of bytes from both names and neither
// needs a terminator. That lets a lookup key point into the middle of a line.
static int variable_hash_cmp(const void *xv, const void *yv)
{
  const struct variable *x = (const struct variable *)xv;
  const struct variable *y = (const struct variable *)yv;
  int result = (int)x->length - (int)y->length;
  if (result)
    return result;
  return x->name == y->name ? 0 : memcmp(x->name, y->name, x->length);
}

static void init_variable_table(struct hash_table *table, unsigned long size)
{
  hash_init(table, size, variable_hash_1, variable_hash_2, variable_hash_cmp);
}

static void init_hash_global_variable_set()
{
  hash_init_lasting(&global_variable_set.table, 523, variable_hash_1,
                    variable_hash_2, variable_hash_cmp);
}

static inline bool name_is(const struct variable *v, const char *name,
                           size_t len)
{
  return v->length == len && memcmp(v->name, name, len) == 0;
}

// A key record for a lookup; only name and length are meaningful.
static inline struct variable variable_key(const char *name, size_t length)
{
  struct variable key;
  key.name = (char *)name;
  key.length = (unsigned int)length;
  return key;
}

static bool is_exportable_name(const char *name, size_t length)
{
  // 1: may start a name (letters and '_'); 2: may follow (digits too).
  static const struct name_chars {
    unsigned char cls[256] = {};
    constexpr name_chars()
    {
      for (int c = 'a'; c <= 'z'; ++c)
        cls[c] = cls[c - 'a' + 'A'] = 3;
      cls['_'] = 3;
      for (int c = '0'; c <= '9'; ++c)
        cls[c] = 2;
    }
  } chars;
  if (length == 0 || !(chars.cls[(unsigned char)name[0]] & 1))
    return false;
  for (size_t i = 1; i < length; ++i)
    if (chars.cls[(unsigned char)name[i]] == 0)
      return false;
  return true;
}

// A record made by a definition holds its name and its first value in the
// same allocation.
static inline char *first_value_of(struct variable *v)
{
  return (char *)(v + 1) + v->length + 1;
}

static void free_value(struct variable *v)
{
  if (v->name != (char *)(v + 1) || v->value != first_value_of(v))
    free(v->value);
}

// Give v the allocated value copy.
static void replace_value(struct variable *v, char *copy)
{
  free_value(v);
  v->value = copy;
}

static void free_variable(struct variable *v)
{
  free_value(v);
  if (v->name != (char *)(v + 1))
    free(v->name);
  if (!v->in_block)
    free(v);
}

// Records of the global set are carved in turn from shared blocks: a run
// defines some hundreds at start-up (the built-in ones, the environment's),
// and an allocation of its own for each costs more than all the rest of
// defining it.  Such a record is not given back when removed, which the
// global set seldom sees; the blocks are chained so that they stay
// reachable.  Records of other sets, made and dropped per target and per
// job, keep allocations of their own.
// Under the address sanitizer every record is an allocation of its own, in
// the sanitizer's view.
static const size_t record_block_bytes = 16384;
#if defined(ZEB_ADDRESS_SANITIZER)
static const size_t record_block_most = 0;
#else
static const size_t record_block_most = 512;
#endif
static char *record_block_next;
static char *record_block_end;

static struct variable *global_record_space(size_t bytes)
{
  const size_t align = alignof(struct variable);
  bytes = (bytes + align - 1) & ~(align - 1);
  if (bytes > record_block_most)
    return nullptr;
  if ((size_t)(record_block_end - record_block_next) < bytes) {
    // The first word of a block holds the block before it.
    static void *last_block;
    char *block = (char *)xmalloc(record_block_bytes);
    *(void **)block = last_block;
    last_block = block;
    record_block_next = block + align;
    record_block_end = block + record_block_bytes;
  }
  struct variable *v = (struct variable *)record_block_next;
  record_block_next += bytes;
  return v;
}

static void free_variable_item(const void *item)
{
  free_variable((struct variable *)item);
}

// ---------------------------------------------------------------------------
// Changes to records.  Every change to a record of the global set, and to
// the export settings of any record, goes through here and counts: a
// remembered environment holds while the count is what it was.

static unsigned long long variable_generation;

// Global records that may go into a child's environment while not every
// variable is exported; with repeats, and with records that no longer
// qualify (global_export_candidates sorts that out).
static std::vector<struct variable *> &export_candidates =
    *new std::vector<struct variable *>();

static bool may_be_exported(const struct variable *v)
{
  if (v->export_ != v_default)
    return true;
  return v->exportable && (v->origin == o_env || v->origin == o_env_override ||
                           v->origin == o_command);
}

// The slot of v in t.  The statistics the data-base listing shows count the
// program's own lookups; this bookkeeping must not show there.
static void **quiet_slot(struct hash_table *t, const struct variable *v)
{
  unsigned long lookups = t->ht_lookups;
  unsigned long collisions = t->ht_collisions;
  void **slot = hash_find_slot(t, v);
  t->ht_lookups = lookups;
  t->ht_collisions = collisions;
  return slot;
}

static void global_record_changed(struct variable *v)
{
  ++variable_generation;
  if (may_be_exported(v))
    export_candidates.push_back(v);
}

static void global_record_removed(struct variable *v)
{
  ++variable_generation;
  std::erase(export_candidates, v);
}

// A change to v, which may or may not belong to the global set.
static void record_changed(struct variable *v)
{
  ++variable_generation;
  if (may_be_exported(v) && *quiet_slot(&global_variable_set.table, v) == v)
    export_candidates.push_back(v);
}

void set_variable_export(struct variable *v, enum variable_export e)
{
  v->export_ = e;
  record_changed(v);
}

void set_global_variable_export(struct variable *v, enum variable_export e)
{
  v->export_ = e;
  global_record_changed(v);
}

void set_variable_private(struct variable *v)
{
  v->private_var = 1;
  record_changed(v);
}

void set_variable_special(struct variable *v)
{
  v->special = 1;
  record_changed(v);
}

void set_target_variable_modifiers(struct variable *v, int private_v,
                                   enum variable_export e)
{
  v->per_target = 1;
  v->private_var = private_v ? 1 : 0;
  if (e != v_default)
    v->export_ = e;
  record_changed(v);
}

void take_command_line_value(struct variable *v, const struct variable *from)
{
  replace_value(v, xstrdup(from->value));
  v->origin = from->origin;
  v->recursive = from->recursive;
  v->append = 0;
  // A pattern-specific record is applied by its flavour: it now holds the
  // whole command-line value, which must not be appended again.
  v->flavor = from->recursive ? f_recursive : f_simple;
  record_changed(v);
}

void set_variable_value(struct variable_set *set, struct variable *v,
                        const char *value, size_t length)
{
  replace_value(v, xstrndup(value, length));
  if (set == &global_variable_set)
    global_record_changed(v);
}

// ---------------------------------------------------------------------------
// Sets.

// The slot of name in *setp (the global set when null) for a definition or
// removal with *origin.  Under -e an environment origin, new or already
// stored, counts as the environment overriding the makefiles.
static void **slot_for_change(struct variable_set **setp, const char *name,
                              size_t length, enum variable_origin *origin)
{
  if (*setp == nullptr)
    *setp = &global_variable_set;
  struct variable key = variable_key(name, length);
  void **slot = hash_find_slot(&(*setp)->table, &key);
  if (env_overrides && *origin == o_env)
    *origin = o_env_override;
  struct variable *v = (struct variable *)*slot;
  // The stored variable is raised before the callers compare origins, so a makefile definition is
  // measured against the stronger rank.
  if (!hash_vacant(v) && env_overrides && v->origin == o_env)
    v->origin = o_env_override;
  return slot;
}

struct variable *define_variable_in_set(const char *name, size_t length,
                                        const char *value,
                                        enum variable_origin origin,
                                        int recursive,
                                        struct variable_set *set,
                                        const struct floc *flocp)
{
  void **slot = slot_for_change(&set, name, length, &origin);
  struct variable *v = (struct variable *)*slot;
  if (!hash_vacant(v)) {
    if (origin >= v->origin) {
      replace_value(v, xstrdup(value));
      if (flocp)
        v->fileinfo = *flocp;
      else
        v->fileinfo.filenm = nullptr;
      v->origin = origin;
      v->recursive = recursive ? 1 : 0;
    }
    // Even a definition that loses may have promoted the origin (-e).
    if (set == &global_variable_set)
      global_record_changed(v);
    return v;
  }

  size_t vlen = strlen(value);
  // Only the record needs clearing: the name and value fill the rest.
  size_t bytes = sizeof(struct variable) + length + 1 + vlen + 1;
  struct variable *carved =
      set == &global_variable_set ? global_record_space(bytes) : nullptr;
  v = carved != nullptr ? carved : (struct variable *)xmalloc(bytes);
  *v = {};
  v->in_block = carved != nullptr;
  v->name = (char *)(v + 1);
  memcpy(v->name, name, length);
  v->name[length] = '\0';
  v->length = (unsigned int)length;
  hash_insert_at(&set->table, v, slot);
  if (set == &global_variable_set)
    ++variable_changenum;
  v->value = first_value_of(v);
  memcpy(v->value, value, vlen + 1);
  if (flocp)
    v->fileinfo = *flocp;
  v->origin = origin;
  v->recursive = recursive ? 1 : 0;
  v->export_ = v_default;
  v->exportable = is_exportable_name(name, length) ? 1 : 0;
  if (set == &global_variable_set)
    global_record_changed(v);
  return v;
}

// Looks in this one set only: outer scopes, private marks and special variables play no part,
// unlike in lookup_variable.
struct variable *lookup_variable_in_set(const char *name, size_t length,
                                        const struct variable_set *set)
{
  struct variable key = variable_key(name, length);
  return (struct variable *)hash_find_item(
      (struct hash_table *)&set->table, &key);
}

// Returns the innermost visible definition, or null. Special variables pass through
// lookup_special_var, which may refresh their value first.
struct variable *lookup_variable(const char *name, size_t length)
{
  struct variable key = variable_key(name, length);
  int is_parent = 0;
  for (const struct variable_set_list *l = current_variable_set_list;
       l != nullptr; l = l->next) {
    struct variable *v = (struct variable *)hash_find_item(
        (struct hash_table *)&l->set->table, &key);
    if (v && (!is_parent || !v->private_var))
      return v->special ? lookup_special_var(v) : v;
    // Once a parent link has been crossed, everything further out counts as inherited. A private
    // global is thus hidden from a target, whose link to the global level is marked, but visible
    // to code running at the global level itself.
    is_parent |= l->next_is_parent;
  }
  return nullptr;
}

struct variable *lookup_variable_for_file(const char *name, size_t length,
                                          struct file *file)
{
  if (file == nullptr || file->variables == nullptr)
    return lookup_variable(name, length);
  // lookup_variable reads the chain from the global pointer, so the file's chain is installed for
  // the call and must be put back afterwards. Without a file or a chain of its own, the current
  // scope is searched.
  struct variable_set_list *saved = current_variable_set_list;
  current_variable_set_list = file->variables;
  struct variable *v = lookup_variable(name, length);
  current_variable_set_list = saved;
  return v;
}

void undefine_variable_in_set(const char *name, size_t length,
                              enum variable_origin origin,
                              struct variable_set *set)
{
  void **slot = slot_for_change(&set, name, length, &origin);
  struct variable *v = (struct variable *)*slot;
  if (hash_vacant(v) || origin < v->origin)
    return;

  hash_delete_at(&set->table, slot);
  if (set == &global_variable_set)
    global_record_removed(v);
  // A variable whose value is being expanded right now (an eval inside its
  // own value undefines it) is still referenced by the expansion: leave the
  // record alive rather than pull it from under the caller.
  if (!v->expanding)
    free_variable(v);
  if (set == &global_variable_set)
    ++variable_changenum;
}

// ---------------------------------------------------------------------------
// Function scopes.

struct variable_set_list *create_new_variable_set()
{
  struct variable_set *set =
      (struct variable_set *)xmalloc(sizeof(struct variable_set));
  init_variable_table(&set->table, 13);
  struct variable_set_list *l =
      (struct variable_set_list *)xmalloc(sizeof(struct variable_set_list));
  l->set = set;
  // The new set is linked in front of the current chain but does not become current; that is left
  // to the caller.
  l->next = current_variable_set_list;
  l->next_is_parent = 0;
  return l;
}

// Frees the link, its set and the variables in it, but not the links further out. The list must no
// longer be current or part of another chain.
void free_variable_set(struct variable_set_list *list)
{
  hash_map(&list->set->table, free_variable_item);
  hash_free(&list->set->table, 0);
  free(list->set);
  free(list);
}

struct variable_set_list *push_new_variable_scope()
{
  current_variable_set_list = create_new_variable_set();
  if (current_variable_set_list->next == &global_setlist) {
    // Pushed at the global level: the new scope must sit in front of the
    // global variables for every chain that ends in global_setlist, so swap
    // the new link's contents with global_setlist's.
    struct variable_set *set = current_variable_set_list->set;
    current_variable_set_list->set = global_setlist.set;
    global_setlist.set = set;
    // The new link still points at global_setlist. It has to take over the old next before
    // global_setlist is pointed at it, otherwise the chain would loop.
    current_variable_set_list->next = global_setlist.next;
    global_setlist.next = current_variable_set_list;
    current_variable_set_list = &global_setlist;
  }
  return current_variable_set_list;
}

// Undoes push_new_variable_scope and frees the variables of the scope. Calls must be paired with
// pushes: at the global level the code relies on global_setlist.next being set.
void pop_variable_scope()
{
  struct variable_set_list *setlist;
  struct variable_set *set;

  if (current_variable_set_list != &global_setlist) {
    setlist = current_variable_set_list;
    set = setlist->set;
    current_variable_set_list = setlist->next;
  } else {
    // global_setlist itself is static and must stay the end that other chains point to. The next
    // link's contents are therefore moved back into it, and that link is freed in its place.
    setlist = global_setlist.next;
    set = global_setlist.set;
    global_setlist.set = setlist->set;
    global_setlist.next = setlist->next;
    global_setlist.next_is_parent = setlist->next_is_parent;
  }

  free(setlist);
  hash_map(&set->table, free_variable_item);
  hash_free(&set->table, 0);
  free(set);
}

// ---------------------------------------------------------------------------
// Per-file chains and pattern-specific variables.

// Define one pattern-specific variable into the current (pattern) set.
static void apply_pattern_var(const struct pattern_var *p)
{
  const struct variable *pv = &p->variable;
  struct variable *v;
  if (pv->flavor == f_simple) {
    v = define_variable_in_set(pv->name, strlen(pv->name), pv->value,
                               pv->origin, 0, current_variable_set_list->set,
                               &pv->fileinfo);
    v->flavor = f_simple;
  } else {
    v = do_variable_definition(&pv->fileinfo, pv->name, pv->value, pv->origin,
                               pv->flavor, 1);
  }
  v->per_target = pv->per_target;
  v->private_var = pv->private_var;
  set_variable_export(v, pv->export_);
}

void initialize_file_variables(struct file *file, int reading)
{
  struct variable_set_list *l = file->variables;
  if (l == nullptr) {
    l = (struct variable_set_list *)xmalloc(sizeof(struct variable_set_list));
    l->set = (struct variable_set *)xmalloc(sizeof(struct variable_set));
    init_variable_table(&l->set->table, 23);
    file->variables = l;
  }

  if (file->double_colon && file->double_colon != file) {
    initialize_file_variables(file->double_colon, reading);
    l->next = file->double_colon->variables;
    l->next_is_parent = 0;
    return;
  }

  if (file->parent == nullptr) {
    l->next = &global_setlist;
  } else {
    initialize_file_variables(file->parent, reading);
    l->next = file->parent->variables;
  }
  l->next_is_parent = 1;

  if (!reading && !file->pat_searched) {
    size_t len = strlen(file->name);
    struct pattern_var *p = lookup_pattern_var(nullptr, file->name, len);
    if (p != nullptr) {
      struct variable_set_list *saved = current_variable_set_list;
      set_file_pat_variables(file, create_new_variable_set());
      current_variable_set_list = file_pat_variables(file);
      do
        apply_pattern_var(p);
      while ((p = lookup_pattern_var(p, file->name, len)) != nullptr);
      current_variable_set_list = saved;
    }
    file->pat_searched = 1;
  }

  if (struct variable_set_list *pv = file_pat_variables(file)) {
    pv->next = l->next;
    pv->next_is_parent = l->next_is_parent;
    l->next = pv;
    l->next_is_parent = 0;
  }
}

// Adds an empty record for target, where suffix points at its '%'. Only the pointers are stored,
// so the text must outlive the record. The list stays sorted by pattern length, with equal lengths
// in order of creation.
struct pattern_var *create_pattern_var(const char *target, const char *suffix)
{
  size_t len = strlen(target);
  struct pattern_var *p =
      (struct pattern_var *)xcalloc(sizeof(struct pattern_var));

  if (pattern_vars == nullptr) {
    pattern_vars = p;
  } else if (len < 256 && last_pattern_vars[len] != nullptr) {
    // The newest entry of this length marks the end of its group, so inserting after it needs no
    // walk.
    p->next = last_pattern_vars[len]->next;
    last_pattern_vars[len]->next = p;
  } else {
    // The first pattern of a length, or one of 256 bytes or more, is placed by walking past every
    // entry that is not longer.
    struct pattern_var **v = &pattern_vars;
    while (*v != nullptr && (*v)->len <= len)
      v = &(*v)->next;
    p->next = *v;
    *v = p;
  }

  p->target = target;
  p->len = len;
  p->suffix = suffix + 1;
  if (len < 256)
    last_pattern_vars[len] = p;
  return p;
}

struct variable *define_pattern_variable(const char *target, const char *percent,
                                         const char *text,
                                         enum variable_origin origin,
                                         const struct floc *flocp)
{
  struct pattern_var *p = create_pattern_var(target, percent);
  p->variable.fileinfo = *flocp;
  struct variable *v = assign_variable_definition(&p->variable, text);
  if (v == nullptr)
    return nullptr;
  v->length = (unsigned int)strlen(v->name);
  v->origin = origin;
  if (v->flavor == f_simple)
    v->value = allocated_variable_expand(v->value);
  else
    v->value = xstrdup(v->value);
  // The record is only ever listed (applying it goes by its flavour), so
  // let the listing show the operator it was written with.
  v->recursive = v->flavor == f_recursive || v->flavor == f_conditional ||
                 v->flavor == f_append;
  v->append = v->flavor == f_append;
  return v;
}

// Returns the first match after start, or from the head of the list when start is null, so passing
// the previous result back steps through all matches. Returns null at the end.
struct pattern_var *lookup_pattern_var(struct pattern_var *start,
                                       const char *target, size_t targlen)
{
  for (struct pattern_var *p = start ? start->next : pattern_vars; p;
       p = p->next) {
    // The pattern length includes the '%', so a target at least as long as the pattern means a
    // stem of one or more characters.
    if (p->len > targlen)
      continue;
    size_t prefixlen = (size_t)(p->suffix - p->target - 1);
    if (memcmp(p->target, target, prefixlen) != 0)
      continue;
    // The stem is targlen - p->len + 1 bytes long. For "%.o" and "foo.o" that is 5 - 3 + 1 = 3
    // with an empty prefix, so rest points at ".o" and is compared with the pattern's suffix.
    const char *rest = target + prefixlen + (targlen - p->len + 1);
    if (*p->suffix != *rest || (*rest != '\0' && strcmp(p->suffix + 1, rest + 1) != 0))
      continue;
    return p;
  }
  return nullptr;
}

// Move every variable of from that to lacks into to; the rest are freed.
static void merge_variable_sets(struct variable_set *to,
                                struct variable_set *from)
{
  struct hash_table *ft = &from->table;
  for (unsigned long i = 0; i < ft->ht_size; ++i) {
    struct variable *v = (struct variable *)ft->ht_vec[i];
    if (hash_vacant(v))
      continue;
    void **slot = hash_find_slot(&to->table, v);
    if (hash_vacant(*slot)) {
      hash_insert_at(&to->table, v, slot);
      if (to == &global_variable_set) {
        ++variable_changenum;
        global_record_changed(v);
      }
    } else {
      free_variable(v);
    }
  }
  // The source set stays allocated (a merged-away record may still point
  // at it) but holds nothing any more.
  hash_delete_items(ft);
}

// Folds the chain setlist1 into *setlist0 link by link, and definitions already in *setlist0 win.
// Except for a null *setlist0, both chains must end in global_setlist, since the loop stops only
// there.
void merge_variable_set_lists(struct variable_set_list **setlist0,
                              struct variable_set_list *setlist1)
{
  struct variable_set_list *to = *setlist0;
  struct variable_set_list *last0 = nullptr;

  if (setlist1 == nullptr || setlist1 == &global_setlist)
    return;

  if (to != nullptr) {
    // If setlist1 is already part of the chain there is nothing to add, and merging would fold a
    // set into itself.
    for (struct variable_set_list *l = to; l && l != &global_setlist; l = l->next)
      if (l == setlist1)
        return;
    while (setlist1 != &global_setlist && to != &global_setlist) {
      struct variable_set_list *from = setlist1;
      setlist1 = setlist1->next;
      merge_variable_sets(to->set, from->set);
      last0 = to;
      to = to->next;
    }
  }

  // When setlist1 is the longer chain, its remaining links are attached whole. With A, B, global
  // and C, D, E, global, C goes into A, D into B, and B is then followed by E.
  if (setlist1 != &global_setlist) {
    if (last0 == nullptr)
      *setlist0 = setlist1;
    else
      last0->next = setlist1;
  }
}

// ---------------------------------------------------------------------------
// Data-base listing.

static const char *origin_word(enum variable_origin origin)
{
  switch (origin) {
  case o_default:
    return _("default");
  case o_env:
    return _("environment");
  case o_file:
    return _("makefile");
  case o_env_override:
    return _("environment under -e");
  case o_command:
    return _("command line");
  case o_override:
    return _("'override' directive");
  case o_automatic:
    return _("automatic");
  case o_invalid:
    break;
  }
  abort();
}

void print_variable(const void *item, void *arg)
{
  const struct variable *v = (const struct variable *)item;
  const char *prefix = (const char *)arg;

  fputs("# ", stdout);
  fputs(origin_word(v->origin), stdout);
  if (v->private_var)
    fputs(" private", stdout);
  if (v->fileinfo.filenm)
    printf(_(" (from '%s', line %lu)"), v->fileinfo.filenm,
           v->fileinfo.lineno + v->fileinfo.offset);
  putchar('\n');
  fputs(prefix, stdout);

  // A recursive value with line breaks cannot be written on one line, so it is listed as a define
  // block. A simple value is not, because define would make it recursive.
  if (v->recursive && strchr(v->value, '\n') != nullptr) {
    printf("define %s\n%s\nendef\n", v->name, v->value);
    return;
  }

  printf("%s %s= ", v->name, v->recursive ? (v->append ? "+" : "") : ":");
  const char *p = v->value;
  while (is_space(*p))
    ++p;
  // A value of white space alone would be lost if the listing were read back, as blanks after the
  // operator are skipped. An empty subst call in front keeps them.
  if (p != v->value && *p == '\0') {
    printf("$(subst ,,%s)", v->value);
  } else if (v->recursive) {
    fputs(v->value, stdout);
  } else {
    // A simple value is already expanded, so each '$' is doubled: a$b is listed as a$$b and reads
    // back as a$b.
    for (p = v->value; *p != '\0'; ++p) {
      if (*p == '$')
        putchar('$');
      putchar(*p);
    }
  }
  putchar('\n');
}

void print_auto_variable(const void *item, void *arg)
{
  if (((const struct variable *)item)->origin == o_automatic)
    print_variable(item, arg);
}

void print_noauto_variable(const void *item, void *arg)
{
  if (((const struct variable *)item)->origin != o_automatic)
    print_variable(item, arg);
}

void print_variable_set(struct variable_set *set, const char *prefix,
                        int pauto)
{
  // With pauto set only automatic variables are listed. The statistics below still cover the whole
  // set.
  hash_map_arg(&set->table, pauto ? print_auto_variable : print_variable,
               (void *)prefix);
  fputs(_("# variable set hash-table stats:\n"), stdout);
  fputs("# ", stdout);
  hash_print_stats(&set->table, stdout);
  putchar('\n');
}

void print_variable_data_base()
{
  puts(_("\n# Variables\n"));
  print_variable_set(&global_variable_set, "", 0);

  puts(_("\n# Pattern-specific Variable Values"));
  unsigned int rules = 0;
  for (struct pattern_var *p = pattern_vars; p != nullptr; p = p->next) {
    ++rules;
    printf("\n%s :\n", p->target);
    print_variable(&p->variable, (void *)"# ");
  }
  if (rules == 0)
    puts(_("\n# No pattern-specific variable values."));
  else
    printf(_("\n# %u pattern-specific variable values"), rules);
}

void print_file_variables(const struct file *file)
{
  // Prints the automatic variables; print_target_variables covers the others of the same set.
  if (file->variables != nullptr)
    print_variable_set(file->variables->set, "# ", 1);
}

void print_target_variables(const struct file *file)
{
  if (file->variables == nullptr)
    return;
  size_t l = strlen(file->name);
  // Three extra bytes hold the colon, the blank and the terminator, so each variable is listed in
  // the form of a target-specific definition.
  char *prefix = (char *)xmalloc(l + 3);
  memcpy(prefix, file->name, l);
  memcpy(prefix + l, ": ", 3);
  hash_map_arg(&file->variables->set->table, print_noauto_variable, prefix);
  free(prefix);
}

// ---------------------------------------------------------------------------
// Definitions.

char *parse_variable_definition(const char *line, struct variable *v)
{
  // Finds the operator and fills in v, or returns null if the line is no definition. Nothing is
  // copied: name and value point into line, and the name is not terminated, so v->length has to be
  // used. v may be used only after a non-null result.
  const char *p = line;
  while (is_space(*p))
    ++p;
  const char *start = p;
  const char *end = nullptr;
  const char *op;
  enum variable_flavor flavor;

  while (true) {
    op = p;
    int c = (unsigned char)*p++;

    if (stop_set(c, stop_nul | stop_comment))
      return nullptr;

    if (is_blank(c)) {
      if (end != nullptr)
        return nullptr;
      // The name ends at the first blank. From here on only an operator may follow.
      end = op;
      while (is_space(*p))
        ++p;
      continue;
    }

    if (c == '=') {
      flavor = f_recursive;
      break;
    }

    // ":=" and "::=" are simple and ":::=" expands at once but stays recursive. Another colon
    // means the line is a rule, not a definition.
    if (c == ':') {
      if (p[0] == '=') {
        p += 1;
        flavor = f_simple;
        break;
      }
      if (p[0] == ':' && p[1] == '=') {
        p += 2;
        flavor = f_simple;
        break;
      }
      if (p[0] == ':' && p[1] == ':' && p[2] == '=') {
        p += 3;
        flavor = f_expand;
        break;
      }
      return nullptr;
    }

    // These characters are operators only directly before '='; in a+b=c the '+' belongs to the
    // name.
    if (*p == '=' && (c == '+' || c == '?' || c == '!')) {
      flavor = c == '+' ? f_append : c == '?' ? f_conditional : f_shell;
      ++p;
      break;
    }

    // A second word before the operator, as in "foo bar = x", rules out a definition.
    if (end != nullptr)
      return nullptr;

    // A reference within the name is skipped whole, so that an operator inside it is not taken for
    // the real one: in $(a:b=c) = x the last '=' counts. Brackets of the opening kind are counted
    // to handle nesting. An unclosed reference runs to the end of the line, where the next round
    // returns null.
    if (c == '$') {
      int open = (unsigned char)*p++;
      int close;
      if (open == '(')
        close = ')';
      else if (open == '{')
        close = '}';
      else if (open == '\0')
        return nullptr;
      else
        continue;
      for (int count = 1; *p != '\0'; ++p) {
        if (*p == open) {
          ++count;
        } else if (*p == close && --count == 0) {
          ++p;
          break;
        }
      }
    }
  }

  v->name = (char *)start;
  // For "foo := x" the name ends at the blank, for "foo:=x" at the operator; both give length 3.
  v->length = (unsigned int)((end ? end : op) - start);
  v->flavor = flavor;
  v->value = next_token(p);
  return (char *)p;
}

// Parses line into v and expands the name. On success the caller owns v->name, while v->value
// still points into line. On null no name has been allocated.
struct variable *assign_variable_definition(struct variable *v,
                                            const char *line)
{
  if (parse_variable_definition(line, v) == nullptr)
    return nullptr;
  // The expansion needs a terminated string, which the parsed name is not.
  char *name = xstrndup(v->name, v->length);
  v->name = allocated_variable_expand(name);
  free(name);
  if (v->name[0] == '\0')
    fatal(&v->fileinfo, 0, _("empty variable name"));
  return v;
}

struct variable *try_variable_definition(const struct floc *flocp,
                                         const char *line,
                                         enum variable_origin origin,
                                         int target_var)
{
  struct variable v;
  memset(&v, 0, sizeof v);
  if (flocp)
    v.fileinfo = *flocp;
  else
    v.fileinfo.filenm = nullptr;

  if (assign_variable_definition(&v, line) == nullptr)
    return nullptr;
  struct variable *vp = do_variable_definition(flocp, v.name, v.value, origin,
                                               v.flavor, target_var);
  // The store keeps its own copy of the name, so this one can go.
  free(v.name);
  return vp;
}

// A copy of text with every '$' written twice.
static char *double_dollars(const char *text)
{
  size_t n = 0;
  for (const char *p = text; *p; ++p)
    n += *p == '$' ? 2 : 1;
  // Both loops count the same way: "a$b" needs 4 bytes and the terminator.
  char *copy = (char *)xmalloc(n + 1);
  char *o = copy;
  for (const char *p = text; *p; ++p) {
    if (*p == '$')
      *o++ = '$';
    *o++ = *p;
  }
  *o = '\0';
  return copy;
}

// What an assignment stores: the value (owned when computed), its flavour
// and marks; or, when nothing is to change, the record that stays.
struct new_definition {
  const char *value;
  char *owned;
  enum variable_flavor flavor;
  int append, conditional;
  struct variable *unchanged;
};

// The operators that expand the right-hand side at once: ':=' and '::='
// keep the result (the latter with every '$' doubled), '!=' runs it.
static void expand_now(struct new_definition *d)
{
  char *expanded = allocated_variable_expand(d->value);
  switch (d->flavor) {
  case f_simple:
    d->owned = expanded;
    break;
  case f_expand:
    d->owned = double_dollars(expanded);
    free(expanded);
    break;
  default: // f_shell
    d->owned = shell_result(expanded);
    free(expanded);
    if (d->owned == nullptr)
      d->owned = xstrdup("");
    d->flavor = f_recursive;
    break;
  }
  d->value = d->owned;
}

// old's value, a space and tail.  The value of MAKEFLAGS gets tail before
// its " -- " part.
static char *joined_value(const struct variable *old, const char *tail)
{
  size_t oldlen = strlen(old->value);
  if (name_is(old, "MAKEFLAGS", 9)) {
    const char *sep = strstr(old->value, " -- ");
    if (sep)
      oldlen = (size_t)(sep - old->value);
  }
  if (oldlen == 0)
    return xstrdup(tail);
  size_t taillen = strlen(tail);
  char *joined = (char *)xmalloc(oldlen + 1 + taillen + 1);
  memcpy(joined, old->value, oldlen);
  joined[oldlen] = ' ';
  memcpy(joined + oldlen + 1, tail, taillen + 1);
  return joined;
}

// '+=': a target-specific definition appends to its own set's value (and is
// marked to take the outer value too, unless it already has a value of its
// own); a global one to the value in force.  The tail is expanded first
// when the old value is a simple one.
static void plan_append(struct new_definition *d, const char *varname,
                        size_t namelen, int target_var)
{
  struct variable *old;
  if (target_var) {
    d->append = 1;
    old = lookup_variable_in_set(varname, namelen, current_variable_set_list->set);
    if (old && !old->append)
      d->append = 0;
  } else {
    old = lookup_variable(varname, namelen);
  }

  if (old == nullptr) {
    d->flavor = f_recursive;
    return;
  }

  const char *tail = d->value;
  char *owned_tail = nullptr;
  if (old->recursive)
    d->flavor = f_recursive;
  else if (d->flavor == f_append)
    tail = owned_tail = allocated_variable_expand(d->value);

  if (*tail == '\0')
    d->unchanged = old;
  else
    d->value = d->owned = joined_value(old, tail);
  free(owned_tail);
}

struct variable *do_variable_definition(const struct floc *flocp,
                                        const char *varname,
                                        const char *value,
                                        enum variable_origin origin,
                                        enum variable_flavor flavor,
                                        int target_var)
{
  size_t namelen = strlen(varname);
  struct new_definition d = {value, nullptr, flavor, 0, 0, nullptr};

  switch (flavor) {
  case f_simple:
  case f_expand:
  case f_shell:
    expand_now(&d);
    break;
  case f_conditional:
    d.unchanged = lookup_variable(varname, namelen);
    d.conditional = 1;
    d.flavor = f_recursive;
    break;
  case f_recursive:
    break;
  case f_append:
  case f_append_value:
    plan_append(&d, varname, namelen, target_var);
    break;
  case f_bogus:
  default:
    abort();
  }

  struct variable *v = d.unchanged;
  if (v == nullptr) {
    v = define_variable_in_set(varname, namelen, d.value, origin,
                               d.flavor == f_recursive || d.flavor == f_expand,
                               target_var ? current_variable_set_list->set : nullptr,
                               flocp);
    v->append = d.append ? 1 : 0;
    v->conditional = d.conditional ? 1 : 0;
  }
  free(d.owned);
  return v->special ? set_special_var(v, origin) : v;
}

// ---------------------------------------------------------------------------
// Special variables.

void define_automatic_variables()
{
  char buf[INTSTR_LENGTH + 1];
  snprintf(buf, sizeof buf, "%u", makelevel);
  define_variable_cname("MAKELEVEL", buf, o_env, 0);
  define_variable_cname("MAKE_VERSION", MAKE_VERSION, o_default, 0);
  define_variable_cname("MAKE_HOST", MAKE_HOST, o_default, 0);

  // Recipes never run with the environment's SHELL; that value is only
  // passed on to children (see target_environment).
  struct variable *v = define_variable_cname("SHELL", default_shell, o_default, 0);
  if (*v->value == '\0' || v->origin == o_env || v->origin == o_env_override) {
    replace_value(v, xstrdup(default_shell));
    v->origin = o_file;
    global_record_changed(v);
  }

  v = define_variable_cname("MAKEFILES", "", o_default, 0);
  set_variable_export(v, v_ifset);

  static const char *const dir_file_forms[][2] = {
      {"@D", "$(patsubst %/,%,$(dir $@))"}, {"%D", "$(patsubst %/,%,$(dir $%))"},
      {"*D", "$(patsubst %/,%,$(dir $*))"}, {"<D", "$(patsubst %/,%,$(dir $<))"},
      {"?D", "$(patsubst %/,%,$(dir $?))"}, {"^D", "$(patsubst %/,%,$(dir $^))"},
      {"+D", "$(patsubst %/,%,$(dir $+))"}, {"@F", "$(notdir $@)"},
      {"%F", "$(notdir $%)"},               {"*F", "$(notdir $*)"},
      {"<F", "$(notdir $<)"},               {"?F", "$(notdir $?)"},
      {"^F", "$(notdir $^)"},               {"+F", "$(notdir $+)"},
  };
  for (const auto &form : dir_file_forms)
    define_variable(form[0], 2, form[1], o_automatic, 1);
}

// Rebuild the value of .VARIABLES: every global name, one space apart.
static void rebuild_variables_list(struct variable *var)
{
  size_t max = (strlen(var->value) / 500) * 500 + 500;
  char *buf = (char *)xmalloc(max);
  replace_value(var, buf);
  char *p = buf;
  struct hash_table *t = &global_variable_set.table;
  for (unsigned long i = 0; i < t->ht_size; ++i) {
    const struct variable *v = (const struct variable *)t->ht_vec[i];
    if (hash_vacant(v))
      continue;
    size_t l = v->length;
    if ((size_t)(p - buf) + l + 1 > max) {
      size_t off = (size_t)(p - buf);
      max += ((l + 1) / 500) * 500 + 500;
      buf = (char *)xrealloc(buf, max);
      p = buf + off;
    }
    memcpy(p, v->name, l);
    p += l;
    *p++ = ' ';
  }
  if (p > buf)
    p[-1] = '\0';
  else
    *p = '\0';
  var->value = buf;
  global_record_changed(var);
}

struct variable *lookup_special_var(struct variable *var)
{
  static unsigned long long last_changenum = 0;
  // The list holds names only, so a changed value does not make it stale. last_changenum moves on
  // only when the list is rebuilt, not when another special variable is looked up.
  if (variable_changenum == last_changenum)
    return var;
  if (strcmp(var->name, ".VARIABLES") == 0) {
    rebuild_variables_list(var);
    last_changenum = variable_changenum;
  }
  return var;
}

// Applies the side effect of an assignment. An empty .RECIPEPREFIX brings back the tab; of a
// longer value only the first byte counts.
struct variable *set_special_var(struct variable *var,
                                 enum variable_origin origin)
{
  if (strcmp(var->name, "MAKEFLAGS") == 0)
    reset_makeflags(origin);
  else if (strcmp(var->name, ".RECIPEPREFIX") == 0)
    cmd_prefix = var->value[0] == '\0' ? '\t' : var->value[0];
  return var;
}

// An explicit export or unexport decides alone, whatever the name or origin.
int should_export(const struct variable *v)
{
  switch (v->export_) {
  case v_export:
    return 1;
  case v_noexport:
    return 0;
  case v_ifset:
    return v->origin != o_default;
  case v_default:
    if (v->origin == o_default || v->origin == o_automatic)
      return 0;
    if (!v->exportable)
      return 0;
    if (export_all_variables)
      return 1;
    // Without a general export, only variables from the environment or the command line are passed
    // on: CFLAGS given as an argument is, CFLAGS set just in a makefile is not.
    return v->origin == o_env || v->origin == o_env_override ||
           v->origin == o_command;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The environment of a child.

// Whether the child gets v's value expanded.
static bool expanded_for_child(const struct variable *v)
{
  return v->recursive && ((v->origin != o_env && v->origin != o_env_override) ||
                          name_is(v, "MAKEFLAGS", 9));
}

// Whether v's entry comes out the same for every file and without side
// effects: nothing to expand, or a value without references.
static bool plain_for_child(const struct variable *v)
{
  return !expanded_for_child(v) || (!v->append && strchr(v->value, '$') == nullptr);
}

// An environment is one allocation: a count of its holders, the NAME=value
// pointers and the text they point into.  Jobs with the same environment
// share one.
struct env_block {
  size_t holders;
  char *vec[1];
};

static struct env_block *block_of(char **env)
{
  return (struct env_block *)((char *)env - offsetof(struct env_block, vec));
}

static char **share_environment(char **env)
{
  ++block_of(env)->holders;
  return env;
}

void release_environment(char **env)
{
  if (env != nullptr && --block_of(env)->holders == 0)
    free(block_of(env));
}

// The entries of an environment being built: their text one after another,
// each ending in a NUL, and where each starts.
struct env_text {
  std::string text;
  std::vector<size_t> starts;
};

static void add_entry(struct env_text *e, const char *name, size_t namelen,
                      const char *value)
{
  e->starts.push_back(e->text.size());
  e->text.append(name, namelen);
  e->text.push_back('=');
  e->text.append(value, strlen(value) + 1);
}

static char **env_block_from(const struct env_text *e)
{
  size_t n = e->starts.size();
  size_t head = offsetof(struct env_block, vec) + (n + 1) * sizeof(char *);
  char *mem = (char *)xmalloc(head + e->text.size());
  struct env_block *b = (struct env_block *)mem;
  b->holders = 1;
  char *text = mem + head;
  memcpy(text, e->text.data(), e->text.size());
  for (size_t i = 0; i < n; ++i)
    b->vec[i] = text + e->starts[i];
  b->vec[n] = nullptr;
  return b->vec;
}

// Append the invalidation text to value, before the first " -- " if any.
static char *insert_invalid_auth(const char *value, const char *invalid)
{
  // The added text has to stay among the options: "j -- A=1" with " I" becomes "j I -- A=1".
  // Without a separator it goes at the end.
  const char *sep = strstr(value, " -- ");
  size_t head = sep ? (size_t)(sep - value) : strlen(value);
  size_t ilen = strlen(invalid);
  size_t vlen = strlen(value);
  char *r = (char *)xmalloc(vlen + ilen + 1);
  memcpy(r, value, head);
  memcpy(r + head, invalid, ilen);
  memcpy(r + head + ilen, value + head, vlen - head + 1);
  return r;
}

// The global records an environment can take anything from, in slot order:
// those exported now or by an explicit setting (variables that stay out of
// children are never looked at, however many there are).  Only meaningful
// while not every variable is exported.
static const std::vector<struct variable *> &global_export_candidates()
{
  std::vector<struct variable *> &c = export_candidates;
  if (c.empty())
    return c;
  struct hash_table *t = &global_variable_set.table;
  std::vector<std::pair<unsigned long, struct variable *>> order;
  order.reserve(c.size());
  for (struct variable *v : c)
    if (may_be_exported(v))
      order.emplace_back((unsigned long)(quiet_slot(t, v) - t->ht_vec), v);
  std::sort(order.begin(), order.end());
  order.erase(std::unique(order.begin(), order.end()), order.end());
  c.clear();
  for (const auto &o : order)
    c.push_back(o.second);
  return c;
}

// What building an environment found out about whether it can be handed out
// again.
struct env_facts {
  bool reusable;
};

// Put v, met in a set of the chain, into table: an inner definition hides an
// outer one, and an outer export or unexport of a name applies to an inner
// definition without one.  A global record only goes in when exported.
static void collect_variable(struct hash_table *table, struct variable *v,
                             bool global, struct env_facts *facts)
{
  void **slot = hash_find_slot(table, v);
  if (hash_vacant(*slot)) {
    if (!global || should_export(v))
      hash_insert_at(table, v, slot);
    return;
  }
  // The same name further out: the result hangs on both records, more than
  // a remembered environment can vouch for.
  facts->reusable = false;
  struct variable *collected = (struct variable *)*slot;
  if (collected->export_ == v_default)
    collected->export_ = v->export_;
}

static void collect_chain(struct hash_table *table, struct variable_set_list *chain,
                          struct env_facts *facts)
{
  for (struct variable_set_list *s = chain; s != nullptr; s = s->next) {
    bool global = s->set == &global_variable_set;
    bool skip_private = s != chain;
    if (global && !export_all_variables) {
      for (struct variable *v : global_export_candidates())
        if (!(skip_private && v->private_var))
          collect_variable(table, v, true, facts);
      continue;
    }
    struct hash_table *t = &s->set->table;
    for (unsigned long i = 0; i < t->ht_size; ++i) {
      struct variable *v = (struct variable *)t->ht_vec[i];
      if (hash_vacant(v) || (skip_private && v->private_var))
        continue;
      if (!global && should_export(v))
        facts->reusable = false;
      collect_variable(table, v, global, facts);
    }
  }
}

// The state of the jobserver, SHELL and MAKELEVEL entries while building.
struct env_specials {
  const char *invalid; // cleared once used
  char levelbuf[INTSTR_LENGTH + 1];
  bool added_shell, found_makelevel, found_makeflags, found_mflags;
};

// The value v's entry gets; *alloc holds what must be freed.
static const char *entry_value(struct variable *v, struct file *file,
                               struct env_specials *sp, char **alloc)
{
  const char *value = v->value;
  *alloc = nullptr;
  const char *child_text =
      name_is(v, "MAKEFLAGS", 9) ? makeflags_for_child(v->value) : nullptr;
  if (child_text != nullptr)
    value = *alloc = allocated_variable_expand_for_file(child_text, file);
  else if (expanded_for_child(v))
    value = *alloc = recursively_expand_for_file(v, file);

  if (!sp->added_shell && name_is(v, "SHELL", 5)) {
    sp->added_shell = true;
  } else if (!sp->found_makelevel && name_is(v, "MAKELEVEL", 9)) {
    sp->found_makelevel = true;
    value = sp->levelbuf;
  } else if (sp->invalid != nullptr) {
    if (!sp->found_makeflags && name_is(v, "MAKEFLAGS", 9)) {
      sp->found_makeflags = true;
      if (strstr(value, " --jobserver-auth=") != nullptr) {
        char *changed = insert_invalid_auth(value, sp->invalid);
        free(*alloc);
        value = *alloc = changed;
        if (sp->found_mflags)
          sp->invalid = nullptr;
      }
    } else if (!sp->found_mflags && name_is(v, "MFLAGS", 6)) {
      sp->found_mflags = true;
      if (strstr(value, " --jobserver-auth=") != nullptr && v->origin == o_env) {
        char *changed = (char *)concat(2, value, sp->invalid);
        char *copy = xstrdup(changed);
        free(*alloc);
        value = *alloc = copy;
        if (sp->found_makeflags)
          sp->invalid = nullptr;
      }
    }
  }
  return value;
}

static char **build_environment(struct variable_set_list *chain, struct file *file,
                                const char *invalid, struct env_facts *facts)
{
  struct hash_table table;
  init_variable_table(&table, 523);
  collect_chain(&table, chain, facts);

  static struct env_text &e = *new struct env_text();
  e.text.clear();
  e.starts.clear();
  struct env_specials sp;
  sp.invalid = invalid;
  snprintf(sp.levelbuf, sizeof sp.levelbuf, "%u", makelevel + 1);
  sp.added_shell = shell_var.value == nullptr;
  sp.found_makelevel = sp.found_makeflags = sp.found_mflags = false;

  for (unsigned long i = 0; i < table.ht_size; ++i) {
    struct variable *v = (struct variable *)table.ht_vec[i];
    if (hash_vacant(v) || !should_export(v))
      continue;
    if (!plain_for_child(v))
      facts->reusable = false;
    char *alloc;
    const char *value = entry_value(v, file, &sp, &alloc);
    add_entry(&e, v->name, v->length, value);
    free(alloc);
  }
  if (!sp.added_shell)
    add_entry(&e, "SHELL", 5, shell_var.value);
  if (!sp.found_makelevel)
    add_entry(&e, "MAKELEVEL", 9, sp.levelbuf);
  hash_free(&table, 0);
  return env_block_from(&e);
}

// ---------------------------------------------------------------------------
// One environment serves job after job: while the global set is as it was
// (its change counter says so), the sets in front of it hold the same names
// and export none of them, and the settings below are the same, a new build
// would give the same array.  The names of those sets are read again for
// every job: a file's own set is filled for each job anew.

static struct {
  char **env; // null: nothing remembered
  unsigned long long generation;
  unsigned int makelevel;
  int export_all;
  bool global_first;
  bool shell_null;
  std::string shell;
  bool invalid_null;
  std::string invalid;
  std::string names;
} &env_memo = *new std::remove_reference_t<decltype(env_memo)>();

static void forget_environment()
{
  release_environment(env_memo.env);
  env_memo.env = nullptr;
}

// The names of the sets of chain in front of the global set, as the
// collection meets them, into names; false if one of them is exported (or
// the global set is not in the chain).
static bool front_names(const struct variable_set_list *chain, std::string *names)
{
  names->clear();
  for (const struct variable_set_list *s = chain; s != nullptr; s = s->next) {
    if (s->set == &global_variable_set)
      return true;
    bool skip_private = s != chain;
    const struct hash_table *t = &s->set->table;
    for (unsigned long i = 0; i < t->ht_size; ++i) {
      const struct variable *v = (const struct variable *)t->ht_vec[i];
      if (hash_vacant(v) || (skip_private && v->private_var))
        continue;
      if (should_export(v))
        return false;
      uint32_t len = v->length;
      names->append((const char *)&len, sizeof len);
      names->append(v->name, v->length);
    }
    // The end of a set, unlike any name length.
    uint32_t end = UINT32_MAX;
    names->append((const char *)&end, sizeof end);
  }
  return false;
}

static inline bool same_text(bool null, const std::string &memo, const char *now)
{
  return now == nullptr ? null : !null && memo == now;
}

static bool memo_matches(const struct variable_set_list *chain, const char *invalid)
{
  static std::string &names = *new std::string();
  return env_memo.env != nullptr && env_memo.generation == variable_generation &&
         env_memo.makelevel == makelevel &&
         env_memo.export_all == export_all_variables &&
         env_memo.global_first == (chain->set == &global_variable_set) &&
         same_text(env_memo.shell_null, env_memo.shell, shell_var.value) &&
         same_text(env_memo.invalid_null, env_memo.invalid, invalid) &&
         front_names(chain, &names) && names == env_memo.names;
}

static void remember_environment(const struct variable_set_list *chain,
                                 const char *invalid, char **env)
{
  forget_environment();
  if (!front_names(chain, &env_memo.names))
    return;
  env_memo.env = share_environment(env);
  env_memo.generation = variable_generation;
  env_memo.makelevel = makelevel;
  env_memo.export_all = export_all_variables;
  env_memo.global_first = chain->set == &global_variable_set;
  env_memo.shell_null = shell_var.value == nullptr;
  env_memo.shell = shell_var.value ? shell_var.value : "";
  env_memo.invalid_null = invalid == nullptr;
  env_memo.invalid = invalid ? invalid : "";
}

char **target_environment(struct file *file, int recursive)
{
  const char *invalid = nullptr;
  if (!recursive && jobserver_enabled())
    invalid = jobserver_get_invalid_auth();

  struct variable_set_list *chain = file ? file->variables : current_variable_set_list;
  if (chain == nullptr)
    chain = &global_setlist;
  if (memo_matches(chain, invalid))
    return share_environment(env_memo.env);

  if (file == nullptr)
    ++env_recursion;
  struct env_facts facts = {true};
  char **env = build_environment(chain, file, invalid, &facts);
  if (file == nullptr)
    --env_recursion;
  if (facts.reusable)
    remember_environment(chain, invalid, env);
  else
    forget_environment();
  return env;
}

void variables_reset()
{
  while (global_setlist.next != nullptr) {
    current_variable_set_list = &global_setlist;
    pop_variable_scope();
  }
  hash_map(&global_variable_set.table, free_variable_item);
  hash_free(&global_variable_set.table, 0);
  init_hash_global_variable_set();
  current_variable_set_list = &global_setlist;
  pattern_vars = nullptr;
  memset(last_pattern_vars, 0, sizeof last_pattern_vars);
  export_all_variables = 0;
  export_candidates.clear();
  forget_environment();
}
