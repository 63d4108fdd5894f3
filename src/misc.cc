// Small shared helpers: allocation that never fails visibly, string building
// and the token scanners, backslash-newline folding, numbers, a reproducible
// random generator, robust descriptor loops and temporary files.
#include "makeint.h"
#include "debug.h"
#include "dep.h"
#include "os.h"

#include <fcntl.h>
#if defined(ZEB_ADDRESS_SANITIZER)
#include <sanitizer/lsan_interface.h>
#endif
#include <sys/stat.h>
#include <ctime>

// ---------------------------------------------------------------------------
// Memory.

void *xmalloc(size_t size)
{
  void *result = malloc(size ? size : 1);
  if (result == nullptr)
    out_of_memory();
  return result;
}

void *xcalloc(size_t size)
{
  void *result = calloc(size ? size : 1, 1);
  if (result == nullptr)
    out_of_memory();
  return result;
}

void *xrealloc(void *ptr, size_t size)
{
  if (size == 0)
    size = 1;
  void *result = ptr ? realloc(ptr, size) : malloc(size);
  if (result == nullptr)
    out_of_memory();
  return result;
}

char *xstrdup(const char *s)
{
  char *result = strdup(s);
  if (result == nullptr)
    out_of_memory();
  return result;
}

char *xstrndup(const char *s, size_t n)
{
  char *result = strndup(s, n);
  if (result == nullptr)
    out_of_memory();
  return result;
}

// ---------------------------------------------------------------------------
// Strings and tokens.

const char *concat(unsigned int num, ...)
{
  static char *result = nullptr;
  static size_t rlen = 0; // capacity of result

  size_t ri = 0;
  va_list args;
  va_start(args, num);
  while (num-- > 0) {
    const char *s = va_arg(args, const char *);
    size_t l = s ? strlen(s) : 0;
    if (l == 0)
      continue;
    if (ri + l > rlen) {
      rlen = ((rlen ? rlen : 60) + l) * 2;
      result = (char *)xrealloc(result, rlen);
    }
    memcpy(result + ri, s, l);
    ri += l;
  }
  va_end(args);

  // Make room for the terminator.
  if (ri == rlen) {
    rlen = rlen ? rlen * 2 : 120;
    result = (char *)xrealloc(result, rlen);
  }
  result[ri] = '\0';
  return result;
}

const char *lindex(const char *s, const char *limit, int c)
{
  for (; s < limit; ++s)
    if (*s == (char)c)
      return s;
  return nullptr;
}

char *next_token(const char *s)
{
  return (char *)next_token_p(s);
}

char *end_of_token(const char *s)
{
  while (!end_of_token_char(*s))
    ++s;
  return (char *)s;
}

char *find_next_token(const char **ptr, size_t *lengthptr)
{
  const char *p = next_token(*ptr);
  if (*p == '\0')
    return nullptr;
  *ptr = end_of_token(p);
  if (lengthptr != nullptr)
    *lengthptr = (size_t)(*ptr - p);
  return (char *)p;
}

// Fold every backslash-newline into one space, in place.  Of a run of n
// backslashes before a newline, n / 2 stay as literal backslashes; the
// newline is a continuation only when n is odd.
void collapse_continuations(char *line)
{
  char *in = strchr(line, '\n');
  if (in == nullptr)
    return;

  char *out = in;
  while (*in != '\0') {
    if (*in != '\n') {
      // The text up to the next newline moves down in one piece.
      char *nl = strchr(in, '\n');
      size_t n = nl != nullptr ? (size_t)(nl - in) : strlen(in);
      memmove(out, in, n);
      out += n;
      in += n;
      continue;
    }
    ++in;

    char *p = out;
    while (p > line && p[-1] == '\\')
      --p;
    size_t backslashes = (size_t)(out - p);
    out -= backslashes - backslashes / 2;

    if (backslashes % 2 == 0) {
      *out++ = '\n';
      continue;
    }
    while (is_blank(*in))
      ++in;
    // POSIX keeps the blanks that precede the backslash.
    if (!posix_pedantic)
      while (out > line && is_blank(out[-1]))
        --out;
    *out++ = ' ';
  }
  *out = '\0';
}

