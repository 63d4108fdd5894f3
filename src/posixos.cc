// Platform layer: the jobserver (a pipe or a named fifo of token bytes
// shared by every make of a recursive run), the output-sync lock file, and
// anonymous temporary files.
#include "makeint.h"
#include "os.h"
#include "commands.h"
#include "debug.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/stat.h>

// ---------------------------------------------------------------------------
// Descriptor flags.

void fd_inherit(int fd)
{
  int flags;
  EINTRLOOP(flags, fcntl(fd, F_GETFD));
  if (flags >= 0) {
    int r;
    EINTRLOOP(r, fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC));
  }
}

void fd_noinherit(int fd)
{
  int flags;
  EINTRLOOP(flags, fcntl(fd, F_GETFD));
  if (flags >= 0) {
    int r;
    EINTRLOOP(r, fcntl(fd, F_SETFD, flags | FD_CLOEXEC));
  }
}

void set_blocking(int fd, int blocking)
{
  int flags;
  EINTRLOOP(flags, fcntl(fd, F_GETFL));
  if (flags < 0)
    return;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  int r;
  EINTRLOOP(r, fcntl(fd, F_SETFL, flags));
  if (r < 0)
    pfatal_with_name("fcntl(O_NONBLOCK)");
}

// ---------------------------------------------------------------------------
// Jobserver.

static enum js_type js_type = js_none;
// Read and write side; the read side is non-blocking while in use.
static int job_fds[2] = {-1, -1};
// Never opened: the wait for a token relies on pselect's signal mask.
static int job_rfd = -1;
static const char token = '+';
static char *fifo_name = nullptr;
static int job_root = 0;

unsigned int jobserver_enabled() { return js_type != js_none; }

int make_job_rfd() { return 0; }

static void close_fd(int *fd)
{
  if (*fd >= 0) {
    close(*fd);
    *fd = -1;
  }
}

