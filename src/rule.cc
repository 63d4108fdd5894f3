// Pattern rules: the ordered rule list, its insertion policy, the conversion
// of suffix rules, the final preparation for searching and the -p listing.
#include "makeint.h"
#include "nameseq.h"
#include "filedef.h"
#include "dep.h"
#include "hash.h"
#include "commands.h"
#include "variable.h"
#include "rule.h"

#include <algorithm>
#include <string>
#include <vector>

struct rule *pattern_rules;
struct rule *last_pattern_rule;
unsigned int num_pattern_rules;
unsigned int max_pattern_targets;
unsigned int max_pattern_deps;
size_t max_pattern_dep_length;
size_t maxsuffix;
unsigned long pattern_rule_changes;

// ---------------------------------------------------------------------------
// The list.

// The listed rules by the hash of their first target: each bucket chains
// its rules in list order (rules are only ever appended or removed), so
// that a new rule is compared only with the few that may duplicate it, not
// with every rule before it: the suffix-rule conversion of every run
// inserts many rules.
static const unsigned int key_buckets = 64;
static struct rule *key_heads[key_buckets];
static struct rule *key_tails[key_buckets];

static void index_rule(struct rule *r)
{
  unsigned int b = r->key_hash % key_buckets;
  r->key_next = nullptr;
  if (key_tails[b] != nullptr)
    key_tails[b]->key_next = r;
  else
    key_heads[b] = r;
  key_tails[b] = r;
}

static void unindex_rule(struct rule *r)
{
  unsigned int b = r->key_hash % key_buckets;
  struct rule *prev = nullptr;
  struct rule *q = key_heads[b];
  while (q != nullptr && q != r) {
    prev = q;
    q = q->key_next;
  }
  if (q == nullptr)
    return; // a new rule never listed
  if (prev != nullptr)
    prev->key_next = r->key_next;
  else
    key_heads[b] = r->key_next;
  if (key_tails[b] == r)
    key_tails[b] = prev;
}

// Free a rule's own storage (never its recipe, which files and other rules
// may share) and unlink it; lastrule is the rule before it, or null.
static void freerule(struct rule *rule, struct rule *lastrule)
{
  struct rule *next = rule->next;
  ++pattern_rule_changes;
  unindex_rule(rule);

  for (struct dep *d = rule->deps; d != nullptr; d = d->next)
    if (d->need_2nd_expansion)
      free((char *)d->name);
  free_dep_chain(rule->deps);
  if (rule->targets != &rule->one_target) {
    free(rule->targets);
    free(rule->suffixes);
    free(rule->lens);
  }
  free(rule->_defn);
  // The recipe may be another rule's or a suffix rule's too.
  keep_until_exit(rule->cmds);

  if (pattern_rules == rule) {
    if (lastrule != nullptr)
      abort();
    pattern_rules = next;
  } else if (lastrule != nullptr) {
    lastrule->next = next;
  }
  if (last_pattern_rule == rule)
    last_pattern_rule = lastrule;
  free(rule);
}

static void append_rule(struct rule *r)
{
  ++pattern_rule_changes;
  if (pattern_rules == nullptr)
    pattern_rules = r;
  else
    last_pattern_rule->next = r;
  last_pattern_rule = r;
  index_rule(r);
}

// Same length and the same prerequisite names, element by element.
static int same_deps(const struct dep *a, const struct dep *b)
{
  for (; a != nullptr && b != nullptr; a = a->next, b = b->next)
    if (strcmp(dep_name(a), dep_name(b)) != 0)
      return 0;
  return a == nullptr && b == nullptr;
}

// Does r have the prerequisites of the new rule and only targets equal to
// one of the new rule's targets?
static int duplicates(const struct rule *r, const struct rule *nr)
{
  for (unsigned int ti = 0; ti < nr->num; ++ti) {
    unsigned int j = 0;
    while (j < r->num && strcmp(r->targets[j], nr->targets[ti]) == 0)
      ++j;
    if (j == r->num)
      return same_deps(r->deps, nr->deps);
  }
  return 0;
}

static unsigned int target_hash(const struct rule *r, unsigned int i)
{
  return jhash_string_n((const unsigned char *)r->targets[i], r->lens[i]);
}

