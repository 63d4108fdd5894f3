// Unit tests of recipes: splitting a recipe into lines with their prefix
// flags, printing it for the data-base dump, and the automatic variables
// set for a target.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "makeint.h"
#include "main.h"
#include "commands.h"
#include "dep.h"
#include "filedef.h"
#include "variable.h"

#include "test_support.h"

namespace {

typedef std::vector<std::string> words;

class CommandsTest : public ::testing::Test {
protected:
  void SetUp() override { zeb_test_reset(); }
};

// The vectors lines and flags run in parallel, one element for each expected line. In the table
// any_recurse is 1 exactly where some element of flags holds LINE_RECURSE.
struct chop_case {
  const char *text;
  int oneshell;
  words lines;
  std::vector<int> flags;
  int any_recurse;
};

// Before a newline an odd run of backslashes continues the line and an even run ends it, so one or
// three join a and b while two split them. Joined lines keep the backslash and newline, prefix
// characters stay in the text, and a final newline opens no further line. $(MAKE) and ${MAKE} mark
// a line as recursive without a plus, but $(MAKE_FLAGS) does not. In one-shell mode the recipe
// stays a single line, and a $(MAKE) in its second row still counts.
TEST_F(CommandsTest, ChopCommands)
{
  const chop_case cases[] = {
      {"a\\\nb", 0, {"a\\\nb"}, {0}, 0},
      {"a\\\\\nb", 0, {"a\\\\", "b"}, {0, 0}, 0},
      {"a\\\\\\\nb", 0, {"a\\\\\\\nb"}, {0}, 0},
      {"a\n\nb\n", 0, {"a", "", "b"}, {0, 0, 0}, 0},
      {"@echo x\n-echo y\n+echo z\n @- +w", 0, {"@echo x", "-echo y", "+echo z", " @- +w"},
       {LINE_SILENT, LINE_NOERROR, LINE_RECURSE, LINE_SILENT | LINE_NOERROR | LINE_RECURSE},
       1},
      {"$(MAKE) -C sub\necho ${MAKE}\necho $(MAKE_FLAGS)\n@x$(MAKE)",
       0,
       {"$(MAKE) -C sub", "echo ${MAKE}", "echo $(MAKE_FLAGS)", "@x$(MAKE)"},
       {LINE_RECURSE, LINE_RECURSE, 0, LINE_SILENT | LINE_RECURSE},
       1},
      {"a\nb\n", 1, {"a\nb"}, {0}, 0},
      {"@a\n$(MAKE)", 1, {"@a\n$(MAKE)"}, {LINE_SILENT | LINE_RECURSE}, 1},
      {"", 0, {}, {}, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    one_shell = c.oneshell;
    struct commands cmds = {};
    cmds.commands = xstrdup(c.text);
    chop_commands(&cmds);
    // This must stop the test on a mismatch, because the loop below indexes the expected vectors
    // with the actual count.
    ASSERT_EQ(c.lines.size(), cmds.ncommand_lines);
    for (unsigned int i = 0; i < cmds.ncommand_lines; ++i) {
      EXPECT_EQ(c.lines[i], cmds.command_lines[i]);
      EXPECT_EQ(c.flags[i], cmds.lines_flags[i]);
    }
    EXPECT_EQ(c.any_recurse, (int)cmds.any_recurse);

    // A second call leaves the split alone.
    char **before = cmds.command_lines;
    chop_commands(&cmds);
    // Comparing the pointers rather than the text shows that the array itself was kept, not
    // replaced by an equal one.
    EXPECT_EQ(before, cmds.command_lines);

    for (unsigned int i = 0; i < cmds.ncommand_lines; ++i)
      free(cmds.command_lines[i]);
    free(cmds.command_lines);
    free(cmds.lines_flags);
    free(cmds.commands);
  }
  chop_commands(nullptr);
}

// The recipe is printed from its unsplit text. The prefix goes before each logical line: b
// continues its line after one backslash and gets none, c follows two backslashes and does get
// one, and the empty line prints as a bare prefix.
TEST_F(CommandsTest, PrintCommands)
{
  struct commands cmds = {};
  cmds.commands = xstrdup("echo a\\\nb\n@x\\\\\nc\n\nd");
  cmds.fileinfo.filenm = "Makefile";
  cmds.fileinfo.lineno = 3;
  char saved = cmd_prefix;
  // A visible prefix other than the usual tab shows that the output follows cmd_prefix. The
  // variable is global, so the old value is put back below.
  cmd_prefix = '>';
  testing::internal::CaptureStdout();
  print_commands(&cmds);
  // Without a file name the heading says built-in, and the recipe body must come out unchanged.
  cmds.fileinfo.filenm = nullptr;
  print_commands(&cmds);
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  cmd_prefix = saved;
  const char *logical = ">echo a\\\nb\n>@x\\\\\n>c\n>\n>d\n";
  EXPECT_EQ(std::string("#  recipe to execute (from 'Makefile', line 3):\n") + logical +
                "#  recipe to execute (built-in):\n" + logical,
            out);
  free(cmds.commands);
}

// The automatic variables, on file records built by hand.
class AutoVarTest : public ::testing::Test {
protected:
  void SetUp() override { zeb_test_reset(); }

  // Makes names the whole suffix list, in the order given, which decides the stem when several
  // suffixes fit. The end of the list is never written here, so it depends on alloc_dep returning
  // a record with a null next.
  static void set_suffixes(std::initializer_list<const char *> names)
  {
    struct file *s = enter_file(strcache_add(".SUFFIXES"));
    s->deps = nullptr;
    struct dep **tail = &s->deps;
    for (const char *n : names) {
      struct dep *d = alloc_dep();
      d->name = strcache_add(n);
      *tail = d;
      tail = &d->next;
    }
  }
  // Give file the prerequisites named; "|x" is order-only, "?x" changed.
  static struct dep *add_deps(struct file *f, std::initializer_list<const char *> names)
  {
    // The explicit vector selects the other overload. Passing names as it is would call this
    // function again without end.
    return add_deps(f, std::vector<const char *>(names));
  }
  static struct dep *add_deps(struct file *f, const std::vector<const char *> &names)
  {
    // Linking starts at the head, so a call replaces the prerequisites the target had instead of
    // adding to them.
    struct dep **tail = &f->deps;
    for (const char *n : names) {
      struct dep *d = alloc_dep();
      if (*n == '|') {
        d->ignore_mtime = 1;
        ++n;
      } else if (*n == '?') {
        d->changed = 1;
        ++n;
      }
      // The marker has been stepped over by now, so the file is entered under its plain name. The
      // name goes through the file record here, whereas set_suffixes fills in d->name.
      d->file = enter_file(strcache_add(n));
      *tail = d;
      tail = &d->next;
    }
    return f->deps;
  }
  // Looks only in the target's own set, so a variable of the same name defined elsewhere cannot
  // satisfy a check. A missing variable gives a text that differs from an empty value.
  static std::string var(struct file *f, const char *name)
  {
    struct variable *v = lookup_variable_in_set(name, strlen(name), f->variables->set);
    if (v == nullptr)
      return "<undefined>";
    EXPECT_EQ(o_automatic, v->origin);
    return v->value;
  }
  // The variable set has to be initialized before var can be used, since var follows f->variables
  // without a check.
  static struct file *target(const char *name)
  {
    struct file *f = enter_file(strcache_add(name));
    initialize_file_variables(f, 0);
    return f;
  }
};

// With no stem given, the suffix .o is taken off prog.o and the result is also stored in f->stem.
// The list variables must be defined as empty, not left undefined.
TEST_F(AutoVarTest, NoPrerequisites)
{
  set_suffixes({".o", ".c"});
  struct file *f = target("prog.o");
  set_file_variables(f, nullptr);
  for (const char *n : {"<", "+", "^", "?", "|", "%"})
    EXPECT_EQ("", var(f, n)) << n;
  EXPECT_EQ("prog.o", var(f, "@"));
  EXPECT_EQ("prog", var(f, "*"));
  EXPECT_STREQ("prog", f->stem);
}

// Duplicates are merged the same way for a few prerequisites and for many:
// each name once in $^ and $|, a name both normal and order-only is normal,
// $+ keeps every normal one.
TEST_F(AutoVarTest, DuplicatesFewAndMany)
{
  // The two sizes give 3 * 3 + 2 = 11 and 3 * 40 + 2 = 122 prerequisite records.
  for (int n : {3, 40}) {
    SCOPED_TRACE(n);
    std::string tname = "dups" + std::to_string(n);
    struct file *f = target(strcache_add(tname.c_str()));
    std::vector<std::string> names;
    std::string plus, caret, bar;
    for (int i = 0; i < n; ++i) {
      std::string d = tname + "-d" + std::to_string(i);
      names.push_back(d);
      names.push_back(d); // the same name again
      names.push_back("|" + tname + "-o" + std::to_string(i));
      plus += d + " " + d + " ";
      caret += d + " ";
      bar += tname + "-o" + std::to_string(i) + " ";
    }
    // Listed order-only first, then normal: normal on both records.
    names.push_back("|" + tname + "-both");
    names.push_back(tname + "-both");
    // The shared name comes last in both lists and so needs no blank after it, while bar ends with
    // a blank that has to be removed.
    plus += tname + "-both";
    caret += tname + "-both";
    bar.pop_back();
    std::vector<const char *> cnames;
    for (const std::string &s : names)
      cnames.push_back(strcache_add(s.c_str()));
    add_deps(f, cnames);
    set_file_variables(f, "");
    EXPECT_EQ(plus, var(f, "+"));
    EXPECT_EQ(caret, var(f, "^"));
    EXPECT_EQ(bar, var(f, "|"));
    EXPECT_EQ("", var(f, "?"));
    EXPECT_EQ(tname + "-d0", var(f, "<"));
  }
}

// The first suffix in list order that fits wins, not the longest: foo.tar.gz gives foo.tar when
// .gz is listed first and foo when .tar.gz is. Without a fitting suffix the stem is empty, and for
// an archive member it comes from the member name.
TEST_F(AutoVarTest, Stems)
{
  struct case_ {
    const char *target;
    std::initializer_list<const char *> suffixes;
    const char *stem;
  };
  const case_ cases[] = {
      {"foo.tar.gz", {".gz", ".tar.gz"}, "foo.tar"},
      {"foo.tar.gz", {".tar.gz", ".gz"}, "foo"},
      {".c", {".c"}, ""},
      {"x.c", {".o"}, ""},
      {"lib.a(m.o)", {".c", ".o"}, "m"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.target);
    set_suffixes(c.suffixes);
    struct file *f = target(c.target);
    set_file_variables(f, nullptr);
    EXPECT_EQ(c.stem, var(f, "*"));
  }
  // A given stem wins and is not stored.
  set_suffixes({".c"});
  struct file *f = target("given.c");
  // Cleared first, so that the null check at the end can only fail if the call stored the given
  // stem.
  f->stem = nullptr;
  set_file_variables(f, "other");
  EXPECT_EQ("other", var(f, "*"));
  EXPECT_EQ(nullptr, f->stem);
}

// For a member target $@ is the archive and $% the member. Among the prerequisites only $< keeps
// the full archive(member) form; $^, $+ and $| show the bare member name.
TEST_F(AutoVarTest, ArchiveMembers)
{
  set_suffixes({".o"});
  struct file *f = target("lib.a(m.o)");
  add_deps(f, {"lib.a(x.o)", "b", "|lib.a(y.o)"});
  set_file_variables(f, nullptr);
  EXPECT_EQ("lib.a", var(f, "@"));
  EXPECT_EQ("m.o", var(f, "%"));
  EXPECT_EQ("m", var(f, "*"));
  EXPECT_EQ("lib.a(x.o)", var(f, "<"));
  EXPECT_EQ("x.o b", var(f, "^"));
  EXPECT_EQ("x.o b", var(f, "+"));
  EXPECT_EQ("y.o", var(f, "|"));
}

TEST_F(AutoVarTest, Lists)
{
  set_suffixes({});
  struct file *f = target("lists");
  add_deps(f, {"|oo", "?a", "b", "?a", "|b", "skip2", "skipx", "|oo", "c"});
  // Prerequisites awaiting expansion or from .EXTRA_PREREQS never appear.
  struct dep *d = f->deps;
  // Names from strcache_add can be compared by pointer. The loop has no end check, so skip2 must
  // stay in the list above, directly followed by skipx, which the flags below rely on.
  while (d->file->name != strcache_add("skip2"))
    d = d->next;
  d->need_2nd_expansion = 1;
  d->next->ignore_automatic_vars = 1;

  set_file_variables(f, nullptr);
  EXPECT_EQ("a", var(f, "<"));
  // The second b is missing here because its record was still order-only when $+ was built.
  EXPECT_EQ("a b a c", var(f, "+"));
  EXPECT_EQ("a b c", var(f, "^"));
  EXPECT_EQ("a", var(f, "?"));
  EXPECT_EQ("oo", var(f, "|"));
  // b was listed as normal and as order-only: both records are normal now.
  for (struct dep *e = f->deps; e != nullptr; e = e->next) {
    if (e->file->name == strcache_add("b")) {
      EXPECT_EQ(0u, e->ignore_mtime);
    }
  }

  // With this flag $? lists every normal prerequisite once, not just the changed a.
  always_make_flag = 1;
  set_file_variables(f, nullptr);
  EXPECT_EQ("a b c", var(f, "?"));
  // The first call turned the order-only record of b into a normal one, so this second call counts
  // it and b appears twice.
  EXPECT_EQ("a b a b c", var(f, "+"));
}

// A target counts as using the default recipe when its cmds is the very pointer held by
// default_file. Then $< is the target's own name instead of the first prerequisite, while $^ still
// lists p.
TEST_F(AutoVarTest, DefaultRecipe)
{
  set_suffixes({});
  struct file *def = enter_file(strcache_add(".DEFAULT"));
  struct commands *cmds = (struct commands *)xcalloc(sizeof(struct commands));
  cmds->commands = xstrdup("echo");
  def->cmds = cmds;
  struct file *saved = default_file;
  default_file = def;

  struct file *f = target("via-default");
  add_deps(f, {"p"});
  f->cmds = cmds;
  set_file_variables(f, nullptr);
  EXPECT_EQ("via-default", var(f, "<"));
  EXPECT_EQ("p", var(f, "^"));
  // default_file is global, so the hand-made record must not stay there for later tests.
  default_file = saved;
}

} // namespace
