// Unit tests of the makefile reader: line reading, comments and rule-line
// words, conditionals, statements and rule recording, observed through the
// variable store and the target database.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "commands.h"
#include "dep.h"
#include "filedef.h"
#include "makeint.h"
#include "read.h"
#include "variable.h"

#include "test_support.h"

namespace {

// Tests feed makefile text to the reader through eval_text or eval_file, then look at what it left
// behind: variables through value_of, prerequisite lists through dep_names, and messages through
// captured stderr. The reader works on process-wide state, so SetUp resets it before a test, and
// tests that change globals such as the recipe prefix or the POSIX flag put those back themselves.
// Tests of fatal errors run the reader in a death-test child, because such an error exits with
// status 2.
struct ReadTest : ::testing::Test {
  void SetUp() override
  {
    zeb_test_reset();
    // The 13 is the length of the name without its terminator. Defining the goal as an empty
    // variable of file origin lets the first suitable target fill it in.
    define_variable_global(".DEFAULT_GOAL", 13, "", o_file, 0, NILF);
    define_variable_global(".RECIPEPREFIX", 13, "", o_default, 0, NILF)->special = 1;
  }

  // Evaluate text as makefile lines located at Makefile:1.
  static void eval_text(const char *text)
  {
    // The lines of a buffer do not advance the location, so messages from any line of text name
    // Makefile:1. Tests that need true line numbers use eval_file.
    static const struct floc where = {"Makefile", 1, 0};
    // eval_buffer gets a private, writable copy, since text is usually a string literal.
    std::string copy = text;
    eval_buffer(copy.data(), &where);
  }

  // Read text as the makefile "Makefile" in a scratch directory, so that
  // line numbers advance as in a real run.
  static void eval_file(const char *text)
  {
    std::string dir = zeb_test_make_temp_dir("readmk");
    ASSERT_FALSE(dir.empty());
    char *cwd = getcwd(nullptr, 0);
    // Entering the directory lets the makefile be opened by its bare name, so messages and
    // MAKEFILE_LIST say "Makefile" and not a path that changes from run to run.
    ASSERT_EQ(0, chdir(dir.c_str()));
    FILE *fp = fopen("Makefile", "w");
    fputs(text, fp);
    fclose(fp);
    eval_makefile("Makefile", 0);
    // Go back before the tree is removed, so that the process does not stand in a deleted
    // directory.
    ASSERT_EQ(0, chdir(cwd));
    free(cwd);
    zeb_test_remove_tree(dir);
  }

  // Returns the stored text without expanding it. The marker keeps an undefined variable apart
  // from an empty one: after "undefine A" the answer is "<undefined>", after a define with no body
  // it is "".
  static std::string value_of(const char *name)
  {
    struct variable *v = lookup_variable(name, strlen(name));
    return v ? v->value : "<undefined>";
  }

