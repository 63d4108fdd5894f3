// Archive members: names of the form archive(member), their dates, touching
// them and matching member patterns, on top of the archive reader.
#include "ar.h"
#include "main.h"
#include "dep.h"
#include "filedef.h"

#include <fnmatch.h>

// Recognises names of the form archive(member), splits them, and answers questions about the
// member by scanning the archive. Splitting relies on the name having passed the recognition test.
// Date lookup and pattern matching hand ar_scan a callback whose return value decides whether the
// scan goes on. Before a member is dated or touched, the archive's own modification time is
// requested through its file record.
int ar_name(const char *name)
{
  const char *p = strchr(name, '(');
  if (p == nullptr || p == name)
    return 0;
  // The closing parenthesis must be the last character and the member must not be empty:
  // "lib.a(x.o)" passes, "lib.a()" and "lib.a(x.o)c" do not.
  const char *end = p + strlen(p) - 1;
  if (*end != ')' || end == p + 1)
    return 0;
  if (p[1] == '(' && end[-1] == ')')
    OS(fatal, NILF, _("attempt to use unsupported feature: '%s'"), name);
  return 1;
}

void ar_parse_name(const char *name, char **arname_p, char **memname_p)
{
  const char *p = strchr(name, '(');
  if (p == nullptr)
    OS(fatal, NILF, _("Internal: ar_parse_name: bad name '%s'"), name);
  // end is taken to be the final ')' without a check; "lib.a(x.o)" yields "lib.a" and "x.o", both
  // for the caller to free.
  const char *end = name + strlen(name) - 1;
  if (arname_p)
    *arname_p = xstrndup(name, (size_t)(p - name));
  if (memname_p)
    *memname_p = xstrndup(p + 1, (size_t)(end - (p + 1)));
}

static intmax_t member_date(int, const char *mem, int truncated, long int,
                            long int, long int, intmax_t date, int, int,
                            unsigned int, const void *name)
{
  // Zero lets the scan continue; a non-zero date stops it and becomes ar_scan's result.
  return ar_name_equal((const char *)name, mem, truncated) ? date : 0;
}

uintmax_t ar_member_date(const char *name)
{
  char *arname, *memname;
  ar_parse_name(name, &arname, &memname);

  // Learn the archive's time now, before a recipe may change the archive.
  struct file *arfile = lookup_file(arname);
  // A record is made only for an archive that exists, and under the interned name, because arname
  // is freed below.
  if (arfile == nullptr && file_exists_p(arname))
    arfile = enter_file(strcache_add(arname));
  if (arfile != nullptr)
    (void)f_mtime(arfile, 0);

  intmax_t val = ar_scan(arname, member_date, memname);
  free(arname);
  free(memname);
  // A missing member (0) and a failed scan (-1 or -2) both become the largest uintmax_t value.
  return val <= 0 ? (uintmax_t)-1 : (uintmax_t)val;
}

int ar_touch(const char *name)
{
  char *arname, *memname;
  ar_parse_name(name, &arname, &memname);

  // The touch changes the archive: record its time first.
  const char *arname_c = strcache_add(arname);
  struct file *arfile = lookup_file(arname_c);
  if (arfile == nullptr)
    arfile = enter_file(arname_c);
  (void)f_mtime(arfile, 0);

  // Failure is assumed; only a return of 0 from ar_member_touch clears it.
  int val = 1;
  switch (ar_member_touch(arname, memname)) {
  case 0:
    val = 0;
    break;
  case -1:
    OS(error, NILF, _("touch: Archive '%s' does not exist"), arname);
    break;
  case -2:
    OS(error, NILF, _("touch: '%s' is not a valid archive"), arname);
    break;
  case -3:
    perror_with_name("touch: ", arname);
    break;
  case 1:
    OSS(error, NILF, _("touch: Member '%s' does not exist in '%s'"), memname,
        arname);
    break;
  default:
    OS(error, NILF, _("touch: Bad return code from ar_member_touch on '%s'"),
       name);
    break;
  }

  free(arname);
  free(memname);
  return val;
}

// ---------------------------------------------------------------------------
// Member patterns.

struct ar_glob_state {
  const char *arname;
  const char *pattern;
  size_t size;
  struct nameseq *chain;
  uint32_t n;
};

static intmax_t ar_glob_match(int, const char *mem, int, long int, long int,
                              long int, intmax_t, int, int, unsigned int,
                              const void *arg)
{
  struct ar_glob_state *state = (struct ar_glob_state *)arg;
  // With these flags a wild card matches neither '/' nor a leading period, so "*.o" skips ".x.o".
  if (fnmatch(state->pattern, mem, FNM_PATHNAME | FNM_PERIOD) == 0) {
    // The caller of ar_glob picks the size, so a record can be larger than struct nameseq.
    struct nameseq *ns = (struct nameseq *)alloc_seq_record(state->size);
    ns->name = strcache_add(concat(4, state->arname, "(", mem, ")"));
    ns->next = state->chain;
    state->chain = ns;
    ++state->n;
  }
  // Zero even after a match, so that later members are visited too; the matches travel back
  // through state.
  return 0;
}

// Whether pattern holds a wild card: '*', '?' or a closed '[...]'.  With
// quote, a backslash hides the next character.
static int ar_glob_pattern_p(const char *pattern, int quote)
{
  int opened = 0;
  for (const char *p = pattern; *p != '\0'; ++p)
    switch (*p) {
    case '?':
    case '*':
      return 1;
    case '\\':
      if (quote && p[1] != '\0')
        ++p;
      break;
    case '[':
      opened = 1;
      break;
    case ']':
      // A ']' counts only after an earlier '[', so "a]b[" is no pattern.
      if (opened)
        return 1;
      break;
    }
  return 0;
}

struct nameseq *ar_glob(const char *arname, const char *member_pattern,
                        size_t size)
{
  if (!ar_glob_pattern_p(member_pattern, 1))
    return nullptr;

  complete_locale(); // members are matched by collation
  struct ar_glob_state state = {arname, member_pattern, size, nullptr, 0};
  ar_scan(arname, ar_glob_match, &state);
  if (state.chain == nullptr)
    return nullptr;

  // The scan built the list newest first; give it the names sorted.
  const char **names = (const char **)xmalloc(state.n * sizeof *names);
  uint32_t i = 0;
  for (struct nameseq *ns = state.chain; ns != nullptr; ns = ns->next)
    names[i++] = ns->name;
  // Only the names are sorted, then written back along the unchanged links: members met as b, a, c
  // are chained c, a, b and end up a, b, c.
  qsort(names, i, sizeof *names, alpha_compare);
  i = 0;
  for (struct nameseq *ns = state.chain; ns != nullptr; ns = ns->next)
    ns->name = names[i++];
  free(names);
  return state.chain;
}
