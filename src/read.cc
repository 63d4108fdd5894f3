// The makefile reader: logical lines and scanners, conditionals, statement
// evaluation, rule and target-variable recording, and finding and
// including makefiles.
#include "makeint.h"

#include "commands.h"
#include "debug.h"
#include "dep.h"
#include "filedef.h"
#include "read.h"
#include "rule.h"
#include "trace.h"
#include "variable.h"

#include <dirent.h>
#include <string_view>

char cmd_prefix = '\t';
struct goaldep *read_files;

// Directories searched for included makefiles (null-terminated, interned).
static const char **include_directories;

static const char *const default_include_directories[] = {
    "/usr/zeb/include", "/usr/local/include", "/usr/include", nullptr};

static const char *const default_makefiles[] = {"ZEBmakefile", "makefile",
                                                "Makefile", nullptr};

static struct conditionals toplevel_conditionals;
static struct conditionals *conditionals = &toplevel_conditionals;

// Has the word of length len at s the text of the literal w?
#define word1eq(s, len, w) ((len) == sizeof(w) - 1 && memcmp((s), (w), (len)) == 0)

// ---------------------------------------------------------------------------
// Line reading.

// Double the file line buffer, keeping *p at the same offset.
static void grow_line_buffer(struct ebuffer *ebuf, char **p, char **end)
{
  size_t off = *p - ebuf->bufstart;
  ebuf->size *= 2;
  ebuf->bufstart = (char *)xrealloc(ebuf->bufstart, ebuf->size);
  ebuf->buffer = ebuf->bufstart;
  *p = ebuf->bufstart + off;
  *end = ebuf->bufstart + ebuf->size;
}

long readstring(struct ebuffer *ebuf)
{
  char *end = ebuf->bufstart + ebuf->size;
  if (ebuf->bufnext >= end)
    return -1;

  char *p = ebuf->bufnext;
  ebuf->buffer = p;
  // Backslash parity counts only within the current physical line.
  int backslash = 0;
  for (; p < end && *p != '\0'; ++p) {
    if (*p == '\\')
      backslash = !backslash;
    else if (*p == '\n') {
      if (!backslash)
        break;
      backslash = 0;
    } else
      backslash = 0;
  }
  if (p < end && *p == '\n') {
    *p = '\0';
    ebuf->bufnext = p + 1;
  } else
    ebuf->bufnext = end + 1;
  return 0;
}

// Make room for need more bytes after *p in the file line buffer, doubling
// its size as often as needed.
static void reserve_line_buffer(struct ebuffer *ebuf, char **p, size_t need)
{
  char *end = ebuf->bufstart + ebuf->size;
  while ((size_t)(end - *p) < need)
    grow_line_buffer(ebuf, p, &end);
}

// The size of the read-ahead of a makefile.
static const size_t read_ahead_size = 16 * 1024;

// The next piece of the makefile: up to and including the next newline,
// or as much as was read ahead before the end of the file.  Returns its
// length, 0 at the end of the file; *line_end tells whether the piece
// ends with a newline.  One read fills the read-ahead for many lines, at
// a fraction of the cost of a read of each line.
static size_t next_piece(struct ebuffer *ebuf, const char **piece,
                         bool *line_end)
{
  if (ebuf->read_ahead == nullptr)
    ebuf->read_ahead = (char *)xmalloc(read_ahead_size);
  if (ebuf->read_ahead_pos == ebuf->read_ahead_len) {
    size_t n;
    for (;;) {
      errno = 0;
      n = fread(ebuf->read_ahead, 1, read_ahead_size, ebuf->fp);
      if (n > 0 || errno != EINTR || !ferror(ebuf->fp))
        break;
      clearerr(ebuf->fp);
    }
    ebuf->read_ahead_pos = 0;
    ebuf->read_ahead_len = n;
    if (n == 0)
      return 0;
  }
  const char *s = ebuf->read_ahead + ebuf->read_ahead_pos;
  size_t avail = ebuf->read_ahead_len - ebuf->read_ahead_pos;
  const char *nl = (const char *)memchr(s, '\n', avail);
  size_t len = nl != nullptr ? (size_t)(nl + 1 - s) : avail;
  ebuf->read_ahead_pos += len;
  *piece = s;
  *line_end = nl != nullptr;
  return len;
}

long readline(struct ebuffer *ebuf)
{
  if (ebuf->fp == nullptr)
    return readstring(ebuf);

  // Each physical line is taken whole, NUL bytes included, so that a NUL
  // never meets a buffer boundary; the text behind a NUL is then dropped
  // as if the line had ended there without its newline.
  char *p = ebuf->bufstart;
  long nlines = 0;
  ebuf->buffer = ebuf->bufstart;
  *p = '\0';

  for (;;) {
    // The physical line goes to p, in as many pieces as it was read in.
    size_t line_off = p - ebuf->bufstart;
    bool line_end = false;
    const char *piece;
    size_t n;
    while (!line_end && (n = next_piece(ebuf, &piece, &line_end)) > 0) {
      reserve_line_buffer(ebuf, &p, n + 1);
      memcpy(p, piece, n);
      p += n;
    }
    char *line = ebuf->bufstart + line_off;
    size_t len = p - line;
    if (len == 0)
      break;
    *p = '\0';

    if (line[0] == '\0') {
      // Reported at the logical line's location (its first physical line).
      error(&ebuf->floc, 0,
            _("warning: NUL character seen; rest of line ignored"));
      p = line;
      *p++ = '\n';
      *p = '\0';
    } else {
      char *nul = (char *)memchr(line, '\0', len);
      if (nul != nullptr) {
        // The rest of this physical line is hidden; the logical line goes
        // on with the next physical line.
        p = nul;
        continue;
      }
    }

    if (p[-1] != '\n')
      break; // last line without a newline

    ++nlines;
    char *start = ebuf->bufstart;
    if (p - start > 1 && p[-2] == '\r') {
      --p;
      p[-1] = '\n';
      *p = '\0';
    }

    int backslash = 0;
    for (char *q = p - 2; q >= start && *q == '\\'; --q)
      backslash = !backslash;
    if (!backslash) {
      p[-1] = '\0';
      break;
    }
    // A continuation: keep at least 80 bytes free for the next line.
    reserve_line_buffer(ebuf, &p, 80);
  }

  if (ferror(ebuf->fp))
    pfatal_with_name(ebuf->floc.filenm);

  if (nlines == 0)
    return p > ebuf->bufstart ? 1 : -1;
  return nlines;
}

// ---------------------------------------------------------------------------
// Scanners.


void remove_comments(char *line)
{
  char *comment = find_map_unquote(line, stop_comment | stop_dollar);
  if (comment != nullptr)
    *comment = '\0';
}

char *unescape_char(char *string, int c)
{
  // Text before the first backslash stays where it is.
  char *s = strchr(string, '\\');
  if (s == nullptr)
    return string;
  char *out = s;
  while (*s != '\0') {
    if (*s != '\\') {
      *out++ = *s++;
      continue;
    }
    char *e = s;
    while (*e == '\\')
      ++e;
    size_t n = e - s;
    if (*e == c && (n & 1))
      n /= 2;
    memmove(out, s, n);
    out += n;
    s = e;
  }
  *out = '\0';
  return string;
}

// The operator word starting at p (";", "=", the colon and assignment
// operators, "&:" and "&::"): its kind, with *len set; w_bogus when p starts
// an ordinary word instead.
static enum make_word_type operator_word(const char *p, size_t *len)
{
  *len = 1;
  switch (p[0]) {
  case ';':
    return w_semicolon;
  case '=':
    return w_varassign;
  case ':':
    if (p[1] == '=') {
      *len = 2;
      return w_varassign;
    }
    if (p[1] != ':')
      return w_colon;
    *len = p[2] == '=' ? 3 : 2;
    return p[2] == '=' ? w_varassign : w_dcolon;
  case '&':
    if (p[1] != ':')
      return w_bogus;
    *len = p[2] == ':' ? 3 : 2;
    return p[2] == ':' ? w_ampdcolon : w_ampcolon;
  case '+':
  case '?':
  case '!':
    *len = 2;
    return p[1] == '=' ? w_varassign : w_bogus;
  default:
    return w_bogus;
  }
}