// The first listed rule that the new rule duplicates, or null.  A
// duplicate's first target is one of the new rule's targets, so only the
// buckets of their hashes are searched; their rules are in list order.
static struct rule *first_duplicate(const struct rule *nr)
{
  struct rule *found = nullptr;
  for (unsigned int ti = 0; ti < nr->num; ++ti) {
    unsigned int h = ti == 0 ? nr->key_hash : target_hash(nr, ti);
    for (struct rule *r = key_heads[h % key_buckets]; r != nullptr;
         r = r->key_next) {
      if (r == found)
        break; // an earlier target found this one already
      if (r->key_hash != h || !duplicates(r, nr))
        continue;
      if (found == nullptr)
        found = r;
      else {
        // Of two candidates, the one listed first.
        for (struct rule *q = pattern_rules; q != found; q = q->next)
          if (q == r) {
            found = r;
            break;
          }
      }
      break;
    }
  }
  return found;
}

// Insert a new rule, its targets' lengths set.  Returns 1 if it was kept, 0
// if it was discarded in favour of an identical rule already in the list.
static int new_pattern_rule(struct rule *rule, int override)
{
  rule->in_use = 0;
  rule->terminal = 0;
  rule->next = nullptr;
  rule->key_hash = target_hash(rule, 0);

  struct rule *dup = first_duplicate(rule);
  if (dup != nullptr) {
    if (!override) {
      rule->cmds = nullptr;
      freerule(rule, nullptr);
      return 0;
    }
    // A redefined rule moves to the end of the list.
    struct rule *lastrule = nullptr;
    for (struct rule *r = pattern_rules; r != dup; r = r->next)
      lastrule = r;
    freerule(dup, lastrule);
  }
  append_rule(rule);
  return 1;
}

void create_pattern_rule(const char **targets, const char **target_percents,
                         unsigned short n, int terminal, struct dep *deps,
                         struct commands *commands, int override)
{
  struct rule *r = (struct rule *)xcalloc(sizeof(struct rule));
  r->num = n;
  r->cmds = commands;
  r->deps = deps;
  r->targets = targets;
  r->suffixes = target_percents;
  r->lens = (unsigned int *)xmalloc(n * sizeof(unsigned int));
  for (unsigned short i = 0; i < n; ++i) {
    r->lens[i] = (unsigned int)strlen(targets[i]);
    ++r->suffixes[i];
  }
  if (new_pattern_rule(r, override))
    r->terminal = terminal ? 1 : 0;
}

// A rule of one target pattern (interned, percent at its '%'), its arrays
// in the record itself.
static struct rule *one_target_rule(const char *target, const char *percent)
{
  struct rule *r = (struct rule *)xcalloc(sizeof(struct rule));
  r->num = 1;
  r->one_target = target;
  r->one_suffix = percent + 1;
  r->one_len = (unsigned int)strlen(target);
  r->targets = &r->one_target;
  r->suffixes = &r->one_suffix;
  r->lens = &r->one_len;
  return r;
}

static struct commands *builtin_commands(const char *text)
{
  struct commands *c = (struct commands *)xcalloc(sizeof(struct commands));
  c->fileinfo.filenm = nullptr;
  c->fileinfo.lineno = 0;
  c->fileinfo.offset = 0;
  // The table's own text: a recipe is never freed nor written to.
  c->commands = (char *)text;
  c->command_lines = nullptr;
  c->recipe_prefix = '\t';
  return c;
}

void install_pattern_rule(struct pspec *p, int terminal)
{
  const char *target = strcache_add(p->target);
  const char *percent = find_percent_cached(&target);
  if (percent == nullptr)
    abort();
  struct rule *r = one_target_rule(target, percent);

  r->deps = builtin_word_deps(p->dep);

  if (new_pattern_rule(r, 0)) {
    r->terminal = terminal ? 1 : 0;
    r->cmds = builtin_commands(p->commands);
  }
}

// ---------------------------------------------------------------------------
// Suffix rules.

// One suffix rule as a pattern rule, from interned patterns: the target
// (percent at its '%') and the prerequisite, if any.  An identical rule
// that already exists wins.
//
// A converted rule can duplicate only a rule of its own target, and while no
// suffix is listed twice no two converted rules are alike.  So, during the
// conversion, a rule whose target no rule listed before it began has (as
// told by the hashes of those targets, kept here) goes straight to the end
// of the list, without being compared with the converted rules of its
// target; any other is inserted as every rule is.
static const std::vector<unsigned int> *earlier_target_hashes;

