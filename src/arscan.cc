// The "ar" archive reader: walks the member headers of an archive file, and
// rewrites the date of one member in place.
#include "ar.h"

#include <fcntl.h>

// Layout of a member header; every number is ASCII text padded with spaces.
#define ARMAG "!<arch>\n"
#define SARMAG 8
#define ARFMAG "`\n"

struct ar_hdr {
  char ar_name[16];
  char ar_date[12];
  char ar_uid[6];
  char ar_gid[6];
  char ar_mode[8];
  char ar_size[10];
  char ar_fmag[2];
};
static_assert(sizeof(struct ar_hdr) == 60, "an archive member header has 60 bytes");

// Longest name a 4.4BSD "#1/N" header may announce.
#define AR_BSD_NAME_MAX 4095

// A numeric header field.  Anything but digits of the base after leading
// spaces, or a value above max, means the archive cannot be trusted.
static uintmax_t parse_int(const char *ptr, size_t len, int base, uintmax_t max,
                           const char *type, const char *archive,
                           const char *name)
{
  const char *const ep = ptr + len;
  const int maxchar = '0' + base - 1;
  uintmax_t val = 0;

  while (ptr < ep && *ptr == ' ')
    ++ptr;
  while (ptr < ep && *ptr != ' ') {
    uintmax_t nv;
    if (*ptr < '0' || *ptr > maxchar ||
        __builtin_mul_overflow(val, (uintmax_t)base, &nv) ||
        __builtin_add_overflow(nv, (uintmax_t)(*ptr - '0'), &nv) || nv > max)
      OSSS(fatal, NILF, _("Invalid %s for archive %s member %s"), type,
           archive, name);
    val = nv;
    ++ptr;
  }
  return val;
}

// Read exactly len bytes at the current position; false on a short read.
static bool read_exact(int desc, void *buf, size_t len)
{
  return readbuf(desc, buf, len) == (ssize_t)len;
}

static off_t seek_to(int desc, off_t pos)
{
  off_t r;
  while ((r = lseek(desc, pos, SEEK_SET)) == -1 && errno == EINTR)
    ;
  return r;
}

static int open_archive(const char *archive, int flags)
{
  int desc;
  EINTRLOOP(desc, open(archive, flags | O_CLOEXEC));
  return desc;
}

// The long-name table ("//" member): names separated by newlines, each
// perhaps followed by '/'; both become string ends.
static char *read_namemap(int desc, off_t datapos, uintmax_t size)
{
  if (size > 2147483647 || seek_to(desc, datapos) < 0)
    return nullptr;
  char *map = (char *)xmalloc((size_t)size + 1);
  if (!read_exact(desc, map, (size_t)size)) {
    free(map);
    return nullptr;
  }
  map[size] = '\0';
  for (char *p = map; p < map + size; ++p)
    if (*p == '\n') {
      *p = '\0';
      if (p > map && p[-1] == '/')
        p[-1] = '\0';
    }
  return map;
}