int alpha_compare(const void *v1, const void *v2)
{
  const char *s1 = *(const char *const *)v1;
  const char *s2 = *(const char *const *)v2;
  if (*s1 != *s2)
    return (signed char)*s1 - (signed char)*s2;
  return strcmp(s1, s2);
}

void print_spaces(unsigned int n)
{
  while (n-- > 0)
    putchar(' ');
}

void debug_line(unsigned int depth, const char *fmt, ...)
{
  print_spaces(depth);
  va_list args;
  va_start(args, fmt);
  vprintf(fmt, args);
  va_end(args);
  fflush(stdout);
}

// ---------------------------------------------------------------------------
// Numbers.

unsigned int make_toui(const char *str, const char **error)
{
  char *end;
  unsigned long val = strtoul(str, &end, 10);
  if (error != nullptr) {
    if (str[0] == '\0')
      *error = _("Missing value");
    else if (*end != '\0')
      *error = _("Invalid value");
    else
      *error = nullptr;
  }
  return (unsigned int)val;
}

char *make_lltoa(long long val, char *buf)
{
  sprintf(buf, "%lld", val);
  return buf;
}

char *make_ulltoa(unsigned long long val, char *buf)
{
  sprintf(buf, "%llu", val);
  return buf;
}

pid_t make_pid() { return getpid(); }

static uint32_t mk_state = 0;

void make_seed(unsigned int seed) { mk_state = seed; }

// 32-bit xorshift; the shuffle relies on this exact sequence for a seed.
unsigned int make_rand()
{
  if (mk_state == 0)
    mk_state = (uint32_t)(((unsigned long)make_pid() ^ (unsigned long)time(nullptr)) + 1);
  mk_state ^= mk_state << 13;
  mk_state ^= mk_state >> 17;
  mk_state ^= mk_state << 5;
  return mk_state;
}

// ---------------------------------------------------------------------------
// Descriptor loops.

ssize_t writebuf(int fd, const void *buffer, size_t len)
{
  const char *msg = (const char *)buffer;
  size_t l = len;
  while (l > 0) {
    ssize_t r = write(fd, msg, l);
    if (r < 0) {
      if (errno == EINTR)
        continue;
      return r;
    }
    l -= (size_t)r;
    msg += r;
  }
  return (ssize_t)len;
}

ssize_t readbuf(int fd, void *buffer, size_t len)
{
  char *msg = (char *)buffer;
  size_t got = 0;
  while (got < len) {
    ssize_t r = read(fd, msg + got, len - got);
    if (r < 0) {
      if (errno == EINTR)
        continue;
      return r;
    }
    if (r == 0)
      break;
    got += (size_t)r;
  }
  return (ssize_t)got;
}

// ---------------------------------------------------------------------------
// Records.

struct dep *copy_dep_chain(const struct dep *d)
{
  struct dep *firstnew = nullptr;
  struct dep **tail = &firstnew;
  for (; d != nullptr; d = d->next) {
    struct dep *c = alloc_dep();
    *c = *d;
    set_dep_shuf(c, dep_shuf(d));
    if (d->has_stem)
      set_dep_stem(c, dep_stem_of(d));
    // Names awaiting a second expansion are owned text; the others are
    // interned and shared.
    if (c->need_2nd_expansion)
      c->name = xstrdup(c->name);
    c->next = nullptr;
    *tail = c;
    tail = &c->next;
  }
  return firstnew;
}

void free_ns_chain(struct nameseq *ns)
{
  while (ns != nullptr) {
    struct nameseq *t = ns;
    ns = ns->next;
    free_ns(t);
  }
}

// ---------------------------------------------------------------------------
// Temporary files.

static char *tmpdir = nullptr;

