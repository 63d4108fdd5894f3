// Unit tests of the expansion engine: references of every form, substitution
// references, the shared buffer, self-reference detection and warnings.
#include <gtest/gtest.h>

#include <string>

#include "filedef.h"
#include "makeint.h"
#include "variable.h"

#include "test_support.h"

namespace {

// Some tests point the global reading_file at a floc of their own, so it is cleared both before
// and after a test; a leftover would put a stray location into the messages of the next one.
struct ExpandTest : ::testing::Test {
  void SetUp() override
  {
    zeb_test_reset();
    reading_file = nullptr;
  }
  void TearDown() override { reading_file = nullptr; }

  // Defaults to a recursive variable, whose text stays unexpanded until it is referenced. Pass 0
  // for a simple one, and a location when the test checks where a message points.
  static void set(const char *name, const char *value, int recursive = 1,
                  const struct floc *where = nullptr)
  {
    define_variable_loc(name, strlen(name), value, o_file, recursive, where);
  }

  // variable_expand returns a pointer into the shared buffer, which the next expansion overwrites,
  // so the text is copied out at once.
  static std::string expand(const char *text) { return variable_expand(text); }
};

TEST_F(ExpandTest, ReferencesOfEveryForm)
{
  set("a", "1");
  set("ab", "long");
  set("n", "x");
  set("x", "v");
  set("<", "first");
  set("a:b", "colon");
  set("sp ace", "spaced");
  set("empty", "");
  set("r", "[$(a)]");
  struct case_ {
    const char *in, *want;
  };
  // Without brackets a name is one character long: "$ab" is the value of a, then a plain b, giving
  // "1b". The closer must match the opener, so "${a)}" looks up the undefined name "a)". A colon
  // with no "=" after it belongs to the name, and a lone "$" at the end is kept.
  static const case_ cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"$$", "$"},
      {"a$$b$$", "a$b$"},
      {"a$", "a$"},
      {"$", "$"},
      {"$ab", "1b"},
      {"$(ab)", "long"},
      {"${ab}", "long"},
      {"$<", "first"},
      {"$($(n))", "v"},
      {"${$(n)}", "v"},
      {"$(a:b)", "colon"},
      {"$(sp ace)", "spaced"},
      {"<$(empty)>", "<>"},
      {"<$(undefined)>", "<>"},
      {"$(r)$(r)", "[1][1]"},
      {"$(a)$(a)$(a)", "111"},
      {"${a)}", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.want, expand(c.in));
  }
}

// The openers outnumber the closers here, but one ")" is present. That separates this case from
// UnterminatedReference, where the right closer is missing altogether and the result is a fatal
// error.
TEST_F(ExpandTest, ComputedNameThatNeverBalancesEndsTheExpansion)
{
  set("a$(b", "V");
  // The name runs to the first ")", and nothing after it is copied.
  EXPECT_EQ("xV", expand("x$(a$(b)yz"));
}

TEST_F(ExpandTest, SubstitutionReferences)
{
  set("a", "x.c y.c z.h");
  set("r", "$(a)");
  set("s", "a.c b.c", 0);
  set("pct", "a%b c%b");
  struct case_ {
    const char *in, *want;
  };
  // A pattern without "%" is a suffix, so an empty one matches each word. In "x%=%" the stem of
  // x.c is ".c" and y.c is left alone. A replacement without "%" stands for the whole word. The
  // text "\%b" takes the percent sign literally, turning "a%b" into "aX". References inside the
  // pattern are expanded before it is applied.
  static const case_ cases[] = {
      {"$(a:.c=.o)", "x.o y.o z.h"},
      {"$(a:%.c=%.o)", "x.o y.o z.h"},
      {"${a:%.c=%.o}", "x.o y.o z.h"},
      {"$(a:x%=%)", ".c y.c z.h"},
      {"$(r:.c=.o)", "x.o y.o z.h"},
      {"$(s:.c=)", "a b"},
      {"$(a:=-)", "x.c- y.c- z.h-"},
      {"$(a:%=[%])", "[x.c] [y.c] [z.h]"},
      {"$(a:%.c=obj)", "obj obj z.h"},
      {"$(pct:\\%b=X)", "aX cX"},
      {"$(undefined:.c=.o)", ""},
      {"$(a:$(empty).c=.o)", "x.o y.o z.h"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.want, expand(c.in));
  }
}

TEST_F(ExpandTest, RecursiveChainAndNesting)
{
  set("v0", "end");
  // Each variable refers to the one before, so v50 passes through fifty nested references before
  // it reaches the plain text in v0.
  for (int i = 1; i <= 50; ++i) {
    std::string name = "v" + std::to_string(i);
    std::string value = "$(v" + std::to_string(i - 1) + ")";
    set(name.c_str(), value.c_str());
  }
  EXPECT_EQ("end", expand("$(v50)"));
  // A long text forces the buffer to move while nested expansions write.
  std::string text;
  // The result is 500 times the four characters of "end-", or 2000, against the 200 a fresh buffer
  // starts with.
  for (int i = 0; i < 500; ++i)
    text += "$(v50)-";
  std::string want;
  for (int i = 0; i < 500; ++i)
    want += "end-";
  EXPECT_EQ(want, expand(text.c_str()));
}