// The end of the ordinary word starting at beg; *wtype becomes w_variable
// when the word contains a reference.
static char *ordinary_word_end(char *beg, enum make_word_type *wtype)
{
  // The characters the loop below looks at; the others are passed over in
  // bulk.
  static char special[64];
  if (special[0] == '\0') {
    const char *space = stop_chars(stop_blank | stop_newline);
    if (space != nullptr && strlen(space) + 8 < sizeof special) {
      strcpy(special, space);
      strcat(special, ":=+?&\\$");
    }
  }

  char *p = beg;
  for (;;) {
    if (special[0] != '\0')
      p += strcspn(p, special);
    char c = *p;
    if (stop_set(c, stop_nul | stop_blank | stop_newline) || c == ':' ||
        c == '=')
      return p;
    if ((c == '+' || c == '?') && p[1] == '=')
      return p;
    if (c == '&' && p[1] == ':' && p != beg)
      return p;
    if (c == '\\') {
      char n = p[1];
      p += (n == ':' || n == ';' || n == '=' || n == '\\') ? 2 : 1;
      continue;
    }
    if (c != '$') {
      ++p;
      continue;
    }
    char n = p[1];
    if (n == '$')
      p += 2;
    else if (n == '\0')
      // A lone '$' at the very end is a word of its own, so that callers
      // walking the words always advance.
      return p == beg ? p + 1 : p;
    else {
      *wtype = w_variable;
      p = (n == '(' || n == '{') ? skip_reference(p + 1) : p + 2;
    }
  }
}

enum make_word_type get_next_mword(char *buffer, char **startp, size_t *length)
{
  char *beg = buffer;
  while (is_space(*beg))
    ++beg;

  enum make_word_type wtype;
  size_t len = 0;
  if (*beg == '\0')
    wtype = w_eol;
  else if ((wtype = operator_word(beg, &len)) == w_bogus) {
    wtype = w_static;
    len = ordinary_word_end(beg, &wtype) - beg;
  }

  if (startp)
    *startp = beg;
  if (length)
    *length = len;
  return wtype;
}

// ---------------------------------------------------------------------------
// Conditionals.

enum conditional_kind { c_ifdef, c_ifndef, c_ifeq, c_ifneq, c_else, c_endif };

struct conditionals *install_conditionals(struct conditionals *new_)
{
  struct conditionals *save = conditionals;
  memset(new_, 0, sizeof *new_);
  conditionals = new_;
  return save;
}

void restore_conditionals(struct conditionals *saved)
{
  free(conditionals->ignoring);
  free(conditionals->seen_else);
  conditionals = saved;
}

static int any_level_ignoring()
{
  for (unsigned int i = 0; i < conditionals->if_cmds; ++i)
    if (conditionals->ignoring[i])
      return 1;
  return 0;
}

static void extraneous_text(const struct floc *flocp, const char *keyword)
{
  error(flocp, strlen(keyword), _("extraneous text after '%s' directive"),
        keyword);
}

// Decide an ifeq/ifneq test whose argument starts at line; returns 1 when
// the two texts are equal, 0 when not, -1 for bad syntax.
static int conditional_equal(char *line, const char *cmdname,
                             const struct floc *flocp)
{
  char termin = *line == '(' ? ',' : *line;
  if (termin != ',' && termin != '"' && termin != '\'')
    return -1;

  char *s1 = ++line;
  char *s2;
  if (termin == ',') {
    int count = 0;
    for (; *line != '\0'; ++line) {
      if (*line == '(')
        ++count;
      else if (*line == ')')
        --count;
      else if (*line == ',' && count <= 0)
        break;
    }
    if (*line == '\0')
      return -1;
    char *e = line;
    while (e > s1 && is_blank(e[-1]))
      --e;
    *e = '\0';

    s2 = line = next_token(line + 1);
    count = 0;
    for (; *line != '\0'; ++line) {
      if (*line == '(')
        ++count;
      else if (*line == ')') {
        if (count <= 0)
          break;
        --count;
      }
    }
    if (*line == '\0')
      return -1;
    *line++ = '\0';
  } else {
    line = strchr(line, termin);
    if (line == nullptr)
      return -1;
    *line++ = '\0';
    line = next_token(line);
    if (*line == ')') {
      // Accepted in place of a quoted right text: it is empty.
      *line++ = '\0';
      s2 = line - 1;
    } else {
      termin = *line;
      if (termin != '"' && termin != '\'')
        return -1;
      s2 = ++line;
      line = strchr(line, termin);
      if (line == nullptr)
        return -1;
      *line++ = '\0';
    }
  }

  if (*next_token(line) != '\0')
    extraneous_text(flocp, cmdname);

  char *left = allocated_variable_expand(s1);
  char *right = allocated_variable_expand(s2);
  int equal = strcmp(left, right) == 0;
  free(left);
  free(right);
  return equal;
}

// Open a new level for a test directive and evaluate it.
static int conditional_open(enum conditional_kind kind, const char *cmdname,
                            char *line, const struct floc *flocp)
{
  struct conditionals *c = conditionals;
  if (c->if_cmds == c->allocated) {
    c->allocated += 5;
    c->ignoring = (char *)xrealloc(c->ignoring, c->allocated);
    c->seen_else = (char *)xrealloc(c->seen_else, c->allocated);
  }
  unsigned int o = c->if_cmds++;
  c->seen_else[o] = 0;
  c->ignoring[o] = 0;

  // Inside ignored text the test is neither examined nor expanded.
  for (unsigned int i = 0; i < o; ++i)
    if (c->ignoring[i]) {
      c->ignoring[o] = 1;
      return 1;
    }

  if (kind == c_ifdef || kind == c_ifndef) {
    char *var = allocated_variable_expand(line);
    char *p = end_of_token(var);
    size_t l = p - var;
    p = next_token(p);
    if (*p != '\0') {
      free(var);
      return -1;
    }
    struct variable *v = lookup_variable(var, l);
    int defined = v != nullptr && *v->value != '\0';
    free(var);
    c->ignoring[o] = defined == (kind == c_ifndef);
  } else {
    int equal = conditional_equal(line, cmdname, flocp);
    if (equal < 0)
      return -1;
    c->ignoring[o] = equal == (kind == c_ifneq);
  }
  return any_level_ignoring();
}

int conditional_line(char *line, size_t len, const struct floc *flocp)
{
  enum conditional_kind kind;
  const char *cmdname;
  if (word1eq(line, len, "ifdef"))
    kind = c_ifdef, cmdname = "ifdef";
  else if (word1eq(line, len, "ifndef"))
    kind = c_ifndef, cmdname = "ifndef";
  else if (word1eq(line, len, "ifeq"))
    kind = c_ifeq, cmdname = "ifeq";
  else if (word1eq(line, len, "ifneq"))
    kind = c_ifneq, cmdname = "ifneq";
  else if (word1eq(line, len, "else"))
    kind = c_else, cmdname = "else";
  else if (word1eq(line, len, "endif"))
    kind = c_endif, cmdname = "endif";
  else
    return -2;

  line = next_token(line + len);

  if (kind == c_endif) {
    if (*line != '\0')
      extraneous_text(flocp, cmdname);
    if (conditionals->if_cmds == 0)
      fatal(flocp, strlen(cmdname), _("extraneous '%s'"), cmdname);
    --conditionals->if_cmds;
    return any_level_ignoring();
  }

  if (kind == c_else) {
    if (conditionals->if_cmds == 0)
      fatal(flocp, strlen(cmdname), _("extraneous '%s'"), cmdname);
    unsigned int o = conditionals->if_cmds - 1;
    if (conditionals->seen_else[o])
      fatal(flocp, 0, _("only one 'else' per conditional"));

    char *state = &conditionals->ignoring[o];
    *state = *state == 1 ? 0 : 2;

    if (*line == '\0') {
      conditionals->seen_else[o] = 1;
      return any_level_ignoring();
    }

    // 'else' followed by another test continues the chain.
    size_t l = end_of_token(line) - line;
    int r = -2;
    if (!word1eq(line, l, "else") && !word1eq(line, l, "endif"))
      r = conditional_line(line, l, flocp);
    if (r < 0) {
      // A nested test with bad syntax opened a level: close it again so
      // that the following endif matches the first test.
      if (r == -1)
        --conditionals->if_cmds;
      extraneous_text(flocp, cmdname);
    } else {
      if (conditionals->ignoring[o] < 2)
        conditionals->ignoring[o] = conditionals->ignoring[o + 1];
      --conditionals->if_cmds;
    }
    return any_level_ignoring();
  }

  return conditional_open(kind, cmdname, line, flocp);
}

// ---------------------------------------------------------------------------
// Statement evaluation.

