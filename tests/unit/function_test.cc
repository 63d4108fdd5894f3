// Built-in functions, exercised through the expansion engine as a makefile
// would use them.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "filedef.h"
#include "function.h"
#include "makeint.h"
#include "main.h"
#include "variable.h"
#include "zebmake.h"
#include "test_support.h"

namespace {

// One table row: makefile text and the expansion it must give. Both members point at string
// literals, so a row owns nothing and a table can be built in place.
struct case_ {
  const char *in;
  const char *want;
};

// A POSIX extended regular expression matching text literally.
std::string re_escape(const std::string &text)
{
  // Puts a backslash before each regex metacharacter and copies the rest, so "(1)." becomes
  // "\(1\)\.". Without it, the parentheses, dots and asterisks in the messages would act as
  // operators.
  std::string r;
  for (char c : text) {
    if (strchr("\\^$.|?*+()[]{}", c))
      r += '\\';
    r += c;
  }
  return r;
}

// Reads in binary mode so that carriage returns and newlines arrive unchanged. A file that cannot
// be opened gives an empty string, the same as an empty file, so an empty result does not prove
// that the file exists.
std::string read_file(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives each test a known source position and a way to define variables that do not outlive it.
// Tests define through set(), then compare results through check() or expect an exit through
// expect_fatal().
class FunctionTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    zeb_test_reset();
    // The members are file name, line and offset. Messages show line plus offset, so this position
    // is reported as "Makefile:5", which the expected messages below rely on.
    loc = {"Makefile", 5, 0};
    reading_file = &loc;
  }

  void TearDown() override
  {
    // One origin is passed for names of differing origins, including those a test set as
    // o_override or o_command. The null set matches the one used in set().
    for (const std::string &n : defined)
      undefine_variable_in_set(n.c_str(), n.size(), o_automatic, nullptr);
    // reading_file points into this fixture object, which is destroyed after the test, so the
    // pointer must be cleared here.
    reading_file = nullptr;
  }

  // With recursive left at 1 the value is expanded at each use. With 0 the text is stored as given
  // and not expanded again, which suits lists and values containing a literal dollar sign.
  void set(const char *name, const char *value, int recursive = 1,
           variable_origin origin = o_file)
  {
    define_variable_in_set(name, strlen(name), value, origin, recursive,
                           nullptr, nullptr);
    // Keeps a copy of the name so that TearDown can remove the variable. A variable defined by
    // other means has to be removed separately.
    defined.push_back(name);
  }

  // Copies the expansion into a string at once, so a result that a test keeps is not affected by
  // later expansions.
  static std::string expand(const char *text) { return variable_expand(text); }

  // Rows run in order and share the variables the test has set. EXPECT_EQ lets the later rows run
  // after a mismatch, and the trace names the input that failed.
  void check(const std::vector<case_> &cases)
  {
    for (const case_ &c : cases) {
      SCOPED_TRACE(c.in);
      EXPECT_EQ(c.want, expand(c.in));
    }
  }

  // The expansion of text must stop the run with status 2 and this line.
  static void expect_fatal(const char *text, const std::string &line)
  {
    SCOPED_TRACE(text);
    // The expansion runs in a child process, so the exit and any state changed on the way do not
    // reach this test, and several fatal cases can follow one another. The anchors make the line
    // the whole of standard error, not just a part of it.
    EXPECT_EXIT(expand(text), ::testing::ExitedWithCode(2),
                "^" + re_escape(line + "\n") + "$");
  }

  // Kept as a member because reading_file points at it for the length of the test. A test may
  // change the offset to move the reported line.
  floc loc{};
  std::vector<std::string> defined;
};

// ---------------------------------------------------------------------------
// Dispatch and argument splitting.

TEST_F(FunctionTest, SplitsArgumentsUpToTheMaximum)
{
  set("comma", ",");
  // In the second row the arguments are "a", " b " and "x a y": the space after the first comma
  // belongs to the replacement, so "x a y" gains a space on each side of the b. In the join row
  // the comma in "a(1,2)" is nested, so the lists are "a(1,2) b" and "x".
  check({
      {"$(subst a,b,x,y)", "x,y"},      // the last argument absorbs commas
      {"$(subst  a, b ,x a y)", "x  b  y"}, // only the space after the name goes
      {"${subst (,[,a(b)}", "a[b)"},    // braces call: parentheses not counted
      {"$(subst (b),[x],a(b)c)", "a[x]c"}, // nested parentheses stay
      {"$(join a(1,2) b,x)", "a(1,2)x b"},  // no split inside parentheses
      {"$(subst x,$(comma),axb)", "a,b"}, // commas from expansions do not split
      {"$(addsuffix ,a b)", "a b"},     // an empty first argument
      {"$(join ,)", ""},                // two empty arguments
  });
}

// Without whitespace after it, a function name is looked up as a variable, so $(info) gives the
// variable's value. A name that is no function, such as foo-bar, makes the whole text "foo-bar x"
// a variable name. Tabs and newlines count as whitespace too.
TEST_F(FunctionTest, NameMustBeFollowedByWhitespace)
{
  set("info", "the-variable");
  set("foo-bar x", "spaced");
  set("comma", ",");
  check({
      {"$(info)", "the-variable"},
      {"$(foo-bar x)", "spaced"},
      {"$(subst\ta,b,aa)", "bb"},
      {"$(subst\na,b,aa)", "bb"},
  });
  // The trailing space makes this a call with one empty argument, which prints a bare newline.
  // Capturing has to begin before the expansion.
  testing::internal::CaptureStdout();
  EXPECT_EQ("", expand("$(info )"));
  EXPECT_EQ("\n", testing::internal::GetCapturedStdout());
}

