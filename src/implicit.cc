// Implicit-rule search: find the pattern rule that can make a file without
// a recipe, chaining further rules through intermediate files if needed.
#include "makeint.h"
#include "nameseq.h"
#include "filedef.h"
#include "dep.h"
#include "commands.h"
#include "variable.h"
#include "debug.h"
#include "rule.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

// One prerequisite of the rule being tried.
struct patdeps {
  const char *name;     // owned by the entry (interned only if the rule applies)
  const char *pattern;  // target pattern of the rule chosen for an intermediate
  struct file *file;    // temporary record describing that intermediate
  unsigned int ignore_mtime : 1;
  unsigned int ignore_automatic_vars : 1;
  unsigned int is_explicit : 1;
  unsigned int wait_here : 1;
};

// A growable text, always terminated once it has storage.
struct textbuf {
  char *text;
  size_t len;
  size_t cap;
};

static inline void textbuf_reserve(struct textbuf *b, size_t n)
{
  if (n + 1 > b->cap) {
    b->cap = (n + 1) * 2;
    b->text = (char *)xrealloc(b->text, b->cap);
  }
}

// Copy n bytes; the pieces of names are short, and two overlapping word
// copies do them without a library call.
static inline char *copy_piece(char *d, const char *s, size_t n)
{
  if (n >= 8 && n <= 16) {
    uint64_t a, z;
    memcpy(&a, s, 8);
    memcpy(&z, s + n - 8, 8);
    memcpy(d, &a, 8);
    memcpy(d + n - 8, &z, 8);
  } else if (n >= 4 && n < 8) {
    uint32_t a, z;
    memcpy(&a, s, 4);
    memcpy(&z, s + n - 4, 4);
    memcpy(d, &a, 4);
    memcpy(d + n - 4, &z, 4);
  } else if (n < 4) {
    for (size_t i = 0; i < n; ++i)
      d[i] = s[i];
  } else {
    memcpy(d, s, n);
  }
  return d + n;
}

static inline void textbuf_add(struct textbuf *b, const char *s, size_t n)
{
  textbuf_reserve(b, b->len + n);
  copy_piece(b->text + b->len, s, n);
  b->len += n;
  b->text[b->len] = '\0';
}

static void textbuf_set(struct textbuf *b, const char *s, size_t n)
{
  b->len = 0;
  textbuf_add(b, s, n);
}

// The longest stem a rule may be tried with.
#define STEM_MAX 4096

// Where the name a candidate makes of its first prerequisite pattern comes
// from: the pattern, the stem and the length of the directory part put
// before it.
struct first_name {
  const char *pn, *pct;
  const char *stem;
  size_t stemlen, dirlen;
};

// Everything one search works with.
struct search {
  struct file *file;
  const char *name;      // the name matched (member part for an archive)
  size_t namelen;
  const char *lastslash; // last '/' of name, or null
  size_t pathlen;        // length of the directory part, slash included
  std::string dir;       // copy of the directory part
  unsigned int depth;
  unsigned int recursions;
  int allow_compat;
  int found_compat;      // a prerequisite would pass in the compatibility retry
  int pass;              // 1 once intermediate files may be chained

  struct tryrule *tryrules;
  unsigned int ntry, maxtry;

  struct patdeps *pats;
  unsigned int npats, maxpats; // maxpats: the size the array is taken to have
  unsigned int pats_room;      // entries actually allocated

  struct textbuf stem;    // full stem of the candidate being tried
  struct textbuf namebuf; // a prerequisite name being built
  int vars_ready;        // file variables set up for secondary expansion
  int shapes;            // names may be settled by shape: 1 yes, -1 no, 0 unknown
  struct shape_dir *shape_dir; // the facts for the directory part, if found
  unsigned long shape_epoch;   // the epoch of that entry then
  int star_set;          // $* set for the candidate being tried
  // The last first prerequisite marked impossible by rejected_by_shape,
  // and command_count then.
  struct first_name marked;
  unsigned long marked_count;
  // The first pass was skipped and every candidate of the second pass was
  // rejected by its shape: the search may be recorded as a plan.
  bool settled_by_shape;
};

#define IDB(depth, ...)                                                        \
  do {                                                                         \
    if (ISDB(db_implicit))                                                     \
      debug_line((depth), __VA_ARGS__);                                          \
  } while (0)

static int pattern_search(struct file *file, int archive, unsigned int depth,
                          unsigned int recursions, int allow_compat_rules);

int stemlen_compare(const void *v1, const void *v2)
{
  const struct tryrule *r1 = (const struct tryrule *)v1;
  const struct tryrule *r2 = (const struct tryrule *)v2;
  int r = (int)(r1->stemlen - r2->stemlen);
  return r != 0 ? r : (int)(r1->order - r2->order);
}

// Sort the candidates with stemlen_compare.  The lists are short and often
// nearly in order, and the order field makes every key distinct, so an
// insertion sort gives the one possible result without the library sort's
// set-up and indirect calls.
static void sort_candidates(struct tryrule *v, unsigned int n)
{
  for (unsigned int i = 1; i < n; ++i) {
    if (stemlen_compare(&v[i - 1], &v[i]) <= 0)
      continue;
    struct tryrule t = v[i];
    unsigned int j = i;
    do {
      v[j] = v[j - 1];
      --j;
    } while (j > 0 && stemlen_compare(&v[j - 1], &t) > 0);
    v[j] = t;
  }
}

static int is_match_anything(const char *target)
{
  return target[0] == '%' && target[1] == '\0';
}

// ---------------------------------------------------------------------------
// Candidates.

static void add_tryrule(struct search *s, struct rule *rule, unsigned int ti,
                        size_t stemlen, int checked, unsigned int order)
{
  if (s->ntry == s->maxtry) {
    s->maxtry = s->maxtry ? s->maxtry * 2 : 16;
    s->tryrules = (struct tryrule *)xrealloc(s->tryrules,
                                             s->maxtry * sizeof(struct tryrule));
  }
  struct tryrule *t = &s->tryrules[s->ntry];
  t->rule = rule;
  t->matches = ti;
  t->stemlen = stemlen;
  t->order = order;
  t->checked_lastslash = (char)checked;
  t->first_absent = -1;
  ++s->ntry;
}

// Does target ti of rule match the name?  Sets the stem length (without the
// directory part) and whether only the file part was matched.  has_slash
// tells whether the target contains a '/'.
static int target_matches(const struct search *s, const struct rule *rule,
                          unsigned int ti, bool has_slash, size_t *stemlenp,
                          int *checkedp)
{
  const char *target = rule->targets[ti];
  const char *suffix = rule->suffixes[ti];
  if (rule->lens[ti] > s->namelen)
    return 0;

  size_t prefixlen = suffix - target - 1;
  // The text after the '%' must end the name, whichever part of the name
  // the pattern is matched against; most targets fail here.
  size_t suffixlen = rule->lens[ti] - prefixlen - 1;
  const char *end = s->name + s->namelen - suffixlen;
  for (size_t k = suffixlen; k-- > 0;)
    if (suffix[k] != end[k])
      return 0;
  const char *stem = s->name + prefixlen;
  size_t stemlen = s->namelen - rule->lens[ti] + 1;
  const char *start = s->name;
  int checked = 0;
  if (s->lastslash != nullptr && !has_slash) {
    checked = 1;
    if (stemlen < s->pathlen)
      return 0;
    stemlen -= s->pathlen;
    stem += s->pathlen;
    start = s->lastslash + 1;
  }
  // The text before the '%' has no NUL, so this equals strncmp.
  for (size_t k = 0; k < prefixlen; ++k)
    if (target[k] != start[k])
      return 0;
  *stemlenp = stemlen;
  *checkedp = checked;
  return 1;
}

// Consider target ti of rule for the candidate list.
static inline void consider_target(struct search *s, struct rule *rule,
                            unsigned int ti, bool has_slash,
                            int *specific_rule_matched)
{
  const char *target = rule->targets[ti];
  // Match-anything rules never make intermediate files.
  if (s->recursions > 0 && is_match_anything(target) && !rule->terminal)
    return;
  size_t stemlen;
  int checked;
  if (!target_matches(s, rule, ti, has_slash, &stemlen, &checked))
    return;
  if (!is_match_anything(target))
    *specific_rule_matched = 1;
  // The rules made for each known suffix only keep match-anything rules
  // away; they make nothing.
  if (rule->deps == nullptr && rule->cmds == nullptr)
    return;
  add_tryrule(s, rule, ti, stemlen + (checked ? s->pathlen : 0), checked,
              s->ntry);
}

// Whether a rule takes part in the search at all.
static inline bool rule_usable(struct search *s, struct rule *rule)
{
  // A rule written without a recipe cancels a built-in one.
  if (rule->deps != nullptr && rule->cmds == nullptr)
    return false;
  if (rule->in_use) {
    IDB(s->depth + 1, _("Avoiding implicit rule recursion for rule '%s'.\n"),
        get_rule_defn(rule));
    return false;
  }
  return true;
}

