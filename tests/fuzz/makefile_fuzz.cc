// libFuzzer target: each input is read as a makefile, in-process, by the real
// reader; its rules are then bound, its default goal brought up to date as
// under -n, and the database printed, so that parsing, expansion, the
// built-in functions, second expansion, the update of targets (shuffled or
// not) and the dump all see arbitrary text.  Module state is reset between
// inputs.
//
// The program must neither start processes nor write files while fuzzing: a
// makefile can ask for both ($(shell), !=, $(file >), load).  The build
// wraps the C library calls of the program's objects that would do so (see
// CMakeLists.txt); while an input runs they fail as if forbidden, which the
// program reports as it would any such failure.  Reading stays allowed, for
// regular files and directories only, so that no input can block on a
// device or a fifo, and for a bounded number of files per input.  A fatal
// error unwinds back here instead of ending the process.

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>
#include <string>

#include "dep.h"
#include "filedef.h"
#include "main.h"
#include "makeint.h"
#include "read.h"
#include "rule.h"
#include "variable.h"

namespace {

// Set while an input runs: only then are the wrapped calls refused.
bool sandboxed = false;

struct stopped {
  int status;
};

bool readable_kind(const char *path)
{
  struct stat st;
  if (stat(path, &st) != 0)
    return true; // let the real call report the error
  return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode);
}

// A makefile that includes itself twice does exponential work before the
// nesting limit stops it; the count of files an input may open bounds that.
unsigned int opens_left;
constexpr unsigned int opens_per_input = 200;

bool refused_open()
{
  if (opens_left == 0) {
    errno = EMFILE;
    return true;
  }
  --opens_left;
  return false;
}

bool writes(const char *mode) { return strpbrk(mode, "wa+") != nullptr; }

bool writes(int flags)
{
  return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0;
}

std::string work_dir;

// Streams an input opened and did not close (it stopped while reading).
std::set<FILE *> open_streams;

// Files an input opened as descriptors, by what they are: one still open
// when the input ends is closed.  Descriptors the program keeps for the
// whole run (made otherwise than by opening a file) are left alone.
struct opened {
  int fd;
  dev_t dev;
  ino_t ino;
};
std::vector<opened> open_files;

void note_open(int fd)
{
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0)
    open_files.push_back({fd, st.st_dev, st.st_ino});
}

void close_left_open()
{
  for (const opened &o : open_files) {
    struct stat st;
    if (fstat(o.fd, &st) == 0 && st.st_dev == o.dev && st.st_ino == o.ino)
      close(o.fd);
  }
  open_files.clear();
}

} // namespace

extern "C" {
// die(int) is a C++ function: the wrapped name is its mangled one.
[[noreturn]] void __real__Z3diei(int status);
[[noreturn]] void __real_exit(int status);
FILE *__real_fopen(const char *path, const char *mode);
int __real_fclose(FILE *stream);
int __real_open(const char *path, int flags, ...);
int __real_unlink(const char *path);
int __real_chdir(const char *path);

[[noreturn]] void __wrap__Z3diei(int status)
{
  if (!sandboxed)
    __real__Z3diei(status);
  throw stopped{status};
}

[[noreturn]] void __wrap_exit(int status)
{
  if (!sandboxed)
    __real_exit(status);
  throw stopped{status};
}

#define REFUSE(value)                                                          \
  do {                                                                         \
    if (sandboxed) {                                                           \
      errno = EPERM;                                                           \
      return value;                                                            \
    }                                                                          \
  } while (0)

int __wrap_posix_spawn(pid_t *, const char *, const posix_spawn_file_actions_t *,
                       const posix_spawnattr_t *, char *const[], char *const[])
{
  return EPERM;
}
int __wrap_execvp(const char *, char *const[])
{
  errno = EPERM;
  return -1;
}
int __wrap_mkostemp(char *, int)
{
  errno = EPERM;
  return -1;
}
int __wrap_mkfifo(const char *, mode_t)
{
  errno = EPERM;
  return -1;
}
int __wrap_kill(pid_t, int)
{
  errno = EPERM;
  return -1;
}
void *__wrap_dlopen(const char *, int) { return nullptr; }
char *__wrap_dlerror() { return const_cast<char *>("loading is disabled"); }

int __wrap_unlink(const char *path)
{
  REFUSE(-1);
  return __real_unlink(path);
}
int __wrap_chdir(const char *path)
{
  REFUSE(-1);
  return __real_chdir(path);
}

FILE *__wrap_fopen(const char *path, const char *mode)
{
  if (sandboxed && (writes(mode) || !readable_kind(path)))
    REFUSE(nullptr);
  if (sandboxed && refused_open())
    return nullptr;
  FILE *f = __real_fopen(path, mode);
  if (sandboxed && f != nullptr)
    open_streams.insert(f);
  return f;
}

int __wrap_fclose(FILE *stream)
{
  open_streams.erase(stream);
  return __real_fclose(stream);
}

static mode_t mode_arg(int flags, va_list ap)
{
  return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
}

int __wrap_open(const char *path, int flags, ...)
{
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  if (sandboxed && (writes(flags) || !readable_kind(path)))
    REFUSE(-1);
  if (sandboxed && refused_open())
    return -1;
  int fd = __real_open(path, flags, mode);
  if (sandboxed)
    note_open(fd);
  return fd;
}

// Interned names, file records and recipes live until exit by design.
const char *__asan_default_options() { return "detect_leaks=0"; }
} // extern "C"

