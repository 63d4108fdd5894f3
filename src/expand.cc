// Expansion engine: variable references, substitution references and the
// hand-off of function calls, written into one shared growable buffer.
#include "makeint.h"
#include "nameseq.h"

#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>

#include "commands.h"
#include "debug.h"
#include "filedef.h"
#include "function.h"
#include "variable.h"

extern char **environ;

char *variable_buffer;
size_t variable_buffer_length;

const struct floc *reading_file;
const struct floc **expanding_var = &reading_file;

unsigned int env_recursion;

// A NUL-terminated copy of a piece of text, kept on the stack when short so
// that expanding a reference costs no heap allocation.
template <size_t N> struct text_copy {
  char small[N];
  char *p;
  text_copy(const char *s, size_t n)
  {
    p = n < N ? small : (char *)xmalloc(n + 1);
    memcpy(p, s, n);
    p[n] = '\0';
  }
  ~text_copy()
  {
    if (p != small)
      free(p);
  }
  // The same with one leading character.
  text_copy(char lead, const char *s, size_t n)
  {
    p = n + 1 < N ? small : (char *)xmalloc(n + 2);
    p[0] = lead;
    memcpy(p + 1, s, n);
    p[n + 1] = '\0';
  }
  text_copy(const text_copy &) = delete;
  text_copy &operator=(const text_copy &) = delete;
};

// A user function that calls itself without end never meets the
// self-reference check (every call renews its budget), so nesting is bounded
// by the stack instead: when little of it is left, the run stops with an
// error rather than crash.  What is left is measured against the stack's
// real lower end, taken from the thread's own stack (which accounts for the
// limit in force and for what the environment occupies), so the guard holds
// for small stacks too.  The reserves scale down with the stack, as a small
// stack cannot spare half a megabyte.
//
// Finding the lower end means reading the process's memory map, which costs
// more than all the rest of a small sub-make's start-up, and most runs never
// nest deep.  So where the limit is large, the measure is taken only once
// the stack has grown a stretch below where it stood at start-up: a stack
// allowed at least stack_defer_limit keeps, by the kernel's own bound on the
// arguments and environment, far more than that stretch plus the largest
// reserve below the start, so no check before then could have failed.  The
// figures are those the start-up position gives, as when measured at once.
static uintptr_t stack_start; // the stack pointer at start-up
static uintptr_t stack_probe; // below this the limits are measured
static uintptr_t stack_low;
static uintptr_t reserve_named; // a variable recursing into itself
static uintptr_t reserve_final; // any nesting
static const uintptr_t stack_defer_stretch = 256u << 10;
static const rlim_t stack_defer_limit = 4u << 20;

