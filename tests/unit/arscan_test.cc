// Unit tests of archive members: recognising and splitting archive(member)
// names, scanning "ar" archives written byte by byte (short, table and
// 4.4BSD long names, padding, damaged headers), member dates, touching a
// member in place and member patterns.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ar.h"
#include "dep.h"
#include "filedef.h"
#include "makeint.h"
#include "test_support.h"

namespace
{

// One member header: every field space-padded to its width.
std::string header(const std::string &name, const std::string &date,
                   const std::string &uid, const std::string &gid,
                   const std::string &mode, const std::string &size,
                   const std::string &fmag = "`\n")
{
  // resize() cuts as well as pads, so a field fills exactly its width whatever is passed. The
  // widths 16, 12, 6, 6, 8 and 10 and the two-byte end mark add up to the 60 bytes that the
  // offsets in the tests count on.
  auto pad = [](std::string s, size_t w) {
    s.resize(w, ' ');
    return s;
  };
  return pad(name, 16) + pad(date, 12) + pad(uid, 6) + pad(gid, 6) +
         pad(mode, 8) + pad(size, 10) + fmag;
}

// A member with its data, padded to an even length.
std::string member(const std::string &name, const std::string &data,
                   const std::string &date = "1000")
{
  // The size field holds the length of the data alone. "odd" is recorded as 3 although it takes up
  // 4 bytes with its padding.
  std::string m = header(name, date, "0", "0", "100644",
                         std::to_string(data.size())) +
                  data;
  // The header is 60 bytes, so the sum is odd exactly when the data is. Because the result is
  // always even, members can be joined or appended by plain concatenation.
  if (m.size() % 2)
    m += '\n';
  return m;
}

// What one call of the scan callback was given. collect() fills it by position, so the fields must
// stay in the order of its braced list; swapping two of the long fields would still compile.
struct seen_member {
  std::string name;
  int truncated;
  long hdrpos, datapos, size;
  intmax_t date;
  int uid, gid;
  unsigned int mode;
};

// Scan callback that records a member and returns 0 so that the scan goes on. arg must point to a
// vector of seen_member; a null arg is only usable where the scan ends before it reports a member.
intmax_t collect(int, const char *mem, int truncated, long hdrpos,
                 long datapos, long size, intmax_t date, int uid, int gid,
                 unsigned int mode, const void *arg)
{
  auto *v = (std::vector<seen_member> *)arg;
  v->push_back({mem, truncated, hdrpos, datapos, size, date, uid, gid, mode});
  return 0;
}

// Gives each test its own temporary directory, so archives can be written, dated and made
// read-only without touching those of another test.
struct ArTest : ::testing::Test {
  std::string dir;

  void SetUp() override
  {
    zeb_test_reset();
    dir = zeb_test_make_temp_dir("arscan_test.");
    ASSERT_FALSE(dir.empty());
  }
  void TearDown() override
  {
    zeb_test_remove_tree(dir);
  }

  // Writes the content by its length, in binary mode, and returns the full path. An existing file
  // of that name is emptied first, which lets the table-driven tests reuse one name for case after
  // case.
  std::string write(const std::string &name, const std::string &content)
  {
    std::string path = dir + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    EXPECT_NE(nullptr, f);
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
    return path;
  }