TEST_F(ExpandTest, SelfReferenceIsFatalAtTheDefinition)
{
  static const struct floc where = {"Makefile", 1, 0};
  set("x", "a $(y)", 1, &where);
  static const struct floc where2 = {"Makefile", 2, 0};
  set("y", "$(x)", 1, &where2);
  // The fatal error ends the process, so EXPECT_EXIT runs the expansion in a child and matches its
  // stderr against a regular expression; hence the escaped stars and parentheses.
  EXPECT_EXIT(expand("$(x)"), ::testing::ExitedWithCode(2),
              "Makefile:1: \\*\\*\\* Recursive variable 'x' references itself "
              "\\(eventually\\)\\.  Stop\\.");
}

TEST_F(ExpandTest, SelfReferenceWithoutLocationUsesTheLineBeingRead)
{
  static const struct floc line = {"sub.mk", 9, 0};
  set("x", "$(x)");
  // x was defined without a location, which leaves the line being read as the place to report.
  reading_file = &line;
  EXPECT_EXIT(expand("$(x)"), ::testing::ExitedWithCode(2),
              "sub.mk:9: \\*\\*\\* Recursive variable 'x' references itself "
              "\\(eventually\\)\\.  Stop\\.");
}

TEST_F(ExpandTest, ExpansionCountAllowsBoundedSelfReference)
{
  set("x", "$(x)");
  struct variable *v = lookup_variable("x", 1);
  // With a budget the recursion goes on until the budget is used up, then
  // stops with the same error instead of running away.
  v->exp_count = 3;
  // Only the exit status and the error text are fixed here; how many times x was entered is not
  // counted.
  EXPECT_EXIT(expand("$(x)"), ::testing::ExitedWithCode(2), "references itself");
}

TEST_F(ExpandTest, UnterminatedReference)
{
  static const struct floc line = {"Makefile", 4, 0};
  reading_file = &line;
  EXPECT_EXIT(expand("a $(x b"), ::testing::ExitedWithCode(2),
              "Makefile:4: \\*\\*\\* unterminated variable reference\\.  Stop\\.");
  // A ")" does not close "${", so the name still has no end.
  EXPECT_EXIT(expand("${x)"), ::testing::ExitedWithCode(2), "unterminated variable reference");
}

