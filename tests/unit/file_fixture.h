// The shared fixtures of the target-database and update-engine tests: a
// fresh database and variable store with the run's flags cleared, and (for
// tests that make files) a scratch working directory.
#pragma once

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "commands.h"
#include "dep.h"
#include "filedef.h"
#include "makeint.h"
#include "main.h"
#include "switches.h"
#include "variable.h"

#include "test_support.h"

struct FileTest : ::testing::Test {
  void SetUp() override
  {
    // Expected time strings are written in UTC; tzset makes the C library take up the new zone.
    setenv("TZ", "UTC", 1);
    tzset();
    zeb_test_reset();
  }

  static struct file *enter(const char *name)
  {
    // Names go through the string cache because verify_file_data_base reports those that do not.
    return enter_file(strcache_add(name));
  }

  static struct dep *dep_on(const char *name)
  {
    struct dep *d = alloc_dep();
    d->name = strcache_add(name);
    return d;
  }

  // Make a prerequisite chain bound to files.
  static struct dep *deps_of(std::initializer_list<const char *> names)
  {
    // tail holds the address of the link to fill next, so the chain keeps the order of the list
    // without a special case for the first entry.
    struct dep *head = nullptr, **tail = &head;
    for (const char *n : names) {
      *tail = dep_on(n);
      tail = &(*tail)->next;
    }
    return enter_prereqs(head, nullptr);
  }

  static std::vector<std::string> names(const struct dep *d)
  {
    std::vector<std::string> out;
    for (; d != nullptr; d = d->next)
      out.push_back(dep_name(d));
    return out;
  }

  // The file name is kept by pointer and must outlive the record, whereas the command text is a
  // heap copy. A null file stands for a recipe with no makefile location.
  static struct commands *recipe(const char *file, unsigned long line)
  {
    struct commands *c = (struct commands *)xcalloc(sizeof(struct commands));
    c->fileinfo.filenm = file;
    c->fileinfo.lineno = line;
    c->commands = xstrdup("echo");
    c->recipe_prefix = '\t';
    return c;
  }
};

struct IntermediateTest : FileTest {
  std::string dir;
  char *old_cwd = nullptr;
  void SetUp() override
  {
    FileTest::SetUp();
    dir = zeb_test_make_temp_dir("file_test_");
    ASSERT_FALSE(dir.empty());
    old_cwd = getcwd(nullptr, 0);
    // The removal tests use relative names, so the test must not go on if this fails.
    ASSERT_EQ(0, chdir(dir.c_str()));
  }
  void TearDown() override
  {
    // The process leaves the scratch directory before the tree is removed.
    if (chdir(old_cwd) != 0)
      perror("chdir");
    free(old_cwd);
    zeb_test_remove_tree(dir);
    FileTest::TearDown();
  }
  // Gives a record that qualifies for removal; tests then change one field to disqualify it. With
  // create false there is a record but no file on disk.
  struct file *made(const char *name, bool create)
  {
    if (create) {
      FILE *fp = fopen(name, "w");
      fclose(fp);
    }
    struct file *f = enter(name);
    f->intermediate = 1;
    f->update_status = us_success;
    return f;
  }
  static bool exists(const char *name) { return access(name, F_OK) == 0; }
};