static void convert_suffix_rule(const char *target, const char *percent,
                                const char *source, struct commands *cmds)
{
  struct rule *r = one_target_rule(target, percent);
  if (source != nullptr) {
    r->deps = alloc_dep();
    r->deps->name = source;
  }
  r->cmds = cmds;
  if (earlier_target_hashes != nullptr) {
    unsigned int h = target_hash(r, 0);
    if (std::find(earlier_target_hashes->begin(), earlier_target_hashes->end(),
                  h) == earlier_target_hashes->end()) {
      r->in_use = 0;
      r->terminal = 0;
      r->next = nullptr;
      r->key_hash = h;
      append_rule(r);
      return;
    }
  }
  new_pattern_rule(r, 0);
}

// A suffix and its pattern "%" + suffix, interned.
struct suffix_pattern {
  const char *name;
  size_t len;
  const char *pattern;
};

// The double-suffix rule source+target, if it has a usable recipe; name
// holds the two suffixes joined.
static void convert_double_suffix(const struct suffix_pattern &source,
                                  const struct suffix_pattern &target,
                                  const char *name)
{
  struct file *f = lookup_file(name);
  if (f == nullptr || f->cmds == nullptr)
    return;
  if (f->deps != nullptr) {
    if (posix_pedantic)
      return;
    error(&f->cmds->fileinfo, 0,
          _("warning: ignoring prerequisites on suffix rule definition"));
  }
  if (strcmp(target.name, ".a") == 0) {
    const char *member = strcache_add("(%.o)");
    convert_suffix_rule(member, member + 1, source.pattern, f->cmds);
  }
  convert_suffix_rule(target.pattern, target.pattern, source.pattern, f->cmds);
}

// The suffixes by content, for splitting a name into two of them: open
// addressing over a power-of-two table, each bucket chaining the indexes of
// equal suffixes in list order.
struct suffix_index {
  std::vector<int> heads;
  std::vector<int> next;
  unsigned int mask = 0;
};

static unsigned int suffix_text_hash(const char *s, size_t len)
{
  return jhash_string_n((const unsigned char *)s, len);
}

static void build_suffix_index(suffix_index &ix,
                               const std::vector<suffix_pattern> &suffixes)
{
  size_t size = 16;
  while (size < 2 * suffixes.size())
    size *= 2;
  ix.mask = (unsigned int)(size - 1);
  ix.heads.assign(size, -1);
  ix.next.assign(suffixes.size(), -1);
  std::vector<int> tails(size, -1);
  for (size_t i = 0; i < suffixes.size(); ++i) {
    const suffix_pattern &s = suffixes[i];
    unsigned int b = suffix_text_hash(s.name, s.len) & ix.mask;
    // Probe past buckets of other contents.
    while (ix.heads[b] >= 0) {
      const suffix_pattern &h = suffixes[ix.heads[b]];
      if (h.len == s.len && memcmp(h.name, s.name, s.len) == 0)
        break;
      b = (b + 1) & ix.mask;
    }
    if (ix.heads[b] < 0)
      ix.heads[b] = (int)i;
    else
      ix.next[tails[b]] = (int)i;
    tails[b] = (int)i;
  }
}

// The first index of the suffix equal to text, or -1.
static int find_suffix(const suffix_index &ix,
                       const std::vector<suffix_pattern> &suffixes,
                       const char *text, size_t len)
{
  for (unsigned int b = suffix_text_hash(text, len) & ix.mask; ix.heads[b] >= 0;
       b = (b + 1) & ix.mask) {
    const suffix_pattern &h = suffixes[ix.heads[b]];
    if (h.len == len && memcmp(h.name, text, len) == 0)
      return ix.heads[b];
  }
  return -1;
}

// Whether no suffix is listed twice.
static bool distinct_suffixes(const suffix_index &ix)
{
  for (int n : ix.next)
    if (n >= 0)
      return false;
  return true;
}

// A pair of suffixes whose joined name is filed.
struct suffix_pair {
  int source, target;
  const char *name;
};