// The pending rule and the other state of one call of eval.
struct eval_state {
  struct ebuffer *ebuf;
  int set_default;
  struct pending_rule rule;
  int no_targets;
  int ignoring;
  int in_ignored_define;
  char *collapsed;
  size_t collapsed_length;
};

static void record_waiting_files(struct eval_state *s)
{
  if (s->rule.filenames != nullptr) {
    struct floc fi;
    fi.filenm = s->ebuf->floc.filenm;
    fi.lineno = s->rule.tgts_started;
    fi.offset = 0;
    record_files(&s->rule, &fi);
    s->rule.filenames = nullptr;
    s->rule.depstr = nullptr;
  }
  s->rule.commands_idx = 0;
  s->no_targets = 0;
  s->rule.pattern = nullptr;
  s->rule.pattern_percent = nullptr;
  s->rule.grouped = 0;
}

// Append len bytes of text and a newline to the recipe being collected.
static void append_recipe(struct eval_state *s, const char *text, size_t len)
{
  if (s->rule.commands_idx + len + 1 > s->rule.commands_len) {
    s->rule.commands_len = (s->rule.commands_idx + len + 1) * 2;
    s->rule.commands = (char *)xrealloc(s->rule.commands, s->rule.commands_len);
  }
  memcpy(s->rule.commands + s->rule.commands_idx, text, len);
  s->rule.commands_idx += len;
  s->rule.commands[s->rule.commands_idx++] = '\n';
}

char *parse_var_assignment(const char *line, int targvar,
                           struct vmodifiers *vmod)
{
  memset(vmod, 0, sizeof *vmod);
  line = next_token(line);
  if (*line == '\0')
    return (char *)line;

  // Every assignment operator has an '=': without one no word of the line
  // starts a definition, and only the modifier words need looking at, all
  // of which start with one of a few letters.
  const bool has_equals = strchr(line, '=') != nullptr;
  if (!has_equals && strchr("eopud", *line) == nullptr)
    return (char *)line;
  const char *p = line;
  for (;;) {
    struct variable v;
    if (has_equals && parse_variable_definition(p, &v) != nullptr) {
      vmod->assign_v = 1;
      return (char *)p;
    }

    const char *e = end_of_token(p);
    size_t wlen = e - p;
    if (word1eq(p, wlen, "export"))
      vmod->export_v = v_export;
    else if (word1eq(p, wlen, "unexport"))
      vmod->export_v = v_noexport;
    else if (word1eq(p, wlen, "override"))
      vmod->override_v = 1;
    else if (word1eq(p, wlen, "private"))
      vmod->private_v = 1;
    else if (!targvar && word1eq(p, wlen, "define")) {
      vmod->define_v = 1;
      vmod->assign_v = 1;
      return next_token(e);
    } else if (!targvar && word1eq(p, wlen, "undefine")) {
      vmod->undefine_v = 1;
      vmod->assign_v = 1;
      return next_token(e);
    } else
      return (char *)line;

    p = next_token(e);
    if (*p == '\0')
      return (char *)line;
  }
}

// Expand name, skip leading white space and drop trailing blanks; fatal
// when nothing is left.  Returns the allocated expansion; *start is the
// name inside it.
static char *expand_variable_name(const char *name, size_t len, char **start,
                                  const struct floc *flocp)
{
  char *raw = xstrndup(name, len);
  char *var = allocated_variable_expand(raw);
  free(raw);
  char *p = next_token(var);
  char *e = p + strlen(p);
  while (e > p && is_blank(e[-1]))
    --e;
  *e = '\0';
  if (*p == '\0')
    fatal(flocp, 0, _("empty variable name"));
  *start = p;
  return var;
}

// Is the word at p the directive w, followed by a blank or the end?
static int directive_word(const char *p, const char *w, size_t wlen)
{
  return strncmp(p, w, wlen) == 0 && (p[wlen] == '\0' || is_blank(p[wlen]));
}

// Read a define block.  *nlinesp holds the physical line count of the
// define line on entry and that of the endef line on return.
static struct variable *do_define(char *name, enum variable_origin origin,
                                  struct ebuffer *ebuf, long *nlinesp)
{
  struct floc defstart = ebuf->floc;
  struct variable var;
  memset(&var, 0, sizeof var);

  char *p = parse_variable_definition(name, &var);
  if (p == nullptr) {
    var.name = name;
    var.length = strlen(name);
    var.flavor = f_recursive;
  } else if (*var.value != '\0')
    error(&defstart, 0, _("extraneous text after 'define' directive"));

  char *vname;
  char *expanded = expand_variable_name(var.name, var.length, &vname, &defstart);

  size_t length = 100;
  size_t idx = 0;
  char *definition = (char *)xmalloc(length);
  long nlines = *nlinesp;
  int nlevels = 1;

  for (;;) {
    ebuf->floc.lineno += nlines;
    nlines = readline(ebuf);
    if (nlines < 0)
      fatal(&defstart, 0, _("missing 'endef', unterminated 'define'"));

    char *line = ebuf->buffer;
    collapse_continuations(line);

    if (line[0] != cmd_prefix) {
      char *w = next_token(line);
      if (directive_word(w, "define", 6))
        ++nlevels;
      else if (directive_word(w, "endef", 5)) {
        w += 5;
        remove_comments(w);
        if (*next_token(w) != '\0')
          error(&ebuf->floc, 0, _("extraneous text after 'endef' directive"));
        if (--nlevels == 0)
          break;
      }
    }

    size_t len = strlen(line);
    if (idx + len + 1 > length) {
      length = (idx + len + 1) * 2;
      definition = (char *)xrealloc(definition, length);
    }
    memcpy(definition + idx, line, len);
    idx += len;
    definition[idx++] = '\n';
  }

  // Drop the newline after the last body line.
  definition[idx ? idx - 1 : 0] = '\0';
  *nlinesp = nlines;

  struct variable *v = do_variable_definition(&defstart, vname, definition,
                                              origin, var.flavor, 0);
  free(definition);
  free(expanded);
  return v;
}

static void do_undefine(char *name, enum variable_origin origin,
                        struct ebuffer *ebuf)
{
  char *vname;
  char *expanded = expand_variable_name(name, strlen(name), &vname, &ebuf->floc);
  undefine_variable_global(vname, strlen(vname), origin);
  free(expanded);
}

// Handle an assignment, define or undefine line (p is where it starts).
static void eval_assignment(struct eval_state *s, char *p,
                            struct vmodifiers *vmod, long *nlinesp)
{
  record_waiting_files(s);
  enum variable_origin origin = vmod->override_v ? o_override : o_file;

  if (vmod->undefine_v) {
    do_undefine(p, origin, s->ebuf);
    return;
  }

  struct variable *v;
  if (vmod->define_v)
    v = do_define(p, origin, s->ebuf, nlinesp);
  else
    v = try_variable_definition(&s->ebuf->floc, p, origin, 0);
  if (v == nullptr)
    return;
  if (vmod->export_v != v_default)
    set_variable_export(v, vmod->export_v);
  if (vmod->private_v)
    set_variable_private(v);
}

static void eval_export(struct eval_state *s, int exporting, const char *rest)
{
  record_waiting_files(s);
  if (*rest == '\0') {
    export_all_variables = exporting;
    return;
  }
  char *names = allocated_variable_expand(rest);
  const char *cp = names;
  const char *name;
  size_t l;
  while ((name = find_next_token(&cp, &l)) != nullptr) {
    struct variable *v = lookup_variable(name, l);
    if (v == nullptr)
      v = define_variable_global(name, l, "", o_file, 0, &s->ebuf->floc);
    set_variable_export(v, exporting ? v_export : v_noexport);
  }
  free(names);
}

static void eval_vpath(struct eval_state *s, const char *rest)
{
  record_waiting_files(s);
  char *text = allocated_variable_expand(rest);
  const char *cp = text;
  size_t l;
  const char *w = find_next_token(&cp, &l);
  char *pattern = nullptr;
  char *path = nullptr;
  if (w != nullptr) {
    pattern = xstrndup(w, l);
    path = next_token(cp);
    if (*path == '\0')
      path = nullptr;
  }
  construct_vpath_list(pattern, path);
  free(pattern);
  free(text);
}

// Expand the rest of an include or load line into a list of names.
static struct nameseq *expand_name_list(const char *rest)
{
  char *text = allocated_variable_expand(rest);
  char *p = text;
  struct nameseq *names = nullptr;
  if (*p != '\0')
    names = PARSE_FILE_SEQ(&p, struct nameseq, stop_nul, nullptr, parsefs_noar);
  free(text);
  return names;
}