  // Lists prerequisites in stored order, with "|" before order-only ones, so "rc | rd" gives "rc",
  // "|rd". An unknown target and a target without prerequisites both give an empty list; tests
  // that care check lookup_file as well.
  static std::vector<std::string> dep_names(const char *target)
  {
    std::vector<std::string> out;
    struct file *f = lookup_file(target);
    if (f == nullptr)
      return out;
    for (struct dep *d = f->deps; d; d = d->next)
      out.push_back(std::string(d->ignore_mtime ? "|" : "") + dep_name(d));
    return out;
  }
};

// A file-backed line source over the given bytes.
struct file_source {
  FILE *fp;
  struct ebuffer ebuf;
  explicit file_source(const std::string &bytes)
  {
    fp = tmpfile();
    fwrite(bytes.data(), 1, bytes.size(), fp);
    rewind(fp);
    // Clearing must come before the fields are filled in. It also leaves read_ahead null, so the
    // destructor can free it even if no line was read.
    memset(&ebuf, 0, sizeof ebuf);
    // The buffer starts far smaller than some of the lines tested, such as one of 5000 characters,
    // so readline has to enlarge it.
    ebuf.size = 200;
    ebuf.bufstart = ebuf.buffer = ebuf.bufnext = (char *)xmalloc(ebuf.size);
    ebuf.fp = fp;
    ebuf.floc = {"Makefile", 1, 0};
  }
  ~file_source()
  {
    fclose(fp);
    // Free what bufstart points to now, not the first allocation, because readline may have moved
    // the buffer while growing it.
    free(ebuf.bufstart);
    free(ebuf.read_ahead);
  }
  // Gives the number of physical lines that make up the logical line just read, or -1 at the end
  // of input. readline leaves floc.lineno to its caller, which is why the NUL tests set it by
  // hand.
  long next() { return readline(&ebuf); }
  std::string line() const { return ebuf.buffer; }
};

// A backslash-newline stays in the text and only raises the count to 2. The line ending in two
// backslashes is not continued, since the first escapes the second, and a last line without a
// newline still counts as 1.
TEST_F(ReadTest, ReadlineFoldsNothingButCountsContinuations)
{
  file_source src("a \\\n  b\nc\\\\\nlast");
  EXPECT_EQ(2, src.next());
  EXPECT_EQ("a \\\n  b", src.line());
  EXPECT_EQ(1, src.next());
  EXPECT_EQ("c\\\\", src.line());
  EXPECT_EQ(1, src.next());
  EXPECT_EQ("last", src.line());
  EXPECT_EQ(-1, src.next());
}

// The CR goes before the continuation is judged: in "two \" CR LF the backslash then stands right
// before the newline, so "three" joins it and the count is 2.
TEST_F(ReadTest, ReadlineCrLfAndLongLines)
{
  std::string longline(5000, 'x');
  file_source src("one\r\n" + longline + "\ntwo \\\r\nthree\r\n");
  EXPECT_EQ(1, src.next());
  EXPECT_EQ("one", src.line());
  EXPECT_EQ(1, src.next());
  EXPECT_EQ(longline, src.line());
  EXPECT_EQ(2, src.next());
  EXPECT_EQ("two \\\nthree", src.line());
  EXPECT_EQ(-1, src.next());
}

TEST_F(ReadTest, ReadlineNulAtLineStartWarns)
{
  std::string bytes("a\n", 2);
  // The explicit length of 6 is needed: built from a plain C string, the text would end at its
  // leading NUL and add nothing.
  bytes += std::string("\0junk\n", 6);
  bytes += "b\n";
  file_source src(bytes);
  testing::internal::CaptureStderr();
  EXPECT_EQ(1, src.next());
  EXPECT_EQ("a", src.line());
  src.ebuf.floc.lineno = 2;
  EXPECT_EQ(1, src.next());
  EXPECT_EQ("", src.line());
  EXPECT_EQ(1, src.next());
  EXPECT_EQ("b", src.line());
  EXPECT_EQ("Makefile:2: warning: NUL character seen; rest of line ignored\n",
            testing::internal::GetCapturedStderr());

  // In a continued line the warning names the logical line's first line,
  // and the NUL line ends the logical line.
  file_source cont(std::string("c \\\n\0x\nd\n", 9));
  cont.ebuf.floc.lineno = 4;
  testing::internal::CaptureStderr();
  EXPECT_EQ(2, cont.next());
  // The continued part stays in the buffer with its backslash-newline, followed by an empty second
  // line. Both physical lines are counted, and "d" starts a new logical line.
  EXPECT_EQ("c \\\n", cont.line());
  EXPECT_EQ("Makefile:4: warning: NUL character seen; rest of line ignored\n",
            testing::internal::GetCapturedStderr());
  EXPECT_EQ(1, cont.next());
  EXPECT_EQ("d", cont.line());
}

// A NUL after some text hides the rest of its physical line, the newline included, so the next
// line is appended to it. The 200 lines "x NUL y" therefore become one line of 200 x's with a
// count of 1. The size limit checks that the hidden bytes do not make the buffer grow out of
// proportion.
TEST_F(ReadTest, ReadlineManyNulLinesDoNotGrowWithoutBound)
{
  std::string bytes;
  for (int i = 0; i < 200; ++i)
    bytes += std::string("x\0y\n", 4);
  file_source src(bytes);
  // The newlines hidden behind the NULs are not counted.
  EXPECT_EQ(1, src.next());
  EXPECT_LT(src.ebuf.size, 100000u);
  EXPECT_EQ(std::string(200, 'x'), src.line());
}

TEST_F(ReadTest, ReadlineTakesLinesLongerThanOneRead)
{
  // Lines far longer than a read, a CR LF split across two reads, and a
  // NUL that hides the rest of its physical line.
  std::string long_a(40000, 'a');
  std::string crlf(16383, 'x');
  // The NUL is added as a one-character std::string, because a literal "\0" would append nothing.
  // It hides the 20000 h's and their newline, so "b" and "c" come out as the single line "bc".
  std::string bytes = long_a + "\n" + crlf + "\r\n" + "b" + std::string(1, '\0') +
                      std::string(20000, 'h') + "\nc\nd \\\n" + long_a + "\nend";
  file_source src(bytes);
  EXPECT_EQ(1, src.next());
  EXPECT_EQ(long_a, src.line());
  EXPECT_EQ(1, src.next());
  EXPECT_EQ(crlf, src.line());
  EXPECT_EQ(1, src.next());
  EXPECT_EQ("bc", src.line());
  EXPECT_EQ(2, src.next());
  EXPECT_EQ("d \\\n" + long_a, src.line());
  EXPECT_EQ(1, src.next());
  EXPECT_EQ("end", src.line());
  EXPECT_EQ(-1, src.next());
}

// readstring returns 0 while there is a line, unlike readline, which returns a count. The empty
// line between two newlines is a line of its own, and the last line needs no newline.
TEST_F(ReadTest, ReadstringSplitsAtUnescapedNewlines)
{
  char text[] = "a\nb \\\nc\n\nd";
  struct ebuffer eb;
  memset(&eb, 0, sizeof eb);
  eb.bufstart = eb.bufnext = eb.buffer = text;
  eb.size = strlen(text);
  std::vector<std::string> lines;
  while (readstring(&eb) == 0)
    lines.push_back(eb.buffer);
  EXPECT_EQ((std::vector<std::string>{"a", "b \\\nc", "", "d"}), lines);
}

// Backslashes before a # are halved: one makes the # literal and disappears, while two leave one
// backslash and the # starts a comment. A # inside $(...) or ${...} belongs to the reference, and
// a lone $ at the end must not lead the scan past the terminator.
TEST_F(ReadTest, RemoveComments)
{
  struct case_ {
    const char *in, *want;
  };
  static const case_ cases[] = {
      {"a # b", "a "},       {"a \\# b", "a # b"}, {"a \\\\# b", "a \\"},
      {"$(info #)", "$(info #)"}, {"${x#} # y", "${x#} "}, {"#", ""},
      {"x$", "x$"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.in);
    std::string s = c.in;
    remove_comments(s.data());
    EXPECT_EQ(c.want, std::string(s.c_str()));
  }
}

// An odd run of backslashes before the character is halved and the character stays literal, so
// three become one. An even run stays whole, unlike in remove_comments: two backslashes before ":"
// are still two. Backslashes before other characters or at the end are left alone.
TEST_F(ReadTest, UnescapeChar)
{
  struct case_ {
    const char *in, *want;
  };
  static const case_ cases[] = {
      {"a\\:b", "a:b"},   {"a\\\\:b", "a\\\\:b"}, {"a\\\\\\:b", "a\\:b"},
      {"a\\b", "a\\b"},   {"end\\", "end\\"},     {"", ""},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.in);
    std::string s = c.in;
    unescape_char(s.data(), ':');
    EXPECT_EQ(c.want, std::string(s.c_str()));
  }
}