namespace {

// What the program sets up before it reads anything, once per input.
void fresh_state()
{
  static const bool tables_ready = [] {
    initialize_global_hash_tables();
    return true;
  }();
  (void)tables_ready;
  // Nothing that survives an input points into the string cache.
  strcache_reset();
  program = "make";
  reset_modules();
  initialize_stopchar_map();
  initialize_variable_output();
  reading_file = nullptr;
  expanding_var = &reading_file;
  env_recursion = 0;
  goals = lastgoal = nullptr;
  second_expansion = one_shell = posix_pedantic = 0;
  warn_undefined_variables_flag = 0;

  // The built-in suffix list, like the built-in rules, is fixed data whose
  // records would be left behind by every input.
  define_automatic_variables();
  default_file = enter_file(strcache_add(".DEFAULT"));
  default_goal_var = define_variable_cname(".DEFAULT_GOAL", "", o_file, 0);
}

// The default goal brought up to date as under -n: recipes are printed,
// not run (a '+' line would start a process, which is refused).  The
// input's length picks the order prerequisites are visited in, so that
// shuffled lists are gone through too.
void update_default_goal(size_t size)
{
  static const char *const orders[] = {"none", "reverse", "1234"};
  shuffle_set_mode(orders[size % 3]);
  char *name = allocated_variable_expand("$(firstword $(.DEFAULT_GOAL))");
  if (*name != '\0') {
    goals = lastgoal = alloc_goaldep();
    goals->file = enter_file(strcache_add(name));
  }
  free(name);
  if (goals == nullptr)
    return;
  just_print_flag = 1;
  job_slots = 1;
  shuffle_deps_recursive((struct dep *)goals);
  update_goal_chain(goals);
}

// The fuzzer's own files (corpus, artifacts) are named relative to the
// directory it started in; each input runs in a private directory instead.
int start_dir = -1;
int input_dir = -1;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  const char *tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/zebfuzz.XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) {
    perror("makefile_fuzz: temporary directory");
    __real_exit(1);
  }
  work_dir = templ;
  start_dir = __real_open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  input_dir = __real_open(work_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (start_dir < 0 || input_dir < 0) {
    perror("makefile_fuzz: directories");
    __real_exit(1);
  }
  atexit([] {
    __real_unlink((work_dir + "/Makefile").c_str());
    rmdir(work_dir.c_str());
  });
  // The database dump goes nowhere; diagnostics stay on stderr.
  if (freopen("/dev/null", "w", stdout) == nullptr)
    __real_exit(1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (fchdir(input_dir) != 0)
    return 0;
  FILE *f = __real_fopen("Makefile", "w");
  if (f != nullptr) {
    fwrite(data, 1, size, f);
    fclose(f);

    fresh_state();
    opens_left = opens_per_input;
    sandboxed = true;
    try {
      eval_makefile(strcache_add("Makefile"), 0);
      snap_deps();
      convert_to_pattern();
      snap_implicit_rules();
      build_vpath_lists();
      update_default_goal(size);
      print_data_base();
    } catch (const stopped &) {
      // As a fatal error under -p does.
      try {
        print_data_base();
      } catch (const stopped &) {
      }
    }
    sandboxed = false;
    for (FILE *stream : open_streams)
      __real_fclose(stream);
    open_streams.clear();
    close_left_open();
  }
  if (fchdir(start_dir) != 0)
    __real_exit(1);
  return 0;
}