intmax_t ar_scan(const char *archive, ar_member_func_t function,
                 const void *arg)
{
  int desc = open_archive(archive, O_RDONLY);
  if (desc < 0)
    return -1;

  char *namemap = nullptr;
  size_t namemap_size = 0;
  char *longname = nullptr;
  intmax_t result = -2;

  char magic[SARMAG];
  if (!read_exact(desc, magic, SARMAG) || memcmp(magic, ARMAG, SARMAG) != 0)
    goto done;

  for (off_t pos = SARMAG;;) {
    struct ar_hdr hdr;
    if (seek_to(desc, pos) < 0)
      goto done;
    ssize_t got = readbuf(desc, &hdr, sizeof hdr);
    if (got == 0) {
      result = 0;
      goto done;
    }
    if (got != (ssize_t)sizeof hdr || memcmp(hdr.ar_fmag, ARFMAG, 2) != 0)
      goto done;

    char namebuf[sizeof hdr.ar_name + 1];
    memcpy(namebuf, hdr.ar_name, sizeof hdr.ar_name);
    size_t nlen = sizeof hdr.ar_name;
    while (nlen > 0 && namebuf[nlen - 1] == ' ')
      --nlen;
    namebuf[nlen] = '\0';
    bool is_namemap = strcmp(namebuf, "//") == 0 ||
                      strcmp(namebuf, "ARFILENAMES/") == 0;
    if (nlen > 0 && namebuf[nlen - 1] == '/')
      namebuf[--nlen] = '\0';

    const char *name = namebuf;
    int truncated = 1;
    if (!is_namemap && (namebuf[0] == ' ' || namebuf[0] == '/') &&
        namemap != nullptr) {
      const char *err;
      unsigned int off = make_toui(namebuf + 1, &err);
      if (err != nullptr || off >= namemap_size || namemap[off] == '\0')
        goto done;
      name = namemap + off;
      truncated = 0;
    } else if (strncmp(namebuf, "#1/", 3) == 0) {
      const char *err;
      unsigned int len = make_toui(namebuf + 3, &err);
      if (err != nullptr || len < 1 || len > AR_BSD_NAME_MAX)
        goto done;
      free(longname);
      longname = (char *)xmalloc(len + 1);
      if (!read_exact(desc, longname, len))
        goto done;
      longname[len] = '\0';
      name = longname;
      truncated = 0;
    }

    unsigned int mode = (unsigned int)parse_int(
        hdr.ar_mode, sizeof hdr.ar_mode, 8, 4294967295u, "mode", archive, name);
    uintmax_t size = parse_int(hdr.ar_size, sizeof hdr.ar_size, 10, INT64_MAX,
                               "size", archive, name);
    intmax_t date = (intmax_t)parse_int(hdr.ar_date, sizeof hdr.ar_date, 10,
                                        INT64_MAX, "date", archive, name);
    int uid = (int)parse_int(hdr.ar_uid, sizeof hdr.ar_uid, 10, 2147483647,
                             "uid", archive, name);
    int gid = (int)parse_int(hdr.ar_gid, sizeof hdr.ar_gid, 10, 2147483647,
                             "gid", archive, name);

    off_t datapos = pos + (off_t)sizeof hdr;
    intmax_t fnval = function(desc, name, truncated, (long)pos, (long)datapos,
                              (long)size, date, uid, gid, mode, arg);
    if (fnval != 0) {
      result = fnval;
      goto done;
    }

    if (is_namemap) {
      free(namemap);
      namemap = read_namemap(desc, datapos, size);
      if (namemap == nullptr)
        goto done;
      namemap_size = (size_t)size;
    }

    // Members start at even offsets.
    if ((uintmax_t)(INT64_MAX - datapos) < size + 1)
      goto done;
    pos = datapos + (off_t)size;
    if (pos & 1)
      ++pos;
  }

done:
  free(namemap);
  free(longname);
  close(desc);
  return result;
}

int ar_name_equal(const char *name, const char *mem, int truncated)
{
  const char *slash = strrchr(name, '/');
  if (slash != nullptr)
    name = slash + 1;
  // A name in the 16-byte field may have been cut to 15 characters.
  if (truncated)
    return strncmp(name, mem, 15) == 0;
  return strcmp(name, mem) == 0;
}

static intmax_t member_header_pos(int, const char *mem, int truncated,
                                  long int hdrpos, long int, long int,
                                  intmax_t, int, int, unsigned int,
                                  const void *name)
{
  return ar_name_equal((const char *)name, mem, truncated) ? hdrpos : 0;
}

int ar_member_touch(const char *arname, const char *memname)
{
  intmax_t pos = ar_scan(arname, member_header_pos, memname);
  if (pos < 0)
    return (int)pos;
  if (pos == 0)
    return 1;

  int desc = open_archive(arname, O_RDWR);
  if (desc < 0)
    return -3;

  struct ar_hdr hdr;
  struct stat st;
  int r;
  char date[sizeof hdr.ar_date + 1];
  if (seek_to(desc, (off_t)pos) < 0 || !read_exact(desc, &hdr, sizeof hdr))
    goto fail;
  EINTRLOOP(r, fstat(desc, &st));
  if (r < 0)
    goto fail;
  // The date is written left-aligned and padded; it must leave room for
  // at least one space.
  if (snprintf(date, sizeof date, "%lld", (long long)st.st_mtime) >=
      (int)sizeof hdr.ar_date) {
    errno = EOVERFLOW;
    goto fail;
  }
  snprintf(date, sizeof date, "%-12lld", (long long)st.st_mtime);
  memcpy(hdr.ar_date, date, sizeof hdr.ar_date);
  if (seek_to(desc, (off_t)pos) < 0 ||
      writebuf(desc, &hdr, sizeof hdr) != (ssize_t)sizeof hdr)
    goto fail;
  // On this system the descriptor is gone even when close is interrupted,
  // so it is never retried.
  if (close(desc) != 0 && errno != EINTR)
    return -3;
  return 0;

fail: {
  int saved = errno;
  close(desc);
  errno = saved;
  return -3;
}
}
