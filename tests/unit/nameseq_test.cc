// Unit tests of names in makefile text: the unquoting scanners, '~'
// expansion, and file-name lists with globbing, archive groups and .WAIT.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dep.h"
#include "filedef.h"
#include "makeint.h"
#include "nameseq.h"
#include "variable.h"

#include "test_support.h"

namespace {

// Checks how makefile text is scanned and split into names, from the in-place unquoting scanners
// up to PARSE_FILE_SEQ with its globs, archive groups, tildes and .WAIT marks. The scanners and
// the parser write into the text they are given, so the tests hand them writable copies. The
// parser moves the caller's pointer to where it stopped and returns a chain that the caller frees.
// HOME is defined as a make variable where a tilde is expanded, and TearDown resets the variables.
struct NameseqTest : ::testing::Test {
  void SetUp() override
  {
    zeb_test_reset();
  }
  void TearDown() override { variables_reset(); }

  // The names are copied into strings, so the result outlives the chain.
  static std::vector<std::string> names(struct nameseq *ns)
  {
    std::vector<std::string> out;
    for (; ns; ns = ns->next)
      out.push_back(ns->name);
    return out;
  }

  static std::vector<std::string> parse(const char *text, int flags,
                                        int stopmap = stop_nul,
                                        std::string *rest = nullptr)
  {
    std::string copy = text;
    char *p = copy.data();
    struct nameseq *ns = PARSE_FILE_SEQ(&p, struct nameseq, stopmap, nullptr, flags);
    // The pointer leads into the local copy, so the remaining text is copied out before that goes
    // away.
    if (rest)
      *rest = p;
    std::vector<std::string> out = names(ns);
    free_ns_chain(ns);
    return out;
  }
};

TEST_F(NameseqTest, FindPercentUnquotes)
{
  struct case_ {
    const char *in, *after;
    int pos;
  };
  // Backslashes are taken in pairs only in front of a percent sign. One hides the sign and
  // vanishes, so a\%b%c becomes a%b%c with the match at 3. Two become one and the sign counts,
  // giving 2. Three leave one backslash and a hidden sign, so the match is the last one, at 4.
  static const case_ cases[] = {
      {"a\\%b%c", "a%b%c", 3}, {"a\\\\%b", "a\\%b", 2}, {"%", "%", 0},
      {"abc", "abc", -1},      {"\\%", "%", -1},        {"a\\\\\\%b%", "a\\%b%", 4},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.in);
    std::string s = c.in;
    char *p = find_percent(s.data());
    // Unquoting shortens the text but not the std::string around it, so the comparison goes
    // through c_str and ends at the new terminator.
    EXPECT_EQ(c.after, std::string(s.c_str()));
    EXPECT_EQ(c.pos, p ? (int)(p - s.data()) : -1);
  }
}

TEST_F(NameseqTest, FindPercentCachedCopiesOnlyWhenQuoted)
{
  // Cached strings are shared and must not be edited. The function therefore takes the address of
  // the pointer and redirects it to another cached string when quoting has to be removed.
  const char *plain = strcache_add("x%y");
  const char *orig = plain;
  const char *p = find_percent_cached(&plain);
  EXPECT_EQ(orig, plain);
  EXPECT_EQ(orig + 1, p);

  const char *quoted = strcache_add("a\\%b%c");
  p = find_percent_cached(&quoted);
  EXPECT_STREQ("a%b%c", quoted);
  EXPECT_TRUE(strcache_iscached(quoted));
  EXPECT_EQ(quoted + 3, p);

  // Even when no unquoted percent sign is found, the pointer moves to the unquoted text.
  const char *literal = strcache_add("a\\%b");
  p = find_percent_cached(&literal);
  EXPECT_STREQ("a%b", literal);
  EXPECT_EQ(nullptr, p);
}

TEST_F(NameseqTest, FindMapUnquoteSkipsReferences)
{
  // With stop_dollar in the map a whole reference is stepped over, so the semicolon inside the
  // parentheses does not count. The quoted one loses its backslash, which puts the real stop at
  // index 9.
  std::string s = "$(a;b)x\\;y;z";
  char *p = find_map_unquote(s.data(), stop_semi | stop_dollar);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ("$(a;b)x;y;z", std::string(s.c_str()));
  EXPECT_EQ(9, p - s.data());
}