// Create the named fifo and open both sides; on failure to create it, report
// and leave js_type unset so that the caller falls back to a pipe.
static void setup_fifo()
{
  const char *tmpdir = get_tmpdir();
  fifo_name = (char *)xmalloc(strlen(tmpdir) + 2 * INTSTR_LENGTH + 9);
  sprintf(fifo_name, "%s/ZBfifo%lld", tmpdir, (long long)make_pid());

  // A make killed outright cannot remove its fifo, and once process ids wrap
  // a later make may be given the same id. The stale path may still be open
  // elsewhere, so it is never reused or removed: a suffixed name is taken
  // instead.
  int r;
  EINTRLOOP(r, mkfifo(fifo_name, 0600));
  for (unsigned int n = 1; r < 0 && errno == EEXIST && n < 100; ++n) {
    sprintf(fifo_name, "%s/ZBfifo%lld-%u", tmpdir, (long long)make_pid(), n);
    EINTRLOOP(r, mkfifo(fifo_name, 0600));
  }
  if (r < 0) {
    perror_with_name("jobserver mkfifo: ", fifo_name);
    free(fifo_name);
    fifo_name = nullptr;
    return;
  }

  // Without O_NONBLOCK, opening the read side would wait for a writer.
  EINTRLOOP(job_fds[0], open(fifo_name, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (job_fds[0] >= 0)
    EINTRLOOP(job_fds[1], open(fifo_name, O_WRONLY | O_CLOEXEC));
  if (job_fds[0] < 0 || job_fds[1] < 0) {
    const char *err = strerror(errno);
    // Leave nothing behind in the temporary directory.
    EINTRLOOP(r, unlink(fifo_name));
    OSS(fatal, NILF, _("cannot open jobserver %s: %s"), fifo_name, err);
  }
  js_type = js_fifo;
}

// Write `slots` tokens.  The write side is non-blocking meanwhile, so that a
// count beyond what the pipe can hold stops the run instead of hanging it.
static void preload_tokens(int slots)
{
  static const size_t chunk = 512;
  char buf[chunk];
  memset(buf, token, chunk);

#ifdef F_SETPIPE_SZ
  if (slots > 0) {
    // Ask for a pipe big enough for every token; the kernel may refuse.
    int size;
    EINTRLOOP(size, fcntl(job_fds[1], F_GETPIPE_SZ));
    if (size >= 0 && size < slots)
      fcntl(job_fds[1], F_SETPIPE_SZ, slots);
  }
#endif

  set_blocking(job_fds[1], 0);
  size_t left = slots > 0 ? (size_t)slots : 0;
  while (left > 0) {
    size_t n = left < chunk ? left : chunk;
    ssize_t r;
    EINTRLOOP(r, write(job_fds[1], buf, n));
    if (r != (ssize_t)n)
      O(fatal, NILF, _("init jobserver pipe"));
    left -= n;
  }
  set_blocking(job_fds[1], 1);
}

unsigned int jobserver_setup(int slots, const char *style)
{
  if (style == nullptr || strcmp(style, "fifo") == 0)
    setup_fifo();

  // Also reached when the fifo asked for could not be made: a pipe serves
  // every make started from a recursive line just as well.
  if (js_type == js_none) {
    if (style != nullptr && strcmp(style, "pipe") != 0 && strcmp(style, "fifo") != 0)
      OS(fatal, NILF, _("unknown jobserver auth style '%s'"), style);
    int r;
    EINTRLOOP(r, pipe(job_fds));
    if (r < 0)
      pfatal_with_name(_("creating jobs pipe"));
    js_type = js_pipe;
  }

  fd_noinherit(job_fds[0]);
  fd_noinherit(job_fds[1]);
  preload_tokens(slots);
  set_blocking(job_fds[0], 0);
  job_root = 1;
  return 1;
}

// Whether `fd` is an open pipe or fifo: anything else cannot be a jobserver,
// and writing tokens into it would damage whatever file it is.
static int is_open_pipe(int fd)
{
  struct stat st;
  int r;
  EINTRLOOP(r, fstat(fd, &st));
  return r == 0 && S_ISFIFO(st.st_mode);
}

// Whether two descriptors are open on the same file.
static bool same_file(int a, int b)
{
  struct stat sa, sb;
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Join the fifo named in an auth string.  The name comes from the
// environment, so it is trusted no further than it proves itself: anything
// but a fifo is refused, since token bytes written into a regular file would
// damage it, and a device such as /dev/zero or /dev/null would hand out
// endless tokens or none.  Both sides are opened without blocking, and the
// write side must be the file the read side is, whatever the name meanwhile
// came to mean.
static unsigned int join_fifo(const char *path)
{
  free(fifo_name);
  fifo_name = xstrdup(path);
  const char *why = nullptr;
  EINTRLOOP(job_fds[0], open(fifo_name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (job_fds[0] < 0)
    why = strerror(errno);
  else if (!is_open_pipe(job_fds[0]))
    why = _("not a fifo");
  if (why == nullptr) {
    EINTRLOOP(job_fds[1], open(fifo_name, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (job_fds[1] < 0)
      why = strerror(errno);
    else if (!same_file(job_fds[0], job_fds[1]))
      why = _("not a fifo");
    else
      set_blocking(job_fds[1], 1);
  }
  if (why != nullptr) {
    OSS(error, NILF, _("cannot open jobserver %s: %s"), fifo_name, why);
    close_fd(&job_fds[0]);
    close_fd(&job_fds[1]);
    free(fifo_name);
    fifo_name = nullptr;
    return 0;
  }
  js_type = js_fifo;
  return 1;
}

unsigned int jobserver_parse_auth(const char *auth)
{
  if (strncmp(auth, "fifo:", 5) == 0) {
    if (!join_fifo(auth + 5))
      return 0;
  } else {
    int rfd, wfd;
    if (sscanf(auth, "%d,%d", &rfd, &wfd) != 2) {
      OS(error, NILF, _("invalid --jobserver-auth string '%s'"), auth);
      return 0;
    }
    // The invalid marker, or descriptors the parent did not pass on.
    if (rfd == -2 || wfd == -2 || !is_open_pipe(rfd) || !is_open_pipe(wfd))
      return 0;
    job_fds[0] = rfd;
    job_fds[1] = wfd;
    js_type = js_pipe;
  }

  set_blocking(job_fds[0], 0);
  fd_noinherit(job_fds[0]);
  fd_noinherit(job_fds[1]);
  return 1;
}

char *jobserver_get_auth()
{
  if (js_type == js_fifo)
    return xstrdup(concat(2, "fifo:", fifo_name));
  char *auth = (char *)xmalloc(INTSTR_LENGTH * 2 + 2);
  sprintf(auth, "%d,%d", job_fds[0], job_fds[1]);
  return auth;
}

const char *jobserver_get_invalid_auth()
{
  // A fifo is reached by its name, so nothing can be taken away by keeping
  // descriptors private; only the pipe's numbers must be invalidated.
  return js_type == js_pipe ? " --jobserver-auth=-2,-2" : nullptr;
}

void jobserver_clear()
{
  close_fd(&job_fds[0]);
  close_fd(&job_fds[1]);
  close_fd(&job_rfd);

  if (js_type == js_fifo && fifo_name != nullptr) {
    if (job_root) {
      int r;
      EINTRLOOP(r, unlink(fifo_name));
      job_root = 0;
    }
    // The heap may be mid-update when a fatal signal arrived.
    if (!handling_fatal_signal) {
      free(fifo_name);
      fifo_name = nullptr;
    }
  }
  job_root = 0;
  js_type = js_none;
}

void jobserver_release(int is_fatal)
{
  ssize_t r;
  EINTRLOOP(r, write(job_fds[1], &token, 1));
  if (r != 1) {
    if (is_fatal)
      pfatal_with_name(_("write jobserver"));
    perror_with_name("write", "");
  }
}

unsigned int jobserver_acquire_all()
{
  unsigned int tokens = 0;

  // With our own writer gone, a read sees end of file once the last token
  // has been taken.
  set_blocking(job_fds[0], 1);
  close_fd(&job_fds[1]);
  for (;;) {
    char intake;
    ssize_t r;
    EINTRLOOP(r, read(job_fds[0], &intake, 1));
    if (r != 1)
      break;
    ++tokens;
  }

  DB(db_jobs, (_("Acquired all %u jobserver tokens.\n"), tokens));
  jobserver_clear();
  return tokens;
}

void jobserver_signal() { close_fd(&job_rfd); }

void jobserver_pre_acquire() {}

void jobserver_pre_child(int recursive)
{
  if (recursive && js_type == js_pipe) {
    fd_inherit(job_fds[0]);
    fd_inherit(job_fds[1]);
  }
}

void jobserver_post_child(int recursive)
{
  if (recursive && js_type == js_pipe) {
    fd_noinherit(job_fds[0]);
    fd_noinherit(job_fds[1]);
  }
}

// Wait until the read side is readable or a signal arrives, with SIGCHLD
// (blocked everywhere else) let through: a child that ends meanwhile wakes
// us, so that its token can be reused instead of waiting for a byte that
// may never come.  Returns pselect's result.
static int wait_readable(int fd, int timeout)
{
  sigset_t empty;
  sigemptyset(&empty);
  struct timespec one_second = {1, 0};
  struct timespec *ts = timeout ? &one_second : nullptr;

  if (fd < FD_SETSIZE) {
    fd_set readfds;
    FD_ZERO(&readfds);
    FD_SET(fd, &readfds);
    return pselect(fd + 1, &readfds, nullptr, nullptr, ts, &empty);
  }
  // An fd_set cannot name a descriptor this high.
  struct pollfd pfd = {fd, POLLIN, 0};
  return ppoll(&pfd, 1, ts, &empty);
}

unsigned int jobserver_acquire(int timeout)
{
  for (;;) {
    fatal_signal_wait_begin();
    int r = wait_readable(job_fds[0], timeout);
    fatal_signal_wait_end();
    if (r < 0) {
      if (errno == EINTR)
        return 0;
      // A fatal signal tore the jobserver down under us.
      if (errno == EBADF)
        O(fatal, NILF, _("job server shut down"));
      pfatal_with_name(_("pselect jobs pipe"));
    }
    if (r == 0)
      return 0;

    char intake;
    ssize_t n;
    EINTRLOOP(n, read(job_fds[0], &intake, 1));
    if (n == 1)
      return 1;
    if (n == 0)
      return 0;
    // Another make took the token first: wait again.
    if (errno != EAGAIN)
      pfatal_with_name(_("read jobs pipe"));
  }
}


unsigned int jobserver_take_if_there()
{
  char intake;
  ssize_t n;
  EINTRLOOP(n, read(job_fds[0], &intake, 1));
  return n == 1;
}

// ---------------------------------------------------------------------------
// Output-sync lock.

static int osync_handle = -1;
static char *osync_tmpfile = nullptr;
static int sync_root = 0;

unsigned int osync_enabled() { return osync_handle >= 0; }

void osync_setup()
{
  char *name = nullptr;
  int fd = get_tmpfd(&name);
  if (fd < 0)
    return;
  free(osync_tmpfile);
  osync_tmpfile = name;
  osync_handle = fd;
  fd_noinherit(fd);
  sync_root = 1;
}

char *osync_get_mutex()
{
  if (!osync_enabled())
    return nullptr;
  return xstrdup(concat(2, "fnm:", osync_tmpfile));
}

unsigned int osync_parse_mutex(const char *mutex)
{
  if (strncmp(mutex, "fnm:", 4) != 0) {
    OS(error, NILF, _("invalid --sync-mutex string '%s'"), mutex);
    return 0;
  }

  // Decoded again whenever the switches are: do not keep the old handle.
  char *name = xstrdup(mutex + 4);
  free(osync_tmpfile);
  osync_tmpfile = name;
  close_fd(&osync_handle);
  // The name comes from the environment: without O_NONBLOCK a fifo would
  // stop the run in open(), and locking anything but a regular file means
  // nothing (or hangs on a device), so nothing else is used as the lock.
  // A fifo without a reader refuses with ENXIO, a directory with EISDIR.
  EINTRLOOP(osync_handle,
            open(osync_tmpfile, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (osync_handle < 0 && errno != ENXIO && errno != EISDIR)
    OSS(fatal, NILF, _("cannot open output sync mutex %s: %s"), osync_tmpfile,
        strerror(errno));
  struct stat st;
  if (osync_handle < 0 || fstat(osync_handle, &st) != 0 || !S_ISREG(st.st_mode)) {
    // The switches are decoded more than once: say it once.
    static char *refused = nullptr;
    if (refused == nullptr || strcmp(refused, osync_tmpfile) != 0) {
      OS(error, NILF, _("warning: output sync mutex %s is not a regular file; not used"),
         osync_tmpfile);
      free(refused);
      refused = xstrdup(osync_tmpfile);
    }
    close_fd(&osync_handle);
    return 0;
  }
  set_blocking(osync_handle, 1);
  return 1;
}

void osync_clear()
{
  close_fd(&osync_handle);
  if (sync_root && osync_tmpfile != nullptr) {
    int r;
    EINTRLOOP(r, unlink(osync_tmpfile));
    // The heap may be mid-update when a fatal signal arrived.
    if (!handling_fatal_signal)
      free(osync_tmpfile);
    osync_tmpfile = nullptr;
    sync_root = 0;
  }
}

// Lock or unlock byte 0 of the lock file, waiting for it.
static int osync_lock(short type)
{
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  int r;
  EINTRLOOP(r, fcntl(osync_handle, F_SETLKW, &fl));
  if (r < 0)
    perror("fcntl()");
  return r >= 0;
}

unsigned int osync_acquire()
{
  if (!osync_enabled())
    return 1;
  return osync_lock(F_WRLCK);
}

void osync_release()
{
  if (osync_enabled())
    osync_lock(F_UNLCK);
}


// ---------------------------------------------------------------------------
// Anonymous temporary files.

// Cleared after the kernel first refuses O_TMPFILE, so it is asked only once.
static int tmpfile_works = 1;

void os_anontmp_reset() { tmpfile_works = 1; }

int os_anontmp()
{
  const char *tdir = get_tmpdir();
  int fd;

  if (tmpfile_works) {
    EINTRLOOP(fd, open(tdir, O_TMPFILE | O_EXCL | O_RDWR | O_CLOEXEC, 0600));
    if (fd >= 0)
      return fd;
    DB(db_basic, (_("Cannot open '%s' with O_TMPFILE: %s.\n"), tdir,
                  strerror(errno)));
    tmpfile_works = 0;
  }

  // tmpfile() only knows the system directory; elsewhere the caller makes a
  // named file and unlinks it at once.
  if (strcmp(tdir, "/tmp") != 0)
    return -1;

  mode_t mask = umask(0077);
  FILE *tfile;
  do
    tfile = tmpfile();
  while (tfile == nullptr && errno == EINTR);
  if (tfile == nullptr) {
    OS(error, NILF, _("tmpfile: %s"), strerror(errno));
    umask(mask);
    return -1;
  }
  umask(mask);

  EINTRLOOP(fd, fcntl(fileno(tfile), F_DUPFD_CLOEXEC, 0));
  if (fd < 0)
    OS(error, NILF, _("dup: %s"), strerror(errno));
  fclose(tfile);
  return fd;
}
