// Search paths: the lists of vpath directives, the general VPATH list and the
// GPATH list, and the search for a file along them.
#include "makeint.h"
#include "nameseq.h"
#include "filedef.h"
#include "variable.h"

// One search path: the directories searched for names matching pattern.
struct vpath {
  struct vpath *next;
  const char *pattern; // interned; "%" for VPATH and GPATH
  const char *percent; // the '%' in pattern, or null
  size_t patlen;
  const char **searchpath; // null-terminated, interned directory names
  size_t maxlen;           // longest directory name
};

// The vpath directives (newest first while reading, then in definition
// order), the VPATH list and the GPATH list.
static struct vpath *vpaths = nullptr;
static struct vpath *general_vpath = nullptr;
static struct vpath *gpaths = nullptr;

static bool is_path_separator(char c) { return stop_set(c, stop_colon | stop_blank); }

static void free_vpath(struct vpath *v)
{
  free(v->searchpath);
  free(v);
}

// A record for pattern (already unquoted, percent its '%' or null) with the
// directories of dirpath, or null when dirpath names none.
static struct vpath *make_vpath(const char *pattern, const char *percent,
                                const char *dirpath)
{
  const char *p = dirpath;
  while (is_path_separator(*p))
    ++p;

  size_t maxelem = 2;
  for (const char *s = p; *s != '\0'; ++s)
    if (is_path_separator(*s))
      ++maxelem;

  const char **list = (const char **)xmalloc(maxelem * sizeof(const char *));
  size_t elem = 0, maxlen = 0;
  while (*p != '\0') {
    const char *v = p;
    while (*p != '\0' && !is_path_separator(*p))
      ++p;
    size_t len = p - v;
    // "dir/" means dir, but "/" is the root.
    if (len > 1 && v[len - 1] == '/')
      --len;
    // The current directory is always searched first anyway.
    if (!(len == 1 && v[0] == '.')) {
      list[elem++] = dir_name(strcache_add_len(v, len));
      if (len > maxlen)
        maxlen = len;
    }
    while (is_path_separator(*p))
      ++p;
  }

  if (elem == 0) {
    free(list);
    return nullptr;
  }
  list[elem] = nullptr;
  list = (const char **)xrealloc(list, (elem + 1) * sizeof(const char *));

  struct vpath *rec = (struct vpath *)xmalloc(sizeof(struct vpath));
  rec->next = nullptr;
  rec->pattern = strcache_add(pattern);
  rec->percent = percent ? rec->pattern + (percent - pattern) : nullptr;
  rec->patlen = strlen(pattern);
  rec->searchpath = list;
  rec->maxlen = maxlen;
  return rec;
}

// Whether record v was made for the (unquoted) pattern with '%' at percent.
static bool same_pattern(const struct vpath *v, const char *pattern,
                         const char *percent)
{
  if (strcmp(v->pattern, pattern) != 0)
    return false;
  if (percent == nullptr || v->percent == nullptr)
    return percent == v->percent;
  return v->percent - v->pattern == percent - pattern;
}

void construct_vpath_list(char *pattern, char *dirpath)
{
  char *percent = pattern ? find_percent(pattern) : nullptr;

  if (dirpath == nullptr) {
    struct vpath **link = &vpaths;
    while (*link != nullptr) {
      struct vpath *v = *link;
      if (pattern == nullptr || same_pattern(v, pattern, percent)) {
        *link = v->next;
        free_vpath(v);
      } else
        link = &v->next;
    }
    return;
  }
  if (pattern == nullptr)
    return;

  struct vpath *v = make_vpath(pattern, percent, dirpath);
  if (v != nullptr) {
    v->next = vpaths;
    vpaths = v;
  }
}

// A "%" record from the stripped value of a variable, or null if empty.
static struct vpath *vpath_from_variable(const char *reference)
{
  static const char any[] = "%";
  char *value = allocated_variable_expand(reference);
  struct vpath *v = *value ? make_vpath(any, any, value) : nullptr;
  free(value);
  return v;
}

void build_vpath_lists()
{
  struct vpath *reversed = nullptr;
  while (vpaths != nullptr) {
    struct vpath *v = vpaths;
    vpaths = v->next;
    v->next = reversed;
    reversed = v;
  }
  vpaths = reversed;

  general_vpath = vpath_from_variable("$(strip $(VPATH))");
  gpaths = vpath_from_variable("$(strip $(GPATH))");
}

// The directory part of candidate, whose file name starts at name: the
// text before the '/' that ends it ("/" when that is the first character).
static const char *candidate_dir(char *candidate, char *name, char *saved)
{
  char *slash = name - 1;
  if (slash == candidate)
    return "/";
  *saved = *slash;
  *slash = '\0';
  return candidate;
}