TEST_F(NameseqTest, FindMapUnquoteStopsAtEveryCharacterOfTheClasses)
{
  struct case_ {
    const char *in;
    int map;
    int pos;
  };
  // A miss is -1, also for stop_nul, since reaching the end gives a null pointer. In "x$(a b)c d"
  // the blank inside the reference is skipped and the one at 8 is found, and "x$y;z" steps over
  // the one-letter reference to stop at 3. Bytes above 0x7f belong to no class and are passed
  // over.
  static const case_ cases[] = {
      {"abc def", stop_blank, 3},
      {"abc\tdef", stop_blank, 3},
      {"ab\ncd e", stop_space, 2},
      {"ab\vcd e", stop_space, 2},
      {"ab\rcd e", stop_space, 2},
      {"ab\ncd e", stop_blank, 5},
      {"a\xe9\xff b", stop_blank, 3},
      {"a.b:c d", stop_colon | stop_blank, 3},
      {"abc", stop_colon, -1},
      {"a|b c", stop_pipe | stop_blank, 1},
      {"x$y;z", stop_semi | stop_dollar, 3},
      {"x$(a b)c d", stop_blank | stop_dollar, 8},
      {"a#b=c", stop_comment, 1},
      {"a#b=c", stop_equals, 3},
      {"a b", stop_nul, -1},
      {"", stop_blank, -1},
  };
  // Twice over, so that the second round uses what the first one set up.
  for (int round = 0; round < 2; ++round)
    for (auto &c : cases) {
      SCOPED_TRACE(c.in);
      std::string s = c.in;
      char *p = find_map_unquote(s.data(), c.map);
      EXPECT_EQ(c.pos, p ? (int)(p - s.data()) : -1);
    }
}

TEST_F(NameseqTest, RecordsAreZeroFilledDistinctAndReused)
{
  for (size_t size : {16, 48, 72, 144, 300}) {
    SCOPED_TRACE(size);
    unsigned char *a = (unsigned char *)alloc_seq_record(size);
    EXPECT_EQ(std::vector<unsigned char>(size, 0),
              std::vector<unsigned char>(a, a + size));
    // The record is dirtied before it is given back, so a reused one passes the next check only if
    // it is cleared again.
    memset(a, 0xab, size);
    free_seq_record(a);
    unsigned char *b = (unsigned char *)alloc_seq_record(size);
    EXPECT_EQ(std::vector<unsigned char>(size, 0),
              std::vector<unsigned char>(b, b + size));
    free_seq_record(b);
  }
  free_seq_record(nullptr);

  // Enough records to fill several blocks: none overlaps another.
  std::vector<unsigned char *> recs;
  // All records are filled before any is checked, so an overlap would show as a damaged pattern.
  // Neighbours get different bytes, and the two sizes are mixed to have both in use at once.
  for (int i = 0; i < 5000; ++i) {
    size_t size = i % 3 == 0 ? 16 : 48;
    recs.push_back((unsigned char *)alloc_seq_record(size));
    memset(recs.back(), i & 0xff, size);
  }
  for (int i = 0; i < 5000; ++i) {
    size_t size = i % 3 == 0 ? 16 : 48;
    for (size_t k = 0; k < size; ++k)
      ASSERT_EQ(i & 0xff, recs[i][k]) << "record " << i;
  }
  for (unsigned char *r : recs)
    free_seq_record(r);
}

TEST_F(NameseqTest, ParseFileSeqNames)
{
  // Leading "./" and the slashes after it are dropped, so ".//b" gives "b". A bare "./" stays, as
  // nothing would be left of it.
  EXPECT_EQ((std::vector<std::string>{"a", "b", "./", "c/d"}),
            parse("./a  .//b ./ ./c/d", parsefs_noglob));
  EXPECT_EQ((std::vector<std::string>{"./a"}), parse("./a", parsefs_nostrip | parsefs_noglob));
  EXPECT_EQ((std::vector<std::string>{"a b", "c"}), parse("a\\ b c", parsefs_noglob));
  EXPECT_EQ((std::vector<std::string>{"a b c"}),
            parse("a b c", parsefs_noglob | parsefs_oneword));

  std::string rest;
  EXPECT_EQ((std::vector<std::string>{"x", "y"}),
            parse("x y | z", parsefs_noglob, stop_pipe, &rest));
  // The stop character is not consumed; the caller finds it at the pointer.
  EXPECT_EQ("| z", rest);
}