// Operators take their longest form, so "::=" is one word and not "::" and "=". An & counts only
// when a colon follows, "!=" is no operator here and leaves "a!", and a semicolon is a word of its
// own only where a word would begin. Blanks inside a reference do not split it, so "${a b}c" is
// one variable word.
TEST_F(ReadTest, GetNextMword)
{
  struct case_ {
    const char *in;
    std::vector<std::pair<make_word_type, std::string>> words;
  };
  const case_ cases[] = {
      {"foo:bar", {{w_static, "foo"}, {w_colon, ":"}, {w_static, "bar"}}},
      {"a&:b", {{w_static, "a"}, {w_ampcolon, "&:"}, {w_static, "b"}}},
      {"a &:: b", {{w_static, "a"}, {w_ampdcolon, "&::"}, {w_static, "b"}}},
      {"$(x)y", {{w_variable, "$(x)y"}}},
      {"x::y", {{w_static, "x"}, {w_dcolon, "::"}, {w_static, "y"}}},
      {"x ::= y", {{w_static, "x"}, {w_varassign, "::="}, {w_static, "y"}}},
      {"x+=y", {{w_static, "x"}, {w_varassign, "+="}, {w_static, "y"}}},
      {"a!=b", {{w_static, "a!"}, {w_varassign, "="}, {w_static, "b"}}},
      {"a\\:b ; c", {{w_static, "a\\:b"}, {w_semicolon, ";"}, {w_static, "c"}}},
      {"$$a $x", {{w_static, "$$a"}, {w_variable, "$x"}}},
      {"${a b}c d", {{w_variable, "${a b}c"}, {w_static, "d"}}},
      {"&x +y", {{w_static, "&x"}, {w_static, "+y"}}},
      {"x$", {{w_static, "x"}, {w_static, "$"}}},
      {"a?b\vc\rd", {{w_static, "a?b"}, {w_static, "c"}, {w_static, "d"}}},
      {"a&b:c", {{w_static, "a&b"}, {w_colon, ":"}, {w_static, "c"}}},
      {"\xe9\xff;\\x y", {{w_static, "\xe9\xff;\\x"}, {w_static, "y"}}},
      {"long/name/of/a/file.o:", {{w_static, "long/name/of/a/file.o"}, {w_colon, ":"}}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.in);
    std::string s = c.in;
    char *p = s.data();
    for (auto &w : c.words) {
      char *start;
      size_t len;
      EXPECT_EQ(w.first, get_next_mword(p, &start, &len));
      EXPECT_EQ(w.second, std::string(start, len));
      // Continue right behind the word just returned. The scanner skips leading blanks itself and
      // keeps no state between calls.
      p = start + len;
    }
    // The output pointers may be null when only the kind of the next word is wanted.
    EXPECT_EQ(w_eol, get_next_mword(p, nullptr, nullptr));
  }
}

// On an assignment the returned pointer is past the modifiers: "export override x := 1" gives "x
// := 1". Without one it points at the start of the line, so "export A B" comes back whole although
// the export mark is set. A keyword followed by "=" is an ordinary variable name, and with targvar
// set "define v" is not taken as a define.
TEST_F(ReadTest, ParseVarAssignment)
{
  struct case_ {
    const char *in;
    int targvar;
    bool assign, define, undefine, override_, private_;
    variable_export exp;
    const char *rest;
  };
  static const case_ cases[] = {
      {"x = 1", 0, true, false, false, false, false, v_default, "x = 1"},
      {"export override x := 1", 0, true, false, false, true, false, v_export, "x := 1"},
      {"private unexport y=2", 0, true, false, false, false, true, v_noexport, "y=2"},
      {"override define v", 0, true, true, false, true, false, v_default, "v"},
      {"undefine  w", 0, true, false, true, false, false, v_default, "w"},
      {"export A B", 0, false, false, false, false, false, v_export, "export A B"},
      {"export", 0, false, false, false, false, false, v_export, "export"},
      {"include = x", 0, true, false, false, false, false, v_default, "include = x"},
      {"define v", 1, false, false, false, false, false, v_default, "define v"},
      {"a: b", 0, false, false, false, false, false, v_default, "a: b"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.in);
    struct vmodifiers vm;
    char *r = parse_var_assignment(c.in, c.targvar, &vm);
    EXPECT_EQ(c.assign, (bool)vm.assign_v);
    EXPECT_EQ(c.define, (bool)vm.define_v);
    EXPECT_EQ(c.undefine, (bool)vm.undefine_v);
    EXPECT_EQ(c.override_, (bool)vm.override_v);
    EXPECT_EQ(c.private_, (bool)vm.private_v);
    EXPECT_EQ(c.exp, vm.export_v);
    EXPECT_STREQ(c.rest, r);
  }
}

