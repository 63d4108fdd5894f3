// The JSON writer and reader used by the build logs.
#include "json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks the writer calls json_append_string, json_append_int and json_append_value, and the
// reader json_parse with its lookups json_member and json_string_member. The tables of accepted
// and refused texts are parsed both with a value to fill and with nullptr, so a mere check must
// reach the same verdict as a full read.
TEST(JsonTest, StringsAreEscaped)
{
  struct case_ {
    const char *in, *want;
  };
  static const case_ cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nnl", "\"tab\\there\\nnl\""},
      {"\x01\x1f", "\"\\u0001\\u001f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const case_ &c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    json_append_string(out, c.in);
    EXPECT_EQ(c.want, out);
  }
}

// What is read and written back again comes out in compact form.
TEST(JsonTest, RoundTrip)
{
  struct case_ {
    const char *in, *want;
  };
  static const case_ cases[] = {
      {"[]", "[]"},
      {" { } ", "{}"},
      {"[1, -2.5e+3, 0, true, false, null]", "[1,-2.5e+3,0,true,false,null]"},
      {"{\"a\": [\"x\\u00e9\\n\", {\"b\": \"\\ud83d\\ude00\"}]}",
       "{\"a\":[\"x\xc3\xa9\\n\",{\"b\":\"\xf0\x9f\x98\x80\"}]}"},
      {"\"\\/\\b\\f\\r\"", "\"/\\u0008\\u000c\\r\""},
  };
  for (const case_ &c : cases) {
    SCOPED_TRACE(c.in);
    json_value v;
    EXPECT_TRUE(json_parse(c.in, strlen(c.in), nullptr));
    ASSERT_TRUE(json_parse(c.in, strlen(c.in), &v));
    std::string out;
    json_append_value(out, v);
    EXPECT_EQ(c.want, out);
  }
}

TEST(JsonTest, GarbageIsRefused)
{
  static const char *const cases[] = {
      "", "[", "[1,]", "{\"a\"}", "{\"a\":1,}", "[1 2]", "01", "1.", "-", "1e",
      "\"open", "\"bad \\x escape\"", "\"\\ud800\"", "\"\\udc00\"", "tru", "nul",
      "[] []", "{1: 2}", "\"ctl \x01\"", "[\"a\"\n", "garbage",
  };
  for (const char *c : cases) {
    SCOPED_TRACE(c);
    json_value v;
    EXPECT_FALSE(json_parse(c, strlen(c), &v));
    EXPECT_FALSE(json_parse(c, strlen(c), nullptr));
  }
}

TEST(JsonTest, Integers)
{
  std::string out;
  // The smallest value is built as minus the largest, less one, because its positive counterpart
  // does not fit a long long.
  for (long long n : {0LL, 7LL, -12LL, 1234567890123LL, (long long)(~0ULL >> 1), -(long long)(~0ULL >> 1) - 1})
    json_append_int(out, n), out += ' ';
  EXPECT_EQ("0 7 -12 1234567890123 9223372036854775807 -9223372036854775808 ", out);
}

TEST(JsonTest, DeepNestingIsRefusedNotFollowed)
{
  // Sixty levels must still be read, so a depth limit has to lie above that.
  std::string deep(100000, '[');
  json_value v;
  EXPECT_FALSE(json_parse(deep.data(), deep.size(), &v));
  EXPECT_FALSE(json_parse(deep.data(), deep.size(), nullptr));
  std::string ok = std::string(60, '[') + std::string(60, ']');
  EXPECT_TRUE(json_parse(ok.data(), ok.size(), &v));
}

TEST(JsonTest, Members)
{
  const char *text = "{\"directory\": \"/d\", \"n\": 3}";
  json_value v;
  ASSERT_TRUE(json_parse(text, strlen(text), &v));
  ASSERT_NE(nullptr, json_string_member(v, "directory"));
  EXPECT_EQ("/d", *json_string_member(v, "directory"));
  EXPECT_EQ(nullptr, json_string_member(v, "n"));
  EXPECT_NE(nullptr, json_member(v, "n"));
  EXPECT_EQ(nullptr, json_member(v, "missing"));
  // The text holds no nested object, so items[1] is not one either, and a lookup in it must give
  // nullptr.
  EXPECT_EQ(nullptr, json_member(v.items[1], "x"));
}

} // namespace