static void note_stack_limits()
{
  uintptr_t sp = stack_start;
  uintptr_t low = 0;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void *addr;
    size_t size;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0 && (uintptr_t)addr < sp)
      low = (uintptr_t)addr;
    pthread_attr_destroy(&attr);
  }
  if (low == 0) {
    struct rlimit rl;
    uintptr_t limit = 8u << 20;
    if (getrlimit(RLIMIT_STACK, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
      limit = (uintptr_t)rl.rlim_cur;
    low = limit < sp ? sp - limit : 1;
  }
  // An unlimited stack still stops runaway nesting within a gigabyte.
  const uintptr_t most = (uintptr_t)1 << 30;
  if (sp - low > most)
    low = sp - most;
  uintptr_t size = sp - low;
  reserve_final = std::min<uintptr_t>(384u << 10, size / 8 * 3);
  reserve_named = std::min<uintptr_t>(512u << 10, size / 2);
  stack_low = low;
  stack_probe = UINTPTR_MAX;
}

static void note_stack_start()
{
  char here;
  stack_start = (uintptr_t)&here;
  struct rlimit rl;
  if (getrlimit(RLIMIT_STACK, &rl) == 0 && rl.rlim_cur >= stack_defer_limit &&
      stack_start > stack_defer_stretch)
    stack_probe = stack_start - stack_defer_stretch;
  else
    note_stack_limits();
}

// Whether less than reserve bytes of stack are left below the caller.
static bool stack_exhausted(uintptr_t reserve)
{
  char here;
  uintptr_t at = (uintptr_t)&here;
  if (at >= stack_probe)
    return false;
  if (stack_low == 0 && stack_start != 0)
    note_stack_limits();
  return stack_low != 0 && at < stack_low + reserve;
}

char *initialize_variable_output()
{
  if (stack_start == 0)
    note_stack_start();
  if (variable_buffer == nullptr) {
    variable_buffer_length = 200;
    variable_buffer = (char *)xmalloc(variable_buffer_length);
    variable_buffer[0] = '\0';
  }
  return variable_buffer;
}

char *variable_buffer_grow(char *ptr, size_t length)
{
  size_t offset = (size_t)(ptr - variable_buffer);
  size_t needed = offset + length;
  size_t doubled = variable_buffer_length * 2;
  variable_buffer_length = doubled > needed + 100 ? doubled : needed + 100;
  variable_buffer = (char *)xrealloc(variable_buffer, variable_buffer_length);
  return variable_buffer + offset;
}

void install_variable_buffer(char **bufp, size_t *lenp)
{
  *bufp = variable_buffer;
  *lenp = variable_buffer_length;
  variable_buffer = nullptr;
  initialize_variable_output();
}

void restore_variable_buffer(char *buf, size_t len)
{
  free(variable_buffer);
  variable_buffer = buf;
  variable_buffer_length = len;
}

// Names the program itself may reference before anything defines them.
static bool warning_exempt(const char *name, size_t length)
{
  static const char *const exempt[] = {
      "MAKECMDGOALS", "MAKE_RESTARTS", "MAKE_TERMOUT",
      "MAKE_TERMERR", "MAKEOVERRIDES", ".DEFAULT",
      "-*-command-variables-*-", "-*-eval-flags-*-", "VPATH",
      "GPATH",
  };
  for (const char *e : exempt)
    if (strlen(e) == length && memcmp(e, name, length) == 0)
      return true;
  return false;
}

void warn_undefined(const char *name, size_t length)
{
  if (!warn_undefined_variables_flag || warning_exempt(name, length))
    return;
  error(reading_file, length, _("warning: undefined variable '%.*s'"),
        (int)length, name);
}

static char *expand_string_to(char *o, const char *string, size_t length);
static char *expand_variable_at(char *o, struct variable *v, struct file *file);

// Assemble at o the full value of a target-specific '+=' chain for name,
// starting from link l: outer definitions first, each layer after a space.
static char *variable_append(char *o, const char *name, size_t length,
                             const struct variable_set_list *l, int local)
{
  for (; l != nullptr; l = l->next) {
    int nextlocal = local && l->next_is_parent == 0;
    struct variable *v = lookup_variable_in_set(name, length, l->set);
    if (v == nullptr || (v->private_var && !local)) {
      local = nextlocal;
      continue;
    }
    size_t start = (size_t)(o - variable_buffer);
    if (v->append)
      o = variable_append(o, name, length, l->next, nextlocal);
    if ((size_t)(o - variable_buffer) > start)
      o = variable_buffer_output(o, " ", 1);
    if (v->recursive)
      return expand_string_to(o, v->value, SIZE_MAX);
    return variable_buffer_output(o, v->value, strlen(v->value));
  }
  return o;
}

// The value of name in the environment the program was started with.
static const char *startup_env_value(const char *name)
{
  size_t n = strlen(name);
  for (char **ep = environ; ep && *ep; ++ep)
    if (strncmp(*ep, name, n) == 0 && (*ep)[n] == '=')
      return *ep + n + 1;
  return "";
}

// Expand the value of the recursive variable v at o (in the file's chain when
// file is given), detecting self-reference; returns the end of the output.
static char *expand_variable_at(char *o, struct variable *v, struct file *file)
{
  if (v->expanding && env_recursion) {
    if (ISDB(db_verbose)) {
      printf(_("%s:%lu: not recursively expanding %s to export to shell "
               "function\n"),
             v->fileinfo.filenm ? v->fileinfo.filenm : "",
             v->fileinfo.lineno, v->name);
      fflush(stdout);
    }
    const char *env = startup_env_value(v->name);
    return variable_buffer_output(o, env, strlen(env));
  }

  const struct floc **saved_expanding_var = expanding_var;
  const struct floc *this_var = &v->fileinfo;
  if (v->fileinfo.filenm)
    expanding_var = &this_var;

  bool set_reading = false;
  if (reading_file == nullptr) {
    reading_file = &v->fileinfo;
    set_reading = true;
  }

  if (v->expanding) {
    if (v->exp_count != 0 && stack_exhausted(reserve_named)) {
      // Each call renews the budget: a function calling itself without end
      // ends here, and is named as such.
      unsigned int calls = user_calls_of(v);
      if (calls > 1)
        fatal(*expanding_var, strlen(v->name) + INTSTR_LENGTH,
              _("Recursive call of function '%s' nested too deeply (%u calls)"),
              v->name, calls);
    }
    if (v->exp_count == 0 || stack_exhausted(reserve_named))
      fatal(*expanding_var, strlen(v->name),
            _("Recursive variable '%s' references itself (eventually)"),
            v->name);
    --v->exp_count;
  }

  struct variable_set_list *saved_list = current_variable_set_list;
  if (file && file->variables)
    current_variable_set_list = file->variables;

  v->expanding = 1;
  if (v->append)
    o = variable_append(o, v->name, v->length, current_variable_set_list, 1);
  else
    o = expand_string_to(o, v->value, SIZE_MAX);
  v->expanding = 0;

  if (set_reading)
    reading_file = nullptr;
  current_variable_set_list = saved_list;
  expanding_var = saved_expanding_var;
  return o;
}

char *recursively_expand_for_file(struct variable *v, struct file *file)
{
  char *saved_buf;
  size_t saved_len;
  install_variable_buffer(&saved_buf, &saved_len);
  char *o = expand_variable_at(variable_buffer, v, file);
  variable_buffer_output(o, "", 1);
  char *result = variable_buffer;
  variable_buffer = saved_buf;
  variable_buffer_length = saved_len;
  return result;
}

char *reference_variable(char *o, const char *name, size_t length)
{
  struct variable *v = lookup_variable(name, length);
  if (v == nullptr) {
    warn_undefined(name, length);
    return o;
  }
  if (*v->value == '\0' && !v->append)
    return o;
  if (v->recursive)
    return expand_variable_at(o, v, nullptr);
  return variable_buffer_output(o, v->value, strlen(v->value));
}

// $(name:pattern=replacement): every word of name's value matching pattern
// is replaced; a pattern without '%' replaces a suffix.
static char *substitution_reference(char *o, const char *name, size_t namelen,
                                    const char *pat, size_t patlen,
                                    const char *rep, size_t replen)
{
  struct variable *v = lookup_variable(name, namelen);
  if (v == nullptr) {
    warn_undefined(name, namelen);
    return o;
  }
  if (*v->value == '\0')
    return o;

  char *value = v->recursive ? recursively_expand(v) : v->value;

  // Each text gets a leading '%' so that a pattern without one of its own
  // matches (and replaces) a suffix of the word.
  text_copy<128> pattern('%', pat, patlen), replace('%', rep, replen);
  char *ppercent = find_percent(pattern.p + 1);
  if (ppercent) {
    char *rpercent = find_percent(replace.p + 1);
    o = patsubst_expand_pat(o, value, pattern.p + 1, replace.p + 1,
                            ppercent + 1, rpercent ? rpercent + 1 : nullptr);
  } else {
    o = patsubst_expand_pat(o, value, pattern.p, replace.p, pattern.p + 1,
                            replace.p + 1);
  }

  if (value != v->value)
    free(value);
  return o;
}

// A reference between brackets at p (pointing at the opening one); returns
// the position just after the reference, or the terminating NUL when the
// brackets of a computed name never balance.
static const char *bracket_reference(char **op, const char *p)
{
  char openparen = *p;
  char closeparen = openparen == '(' ? ')' : '}';
  const char *begp = p + 1;

  const char *fp = p;
  if (handle_function(op, &fp))
    return fp + 1;

  // One pass to the first closing bracket, noting a '$' (a computed name)
  // and the first ':' (a possible substitution reference).
  const char *end = begp;
  const char *colon = nullptr;
  bool computed = false;
  for (; *end != closeparen; ++end) {
    if (*end == '\0')
      fatal(*expanding_var, 0, _("unterminated variable reference"));
    if (*end == '$')
      computed = true;
    else if (*end == ':' && colon == nullptr)
      colon = end;
  }

  const char *beg = begp;
  const char *next = end + 1;
  char *abeg = nullptr;
  if (computed) {
    int count = 0;
    const char *q;
    for (q = begp; *q != '\0'; ++q) {
      if (*q == openparen)
        ++count;
      else if (*q == closeparen && --count < 0)
        break;
    }
    if (count < 0) {
      abeg = expand_argument(begp, q);
      beg = abeg;
      end = abeg + strlen(abeg);
      next = q + 1;
    } else {
      next = q;
    }
    colon = (const char *)memchr(beg, ':', (size_t)(end - beg));
  }

  const char *equals = colon ? (const char *)memchr(colon + 1, '=', (size_t)(end - colon - 1))
                             : nullptr;
  if (equals)
    *op = substitution_reference(*op, beg, (size_t)(colon - beg), colon + 1,
                                 (size_t)(equals - colon - 1), equals + 1,
                                 (size_t)(end - equals - 1));
  else
    *op = reference_variable(*op, beg, (size_t)(end - beg));

  free(abeg);
  return next;
}

// Expand string (length bytes, or all of it with SIZE_MAX) at o and
// terminate it; returns the position of the terminating NUL.
static char *expand_string_to(char *o, const char *string, size_t length)
{
  if (length == SIZE_MAX)
    length = strlen(string);
  if (length == 0) {
    o = variable_buffer_output(o, "", 1);
    return o - 1;
  }

  // Text nested thousands of levels deep (calls inside calls inside calls)
  // would otherwise run the stack out.
  if (stack_exhausted(reserve_final))
    fatal(*expanding_var, 0, _("expansion nested too deeply"));

  // The text may be the value of a variable that an eval inside the
  // expansion redefines, so work on a copy.
  text_copy<256> copy(string, length);
  const char *p = copy.p;
  const char *const limit = copy.p + length;
  while (true) {
    const char *dollar = (const char *)memchr(p, '$', (size_t)(limit - p));
    if (dollar == nullptr) {
      o = variable_buffer_output(o, p, (size_t)(limit - p) + 1);
      return o - 1;
    }
    o = variable_buffer_output(o, p, (size_t)(dollar - p));
    p = dollar + 1;
    switch (*p) {
    case '$':
      o = variable_buffer_output(o, "$", 1);
      ++p;
      break;
    case '\0':
      o = variable_buffer_output(o, "$", 2);
      return o - 1;
    case '(':
    case '{':
      p = bracket_reference(&o, p);
      break;
    default:
      o = reference_variable(o, p, 1);
      ++p;
      break;
    }
  }
}

char *variable_expand_string(char *line, const char *string, size_t length)
{
  if (line == nullptr)
    line = initialize_variable_output();
  size_t line_offset = (size_t)(line - variable_buffer);
  expand_string_to(line, string, length);
  return variable_buffer + line_offset;
}

char *variable_expand(const char *line)
{
  return variable_expand_string(nullptr, line, SIZE_MAX);
}

char *variable_expand_for_file(const char *line, struct file *file)
{
  if (file == nullptr)
    return variable_expand(line);

  struct variable_set_list *saved_list = current_variable_set_list;
  const struct floc *saved_reading = reading_file;
  if (file->variables)
    current_variable_set_list = file->variables;
  reading_file = file->cmds && file->cmds->fileinfo.filenm ? &file->cmds->fileinfo
                                                           : nullptr;
  char *result = variable_expand(line);
  current_variable_set_list = saved_list;
  reading_file = saved_reading;
  return result;
}

char *allocated_variable_expand_for_file(const char *line, struct file *file)
{
  char *saved_buf = variable_buffer;
  size_t saved_len = variable_buffer_length;
  variable_buffer = nullptr;
  variable_expand_for_file(line, file);
  char *result = variable_buffer;
  variable_buffer = saved_buf;
  variable_buffer_length = saved_len;
  return result;
}

char *expand_argument(const char *str, const char *end)
{
  if (str == end)
    return xstrdup("");
  if (end == nullptr || *end == '\0')
    return allocated_variable_expand(str);
  text_copy<1000> tmp(str, (size_t)(end - str));
  return allocated_variable_expand(tmp.p);
}