TEST_F(FunctionTest, CallWithoutArgumentsIsAVariable)
{
  set("call", "plain");
  // The space alone decides between the two: $(call) reads the variable, while $(call ) is a call
  // with an empty function name, which expands to nothing and is not an error.
  check({{"$(call)", "plain"}, {"$(call )", ""}, {"[$(call  )]", "[]"}});
}

TEST_F(FunctionTest, DispatchErrors)
{
  expect_fatal("$(word 1)",
               "Makefile:5: *** insufficient number of arguments (1) to "
               "function 'word'.  Stop.");
  expect_fatal("$(subst a,b,c",
               "Makefile:5: *** unterminated call to function 'subst': "
               "missing ')'.  Stop.");
  // The opening bracket fixes the closing one. A call opened with a brace is not ended by a
  // parenthesis, so the text runs out and the message asks for the brace.
  expect_fatal("${subst a,b,c)",
               "Makefile:5: *** unterminated call to function 'subst': "
               "missing '}'.  Stop.");
  expect_fatal("$(foreach a,b)",
               "Makefile:5: *** insufficient number of arguments (2) to "
               "function 'foreach'.  Stop.");
  // In a parenthesised call only parentheses nest, so ${a,b} is cut at its
  // comma and the condition "${a" is an unterminated reference.
  expect_fatal("$(if ${a,b},x)",
               "Makefile:5: *** unterminated variable reference.  Stop.");
}

// The result points at the first comma outside nested brackets of the given kind. In "a(b,c),d"
// the comma at index 3 is nested, so index 6 is returned; in "a{b,c},d" the braces do not count,
// so index 3 is.
TEST_F(FunctionTest, FindNextArgumentCountsOnlyItsBrackets)
{
  const char *t = "a(b,c),d";
  EXPECT_EQ(t + 6, find_next_argument('(', ')', t, t + strlen(t)));
  const char *u = "a{b,c},d";
  EXPECT_EQ(u + 3, find_next_argument('(', ')', u, u + strlen(u)));
  // An unmatched closing parenthesis ends the argument list, so the comma after it is not found.
  const char *v = "a),b";
  EXPECT_EQ(nullptr, find_next_argument('(', ')', v, v + strlen(v)));
  // The search stops at the given end. Up to index 5 the one comma is still inside the open
  // parenthesis, so there is no result even though a later comma exists.
  EXPECT_EQ(nullptr, find_next_argument('(', ')', t, t + 5));
}

TEST_F(FunctionTest, LookupNeedsAWholeKnownName)
{
  // The assertion stops the test on a null result, because the next line dereferences it. A name
  // must end at whitespace or at the end of the string: a comma does not end it, and leading
  // blanks are not skipped.
  ASSERT_NE(nullptr, lookup_function("subst a"));
  EXPECT_STREQ("subst", lookup_function("subst a")->name);
  EXPECT_NE(nullptr, lookup_function("filter-out"));
  EXPECT_EQ(nullptr, lookup_function("substx a"));
  EXPECT_EQ(nullptr, lookup_function("subst,a"));
  EXPECT_EQ(nullptr, lookup_function(" subst"));
  EXPECT_EQ(nullptr, lookup_function(""));
}

// ---------------------------------------------------------------------------
// Text functions.

TEST_F(FunctionTest, Subst)
{
  // An empty search text matches once, at the end, so "ab" becomes "abX" and an empty text becomes
  // "X". Otherwise the text is treated as plain characters, not words, which keeps its whitespace.
  check({
      {"$(subst ee,E,feet eel)", "fEt El"},
      {"$(subst ,X,ab)", "abX"},
      {"$(subst ,X,)", "X"},
      {"$(subst a,,banana)", "bnn"},
      {"$(subst a b,_,a b  a b)", "_  _"}, // matches may span words
      {"$(subst x,y,)", ""},
      {"$(subst a,b,  a  )", "  b  "}, // whitespace preserved
  });
}

TEST_F(FunctionTest, Patsubst)
{
  // The text is handled word by word, so runs of blanks become one space and a word replaced by
  // nothing leaves no separator behind. The pattern x%x needs at least two characters, hence "x"
  // stays. The pattern that is empty takes another course: the text comes back with its blanks
  // intact. Backslashes are doubled for C, so the makefile sees \%x and \\%.c.
  check({
      {"$(patsubst %.c,%.o,a.c b.h)", "a.o b.h"},
      {"$(patsubst %.c,,a.c b.c x)", "x"},
      {"$(patsubst %.c,,a.c b.c)", ""},
      {"$(patsubst a,b,a aa)", "b aa"},
      {"$(patsubst %,[%],a  b)", "[a] [b]"},
      {"$(patsubst \\%x,y,%x)", "y"},        // escaped: a literal percent
      {"$(patsubst \\%x,y,ax)", "ax"},
      {"$(patsubst \\\\%.c,x,\\a.c)", "x"},  // \\% is a backslash, then %
      {"$(patsubst %.c,%,.c)", ""},          // an empty stem
      {"$(patsubst x%x,y,x)", "x"},          // too short for prefix+suffix
      {"$(patsubst %.c,x%y%z,a.c)", "xay%z"}, // only the first % is active
      {"$(patsubst a,%,a)", "%"},            // no % in the pattern: literal
      {"$(patsubst %,x,)", ""},
      // An empty pattern without % matches no word, not even in empty text.
      {"[$(patsubst ,x,)]", "[]"},
      {"[$(patsubst ,x, a b )]", "[ a b ]"},
      {"$(patsubst %.c,%.o,  a.c  )", "a.o"},
  });
}