// Search the directories of one record for file.
static const char *selective_vpath_search(const struct vpath *path,
                                          const char *file,
                                          uintmax_t *mtime_ptr,
                                          unsigned int *path_index)
{
  struct file *f = lookup_file(file);
  bool not_target = f == nullptr || !f->is_target;

  const char *slash = strrchr(file, '/');
  const char *filename = slash ? slash + 1 : file;
  size_t dplen = slash ? (size_t)(slash - file) : 0;
  size_t flen = strlen(filename);

  char *buf = (char *)xmalloc(path->maxlen + 1 + dplen + 1 + flen + 1);
  for (unsigned int i = 0; path->searchpath[i] != nullptr; ++i) {
    const char *d = path->searchpath[i];
    size_t dlen = strlen(d);
    char *n = buf;
    memcpy(n, d, dlen);
    n += dlen;
    if (dplen > 0) {
      *n++ = '/';
      memcpy(n, file, dplen);
      n += dplen;
    }
    if (n == buf || n[-1] != '/')
      *n++ = '/';
    char *name = n;
    memcpy(name, filename, flen + 1);

    bool exists = false;
    struct file *cf = lookup_file(buf);
    if (cf != nullptr) {
      exists = not_target || cf->is_target;
      if (exists && mtime_ptr != nullptr &&
          (cf->last_mtime == mtime_very_old ||
           cf->last_mtime == mtime_infinitely_new)) {
        *mtime_ptr = cf->last_mtime;
        mtime_ptr = nullptr;
      }
    }

    if (!exists) {
      char saved = '\0';
      const char *dir = candidate_dir(buf, name, &saved);
      int present = dir_file_exists_p(dir, name);
      if (saved != '\0')
        name[-1] = saved;
      if (!present)
        continue;

      struct stat st;
      int r;
      EINTRLOOP(r, stat(buf, &st));
      if (r != 0)
        continue;
      if (mtime_ptr != nullptr)
        *mtime_ptr = file_timestamp_cons(buf, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    }

    if (path_index != nullptr)
      *path_index = i;
    const char *found = strcache_add(buf);
    free(buf);
    return found;
  }
  free(buf);
  return nullptr;
}

static bool vpath_matches(const struct vpath *v, const char *file)
{
  // A pattern without '%' was unquoted already: compare it as plain text.
  if (v->percent == nullptr)
    return strcmp(v->pattern, file) == 0;
  return pattern_matches(v->pattern, v->percent, file);
}

const char *vpath_search(const char *file, uintmax_t *mtime_ptr,
                         unsigned int *vpath_index, unsigned int *path_index)
{
  if (file[0] == '/')
    return nullptr;
  if (vpaths == nullptr && general_vpath == nullptr)
    return nullptr;

  if (vpath_index != nullptr)
    *vpath_index = 0;
  if (path_index != nullptr)
    *path_index = 0;

  for (const struct vpath *v = vpaths; v != nullptr; v = v->next) {
    if (vpath_matches(v, file)) {
      const char *found = selective_vpath_search(v, file, mtime_ptr, path_index);
      if (found != nullptr)
        return found;
    }
    if (vpath_index != nullptr)
      ++*vpath_index;
  }

  if (general_vpath != nullptr)
    return selective_vpath_search(general_vpath, file, mtime_ptr, path_index);
  return nullptr;
}

int vpath_lists_empty() { return vpaths == nullptr && general_vpath == nullptr; }

int gpath_search(const char *file, size_t len)
{
  if (gpaths == nullptr || len > gpaths->maxlen)
    return 0;
  for (const char **gp = gpaths->searchpath; *gp != nullptr; ++gp)
    if (strlen(*gp) == len && strncmp(*gp, file, len) == 0)
      return 1;
  return 0;
}

static void print_searchpath(const char **path)
{
  for (unsigned int i = 0; path[i] != nullptr; ++i)
    printf("%s%c", path[i], path[i + 1] != nullptr ? ':' : '\n');
}

void print_vpath_data_base()
{
  puts(_("\n# VPATH Search Paths\n"));

  unsigned int nvpaths = 0;
  for (const struct vpath *v = vpaths; v != nullptr; v = v->next) {
    ++nvpaths;
    printf("vpath %s ", v->pattern);
    print_searchpath(v->searchpath);
  }

  if (nvpaths == 0)
    puts(_("# No 'vpath' search paths."));
  else
    printf(_("\n# %u 'vpath' search paths.\n"), nvpaths);

  if (general_vpath == nullptr)
    puts(_("\n# No general ('VPATH' variable) search path."));
  else {
    fputs(_("\n# General ('VPATH' variable) search path:\n# "), stdout);
    print_searchpath(general_vpath->searchpath);
  }
}

void vpath_reset()
{
  struct vpath *lists[] = {vpaths, general_vpath, gpaths};
  for (struct vpath *v : lists)
    while (v != nullptr) {
      struct vpath *next = v->next;
      free_vpath(v);
      v = next;
    }
  vpaths = general_vpath = gpaths = nullptr;
}