static void eval_include(struct eval_state *s, int noerror, const char *rest)
{
  record_waiting_files(s);
  struct nameseq *names = expand_name_list(rest);
  if (names == nullptr)
    return;

  // An included makefile starts with no conditional open.
  struct conditionals new_conditionals;
  struct conditionals *save = install_conditionals(&new_conditionals);
  unsigned short flags = rm_included | rm_no_tilde;
  if (noerror)
    flags |= rm_dontcare;
  if (!s->set_default)
    flags |= rm_no_default_goal;
  while (names != nullptr) {
    struct nameseq *next = names->next;
    struct goaldep *d = eval_makefile(names->name, flags);
    d->floc = s->ebuf->floc;
    free_ns(names);
    names = next;
  }
  restore_conditionals(save);
}

static void eval_load(struct eval_state *s, int noerror, const char *rest)
{
  record_waiting_files(s);
  struct nameseq *names = expand_name_list(rest);
  while (names != nullptr) {
    struct nameseq *next = names->next;
    struct file fake;
    memset(&fake, 0, sizeof fake);
    fake.name = names->name;
    int r = load_file(&s->ebuf->floc, &fake, noerror);
    if (r == 0 && !noerror)
      fatal(&s->ebuf->floc, strlen(fake.name), _("%s: failed to load"),
            fake.name);

    const char *name = strcache_add(fake.name);
    struct file *f = lookup_file(name);
    if (f == nullptr)
      f = enter_file(name);
    f->loaded = 1;
    f->unloaded = 0;
    if (r != -1) {
      // A loaded object is remade like a makefile when out of date; one
      // that -load could not load is no error if it cannot be made.
      struct goaldep *d = alloc_goaldep();
      d->file = f;
      if (r == 0)
        d->flags = rm_dontcare;
      d->floc = s->ebuf->floc;
      d->next = read_files;
      read_files = d;
    }
    free_ns(names);
    names = next;
  }
}

// The fatal error for a line without a colon that expands to something.
[[noreturn]] static void missing_separator(const char *line, const char *word,
                                           const struct floc *flocp)
{
  const char *msg = N_("missing separator");
  if (cmd_prefix == '\t' && strncmp(line, "        ", 8) == 0)
    msg = N_("missing separator (did you mean TAB instead of 8 spaces?)");
  else if ((strncmp(word, "ifeq", 4) == 0 && !is_blank(word[4])) ||
           (strncmp(word, "ifneq", 5) == 0 && !is_blank(word[5])))
    msg = N_("missing separator (ifeq/ifneq must be followed by whitespace)");
  const char *text = _(msg);
  fatal(flocp, strlen(text), "%s", text);
}

// Where the recipe of a rule line starts: in the line as read (raw), or at
// an offset in the expansion buffer when a ';' came from an expansion.
struct recipe_start {
  char *raw;
  size_t offset;
  int in_buffer;
};

static int have_recipe(const struct recipe_start *r)
{
  return r->raw != nullptr || r->in_buffer;
}

// Cut the expanded text at its first unquoted ';' and start the recipe
// after it, unless a recipe start is known already.
static void find_recipe_in_buffer(char *text, struct recipe_start *r)
{
  if (have_recipe(r))
    return;
  char *semi = find_char_unquote(text, ';');
  if (semi != nullptr) {
    *semi = '\0';
    r->offset = semi + 1 - variable_buffer;
    r->in_buffer = 1;
  }
}

// variable_expand_string of a part of a rule line as read: most parts
// refer to nothing, and their expansion is the text itself.
static char *expand_rule_text(char *o, const char *text, size_t len)
{
  if (len == SIZE_MAX)
    len = strlen(text);
  if (memchr(text, '$', len) != nullptr)
    return variable_expand_string(o, text, len);
  if (o == nullptr)
    o = initialize_variable_output();
  size_t off = o - variable_buffer;
  o = variable_buffer_output(o, text, len);
  variable_buffer_output(o, "", 1);
  return variable_buffer + off;
}

// Expand the words of a rule line into the expansion buffer as far as the
// first colon.  Returns the offset of the colon operator in the buffer (or
// -1); *lb_nextp is left at the unexpanded rest of the line.
static long expand_to_colon(char **lb_nextp, size_t wlen, struct recipe_start *r)
{
  char *lb_next = *lb_nextp;
  char *p2 = expand_rule_text(nullptr, lb_next, wlen);
  long colon = -1;
  for (;;) {
    lb_next += wlen;
    if (!have_recipe(r) && strchr(p2, ';') != nullptr) {
      // The text after a ';' from a variable, with the rest of the line
      // expanded after it, becomes the recipe.
      size_t p2_off = p2 - variable_buffer;
      find_recipe_in_buffer(p2, r);
      if (r->in_buffer) {
        // Unquoting may have shifted the text: its end is measured now.
        size_t end_off = r->offset + strlen(variable_buffer + r->offset);
        expand_rule_text(variable_buffer + end_off, lb_next, SIZE_MAX);
        lb_next += strlen(lb_next);
        p2 = variable_buffer + p2_off;
      }
    }

    char *colonp = find_char_unquote(p2, ':');
    if (colonp != nullptr) {
      if (colonp > p2 && colonp[-1] == '&')
        --colonp;
      colon = colonp - variable_buffer;
      break;
    }

    enum make_word_type wtype = get_next_mword(lb_next, &lb_next, &wlen);
    if (wtype == w_eol)
      break;
    char *o = p2 + strlen(p2);
    o = variable_buffer_output(o, " ", 1);
    p2 = expand_rule_text(o, lb_next, wlen);
  }
  *lb_nextp = lb_next;
  return colon;
}

// Find the ':' of a static pattern: the first one not preceded by an odd
// number of backslashes.
static char *find_static_colon(char *p)
{
  char *start = p;
  for (p = strchr(p, ':'); p != nullptr; p = strchr(p + 1, ':')) {
    int backslash = 0;
    for (char *q = p - 1; q >= start && *q == '\\'; --q)
      backslash = !backslash;
    if (!backslash)
      return p;
  }
  return nullptr;
}

// A target-specific assignment after the colon of a rule line: record it
// and return 1, or return 0 when the text is not an assignment.
static int try_target_assignment(struct eval_state *s, size_t after, char *semip)
{
  // Every assignment operator has an '=': without one the rest of an
  // ordinary rule line need not be parsed again.
  if (strchr(variable_buffer + after, '=') == nullptr)
    return 0;
  struct vmodifiers vmod;
  char *defn = parse_var_assignment(variable_buffer + after, 1, &vmod);
  if (!vmod.assign_v)
    return 0;
  size_t defn_off = defn - variable_buffer;
  if (semip != nullptr) {
    // The ';' belongs to the value.
    *--semip = ';';
    collapse_continuations(semip);
    variable_buffer_output(defn + strlen(defn), semip, strlen(semip) + 1);
  }
  record_target_var(s->rule.filenames, variable_buffer + defn_off,
                    vmod.override_v ? o_override : o_file, &vmod, &s->ebuf->floc);
  s->rule.filenames = nullptr;
  return 1;
}

// The target pattern of a static pattern rule, if rest has one; returns
// the text after it.
static char *parse_static_pattern(struct eval_state *s, char *rest)
{
  if (find_static_colon(rest) == nullptr)
    return rest;
  const struct floc *fstart = &s->ebuf->floc;
  struct nameseq *target =
      PARSE_FILE_SEQ(&rest, struct nameseq, stop_colon, nullptr, parsefs_noglob);
  if (*rest == ':')
    ++rest;
  if (target == nullptr)
    fatal(fstart, 0, _("missing target pattern"));
  if (target->next != nullptr)
    fatal(fstart, 0, _("multiple target patterns"));
  s->rule.pattern_percent = find_percent_cached(&target->name);
  s->rule.pattern = target->name;
  free_ns(target);
  if (s->rule.pattern_percent == nullptr)
    fatal(fstart, 0, _("target pattern contains no '%%'"));
  return rest;
}