TEST_F(FunctionTest, SubstitutionRoutinesDirectly)
{
  // subst_expand writes into the shared variable_buffer and returns the position after the last
  // character, so the terminator must be stored before the buffer is read. The last three
  // arguments are the two lengths and the whole-word flag, which is why "aa" is left alone.
  char *o = initialize_variable_output();
  o = subst_expand(o, "a aa a", "a", "b", 1, 1, 1);
  *o = '\0';
  EXPECT_STREQ("b aa b", variable_buffer);

  EXPECT_TRUE(pattern_matches("%.c", nullptr, "x.c"));
  EXPECT_TRUE(pattern_matches("%.c", nullptr, ".c"));
  EXPECT_FALSE(pattern_matches("%.c", nullptr, "x.h"));
  EXPECT_TRUE(pattern_matches("a\\%b", nullptr, "a%b")); // unescaped copy
  EXPECT_FALSE(pattern_matches("a\\%b", nullptr, "axb"));
  EXPECT_TRUE(pattern_matches("lib%.a", nullptr, "libm.a"));
  EXPECT_FALSE(pattern_matches("lib%.a", nullptr, "lib.b"));
  // Here the caller passes the position of the percent sign instead of null. The suffix must sit
  // at the very end of the word, so the trailing space in "xy " prevents a match.
  const char *pat = "x%y";
  EXPECT_TRUE(pattern_matches(pat, pat + 1, "xzzy"));
  EXPECT_FALSE(pattern_matches(pat, pat + 1, "xy "));
  // The prefix is 300 characters long, so matching must not depend on patterns being short. The
  // stem is "tail".
  std::string long_pat(300, 'a');
  EXPECT_TRUE(pattern_matches((long_pat + "%").c_str(), nullptr,
                              (long_pat + "tail").c_str()));
}

TEST_F(FunctionTest, StripAndFindstring)
{
  // findstring returns the search text, not the text searched, so an empty search text gives an
  // empty result either way. Blanks are compared literally: "a b" does not occur in "a  b" with
  // two spaces.
  check({
      {"[$(strip  a \t  b  )]", "[a b]"},
      {"[$(strip )]", "[]"},
      {"[$(strip  \t )]", "[]"},
      {"$(findstring a,cat)", "a"},
      {"$(findstring x,cat)", ""},
      {"[$(findstring ,cat)]", "[]"},
      {"$(findstring a b,a  b)", ""},
      {"[$(findstring a,)]", "[]"},
  });
}

TEST_F(FunctionTest, FilterAndFilterOut)
{
  // Words come out in the order of the text, not of the patterns, and repeats are kept. An empty
  // pattern list matches nothing, so filter gives nothing and filter-out gives the words back.
  // Literals match whole words, so "ab abc" selects neither "a" nor "abcd".
  check({
      {"$(filter %.c foo,a.c foo b.h foo)", "a.c foo foo"},
      {"$(filter-out %.c foo,a.c foo b.h foo)", "b.h"},
      {"$(filter a,)", ""},
      {"$(filter-out a,)", ""},
      {"$(filter ,a b)", ""},
      {"$(filter-out ,a b)", "a b"},
      {"$(filter \\%a,%a a)", "%a"},
      // Enough literals to index the words: duplicates all reached.
      {"$(filter e d c b a,e d c b a a x)", "e d c b a a"},
      {"$(filter-out e d c b a,e d c b a a x)", "x"},
      {"$(filter a a,a b a)", "a a"},
      {"$(filter ab abc,a ab abc abcd)", "ab abc"},
  });
}

TEST_F(FunctionTest, FilterLargeListsAgreeWithSmallOnes)
{
  std::string words, pats;
  // The words are w0 to w1999 and the patterns are the multiples of three, 0 to 1998. That is 1998
  // / 3 + 1 = 667 matches, leaving 2000 - 667 = 1333, and the last match is w1998.
  for (int i = 0; i < 2000; ++i)
    (words += 'w') += std::to_string(i) + ' ';
  for (int i = 0; i < 2000; i += 3)
    (pats += 'w') += std::to_string(i) + ' ';
  set("W", words.c_str(), 0);
  set("P", pats.c_str(), 0);
  std::string kept = expand("$(words $(filter $(P),$(W)))");
  std::string dropped = expand("$(words $(filter-out $(P),$(W)))");
  EXPECT_EQ("667", kept);
  EXPECT_EQ("1333", dropped);
  EXPECT_EQ("w1998", expand("$(lastword $(filter $(P),$(W)))"));
}

TEST_F(FunctionTest, Sort)
{
  // Duplicates are dropped along with extra blanks. As a signed value 0xC3 is -61, below the 97 of
  // 'a'; as an unsigned value it is 195, above the 98 of 'b'. The x after the first escape also
  // ends it, since a hexadecimal digit there would be read as part of the number.
  check({
      {"$(sort b a b c)", "a b c"},
      {"$(sort  c  b a a )", "a b c"},
      {"[$(sort )]", "[]"},
      {"$(sort a aa a)", "a aa"},
      // The first byte compares as signed, so 0xC3 sorts before 'a'.
      {"$(sort a \xC3x b)", "\xC3x a b"},
      // Later bytes compare as unsigned.
      {"$(sort a\xC3 ab)", "ab a\xC3"},
  });
}

TEST_F(FunctionTest, WordAndWordlist)
{
  // wordlist copies the stretch from the first to the last selected word, so "b   c" keeps its
  // inner blanks. An end before the start gives nothing, an end past the last word is cut to the
  // list, and an end of 0 is accepted although a start of 0 is not.
  check({
      {"$(word 2,a b c)", "b"},
      {"$(word 5,a b)", ""},
      {"$(word  2 ,a b)", "b"},
      {"$(word +1,a b)", "a"},
      {"$(wordlist 2,3,a  b   c d)", "b   c"},
      {"$(wordlist 3,2,a b c)", ""},
      {"$(wordlist 3,1,a b c)", ""},
      {"$(wordlist 2,9,a b c)", "b c"},
      {"$(wordlist 5,9,a b c)", ""},
      {"$(wordlist 1,0,a)", ""},
      {"$(wordlist 1,1,  a  b)", "a"},
      {"$(words a b  c)", "3"},
      {"$(words )", "0"},
      {"$(firstword  x y)", "x"},
      {"[$(firstword )]", "[]"},
      {"$(lastword x y )", "y"},
      {"[$(lastword )]", "[]"},
      {"[$(word 1,)]", "[]"},
      {"[$(wordlist 1,2, )]", "[]"},
  });
}