// The rule targets in list order, in three groups: those with text after
// the '%', by the last character of that text (a target must end the name
// it matches); the other targets with text before the '%'; and the lone
// "%" of match-anything rules.  Each entry carries its position in the
// whole list, which orders the candidates exactly as a walk of the list
// would.  Rebuilt when the list changes.
struct target_ref {
  struct rule *rule;
  unsigned int ti;
  unsigned int position : 31;
  unsigned int has_slash : 1;
};
static struct {
  bool built;
  unsigned long changes;
  std::vector<struct target_ref> by_last[256];
  std::vector<struct target_ref> open_ended;
  std::vector<struct target_ref> anything;
} target_index;

static void build_target_index()
{
  for (auto &v : target_index.by_last)
    v.clear();
  target_index.open_ended.clear();
  target_index.anything.clear();
  unsigned int position = 0;
  for (struct rule *rule = pattern_rules; rule != nullptr; rule = rule->next)
    for (unsigned int ti = 0; ti < rule->num; ++ti) {
      struct target_ref ref = {rule, ti, position++,
                               strchr(rule->targets[ti], '/') != nullptr};
      const char *suffix = rule->suffixes[ti];
      size_t suffixlen = strlen(suffix);
      if (is_match_anything(rule->targets[ti]))
        target_index.anything.push_back(ref);
      else if (suffixlen == 0)
        target_index.open_ended.push_back(ref);
      else
        target_index.by_last[(unsigned char)suffix[suffixlen - 1]].push_back(ref);
    }
  target_index.built = true;
  target_index.changes = pattern_rule_changes;
}

// Record target ref of the index if it matches; it is not a match-anything
// target.
static inline void consider_specific(struct search *s,
                                     const struct target_ref &ref,
                                     int *specific_rule_matched)
{
  struct rule *rule = ref.rule;
  if (!rule_usable(s, rule))
    return;
  size_t stemlen;
  int checked;
  if (!target_matches(s, rule, ref.ti, ref.has_slash, &stemlen, &checked))
    return;
  *specific_rule_matched = 1;
  if (rule->deps == nullptr && rule->cmds == nullptr)
    return;
  add_tryrule(s, rule, ref.ti, stemlen + (checked ? s->pathlen : 0), checked,
              ref.position);
}

// Record every rule target that matches; returns whether a rule other than
// a match-anything one matched.
static int collect_candidates(struct search *s)
{
  int specific_rule_matched = 0;
  // With the implicit-search trace on, every rule in use is reported, so
  // the whole list is walked.
  if (ISDB(db_implicit)) {
    for (struct rule *rule = pattern_rules; rule != nullptr; rule = rule->next)
      if (rule_usable(s, rule))
        for (unsigned int ti = 0; ti < rule->num; ++ti)
          consider_target(s, rule, ti,
                          strchr(rule->targets[ti], '/') != nullptr,
                          &specific_rule_matched);
    return specific_rule_matched;
  }

  if (!target_index.built || target_index.changes != pattern_rule_changes)
    build_target_index();

  // The targets that are not "%" first: they settle whether a specific rule
  // matched.  The candidates keep their list positions, so the order in
  // which they are recorded does not matter.
  unsigned char last = s->namelen > 0 ? (unsigned char)s->name[s->namelen - 1] : 0;
  for (const struct target_ref &ref : target_index.by_last[last])
    consider_specific(s, ref, &specific_rule_matched);
  for (const struct target_ref &ref : target_index.open_ended)
    consider_specific(s, ref, &specific_rule_matched);

  // A lone "%" matches every name.  Those of rules that are not terminal
  // are dropped when a specific rule matched (see pattern_search), and are
  // never tried for an intermediate file.
  bool only_terminal = specific_rule_matched || s->recursions > 0;
  for (const struct target_ref &ref : target_index.anything) {
    struct rule *rule = ref.rule;
    if (only_terminal && !rule->terminal)
      continue;
    if (!rule_usable(s, rule) || s->namelen == 0)
      continue;
    if (rule->deps == nullptr && rule->cmds == nullptr)
      continue;
    // The stem is the whole name, or its file part when it has a directory.
    size_t stemlen = s->namelen;
    int checked = s->lastslash != nullptr;
    add_tryrule(s, rule, ref.ti, stemlen, checked, ref.position);
  }
  return specific_rule_matched;
}

// ---------------------------------------------------------------------------
// Prerequisite names of a candidate.

// The start and length of the next word of a prerequisite text kept for
// secondary expansion, or null at the end.  A '|' ends a word and belongs to
// it; references are skipped whole.
static const char *get_next_word(const char *buffer, size_t *length)
{
  const char *p = buffer;
  while (is_space(*p))
    ++p;
  if (*p == '\0')
    return nullptr;

  const char *beg = p;
  for (;;) {
    char c = *p;
    if (c == '\0' || c == ' ' || c == '\t')
      break;
    if (c == '|') {
      ++p;
      break;
    }
    if (c == '$' && (p[1] == '(' || p[1] == '{')) {
      char open = p[1];
      char close = open == '(' ? ')' : '}';
      int count = 1;
      p += 2;
      while (*p != '\0' && count > 0) {
        if (*p == open)
          ++count;
        else if (*p == close)
          --count;
        ++p;
      }
      continue;
    }
    if (c == '$' && p[1] != '\0')
      ++p;
    ++p;
  }
  *length = p - beg;
  return beg;
}

// Whether the one-word file-name parse of name would give exactly one name
// equal to it: no leading blank, "~" or "./", not ".WAIT", and nothing an
// archive group, member reference or wild card is made of.
static bool is_plain_name(const char *name, size_t len) // name[len] is NUL
{
  if (len == 0 || is_space(name[0]) || name[0] == '~' ||
      (name[0] == '.' && name[1] == '/') ||
      (len == 5 && memcmp(name, ".WAIT", 5) == 0))
    return false;
  return strpbrk(name, "()?*[") == nullptr;
}

// Put in the name buffer the name pattern pn (its '%' at pct) gives for
// the stem, after the first dirlen bytes of the name searched.
static void fill_pattern_name(struct search *s, const char *pn, const char *pct,
                              size_t dirlen, const char *stem, size_t stemlen)
{
  struct textbuf *b = &s->namebuf;
  size_t before = pct - pn, after = strlen(pct + 1);
  textbuf_reserve(b, dirlen + before + stemlen + after);
  char *o = copy_piece(b->text, s->name, dirlen);
  o = copy_piece(o, pn, before);
  o = copy_piece(o, stem, stemlen);
  o = copy_piece(o, pct + 1, after);
  *o = '\0';
  b->len = o - b->text;
}

// Names from a prerequisite pattern without secondary expansion.  A plain
// name is not parsed: it is returned in *plain, borrowing the name buffer
// (*borrowed is set); other names come from the parser, each owned by its
// record.
static struct dep *names_from_pattern(struct search *s, const struct tryrule *t,
                                      const struct dep *pat, const char *stem,
                                      size_t stemlen, struct dep *plain,
                                      int *borrowed)
{
  const char *pn = dep_name(pat);
  const char *pct = strchr(pn, '%');
  struct textbuf *b = &s->namebuf;
  b->len = 0;
  if (pct != nullptr) {
    size_t dirlen = t->checked_lastslash ? s->pathlen : 0;
    fill_pattern_name(s, pn, pct, dirlen, stem, stemlen);
  } else {
    textbuf_add(b, pn, strlen(pn));
  }

  if (is_plain_name(b->text, b->len)) {
    memset(plain, 0, sizeof *plain);
    plain->name = b->text;
    plain->ignore_mtime = pat->ignore_mtime;
    plain->ignore_automatic_vars = pat->ignore_automatic_vars;
    plain->wait_here = pat->wait_here;
    plain->is_explicit = pct == nullptr;
    *borrowed = 1;
    return plain;
  }

  // Most candidate names are rejected, so they are not interned: the
  // entries own them until the rule applies.
  char *p = b->text;
  struct dep *names = PARSE_FILE_SEQ(&p, struct dep, stop_nul, nullptr,
                                     parsefs_oneword | parsefs_wait |
                                         parsefs_nocache);
  for (struct dep *d = names; d != nullptr; d = d->next) {
    d->ignore_mtime |= pat->ignore_mtime;
    d->ignore_automatic_vars |= pat->ignore_automatic_vars;
    d->wait_here |= pat->wait_here;
    d->is_explicit = pct == nullptr;
  }
  return names;
}

// The directory part of the name, terminated (copied when first needed).
static const char *dir_part(struct search *s)
{
  if (s->dir.empty())
    s->dir.assign(s->name, s->pathlen);
  return s->dir.c_str();
}

// Make the automatic variables visible to a secondary expansion of the
// candidate's prerequisites.
static void prepare_expansion(struct search *s)
{
  if (!s->vars_ready) {
    initialize_file_variables(s->file, 0);
    set_file_variables(s->file, s->stem.text);
    s->vars_ready = s->star_set = 1;
  } else if (!s->star_set) {
    define_variable_for_file("*", 1, s->stem.text, o_automatic, 0, s->file);
    s->star_set = 1;
  }
}