// Keep the prerequisite text, stripped of surrounding white space.
static void set_prerequisites(struct eval_state *s, const char *rest)
{
  const char *beg = next_token(rest);
  const char *end = beg + strlen(beg);
  while (end > beg && is_space(end[-1]))
    --end;
  s->rule.depstr = nullptr;
  if (end == beg)
    return;
  size_t n = end - beg;
  if (n + 1 > s->rule.depbuf_len) {
    free(s->rule.depbuf);
    s->rule.depbuf_len = 2 * (n + 1);
    s->rule.depbuf = (char *)xmalloc(s->rule.depbuf_len);
  }
  memcpy(s->rule.depbuf, beg, n);
  s->rule.depbuf[n] = '\0';
  s->rule.depstr = s->rule.depbuf;
}

// Handle a rule line (or a target-specific assignment).  line is the line
// as read; word is the first word of its collapsed copy.
static void eval_rule_line(struct eval_state *s, char *line, const char *word)
{
  const struct floc *fstart = &s->ebuf->floc;
  record_waiting_files(s);
  s->rule.tgts_started = fstart->lineno;

  struct recipe_start recipe = {nullptr, 0, 0};
  char *cut = find_map_unquote(line, stop_semi | stop_comment | stop_dollar);
  if (cut != nullptr) {
    if (*cut == ';')
      recipe.raw = cut + 1;
    *cut = '\0';
  }
  char *semip = recipe.raw;
  collapse_continuations(line);

  char *lb_next;
  size_t wlen;
  switch (get_next_mword(line, &lb_next, &wlen)) {
  case w_eol:
    if (recipe.raw != nullptr)
      fatal(fstart, 0, _("missing rule before recipe"));
    return;
  case w_colon:
  case w_dcolon:
  case w_ampcolon:
  case w_ampdcolon:
    s->no_targets = 1;
    return;
  default:
    break;
  }

  long colon = expand_to_colon(&lb_next, wlen, &recipe);
  char *targets = next_token(variable_buffer);
  if (colon < 0) {
    if (*targets == '\0')
      return; // the line expanded to nothing
    missing_separator(line, word, fstart);
  }

  s->rule.grouped = variable_buffer[colon] == '&';
  variable_buffer[colon] = '\0';
  s->rule.filenames = PARSE_FILE_SEQ(&targets, struct nameseq, stop_nul, nullptr, 0);
  if (s->rule.filenames == nullptr) {
    s->no_targets = 1;
    return;
  }

  size_t after = colon + 1 + s->rule.grouped;
  s->rule.two_colon = variable_buffer[after] == ':';
  if (s->rule.two_colon)
    ++after;

  // Append the unexpanded rest of the line after the expanded text.
  size_t plen = strlen(variable_buffer + after);
  if (*lb_next != '\0')
    variable_buffer_output(variable_buffer + after + plen, lb_next,
                           strlen(lb_next) + 1);
  if (try_target_assignment(s, after, semip))
    return;

  // An ordinary rule: expand the rest of the line in place of its copy.
  find_char_unquote(lb_next, '=');
  s->rule.prefix = cmd_prefix;
  if (*lb_next != '\0') {
    expand_rule_text(variable_buffer + after + plen, lb_next, SIZE_MAX);
    find_recipe_in_buffer(variable_buffer + after, &recipe);
  }

  set_prerequisites(s, parse_static_pattern(s, variable_buffer + after));

  const char *text = recipe.in_buffer ? variable_buffer + recipe.offset : recipe.raw;
  if (text != nullptr) {
    s->rule.cmds_started = fstart->lineno;
    append_recipe(s, text, strlen(text));
  }

  check_specials(s->rule.filenames, s->set_default);
  s->no_targets = 0;
}

// Most rule lines of a generated makefile are plain: names of letters,
// digits and ".", "_", "/", "+" and "-", one colon, blanks, and nothing
// else: no reference, quoting, comment, recipe, assignment, pattern, wild
// card, archive member, order-only or grouped targets, and no directive
// word in front.  For such a line every step of the general path below
// leaves the text as it is, and the whole work is naming the targets and
// keeping the prerequisite text.  Returns the colon's offset, or 0 when the
// line is not one of them (a plain line never starts with its colon).
static size_t plain_rule_colon(const char *line)
{
  static const struct plain_chars {
    bool name[256] = {};
    constexpr plain_chars()
    {
      for (int c = 'a'; c <= 'z'; ++c)
        name[c] = name[c - 'a' + 'A'] = true;
      for (int c = '0'; c <= '9'; ++c)
        name[c] = true;
      for (const char *q = "._/+-"; *q != '\0'; ++q)
        name[(unsigned char)*q] = true;
    }
  } plain;
  if (!plain.name[(unsigned char)line[0]])
    return 0;
  size_t colon = 0;
  size_t first_end = 0; // the end of the first word
  const char *p = line;
  for (; *p != '\0'; ++p) {
    unsigned char c = (unsigned char)*p;
    if (plain.name[c])
      continue;
    if (c == ' ' || c == '\t') {
      if (first_end == 0)
        first_end = p - line;
      continue;
    }
    if (c != ':' || colon != 0)
      return 0;
    colon = p - line;
    if (first_end == 0)
      first_end = colon;
  }
  if (colon == 0)
    return 0;
  // Each directive word starts with one of these characters.
  if (strchr("deoupivls-", line[0]) == nullptr)
    return colon;
  static const std::string_view directives[] = {
      "define", "endef", "undefine", "override", "private", "export",
      "unexport", "ifdef", "ifndef", "ifeq", "ifneq", "else", "endif",
      "vpath", "include", "-include", "sinclude", "load", "-load"};
  for (std::string_view d : directives)
    if (d == std::string_view(line, first_end))
      return 0;
  return colon;
}

// A plain rule line (see plain_rule_colon), with the outcome of
// eval_rule_line.
static void eval_plain_rule_line(struct eval_state *s, const char *line,
                                 size_t colon)
{
  record_waiting_files(s);
  s->rule.tgts_started = s->ebuf->floc.lineno;

  char *o = initialize_variable_output();
  o = variable_buffer_output(o, line, colon);
  variable_buffer_output(o, "", 1);
  char *targets = next_token(variable_buffer);
  s->rule.grouped = 0;
  s->rule.filenames = PARSE_FILE_SEQ(&targets, struct nameseq, stop_nul, nullptr, 0);
  if (s->rule.filenames == nullptr) {
    s->no_targets = 1;
    return;
  }
  s->rule.two_colon = 0;
  s->rule.prefix = cmd_prefix;
  set_prerequisites(s, line + colon + 1);
  check_specials(s->rule.filenames, s->set_default);
  s->no_targets = 0;
}

// Handle one line delivered by readline.  *nlinesp is its physical line
// count (a define block changes it).
static void eval_line(struct eval_state *s, char *line, long *nlinesp)
{
  struct ebuffer *ebuf = s->ebuf;
  size_t linelen = strlen(line);

  // A recipe line belongs to the pending rule.
  if (line[0] == cmd_prefix) {
    if (s->no_targets)
      return;
    if (s->rule.filenames != nullptr) {
      if (s->ignoring)
        return;
      if (s->rule.commands_idx == 0)
        s->rule.cmds_started = ebuf->floc.lineno;
      append_recipe(s, line + 1, linelen - 1);
      return;
    }
  }

  if (!s->ignoring && !s->in_ignored_define && line[0] != cmd_prefix) {
    size_t colon = plain_rule_colon(line);
    if (colon != 0) {
      eval_plain_rule_line(s, line, colon);
      return;
    }
  }

  if (s->collapsed_length < linelen + 1) {
    s->collapsed_length = linelen + 1;
    free(s->collapsed);
    s->collapsed = (char *)xmalloc(s->collapsed_length);
  }
  memcpy(s->collapsed, line, linelen + 1);
  collapse_continuations(s->collapsed);
  remove_comments(s->collapsed);
  char *p = next_token(s->collapsed);

  struct vmodifiers vmod;
  char *ap = parse_var_assignment(p, 0, &vmod);
  if (vmod.assign_v) {
    if (s->ignoring) {
      if (vmod.define_v)
        s->in_ignored_define = 1;
      return;
    }
    eval_assignment(s, ap, &vmod, nlinesp);
    return;
  }

  if (*p == '\0')
    return;

  size_t wlen = end_of_token(p) - p;
  char *rest = next_token(p + wlen);

  if (s->in_ignored_define) {
    if (word1eq(p, wlen, "endef") && *rest == '\0')
      s->in_ignored_define = 0;
    return;
  }

  int i = conditional_line(p, wlen, &ebuf->floc);
  if (i != -2) {
    if (i == -1)
      fatal(&ebuf->floc, 0, _("invalid syntax in conditional"));
    s->ignoring = i;
    return;
  }

  if (s->ignoring)
    return;

  if (word1eq(p, wlen, "export") || word1eq(p, wlen, "unexport"))
    eval_export(s, *p == 'e', rest);
  else if (word1eq(p, wlen, "vpath"))
    eval_vpath(s, rest);
  else if (word1eq(p, wlen, "include"))
    eval_include(s, 0, rest);
  else if (word1eq(p, wlen, "-include") || word1eq(p, wlen, "sinclude"))
    eval_include(s, 1, rest);
  else if (word1eq(p, wlen, "load"))
    eval_load(s, 0, rest);
  else if (word1eq(p, wlen, "-load"))
    eval_load(s, 1, rest);
  else if (line[0] == cmd_prefix)
    fatal(&ebuf->floc, 0, _("recipe commences before first target"));
  else
    eval_rule_line(s, line, p);
}