TEST_F(FunctionTest, NumericArgumentErrors)
{
  // Zero and negative numbers are well formed and so get the range message from word, while text
  // that is no number is quoted as invalid. The 20-digit value does not fit in 64 bits and has a
  // message of its own. wordlist quotes the rejected number instead, for a start below 1 or an end
  // below 0.
  const std::string p = "Makefile:5: *** ";
  const std::string s = ".  Stop.";
  expect_fatal("$(word 0,a)",
               p + "first argument to 'word' function must be greater than 0" +
                   s);
  expect_fatal("$(word -3,a)",
               p + "first argument to 'word' function must be greater than 0" +
                   s);
  expect_fatal("$(word x,a)",
               p + "invalid first argument to 'word' function: 'x'" + s);
  expect_fatal("$(word 1x,a)",
               p + "invalid first argument to 'word' function: '1x'" + s);
  expect_fatal("$(word  ,a)",
               p + "invalid first argument to 'word' function: empty value" +
                   s);
  expect_fatal("$(word 99999999999999999999,a)",
               p + "invalid first argument to 'word' function: "
                   "'99999999999999999999' out of range" + s);
  expect_fatal("$(wordlist 0,2,a)",
               p + "invalid first argument to 'wordlist' function: '0'" + s);
  expect_fatal("$(wordlist 1,-1,a)",
               p + "invalid second argument to 'wordlist' function: '-1'" + s);
  expect_fatal("$(wordlist 1,z,a)",
               p + "invalid second argument to 'wordlist' function: 'z'" + s);
}

TEST_F(FunctionTest, FileNameParts)
{
  // The functions differ in what they do with an empty part. suffix skips a word that has none, so
  // "a.c b d.e/f" gives ".c", while notdir keeps the separator, so "a/b c/" gives "b" and a space.
  // A dot counts only after the last slash. join passes on the surplus words of the longer list.
  check({
      {"$(dir a/b c)", "a/ ./"},
      {"$(dir /x/y/ z/)", "/x/y/ z/"},
      {"$(notdir a/b c/)", "b "},
      {"$(notdir a/b/c d)", "c d"},
      {"$(suffix a.c b d.e/f)", ".c"},
      {"$(suffix a.b/c)", ""},
      {"$(suffix x.tar.gz .y)", ".gz .y"},
      {"$(basename a.c b/d.e/f)", "a b/d.e/f"},
      {"$(basename x.tar.gz)", "x.tar"},
      {"$(addprefix p-,a  b)", "p-a p-b"},
      {"$(addsuffix .o,a b)", "a.o b.o"},
      {"[$(addsuffix .o,)]", "[]"},
      {"$(join a b c,1 2)", "a1 b2 c"},
      {"$(join a b,1 2 3)", "a1 b2 3"},
      {"$(join ,1 2)", "1 2"},
      {"[$(dir )][$(notdir )][$(suffix )][$(basename )]", "[][][][]"},
      {"[$(notdir a/ b)]", "[ b]"}, // the empty part keeps its separator
      {"[$(suffix a. .b c)]", "[. .b]"},
  });
}

TEST_F(FunctionTest, Abspath)
{
  char cwd[] = "/start/dir";
  // Relative names are resolved against this directory by text alone, so nothing has to exist on
  // disk. The array is local, so the pointer must be cleared before the test ends.
  starting_directory = cwd;
  check({
      {"$(abspath /a/./b/../c/)", "/a/c"},
      {"$(abspath /..)", "/"},
      {"$(abspath /../../x)", "/x"},
      {"$(abspath //a//b)", "/a/b"},
      {"$(abspath x/../y z)", "/start/dir/y /start/dir/z"},
      {"$(abspath ..)", "/start"},
      {"$(abspath .)", "/start/dir"},
      {"[$(abspath )]", "[]"},
  });
  starting_directory = nullptr;
  // With no starting directory a relative name cannot be resolved and is left out, while the
  // absolute one still comes through.
  EXPECT_EQ("/r", expand("$(abspath /r rel)"));

  std::string deep = std::string(1, '/') + std::string(5000, 'a');
  // abspath is given no size, so the buffer must be as large as the limit it works to. A slash and
  // 4095 letters need 4097 bytes with the terminator and fail; a slash and 4094 letters need 4096
  // and just fit.
  char buf[4096];
  EXPECT_EQ(nullptr, abspath(deep.c_str(), buf));
  std::string near = std::string(1, '/') + std::string(4095, 'a'); // no room for the NUL
  EXPECT_EQ(nullptr, abspath(near.c_str(), buf));
  std::string fits = std::string(1, '/') + std::string(4094, 'a');
  EXPECT_STREQ(fits.c_str(), abspath(fits.c_str(), buf));
}

TEST_F(FunctionTest, Realpath)
{
  std::string d = zeb_test_make_temp_dir("zbfunc");
  // Has to stop the test on failure: with an empty name the calls below would work on "/sub" and
  // "/link" at the root of the file system.
  ASSERT_FALSE(d.empty());
  ASSERT_EQ(0, mkdir((d + "/sub").c_str(), 0755));
  ASSERT_EQ(0, symlink((d + "/sub").c_str(), (d + "/link").c_str()));
  // The temporary directory may itself be reached through a symbolic link, so the expected text is
  // built from its resolved name. realpath allocates the result when given a null buffer, hence
  // the copy and the free.
  char *real = realpath(d.c_str(), nullptr);
  std::string r = real;
  free(real);

  std::string text = "$(realpath " + d + "/link/../sub nonexistent " + d + ")";
  EXPECT_EQ(r + "/sub " + r, expand(text.c_str()));
  EXPECT_EQ("", expand("$(realpath nonexistent)"));

  zeb_test_remove_tree(d);
}