// Names from a prerequisite text kept for secondary expansion: each word has
// the first '%' of every blank-separated part replaced by the stem
// reference, is expanded for the file and parsed; a '|' starts the
// order-only names.
static struct dep *expand_words(struct search *s, const struct tryrule *t,
                                const char *text)
{
  struct dep *names = nullptr;
  struct dep **tail = &names;
  int order_only = 0;
  const char *stemref = t->checked_lastslash ? "$(*F)" : "$*";
  std::string word;

  size_t wlen;
  const char *p = text;
  while ((p = get_next_word(p, &wlen)) != nullptr) {
    const char *w = p;
    p += wlen;
    if (wlen == 1 && *w == '|') {
      order_only = 1;
      continue;
    }

    word.clear();
    int had_percent = 0, replaced = 0;
    for (size_t i = 0; i < wlen; ++i) {
      if (is_blank(w[i]))
        replaced = 0;
      if (w[i] == '%' && !replaced) {
        word += stemref;
        replaced = had_percent = 1;
      } else {
        word += w[i];
      }
    }

    prepare_expansion(s);
    char *expanded = xstrdup(variable_expand_for_file(word.c_str(), s->file));
    const char *prefix =
        had_percent && t->checked_lastslash ? dir_part(s) : nullptr;
    char *q = expanded;
    for (;;) {
      struct dep *nd =
          PARSE_FILE_SEQ(&q, struct dep, order_only ? stop_nul : stop_pipe,
                         prefix, parsefs_wait | parsefs_nocache);
      for (struct dep *d = nd; d != nullptr; d = d->next) {
        d->ignore_mtime = order_only;
        d->is_explicit = !had_percent;
        *tail = d;
        tail = &d->next;
      }
      if (*q != '|')
        break;
      order_only = 1;
      ++q;
    }
    free(expanded);
  }
  return names;
}

// ---------------------------------------------------------------------------
// Checking one prerequisite name.

static struct patdeps *next_pat(struct search *s)
{
  if (s->npats == s->maxpats) {
    s->maxpats = s->maxpats ? s->maxpats * 2 : 8;
    if (s->maxpats > s->pats_room) {
      s->pats_room = s->maxpats;
      s->pats = (struct patdeps *)xrealloc(s->pats,
                                           s->pats_room * sizeof(struct patdeps));
    }
    if (s->maxpats > max_pattern_deps)
      max_pattern_deps = s->maxpats;
  }
  struct patdeps *pat = &s->pats[s->npats++];
  memset(pat, 0, sizeof *pat);
  return pat;
}

// One freed temporary record kept for the next nested search: most of
// them fail, one after the other.
static struct file *spare_temp_file;

static struct file *new_temp_file()
{
  struct file *f = spare_temp_file;
  if (f == nullptr)
    return (struct file *)xcalloc(sizeof(struct file));
  spare_temp_file = nullptr;
  memset((void *)f, 0, sizeof(struct file));
  return f;
}

// Free a temporary record left by a nested search.
static void free_temp_file(struct file *f)
{
  if (f->variables != nullptr)
    free_variable_set(f->variables);
  if (file_pat_variables(f) != nullptr)
    free_variable_set(file_pat_variables(f));
  free_dep_chain(f->deps);
  free_dep_chain(file_also_make(f));
  if (spare_temp_file == nullptr)
    spare_temp_file = f;
  else
    free(f);
}

// Forget the prerequisites gathered for a candidate that failed.
static void drop_pats(struct search *s)
{
  for (unsigned int i = 0; i < s->npats; ++i) {
    if (s->pats[i].file != nullptr)
      free_temp_file(s->pats[i].file);
    free((char *)s->pats[i].name);
  }
  s->npats = 0;
}

// Give the entry just accepted its own copy of a name that lives in the
// name buffer, which the next name will overwrite.
static void own_last_name(struct search *s)
{
  struct patdeps *pat = &s->pats[s->npats - 1];
  char *name = xstrdup(pat->name);
  pat->name = name;
  if (pat->file != nullptr)
    pat->file->name = pat->file->hname = name;
}

// Free a chain of candidate names together with the names not taken over
// by an entry.
static void free_candidate_names(struct dep *names)
{
  for (struct dep *d = names; d != nullptr; d = d->next)
    free((char *)d->name);
  free_dep_chain(names);
}

static int names_own_prereq(const struct file *file, const char *name)
{
  for (const struct dep *d = file->deps; d != nullptr; d = d->next)
    if (strcmp(dep_name(d), name) == 0)
      return 1;
  return 0;
}

// Look for a rule that makes name as an intermediate file.  Returns 1 and
// fills the entry on success.
static int chain_intermediate(struct search *s, struct rule *rule,
                              struct patdeps *pat, struct file *df,
                              const struct dir_place *place)
{
  const char *n = pat->name;
  unsigned int depth = s->depth + 1;
  if (pat->is_explicit || (df != nullptr && df->is_explicit))
    IDB(depth, _("Looking for a rule with explicit file '%s'.\n"), n);
  else
    IDB(depth, _("Looking for a rule with intermediate file '%s'.\n"), n);

  struct file *tmp = new_temp_file();
  tmp->name = tmp->hname = n;
  if (pattern_search(tmp, 0, s->depth + 1, s->recursions + 1, s->allow_compat)) {
    pat->pattern = tmp->name;
    tmp->name = tmp->hname = n;
    pat->file = tmp;
    return 1;
  }

  free_temp_file(tmp);
  // The search ran no command: the name is where it was located.
  if (df == nullptr)
    dir_place_mark_impossible(place);
  IDB(depth, _("Rejecting rule '%s' due to impossible prerequisite '%s'.\n"),
      get_rule_defn(rule), n);
  return 0;
}

// Does one candidate prerequisite name qualify?  An accepted name is kept
// in the work array.
static bool first_surely_absent(struct search *s, struct tryrule *t);

// absent: the name is known not to be filed, nor in its directory, nor
// found through vpath (see first_surely_absent).
static int check_name(struct search *s, struct tryrule *t,
                      const struct dep *rule_dep, const struct dep *nd,
                      bool absent)
{
  struct rule *rule = t->rule;
  const char *n = nd->name;
  unsigned int depth = s->depth + 1;
  // Only the trace tells rule prerequisites from implicit ones.
  int is_rule = ISDB(db_implicit) && strcmp(n, dep_name(rule_dep)) == 0;

  // The name is looked up once for both questions about it below; nothing
  // between them runs a command.
  struct dir_place place;
  dir_locate(&place, n, strlen(n));
  if (dir_place_impossible_p(&place)) {
    if (is_rule)
      IDB(depth, _("Rejecting rule '%s' due to impossible rule prerequisite '%s'.\n"),
          get_rule_defn(rule), n);
    else
      IDB(depth,
          _("Rejecting rule '%s' due to impossible implicit prerequisite '%s'.\n"),
          get_rule_defn(rule), n);
    t->rule = nullptr;
    return 0;
  }

  struct patdeps *pat = next_pat(s);
  pat->name = n;
  pat->ignore_mtime = nd->ignore_mtime;
  pat->ignore_automatic_vars = nd->ignore_automatic_vars;
  pat->is_explicit = nd->is_explicit;
  pat->wait_here = nd->wait_here;

  if (is_rule)
    IDB(depth, _("Trying rule prerequisite '%s'.\n"), n);
  else
    IDB(depth, _("Trying implicit prerequisite '%s'.\n"), n);

  struct file *df = absent ? nullptr : lookup_file(n);
  if (df != nullptr) {
    if (df->is_explicit)
      pat->is_explicit = 1;
    else if (!pat->is_explicit)
      df->intermediate = 1;
  }

  if ((df != nullptr && df->is_target) || names_own_prereq(s->file, n)) {
    IDB(depth, _("'%s' ought to exist.\n"), n);
    return 1;
  }
  if (!absent && dir_place_exists_p(&place)) {
    IDB(depth, _("Found '%s'.\n"), n);
    return 1;
  }
  if (df != nullptr) {
    if (s->allow_compat) {
      IDB(depth, _("Using compatibility rule '%s' due to '%s'.\n"),
          get_rule_defn(rule), n);
      return 1;
    }
    IDB(depth, _("Prerequisite '%s' of rule '%s' does not qualify as ought to exist.\n"),
        n, get_rule_defn(rule));
    s->found_compat = 1;
  }
  const char *vname = absent ? nullptr : vpath_search(n, nullptr, nullptr, nullptr);
  if (vname != nullptr) {
    IDB(depth, _("Found prerequisite '%s' as VPATH '%s'.\n"), n, vname);
    return 1;
  }
  if (s->pass == 0) {
    IDB(depth, _("Not found '%s'.\n"), n);
    --s->npats;
    return 0;
  }
  if (chain_intermediate(s, rule, pat, df, &place))
    return 1;
  --s->npats;
  return 0;
}

// ---------------------------------------------------------------------------
// Trying one candidate.

// How many rules, and how many terminal ones, are part of the chain being
// tried.
static unsigned int rules_in_use, terminal_rules_in_use;