void eval(struct ebuffer *ebuf, int set_default)
{
  struct eval_state s;
  memset(&s, 0, sizeof s);
  s.ebuf = ebuf;
  s.set_default = set_default;
  s.rule.commands_len = 200;
  s.rule.commands = (char *)xmalloc(s.rule.commands_len);
  s.rule.prefix = cmd_prefix;

  long nlines = 0;
  for (;;) {
    ebuf->floc.lineno += nlines;
    nlines = readline(ebuf);
    if (nlines < 0)
      break;

    char *line = ebuf->buffer;
    if (ebuf->floc.lineno == 1 && (unsigned char)line[0] == 0xEF &&
        (unsigned char)line[1] == 0xBB && (unsigned char)line[2] == 0xBF) {
      line += 3;
      if (ISDB(db_basic)) {
        if (ebuf->floc.filenm)
          printf(_("Skipping UTF-8 BOM in makefile '%s'\n"), ebuf->floc.filenm);
        else
          printf(_("Skipping UTF-8 BOM in makefile buffer\n"));
        fflush(stdout);
      }
    }
    if (*line == '\0')
      continue;
    eval_line(&s, line, &nlines);
  }

  if (conditionals->if_cmds)
    fatal(&ebuf->floc, 0, _("missing 'endif'"));

  record_waiting_files(&s);
  free(s.collapsed);
  free(s.rule.commands);
  free(s.rule.depbuf);
}

// ---------------------------------------------------------------------------
// Rule recording.

void check_special_file(struct file *file, const struct floc *flocp)
{
  static int wait_deps_warned, wait_cmds_warned;
  if (strcmp(file->name, ".WAIT") != 0)
    return;
  if (!wait_deps_warned && file->deps != nullptr) {
    wait_deps_warned = 1;
    error(flocp, 0, _(".WAIT should not have prerequisites"));
  }
  if (!wait_cmds_warned && file->cmds != nullptr) {
    wait_cmds_warned = 1;
    error(flocp, 0, _(".WAIT should not have commands"));
  }
}

// Is name a suffix of .SUFFIXES not starting with '.', or the
// concatenation of two suffixes?
static int names_a_suffix_rule(const char *name)
{
  if (suffix_file == nullptr)
    return 0;
  size_t nlen = strlen(name);
  for (struct dep *d = suffix_file->deps; d != nullptr; d = d->next) {
    const char *dn = dep_name(d);
    size_t dl = strlen(dn);
    // A double suffix ends with the second suffix: test that first.
    if (dl > nlen || memcmp(name + nlen - dl, dn, dl) != 0)
      continue;
    if (*dn != '.' && dl == nlen)
      return 1;
    for (struct dep *d2 = suffix_file->deps; d2 != nullptr; d2 = d2->next) {
      const char *pn = dep_name(d2);
      if (strlen(pn) == nlen - dl && memcmp(name, pn, nlen - dl) == 0)
        return 1;
    }
  }
  return 0;
}

// A special target that turns a mode on: take its effect and return true.
static bool turn_on_special(const char *nm)
{
  if (nm[0] != '.')
    return false;
  if (!posix_pedantic && strcmp(nm, ".POSIX") == 0) {
    posix_pedantic = 1;
    define_variable_cname(".SHELLFLAGS", "-ec", o_default, 0);
    define_variable_cname("CC", "c99", o_default, 0);
    define_variable_cname("CFLAGS", "-O1", o_default, 0);
    define_variable_cname("FC", "fort77", o_default, 0);
    define_variable_cname("FFLAGS", "-O1", o_default, 0);
    define_variable_cname("SCCSGETFLAGS", "-s", o_default, 0);
    define_variable_cname("ARFLAGS", "-rv", o_default, 0);
    return true;
  }
  if (!second_expansion && strcmp(nm, ".SECONDEXPANSION") == 0) {
    second_expansion = 1;
    return true;
  }
  if (!one_shell && strcmp(nm, ".ONESHELL") == 0) {
    one_shell = 1;
    return true;
  }
  return false;
}

// The global .DEFAULT_GOAL, looked up again whenever the global set has
// gained or lost a variable since the last look (a makefile may have
// undefined it), not for every target of every rule.
static struct variable *global_default_goal()
{
  static struct variable *goal;
  static unsigned long long changenum;
  static void **vec;
  if (vec == nullptr || vec != global_variable_set.table.ht_vec ||
      changenum != variable_changenum) {
    goal = lookup_variable_in_set(".DEFAULT_GOAL", 13, &global_variable_set);
    vec = global_variable_set.table.ht_vec;
    changenum = variable_changenum;
  }
  return goal;
}

void check_specials(struct nameseq *targets, int set_default)
{
  for (struct nameseq *t = targets; t != nullptr; t = t->next) {
    const char *nm = t->name;
    if (turn_on_special(nm))
      continue;
    if (!set_default)
      continue;
    struct variable *goal = global_default_goal();
    if (goal != nullptr && *goal->value != '\0')
      continue;
    if (strchr(nm, '%') != nullptr)
      break;
    if (nm[0] == '.' && strchr(nm, '/') == nullptr)
      continue;
    if (names_a_suffix_rule(nm))
      continue;
    default_goal_var =
        define_variable_global(".DEFAULT_GOAL", 13, nm, o_file, 0, NILF);
  }
}

static struct commands *new_commands(const char *text, size_t len,
                                     unsigned long lineno, char prefix,
                                     const struct floc *flocp)
{
  // Recipes live to the end: the record and its text, terminated right
  // after it, are one zero-filled parse record.
  struct commands *cmds =
      (struct commands *)alloc_seq_record(sizeof *cmds + len + 1);
  cmds->fileinfo.filenm = flocp->filenm;
  cmds->fileinfo.lineno = lineno;
  cmds->fileinfo.offset = 0;
  cmds->commands = (char *)memcpy((char *)(cmds + 1), text, len);
  cmds->command_lines = nullptr;
  cmds->recipe_prefix = prefix;
  return cmds;
}

// Hand a pattern rule (every target has a '%') to the rule list.
static void record_pattern_rule(struct nameseq *filenames,
                                const char *first_percent, struct dep *deps,
                                struct commands *cmds, int two_colon,
                                const struct floc *flocp)
{
  unsigned int n = 0;
  for (struct nameseq *f = filenames; f != nullptr; f = f->next)
    ++n;
  const char **targets = (const char **)xmalloc(n * sizeof(const char *));
  const char **percents = (const char **)xmalloc(n * sizeof(const char *));
  unsigned int c = 0;
  while (filenames != nullptr) {
    struct nameseq *next = filenames->next;
    const char *percent = first_percent;
    if (c > 0) {
      percent = find_percent_cached(&filenames->name);
      if (percent == nullptr)
        fatal(flocp, 0, _("mixed implicit and normal rules"));
    }
    targets[c] = filenames->name;
    percents[c] = percent;
    ++c;
    free_ns(filenames);
    filenames = next;
  }
  create_pattern_rule(targets, percents, (unsigned short)c, two_colon, deps,
                      cmds, 1);
}

// Attach this rule's prerequisites to f: in front when the rule has a
// recipe and f already has prerequisites, else at the end.
static void attach_deps(struct file *f, struct dep *deps, int has_cmds)
{
  if (deps == nullptr)
    return;
  if (f->deps == nullptr) {
    f->deps = deps;
    return;
  }
  if (has_cmds) {
    struct dep *d = deps;
    while (d->next != nullptr)
      d = d->next;
    d->next = f->deps;
    f->deps = deps;
  } else {
    struct dep *d = f->deps;
    while (d->next != nullptr)
      d = d->next;
    d->next = deps;
  }
}

