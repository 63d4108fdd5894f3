// Platform layer: jobserver, output-sync lock and anonymous temporary files.
// The jobserver and the lock arrive with their own work; until then a run
// never creates or joins one.
#include "makeint.h"
#include "os.h"
#include "debug.h"

#include <fcntl.h>

unsigned int jobserver_enabled() { return 0; }
unsigned int jobserver_setup(int, const char *) { return 0; }
unsigned int jobserver_parse_auth(const char *) { return 0; }
char *jobserver_get_auth() { return nullptr; }
const char *jobserver_get_invalid_auth() { return nullptr; }
void jobserver_clear() {}
void jobserver_release(int) {}
unsigned int jobserver_acquire_all() { return 0; }
void jobserver_signal() {}
void jobserver_pre_child(int) {}
void jobserver_post_child(int) {}
void jobserver_pre_acquire() {}
unsigned int jobserver_acquire(int) { return 0; }

unsigned int osync_enabled() { return 0; }
void osync_setup() {}
char *osync_get_mutex() { return nullptr; }
unsigned int osync_parse_mutex(const char *) { return 0; }
void osync_clear() {}
unsigned int osync_acquire() { return 1; }
void osync_release() {}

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