// Blanks at the end of the first argument and the start of the second are dropped, while those on
// the outer sides count: "(a ,a)" is equal, "( a,a)" is not. ifdef looks at the unexpanded value,
// so x = $(empty) is defined. In a skipped branch nested tests are not expanded, or the $(shell)
// would write to stderr, and an else inside a define is only text.
TEST_F(ReadTest, Conditionals)
{
  struct case_ {
    const char *text, *want;
  };
  static const case_ cases[] = {
      {"ifeq (a,a)\nR = yes\nelse\nR = no\nendif", "yes"},
      {"ifeq 'a' \"a\"\nR = yes\nendif", "yes"},
      {"ifeq ( a,a)\nR = yes\nelse\nR = no\nendif", "no"},
      {"ifeq (a ,a)\nR = yes\nendif", "yes"},
      {"ifeq (a, a)\nR = yes\nendif", "yes"},
      {"ifeq (a,a )\nR = yes\nelse\nR = no\nendif", "no"},
      {"f = $(1)\nifeq ($(call f,(x)),(x))\nR = yes\nendif", "yes"},
      {"x = $(empty)\nifdef x\nR = yes\nendif", "yes"},
      {"x =\nifdef x\nR = yes\nelse\nR = no\nendif", "no"},
      {"ifndef nosuch\nR = yes\nendif", "yes"},
      {"ifneq (a,b)\nR = yes\nendif", "yes"},
      {"ifeq (a,b)\nR = 1\nelse ifeq (a,a)\nR = 2\nelse\nR = 3\nendif", "2"},
      {"ifeq (a,a)\nR = 1\nelse ifeq (a,a)\nR = 2\nendif", "1"},
      {"ifeq (a,b)\nR = 1\nelse ifdef x\nR = 2\nelse\nR = 3\nendif", "3"},
      {"ifeq (a,b)\nifeq (c,c)\nR = 1\nendif\nelse\nR = 2\nendif", "2"},
      {"ifdef nosuch\ndefine d\nelse\nR = bad\nendef\nendif\nR ?= good", "good"},
      {"ifeq (x,y)\nifeq ($(shell echo >&2 ran),)\nendif\nR = 1\nelse\nR = 2\nendif", "2"},
      {"ifeq \"\" )\nR = yes\nendif", "yes"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.text);
    // Cases must not see each other's variables: a leftover R would defeat "R ?= good", and a
    // leftover x would change the outcome of "else ifdef x".
    variables_reset();
    testing::internal::CaptureStderr();
    eval_text(c.text);
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    EXPECT_EQ(c.want, value_of("R"));
  }
}

// Extra text after a directive only warns; the directive still takes effect. So R is set in the
// first conditional, and "else bogus" still opens the branch that sets S.
TEST_F(ReadTest, ConditionalWarnings)
{
  testing::internal::CaptureStderr();
  eval_text("ifeq (a,a) junk\nR = 1\nendif extra\nifeq (a,b)\nelse bogus\nS = 2\nendif");
  EXPECT_EQ("Makefile:1: extraneous text after 'ifeq' directive\n"
            "Makefile:1: extraneous text after 'endif' directive\n"
            "Makefile:1: extraneous text after 'else' directive\n",
            testing::internal::GetCapturedStderr());
  EXPECT_EQ("1", value_of("R"));
  EXPECT_EQ("2", value_of("S"));
}

// When the test after else cannot be parsed, the line counts as a plain else with extra text. It
// opens no further level, so the single endif closes the conditional and T is read outside it.
TEST_F(ReadTest, ElseWithBadNestedTestKeepsLevelsMatched)
{
  testing::internal::CaptureStderr();
  eval_text("ifeq (a,b)\nelse ifeq junk\nR = 1\nendif\nT = 2");
  EXPECT_EQ("Makefile:1: extraneous text after 'else' directive\n",
            testing::internal::GetCapturedStderr());
  EXPECT_EQ("1", value_of("R"));
  EXPECT_EQ("2", value_of("T"));
}

TEST_F(ReadTest, LineNumbersFollowPhysicalLines)
{
  testing::internal::CaptureStderr();
  eval_file("A = 1 \\\n  2\n$(warning w)\ndefine D\nx\nendef\n$(warning v)\n");
  EXPECT_EQ("Makefile:3: w\nMakefile:7: v\n", testing::internal::GetCapturedStderr());
  EXPECT_EQ("1 2", value_of("A"));
  EXPECT_EQ("x", value_of("D"));
  EXPECT_EQ("Makefile", value_of("MAKEFILE_LIST"));
}

using ReadDeathTest = ReadTest;

