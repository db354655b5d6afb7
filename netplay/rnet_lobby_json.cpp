// The lobby's JSON: a flat search for the quoted key anywhere in the text
// (the first occurrence wins, nested objects included), and one escaper for
// every text value written.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "netplay/rnet_lobby.h"

namespace {

// The text after the ":" that follows the first "key", or null.
const char *value_of(const char *text, const char *key) {
  if (!text || !key) return nullptr;
  char quoted[80];
  int n = snprintf(quoted, sizeof(quoted), "\"%s\"", key);
  if (n < 0 || (size_t)n >= sizeof(quoted)) return nullptr;
  const char *at = strstr(text, quoted);
  if (!at) return nullptr;
  const char *colon = strchr(at + n, ':');
  return colon ? colon + 1 : nullptr;
}

const char *skip_blanks(const char *p) {
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
  return p;
}

}  // namespace

int rnet_lobby_json_get_int(const char *text, const char *key, int def) {
  const char *v = value_of(text, key);
  if (!v) return def;
  return (int)strtol(v, nullptr, 10);
}

int rnet_lobby_json_get_bool(const char *text, const char *key, int def) {
  const char *v = value_of(text, key);
  if (!v) return def;
  v = skip_blanks(v);
  if (strncmp(v, "true", 4) == 0) return 1;
  if (strncmp(v, "false", 5) == 0) return 0;
  return def;
}

char *rnet_lobby_json_get_str(const char *text, const char *key, char *out, size_t size) {
  if (!out || size == 0) return nullptr;
  out[0] = '\0';
  const char *v = value_of(text, key);
  if (!v) return nullptr;
  v = skip_blanks(v);
  if (*v != '"') return nullptr;
  ++v;
  size_t o = 0;
  while (*v && *v != '"' && o + 1 < size) {
    char c = *v++;
    if (c == '\\' && *v) {
      char e = *v++;
      c = e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
    }
    out[o++] = c;
  }
  out[o] = '\0';
  return out;
}

int rnet_lobby_json_extract_object(const char *text, const char *key, char *out, size_t size) {
  if (!out || size == 0) return 0;
  const char *v = value_of(text, key);
  if (!v) return 0;
  v = skip_blanks(v);
  if (*v != '{') return 0;
  int depth = 0;
  size_t o = 0;
  for (; *v; ++v) {
    if (o + 1 >= size) return 0;
    out[o++] = *v;
    if (*v == '{') ++depth;
    if (*v == '}' && --depth == 0) {
      out[o] = '\0';
      return o > 0;
    }
  }
  return 0;
}

size_t rnet_lobby_json_escape(const char *src, char *out, size_t size) {
  if (!src || !out || size == 0) return 0;
  out[0] = '\0';
  if (size < 3) return 0;
  size_t o = 0;
  for (const unsigned char *p = (const unsigned char *)src; *p && o + 2 < size; ++p) {
    char pair = 0;
    switch (*p) {
      case '\t': pair = 't'; break;
      case '\n': pair = 'n'; break;
      case '\r': pair = 'r'; break;
      case '"': pair = '"'; break;
      case '\\': pair = '\\'; break;
      default: break;
    }
    if (pair) {
      if (o + 3 >= size) break;
      out[o++] = '\\';
      out[o++] = pair;
    } else if (*p >= 0x20) {
      out[o++] = (char)*p;
    }
  }
  out[o] = '\0';
  return o;
}

const char *rnet_lobby_json_array_start(const char *text, const char *key) {
  const char *v = value_of(text, key);
  if (!v) return nullptr;
  v = skip_blanks(v);
  return *v == '[' ? v + 1 : nullptr;
}

const char *rnet_lobby_json_array_next_object(const char *at, char *out, size_t size) {
  if (!at || !out || size == 0) return nullptr;
  while (*at == ' ' || *at == ',' || *at == '\n' || *at == '\r' || *at == '\t') ++at;
  if (*at != '{') return nullptr;
  const char *start = at;
  int depth = 0;
  bool in_string = false;
  for (; *at; ++at) {
    if (in_string) {
      if (*at == '\\' && at[1]) {
        ++at;
      } else if (*at == '"') {
        in_string = false;
      }
    } else if (*at == '"') {
      in_string = true;
    } else if (*at == '{') {
      ++depth;
    } else if (*at == '}' && --depth == 0) {
      break;
    }
  }
  if (!*at) return nullptr;
  ++at;
  size_t len = (size_t)(at - start);
  if (len >= size) len = size - 1;
  memcpy(out, start, len);
  out[len] = '\0';
  return at;
}