  // Sets access and modification time to the same whole second. It returns void because ASSERT_EQ
  // leaves the function with a plain return.
  static void set_mtime(const std::string &path, time_t t)
  {
    struct timeval tv[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(0, utimes(path.c_str(), tv));
  }

  static std::string read(const std::string &path)
  {
    FILE *f = fopen(path.c_str(), "rb");
    std::string s;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
      s.append(buf, n);
    fclose(f);
    return s;
  }

  // An archive with a short name, a table name, a 4.4BSD name and an odd
  // data size in the middle.
  std::string sample_archive()
  {
    // The first entry takes 27 bytes with its slash and newline, so "/27" below names the second
    // one. The whole table is 48 bytes, an even size that needs no padding.
    std::string table = "a_very_long_member_name.o/\nanother_long_name.o/\n";
    // Headers start at 8 (table), 116 (x.o), 180 (/27), 250 (#1/9) and 322. In the 4.4BSD member
    // the 9 name bytes lead the data and count in its size: 9 + 3 = 12. The last name has 15
    // characters, which with its slash fills the 16-byte field.
    return std::string("!<arch>\n") + member("//", table) +
           member("x.o/", "odd", "1234") + member("/27", "long data", "777") +
           header("#1/9", "99", "5", "6", "644", "12") + "bsdname.o" + "abc" +
           member("abcdefghijklmno/", "cut", "4321");
  }
};

TEST_F(ArTest, RecognisesArchiveMemberNames)
{
  struct case_ {
    const char *name;
    int want;
  };
  // A name needs text before the first parenthesis, text inside and a closing parenthesis at the
  // very end. "a(b)(c)" meets this in spite of its inner pair.
  static const case_ cases[] = {
      {"lib.a(x.o)", 1}, {"dir/lib.a(sub/x.o)", 1}, {"(x.o)", 0},
      {"lib.a()", 0},    {"lib.a", 0},             {"lib.a(x.o", 0},
      {"lib.a(x.o)y", 0}, {"a(b)(c)", 1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, ar_name(c.name));
  }
  // EXPECT_EXIT runs the call in a child process, so the fatal exit with status 2 does not end the
  // test program. The message is a regular expression, hence the escaped stars, dots and
  // parentheses.
  EXPECT_EXIT(ar_name("lib.a((x.o))"), ::testing::ExitedWithCode(2),
              "make: \\*\\*\\* attempt to use unsupported feature: "
              "'lib\\.a\\(\\(x\\.o\\)\\)'\\.  Stop\\.");
}

TEST_F(ArTest, SplitsAtTheFirstParenthesis)
{
  char *ar, *mem;
  // Only the last closing parenthesis is dropped; the inner pair stays in the member name. Both
  // results are allocated strings that the caller must free.
  ar_parse_name("dir/lib.a(x(1).o)", &ar, &mem);
  EXPECT_STREQ("dir/lib.a", ar);
  EXPECT_STREQ("x(1).o", mem);
  free(ar);
  free(mem);
  EXPECT_EXIT(ar_parse_name("plain", &ar, &mem), ::testing::ExitedWithCode(2),
              "Internal: ar_parse_name: bad name 'plain'");
}

TEST_F(ArTest, ScanReportsEveryMemberWithItsFields)
{
  std::string path = write("lib.a", sample_archive());
  std::vector<seen_member> seen;
  EXPECT_EQ(0, ar_scan(path.c_str(), collect, &seen));
  ASSERT_EQ(5u, seen.size());

  // The name table is a member too; its name keeps one of its slashes.
  EXPECT_EQ("/", seen[0].name);
  EXPECT_EQ(8, seen[0].hdrpos);
  EXPECT_EQ(68, seen[0].datapos);

  EXPECT_EQ("x.o", seen[1].name);
  // The flag is 1 for a name held in the header field itself, even one as short as this, and 0 for
  // names from the table or in 4.4BSD form. It says that the name may have been cut, not that it
  // was.
  EXPECT_EQ(1, seen[1].truncated);
  EXPECT_EQ(8 + 60 + 48, seen[1].hdrpos);
  EXPECT_EQ(3, seen[1].size);
  EXPECT_EQ(1234, seen[1].date);
  // The mode field is read as octal: the digits 100644 give 0100644.
  EXPECT_EQ(0100644u, seen[1].mode);

  // After an odd size the next header starts one byte later.
  EXPECT_EQ("another_long_name.o", seen[2].name);
  EXPECT_EQ(0, seen[2].truncated);
  EXPECT_EQ(seen[1].hdrpos + 60 + 4, seen[2].hdrpos);
  EXPECT_EQ(777, seen[2].date);

  EXPECT_EQ("bsdname.o", seen[3].name);
  EXPECT_EQ(0, seen[3].truncated);
  // The size is reported as the header has it, so it still includes the 9 bytes of the name before
  // the 3 bytes of data.
  EXPECT_EQ(12, seen[3].size);
  EXPECT_EQ(5, seen[3].uid);
  EXPECT_EQ(6, seen[3].gid);
  EXPECT_EQ(0644u, seen[3].mode);

  EXPECT_EQ("abcdefghijklmno", seen[4].name);
  EXPECT_EQ(1, seen[4].truncated);
}

// The callback's non-zero result stops the scan and is returned.
intmax_t stop_at_x(int, const char *mem, int, long hdrpos, long, long,
                   intmax_t, int, int, unsigned int, const void *)
{
  // A match can't be taken for "go on", because the magic string fills the first 8 bytes and no
  // header position is 0.
  return strcmp(mem, "x.o") == 0 ? hdrpos : 0;
}

TEST_F(ArTest, ScanResultsForMissingDamagedAndEmptyArchives)
{
  std::string good = std::string("!<arch>\n") + member("a.o/", "1234");
  struct case_ {
    const char *what;
    std::string content;
    intmax_t want;
  };
  // 0 is a complete scan and -2 a malformed archive. Most damaged cases begin with a valid member,
  // so the fault must be found after the scan has already reported something. An archive with no
  // members is valid.
  const case_ cases[] = {
      {"empty archive", "!<arch>\n", 0},
      {"ends right after a member", good, 0},
      {"bad magic", "!<arch>X" + member("a.o/", "12"), -2},
      {"second header without its end mark",
       good + header("b.o/", "1", "0", "0", "644", "2", "x\n") + "12", -2},
      {"short header", good + "b.o/  12", -2},
      {"table offset beyond the table",
       std::string("!<arch>\n") + member("//", "n.o/\n") + member("/99", "d"),
       -2},
      {"4.4BSD name of length 0", good + header("#1/0", "1", "0", "0", "644", "0"), -2},
      {"4.4BSD name too long",
       good + header("#1/4096", "1", "0", "0", "644", "4096") + std::string(4096, 'n'), -2},
      {"4.4BSD name longer than the data",
       good + header("#1/20", "1", "0", "0", "644", "20") + "short", -2},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = write("t.a", c.content);
    std::vector<seen_member> seen;
    EXPECT_EQ(c.want, ar_scan(path.c_str(), collect, &seen));
  }
  // An archive that can't be opened gives -1, distinct from -2. The callback is never reached, so
  // the null argument does no harm.
  EXPECT_EQ(-1, ar_scan((dir + "/missing.a").c_str(), collect, nullptr));

  std::string path = write("s.a", sample_archive());
  // x.o is the second member, with its header at 116; that exact value must come back, not just
  // some non-zero result.
  EXPECT_EQ(8 + 60 + 48, ar_scan(path.c_str(), stop_at_x, nullptr));
}

TEST_F(ArTest, BadNumericFieldsAreFatal)
{
  struct case_ {
    const char *what;
    std::string hdr;
    const char *message;
  };
  // Each header has one field that is not a plain number in its base: decimal for date and gid,
  // octal for mode, where 8 is no digit. Such a field ends the program with status 2 instead of
  // giving -2.
  const case_ cases[] = {
      {"letter in the date", header("x.o/", "12a", "0", "0", "644", "0"),
       "Invalid date for archive .*/bad\\.a member x\\.o"},
      {"8 in the octal mode", header("x.o/", "1", "0", "0", "648", "0"),
       "Invalid mode for archive .*/bad\\.a member x\\.o"},
      {"sign in the gid", header("x.o/", "1", "0", "-1", "644", "0"),
       "Invalid gid for archive .*/bad\\.a member x\\.o"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = write("bad.a", "!<arch>\n" + c.hdr);
    EXPECT_EXIT(ar_scan(path.c_str(), collect, nullptr),
                ::testing::ExitedWithCode(2), c.message);
  }
}

TEST_F(ArTest, NameMatchingUsesTheLastComponentAndFifteenCharacters)
{
  struct case_ {
    const char *name, *mem;
    int truncated, want;
  };
  // With the flag set, a long name matches a member holding its first 15 characters; with the flag
  // clear, the same pair differs. The flag does not turn this into a prefix test: "x.o" and "x.oo"
  // differ either way.
  static const case_ cases[] = {
      {"x.o", "x.o", 1, 1},
      {"sub/dir/x.o", "x.o", 1, 1},
      {"abcdefghijklmnopqrs.o", "abcdefghijklmno", 1, 1},
      {"abcdefghijklmnopqrs.o", "abcdefghijklmno", 0, 0},
      {"x.o", "x.oo", 1, 0},
      {"a_very_long_member_name.o", "a_very_long_member_name.o", 0, 1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " vs " + c.mem);
    EXPECT_EQ(c.want, ar_name_equal(c.name, c.mem, c.truncated));
  }
}

TEST_F(ArTest, MemberDates)
{
  std::string path = write("lib.a", sample_archive() + member("zero.o/", "", "0"));
  struct case_ {
    const char *member;
    intmax_t want;
  };
  // The 28-character name finds the member cut to 15 characters, and "sub/x.o" finds x.o by its
  // last component. A member dated 0 gives -1, the same answer as one that is absent.
  static const case_ cases[] = {
      {"x.o", 1234},
      {"another_long_name.o", 777},
      {"bsdname.o", 99},
      {"abcdefghijklmnopqrstuvwxyz.o", 4321},
      {"sub/x.o", 1234},
      {"nothere.o", -1},
      {"zero.o", -1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.member);
    std::string name = path + "(" + c.member + ")";
    EXPECT_EQ(c.want, (intmax_t)ar_member_date(name.c_str()));
  }
  std::string missing = dir + "/none.a(x.o)";
  EXPECT_EQ(-1, (intmax_t)ar_member_date(missing.c_str()));
}

TEST_F(ArTest, TouchWritesTheArchiveTimeIntoTheMemberDate)
{
  std::string path = write("lib.a", sample_archive());
  // An old, fixed time shows that the date comes from the archive's modification time before the
  // touch and not from the clock.
  set_mtime(path, 1500000000);
  std::string before = read(path);

  EXPECT_EQ(0, ar_member_touch(path.c_str(), "another_long_name.o"));
  std::string after = read(path);
  ASSERT_EQ(before.size(), after.size());
  size_t hdr = 8 + 60 + 48 + 64; // the third member's header
  // The date follows the 16-byte name in the header and is 12 bytes wide, so ten digits are
  // followed by two spaces.
  EXPECT_EQ("1500000000  ", after.substr(hdr + 16, 12));
  // Nothing else changed.
  after.replace(hdr + 16, 12, before.substr(hdr + 16, 12));
  EXPECT_EQ(before, after);

  std::vector<seen_member> seen;
  EXPECT_EQ(0, ar_scan(path.c_str(), collect, &seen));
  EXPECT_EQ(1500000000, seen[2].date);

  // 1 means the archive is sound but lacks the member; -1 and -2 mean the same as for a scan.
  EXPECT_EQ(1, ar_member_touch(path.c_str(), "nothere.o"));
  EXPECT_EQ(-1, ar_member_touch((dir + "/none.a").c_str(), "x.o"));
  std::string bad = write("bad.a", "not an archive");
  EXPECT_EQ(-2, ar_member_touch(bad.c_str(), "x.o"));
}

TEST_F(ArTest, TouchReportsEachFailure)
{
  std::string lib = write("lib.a", sample_archive());
  // Eight bytes, as long as the magic string, so the file is refused for its content and not for
  // being too short.
  std::string bad = write("bad.a", "garbage!");
  struct case_ {
    std::string name;
    int want;
    std::string message;
  };
  // ar_touch() turns the results of a member touch into 0 or 1 and a message on stderr. The table
  // is not static because its names and messages contain this test's own directory.
  const case_ cases[] = {
      {lib + "(x.o)", 0, ""},
      {lib + "(nothere.o)", 1,
       "make: touch: Member 'nothere.o' does not exist in '" + lib + "'\n"},
      {dir + "/none.a(x.o)", 1,
       "make: touch: Archive '" + dir + "/none.a' does not exist\n"},
      {bad + "(x.o)", 1, "make: touch: '" + bad + "' is not a valid archive\n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(c.want, ar_touch(c.name.c_str()));
    EXPECT_EQ(c.message, ::testing::internal::GetCapturedStderr());
  }
}

// The super-user writes any file while it holds CAP_DAC_OVERRIDE; without it
// in the effective set, file modes bind it as they bind anyone.  The
// capability is put back when the guard goes.
struct without_dac_override {
  // A pid of 0 means the calling thread. Version 3 of the interface passes the capability sets as
  // two 32-bit words, hence the array.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved[_LINUX_CAPABILITY_U32S_3]{};
  bool lowered = false;

  without_dac_override()
  {
    if (syscall(SYS_capget, &header, saved) != 0)
      return;
    __user_cap_data_struct less[_LINUX_CAPABILITY_U32S_3];
    memcpy(less, saved, sizeof less);
    // CAP_TO_INDEX picks the word and CAP_TO_MASK the bit in it. Only the effective set is
    // changed; the capability stays in the permitted set, without which the destructor could not
    // raise it again.
    less[CAP_TO_INDEX(CAP_DAC_OVERRIDE)].effective &= ~CAP_TO_MASK(CAP_DAC_OVERRIDE);
    lowered = syscall(SYS_capset, &header, less) == 0;
  }
  ~without_dac_override()
  {
    // If reading or lowering the set failed, nothing was changed and there is nothing to put back.
    if (lowered)
      syscall(SYS_capset, &header, saved);
  }
};

TEST_F(ArTest, TouchOfAnUnwritableArchiveReportsTheSystemError)
{
  std::string lib = write("lib.a", sample_archive());
  chmod(lib.c_str(), 0444);
  without_dac_override guard;
  // Whoever runs the test, the archive must now be read-only to it.
  int probe = open(lib.c_str(), O_RDWR | O_CLOEXEC);
  if (probe >= 0)
    close(probe);
  // Stops here if the open succeeded, since the touch would then work and the message below could
  // not appear. The guard is still destroyed on this way out.
  ASSERT_LT(probe, 0) << "the archive is still writable";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(1, ar_touch((lib + "(x.o)").c_str()));
  EXPECT_EQ("make: touch: " + lib + ": Permission denied\n",
            ::testing::internal::GetCapturedStderr());
}

TEST_F(ArTest, MemberPatternsGiveSortedArchiveNames)
{
  // The members are deliberately out of order, so the sorted results can't come from archive
  // order. ".h.o" is missing from the "*.o" result because a wild card does not match a leading
  // period.
  std::string path = write("lib.a", std::string("!<arch>\n") +
                                        member("z.o/", "1") + member("b.o/", "2") +
                                        member("m.c/", "3") + member(".h.o/", "4") +
                                        member("a.o/", "5"));
  struct case_ {
    const char *pattern, *want;
  };
  static const case_ cases[] = {
      {"*.o", "(a.o) (b.o) (z.o)"},
      {"?.[co]", "(a.o) (b.o) (m.c) (z.o)"},
      {"*.x", nullptr},
      {"a.o", nullptr},   // no wild card: the caller keeps the name
      {"\\*.o", nullptr}, // a quoted star is no wild card
      {"[a.o", nullptr},  // nor an unclosed bracket
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.pattern);
    // The element size makes each node large enough for a struct dep, which is what allows the
    // cast further down.
    struct nameseq *ns = ar_glob(path.c_str(), c.pattern, sizeof(struct dep));
    if (c.want == nullptr) {
      EXPECT_EQ(nullptr, ns);
      continue;
    }
    std::string got;
    for (struct nameseq *n = ns; n != nullptr; n = n->next) {
      ASSERT_EQ(0, strncmp(n->name, path.c_str(), path.size()));
      EXPECT_TRUE(strcache_iscached(n->name));
      if (!got.empty())
        got += ' ';
      // Skips the archive path checked above, leaving just "(a.o)" to compare.
      got += n->name + path.size();
      EXPECT_EQ(nullptr, ((struct dep *)n)->file); // elements are zero-filled
    }
    EXPECT_EQ(c.want, got);
    free_ns_chain(ns);
  }
}

TEST_F(ArTest, ArchivesOfTheSystemToolAreRead)
{
  if (system("command -v ar >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no ar tool";
  std::string obj = write("a_member_with_a_long_name.o", "data\n");
  std::string small = write("s.o", "x");
  set_mtime(obj, 1400000000);
  // One second apart, so a date read from the wrong member shows up.
  set_mtime(small, 1400000001);
  // U asks for real file dates; an ar that writes zero dates by default would otherwise make both
  // lookups give -1. The 27-character name is too long for the header field, so the tool has to
  // store it in its own long-name form.
  std::string cmd = "cd '" + dir + "' && ar rcU lib.a a_member_with_a_long_name.o s.o 2>/dev/null";
  if (system(cmd.c_str()) != 0)
    GTEST_SKIP() << "ar cannot keep member dates here";
  std::string lib = dir + "/lib.a";
  EXPECT_EQ(1400000000, (intmax_t)ar_member_date((lib + "(a_member_with_a_long_name.o)").c_str()));
  EXPECT_EQ(1400000001, (intmax_t)ar_member_date((lib + "(s.o)").c_str()));
}

} // namespace
