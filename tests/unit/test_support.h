// Shared set-up for unit tests: the per-test reset of module state, and
// scratch directories below the run's temporary directory.
#pragma once

#include <gtest/gtest.h>

#include "filedef.h"
#include "makeint.h"
#include "main.h"
#include "variable.h"

#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

// The one reset fixtures call: the string cache and the function table are
// made once per process, as the program's start-up makes them; every other
// module is put back as at the start of a run through its own reset (see
// reset_modules), with the program named "make".
inline void zeb_test_reset()
{
  static const bool tables_ready = [] {
    initialize_global_hash_tables();
    return true;
  }();
  (void)tables_ready;
  program = "make";
  reset_modules();
  initialize_stopchar_map();
  initialize_variable_output();
}

// Remove a tree a test made, even where the test took away permissions.
inline void zeb_test_remove_tree(const std::string &path)
{
  struct stat st;
  if (lstat(path.c_str(), &st) != 0)
    return;
  if (!S_ISDIR(st.st_mode)) {
    unlink(path.c_str());
    return;
  }
  chmod(path.c_str(), 0700);
  std::vector<std::string> names;
  if (DIR *d = opendir(path.c_str())) {
    while (dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
        names.push_back(e->d_name);
    closedir(d);
  }
  for (auto &n : names)
    zeb_test_remove_tree(path + "/" + n);
  rmdir(path.c_str());
}

// TMPDIR as the test run was given it: tests set and unset it for the code
// under test, so it is read once, before any of them does.
struct zeb_test_tmpdir_setting {
  bool set;
  std::string value;
};

inline const zeb_test_tmpdir_setting &zeb_test_original_tmpdir()
{
  static const zeb_test_tmpdir_setting original = [] {
    const char *t = getenv("TMPDIR");
    return zeb_test_tmpdir_setting{t != nullptr, t ? t : ""};
  }();
  return original;
}

// Where the tests make their temporary files.
inline std::string zeb_test_tmp_base()
{
  const zeb_test_tmpdir_setting &o = zeb_test_original_tmpdir();
  return o.value.empty() ? "/tmp" : o.value;
}

// Put TMPDIR back as the run had it.
inline void zeb_test_restore_tmpdir()
{
  const zeb_test_tmpdir_setting &o = zeb_test_original_tmpdir();
  if (o.set)
    setenv("TMPDIR", o.value.c_str(), 1);
  else
    unsetenv("TMPDIR");
}

// Directories made by zeb_test_make_temp_dir, with the process that made
// each.  What is left at exit is removed by its maker only: a death test's
// child ends with exit() before any TearDown runs, while a forked child must
// not remove what its parent still uses.
struct zeb_test_temp_dirs {
  std::vector<std::pair<pid_t, std::string>> dirs;
  ~zeb_test_temp_dirs()
  {
    for (auto &[pid, dir] : dirs)
      if (pid == getpid())
        zeb_test_remove_tree(dir);
  }
};

inline zeb_test_temp_dirs &zeb_test_temp_registry()
{
  static zeb_test_temp_dirs registry;
  return registry;
}

// A fresh directory named STEM plus six random characters below the run's
// temporary directory; empty if none can be made.
inline std::string zeb_test_make_temp_dir(const char *stem)
{
  std::string templ = zeb_test_tmp_base() + "/" + stem + "XXXXXX";
  if (mkdtemp(templ.data()) == nullptr)
    return "";
  zeb_test_temp_registry().dirs.emplace_back(getpid(), templ);
  return templ;
}

// What print writes to standard output.
inline std::string zeb_capture_stdout(void (*print)())
{
  testing::internal::CaptureStdout();
  print();
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// A fixture base owning a scratch directory below the run's temporary
// directory, made by make_root and removed with all it holds by remove_root.
struct ScratchDirTest : ::testing::Test {
  std::string root;

  void make_root(const char *stem)
  {
    root = zeb_test_make_temp_dir(stem);
    ASSERT_FALSE(root.empty());
  }
  void remove_root() { zeb_test_remove_tree(root); }

  std::string path(const std::string &rel) const { return root + "/" + rel; }
  void mkdir_(const std::string &rel) { ASSERT_EQ(0, mkdir(path(rel).c_str(), 0755)); }
  void touch(const std::string &rel)
  {
    FILE *f = fopen(path(rel).c_str(), "w");
    ASSERT_NE(nullptr, f);
    fclose(f);
  }
};
