// Build logs shared by every make of a build: part files per process,
// merged by the make that started the build.
#include "makeint.h"
#include "buildlog.h"
#include "compdb.h"
#include "json.h"
#include "os.h"
#include "trace.h"

#include <algorithm>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>

uint64_t log_clock()
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

// ---------------------------------------------------------------------------
// Paths.

std::string join_path(const char *dir, const char *name)
{
  std::string s = name[0] == '/' ? std::string() : std::string(dir);
  s += '/';
  s += name;
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string::npos)
      j = s.size();
    std::string comp = s.substr(i, j - i);
    if (comp == "..") {
      if (!parts.empty())
        parts.pop_back();
    } else if (!comp.empty() && comp != ".") {
      parts.push_back(comp);
    }
    i = j + 1;
  }
  std::string out;
  for (const std::string &p : parts)
    out += '/' + p;
  return out.empty() ? "/" : out;
}

// The absolute path of the output with the links of its directory (and a
// link that is the output itself) resolved, so that every make names one
// file; null with errno set when its directory does not exist.
static char *resolve_output(const char *value, const char *cwd)
{
  std::string abs = join_path(cwd, value);
  char *real = realpath(abs.c_str(), nullptr);
  if (real != nullptr)
    return real;
  size_t slash = abs.rfind('/');
  std::string dir = slash == 0 ? "/" : abs.substr(0, slash);
  char *rdir = realpath(dir.c_str(), nullptr);
  if (rdir == nullptr)
    return nullptr;
  std::string out = rdir;
  free(rdir);
  if (out != "/")
    out += '/';
  out += abs.substr(slash + 1);
  return xstrdup(out.c_str());
}

// The directory part of an absolute path.
static std::string dir_of(const char *path)
{
  const char *slash = strrchr(path, '/');
  return slash == path ? std::string("/") : std::string(path, slash - path);
}

// Fatal unless the output can be replaced: its directory writable and the
// output, if it exists, a writable file.
static void check_writable(const struct build_log *log)
{
  struct stat st;
  if (stat(log->path, &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      pfatal_with_name(log->name);
    }
    if (access(log->path, W_OK) != 0)
      pfatal_with_name(log->name);
  }
  if (access(dir_of(log->path).c_str(), W_OK) != 0)
    pfatal_with_name(log->name);
}

// Remove every file of the parts directory (parts of an earlier build).
static void clear_parts(const char *parts)
{
  DIR *d = opendir(parts);
  if (d == nullptr)
    return;
  while (struct dirent *e = readdir(d)) {
    if (e->d_name[0] == '.')
      continue;
    std::string p = std::string(parts) + '/' + e->d_name;
    unlink(p.c_str());
  }
  closedir(d);
}

void build_log_open(struct build_log *log, const char *value, const char *cwd, bool top,
                    bool fresh)
{
  log->name = xstrdup(value);
  log->path = resolve_output(value, cwd);
  if (log->path == nullptr)
    pfatal_with_name(value);
  log->parts = xstrdup(concat(2, log->path, ".parts"));
  char pid[INTSTR_LENGTH + 1];
  snprintf(pid, sizeof pid, "%ld", (long)getpid());
  log->part = xstrdup(concat(3, log->parts, "/", pid));
  log->top = top;
  log->broken = false;
  if (!top)
    return;
  check_writable(log);
  if (fresh)
    clear_parts(log->parts);
}

// ---------------------------------------------------------------------------
// Writing parts.

// Flush once this much is queued, so a long build holds little in memory.
constexpr size_t flush_threshold = 64 * 1024;

void build_log_add(struct build_log *log, uint64_t stamp, const std::string &json)
{
  json_append_int(log->pending, (long long)stamp);
  log->pending += ' ';
  log->pending += json;
  log->pending += '\n';
  if (log->pending.size() >= flush_threshold)
    build_log_flush(log);
}

static bool write_all(int fd, const char *p, size_t n)
{
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR)
      continue;
    if (w <= 0)
      return false;
    p += w;
    n -= (size_t)w;
  }
  return true;
}