// ---------------------------------------------------------------------------
// Conditions, loops and user functions.

TEST_F(FunctionTest, IfAndOrExpandOnlyWhatTheyNeed)
{
  set("space", " ", 0);
  set("empty", "");
  // Expanding $(error ...) would end the process, so a row that passes with one in it shows that
  // the part was not expanded. Blanks are stripped from a condition before it is expanded, so a
  // literal blank is false but $(space), which expands to one, is true. The else part takes in any
  // further commas, as in " b, c".
  check({
      {"$(if $(empty),a,b)", "b"},
      {"$(if $(space),a,b)", "a"},
      {"[$(if ,a)]", "[]"},
      {"$(if  x ,a,b)", "a"},
      {"$(if x,a,$(error no))", "a"},
      {"$(if ,$(error no),b)", "b"},
      {"$(if x,a, b, c)", "a"},
      {"$(if ,a, b, c)", " b, c"},
      {"[$(and a,,$(error x))]", "[]"},
      {"$(and a,b)", "b"},
      {"$(and  a , b )", "b"},
      {"[$(and a,$(empty),c)]", "[]"},
      {"$(or ,,b,$(error x))", "b"},
      {"$(or $(empty), c )", "c"},
      {"[$(or ,)]", "[]"},
      {"$(or $(empty),$(empty),z)", "z"},
  });
}

TEST_F(FunctionTest, ForeachBindsAndRestores)
{
  set("v", "outer");
  set("x", "<$(v)>");
  // The loop variable hides the outer one while the body is expanded. x is recursive, so the $(v)
  // inside it is read afresh on each pass. The row with "-$(v)" shows the outer value back within
  // the same expansion, and the name itself is expanded and stripped before use.
  check({
      {"$(foreach v,a b,<$(v)>)", "<a> <b>"},
      {"[$(foreach v,,<$(v)>)]", "[]"},
      {"$(foreach v,a b,$(x))", "<a> <b>"}, // seen through another variable
      {"$(foreach v,1 2,$(v))-$(v)", "1 2-outer"},
      {"$(foreach v,a b,$(foreach w,1 2,$(v)$(w)))", "a1 a2 b1 b2"},
      {"$(foreach v,a b,)", " "}, // empty results still add a space
      {"$(foreach $(empty) v ,a,$(v))", "a"},
      {"$(foreach v,a,$(origin v) $(flavor v))", "automatic simple"},
  });
  EXPECT_EQ("file", expand("$(origin v)"));
}

TEST_F(FunctionTest, LetBindsAndRestores)
{
  set("a", "outer");
  // Each name takes one word and the last takes the rest, losing leading blanks but keeping
  // trailing ones. Names without a word are empty. The list is expanded before anything is bound:
  // in the last row $(a) is still "outer", so a becomes "outer", b becomes "q" and the body gives
  // "qouter".
  check({
      {"$(let a b,1 2 3,$(a)-$(b))", "1-2 3"},
      {"$(let a b c,1,[$(b)][$(c)])", "[][]"},
      {"$(let a,  x   y  ,[$(a)])", "[x   y  ]"},
      {"$(let a,x,$(a))$(a)", "xouter"},
      {"$(let ,1 2,[$(a)])", "[outer]"},
      {"$(let a b,$(a) q,$(b)$(a))", "qouter"},
  });
}

TEST_F(FunctionTest, CallBindsNumberedArguments)
{
  set("f", "[$(0)|$(1)|$(2)|$(3)]");
  set("g", "$(call f,$(3))");
  set("h", "");
  set("fs", "$(1)", 0); // simple: the text is used as it is
  // $(0) is the function's name with blanks stripped. In the g row the inner call passes one
  // argument, "3"; $(2) and $(3) are then empty inside f instead of showing the caller's values. A
  // built-in name is run as that function.
  check({
      {"$(call f,x,y)", "[f|x|y|]"},
      {"$(call g,1,2,3)", "[f|3||]"}, // the outer 2 and 3 are hidden
      {"$(call  f ,a)", "[f|a||]"},
      {"$(call h,a)", ""},
      {"$(call nosuch,a)", ""},
      {"$(call fs,a)", "$(1)"},
      {"$(call subst,a,b,banana)", "bbnbnb"},
      {"$(call f,a,b,c,d)", "[f|a|b|c]"},
  });
  // The numbered variables last as long as the call, so nothing is left of them here.
  EXPECT_EQ("", expand("$(1)"));
  testing::internal::CaptureStdout();
  expand("$(call info,hi)");
  EXPECT_EQ("hi\n", testing::internal::GetCapturedStdout());
}

TEST_F(FunctionTest, CallRecursesToDepth100)
{
  // Each level of down removes the first word until one is left, so the result is "100". depth
  // adds one x for each level that has a word and ends on an empty list, which gives 100 of them.
  // The bound of 1000 just needs to exceed the length of the list.
  std::string list;
  for (int i = 1; i <= 100; ++i)
    list += std::to_string(i) + " ";
  set("list", list.c_str(), 0);
  set("down", "$(if $(word 2,$(1)),$(call down,$(wordlist 2,1000,$(1))),$(1))");
  set("depth", "$(if $(1),$(call depth,$(wordlist 2,1000,$(1)))x)");
  EXPECT_EQ("100", expand("$(call down,$(list))"));
  EXPECT_EQ(std::string(100, 'x'), expand("$(call depth,$(list))"));
}

