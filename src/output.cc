// Diagnostics and where output goes: the message, error and fatal-error
// lines with their prefixes, the directory lines, and the output records that
// direct text either to the real streams or to a job's capture files.
#include "makeint.h"
#include "main.h"
#include "output.h"
#include "os.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

struct output *output_context = nullptr;
struct output make_sync;
unsigned int stdio_traced = 0;

void output_reset()
{
  output_context = nullptr;
  stdio_traced = 0;
}

// The buffer every message line is formatted in; it only grows.
static struct {
  char *buffer;
  size_t size;
} fmtbuf = {nullptr, 0};

static char *get_buffer(size_t need)
{
  if (need > fmtbuf.size) {
    fmtbuf.size += need * 2;
    fmtbuf.buffer = (char *)xrealloc(fmtbuf.buffer, fmtbuf.size);
  }
  fmtbuf.buffer[need - 1] = '\0';
  return fmtbuf.buffer;
}

// Format the text after the first `start` bytes of the buffer (the prefix
// already written there) and append `tail`.  `need` is the caller's estimate
// of the whole line; a text that proves longer grows the buffer and is
// formatted again, so a wrong estimate can never overrun it.
static const char *format_line(size_t start, size_t need, const char *tail,
                               const char *fmt, va_list args)
{
  size_t tlen = strlen(tail);
  va_list again;
  va_copy(again, args);
  int n = vsnprintf(fmtbuf.buffer + start, need - start, fmt, args);
  if (n < 0) {
    n = 0;
    fmtbuf.buffer[start] = '\0';
  }
  size_t total = start + (size_t)n + tlen + 1;
  if (total > need) {
    get_buffer(total);
    vsnprintf(fmtbuf.buffer + start, total - start, fmt, again);
  }
  va_end(again);
  memcpy(fmtbuf.buffer + start + n, tail, tlen + 1);
  return fmtbuf.buffer;
}

// "file:line: " with a location, else the program name and, inside a
// recursive make, its level.
static size_t write_prefix(char *p, size_t need, const struct floc *flocp)
{
  int n;
  if (flocp != nullptr && flocp->filenm != nullptr)
    n = snprintf(p, need, _("%s:%lu: "), flocp->filenm,
                 flocp->lineno + flocp->offset);
  else if (makelevel == 0)
    n = snprintf(p, need, _("%s: "), program);
  else
    n = snprintf(p, need, _("%s[%u]: "), program, makelevel);
  return n > 0 ? (size_t)n : 0;
}

static size_t location_length(const struct floc *flocp)
{
  return flocp != nullptr && flocp->filenm != nullptr ? strlen(flocp->filenm)
                                                      : 0;
}

// ---------------------------------------------------------------------------
// Writing.

// Write to a real stream.  Standard output is flushed before anything goes
// to standard error, so that the two stay in order when they share a file.
static void write_stream(int is_err, const char *msg)
{
  FILE *f = is_err ? stderr : stdout;
  if (is_err)
    fflush(stdout);
  fputs(msg, f);
  fflush(f);
}

// Write to the current output context: its capture file if it has one for
// this stream, else the real stream.  A text the capture cannot take (its
// file system is full) goes to the real stream instead, with a warning, and
// so does everything later said for that record: this make's own messages
// are never lost.
static void output_write(int is_err, const char *msg)
{
  struct output *out = output_context;
  if (out != nullptr && out->syncout) {
    int fd = is_err ? out->err : out->out;
    if (fd != output_none) {
      off_t end;
      EINTRLOOP(end, lseek(fd, 0, SEEK_END));
      size_t len = strlen(msg);
      if (writebuf(fd, msg, len) == (ssize_t)len)
        return;
      const char *why = strerror(errno);
      // Drop a partial line, so that the text comes out once.
      if (end >= 0) {
        int r;
        EINTRLOOP(r, ftruncate(fd, end));
      }
      out->syncout = 0;
      write_stream(is_err, msg);
      OS(error, NILF, _("warning: cannot write output-sync temporary file (%s); writing to the output directly"),
         why);
      return;
    }
  }
  write_stream(is_err, msg);
}