// Returns 1 if the candidate applies; its accepted prerequisites are then
// in the work array.
static int try_candidate(struct search *s, struct tryrule *t)
{
  struct rule *rule = t->rule;
  const char *target = rule->targets[t->matches];
  size_t prefixlen = rule->suffixes[t->matches] - target - 1;
  const char *stem;
  size_t stemlen;
  if (t->checked_lastslash) {
    stem = s->lastslash + 1 + prefixlen;
    stemlen = t->stemlen - s->pathlen;
  } else {
    stem = s->name + prefixlen;
    stemlen = t->stemlen;
  }
  unsigned int depth = s->depth + 1;
  IDB(depth, _("Trying pattern rule '%s' with stem '%.*s'.\n"),
      get_rule_defn(rule), (int)stemlen, stem);

  if (t->stemlen > STEM_MAX) {
    IDB(depth, _("Stem too long: '%s%.*s'.\n"),
        t->checked_lastslash ? dir_part(s) : "", (int)stemlen, stem);
    return 0;
  }

  s->stem.len = 0;
  if (t->checked_lastslash)
    textbuf_add(&s->stem, s->name, s->pathlen);
  textbuf_add(&s->stem, stem, stemlen);
  s->npats = 0;
  s->star_set = 0;

  if (rule->deps == nullptr)
    return 1;

  rule->in_use = 1;
  ++rules_in_use;
  if (rule->terminal)
    ++terminal_rules_in_use;
  int ok = 1;
  for (const struct dep *d = rule->deps; d != nullptr && ok; d = d->next) {
    struct dep plain;
    int borrowed = 0;
    struct dep *names =
        d->need_2nd_expansion
            ? expand_words(s, t, d->name)
            : names_from_pattern(s, t, d, stem, stemlen, &plain, &borrowed);
    for (struct dep *nd = names; nd != nullptr && ok; nd = nd->next) {
      bool absent = d == rule->deps && borrowed && first_surely_absent(s, t);
      ok = check_name(s, t, d, nd, absent);
      if (ok && borrowed)
        own_last_name(s);
      else if (ok)
        nd->name = nullptr; // the accepted entry owns it now
    }
    if (!borrowed)
      free_candidate_names(names);
  }
  rule->in_use = 0;
  --rules_in_use;
  if (rule->terminal)
    --terminal_rules_in_use;

  if (!ok)
    drop_pats(s);
  return ok;
}

// ---------------------------------------------------------------------------
// Applying the rule found.

static struct file *lookup_or_enter(const char *name)
{
  struct file *f = lookup_file(name);
  return f != nullptr ? f : enter_file(name);
}

// Give the real record of an intermediate file what the nested search found
// for its temporary record.
static void adopt_intermediate(struct patdeps *pat)
{
  struct file *tmp = pat->file;
  struct file *imf = lookup_or_enter(strcache_add(pat->name));

  imf->deps = tmp->deps;
  imf->cmds = tmp->cmds;
  imf->stem = tmp->stem;
  merge_variable_set_lists(&imf->variables, tmp->variables);
  set_file_pat_variables(imf, file_pat_variables(tmp));
  imf->pat_searched = tmp->pat_searched;
  set_file_also_make(imf, file_also_make(tmp));
  imf->is_target = 1;
  imf->is_explicit |= tmp->is_explicit || pat->is_explicit;
  imf->notintermediate |= tmp->notintermediate || no_intermediates;
  if (!imf->is_explicit && !imf->notintermediate)
    imf->intermediate = 1;
  imf->tried_implicit = 1;

  struct file *pf = lookup_file(pat->pattern);
  if (pf != nullptr && pf->precious)
    imf->precious = 1;

  for (struct dep *d = imf->deps; d != nullptr; d = d->next) {
    d->file = lookup_or_enter(d->name);
    d->name = nullptr;
    if (d->changed)
      d->file->tried_implicit = 1;
  }
  free(tmp);
  pat->file = nullptr;
}

// A file made by the rule (or a peer) takes .PRECIOUS and .NOTINTERMEDIATE
// marks given to the target pattern itself.
static void inherit_pattern_marks(struct file *f, const char *pattern)
{
  struct file *pf = lookup_file(pattern);
  if (pf == nullptr)
    return;
  if (pf->precious)
    f->precious = 1;
  if (pf->notintermediate || no_intermediates)
    f->notintermediate = 1;
}

static void apply_rule(struct search *s, const struct tryrule *t)
{
  struct file *file = s->file;
  struct rule *rule = t->rule;

  // A nested search reports the pattern it used through the name.
  if (s->recursions > 0)
    file->name = rule->targets[t->matches];

  for (unsigned int i = s->npats; i-- > 0;) {
    struct patdeps *pat = &s->pats[i];
    int intermediate = pat->file != nullptr;
    if (intermediate)
      adopt_intermediate(pat);

    struct dep *d = alloc_dep();
    d->ignore_mtime = pat->ignore_mtime;
    d->ignore_automatic_vars = pat->ignore_automatic_vars;
    d->is_explicit = pat->is_explicit;
    d->wait_here = pat->wait_here;
    const char *name = strcache_add(pat->name);
    free((char *)pat->name);
    pat->name = nullptr;
    if (s->recursions > 0) {
      d->name = name;
    } else {
      d->file = lookup_or_enter(name);
    }
    // A terminal rule's prerequisites must exist: no rule of their own.
    if (!intermediate && rule->terminal) {
      if (d->file != nullptr)
        d->file->tried_implicit = 1;
      else
        d->changed = 1;
    }
    d->next = file->deps;
    file->deps = d;
    file->was_shuffled = 0;
  }
  s->npats = 0;

  if (!file->was_shuffled)
    shuffle_deps_recursive(file->deps);

  file->stem = strcache_add_len(s->stem.text, s->stem.len);
  file->cmds = rule->cmds;
  file->is_target = 1;
  inherit_pattern_marks(file, rule->targets[t->matches]);

  for (unsigned int ti = 0; ti < rule->num; ++ti) {
    if (ti == t->matches)
      continue;
    const char *target = rule->targets[ti];
    const char *suffix = rule->suffixes[ti];
    struct textbuf *b = &s->namebuf;
    textbuf_set(b, target, suffix - target - 1);
    textbuf_add(b, s->stem.text, s->stem.len);
    textbuf_add(b, suffix, strlen(suffix));
    struct file *peer = enter_file(strcache_add_len(b->text, b->len));
    struct dep *d = alloc_dep();
    d->file = peer;
    d->next = file_also_make(file);
    set_file_also_make(file, d);
    inherit_pattern_marks(peer, target);
    peer->is_target = 1;
  }
}

// ---------------------------------------------------------------------------
// The search.

// Run the two passes over the sorted candidates.  Returns the candidate
// that applies, or null.
static bool first_pass_fails(struct search *s);
static bool rejected_by_shape(struct search *s, struct tryrule *t);

