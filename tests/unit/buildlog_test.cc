// Build logs: paths, part files and their merging.
#include "buildlog.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

TEST(BuildlogTest, JoinPath)
{
  struct case_ {
    const char *dir, *name, *want;
  };
  static const case_ cases[] = {
      {"/a/b", "c", "/a/b/c"},         {"/a/b", "./c", "/a/b/c"},
      {"/a/b", "../c", "/a/c"},        {"/a/b", "../../../c", "/c"},
      {"/a/b", "/x//y/./z", "/x/y/z"}, {"/a/b", "c/..", "/a/b"},
      {"/", ".", "/"},                 {"/a/b/", "c/", "/a/b/c"},
  };
  for (const case_ &c : cases) {
    SCOPED_TRACE(std::string(c.dir) + " " + c.name);
    EXPECT_EQ(c.want, join_path(c.dir, c.name));
  }
}

struct BuildlogFileTest : ::testing::Test {
  std::string dir;
  struct build_log log {};

  void SetUp() override
  {
    zeb_test_reset();
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/buildlog_testXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl.data()));
    char *real = realpath(tmpl.c_str(), nullptr);
    dir = real;
    free(real);
  }
  void TearDown() override
  {
    free(log.name);
    free(log.path);
    free(log.parts);
    free(log.part);
    EXPECT_EQ(0, system(("rm -rf '" + dir + "'").c_str()));
  }
  static std::string slurp(const std::string &path)
  {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// Records of every part come back oldest first, a line cut short by a
// killed make is dropped, and the parts are gone afterwards.
TEST_F(BuildlogFileTest, PartsMergeInStampOrder)
{
  build_log_open(&log, "sub/../out.json", dir.c_str(), true, true);
  EXPECT_EQ(dir + "/out.json", log.path);
  EXPECT_EQ(dir + "/out.json.parts", log.parts);
  build_log_add(&log, 30, "{\"n\":3}");
  build_log_add(&log, 10, "{\"n\":1}");
  build_log_flush(&log);
  EXPECT_TRUE(log.pending.empty());
  {
    std::ofstream other(std::string(log.parts) + "/1");
    other << "20 {\"n\":2}\n10 {\"n\":0}\nnot a record\n40 {\"cut";
  }
  std::vector<log_record> got = build_log_collect(&log);
  std::vector<std::string> texts;
  for (const log_record &r : got)
    texts.push_back(std::to_string(r.stamp) + " " + r.text);
  // Equal stamps keep the order of their parts (sorted by name).
  std::vector<std::string> want = {"10 {\"n\":0}", "10 {\"n\":1}", "20 {\"n\":2}", "30 {\"n\":3}"};
  EXPECT_EQ(want, texts);
  struct stat st;
  EXPECT_NE(0, stat(log.parts, &st));

  ASSERT_TRUE(build_log_publish(&log, "[]\n"));
  EXPECT_EQ("[]\n", slurp(dir + "/out.json"));
}

// A fresh build discards parts an interrupted one left behind; a
// re-executed make keeps them.
TEST_F(BuildlogFileTest, FreshStartDiscardsOldParts)
{
  ASSERT_EQ(0, mkdir((dir + "/t.json.parts").c_str(), 0777));
  std::ofstream(dir + "/t.json.parts/99") << "5 {}\n";
  build_log_open(&log, "t.json", dir.c_str(), true, false);
  EXPECT_EQ(1u, build_log_collect(&log).size());

  ASSERT_EQ(0, mkdir((dir + "/t.json.parts").c_str(), 0777));
  std::ofstream(dir + "/t.json.parts/99") << "5 {}\n";
  free(log.name), free(log.path), free(log.parts), free(log.part);
  build_log_open(&log, "t.json", dir.c_str(), true, true);
  EXPECT_EQ(0u, build_log_collect(&log).size());
}

// A part that cannot be written is reported once and the make goes on.
TEST_F(BuildlogFileTest, UnwritablePartIsReportedOnce)
{
  build_log_open(&log, "t.json", dir.c_str(), false, false);
  // A file where the parts directory should be.
  std::ofstream(dir + "/t.json.parts") << "x";
  build_log_add(&log, 1, "{}");
  testing::internal::CaptureStderr();
  build_log_flush(&log);
  build_log_add(&log, 2, "{}");
  build_log_flush(&log);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ("make: " + dir + "/t.json.parts/" + std::to_string(getpid()) + ": Not a directory\n",
            err);
  EXPECT_TRUE(log.broken);
}

} // namespace