// The pairs of different suffixes whose joined name is a filed name, in the
// order of the suffix list (source first, then target): only these can
// hold a suffix rule.  Every suffix begins with '.', so a joined name is
// cut where a '.' begins its second part.
static std::vector<suffix_pair>
filed_suffix_pairs(const std::vector<suffix_pattern> &suffixes,
                   const suffix_index &ix)
{
  std::vector<suffix_pair> pairs;
  size_t count;
  const char *const *names = filed_dot_names(&count);
  for (size_t n = 0; n < count; ++n) {
    const char *name = names[n];
    size_t len = strlen(name);
    for (size_t cut = 1; cut < len; ++cut) {
      if (name[cut] != '.')
        continue;
      int first = find_suffix(ix, suffixes, name, cut);
      if (first < 0)
        continue;
      int second = find_suffix(ix, suffixes, name + cut, len - cut);
      if (second < 0 ||
          (cut == len - cut && memcmp(name, name + cut, cut) == 0))
        continue;
      for (int i = first; i >= 0; i = ix.next[i])
        for (int j = second; j >= 0; j = ix.next[j])
          pairs.push_back({i, j, name});
    }
  }
  std::sort(pairs.begin(), pairs.end(),
            [](const suffix_pair &a, const suffix_pair &b) {
              return a.source != b.source ? a.source < b.source
                                          : a.target < b.target;
            });
  return pairs;
}

void convert_to_pattern()
{
  maxsuffix = 0;
  if (suffix_file == nullptr)
    return;
  // Every pair of suffixes is tried, so each suffix is measured and its
  // pattern made once.
  std::vector<suffix_pattern> suffixes;
  std::string pattern = "%";
  // Whether every suffix begins with '.' and holds no '/': then every
  // joined name is filed as it is written (no leading "./" to lose) and is
  // among the filed names that begin with '.' and hold no '/'.  The
  // data base listing shows how many lookups the file table served, so
  // with it every pair is looked up as written.
  bool dotted = !print_data_base_flag;
  for (struct dep *d = suffix_file->deps; d != nullptr; d = d->next) {
    const char *s = dep_name(d);
    size_t l = strlen(s);
    pattern.replace(1, std::string::npos, s, l);
    suffixes.push_back({s, l, strcache_add_len(pattern.data(), l + 1)});
    if (l > maxsuffix)
      maxsuffix = l;
    if (s[0] != '.' || memchr(s, '/', l) != nullptr)
      dotted = false;
  }

  const char *match_any = strcache_add("%");
  std::vector<char> name(2 * maxsuffix + 1);
  suffix_index ix;
  build_suffix_index(ix, suffixes);
  std::vector<suffix_pair> pairs;
  if (dotted)
    pairs = filed_suffix_pairs(suffixes, ix);

  std::vector<unsigned int> earlier;
  if (distinct_suffixes(ix)) {
    for (const struct rule *r = pattern_rules; r != nullptr; r = r->next)
      for (unsigned int i = 0; i < r->num; ++i)
        earlier.push_back(i == 0 ? r->key_hash : target_hash(r, i));
    earlier_target_hashes = &earlier;
  }
  size_t next_pair = 0;
  for (size_t i = 0; i < suffixes.size(); ++i) {
    const suffix_pattern &s = suffixes[i];
    // Keeps match-anything rules away from names with a known suffix.
    convert_suffix_rule(s.pattern, s.pattern, nullptr, nullptr);

    struct file *single = lookup_file(s.name);
    if (single != nullptr && single->cmds != nullptr)
      convert_suffix_rule(match_any, match_any, s.pattern, single->cmds);

    if (dotted) {
      // A pair whose name is not filed has no rule to convert.
      for (; next_pair < pairs.size() && pairs[next_pair].source == (int)i;
           ++next_pair)
        convert_double_suffix(s, suffixes[pairs[next_pair].target],
                              pairs[next_pair].name);
      continue;
    }
    memcpy(name.data(), s.name, s.len);
    for (const suffix_pattern &s2 : suffixes) {
      if (s2.len == s.len && memcmp(s2.name, s.name, s.len) == 0)
        continue;
      memcpy(name.data() + s.len, s2.name, s2.len + 1);
      convert_double_suffix(s, s2, name.data());
    }
  }
  earlier_target_hashes = nullptr;
}

// ---------------------------------------------------------------------------
// Preparing the list for searching.

static size_t dep_text_length(const struct dep *d)
{
  const char *n = dep_name(d);
  size_t l = strlen(n);
  // Room for replacing each '%' by a five-character reference.
  if (d->need_2nd_expansion)
    for (const char *p = strchr(n, '%'); p != nullptr; p = strchr(p + 1, '%'))
      l += 4;
  return l;
}