// Plain words are interned straight from the text, which is cut for the
// moment at each word's end: the text after the list must be intact, and
// plain words beside quoted, wild-card and archive words read alike.
TEST_F(NameseqTest, ParseFileSeqLeavesTheTextAsItWas)
{
  struct {
    const char *text;
    int flags;
    std::vector<std::string> want;
    const char *rest;
  } cases[] = {
      {"a\tb  c|d e", parsefs_noglob, {"a", "b", "c"}, "|d e"},
      {"x.o lib.a(m.o) y.o|z", 0, {"x.o", "lib.a(m.o)", "y.o"}, "|z"},
      {"p*q r [s]|", parsefs_noglob, {"p*q", "r", "[s]"}, "|"},
      {"./k .//l|m", 0, {"k", "l"}, "|m"},
      {"u $(v) w|", parsefs_noglob, {"u", "$(v)", "w"}, "|"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    std::string rest;
    EXPECT_EQ(c.want, parse(c.text, c.flags, stop_pipe, &rest));
    EXPECT_EQ(c.rest, rest);
    // The helper parses a private copy, so the list is read a second time here from a buffer that
    // can be compared afterwards.
    char *p = text.data();
    free_ns_chain(PARSE_FILE_SEQ(&p, struct nameseq, stop_pipe, nullptr, c.flags));
    EXPECT_EQ(std::string(c.text), text);
  }
}

TEST_F(NameseqTest, ParseFileSeqArchiveGroups)
{
  // A group is spread into one name per member, each with the archive repeated. With parsefs_noar
  // the parentheses mean nothing and the text splits at the blank.
  EXPECT_EQ((std::vector<std::string>{"lib.a(x.o)", "lib.a(y.o)"}),
            parse("lib.a(x.o y.o)", 0));
  EXPECT_EQ((std::vector<std::string>{"lib.a(x.o)", "lib.a(y.o)", "z"}),
            parse("lib.a( x.o y.o ) z", 0));
  EXPECT_EQ((std::vector<std::string>{"lib.a(x.o", "y.o)"}),
            parse("lib.a(x.o y.o)", parsefs_noar));
  EXPECT_EQ((std::vector<std::string>{"lib.a(m.o)"}), parse("lib.a(m.o)", 0));
  // An opening parenthesis that nothing closes is an ordinary name.
  EXPECT_EQ((std::vector<std::string>{"f(x", "y"}), parse("f(x y", 0));
}

TEST_F(NameseqTest, ParseFileSeqWaitMarks)
{
  std::string text = "a .WAIT b c";
  char *p = text.data();
  // The chain is made of struct dep because the mark is stored in wait_here. .WAIT gets no entry
  // of its own; it marks the name that follows, here b.
  struct dep *d = PARSE_FILE_SEQ(&p, struct dep, stop_nul, nullptr,
                                 parsefs_wait | parsefs_noglob);
  std::vector<std::string> got;
  for (struct dep *e = d; e; e = e->next)
    got.push_back(std::string(e->wait_here ? "!" : "") + e->name);
  EXPECT_EQ((std::vector<std::string>{"a", "!b", "c"}), got);
  free_dep_chain(d);
}

TEST_F(NameseqTest, ParseFileSeqGlobs)
{
  std::string d = zeb_test_make_temp_dir("nameseqtest");
  ASSERT_FALSE(d.empty());
  // The files are created out of order, so the sorted result below cannot come from the order of
  // creation.
  for (const char *n : {"b.c", "a.c", "z.h"})
    fclose(fopen((d + "/" + n).c_str(), "w"));

  EXPECT_EQ((std::vector<std::string>{d + "/a.c", d + "/b.c"}),
            parse((d + "/*.c").c_str(), 0));
  // A pattern without a match stays as a plain name, unless parsefs_exists asks for existing files
  // only.
  EXPECT_EQ((std::vector<std::string>{d + "/*.x"}), parse((d + "/*.x").c_str(), 0));
  EXPECT_EQ((std::vector<std::string>{}), parse((d + "/*.x").c_str(), parsefs_exists));
  EXPECT_EQ((std::vector<std::string>{d + "/z.h"}),
            parse((d + "/z.h " + d + "/nope.h").c_str(), parsefs_exists));
  // With noglob the pattern stays as written.
  EXPECT_EQ((std::vector<std::string>{d + "/*.c"}),
            parse((d + "/*.c").c_str(), parsefs_noglob));

  zeb_test_remove_tree(d);
}

TEST_F(NameseqTest, ParseFileSeqTildeAndPrefix)
{
  define_variable_global("HOME", 4, "/home/tester", o_file, 0, NILF);
  EXPECT_EQ((std::vector<std::string>{"/home/tester/x.mk", "/home/tester"}),
            parse("~/x.mk ~", 0));
  // parsefs_noglob turns off the tilde as well as the wild cards.
  EXPECT_EQ((std::vector<std::string>{"~/x.mk"}), parse("~/x.mk", parsefs_noglob));

  std::string text = "a b";
  char *p = text.data();
  // The prefix is put in front of each name in the list, not just the first.
  struct nameseq *ns = PARSE_FILE_SEQ(&p, struct nameseq, stop_nul, "pre/", 0);
  EXPECT_EQ((std::vector<std::string>{"pre/a", "pre/b"}), names(ns));
  free_ns_chain(ns);
}

TEST_F(NameseqTest, TildeExpand)
{
  define_variable_global("HOME", 4, "/h", o_file, 0, NILF);
  char *t = tilde_expand("~/a/b");
  EXPECT_STREQ("/h/a/b", t);
  free(t);
  t = tilde_expand("~");
  EXPECT_STREQ("/h", t);
  free(t);
  // The home directory of root differs between systems, so only the leading slash and the tail are
  // checked.
  t = tilde_expand("~root/x");
  ASSERT_NE(nullptr, t);
  EXPECT_EQ('/', t[0]);
  EXPECT_NE(nullptr, strstr(t, "/x"));
  free(t);
  // An unknown user gives null, and there is nothing to free.
  EXPECT_EQ(nullptr, tilde_expand("~no_such_user_zeb/x"));
}

} // namespace
