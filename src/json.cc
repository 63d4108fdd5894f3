// JSON writer and reader.  The reader accepts standard JSON only and gives
// up on anything else; its nesting is bounded so that hostile input cannot
// exhaust the stack.
#include "json.h"

#include <cstring>

void json_append_string(std::string &out, const char *s, size_t len)
{
  static const char hex[] = "0123456789abcdef";
  out += '"';
  size_t run = 0; // start of the characters that need no escape
  for (size_t i = 0; i < len; ++i) {
    // Where char is signed, bytes from 0x80 up would be negative without the cast and be taken for
    // control bytes.
    unsigned char c = (unsigned char)s[i];
    if (c >= 0x20 && c != '"' && c != '\\')
      continue;
    out.append(s + run, i - run);
    run = i + 1;
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\r':
      out += "\\r";
      break;
    default:
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  out.append(s + run, len - run);
  out += '"';
}

void json_append_string(std::string &out, const char *s)
{
  json_append_string(out, s, strlen(s));
}

void json_append_int(std::string &out, long long n)
{
  // Digits come out lowest first, so the buffer is filled backwards from its end. The longest
  // result is 19 digits and a sign, which fits.
  char buf[24];
  char *p = buf + sizeof buf;
  // Negating as unsigned keeps the most negative value from overflowing.
  unsigned long long u = n < 0 ? 0 - (unsigned long long)n : (unsigned long long)n;
  do
    *--p = (char)('0' + u % 10);
  while ((u /= 10) != 0);
  if (n < 0)
    *--p = '-';
  out.append(p, (size_t)(buf + sizeof buf - p));
}

void json_append_value(std::string &out, const json_value &v)
{
  switch (v.kind) {
  case json_value::null:
    out += "null";
    break;
  case json_value::boolean:
    out += v.truth ? "true" : "false";
    break;
  case json_value::number:
    // The number goes out as it was read, so a long or very precise one is not rounded on the way.
    out += v.text;
    break;
  case json_value::string:
    json_append_string(out, v.text.data(), v.text.size());
    break;
  case json_value::array:
    out += '[';
    for (size_t i = 0; i < v.items.size(); ++i) {
      if (i > 0)
        out += ',';
      json_append_value(out, v.items[i]);
    }
    out += ']';
    break;
  case json_value::object:
    out += '{';
    // Each item needs its name at the same index in keys.
    for (size_t i = 0; i < v.items.size(); ++i) {
      if (i > 0)
        out += ',';
      json_append_string(out, v.keys[i].data(), v.keys[i].size());
      out += ':';
      json_append_value(out, v.items[i]);
    }
    out += '}';
    break;
  }
}

// ---------------------------------------------------------------------------
// Reading.  With a null value or string to fill, the reader only checks.

namespace {

// The outermost value has depth 0. A value inside 64 nested containers is still read, one inside
// 65 is refused.
constexpr int max_depth = 64;

struct reader {
  const char *p;
  const char *end;

  void skip_blanks()
  {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r'))
      ++p;
  }
  bool take(char c)
  {
    if (p < end && *p == c) {
      ++p;
      return true;
    }
    return false;
  }
  bool take_word(const char *w)
  {
    size_t n = strlen(w);
    // The length test comes first so that memcmp stays inside the text. Nothing is consumed on a
    // mismatch.
    if ((size_t)(end - p) < n || memcmp(p, w, n) != 0)
      return false;
    p += n;
    return true;
  }
};

int hex_digit(char c)
{
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Needs exactly four digits, in either case. *u is meaningful only on success.
bool read_hex4(reader &r, unsigned *u)
{
  if (r.end - r.p < 4)
    return false;
  *u = 0;
  for (int i = 0; i < 4; ++i) {
    int d = hex_digit(*r.p++);
    if (d < 0)
      return false;
    *u = *u * 16 + (unsigned)d;
  }
  return true;
}

// Each continuation byte carries six bits, the first byte the rest: 0x20ac becomes e2 82 ac.
void append_utf8(std::string &out, unsigned u)
{
  if (u < 0x80) {
    out += (char)u;
  } else if (u < 0x800) {
    out += (char)(0xc0 | (u >> 6));
    out += (char)(0x80 | (u & 0x3f));
  } else if (u < 0x10000) {
    out += (char)(0xe0 | (u >> 12));
    out += (char)(0x80 | ((u >> 6) & 0x3f));
    out += (char)(0x80 | (u & 0x3f));
  } else {
    out += (char)(0xf0 | (u >> 18));
    out += (char)(0x80 | ((u >> 12) & 0x3f));
    out += (char)(0x80 | ((u >> 6) & 0x3f));
    out += (char)(0x80 | (u & 0x3f));
  }
}

// The backslash is already consumed.
bool read_escape(reader &r, std::string *out)
{
  if (r.p >= r.end)
    return false;
  char c = *r.p++;
  static const char from[] = "\"\\/bfnrt";
  static const char to[] = "\"\\/\b\f\n\r\t";
  // strchr also finds the terminator of the table, so a NUL after the backslash has to be ruled
  // out first.
  if (const char *e = c != '\0' ? strchr(from, c) : nullptr) {
    if (out != nullptr)
      *out += to[e - from];
    return true;
  }
  unsigned u;
  if (c != 'u' || !read_hex4(r, &u))
    return false;
  if (u >= 0xd800 && u < 0xdc00) {
    unsigned low;
    if (!r.take_word("\\u") || !read_hex4(r, &low) || low < 0xdc00 || low >= 0xe000)
      return false;
    u = 0x10000 + ((u - 0xd800) << 10) + (low - 0xdc00);
  } else if (u >= 0xdc00 && u < 0xe000) {
    // A low surrogate with no high one before it is no character.
    return false;
  }
  if (out != nullptr)
    append_utf8(*out, u);
  return true;
}

bool read_string(reader &r, std::string *out)
{
  if (!r.take('"'))
    return false;
  while (r.p < r.end) {
    char c = *r.p++;
    if (c == '"')
      return true;
    if ((unsigned char)c < 0x20)
      return false;
    if (c != '\\') {
      if (out != nullptr)
        *out += c;
    } else if (!read_escape(r, out)) {
      return false;
    }
  }
  return false;
}

bool read_digits(reader &r)
{
  const char *start = r.p;
  while (r.p < r.end && *r.p >= '0' && *r.p <= '9')
    ++r.p;
  return r.p > start;
}

// Checks the form without converting, so magnitude is not limited. In "01" it stops after the
// zero, and the caller then fails on the leftover digit.
bool read_number(reader &r, std::string *out)
{
  const char *start = r.p;
  r.take('-');
  if (r.take('0')) {
    // A leading zero stands alone.
  } else if (!read_digits(r)) {
    return false;
  }
  if (r.take('.') && !read_digits(r))
    return false;
  if (r.take('e') || r.take('E')) {
    if (!r.take('+'))
      r.take('-');
    if (!read_digits(r))
      return false;
  }
  if (out != nullptr)
    out->assign(start, r.p - start);
  return true;
}

bool read_value(reader &r, json_value *v, int depth);

// The opening bracket is already consumed.
bool read_container(reader &r, json_value *v, int depth, bool object)
{
  if (v != nullptr)
    v->kind = object ? json_value::object : json_value::array;
  char close = object ? '}' : ']';
  r.skip_blanks();
  // An empty container is accepted only here. After a comma another element must follow, so "[1,]"
  // fails.
  if (r.take(close))
    return true;
  for (;;) {
    r.skip_blanks();
    if (object) {
      // The name is added before its value, which keeps keys and items parallel. Repeated names
      // are all kept.
      if (v != nullptr)
        v->keys.emplace_back();
      if (!read_string(r, v != nullptr ? &v->keys.back() : nullptr))
        return false;
      r.skip_blanks();
      if (!r.take(':'))
        return false;
    }
    if (v != nullptr)
      v->items.emplace_back();
    if (!read_value(r, v != nullptr ? &v->items.back() : nullptr, depth + 1))
      return false;
    r.skip_blanks();
    if (r.take(close))
      return true;
    if (!r.take(','))
      return false;
  }
}

bool read_value(reader &r, json_value *v, int depth)
{
  if (depth > max_depth)
    return false;
  r.skip_blanks();
  if (r.p >= r.end)
    return false;
  char c = *r.p;
  if (c == '{' || c == '[') {
    ++r.p;
    return read_container(r, v, depth, c == '{');
  }
  if (c == '"') {
    if (v != nullptr)
      v->kind = json_value::string;
    return read_string(r, v != nullptr ? &v->text : nullptr);
  }
  if (c == 't' || c == 'f') {
    if (v != nullptr) {
      v->kind = json_value::boolean;
      v->truth = c == 't';
    }
    return r.take_word(c == 't' ? "true" : "false");
  }
  if (c == 'n') {
    if (v != nullptr)
      v->kind = json_value::null;
    return r.take_word("null");
  }
  // Whatever starts no other kind is tried as a number, and garbage fails there.
  if (v != nullptr)
    v->kind = json_value::number;
  return read_number(r, v != nullptr ? &v->text : nullptr);
}

} // namespace

bool json_parse(const char *text, size_t len, json_value *out)
{
  reader r{text, text + len};
  // The readers append to strings and vectors, so leftovers from earlier use must go first.
  if (out != nullptr)
    *out = json_value();
  if (!read_value(r, out, 0))
    return false;
  r.skip_blanks();
  return r.p == r.end;
}

// Names are searched in order, so the first of several equal ones wins. The result points into v
// and lasts only while v's items stay in place.
const json_value *json_member(const json_value &v, const char *key)
{
  if (v.kind != json_value::object)
    return nullptr;
  for (size_t i = 0; i < v.keys.size(); ++i)
    if (v.keys[i] == key)
      return &v.items[i];
  return nullptr;
}

// A missing member and one that is not a string both give null.
const std::string *json_string_member(const json_value &v, const char *key)
{
  const json_value *m = json_member(v, key);
  return m != nullptr && m->kind == json_value::string ? &m->text : nullptr;
}
