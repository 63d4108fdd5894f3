// JSON text: appending values to a buffer, and a small reader for the
// build logs this program writes and later merges.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct json_value {
  enum kind_t : unsigned char { null, boolean, number, string, array, object };
  kind_t kind = null;
  bool truth = false;
  // A string's text, or a number's text exactly as it was written.
  std::string text;
  // Array elements, or an object's member values.
  std::vector<json_value> items;
  // An object's member names, parallel to items.
  std::vector<std::string> keys;
};

// Append s (len bytes) as a quoted JSON string.
void json_append_string(std::string &out, const char *s, size_t len);
void json_append_string(std::string &out, const char *s);
// Append n in decimal.
void json_append_int(std::string &out, long long n);
// Append v as compact JSON text (one line).
void json_append_value(std::string &out, const json_value &v);
// Read one JSON value filling the whole text (blanks around it allowed).
// False for anything else, garbage included; *out is then unspecified.
// With out null the text is only checked, which allocates nothing.
bool json_parse(const char *text, size_t len, json_value *out);
// The member of object v called key, or null (also when v is no object).
const json_value *json_member(const json_value &v, const char *key);
// The text of string member key of v, or null.
const std::string *json_string_member(const json_value &v, const char *key);