static struct tryrule *run_passes(struct search *s)
{
  for (s->pass = 0; s->pass < 2; ++s->pass) {
    if (s->pass == 1)
      IDB(s->depth + 1, _("Trying harder.\n"));
    // The first pass only rejects candidates then, which the second pass
    // does on its own: it checks each first prerequisite for an impossible
    // mark before anything else.
    if (s->pass == 0 && first_pass_fails(s)) {
      s->settled_by_shape = true;
      continue;
    }
    for (unsigned int i = 0; i < s->ntry; ++i) {
      struct tryrule *t = &s->tryrules[i];
      if (t->rule == nullptr)
        continue;
      // Terminal rules never chain through intermediate files.
      if (s->pass == 1 && t->rule->terminal)
        continue;
      if (s->pass == 1 && rejected_by_shape(s, t))
        continue;
      s->settled_by_shape = false;
      if (try_candidate(s, t))
        return t;
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Prerequisites that surely are not there.
//
// Most first prerequisites the search tries are neither filed, nor in their
// directory, nor found through vpath, and for every stem in a directory in
// the same way: the directory holds nothing of the form the pattern gives.
// That is remembered per directory part and candidate rule target while no
// command runs and the rules stay; the file table is asked per name, from
// its length and last character.  Such a name takes only the impossible
// check and, in the second pass, the chaining.

// Whether the text has nothing the name parser reads specially, so that a
// name made from it is taken as it is.
static bool is_simple_text(const char *p, size_t n)
{
  static const struct special_chars {
    bool is[256];
    special_chars() : is{}
    {
      for (unsigned char c : {'(', ')', '?', '*', '[', ' ', '\t', '\n', '$', '\\', '\0'})
        is[c] = true;
    }
  } special;
  for (size_t i = 0; i < n; ++i)
    if (special.is[(unsigned char)p[i]])
      return false;
  return true;
}

// What is known about the first prerequisite of one candidate rule target
// for names in one directory part.
struct shape_verdict {
  const struct rule *rule; // null: a free slot
  unsigned int matches;
  char checked;
  bool absent; // covered, and its directory holds no name of its form
  // For an absent one, the parts of the names made that do not depend on
  // the stem: lengths around the '%', the last character if the pattern
  // ends after the '%' and the first one of the last part if the pattern
  // gives it (else -1), the first character after the '%'.
  unsigned int target_prefix, before, after;
  int last, base_first, suffix_first;
  int dir_last; // the character before the pattern's slash, if it has one
};

// A search for an intermediate file whose candidates are only terminal
// match-anything rules depends on its name through the file table's name
// classes alone: its length, the first character of its part after the
// last slash and its last character.  Such searches found to fail.
struct failed_shape {
  unsigned long filed_changes; // filed_name_changes then
  size_t len;
  unsigned char first, last;
  bool used;
};

// A search of a name in one directory part whose first pass was skipped
// and whose every candidate of the second pass was rejected by shape.  Its
// candidates are the same for every name of that directory part that has
// the same characters at either end as far as the rule targets looked at
// them, and a length for which their length tests come out the same: such
// a search can be run again from the plan, asking only the questions whose
// answers depend on the stem.
#define PLAN_CANDIDATES 16
#define PLAN_CHARS 4
#define PLAN_UNFILED 8
struct plan_candidate {
  const struct rule *rule;
  const struct shape_verdict *verdict; // in the entry's slots
  size_t shorter;                      // the name's length less the stem's
  unsigned int matches;
  char checked;
  // For a candidate that is not terminal, how its first prerequisite name
  // is made: the directory part of the name searched (dirlen bytes), the
  // pattern's text before the '%', the stem (at start in the name) and the
  // pattern's text after it.
  const char *pattern;
  size_t dirlen, start, before, after;
  bool repeats; // the name is the one the candidate before made
  bool own_dir; // the name is in the directory of the name searched
};
struct search_plan {
  bool used;
  size_t min_len, max_len; // lengths of the names that fit
  size_t head, tail;    // characters compared at either end of the name
  std::string ends;     // the first head and last tail characters
  unsigned int ncand;
  struct plan_candidate cand[PLAN_CANDIDATES];
  // The file table is asked about the names the candidates make from the
  // name's length and the characters at these places (from the start, and
  // from the end), nchars of them; 0 when there are too many.  The answers
  // were all "nothing filed" for the names of these keys.
  unsigned int nchars;
  unsigned short from_start[PLAN_CHARS], from_end[PLAN_CHARS];
  struct unfiled_key {
    unsigned long filed_changes; // filed_name_changes then
    size_t len;
    unsigned char chars[PLAN_CHARS * 2];
    bool used;
  } unfiled[PLAN_UNFILED];
  unsigned int unfiled_next;
};

#define SHAPE_SLOTS 64
#define FAILED_SHAPES 8
#define PLANS 4
struct shape_dir {
  std::string dir; // directory part of the names searched, slash included
  unsigned long command_count;
  unsigned long rule_changes;
  unsigned long epoch; // new whenever the entry is cleared or reused
  unsigned int used;
  struct shape_verdict slots[SHAPE_SLOTS];
  struct failed_shape failed[FAILED_SHAPES];
  unsigned int failed_next;
  struct search_plan plans[PLANS];
  unsigned int plans_next;
};

// Entries by directory part, as many as the directories searched up to a
// bound, past which the oldest entry is reused; goals may visit every
// directory in turn, again and again.  Entries are never freed: a search
// keeps a pointer to its own, checked by epoch.
#define SHAPE_DIRS_MAX 2048
struct shape_dir_hash {
  using is_transparent = void;
  size_t operator()(std::string_view v) const { return std::hash<std::string_view>{}(v); }
};
static struct {
  std::unordered_map<std::string, struct shape_dir *, shape_dir_hash, std::equal_to<>> by_dir;
  std::vector<struct shape_dir *> all; // in the order made
  unsigned int next_reused;
  struct shape_dir *last; // the entry used last
} &shape_dirs = *new std::remove_reference_t<decltype(shape_dirs)>();
static unsigned long shape_epoch;

static void clear_shape_dir(struct shape_dir *sd)
{
  for (struct shape_verdict &v : sd->slots)
    v.rule = nullptr;
  for (struct failed_shape &f : sd->failed)
    f.used = false;
  for (struct search_plan &p : sd->plans)
    p.used = false;
  sd->used = 0;
  sd->epoch = ++shape_epoch;
  sd->command_count = command_count;
  sd->rule_changes = pattern_rule_changes;
}

// The first prerequisite pattern of candidate t if names made of it can be
// settled by their shape, else null.
static const char *plain_first_pattern(const struct search *s,
                                       const struct tryrule *t)
{
  const struct rule *rule = t->rule;
  if (rule->deps == nullptr)
    return nullptr;
  const struct dep *d = rule->deps;
  if (d->need_2nd_expansion)
    return nullptr;
  // Without the file part matched, a stem may hold a slash.
  if (!t->checked_lastslash && s->lastslash != nullptr)
    return nullptr;
  const char *pn = dep_name(d);
  const char *pct = strchr(pn, '%');
  if (pct == nullptr || strchr(pct + 1, '/') != nullptr ||
      !is_simple_text(pn, strlen(pn)))
    return nullptr;
  // A name starting with the pattern must not start with "./" or '~'.
  if (!t->checked_lastslash && (pn[0] == '.' || pn[0] == '~'))
    return nullptr;
  return pn;
}

// Whether the directory that names made of pattern pn for candidate t fall
// in holds none of their form.
static bool first_names_absent(const struct search *s, const struct tryrule *t,
                               const char *pn)
{
  const char *pct = strchr(pn, '%');
  std::string lead;
  if (t->checked_lastslash)
    lead.assign(s->name, s->pathlen);
  lead.append(pn, pct - pn);
  size_t slash = lead.rfind('/');
  const char *dirname = ".";
  size_t dirlen = 1;
  size_t base = 0;
  if (slash != std::string::npos) {
    base = slash + 1;
    dirname = lead.c_str();
    dirlen = slash == 0 ? 1 : slash;
  }
  return dir_names_absent(dirname, dirlen, lead.c_str() + base,
                          lead.size() - base, pct + 1, strlen(pct + 1));
}

// Work out the verdict for candidate t in slot v.
static void judge(const struct search *s, const struct tryrule *t,
                  struct shape_verdict *v)
{
  v->rule = t->rule;
  v->matches = t->matches;
  v->checked = t->checked_lastslash;
  const char *pn = plain_first_pattern(s, t);
  v->absent = pn != nullptr && first_names_absent(s, t, pn);
  if (!v->absent)
    return;
  const char *pct = strchr(pn, '%');
  v->target_prefix = (unsigned int)(t->rule->suffixes[t->matches] -
                                    t->rule->targets[t->matches] - 1);
  v->before = (unsigned int)(pct - pn);
  v->after = (unsigned int)strlen(pct + 1);
  v->last = v->after > 0 ? (unsigned char)pct[v->after] : -1;
  // The last part starts after the last slash of the text before the '%',
  // or else where the pattern starts (after the directory part, if any).
  const char *slash = (const char *)memrchr(pn, '/', v->before);
  const char *base = slash != nullptr ? slash + 1 : pn;
  v->base_first = base < pct ? (unsigned char)*base : -1;
  v->suffix_first = (unsigned char)pct[1];
  v->dir_last = slash == nullptr ? -1 : slash > pn ? (unsigned char)slash[-1] : -2;
}

// Whether no file is filed under the name candidate t makes of the first
// prerequisite pattern of absent verdict v.
static bool first_name_unfiled(const struct search *s, const struct tryrule *t,
                               const struct shape_verdict *v)
{
  const char *stem;
  size_t stemlen, dirlen = 0;
  if (t->checked_lastslash) {
    stem = s->lastslash + 1 + v->target_prefix;
    stemlen = t->stemlen - s->pathlen;
    dirlen = s->pathlen;
  } else {
    stem = s->name + v->target_prefix;
    stemlen = t->stemlen;
  }
  int last = v->last >= 0 ? v->last : stemlen > 0 ? (unsigned char)stem[stemlen - 1] : -1;
  if (last < 0)
    return false;
  int first = v->base_first >= 0 ? v->base_first
              : stemlen > 0       ? (unsigned char)stem[0]
                                  : v->suffix_first;
  // The last slash is the pattern's, or else the directory part's own.
  int dir_last = v->dir_last;
  if (dir_last == -2) // the pattern starts with its slash
    return false;
  if (dir_last < 0)
    dir_last = dirlen >= 2 ? (unsigned char)s->name[dirlen - 2] : 0;
  return filed_name_class_empty(dirlen + v->before + stemlen + v->after,
                                (unsigned char)last, (unsigned char)first,
                                (unsigned char)dir_last);
}

// The remembered facts for the directory part of the name searched.
static struct shape_dir *shape_dir_of(struct search *s)
{
  struct shape_dir *sd = s->shape_dir;
  if (sd != nullptr && sd->epoch == s->shape_epoch &&
      sd->command_count == command_count && sd->rule_changes == pattern_rule_changes)
    return sd;

  size_t dirlen = s->lastslash != nullptr ? s->pathlen : 0;
  std::string_view dir(s->name, dirlen);
  // Searches come in runs from one directory: the entry used last first.
  sd = shape_dirs.last;
  if (sd == nullptr || sd->dir != dir) {
    auto it = shape_dirs.by_dir.find(dir);
    if (it != shape_dirs.by_dir.end()) {
      sd = it->second;
    } else {
      if (shape_dirs.all.size() < SHAPE_DIRS_MAX) {
        sd = new struct shape_dir();
        shape_dirs.all.push_back(sd);
      } else {
        sd = shape_dirs.all[shape_dirs.next_reused];
        shape_dirs.next_reused = (shape_dirs.next_reused + 1) % SHAPE_DIRS_MAX;
        shape_dirs.by_dir.erase(sd->dir);
      }
      sd->dir.assign(dir);
      shape_dirs.by_dir.emplace(sd->dir, sd);
      clear_shape_dir(sd);
    }
  }
  if (sd->command_count != command_count || sd->rule_changes != pattern_rule_changes)
    clear_shape_dir(sd);
  shape_dirs.last = sd;
  s->shape_dir = sd;
  s->shape_epoch = sd->epoch;
  return sd;
}

// Whether the search may settle names by their shape at all.
static bool shapes_apply(struct search *s)
{
  if (s->shapes == 0) {
    const char *n = s->name;
    size_t nl = s->namelen;
    // The dump's figures for the file table count the lookups skipped.
    bool ok = !ISDB(db_implicit) && !print_data_base_flag && vpath_lists_empty() && nl > 0 &&
              n[0] != '.' && n[0] != '~' && n[nl - 1] != '/' &&
              is_simple_text(n, nl);
    // A prerequisite of the file itself counts as there (names_own_prereq);
    // the shape test sees it only as filed under the very name given.
    for (const struct dep *d = s->file->deps; d != nullptr && ok; d = d->next)
      ok = d->name == nullptr && d->file != nullptr && d->file->name == d->file->hname &&
           d->file->hname[0] != '.';
    s->shapes = ok ? 1 : -1;
  }
  return s->shapes > 0;
}

// Where the probe for candidate t's verdict starts.
static unsigned int verdict_slot(const struct tryrule *t)
{
  return (unsigned int)(((uintptr_t)t->rule >> 4) * 31 + t->matches * 2 +
                        (unsigned int)t->checked_lastslash) %
         SHAPE_SLOTS;
}

// The verdict kept for candidate t, or null.
static const struct shape_verdict *find_verdict(const struct shape_dir *sd,
                                                const struct tryrule *t)
{
  for (unsigned int i = verdict_slot(t);; i = (i + 1) % SHAPE_SLOTS) {
    const struct shape_verdict *v = &sd->slots[i];
    if (v->rule == nullptr)
      return nullptr;
    if (v->rule == t->rule && v->matches == t->matches &&
        v->checked == t->checked_lastslash)
      return v;
  }
}

// Whether the name candidate t makes of its first prerequisite is surely
// not filed, not in its directory and not found through vpath.
static bool judge_first(struct search *s, const struct tryrule *t)
{
  if (!shapes_apply(s) || t->stemlen > STEM_MAX)
    return false;
  struct shape_dir *sd = shape_dir_of(s);
  struct shape_verdict *v;
  for (unsigned int i = verdict_slot(t);; i = (i + 1) % SHAPE_SLOTS) {
    v = &sd->slots[i];
    if (v->rule == nullptr) {
      // Keep a free slot to end every probe.
      if (sd->used >= SHAPE_SLOTS * 3 / 4) {
        clear_shape_dir(sd);
        s->shape_epoch = sd->epoch;
        return judge_first(s, t);
      }
      // The directory lookups run no command, so the entry stays this one.
      judge(s, t, v);
      ++sd->used;
      break;
    }
    if (v->rule == t->rule && v->matches == t->matches &&
        v->checked == t->checked_lastslash)
      break;
  }
  return v->absent && first_name_unfiled(s, t, v);
}

// The answer stands for the whole search: nothing is filed, and no command
// runs, before the rule found is applied; the passes ask it again.
static bool first_surely_absent(struct search *s, struct tryrule *t)
{
  if (t->first_absent < 0)
    t->first_absent = judge_first(s, t);
  return t->first_absent != 0;
}

// Whether the first pass must fail without a trace: no candidate's first
// prerequisite is there (whether or not it is marked impossible).
static bool first_pass_fails(struct search *s)
{
  if (!shapes_apply(s))
    return false;
  bool any = false;
  for (unsigned int i = 0; i < s->ntry; ++i) {
    struct tryrule *t = &s->tryrules[i];
    if (t->rule == nullptr)
      continue;
    if (!first_surely_absent(s, t))
      return false;
    any = true;
  }
  return any;
}

// Whether a search for an intermediate file, its candidates sorted and
// sifted, must fail: with only terminal rules, which do not chain, only the
// first pass tries anything.
static bool surely_fails(struct search *s)
{
  if (s->recursions == 0 || !shapes_apply(s))
    return false;
  for (unsigned int i = 0; i < s->ntry; ++i)
    if (s->tryrules[i].rule != nullptr && !s->tryrules[i].rule->terminal)
      return false;
  return first_pass_fails(s);
}

// Whether a search for an intermediate file would have only terminal
// match-anything candidates (none of their rules in use), and may settle
// names by shape.
static bool only_anything_candidates(struct search *s)
{
  if (!shapes_apply(s))
    return false;
  if (!target_index.built || target_index.changes != pattern_rule_changes)
    build_target_index();
  const auto adds_candidate = [s](const struct target_ref &ref) {
    const struct rule *rule = ref.rule;
    // Rules that cancel, and those that make nothing, are never candidates.
    if (rule->cmds == nullptr)
      return false;
    size_t stemlen;
    int checked;
    return target_matches(s, rule, ref.ti, ref.has_slash, &stemlen, &checked) != 0;
  };
  for (const struct target_ref &ref : target_index.by_last[(unsigned char)s->name[s->namelen - 1]])
    if (adds_candidate(ref))
      return false;
  for (const struct target_ref &ref : target_index.open_ended)
    if (adds_candidate(ref))
      return false;
  if (terminal_rules_in_use > 0)
    for (const struct target_ref &ref : target_index.anything)
      if (ref.rule->terminal && ref.rule->in_use)
        return false;
  return true;
}

static struct failed_shape failed_shape_of(const struct search *s)
{
  const char *base = s->lastslash != nullptr ? s->lastslash + 1 : s->name;
  struct failed_shape f;
  f.filed_changes = filed_name_changes;
  f.len = s->namelen;
  f.first = (unsigned char)*base;
  f.last = (unsigned char)s->name[s->namelen - 1];
  f.used = true;
  return f;
}

// Whether such a search for a name of this shape in this directory part is
// known to fail.
static bool failure_remembered(struct search *s)
{
  const struct shape_dir *sd = shape_dir_of(s);
  const struct failed_shape key = failed_shape_of(s);
  for (const struct failed_shape &f : sd->failed)
    if (f.used && f.filed_changes == key.filed_changes && f.len == key.len &&
        f.first == key.first && f.last == key.last)
      return true;
  return false;
}

static void remember_failure(struct search *s)
{
  struct shape_dir *sd = shape_dir_of(s);
  sd->failed[sd->failed_next] = failed_shape_of(s);
  sd->failed_next = (sd->failed_next + 1) % FAILED_SHAPES;
}

// A record naming the first prerequisite of a candidate, for asking how a
// search for it as an intermediate file would go without running one.
static struct file probe_file;
static struct search &probe_search = *new struct search();

// Whether trying candidate t in the second pass surely fails, its first
// prerequisite then marked impossible, as the attempt does; if so, the
// mark is made.  That is so when the name is surely absent and the search
// for it as an intermediate file is known to fail by its shape, with no
// trace and no side effect: the attempt would reject the candidate at that
// name whether it was marked before or not, and leave it marked.
static void first_name_of(const struct search *s, const struct tryrule *t,
                          struct first_name *f)
{
  f->pn = dep_name(t->rule->deps);
  f->pct = strchr(f->pn, '%');
  size_t prefixlen = t->rule->suffixes[t->matches] - t->rule->targets[t->matches] - 1;
  f->dirlen = 0;
  f->stem = s->name + prefixlen;
  f->stemlen = t->stemlen;
  if (t->checked_lastslash) {
    f->dirlen = s->pathlen;
    f->stem = s->lastslash + 1 + prefixlen;
    f->stemlen -= s->pathlen;
  }
}

static bool same_first_name(const struct first_name *a, const struct first_name *b)
{
  return a->stem == b->stem && a->stemlen == b->stemlen && a->dirlen == b->dirlen &&
         strcmp(a->pn, b->pn) == 0;
}

// Whether the name made in the name buffer, surely absent, would be
// rejected by the attempt whether or not it is marked: it is plain, not a
// prerequisite of the file itself, and the search for it as an
// intermediate file is known to end at its first question, failing.
static bool absent_name_rejected(const struct search *s, const char *n, size_t len,
                                 bool same_dir)
{
  // Made of the name searched and the pattern, both of simple text, the
  // name is of simple text too, so the search for it may settle names by
  // shape if it does not start with '.' or '~' nor end with '/' (a
  // record made for it has no prerequisites); and then it is plain.
  if (len == 0 || n[0] == '.' || n[0] == '~' || n[len - 1] == '/' ||
      (s->file->deps != nullptr && names_own_prereq(s->file, n)))
    return false;
  // Only what the two questions read is set, as set_search_name does for
  // a name that holds no '('.  A name in the directory part of the name
  // searched has its entry for the shapes.
  struct search &nested = probe_search;
  nested.depth = s->depth + 1;
  nested.recursions = s->recursions + 1;
  nested.allow_compat = s->allow_compat;
  nested.shapes = 1;
  nested.file = &probe_file;
  nested.name = n;
  nested.namelen = len;
  nested.lastslash = len > 1 ? (const char *)memrchr(n, '/', len - 1) : nullptr;
  nested.pathlen = nested.lastslash != nullptr ? nested.lastslash - n + 1 : 0;
  nested.shape_dir = same_dir ? s->shape_dir : nullptr;
  nested.shape_epoch = same_dir ? s->shape_epoch : 0;
  probe_file.name = probe_file.hname = n;
  bool fails = only_anything_candidates(&nested) && failure_remembered(&nested);
  probe_file.name = probe_file.hname = nullptr;
  return fails;
}

// Mark the name in the name buffer impossible, as the attempt does.
static void mark_made_name(const struct search *s)
{
  struct dir_place place;
  dir_locate(&place, s->namebuf.text, s->namebuf.len);
  dir_place_mark_impossible(&place);
}

static bool rejected_by_shape(struct search *s, struct tryrule *t)
{
  if (!first_surely_absent(s, t))
    return false;
  // The name the attempt makes of the first prerequisite pattern, which
  // is plain when it is surely absent.
  struct first_name f;
  first_name_of(s, t, &f);
  // The name marked last in this search is still marked: the attempt
  // would reject the candidate at once.
  if (s->marked_count == command_count && s->marked.pn != nullptr &&
      same_first_name(&s->marked, &f))
    return true;
  fill_pattern_name(s, f.pn, f.pct, f.dirlen, f.stem, f.stemlen);
  if (!absent_name_rejected(s, s->namebuf.text, s->namebuf.len, false))
    return false;
  mark_made_name(s);
  s->marked = f;
  s->marked_count = command_count;
  return true;
}

// What makes the targets that could match the name searched match it or
// not, as target_matches decides: the characters it compares at either end
// up to the first that differs, and the lengths for which its length tests
// come out the same.
static void plan_bounds(const struct search *s, struct search_plan *p)
{
  p->head = 0;
  p->tail = 1; // the last character picks the targets
  p->min_len = 0;
  p->max_len = SIZE_MAX;
  size_t n = s->namelen;
  const auto bound = [s, p, n](const struct target_ref &ref) {
    const struct rule *rule = ref.rule;
    // Rules that cancel are never matched.
    if (rule->deps != nullptr && rule->cmds == nullptr)
      return;
    const char *target = rule->targets[ref.ti];
    const char *suffix = rule->suffixes[ref.ti];
    size_t len = rule->lens[ref.ti];
    size_t prefixlen = suffix - target - 1;
    size_t suffixlen = len - prefixlen - 1;
    if (len > n) {
      p->max_len = std::min(p->max_len, len - 1);
      return;
    }
    const char *end = s->name + n - suffixlen;
    for (size_t k = suffixlen; k-- > 0;)
      if (suffix[k] != end[k]) {
        p->tail = std::max(p->tail, suffixlen - k);
        return;
      }
    p->tail = std::max(p->tail, suffixlen);
    bool checked = s->lastslash != nullptr && !ref.has_slash;
    size_t start = checked ? s->pathlen : 0;
    if (checked && n - len + 1 < s->pathlen) {
      p->max_len = std::min(p->max_len, len - 2 + s->pathlen);
      return;
    }
    for (size_t k = 0; k < prefixlen; ++k)
      if (target[k] != s->name[start + k]) {
        p->head = std::max(p->head, start + k + 1);
        return;
      }
    p->head = std::max(p->head, start + prefixlen);
    p->min_len = std::max(p->min_len, checked ? len - 1 + s->pathlen : len);
  };
  for (const struct target_ref &ref : target_index.by_last[(unsigned char)s->name[n - 1]])
    bound(ref);
  for (const struct target_ref &ref : target_index.open_ended)
    bound(ref);
}

// Whether names of the plan's form take the plan's candidates.
static bool plan_fits(const struct search *s, const struct search_plan *p)
{
  size_t n = s->namelen;
  if (!p->used || n < p->head || n < p->tail || n < p->min_len || n > p->max_len)
    return false;
  const char *e = p->ends.data();
  return memcmp(s->name + n - p->tail, e + p->head, p->tail) == 0 &&
         memcmp(s->name, e, p->head) == 0;
}

// Add place k to the n places of list.  Returns false if there is no room.
static bool add_place(unsigned short *list, unsigned int *n, size_t k)
{
  for (unsigned int i = 0; i < *n; ++i)
    if (list[i] == k)
      return true;
  if (*n == PLAN_CHARS || k > USHRT_MAX)
    return false;
  list[(*n)++] = (unsigned short)k;
  return true;
}

// The places of the characters of the name that first_name_unfiled reads
// for the plan's candidates, besides those of the directory part.
static void plan_chars(const struct search *s, struct search_plan *p)
{
  unsigned int nstart = 0, nend = 0;
  bool room = true;
  for (unsigned int i = 0; i < p->ncand && room; ++i) {
    const struct plan_candidate &c = p->cand[i];
    const struct shape_verdict *v = c.verdict;
    size_t start = (c.checked ? s->pathlen : 0) + v->target_prefix;
    // The stem's last character, counted from the end of the name, and
    // its first one.
    if (v->last < 0)
      room = add_place(p->from_end, &nend, c.shorter - v->target_prefix);
    if (room && v->base_first < 0)
      room = add_place(p->from_start, &nstart, start);
  }
  while (nstart < nend)
    p->from_start[nstart++] = 0;
  while (nend < nstart)
    p->from_end[nend++] = 0;
  p->nchars = room ? nstart : 0;
  for (struct search_plan::unfiled_key &k : p->unfiled)
    k.used = false;
  p->unfiled_next = 0;
}

// The key of the name searched for the plan's answers from the file table.
static struct search_plan::unfiled_key unfiled_key_of(const struct search *s,
                                                      const struct search_plan *p)
{
  struct search_plan::unfiled_key k{};
  k.filed_changes = filed_name_changes;
  k.len = s->namelen;
  for (unsigned int i = 0; i < p->nchars; ++i) {
    // Places past the name read its terminating NUL at most.
    size_t a = p->from_start[i], b = p->from_end[i];
    k.chars[2 * i] = a <= s->namelen ? (unsigned char)s->name[a] : 0;
    k.chars[2 * i + 1] = b < s->namelen ? (unsigned char)s->name[s->namelen - 1 - b] : 0;
  }
  k.used = true;
  return k;
}

static bool same_unfiled_key(const struct search_plan::unfiled_key &a,
                             const struct search_plan::unfiled_key &b, unsigned int nchars)
{
  return a.used && b.used && a.filed_changes == b.filed_changes && a.len == b.len &&
         memcmp(a.chars, b.chars, 2 * nchars) == 0;
}

// How the plan's candidates make their first prerequisite names.
static void plan_names(const struct search *s, struct search_plan *p)
{
  const struct plan_candidate *previous = nullptr;
  for (unsigned int i = 0; i < p->ncand; ++i) {
    struct plan_candidate &c = p->cand[i];
    if (c.rule->terminal)
      continue;
    const char *pn = dep_name(c.rule->deps);
    const char *pct = strchr(pn, '%');
    c.pattern = pn;
    c.dirlen = c.checked ? s->pathlen : 0;
    c.start = c.dirlen + c.verdict->target_prefix;
    c.before = pct - pn;
    c.after = strlen(pct + 1);
    c.own_dir = memchr(pn, '/', c.before) == nullptr;
    c.repeats = previous != nullptr && previous->start == c.start &&
                previous->dirlen == c.dirlen &&
                previous->shorter - previous->dirlen == c.shorter - c.dirlen &&
                strcmp(previous->pattern, pn) == 0;
    previous = &c;
  }
}

// Keep the search just finished as a plan, if it was settled by shape.
static void record_plan(struct search *s)
{
  if (!s->settled_by_shape || s->recursions > 0 || s->shapes <= 0 ||
      rules_in_use > 0 || s->namelen == 0)
    return;
  struct shape_dir *sd = shape_dir_of(s);
  struct search_plan p;
  plan_bounds(s, &p);
  if (s->namelen < p.head || s->namelen < p.tail)
    return;
  p.ncand = 0;
  for (unsigned int i = 0; i < s->ntry; ++i) {
    const struct tryrule *t = &s->tryrules[i];
    if (t->rule == nullptr)
      continue;
    const struct shape_verdict *v = find_verdict(sd, t);
    if (p.ncand == PLAN_CANDIDATES || v == nullptr || !v->absent)
      return;
    struct plan_candidate &c = p.cand[p.ncand++];
    c.rule = t->rule;
    c.verdict = v;
    c.shorter = s->namelen - t->stemlen;
    c.matches = t->matches;
    c.checked = t->checked_lastslash;
  }
  plan_names(s, &p);
  plan_chars(s, &p);
  p.used = true;
  p.ends.assign(s->name, p.head);
  p.ends.append(s->name + s->namelen - p.tail, p.tail);
  sd->plans[sd->plans_next] = std::move(p);
  sd->plans_next = (sd->plans_next + 1) % PLANS;
}

// The names made by a search run from a plan.
static std::string &plan_names_made = *new std::string;

// Run the search from a plan kept for names of its form, if there is one
// and the questions that depend on the stem get the same answers.  Returns
// whether it ran: it then failed, as the search would, marking what the
// search would mark.
static bool replay_failure(struct search *s)
{
  if (s->recursions > 0 || rules_in_use > 0 || !shapes_apply(s))
    return false;
  struct shape_dir *sd = shape_dir_of(s);
  struct search_plan *p = nullptr;
  for (struct search_plan &q : sd->plans)
    if (plan_fits(s, &q)) {
      p = &q;
      break;
    }
  if (p == nullptr)
    return false;

  // The first pass would be skipped.
  struct tryrule t{};
  const auto take = [s, &t](const struct plan_candidate &c) {
    t.rule = (struct rule *)c.rule;
    t.matches = c.matches;
    t.checked_lastslash = c.checked;
    t.stemlen = s->namelen - c.shorter;
  };
  struct search_plan::unfiled_key key{};
  bool known = false;
  if (p->nchars > 0) {
    key = unfiled_key_of(s, p);
    for (const struct search_plan::unfiled_key &k : p->unfiled)
      if (same_unfiled_key(k, key, p->nchars)) {
        known = true;
        break;
      }
  }
  for (unsigned int i = 0; i < p->ncand && !known; ++i) {
    take(p->cand[i]);
    if (t.stemlen > STEM_MAX || !first_name_unfiled(s, &t, p->cand[i].verdict))
      return false;
  }
  if (!known && p->nchars > 0) {
    p->unfiled[p->unfiled_next] = key;
    p->unfiled_next = (p->unfiled_next + 1) % PLAN_UNFILED;
  }

  // Every candidate of the second pass would be rejected at its first
  // prerequisite, which is then marked: first see that each would, then
  // mark them in the same order.
  size_t at[PLAN_CANDIDATES], len[PLAN_CANDIDATES];
  const struct plan_candidate *made[PLAN_CANDIDATES];
  unsigned int nnames = 0;
  std::string &names = plan_names_made;
  names.clear();
  for (unsigned int i = 0; i < p->ncand; ++i) {
    const struct plan_candidate &c = p->cand[i];
    if (c.rule->terminal || c.repeats)
      continue;
    size_t stemlen = s->namelen - c.shorter - c.dirlen;
    at[nnames] = names.size();
    names.append(s->name, c.dirlen);
    names.append(c.pattern, c.before);
    names.append(s->name + c.start, stemlen);
    names.append(c.pattern + c.before + 1, c.after);
    len[nnames] = names.size() - at[nnames];
    names.push_back('\0');
    made[nnames++] = &c;
  }
  // The questions for a name may reuse this entry.
  unsigned long epoch = sd->epoch;
  for (unsigned int i = 0; i < nnames; ++i)
    if (!absent_name_rejected(s, names.data() + at[i], len[i], made[i]->own_dir) ||
        sd->epoch != epoch)
      return false;
  // Names in the directory of the name searched are all found there.
  struct dir_place place{}, own{};
  for (unsigned int i = 0; i < nnames; ++i) {
    const char *n = names.data() + at[i];
    if (made[i]->own_dir && own.dir != nullptr) {
      place = own;
      place.name = n;
      place.len = len[i];
      place.rest = n + made[i]->dirlen;
    } else {
      dir_locate(&place, n, len[i]);
      if (made[i]->own_dir)
        own = place;
    }
    dir_place_mark_impossible(&place);
  }
  return true;
}

// Work areas of finished searches, kept for the next ones instead of being
// freed and allocated again; searches nest, so several may be in use.
struct work_areas {
  struct tryrule *tryrules;
  unsigned int maxtry;
  struct patdeps *pats;
  unsigned int pats_room;
  std::string dir;
  struct textbuf stem, namebuf;
};
// Never destroyed, so that the arrays stay reachable until the process ends.
static std::vector<struct work_areas> &spare_work_areas =
    *new std::vector<struct work_areas>;

static void take_work_areas(struct search *s)
{
  if (spare_work_areas.empty())
    return;
  struct work_areas &w = spare_work_areas.back();
  s->tryrules = w.tryrules;
  s->maxtry = w.maxtry;
  s->pats = w.pats;
  s->pats_room = w.pats_room;
  s->dir.swap(w.dir);
  s->stem = w.stem;
  s->namebuf = w.namebuf;
  spare_work_areas.pop_back();
}

static void release_work_areas(struct search *s)
{
  struct work_areas w;
  w.tryrules = s->tryrules;
  w.maxtry = s->maxtry;
  w.pats = s->pats;
  w.pats_room = s->pats_room;
  s->dir.clear();
  w.dir.swap(s->dir);
  w.stem = s->stem;
  w.stem.len = 0;
  w.namebuf = s->namebuf;
  w.namebuf.len = 0;
  spare_work_areas.push_back(std::move(w));
}

static void set_search_name(struct search *s, struct file *file, int archive)
{
  s->file = file;
  s->name = archive ? strchr(file->name, '(') : file->name;
  s->namelen = strlen(s->name);
  s->lastslash = nullptr;
  s->pathlen = 0;
  if (!archive && !ar_name(s->name) && s->namelen > 1) {
    // A slash at the very end does not start a file part.
    s->lastslash = (const char *)memrchr(s->name, '/', s->namelen - 1);
    if (s->lastslash != nullptr)
      s->pathlen = s->lastslash - s->name + 1;
  }
}

static void setup_search(struct search *s)
{
  take_work_areas(s);
  unsigned int maxtry = num_pattern_rules * max_pattern_targets;
  if (maxtry > s->maxtry) {
    s->maxtry = maxtry;
    s->tryrules = (struct tryrule *)xrealloc(s->tryrules,
                                             maxtry * sizeof(struct tryrule));
  }
  s->maxpats = max_pattern_deps;
  if (s->maxpats > s->pats_room) {
    s->pats_room = s->maxpats;
    s->pats = (struct patdeps *)xrealloc(s->pats,
                                         s->pats_room * sizeof(struct patdeps));
  }
  textbuf_reserve(&s->namebuf, s->namelen + max_pattern_dep_length + 4);
  textbuf_reserve(&s->stem, s->namelen);
  s->namebuf.len = s->stem.len = 0;
  s->namebuf.text[0] = s->stem.text[0] = '\0';
}

static int pattern_search(struct file *file, int archive, unsigned int depth,
                          unsigned int recursions, int allow_compat_rules)
{
  struct search s{};
  s.depth = depth;
  s.recursions = recursions;
  s.allow_compat = allow_compat_rules;
  set_search_name(&s, file, archive);
  const char *name = s.name;
  if (!archive && replay_failure(&s)) {
    IDB(depth, _("No implicit rule found for '%s'.\n"), name);
    return 0;
  }
  bool by_shape = recursions > 0 && !archive && only_anything_candidates(&s);
  if (by_shape && failure_remembered(&s)) {
    IDB(depth, _("No implicit rule found for '%s'.\n"), name);
    return 0;
  }
  setup_search(&s);

  struct tryrule *found = nullptr;
  int specific_rule_matched = collect_candidates(&s);
  if (s.ntry > 0) {
    sort_candidates(s.tryrules, s.ntry);
    // Match-anything rules do not apply to a name a specific rule matches.
    if (specific_rule_matched)
      for (unsigned int i = 0; i < s.ntry; ++i) {
        struct rule *r = s.tryrules[i].rule;
        if (r->terminal)
          continue;
        for (unsigned int j = 0; j < r->num; ++j)
          if (is_match_anything(r->targets[j])) {
            s.tryrules[i].rule = nullptr;
            break;
          }
      }
    if (!surely_fails(&s)) {
      found = run_passes(&s);
      if (found == nullptr && !archive)
        record_plan(&s);
    } else if (by_shape)
      remember_failure(&s);
  }

  if (found != nullptr) {
    apply_rule(&s, found);
    IDB(depth, _("Found implicit rule '%s' for '%s'.\n"),
        get_rule_defn(found->rule), name);
  }
  int compat = found == nullptr && s.found_compat && !allow_compat_rules;
  release_work_areas(&s);

  if (found != nullptr)
    return 1;
  if (compat) {
    IDB(depth, _("Searching for a compatibility rule for '%s'.\n"), name);
    return pattern_search(file, archive, depth, recursions, 1);
  }
  IDB(depth, _("No implicit rule found for '%s'.\n"), name);
  return 0;
}

int try_implicit_rule(struct file *file, unsigned int depth)
{
  IDB(depth, _("Looking for an implicit rule for '%s'.\n"), file->name);
  if (pattern_search(file, 0, depth, 0, 0))
    return 1;

  if (ar_name(file->name)) {
    IDB(depth, _("Looking for archive-member implicit rule for '%s'.\n"),
        file->name);
    if (pattern_search(file, 1, depth, 0, 0))
      return 1;
    IDB(depth, _("No archive-member implicit rule found for '%s'.\n"),
        file->name);
  }
  return 0;
}