void outputs(int is_err, const char *msg)
{
  if (msg == nullptr || *msg == '\0')
    return;
  output_start();
  output_write(is_err, msg);
}

// ---------------------------------------------------------------------------
// Messages.

void message(int prefix, size_t len, const char *fmt, ...)
{
  // Creating capture files may report a failure, through this same buffer:
  // do it before the line is formatted.
  output_start();
  size_t need = strlen(fmt) + strlen(program) + len + 28;
  char *p = get_buffer(need);
  size_t start = prefix ? write_prefix(p, need, NILF) : 0;

  va_list args;
  va_start(args, fmt);
  format_line(start, need, "\n", fmt, args);
  va_end(args);
  outputs(0, fmtbuf.buffer);
}

void error(const struct floc *flocp, size_t len, const char *fmt, ...)
{
  output_start();
  size_t need =
      strlen(fmt) + strlen(program) + location_length(flocp) + len + 28;
  char *p = get_buffer(need);
  size_t start = write_prefix(p, need, flocp);

  va_list args;
  va_start(args, fmt);
  format_line(start, need, "\n", fmt, args);
  va_end(args);
  outputs(1, fmtbuf.buffer);
}

void fatal(const struct floc *flocp, size_t len, const char *fmt, ...)
{
  output_start();
  const char *stop = _(".  Stop.\n");
  const char *stars = _("*** ");
  size_t need = strlen(fmt) + strlen(program) + location_length(flocp) +
                len + strlen(stop) + strlen(stars) + 31;
  char *p = get_buffer(need);
  size_t start = write_prefix(p, need, flocp);
  memcpy(p + start, stars, strlen(stars) + 1);
  start += strlen(stars);

  va_list args;
  va_start(args, fmt);
  format_line(start, need, stop, fmt, args);
  va_end(args);
  outputs(1, fmtbuf.buffer);

  die(make_failure);
}

void perror_with_name(const char *str, const char *name)
{
  const char *err = strerror(errno);
  OSSS(error, NILF, _("%s%s: %s"), str, name, err);
}

void pfatal_with_name(const char *name)
{
  const char *err = strerror(errno);
  OSS(fatal, NILF, _("%s: %s"), name, err);
}

// No heap and no stream buffers: the allocator has just failed, and this
// must work from anywhere.
void out_of_memory()
{
  const char *prog = program != nullptr ? program : "make";
  const char *msg = _(": *** virtual memory exhausted\n");
  writebuf(STDOUT_FILENO, prog, strlen(prog));
  writebuf(STDOUT_FILENO, msg, strlen(msg));
  exit(make_failure);
}

// ---------------------------------------------------------------------------
// Directory lines.

int should_print_dir()
{
  if (print_directory_flag == 0 || print_directory_flag == 1)
    return print_directory_flag;
  return !silent_flag && (makelevel > 0 || directories != nullptr);
}

int log_working_directory(int entering)
{
  static char *buf = nullptr;
  static size_t len = 0;
  const char *dir = starting_directory;
  const char *fmt;

  if (makelevel == 0) {
    if (dir == nullptr)
      fmt = entering ? _("%s: Entering an unknown directory\n")
                     : _("%s: Leaving an unknown directory\n");
    else
      fmt = entering ? _("%s: Entering directory '%s'\n")
                     : _("%s: Leaving directory '%s'\n");
  } else {
    if (dir == nullptr)
      fmt = entering ? _("%s[%u]: Entering an unknown directory\n")
                     : _("%s[%u]: Leaving an unknown directory\n");
    else
      fmt = entering ? _("%s[%u]: Entering directory '%s'\n")
                     : _("%s[%u]: Leaving directory '%s'\n");
  }

  size_t need = strlen(program) + 25 + strlen(fmt) + (dir ? strlen(dir) : 0);
  if (need > len) {
    buf = (char *)xrealloc(buf, need);
    len = need;
  }

  // Inside a data-base dump the line must read as a comment.
  char *p = buf;
  if (print_data_base_flag) {
    *p++ = '#';
    *p++ = ' ';
  }
  size_t room = need - (size_t)(p - buf);
  if (makelevel == 0) {
    if (dir == nullptr)
      snprintf(p, room, fmt, program);
    else
      snprintf(p, room, fmt, program, dir);
  } else {
    if (dir == nullptr)
      snprintf(p, room, fmt, program, makelevel);
    else
      snprintf(p, room, fmt, program, makelevel, dir);
  }

  // Straight to the terminal: a directory line is never captured.
  write_stream(0, buf);
  return 1;
}