TEST_F(ReadDeathTest, MissingEndifNamesTheLineAfterTheEnd)
{
  EXPECT_EXIT(eval_file("ifdef a\nx = 1\n"), testing::ExitedWithCode(2),
              "^Makefile:3: \\*\\*\\* missing 'endif'.  Stop.\n$");
}

// These mistakes are fatal, unlike the extra text that only warns after a well-formed ifeq. For
// ifdef a second word is already a syntax error, and "ifeq(a,b)" is no directive at all, so it
// ends as a missing separator with a hint.
TEST_F(ReadDeathTest, ConditionalErrors)
{
  struct case_ {
    const char *text, *msg;
  };
  static const case_ cases[] = {
      {"endif", "Makefile:1: \\*\\*\\* extraneous 'endif'.  Stop."},
      {"else", "Makefile:1: \\*\\*\\* extraneous 'else'.  Stop."},
      {"ifdef a\nelse\nelse\nendif", "only one 'else' per conditional"},
      {"ifdef a\n", "missing 'endif'"},
      {"ifdef a b\nendif", "invalid syntax in conditional"},
      {"ifeq a,b\nendif", "invalid syntax in conditional"},
      {"ifeq (a,b\nendif", "invalid syntax in conditional"},
      {"ifeq 'a' b\nendif", "invalid syntax in conditional"},
      {"ifeq(a,b)\nendif", "missing separator \\(ifeq/ifneq must be followed by whitespace\\)"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.text);
    // The text is evaluated in a child process, so neither the exit nor targets and variables from
    // one case reach the next.
    EXPECT_EXIT(eval_text(c.text), testing::ExitedWithCode(2), c.msg);
  }
}

