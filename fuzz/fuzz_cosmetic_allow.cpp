// The cosmetic allowlist from outside (the rules of a lobby queue): the
// input is the text, asked whether it approves package pkg at version 1.0
// (whose digest is known) and another package whose digest cannot be made.
//   - every entry is trimmed, its name holds no ';' or '#' and its digest
//     no ';', and the entries written back read the same entries;
//   - the answer is the one of the rule read straight from the text: the
//     first entry named "<id>@<version>" whose digest part is empty or
//     equals the package digest ignoring case approves; an entry naming a
//     digest that cannot be made refuses outright.
#include <cctype>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_common.h"
#include "mods/mod_runtime_internal.h"

namespace {

using namespace Quillfen::internal;

const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The rule, walked over the raw text one ';' piece at a time.
bool Approves(const std::string &text, const std::string &key, const std::string *digest) {
  if (text.empty()) return false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    size_t a = start, b = end;
    start = end + 1;
    while (a < b && Space(text[a])) a++;
    while (b > a && Space(text[b - 1])) b--;
    if (a == b) continue;
    size_t hash = text.find('#', a);
    size_t name_end = hash < b ? hash : b;
    size_t n = name_end;
    while (n > a && Space(text[n - 1])) n--;
    if (text.compare(a, n - a, key) != 0 || n - a != key.size()) continue;
    if (hash >= b) return true;
    size_t d = hash + 1, e = b;
    while (d < e && Space(text[d])) d++;
    if (d == e) return true;
    if (!digest) return false;
    if (e - d != digest->size()) continue;
    bool same = true;
    for (size_t i = 0; i < digest->size(); i++) same = same && tolower((unsigned char)text[d + i]) == (*digest)[i];
    if (same) return true;
  }
  return false;
}

Package Named(const std::string &id) {
  Package p;
  p.id = id;
  p.version = "1.0";
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::EnterTempDir("fuzz_cosmetic_allow");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  std::vector<CosmeticEntry> entries = parse_cosmetic_allow(text);
  std::string written;
  for (const CosmeticEntry &e : entries) {
    for (const std::string *part : {&e.name, &e.digest})
      FUZZ_CHECK(part->empty() || (!Space(part->front()) && !Space(part->back())), "'%s' is not trimmed",
                 part->c_str());
    FUZZ_CHECK(e.name.find_first_of(";#") == std::string::npos, "name '%s'", e.name.c_str());
    FUZZ_CHECK(e.digest.find(';') == std::string::npos, "digest '%s'", e.digest.c_str());
    written += e.name + "#" + e.digest + ";";
  }
  FUZZ_CHECK(parse_cosmetic_allow(written) == entries, "the entries written back read differently: %s",
             written.c_str());

  Runtime &rt = state();
  rt = Runtime{};
  rt.cosmetic_allow = text;
  rt.digest_cache[{"pkg", "1.0"}] = kDigest;
  rt.digest_cache[{"gone", "1.0"}] = "";  // a packing that failed
  FUZZ_CHECK(cosmetic_allowed(Named("pkg")) == Approves(text, "pkg@1.0", &kDigest), "pkg@1.0 against '%s'",
             text.c_str());
  FUZZ_CHECK(cosmetic_allowed(Named("gone")) == Approves(text, "gone@1.0", nullptr), "gone@1.0 against '%s'",
             text.c_str());
  return 0;
}