TEST_F(FunctionTest, SelfReferenceOutsideCallIsStillAnError)
{
  set("loop", "$(loop)");
  // call lets a function reach itself through another call, but the $(loop) in the body is a plain
  // reference, so the usual check for self-reference applies.
  expect_fatal("$(call loop)",
               "Makefile:5: *** Recursive variable 'loop' references itself "
               "(eventually).  Stop.");
}

TEST_F(FunctionTest, Intcmp)
{
  set("comma", ",");
  // With two arguments, equal numbers give the number in normal form, so 007 becomes 7 and -0
  // becomes 0, and unequal ones give nothing. With four arguments the last part also serves for
  // "greater", hence "eq" for 3 and 2. The 30-digit pair differs in its last digit, beyond what a
  // 64-bit integer could tell apart. Parts not chosen are not expanded.
  check({
      {"$(intcmp 007,7)", "7"},
      {"$(intcmp -0,+0)", "0"},
      {"$(intcmp -007,-7)", "-7"},
      {"[$(intcmp 1,2)]", "[]"},
      {"$(intcmp 1,2,lt,eq)", "lt"},
      {"$(intcmp 3,2,lt,eq)", "eq"},
      {"[$(intcmp 2,2,lt)]", "[]"},
      {"$(intcmp 2,2,lt,eq,gt)", "eq"},
      {"$(intcmp 3,2,lt,eq,gt)", "gt"},
      {"$(intcmp -1,0,lt,eq,gt)", "lt"},
      {"$(intcmp 0,-1,lt,eq,gt)", "gt"},
      {"$(intcmp -5,-3,lt,eq,gt)", "lt"}, // negative numbers by value
      {"$(intcmp -30,-4,lt,eq,gt)", "lt"},
      {"$(intcmp -4,-30,lt,eq,gt)", "gt"},
      {"$(intcmp  12 , 12 ,lt,eq,gt)", "eq"},
      {"$(intcmp 123456789012345678901234567890,"
       "123456789012345678901234567891,lt,eq,gt)",
       "lt"},
      {"$(intcmp 2,2,$(error no),eq)", "eq"},
      {"$(intcmp 1,2,a$(comma)b)", "a,b"},
  });
}

TEST_F(FunctionTest, IntcmpErrors)
{
  const std::string p = "Makefile:5: *** ";
  const std::string s = ".  Stop.";
  // A number is at most one sign followed by digits, so a lone "-", "+-1" and "1 2" are refused.
  // An argument with nothing in it is reported as "empty value" instead of being quoted.
  expect_fatal("$(intcmp x,1)",
               p + "non-numeric first argument to 'intcmp' function: 'x'" + s);
  expect_fatal("$(intcmp 1,)", p + "non-numeric second argument to 'intcmp' "
                                   "function: empty value" + s);
  expect_fatal("$(intcmp 1 2,1)",
               p + "non-numeric first argument to 'intcmp' function: '1 2'" +
                   s);
  expect_fatal("$(intcmp -,1)",
               p + "non-numeric first argument to 'intcmp' function: '-'" + s);
  expect_fatal("$(intcmp 1,+-1)",
               p + "non-numeric second argument to 'intcmp' function: '+-1'" +
                   s);
}

// ---------------------------------------------------------------------------
// Variables and messages.

TEST_F(FunctionTest, ValueFlavorOrigin)
{
  set("rec", "$(y)");
  set("simp", "$$z", 0);
  set("ovr", "1", 0, o_override);
  set("cmd", "1", 0, o_command);
  set("dflt", "1", 0, o_default);
  set("envv", "1", 0, o_env);
  // value returns the stored text unexpanded, so "simp" shows both dollar signs. Undefined names
  // are no error: value gives nothing, while flavor and origin answer "undefined".
  check({
      {"$(value rec)", "$(y)"},
      {"$(value simp)", "$$z"},
      {"[$(value nosuch)]", "[]"},
      {"$(flavor rec) $(flavor simp) $(flavor nosuch)",
       "recursive simple undefined"},
      {"$(origin rec)", "file"},
      {"$(origin nosuch)", "undefined"},
      {"$(origin ovr)", "override"},
      {"$(origin cmd)", "command line"},
      {"$(origin dflt)", "default"},
      {"$(origin envv)", "environment"},
      {"$(let q,1,$(origin q))", "automatic"},
  });
}

TEST_F(FunctionTest, InfoWarningError)
{
  testing::internal::CaptureStdout();
  // The message goes to standard output with its blanks kept, and the call itself adds nothing
  // between "a" and "b".
  EXPECT_EQ("ab", expand("a$(info hello  world)b"));
  EXPECT_EQ("hello  world\n", testing::internal::GetCapturedStdout());

  testing::internal::CaptureStderr();
  EXPECT_EQ("", expand("$(warning careful, now)"));
  EXPECT_EQ("Makefile:5: careful, now\n", testing::internal::GetCapturedStderr());

  // Without a current position the message begins with the program name. The position is put back
  // below because the fatal cases that follow expect "Makefile:".
  reading_file = nullptr;
  testing::internal::CaptureStderr();
  expand("$(warning no place)");
  EXPECT_EQ("make: no place\n", testing::internal::GetCapturedStderr());
  reading_file = &loc;

  expect_fatal("$(error boom)", "Makefile:5: *** boom.  Stop.");
  // The reported line is 5 + 2 = 7. The comma in the next call belongs to the message, since error
  // takes one argument.
  loc.offset = 2;
  expect_fatal("$(error a,b)", "Makefile:7: *** a,b.  Stop.");
}

// ---------------------------------------------------------------------------
// Files.