TEST_F(ReadDeathTest, StatementErrors)
{
  struct case_ {
    const char *text, *msg;
  };
  static const case_ cases[] = {
      {"a b", "Makefile:1: \\*\\*\\* missing separator.  Stop."},
      {"        echo", "did you mean TAB instead of 8 spaces"},
      {"\techo", "recipe commences before first target"},
      {" ; echo", "missing rule before recipe"},
      {"define x\nfoo", "missing 'endef', unterminated 'define'"},
      {"define $(empty)\nendef", "empty variable name"},
      {"undefine $(empty)", "empty variable name"},
      {"a: : %.c", "missing target pattern"},
      {"a: b c: %.c", "multiple target patterns"},
      {"a: b: %.c", "target pattern contains no '%'"},
      {"%.o a: %.c", "mixed implicit and normal rules"},
      {"%.o: %.o: %.c", "mixed implicit and static pattern rules"},
      {"a b &: c", "grouped targets must provide a recipe"},
      {"x: a\nx:: b", "target file 'x' has both : and :: entries"},
      {"y:: a\ny: b", "target file 'y' has both : and :: entries"},
      {"load ./zeb_no_such_object.so", "zeb_no_such_object.so: failed to load"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EXIT(eval_text(c.text), testing::ExitedWithCode(2), c.msg);
  }
}

// B is expanded when it is assigned and keeps "1" after A is undefined. The body of F keeps its
// inner empty line but not its last newline, and "define G :=" expands the body at once, giving
// "11" and a variable that is not recursive.
TEST_F(ReadTest, Assignments)
{
  eval_text("A = 1\nB := $(A)\noverride C = c\nexport D = d\nprivate E = e\n"
            "define F\nline1\n\nline3\nendef\ndefine G :=\n$(A)$(A)\nendef\n"
            "define H\nendef\nundefine A\ninclude = inc\nX = a \\\n    b\n");
  EXPECT_EQ("<undefined>", value_of("A"));
  EXPECT_EQ("1", value_of("B"));
  EXPECT_EQ(o_override, lookup_variable("C", 1)->origin);
  EXPECT_EQ(v_export, lookup_variable("D", 1)->export_);
  EXPECT_TRUE(lookup_variable("E", 1)->private_var);
  EXPECT_EQ("line1\n\nline3", value_of("F"));
  EXPECT_EQ("11", value_of("G"));
  EXPECT_FALSE(lookup_variable("G", 1)->recursive);
  EXPECT_EQ("", value_of("H"));
  EXPECT_EQ("inc", value_of("include"));
  EXPECT_EQ("a b", value_of("X"));
}

// The inner define and endef are counted as a pair and stay in the value. The endef led by a tab
// is body text too, so only the last one closes V, with a warning for the "x" but none for the
// comment.
TEST_F(ReadTest, DefineNestingAndEndefText)
{
  testing::internal::CaptureStderr();
  eval_text("define V =\n  define inner\n  endef\n\tendef\nendef x # c\nW = 1");
  EXPECT_EQ("Makefile:1: extraneous text after 'endef' directive\n",
            testing::internal::GetCapturedStderr());
  EXPECT_EQ("  define inner\n  endef\n\tendef", value_of("V"));
  EXPECT_EQ("1", value_of("W"));
}

// Naming an undefined variable in export creates it, empty, to hold the mark. With no names,
// export and unexport switch the global default instead.
TEST_F(ReadTest, ExportUnexport)
{
  eval_text("A = 1\nexport A B\nunexport C");
  EXPECT_EQ(v_export, lookup_variable("A", 1)->export_);
  EXPECT_EQ(v_export, lookup_variable("B", 1)->export_);
  EXPECT_EQ("", value_of("B"));
  EXPECT_EQ(v_noexport, lookup_variable("C", 1)->export_);
  eval_text("export");
  EXPECT_EQ(1, export_all_variables);
  eval_text("unexport");
  EXPECT_EQ(0, export_all_variables);
}

// The targets of one rule get separate lists, which the pointer comparison checks: the later "ra:
// re" has to extend ra and leave rb alone. Recipe text after the semicolon keeps its leading
// blank.
TEST_F(ReadTest, RulesAndPrerequisites)
{
  eval_file("ra rb: rc | rd\nra: re\nrx: ry ; echo hi\n");
  EXPECT_EQ((std::vector<std::string>{"rc", "|rd", "re"}), dep_names("ra"));
  EXPECT_EQ((std::vector<std::string>{"rc", "|rd"}), dep_names("rb"));
  EXPECT_NE(lookup_file("ra")->deps, lookup_file("rb")->deps);
  struct file *x = lookup_file("rx");
  ASSERT_NE(nullptr, x->cmds);
  EXPECT_STREQ(" echo hi\n", x->cmds->commands);
  EXPECT_EQ(3u, x->cmds->fileinfo.lineno);
  EXPECT_TRUE(x->is_target);
  EXPECT_EQ("ra", value_of(".DEFAULT_GOAL"));
}

// Only the first prefix character of a recipe line is removed, so the tab on the continuation line
// stays. Blank and comment lines between recipe lines are dropped without ending the recipe, but a
// # inside a recipe line belongs to the shell. A recipe remembers the prefix it was read with: r1
// keeps the tab after the prefix becomes ">".
TEST_F(ReadTest, RecipeLinesAndPrefix)
{
  eval_file("r1:\n\t@echo one \\\n\t  two\n\n# comment\n   \n\techo three # kept\n"
            "ifeq (a,b)\n\techo skipped\nendif\n\techo four\n"
            ".RECIPEPREFIX = >\nr2:\n>echo five\n");
  struct file *f = lookup_file("r1");
  ASSERT_NE(nullptr, f->cmds);
  EXPECT_STREQ("@echo one \\\n\t  two\necho three # kept\necho four\n",
               f->cmds->commands);
  EXPECT_EQ(2u, f->cmds->fileinfo.lineno);
  EXPECT_EQ('\t', f->cmds->recipe_prefix);
  struct file *g = lookup_file("r2");
  ASSERT_NE(nullptr, g->cmds);
  EXPECT_STREQ("echo five\n", g->cmds->commands);
  EXPECT_EQ('>', g->cmds->recipe_prefix);
  // Changing .RECIPEPREFIX also changed this global, and later tests expect tab-led recipes.
  cmd_prefix = '\t';
}

// A target list that expands to nothing makes the rule vanish, and its recipe with it. The recipe
// line must neither raise "recipe commences before first target" nor end up on q.
TEST_F(ReadTest, RuleWithoutTargetsDropsItsRecipe)
{
  eval_text("E =\n$(E): x\n\techo dropped\nq: ; echo q\n");
  EXPECT_EQ(nullptr, lookup_file("x") ? lookup_file("x")->cmds : nullptr);
  EXPECT_STREQ(" echo q\n", lookup_file("q")->cmds->commands);
}

// The separator may come out of an expansion: "$(T) tz" becomes "tx:ty tz", a rule for tx. The
// semicolon in S starts a recipe in the same way.
TEST_F(ReadTest, TargetsFromVariables)
{
  eval_text("T = tx:ty\n$(T) tz\nS = sa: ; echo s\n$(S)\n");
  EXPECT_EQ((std::vector<std::string>{"ty", "tz"}), dep_names("tx"));
  ASSERT_NE(nullptr, lookup_file("sa")->cmds);
  EXPECT_STREQ(" echo s\n", lookup_file("sa")->cmds->commands);
}

// The part matched by % in the target becomes the stem and fills each prerequisite pattern, so
// sfoo.o gives sfoo.c and sfoo.h. A target that does not match is still entered as a target, but
// gets no prerequisites.
TEST_F(ReadTest, StaticPatternRules)
{
  testing::internal::CaptureStderr();
  eval_text("sfoo.o sbar.o baz: %.o: %.c %.h\n");
  EXPECT_EQ("Makefile:1: target 'baz' doesn't match the target pattern\n",
            testing::internal::GetCapturedStderr());
  EXPECT_EQ((std::vector<std::string>{"sfoo.c", "sfoo.h"}), dep_names("sfoo.o"));
  EXPECT_STREQ("sfoo", lookup_file("sfoo.o")->stem);
  EXPECT_EQ((std::vector<std::string>{"sbar.c", "sbar.h"}), dep_names("sbar.o"));
  EXPECT_TRUE(lookup_file("baz")->is_target);
  EXPECT_EQ(nullptr, lookup_file("baz")->deps);
}

// Separate :: rules for a name stay separate records, chained through prev in reading order, and
// double_colon in both points to the first. Grouped targets share one recipe object, and the
// also-make list of either one includes itself.
TEST_F(ReadTest, DoubleColonAndGroupedRules)
{
  eval_text("dc:: a\n\techo 1\ndc:: b\n\techo 2\nga gb &: gc\n\techo g\n");
  struct file *first = lookup_file("dc");
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(first, first->double_colon);
  ASSERT_NE(nullptr, first->prev);
  EXPECT_EQ(first, first->prev->double_colon);
  EXPECT_STREQ("echo 1\n", first->cmds->commands);
  EXPECT_STREQ("echo 2\n", first->prev->cmds->commands);

  for (const char *n : {"ga", "gb"}) {
    SCOPED_TRACE(n);
    struct file *f = lookup_file(n);
    std::vector<std::string> also;
    for (struct dep *d = file_also_make(f); d; d = d->next)
      also.push_back(d->file->name);
    // Sorted because the order within the group is not what is being tested.
    std::sort(also.begin(), also.end());
    EXPECT_EQ((std::vector<std::string>{"ga", "gb"}), also);
    EXPECT_EQ(lookup_file("ga")->cmds, f->cmds);
  }
}

// The last recipe wins, and the warnings name the first lines of both recipes, 5 and 2.
// Prerequisites of the rule that brings the recipe go in front of those already there, hence c, a,
// b, while "ov: b" without a recipe is appended.
TEST_F(ReadTest, RecipeOverrideWarnings)
{
  testing::internal::CaptureStderr();
  eval_file("ov: a\n\techo old\nov: b\nov: c\n\techo new\n");
  EXPECT_EQ("Makefile:5: warning: overriding recipe for target 'ov'\n"
            "Makefile:2: warning: ignoring old recipe for target 'ov'\n",
            testing::internal::GetCapturedStderr());
  EXPECT_STREQ("echo new\n", lookup_file("ov")->cmds->commands);
  EXPECT_EQ((std::vector<std::string>{"c", "a", "b"}), dep_names("ov"));
}

// Pattern rules and names that begin with a dot are passed over, but a leading "./" is stripped
// first, so "./dir/y" qualifies as "dir/y". A goal set by the makefile is kept, and emptying it
// makes the next suitable target the goal.
TEST_F(ReadTest, DefaultGoalChoice)
{
  struct case_ {
    const char *text, *want;
  };
  static const case_ cases[] = {
      {".PHONY: all\nall: x\n", "all"},
      {"./a: x\n", "a"},
      {"%.o: %.c\nb: c\n", "b"},
      {".hidden: x\n./dir/y: z\n", "dir/y"},
      {".DEFAULT_GOAL = later\nfirst: x\n", "later"},
      {"one: x\n.DEFAULT_GOAL =\ntwo: y\n", "two"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.text);
    variables_reset();
    define_variable_global(".DEFAULT_GOAL", 13, "", o_file, 0, NILF);
    eval_text(c.text);
    EXPECT_EQ(c.want, value_of(".DEFAULT_GOAL"));
  }
}

// Target variables are looked up in the target's own set, so a global of the same name cannot
// satisfy these checks. A semicolon in a value does not start a recipe. A pattern assignment goes
// to pattern_vars and must not create a file record for "%.o".
TEST_F(ReadTest, TargetAndPatternVariables)
{
  eval_text("tv: A = 1\ntv: override B += 2\ntv: export C := $(A)x\n"
            "tv: V = a;b\n%.o: P = pat\ntv: private Q = q\n");
  struct file *f = lookup_file("tv");
  ASSERT_NE(nullptr, f);
  ASSERT_NE(nullptr, f->variables);
  struct variable_set *set = f->variables->set;
  struct variable *a = lookup_variable_in_set("A", 1, set);
  ASSERT_NE(nullptr, a);
  EXPECT_STREQ("1", a->value);
  EXPECT_TRUE(a->per_target);
  EXPECT_EQ(o_override, lookup_variable_in_set("B", 1, set)->origin);
  struct variable *c = lookup_variable_in_set("C", 1, set);
  EXPECT_STREQ("1x", c->value); // the target's own A is visible
  EXPECT_EQ(v_export, c->export_);
  EXPECT_STREQ("a;b", lookup_variable_in_set("V", 1, set)->value);
  EXPECT_TRUE(lookup_variable_in_set("Q", 1, set)->private_var);
  ASSERT_NE(nullptr, pattern_vars);
  EXPECT_STREQ("%.o", pattern_vars->target);
  EXPECT_STREQ("P", pattern_vars->variable.name);
  EXPECT_STREQ("pat", pattern_vars->variable.value);
  EXPECT_EQ(nullptr, lookup_file("%.o"));
}

// A command-line value also replaces the one given for the target, so cf1 holds "-g"; only
// override lets the makefile's "-O2" through.
TEST_F(ReadTest, CommandLineBeatsTargetVariable)
{
  define_variable_global("CFLAGS", 6, "-g", o_command, 0, NILF);
  eval_text("cf1: CFLAGS = -O2\ncf2: override CFLAGS = -O2\n");
  EXPECT_STREQ("-g", lookup_variable_in_set("CFLAGS", 6, lookup_file("cf1")->variables->set)->value);
  EXPECT_STREQ("-O2", lookup_variable_in_set("CFLAGS", 6, lookup_file("cf2")->variables->set)->value);
}

// The rule after .SECONDEXPANSION is read with the flag already on. The first expansion turns
// $$(X) into $(X), and the rest is kept unsplit as one prerequisite, "$(X) y", until the second.
// .POSIX likewise changes CC and .SHELLFLAGS as soon as it is read.
TEST_F(ReadTest, SpecialTargetsActAtOnce)
{
  eval_text(".SECONDEXPANSION:\nse: $$(X) y\n.POSIX:\n");
  EXPECT_EQ(1, second_expansion);
  EXPECT_EQ(1, posix_pedantic);
  EXPECT_EQ("c99", value_of("CC"));
  EXPECT_EQ("-ec", value_of(".SHELLFLAGS"));
  struct file *f = lookup_file("se");
  ASSERT_NE(nullptr, f->deps);
  EXPECT_TRUE(f->deps->need_2nd_expansion);
  EXPECT_STREQ("$(X) y", f->deps->name);
  posix_pedantic = 0;
  second_expansion = 0;
}

TEST_F(ReadTest, SuffixesAndDefaultRules)
{
  set_default_suffixes();
  default_file = enter_file(strcache_add(".DEFAULT"));
  // Drop the built-in suffixes first, so that only foo and bar are known.
  eval_text(".SUFFIXES:\n.SUFFIXES: foo bar\nfoobar: ; @:\nfoo: ; @:\nreal: ; @:\n");
  EXPECT_EQ("real", value_of(".DEFAULT_GOAL"));
  EXPECT_EQ((std::vector<std::string>{"foo", "bar"}), dep_names(".SUFFIXES"));

  eval_text(".SUFFIXES:\n.DEFAULT: ; @echo d\n");
  EXPECT_EQ(nullptr, suffix_file->deps);
  ASSERT_NE(nullptr, default_file->cmds);
  // A .DEFAULT rule with neither recipe nor prerequisites removes the recipe given before.
  eval_text(".DEFAULT:\n");
  EXPECT_EQ(nullptr, default_file->cmds);
}

// The leading "-" turns the failure that is fatal for a plain load into a record at the head of
// read_files. The object is entered without its "./" and marked as loaded.
TEST_F(ReadTest, OptionalLoadIsRecordedAsAMakefile)
{
  eval_text("-load ./zeb_no_such_object.so\n");
  struct file *f = lookup_file("zeb_no_such_object.so");
  ASSERT_NE(nullptr, f);
  EXPECT_TRUE(f->loaded);
  ASSERT_NE(nullptr, read_files);
  EXPECT_EQ(f, read_files->file);
  EXPECT_STREQ("Makefile", read_files->floc.filenm);
}

// The second rule stays silent, so the warning is given once per run and not once per rule.
TEST_F(ReadTest, WaitAsTargetWarnsOnce)
{
  testing::internal::CaptureStderr();
  eval_text(".WAIT: x\n.WAIT: y\n");
  EXPECT_EQ("Makefile:1: .WAIT should not have prerequisites\n",
            testing::internal::GetCapturedStderr());
}

TEST_F(ReadTest, EvalTextReportsItsLocation)
{
  static const struct floc where = {"Other.mk", 42, 0};
  std::string text = "$(warning here)\nA = 1\n$(warning again)";
  testing::internal::CaptureStderr();
  eval_buffer(text.data(), &where);
  EXPECT_EQ("Other.mk:42: here\nOther.mk:42: again\n",
            testing::internal::GetCapturedStderr());
}

// Trailing slashes are stripped and directories that do not exist are left out. Built-in
// directories may follow the given one, so the expected value is joined from the list itself. A
// "-" empties the list, including directories named before it.
TEST_F(ReadTest, IncludeDirectories)
{
  std::string d = zeb_test_make_temp_dir("readinc");
  ASSERT_FALSE(d.empty());
  std::string withslash = d + "//";
  const char *args[] = {withslash.c_str(), "/no/such/dir", nullptr};
  construct_include_path(args);
  const char **dirs = get_include_dirs();
  ASSERT_NE(nullptr, dirs[0]);
  EXPECT_EQ(d, dirs[0]);
  std::string want = d;
  for (const char **p = dirs + 1; *p; ++p)
    want += std::string(" ") + *p;
  EXPECT_EQ(want, value_of(".INCLUDE_DIRS"));

  const char *off[] = {d.c_str(), "-", nullptr};
  construct_include_path(off);
  EXPECT_EQ(nullptr, get_include_dirs()[0]);
  EXPECT_EQ("", value_of(".INCLUDE_DIRS"));

  // An included makefile found through the directory list.
  FILE *fp = fopen((d + "/inc.mk").c_str(), "w");
  fputs("FROM_INC = yes\n", fp);
  fclose(fp);
  const char *on[] = {d.c_str(), nullptr};
  construct_include_path(on);
  eval_text("include inc.mk\n-include missing-zz.mk\n");
  EXPECT_EQ("yes", value_of("FROM_INC"));
  ASSERT_NE(nullptr, read_files);
  // read_files holds the newest entry first, so the missing file precedes inc.mk. It is recorded
  // with its error and the don't-care flag, but MAKEFILE_LIST names only the file that was really
  // read.
  EXPECT_STREQ("missing-zz.mk", read_files->file->name);
  EXPECT_EQ(ENOENT, read_files->error);
  EXPECT_TRUE(read_files->flags & rm_dontcare);
  ASSERT_NE(nullptr, read_files->next);
  EXPECT_EQ(d + "/inc.mk", read_files->next->file->name);
  EXPECT_EQ(0, read_files->next->error);
  EXPECT_EQ(d + "/inc.mk", value_of("MAKEFILE_LIST"));

  zeb_test_remove_tree(d);
  // Rebuild the default list, so that later tests do not search the directory just removed.
  construct_include_path(nullptr);
}

} // namespace