// ---------------------------------------------------------------------------
// Output records.

int output_tmpfd()
{
  int fd = get_tmpfd(nullptr);
  if (fd >= 0)
    fd_set_append(fd);
  return fd;
}

static void capture_truncate(int fd);

// 0 if a capture file takes output, else the reason it does not.
int capture_write_error(int fd)
{
  ssize_t r;
  EINTRLOOP(r, write(fd, "", 1));
  int err = r == 1 ? 0 : r < 0 ? errno : ENOSPC;
  capture_truncate(fd);
  return err;
}

// Give a synchronised record its capture files: one per usable standard
// stream, or one for both when they are the same file, so that their order
// is kept.  When that is impossible, synchronisation is off for the rest of
// the run and output goes straight to the real streams.
static void setup_tmpfile(struct output *out)
{
  // The diagnostics below pass through output_start again.
  static unsigned int in_setup = 0;
  if (in_setup || out->out != output_none || out->err != output_none)
    return;
  in_setup = 1;

  unsigned int io_state = check_io_state();
  bool ok = true;
  if ((io_state & (io_stdout_ok | io_stderr_ok)) == 0) {
    perror_with_name(_("output-sync suppressed: "), "stderr");
    ok = false;
  }
  if (ok && (io_state & io_stdout_ok)) {
    out->out = output_tmpfd();
    ok = out->out >= 0;
    if (ok)
      fd_noinherit(out->out);
  }
  if (ok && (io_state & io_stderr_ok)) {
    if (out->out != output_none && (io_state & io_combined_outerr)) {
      out->err = out->out;
    } else {
      out->err = output_tmpfd();
      ok = out->err >= 0;
      if (ok)
        fd_noinherit(out->err);
    }
  }

  // A temporary directory on a full file system accepts the files but not a
  // byte of what goes into them.
  int write_error = 0;
  if (ok && out->out != output_none)
    write_error = capture_write_error(out->out);
  if (ok && write_error == 0 && out->err != output_none && out->err != out->out)
    write_error = capture_write_error(out->err);

  if (!ok || write_error != 0) {
    // Nothing was captured yet: close without dumping.
    if (out->err >= 0 && out->err != out->out)
      close(out->err);
    if (out->out >= 0)
      close(out->out);
    out->out = out->err = output_none;
    // Not captured any more, so that no later output tries again, and the
    // message below goes to the real stream.
    out->syncout = 0;
    if (write_error != 0)
      OS(error, NILF, _("warning: cannot write output-sync temporary file (%s), suppressing output-sync."),
         strerror(write_error));
    else
      O(error, NILF, _("cannot open output-sync lock file, suppressing output-sync."));
    output_sync = output_sync_none;
    osync_clear();
  }
  in_setup = 0;
}

void output_init(struct output *out)
{
  if (out != nullptr) {
    out->out = out->err = output_none;
    out->syncout = output_sync != output_sync_none;
    return;
  }
  // Several makes writing one log file must not overwrite each other.
  fd_set_append(fileno(stdout));
  fd_set_append(fileno(stderr));
}

void output_start()
{
  struct output *out = output_context;
  if (out != nullptr && out->syncout && out->out < 0)
    setup_tmpfile(out);

  // In line and target modes each dump carries its own directory lines.
  if ((output_sync == output_sync_none || output_sync == output_sync_recurse) &&
      !stdio_traced && should_print_dir()) {
    log_working_directory(1);
    stdio_traced = 1;
  }
}