const char *get_tmpdir()
{
  if (tmpdir != nullptr)
    return tmpdir;

  static const char *const tlist[] = {"MAKE_TMPDIR", "TMPDIR"};
  bool found = false;
  for (const char *var : tlist) {
    const char *tp = getenv(var);
    if (tp == nullptr || *tp == '\0')
      continue;
    found = true;
    struct stat st;
    int r;
    EINTRLOOP(r, stat(tp, &st));
    if (r < 0)
      OSSS(error, NILF, _("%s value %s: %s"), var, tp, strerror(errno));
    else if (!S_ISDIR(st.st_mode))
      OSS(error, NILF, _("%s value %s: not a directory"), var, tp);
    else {
      // A copy: the environment may change under us later.  A relative
      // directory names one below the starting directory, so it is made
      // absolute now, before any -C moves the process elsewhere.
      char cwd[4096];
      if (tp[0] != '/' && getcwd(cwd, sizeof cwd) != nullptr)
        tmpdir = xstrdup(concat(3, cwd, "/", tp));
      else
        tmpdir = xstrdup(tp);
      return tmpdir;
    }
  }

  if (found)
    OS(error, NILF, _("using default temporary directory '%s'"), "/tmp");
  tmpdir = xstrdup("/tmp");
  return tmpdir;
}

void tmpfile_reset()
{
  free(tmpdir);
  tmpdir = nullptr;
  os_anontmp_reset();
}

static char *get_tmptemplate()
{
  static const char base[] = "ZbXXXXXX";
  const char *tmp = get_tmpdir();
  size_t len = strlen(tmp);
  bool slash = len > 0 && tmp[len - 1] == '/';
  char *tmpl = (char *)xmalloc(len + 1 + sizeof base);
  memcpy(tmpl, tmp, len);
  if (!slash)
    tmpl[len++] = '/';
  memcpy(tmpl + len, base, sizeof base);
  return tmpl;
}

int get_tmpfd(char **name)
{
  if (name != nullptr)
    *name = nullptr;
  else {
    int fd = os_anontmp();
    if (fd >= 0)
      return fd;
  }

  // Only the user may read what we write to temporary files.
  mode_t mask = umask(0077);
  char *tmpnm = get_tmptemplate();
  int fd;
  EINTRLOOP(fd, mkostemp(tmpnm, O_CLOEXEC));
  if (fd < 0) {
    // The report names the template, not the last name tried.
    int err = errno;
    memcpy(tmpnm + strlen(tmpnm) - 6, "XXXXXX", 6);
    OSS(error, NILF, _("cannot create temporary file %s: %s"), tmpnm,
        strerror(err));
    free(tmpnm);
    umask(mask);
    return -1;
  }

  if (name != nullptr)
    *name = tmpnm;
  else {
    int r;
    EINTRLOOP(r, unlink(tmpnm));
    if (r < 0)
      OSS(error, NILF, _("cannot unlink temporary file %s: %s"), tmpnm,
          strerror(errno));
    free(tmpnm);
  }

  umask(mask);
  return fd;
}

FILE *get_tmpfile(char **name)
{
  int fd = get_tmpfd(name);
  if (fd < 0)
    return nullptr;

  FILE *file;
  do
    file = fdopen(fd, "wb+");
  while (file == nullptr && errno == EINTR);
  if (file == nullptr) {
    const char *nm = name != nullptr && *name != nullptr ? *name : "";
    OSS(error, NILF, _("fdopen: temporary file %s: %s"), nm, strerror(errno));
    close(fd);
    // The caller gets no stream to remove the file by: remove it here.
    if (name != nullptr && *name != nullptr) {
      int r;
      EINTRLOOP(r, unlink(*name));
      free(*name);
      *name = nullptr;
    }
    return nullptr;
  }
  return file;
}

int get_bad_stdin()
{
  static int bad_stdin = -1;
  if (bad_stdin == -1) {
    int pd[2];
    if (pipe2(pd, O_CLOEXEC) == 0) {
      // Nothing will ever be written, so a read sees end of file at once.
      close(pd[1]);
      bad_stdin = pd[0];
    }
  }
  return bad_stdin;
}

void fd_set_append(int fd)
{
  struct stat stbuf;
  if (fstat(fd, &stbuf) != 0 || !S_ISREG(stbuf.st_mode))
    return;
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0) {
    int r;
    EINTRLOOP(r, fcntl(fd, F_SETFL, flags | O_APPEND));
  }
}

void fd_set_cloexec(int fd)
{
  if (fd >= 0) {
    int r;
    EINTRLOOP(r, fcntl(fd, F_SETFD, FD_CLOEXEC));
  }
}

void keep_until_exit(const void *p)
{
#if defined(ZEB_ADDRESS_SANITIZER)
  if (p != nullptr)
    __lsan_ignore_object(p);
#else
  (void)p;
#endif
}