void build_log_flush(struct build_log *log)
{
  if (log->pending.empty() || log->broken) {
    log->pending.clear();
    return;
  }
  // The directory is made again each time: a recipe may have removed it.
  if (mkdir(log->parts, 0777) != 0 && errno != EEXIST) {
    perror_with_name("", log->parts);
    log->broken = true;
  } else {
    int fd;
    EINTRLOOP(fd, open(log->part, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
    // One write per flush keeps whole lines together.
    bool ok = fd >= 0 && write_all(fd, log->pending.data(), log->pending.size());
    if (!ok) {
      perror_with_name("", log->part);
      log->broken = true;
    }
    if (fd >= 0)
      close(fd);
  }
  log->pending.clear();
}

// ---------------------------------------------------------------------------
// Merging.

bool read_whole_file(const char *path, std::string *out)
{
  int fd;
  EINTRLOOP(fd, open(path, O_RDONLY | O_CLOEXEC));
  if (fd < 0)
    return false;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    out->append(buf, (size_t)n);
  }
  close(fd);
  return true;
}

// The records of one part; a line cut short by a killed make is dropped.
static void parse_part(const std::string &text, std::vector<log_record> *out)
{
  size_t i = 0;
  while (i < text.size()) {
    size_t nl = text.find('\n', i);
    if (nl == std::string::npos)
      break;
    const char *line = text.c_str() + i;
    char *end;
    unsigned long long stamp = strtoull(line, &end, 10);
    if (end != line && *end == ' ')
      out->push_back({stamp, std::string((const char *)end + 1, text.c_str() + nl)});
    i = nl + 1;
  }
}

std::vector<log_record> build_log_collect(struct build_log *log)
{
  std::vector<log_record> records;
  std::vector<std::string> names;
  if (DIR *d = opendir(log->parts)) {
    while (struct dirent *e = readdir(d))
      if (e->d_name[0] != '.')
        names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const std::string &n : names) {
    std::string p = std::string(log->parts) + '/' + n;
    std::string text;
    if (read_whole_file(p.c_str(), &text))
      parse_part(text, &records);
    unlink(p.c_str());
  }
  rmdir(log->parts);
  std::stable_sort(records.begin(), records.end(),
                   [](const log_record &a, const log_record &b) { return a.stamp < b.stamp; });
  return records;
}

bool build_log_publish(struct build_log *log, const std::string &text)
{
  char pid[INTSTR_LENGTH + 1];
  snprintf(pid, sizeof pid, "%ld", (long)getpid());
  std::string tmp = std::string(log->path) + ".tmp." + pid;
  int fd;
  EINTRLOOP(fd, open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  bool ok = fd >= 0 && write_all(fd, text.data(), text.size());
  if (fd >= 0 && close(fd) != 0)
    ok = false;
  if (ok && rename(tmp.c_str(), log->path) == 0)
    return true;
  perror_with_name("", log->name);
  unlink(tmp.c_str());
  return false;
}

// ---------------------------------------------------------------------------
// The logs of this program, and the driver's hooks.

struct log_kind {
  const char *option;
  char **value;
  bool *on;
  struct build_log *log;
  // After the top make opened the log afresh: records carried over.
  void (*seed)();
  // Before the last flush of this process.
  void (*closing)();
  // The output's text from every record of the build.
  std::string (*merge)(std::vector<log_record> &records);
};

static const struct log_kind log_kinds[] = {
    {"trace-events", &trace_events_file, &tracing_events, &trace_log, nullptr, trace_closing, trace_merge},
    {"compile-commands", &compile_commands_file, &recording_compile_commands, &compdb_log, compdb_seed, nullptr,
     compdb_merge},
};
constexpr size_t num_log_kinds = sizeof log_kinds / sizeof log_kinds[0];

// The values the environment gave, before the command line is decoded.
static char *inherited[num_log_kinds];

void build_logs_reset()
{
  for (size_t i = 0; i < num_log_kinds; ++i) {
    free(inherited[i]);
    inherited[i] = nullptr;
    *log_kinds[i].on = false;
    struct build_log *log = log_kinds[i].log;
    free(log->name);
    free(log->path);
    free(log->parts);
    free(log->part);
    *log = build_log();
  }
  trace_reset();
}

void note_inherited_build_logs()
{
  for (size_t i = 0; i < num_log_kinds; ++i) {
    free(inherited[i]);
    char *v = *log_kinds[i].value;
    inherited[i] = v != nullptr ? xstrdup(v) : nullptr;
  }
}

// Two logs cannot share one output: each would overwrite the other's.
static void check_distinct_outputs()
{
  for (size_t i = 1; i < num_log_kinds; ++i)
    for (size_t j = 0; j < i; ++j) {
      const struct build_log *a = log_kinds[i].log, *b = log_kinds[j].log;
      if (*log_kinds[i].on && *log_kinds[j].on && strcmp(a->path, b->path) == 0)
        OSSS(fatal, NILF, _("--%s and --%s name the same file '%s'"), log_kinds[j].option,
             log_kinds[i].option, a->name);
    }
}

void start_build_logs(const char *cwd, unsigned int restarts)
{
  for (size_t i = 0; i < num_log_kinds; ++i) {
    const struct log_kind &k = log_kinds[i];
    if (*k.value == nullptr)
      continue;
    // A make below another one that passed it this very output adds to the
    // parent's build; any other make starts a build of its own.
    bool top = makelevel == 0 || inherited[i] == nullptr || strcmp(inherited[i], *k.value) != 0;
    build_log_open(k.log, *k.value, cwd, top, restarts == 0);
    // Sub-makes get the absolute path, so -C does not change its meaning.
    free(*k.value);
    *k.value = xstrdup(k.log->path);
    *k.on = true;
  }
  check_distinct_outputs();
  for (const struct log_kind &k : log_kinds)
    if (*k.on && k.log->top && restarts == 0 && k.seed != nullptr)
      k.seed();
}

void flush_build_logs()
{
  for (const struct log_kind &k : log_kinds) {
    if (!*k.on)
      continue;
    if (k.closing != nullptr)
      k.closing();
    build_log_flush(k.log);
  }
}

int finish_build_logs(int status)
{
  flush_build_logs();
  for (const struct log_kind &k : log_kinds) {
    if (!*k.on || !k.log->top)
      continue;
    *k.on = false;
    std::vector<log_record> records = build_log_collect(k.log);
    if (!build_log_publish(k.log, k.merge(records)) && status == make_success)
      status = make_failure;
  }
  return status;
}