class FunctionFileTest : public FunctionTest {
protected:
  void SetUp() override
  {
    FunctionTest::SetUp();
    dir = zeb_test_make_temp_dir("zbfile");
    // Stops here on failure, since with an empty name the tests would build paths such as "/out"
    // at the root.
    ASSERT_FALSE(dir.empty());
  }
  void TearDown() override
  {
    zeb_test_remove_tree(dir);
    FunctionTest::TearDown();
  }
  std::string run(const std::string &text) { return expand(text.c_str()); }
  std::string dir;
};

TEST_F(FunctionFileTest, WriteAppendRead)
{
  // Writing adds a newline unless the text already ends in one, so "a" and "b\n" each give one
  // line. Only the first word after the operator names the file, and commas after the first
  // separating one belong to the text. Reading drops the final newline.
  std::string f = dir + "/out";
  unsigned long before = command_count;
  EXPECT_EQ("", run("$(file >" + f + ",a)"));
  EXPECT_EQ("a\n", read_file(f));
  EXPECT_GT(command_count, before);
  run("$(file >>" + f + ",b\n)");
  EXPECT_EQ("a\nb\n", read_file(f));
  run("$(file >> " + f + " ignored words,c, d)");
  EXPECT_EQ("a\nb\nc, d\n", read_file(f));
  EXPECT_EQ("a\nb\nc, d", run("$(file <" + f + ")"));
  EXPECT_EQ("[a\nb\nc, d]", run("[$(file < " + f + " )]"));

  // A comma with nothing after it still supplies a text, an empty one, and so writes a newline.
  // Without the comma, further down, the file is just emptied.
  run("$(file >" + f + ",)");
  EXPECT_EQ("\n", read_file(f));
  EXPECT_EQ("", run("$(file <" + f + ")"));
  run("$(file >" + f + ")");
  EXPECT_EQ("", read_file(f));
}

TEST_F(FunctionFileTest, ReadDropsOneNewlineAndCarriageReturn)
{
  std::string f = dir + "/crlf";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before it is read back. Of the two line ends one is removed, along with its carriage return; a
  // carriage return with no newline after it, as in "z\r", stays.
  std::ofstream(f, std::ios::binary) << "x\r\n\r\n";
  EXPECT_EQ("x\r\n", run("$(file <" + f + ")"));
  std::ofstream(f, std::ios::binary) << "y\r\n";
  EXPECT_EQ("y", run("$(file <" + f + ")"));
  std::ofstream(f, std::ios::binary) << "z\r";
  EXPECT_EQ("z\r", run("$(file <" + f + ")"));

  std::string big(5000, 'q');
  std::ofstream(f, std::ios::binary) << big << "\n";
  EXPECT_EQ(big, run("$(file <" + f + ")"));
  // Reading a file that does not exist gives an empty result and does not stop the run, unlike a
  // failed open for writing.
  EXPECT_EQ("", run("$(file <" + dir + "/missing)"));
}

TEST_F(FunctionFileTest, Errors)
{
  const std::string p = "Makefile:5: *** ";
  const std::string s = ".  Stop.";
  expect_fatal("$(file >)", p + "file: missing filename" + s);
  expect_fatal("$(file >>  )", p + "file: missing filename" + s);
  expect_fatal("$(file <)", p + "file: missing filename" + s);
  expect_fatal("$(file <a,b)", p + "file: too many arguments" + s);
  expect_fatal("$(file !x y)", p + "file: invalid file operation: !x y" + s);
  expect_fatal("$(file  )", p + "file: invalid file operation: " + s);
  std::string missing = dir + "/no/such/f";
  expect_fatal(("$(file >" + missing + ",x)").c_str(),
               p + "open: " + missing + ": No such file or directory" + s);
  // A directory can be opened for reading here, so the failure shows up at the first read and the
  // message says "read".
  expect_fatal(("$(file <" + dir + ")").c_str(),
               p + "read: " + dir + ": Is a directory" + s);
  // A text larger than the stream's buffer fails while being written.
  expect_fatal(("$(file >/dev/full," + std::string(20000, 'x') + ")").c_str(),
               p + "write: /dev/full: No space left on device" + s);
  // One character and its newline fit in the stream's buffer, so the device refuses them when
  // closing flushes it, and the message names the close.
  expect_fatal("$(file >/dev/full,x)",
               p + "close: /dev/full: No space left on device" + s);
}

// ---------------------------------------------------------------------------
// Shell.

class FunctionShellTest : public FunctionTest {
protected:
  void SetUp() override
  {
    // The base comes first because it resets the state; the shell variables set after it are
    // recorded for removal like any others.
    FunctionTest::SetUp();
    set("SHELL", "/bin/sh", 0, o_default);
    set(".SHELLFLAGS", "-c", 0, o_default);
  }
  void TearDown() override
  {
    // The shell function defines this variable itself, so it is not among the recorded names and
    // needs its own removal. 12 is the length of the name.
    undefine_variable_in_set(".SHELLSTATUS", 12, o_automatic, nullptr);
    FunctionTest::TearDown();
  }
};

TEST_F(FunctionShellTest, OutputBecomesOneLine)
{
  // Trailing line ends are dropped and inner ones become spaces. A carriage return counts as part
  // of a line end when a newline follows; on its own it stays. $$ reaches the shell as one dollar
  // sign, so it sees $((6*7)).
  check({
      {"$(shell printf 'a\\n\\n')", "a"},
      {"$(shell echo a; echo b)", "a b"},
      {"$(shell printf 'a\\r\\nb\\r\\n')", "a b"},
      {"$(shell printf 'a\\rb')", "a\rb"},
      {"[$(shell true)]", "[]"},
      {"[$(shell )]", "[]"},
      {"$(shell echo $$((6*7)))", "42"},
  });
  // shell_result removes one final newline and turns the other into a space, so the same command
  // gives "a " here and "a" through the shell function. The caller frees the result.
  char *r = shell_result("printf 'a\\n\\n'");
  EXPECT_STREQ("a ", r);
  free(r);
  r = shell_result("printf 'x\\ny'");
  EXPECT_STREQ("x y", r);
  free(r);
}