// Enter one target of an explicit rule; returns its file record.
static struct file *enter_rule_target(const char *name, struct commands *cmds,
                                      int has_deps, int two_colon,
                                      const struct floc *flocp)
{
  struct file *f;
  if (!two_colon) {
    f = enter_file(strcache_add(name));
    if (f->double_colon)
      fatal(flocp, strlen(f->name),
            _("target file '%s' has both : and :: entries"), f->name);
    if (cmds != nullptr && cmds == f->cmds)
      error(flocp, strlen(f->name),
            _("target '%s' given more than once in the same rule"), f->name);
    else if (cmds != nullptr && f->cmds != nullptr && f->is_target) {
      size_t l = strlen(f->name);
      error(&cmds->fileinfo, l, _("warning: overriding recipe for target '%s'"),
            f->name);
      error(&f->cmds->fileinfo, l,
            _("warning: ignoring old recipe for target '%s'"), f->name);
    }
    if (f == default_file && !has_deps && cmds == nullptr) {
      keep_until_exit(f->cmds);
      f->cmds = nullptr;
    }
    if (cmds != nullptr) {
      if (f->cmds != cmds)
        keep_until_exit(f->cmds);
      f->cmds = cmds;
    }
    if (f == suffix_file && !has_deps) {
      free_dep_chain(f->deps);
      f->deps = nullptr;
    }
    f->is_explicit = 1;
  } else {
    f = lookup_file(name);
    if (f != nullptr && f->is_target && !f->double_colon)
      fatal(flocp, strlen(f->name),
            _("target file '%s' has both : and :: entries"), f->name);
    f = enter_file(strcache_add(name));
    if (f->double_colon == nullptr)
      f->double_colon = f;
    f->cmds = cmds;
  }
  return f;
}

// The stem of name against a static pattern, interned.
static const char *static_stem(const char *name, const char *pattern,
                               const char *pattern_percent)
{
  static const char percent[] = "%";
  char *o = patsubst_expand_pat(initialize_variable_output(), name, pattern,
                                percent, pattern_percent + 1, percent + 1);
  return strcache_add_len(variable_buffer, o - variable_buffer);
}

// The prerequisites of a rule from its text (consumed, but not owned): one
// unparsed element awaiting secondary expansion, which owns a copy of the
// text, or the parsed list, bound to files at once when enter is set.
static struct dep *rule_prereqs(char *depstr, int static_pattern, int enter)
{
  if (depstr == nullptr)
    return nullptr;
  unescape_char(depstr, ':');
  if (second_expansion && strchr(depstr, '$') != nullptr) {
    struct dep *d = alloc_dep();
    d->name = xstrdup(depstr);
    d->need_2nd_expansion = 1;
    d->staticpattern = static_pattern;
    return d;
  }
  return enter ? split_and_enter_prereqs(depstr) : split_prereqs(depstr);
}

// Every member of a group lists the whole group as also made.
static void set_group(struct dep *also_make, struct commands *cmds)
{
  for (struct dep *d = also_make; d != nullptr; d = d->next) {
    struct file *f = d->file;
    if (file_also_make(f) != nullptr) {
      error(&cmds->fileinfo, strlen(f->name),
            _("warning: overriding group membership for target '%s'"), f->name);
      free_dep_chain(file_also_make(f));
    }
    set_file_also_make(f, d->next != nullptr ? copy_dep_chain(also_make) : also_make);
  }
}

void record_files(const struct pending_rule *rule, const struct floc *flocp)
{
  struct nameseq *filenames = rule->filenames;
  const int are_also_makes = rule->grouped;
  const char *const pattern = rule->pattern;
  const char *const pattern_percent = rule->pattern_percent;
  const int two_colon = rule->two_colon;

  if (snapped_deps)
    fatal(flocp, 0, _("prerequisites cannot be defined in recipes"));

  const char *implicit_percent = find_percent_cached(&filenames->name);

  struct commands *cmds = nullptr;
  if (rule->commands_idx > 0)
    cmds = new_commands(rule->commands, rule->commands_idx, rule->cmds_started, rule->prefix,
                        flocp);
  else if (are_also_makes)
    fatal(flocp, 0, _("grouped targets must provide a recipe"));

  struct dep *deps = rule_prereqs(rule->depstr, pattern != nullptr,
                                  pattern == nullptr && implicit_percent == nullptr);

  if (implicit_percent != nullptr) {
    if (pattern != nullptr)
      fatal(flocp, 0, _("mixed implicit and static pattern rules"));
    record_pattern_rule(filenames, implicit_percent, deps, cmds, two_colon,
                        flocp);
    return;
  }

  struct dep *also_make = nullptr;
  int deps_used = 0;
  while (filenames != nullptr) {
    struct nameseq *nextf = filenames->next;
    const char *name = filenames->name;
    free_ns(filenames);
    filenames = nextf;

    struct dep *this_ = nullptr;
    if (pattern != nullptr && !pattern_matches(pattern, pattern_percent, name))
      error(flocp, strlen(name),
            _("target '%s' doesn't match the target pattern"), name);
    else if (deps != nullptr) {
      if (nextf != nullptr)
        this_ = copy_dep_chain(deps);
      else {
        this_ = deps;
        deps_used = 1;
      }
    }

    struct file *f = enter_rule_target(name, cmds, this_ != nullptr, two_colon,
                                       flocp);
    if (are_also_makes) {
      struct dep *d = alloc_dep();
      d->file = f;
      d->next = also_make;
      also_make = d;
    }
    f->is_target = 1;

    if (pattern != nullptr) {
      f->stem = static_stem(name, pattern, pattern_percent);
      if (this_ != nullptr) {
        if (this_->need_2nd_expansion)
          set_dep_stem(this_, f->stem);
        else
          this_ = enter_prereqs(this_, f->stem);
      }
    }
    attach_deps(f, this_, cmds != nullptr);
    check_special_file(f, flocp);

    if (nextf != nullptr && find_percent_cached(&nextf->name) != nullptr)
      error(flocp, 0, _("*** mixed implicit and normal rules: deprecated syntax"));
  }

  if (deps != nullptr && !deps_used) {
    if (deps->need_2nd_expansion)
      free((char *)deps->name);
    free_dep_chain(deps);
  }

  set_group(also_make, cmds);
}

void record_target_var(struct nameseq *filenames, char *defn,
                       enum variable_origin origin, struct vmodifiers *vmod,
                       const struct floc *flocp)
{
  // The definition text may sit in the expansion buffer: keep a copy that
  // expansions done while defining cannot overwrite.
  char *text = xstrdup(defn);
  struct variable_set_list *global = current_variable_set_list;

  while (filenames != nullptr) {
    struct nameseq *nextf = filenames->next;
    const char *name = filenames->name;
    free_ns(filenames);
    filenames = nextf;

    struct variable *v;
    const char *percent = find_percent_cached(&name);
    if (percent != nullptr) {
      v = define_pattern_variable(name, percent, text, origin, flocp);
      if (v == nullptr)
        fatal(flocp, 0, _("Malformed target-specific variable definition"));
    } else {
      struct file *f = lookup_file(name);
      if (f == nullptr)
        f = enter_file(strcache_add(name));
      else if (f->double_colon)
        f = f->double_colon;
      initialize_file_variables(f, 1);
      current_variable_set_list = f->variables;
      v = try_variable_definition(flocp, text, origin, 1);
      current_variable_set_list = global;
      if (v == nullptr)
        fatal(flocp, 0, _("Malformed target-specific variable definition"));
    }

    set_target_variable_modifiers(v, vmod->private_v, vmod->export_v);

    // Command-line values (and the environment under -e) win over
    // definitions that are not 'override'.
    if (origin != o_override) {
      struct variable *gv = lookup_variable(v->name, strlen(v->name));
      if (gv != nullptr && gv != v &&
          (gv->origin == o_env_override || gv->origin == o_command))
        take_command_line_value(v, gv);
    }
  }
  free(text);
}

// ---------------------------------------------------------------------------
// Makefile discovery and inclusion.

// Does dir exist as a directory?
static int is_directory(const char *dir)
{
  struct stat st;
  int r;
  do
    r = stat(dir, &st);
  while (r != 0 && errno == EINTR);
  return r == 0 && S_ISDIR(st.st_mode);
}

