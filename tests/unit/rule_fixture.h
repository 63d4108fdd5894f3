// The shared fixture of the pattern-rule and implicit-search tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "commands.h"
#include "dep.h"
#include "filedef.h"
#include "makeint.h"
#include "rule.h"
#include "variable.h"

#include "test_support.h"

// A fixture base for the pattern-rule tests: an empty rule list and target
// database, and a scratch directory that is the working directory.
struct PatternRuleTest : ScratchDirTest {
  char *saved_cwd = nullptr;

  void SetUp() override
  {
    zeb_test_reset();
    make_root("implicittest");
    saved_cwd = getcwd(nullptr, 0);
    ASSERT_EQ(0, chdir(root.c_str()));
  }
  void TearDown() override
  {
    EXPECT_EQ(0, chdir(saved_cwd));
    free(saved_cwd);
    remove_root();
  }

  static struct commands *recipe(const char *text)
  {
    struct commands *c = (struct commands *)xcalloc(sizeof *c);
    c->commands = xstrdup(text);
    c->recipe_prefix = '\t';
    return c;
  }

  // Add a rule as the reader does: "targets" blank-separated, prerequisites
  // parsed with '|' and .WAIT, an optional recipe.
  static void add_rule(const char *targets, const char *prereqs,
                       const char *cmds, int terminal = 0, int override = 1)
  {
    std::vector<const char *> names;
    std::string t = targets;
    size_t pos = 0;
    while (pos < t.size()) {
      size_t end = t.find(' ', pos);
      if (end == std::string::npos)
        end = t.size();
      names.push_back(strcache_add(t.substr(pos, end - pos).c_str()));
      pos = end + 1;
    }
    const char **tv = (const char **)xmalloc(names.size() * sizeof(char *));
    const char **pv = (const char **)xmalloc(names.size() * sizeof(char *));
    for (size_t i = 0; i < names.size(); ++i) {
      tv[i] = names[i];
      pv[i] = strchr(names[i], '%');
    }
    std::string p = prereqs;
    struct dep *deps = split_prereqs(p.data());
    create_pattern_rule(tv, pv, (unsigned short)names.size(), terminal, deps,
                        cmds ? recipe(cmds) : nullptr, override);
  }

  static std::vector<std::string> rule_list()
  {
    std::vector<std::string> out;
    for (struct rule *r = pattern_rules; r != nullptr; r = r->next)
      out.push_back(get_rule_defn(r));
    return out;
  }

  static struct file *enter(const char *name)
  {
    return enter_file(strcache_add(name));
  }

  static std::vector<std::string> dep_names(const struct dep *d)
  {
    std::vector<std::string> out;
    for (; d != nullptr; d = d->next)
      out.push_back(dep_name(d));
    return out;
  }
};