TEST_F(FunctionShellTest, LargeOutput)
{
  // The output is close to 600000 bytes, more than a pipe holds by default, so it has to be read
  // while the command is still running or the command would block.
  EXPECT_EQ("100000", expand("$(words $(shell seq 100000))"));
}

TEST_F(FunctionShellTest, StatusIsRecorded)
{
  expand("$(shell exit 3)");
  EXPECT_EQ("3", expand("$(.SHELLSTATUS)"));
  EXPECT_EQ("override", expand("$(origin .SHELLSTATUS)"));
  expand("$(shell true)");
  EXPECT_EQ("0", expand("$(.SHELLSTATUS)"));
  // The expansion halves the dollar signs, so the shell sees $$, its own process number, and kills
  // itself. Death by signal is recorded as 128 plus the signal number, here 128 + 9 = 137.
  expand("$(shell kill -9 $$$$)");
  EXPECT_EQ("137", expand("$(.SHELLSTATUS)"));
  EXPECT_EQ(0, shell_function_pid);
}

TEST_F(FunctionShellTest, CommandThatCannotStart)
{
  testing::internal::CaptureStderr();
  EXPECT_EQ("", expand("$(shell /nonexistent/zz-prog a)"));
  std::string err = testing::internal::GetCapturedStderr();
  // The exact wording is left open and just the program's name is required. A command that cannot
  // be started is recorded as status 127 and does not stop the run.
  EXPECT_NE(std::string::npos, err.find("/nonexistent/zz-prog"));
  EXPECT_EQ("127", expand("$(.SHELLSTATUS)"));
}

TEST_F(FunctionShellTest, StandardErrorPassesThrough)
{
  testing::internal::CaptureStderr();
  EXPECT_EQ("out", expand("$(shell echo out; echo err >&2)"));
  EXPECT_EQ("err\n", testing::internal::GetCapturedStderr());
}

// ---------------------------------------------------------------------------
// Functions added at run time.

char *joined(const char *name, unsigned int argc, char **argv)
{
  // Spells out the name, argument count and arguments, so a test can see exactly what the engine
  // passed, such as "zz-join:2<a><ex,c>".
  std::string r = std::string(name) + ":" + std::to_string(argc);
  for (unsigned int i = 0; i < argc; ++i)
    r += std::string("<") + argv[i] + ">";
  // The string r ends with this function, so its text is copied to the heap with the terminator.
  // It is not freed here; ownership goes to the caller.
  char *p = (char *)xmalloc(r.size() + 1);
  memcpy(p, r.c_str(), r.size() + 1);
  return p;
}

// Covers a function that returns no text: a null result expands to nothing.
char *nothing(const char *, unsigned int, char **) { return nullptr; }

TEST_F(FunctionTest, RunTimeFunctions)
{
  set("X", "ex");
  // The two numbers are the fewest and the most arguments. With a maximum of 2 the second takes in
  // ",c"; a maximum of 0 sets no limit, so zz-raw gets three. ZBK_FUNC_NOEXPAND hands over $(X) as
  // written.
  define_new_function(&loc, "zz-join", 2, 2, 0, joined);
  define_new_function(&loc, "zz-raw", 0, 0, ZBK_FUNC_NOEXPAND, joined);
  define_new_function(&loc, "zz-none", 0, 1, 0, nothing);
  unsigned long before = command_count;
  check({
      {"$(zz-join a,$(X),c)", "zz-join:2<a><ex,c>"},
      {"$(zz-raw $(X),b,c)", "zz-raw:3<$(X)><b><c>"},
      {"[$(zz-none x)]", "[]"},
  });
  // Each of the three calls raises the counter by one, the one that returned null included.
  EXPECT_EQ(before + 3, command_count);
  expect_fatal("$(zz-join a)", "Makefile:5: *** insufficient number of "
                               "arguments (1) to function 'zz-join'.  Stop.");
  // Redefining replaces the earlier entry.
  define_new_function(&loc, "zz-join", 0, 1, 0, nothing);
  EXPECT_EQ("[]", expand("[$(zz-join a)]"));
}

TEST_F(FunctionTest, RunTimeFunctionChecks)
{
  auto bad = [](const char *name, unsigned int min, unsigned int max,
                const std::string &msg) {
    // This position differs from the fixture's, so the expected "load.mk:3" shows that the error
    // uses the position passed in and not reading_file.
    floc where{"load.mk", 3, 0};
    SCOPED_TRACE(name);
    EXPECT_EXIT(define_new_function(&where, name, min, max, 0, nothing),
                ::testing::ExitedWithCode(2),
                "^" + re_escape("load.mk:3: *** " + msg + ".  Stop.\n") + "$");
  };
  bad("", 0, 0, "Empty function name");
  bad(" x", 0, 0, "Empty function name");
  bad(".x", 0, 0, "Invalid function name: .x");
  bad("a b", 0, 0, "Invalid function name: a b");
  std::string longname(256, 'n');
  bad(longname.c_str(), 0, 0, "Function name too long: " + longname);
  bad("f", 256, 0, "Invalid minimum argument count (256) for function f");
  bad("f", 0, 256, "Invalid maximum argument count (256) for function f");
  bad("f", 2, 1, "Invalid maximum argument count (1) for function f");
  // 255 characters is the longest name accepted, one fewer than the case refused above. A minimum
  // of 3 with a maximum of 0 is valid because 0 means no limit, whereas a maximum of 1 with a
  // minimum of 2 is refused.
  std::string ok(255, 'k');
  define_new_function(&loc, ok.c_str(), 3, 0, 0, nothing);
  EXPECT_NE(nullptr, lookup_function(ok.c_str()));
}

} // namespace