// Copy a capture file to a real stream.  The reports use the plain system
// format: there is no better place left to complain.
static void pump_from_tmp(int from, FILE *to)
{
  static char buffer[8192];

  off_t pos;
  EINTRLOOP(pos, lseek(from, 0, SEEK_SET));
  if (pos == (off_t)-1)
    perror("lseek()");

  for (;;) {
    ssize_t len;
    EINTRLOOP(len, read(from, buffer, sizeof buffer));
    if (len < 0)
      perror("read()");
    if (len <= 0)
      break;
    if (fwrite(buffer, (size_t)len, 1, to) != 1) {
      perror("fwrite()");
      break;
    }
    fflush(to);
  }
}

// Whether a capture descriptor holds anything.
static bool capture_not_empty(int fd)
{
  if (fd == output_none)
    return false;
  off_t end;
  EINTRLOOP(end, lseek(fd, 0, SEEK_END));
  return end > 0;
}

static void capture_truncate(int fd)
{
  off_t pos;
  EINTRLOOP(pos, lseek(fd, 0, SEEK_SET));
  (void)pos;
  int r;
  EINTRLOOP(r, ftruncate(fd, 0));
}

// Whether the file system of a capture file has no room left: what a job
// wrote once it filled up is lost, and that must not go unsaid.
static bool capture_fs_full(int fd)
{
  struct statvfs st;
  if (fd == output_none || fstatvfs(fd, &st) != 0)
    return false;
  return (geteuid() == 0 ? st.f_bfree : st.f_bavail) == 0;
}

void output_dump(struct output *out)
{
  if (capture_fs_full(out->out) || (out->err != out->out && capture_fs_full(out->err))) {
    struct output *save = output_context;
    output_context = nullptr;
    O(error, NILF, _("warning: output-sync temporary file system is full; output may be incomplete"));
    output_context = save;
  }

  bool have_out = capture_not_empty(out->out);
  bool have_err = capture_not_empty(out->err);
  if (!have_out && !have_err)
    return;

  // Other makes of this run dump through the same lock, so blocks of
  // different processes never interleave.
  if (!osync_acquire()) {
    O(error, NILF, _("warning: Cannot acquire output lock, disabling output sync."));
    osync_clear();
  }

  // In line and target modes each block names the directory it came from.
  int traced = 0;
  if (output_sync != output_sync_recurse && should_print_dir())
    traced = log_working_directory(1);

  if (have_out)
    pump_from_tmp(out->out, stdout);
  if (have_err && out->err != out->out)
    pump_from_tmp(out->err, stderr);

  if (traced)
    log_working_directory(0);

  osync_release();

  if (out->out != output_none)
    capture_truncate(out->out);
  if (out->err != output_none && out->err != out->out)
    capture_truncate(out->err);
}

void output_close(struct output *out)
{
  if (out == nullptr) {
    if (stdio_traced)
      log_working_directory(0);
    return;
  }

  output_dump(out);
  if (out->out >= 0)
    close(out->out);
  if (out->err >= 0 && out->err != out->out)
    close(out->err);
  output_init(out);
}

unsigned int check_io_state()
{
  static unsigned int state = io_unknown;
  if (state != io_unknown)
    return state;

  // Only a descriptor that is not open at all counts as unusable.
  auto usable = [](int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; };
  if (usable(STDIN_FILENO))
    state |= io_stdin_ok;
  if (usable(STDOUT_FILENO))
    state |= io_stdout_ok;
  if (usable(STDERR_FILENO))
    state |= io_stderr_ok;

  if ((state & (io_stdout_ok | io_stderr_ok)) == (io_stdout_ok | io_stderr_ok)) {
    struct stat stbuf_o, stbuf_e;
    if (fstat(STDOUT_FILENO, &stbuf_o) == 0 &&
        fstat(STDERR_FILENO, &stbuf_e) == 0 &&
        stbuf_o.st_dev == stbuf_e.st_dev && stbuf_o.st_ino == stbuf_e.st_ino)
      state |= io_combined_outerr;
  }
  return state;
}