// Append dir (interned, without trailing slashes) when it is a directory.
static void add_include_dir(const char **dirs, unsigned int *idx,
                            const char *dir)
{
  char *expanded = nullptr;
  if (dir[0] == '~') {
    expanded = tilde_expand(dir);
    if (expanded != nullptr)
      dir = expanded;
  }
  if (is_directory(dir)) {
    size_t len = strlen(dir);
    while (len > 1 && dir[len - 1] == '/')
      --len;
    dirs[(*idx)++] = strcache_add_len(dir, len);
  }
  free(expanded);
}

void construct_include_path(const char **arg_dirs)
{
  unsigned int n = 0;
  if (arg_dirs != nullptr)
    while (arg_dirs[n] != nullptr)
      ++n;
  unsigned int ndefaults =
      sizeof default_include_directories / sizeof *default_include_directories;
  const char **dirs = (const char **)xmalloc((n + ndefaults + 1) * sizeof *dirs);

  unsigned int idx = 0;
  int disable = 0;
  for (unsigned int i = 0; i < n; ++i) {
    const char *dir = arg_dirs[i];
    if (dir[0] == '-' && dir[1] == '\0') {
      disable = 1;
      idx = 0;
      continue;
    }
    add_include_dir(dirs, &idx, dir);
  }
  if (!disable)
    for (const char *const *d = default_include_directories; *d != nullptr; ++d)
      add_include_dir(dirs, &idx, *d);
  dirs[idx] = nullptr;

  // The names are taken as they are: a '$' in one is no reference.
  std::string names;
  for (unsigned int i = 0; i < idx; ++i) {
    if (i != 0)
      names += ' ';
    names += dirs[i];
  }
  define_variable_global(".INCLUDE_DIRS", 13, names.c_str(), o_default, 0, NILF);

  free(include_directories);
  include_directories = dirs;
}

const char **get_include_dirs() { return include_directories; }

static FILE *open_makefile(const char *name)
{
  FILE *fp;
  do {
    errno = 0;
    fp = fopen(name, "re");
  } while (fp == nullptr && errno == EINTR);
  return fp;
}

// Try dir/filename for each include directory.  Returns the path that
// opened (*fpp set) or that failed with an error other than ENOENT (*errp
// set), or null when every directory said ENOENT.
static char *search_include_dirs(const char *filename, FILE **fpp, int *errp)
{
  size_t fl = strlen(filename);
  for (const char **dir = include_directories; *dir != nullptr; ++dir) {
    size_t dl = strlen(*dir);
    char *path = (char *)xmalloc(dl + 1 + fl + 1);
    memcpy(path, *dir, dl);
    path[dl] = '/';
    memcpy(path + dl + 1, filename, fl + 1);
    *fpp = open_makefile(path);
    if (*fpp != nullptr)
      return path;
    if (errno != ENOENT) {
      *errp = errno;
      return path;
    }
    free(path);
  }
  return nullptr;
}

static void print_reading_makefile(const char *filename, unsigned short flags)
{
  printf(_("Reading makefile '%s'"), filename);
  if (flags & rm_no_default_goal)
    printf(_(" (no default goal)"));
  if (flags & rm_included)
    printf(_(" (search path)"));
  if (flags & rm_dontcare)
    printf(_(" (don't care)"));
  if (flags & rm_no_tilde)
    printf(_(" (no ~ expansion)"));
  puts("...");
  fflush(stdout);
}

struct goaldep *eval_makefile(const char *filename, unsigned short flags)
{
  struct goaldep *deps = alloc_goaldep();
  deps->next = read_files;
  read_files = deps;

  struct ebuffer ebuf;
  memset(&ebuf, 0, sizeof ebuf);
  ebuf.floc.filenm = strcache_add(filename);
  ebuf.floc.lineno = 1;
  ebuf.floc.offset = 0;

  if (ISDB(db_verbose))
    print_reading_makefile(filename, flags);

  char *expanded = nullptr;
  if (!(flags & rm_no_tilde) && filename[0] == '~') {
    expanded = tilde_expand(filename);
    if (expanded != nullptr)
      filename = expanded;
  }

  ebuf.fp = open_makefile(filename);
  deps->error = ebuf.fp ? 0 : errno;

  if (deps->error == ENOMEM || deps->error == ENFILE || deps->error == EMFILE) {
    const char *err = strerror(deps->error);
    fatal(reading_file, strlen(err), "%s", err);
  }

  // Search the include directories for a relative included makefile.
  const char *name = filename;
  char *found = nullptr;
  if (ebuf.fp == nullptr && deps->error == ENOENT && (flags & rm_included) &&
      filename[0] != '/' && include_directories != nullptr) {
    found = search_include_dirs(filename, &ebuf.fp, &deps->error);
    if (found != nullptr)
      name = found;
  }

  name = strcache_add(name);
  free(found);
  free(expanded);
  deps->file = lookup_file(name);
  if (deps->file == nullptr)
    deps->file = enter_file(name);
  deps->flags = flags;
  deps->file->is_explicit = 1;

  if (ebuf.fp == nullptr) {
    errno = deps->error;
    deps->file->last_mtime = mtime_missing;
    return deps;
  }

  deps->error = 0;
  if (deps->file->last_mtime == mtime_missing)
    deps->file->last_mtime = mtime_unchecked;
  do_variable_definition(&ebuf.floc, "MAKEFILE_LIST", name, o_file,
                         f_append_value, 0);

  ebuf.size = 200;
  ebuf.buffer = ebuf.bufnext = ebuf.bufstart = (char *)xmalloc(ebuf.size);

  const struct floc *curfile = reading_file;
  reading_file = &ebuf.floc;
  uint64_t start = tracing_events ? trace_now() : 0;
  eval(&ebuf, !(flags & rm_no_default_goal));
  if (tracing_events)
    trace_phase("read makefile", name, start);
  reading_file = curfile;

  fclose(ebuf.fp);
  free(ebuf.bufstart);
  free(ebuf.read_ahead);
  errno = 0;
  return deps;
}

void eval_buffer(char *buffer, const struct floc *flocp)
{
  struct ebuffer ebuf;
  memset(&ebuf, 0, sizeof ebuf);
  ebuf.size = strlen(buffer);
  ebuf.buffer = ebuf.bufnext = ebuf.bufstart = buffer;
  ebuf.fp = nullptr;
  if (flocp != nullptr)
    ebuf.floc = *flocp;
  else if (reading_file != nullptr)
    ebuf.floc = *reading_file;
  else {
    ebuf.floc.filenm = nullptr;
    ebuf.floc.lineno = 1;
    ebuf.floc.offset = 0;
  }

  const struct floc *curfile = reading_file;
  reading_file = &ebuf.floc;
  struct conditionals new_conditionals;
  struct conditionals *saved = install_conditionals(&new_conditionals);
  eval(&ebuf, 1);
  restore_conditionals(saved);
  reading_file = curfile;
}

struct goaldep *read_all_makefiles(const char **names)
{
  define_variable_cname("MAKEFILE_LIST", "", o_file, 0);
  DB(db_basic, (_("Reading makefiles...\n")));

  {
    char *value = allocated_variable_expand("$(MAKEFILES)");
    const char *p = value;
    const char *name;
    size_t length;
    while ((name = find_next_token(&p, &length)) != nullptr)
      eval_makefile(strcache_add_len(name, length),
                    rm_no_default_goal | rm_included | rm_dontcare);
    free(value);
  }

  if (names != nullptr && *names != nullptr) {
    for (; *names != nullptr; ++names) {
      struct goaldep *d = eval_makefile(*names, 0);
      if (errno)
        perror_with_name("", *names);
      *names = d->file->name;
    }
    return read_files;
  }

  const char *const *p = default_makefiles;
  while (*p != nullptr && !file_exists_p(*p))
    ++p;
  if (*p != nullptr) {
    eval_makefile(*p, 0);
    if (errno)
      perror_with_name("", *p);
    return read_files;
  }

  // No default makefile exists: list the names so that rules may make one.
  struct goaldep **tail = &read_files;
  while (*tail != nullptr)
    tail = &(*tail)->next;
  for (p = default_makefiles; *p != nullptr; ++p) {
    struct goaldep *d = alloc_goaldep();
    d->file = enter_file(strcache_add(*p));
    d->flags = rm_dontcare;
    *tail = d;
    tail = &d->next;
  }
  return read_files;
}

void reader_reset()
{
  cmd_prefix = '\t';
  read_files = nullptr;
  include_directories = nullptr;
  toplevel_conditionals.if_cmds = 0;
  conditionals = &toplevel_conditionals;
}