// Mark a prerequisite pattern whose directory part (before a '%' in its last
// component) does not exist.
static void note_missing_directory(struct dep *d)
{
  d->changed = 0;
  const char *n = dep_name(d);
  const char *slash = strrchr(n, '/');
  if (slash == nullptr || strchr(slash, '%') == nullptr)
    return;
  std::string dir = slash == n ? std::string("/") : std::string(n, slash - n);
  d->changed = !dir_file_exists_p(dir.c_str(), "");
}

void snap_implicit_rules()
{
  struct dep *extra =
      expand_extra_prereqs(lookup_variable(".EXTRA_PREREQS", 14));
  unsigned int nextra = 0;
  max_pattern_dep_length = 0;
  for (struct dep *d = extra; d != nullptr; d = d->next) {
    ++nextra;
    size_t l = dep_text_length(d);
    if (l > max_pattern_dep_length)
      max_pattern_dep_length = l;
  }

  num_pattern_rules = max_pattern_targets = max_pattern_deps = 0;
  for (struct rule *r = pattern_rules; r != nullptr; r = r->next) {
    ++num_pattern_rules;
    if (r->num > max_pattern_targets)
      max_pattern_targets = r->num;

    unsigned int ndeps = 0;
    struct dep *last = nullptr;
    for (struct dep *d = r->deps; d != nullptr; d = d->next) {
      ++ndeps;
      size_t l = dep_text_length(d);
      if (l > max_pattern_dep_length)
        max_pattern_dep_length = l;
      note_missing_directory(d);
      last = d;
    }

    if (extra != nullptr) {
      struct dep *copy = copy_dep_chain(extra);
      if (last == nullptr)
        r->deps = copy;
      else
        last->next = copy;
    }
    if (ndeps + nextra > max_pattern_deps)
      max_pattern_deps = ndeps + nextra;
  }

  free_dep_chain(extra);
}

// ---------------------------------------------------------------------------
// Printing.

const char *get_rule_defn(struct rule *r)
{
  if (r->_defn != nullptr)
    return r->_defn;

  std::string s;
  for (unsigned int i = 0; i < r->num; ++i) {
    if (i > 0)
      s += ' ';
    s += r->targets[i];
  }
  s += r->terminal ? "::" : ":";

  for (const struct dep *d = r->deps; d != nullptr; d = d->next) {
    if (d->ignore_mtime)
      continue;
    if (d->wait_here)
      s += " .WAIT";
    s += ' ';
    s += dep_name(d);
  }
  int first = 1;
  for (const struct dep *d = r->deps; d != nullptr; d = d->next) {
    if (!d->ignore_mtime)
      continue;
    s += first ? " | " : " ";
    first = 0;
    if (d->wait_here)
      s += ".WAIT ";
    s += dep_name(d);
  }

  r->_defn = xstrdup(s.c_str());
  return r->_defn;
}

static void print_rule(struct rule *r)
{
  fputs(get_rule_defn(r), stdout);
  putchar('\n');
  if (r->cmds != nullptr)
    print_commands(r->cmds);
}

void print_rule_data_base()
{
  puts(_("\n# Implicit Rules"));

  unsigned int rules = 0, terminal = 0;
  for (struct rule *r = pattern_rules; r != nullptr; r = r->next) {
    ++rules;
    putchar('\n');
    print_rule(r);
    if (r->terminal)
      ++terminal;
  }

  if (rules == 0)
    puts(_("\n# No implicit rules."));
  else
    printf(_("\n# %u implicit rules, %u (%.1f%%) terminal."), rules, terminal,
           (double)terminal / (double)rules * 100.0);

  if (num_pattern_rules != 0 && num_pattern_rules != rules)
    fatal(NILF, INTSTR_LENGTH * 2, _("BUG: num_pattern_rules is wrong!  %u != %u"),
          num_pattern_rules, rules);
}

void rules_reset()
{
  while (pattern_rules != nullptr)
    freerule(pattern_rules, nullptr);
  last_pattern_rule = nullptr;
  memset(key_heads, 0, sizeof key_heads);
  memset(key_tails, 0, sizeof key_tails);
  ++pattern_rule_changes;
  num_pattern_rules = max_pattern_targets = max_pattern_deps = 0;
  max_pattern_dep_length = maxsuffix = 0;
}