TEST_F(ExpandTest, UndefinedVariableWarnings)
{
  static const struct floc line = {"Makefile", 3, 0};
  reading_file = &line;
  // The flag is a global and is put back to 0 below, where the last expansion shows that the
  // warning depends on it.
  warn_undefined_variables_flag = 1;
  struct case_ {
    const char *in, *want;
  };
  // A warning names the variable alone, without the substitution part. The names in the middle
  // rows are exempt even when undefined, and VPATHX shows that the exemption needs the whole name,
  // not just a matching start.
  static const case_ cases[] = {
      {"$(nothere)", "Makefile:3: warning: undefined variable 'nothere'\n"},
      {"$(src:.c=.o)", "Makefile:3: warning: undefined variable 'src'\n"},
      {"$Q", "Makefile:3: warning: undefined variable 'Q'\n"},
      {"$(MAKECMDGOALS)$(MAKE_RESTARTS)$(MAKE_TERMOUT)$(MAKE_TERMERR)", ""},
      {"$(MAKEOVERRIDES)$(.DEFAULT)$(-*-command-variables-*-)", ""},
      {"$(-*-eval-flags-*-)$(VPATH)$(GPATH)", ""},
      {"$(VPATHX)", "Makefile:3: warning: undefined variable 'VPATHX'\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    ::testing::internal::CaptureStderr();
    // The warning does not alter the result: an undefined name still expands to nothing.
    EXPECT_EQ("", expand(c.in));
    EXPECT_EQ(c.want, ::testing::internal::GetCapturedStderr());
  }
  warn_undefined_variables_flag = 0;
  ::testing::internal::CaptureStderr();
  expand("$(nothere)");
  EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
}

TEST_F(ExpandTest, BufferGrowth)
{
  char *saved;
  size_t saved_len;
  // Swaps in a new buffer of known size and hands back the old one, which has to be restored
  // before the test ends.
  install_variable_buffer(&saved, &saved_len);
  EXPECT_EQ(200u, variable_buffer_length);
  std::string chunk(195, 'x');
  // 195 characters plus a reserve of 5 come to exactly 200, which still fits. The returned write
  // position must be carried on in o, because a growing buffer can move.
  char *o = variable_buffer_output(variable_buffer, chunk.data(), chunk.size());
  EXPECT_EQ(200u, variable_buffer_length);
  o = variable_buffer_output(o, "y", 1);
  // 196 + 5 exceeds 200: the larger of 400 and 296.
  EXPECT_EQ(400u, variable_buffer_length);
  o = variable_buffer_output(o, std::string(1000, 'z').data(), 1000);
  // 1196 characters are now in use; the larger of 800 (twice 400) and 1296 (1196 plus 100) is
  // taken.
  EXPECT_EQ(1296u, variable_buffer_length);
  EXPECT_EQ(1196, o - variable_buffer);
  restore_variable_buffer(saved, saved_len);
  EXPECT_EQ(saved, variable_buffer);
}

TEST_F(ExpandTest, AllocatedExpansionLeavesTheBufferAlone)
{
  set("a", "1");
  char *first = variable_expand("keep $(a)");
  // first points into the shared buffer, so comparing through it later would prove nothing; the
  // copy records what the buffer held.
  std::string before = first;
  char *copy = allocated_variable_expand("other $(a)");
  EXPECT_STREQ("other 1", copy);
  EXPECT_EQ(before, variable_buffer);
  EXPECT_NE(copy, variable_buffer);
  free(copy);

  // A null end means the argument runs to the end of the string. The result is allocated and the
  // caller frees it, even when it is empty.
  char *arg = expand_argument("$(a)xyz", nullptr);
  EXPECT_STREQ("1xyz", arg);
  free(arg);
  const char *text = "$(a)xyz";
  // The end pointer is exclusive: the first four characters are "$(a)", so "xyz" is not read.
  arg = expand_argument(text, text + 4);
  EXPECT_STREQ("1", arg);
  free(arg);
  arg = expand_argument(text, text);
  EXPECT_STREQ("", arg);
  free(arg);
}

TEST_F(ExpandTest, ExpandStringAtAnOffset)
{
  set("a", "1");
  char *start = variable_expand("head");
  size_t off = strlen(start);
  // The length covers "+$(a)" only, five characters. The return value is the start of the new
  // text, while the buffer keeps "head" in front of it.
  char *tail = variable_expand_string(variable_buffer + off, "+$(a)tail", 5);
  EXPECT_STREQ("+1", tail);
  EXPECT_STREQ("head+1", variable_buffer);
  // With length 0 the input is not read, but a terminator is still written at offset 2, cutting
  // "head+1" down to "he".
  char *empty = variable_expand_string(variable_buffer + 2, "ignored", 0);
  EXPECT_STREQ("", empty);
  EXPECT_STREQ("he", variable_buffer);
}

TEST_F(ExpandTest, ExpansionForAFileUsesItsChainAndRecipeLocation)
{
  set("x", "a");
  struct file *t = (struct file *)xcalloc(sizeof(struct file));
  t->name = "t";
  initialize_file_variables(t, 1);
  define_variable_in_set("x", 1, "b", o_file, 1, t->variables->set, NILF);
  // The append mark makes the lookup for t join this value to the global one: "a", a space, then
  // "b".
  lookup_variable_in_set("x", 1, t->variables->set)->append = 1;
  EXPECT_EQ("a b", std::string(variable_expand_for_file("$(x)", t)));
  EXPECT_EQ("a", expand("$(x)"));
  // Expanding for a file switches the current set list for a while; it must be back on the global
  // list afterwards.
  EXPECT_EQ(&global_setlist, current_variable_set_list);

  // The variable passed in is the global x, so its own text is expanded and nothing is joined. The
  // text of y refers to x by name, and that lookup goes through the chain of t and finds the
  // appended value.
  char *r = recursively_expand_for_file(lookup_variable("x", 1), t);
  EXPECT_STREQ("a", r);
  free(r);
  set("y", "$(x)");
  r = recursively_expand_for_file(lookup_variable("y", 1), t);
  EXPECT_STREQ("a b", r);
  free(r);
}

TEST_F(ExpandTest, AppendRecordWithEmptyTextStillJoins)
{
  set("x", "a");
  struct file *t = (struct file *)xcalloc(sizeof(struct file));
  t->name = "t";
  initialize_file_variables(t, 1);
  struct variable *v = define_variable_in_set("x", 1, "", o_file, 1, t->variables->set, NILF);
  v->append = 1;
  // The joining space is added even though there is nothing to put after it.
  EXPECT_EQ("a ", std::string(variable_expand_for_file("$(x)", t)));
}

TEST_F(ExpandTest, EnvironmentRecursionYieldsTheStartupValue)
{
  setenv("ZEB_SELF", "from-env", 1);
  set("ZEB_SELF", "$(ZEB_SELF)");
  struct variable *v = lookup_variable("ZEB_SELF", 8);
  // Setting the mark by hand makes x look as if its expansion were already under way. With
  // env_recursion above zero this yields the environment value instead of the fatal self-reference
  // error. Both are undone afterwards, since the counter is global.
  v->expanding = 1;
  ++env_recursion;
  char *r = recursively_expand(v);
  --env_recursion;
  v->expanding = 0;
  EXPECT_STREQ("from-env", r);
  free(r);
  unsetenv("ZEB_SELF");
}

} // namespace
