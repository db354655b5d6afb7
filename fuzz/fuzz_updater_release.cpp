// The updater's readers of the release service's bytes: the latest-release
// answer, the SHA256SUMS list, the version order, curl's report line with
// the redirect target a server names, and the redirect rule. The input is
// split at its NULs: the answer, the checksum list, then a report line.
//   - every text of the release record is terminated within its buffer; a
//     release is reported only with a tag, an AppImage and a checksum list;
//   - the AppImage's name is the last segment of its address, one plain
//     path component ending "-linux-x86_64.AppImage"; its size is not negative;
//   - a listed digest is 64 characters;
//   - the version order is never "newer" for equal texts and never both ways;
//   - the tag, and any text made printable, holds only printable ASCII;
//   - a report's status has three digits and its target is terminated within
//     its buffer; a redirect is allowed only to https from https, and only
//     to the same loopback host and port from plain http to this machine.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

#include "updater/tqe_updater.h"

static bool Plain(const char *name) {
  if (!name[0] || !strcmp(name, ".") || !strcmp(name, "..")) return false;
  for (const char *p = name; *p; p++)
    if (!isalnum((unsigned char)*p) && !strchr("._-", *p)) return false;
  return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string input(reinterpret_cast<const char *>(data), size);
  const size_t nul = input.find('\0');
  const std::string json = input.substr(0, nul);
  std::string sums = nul == std::string::npos ? std::string() : input.substr(nul + 1);
  const size_t nul2 = sums.find('\0');
  std::string line = nul2 == std::string::npos ? std::string() : sums.substr(nul2 + 1);
  sums = sums.substr(0, nul2);
  line = line.substr(0, line.find('\0'));

  TqeRelease r;
  const int found = TqeParseRelease(json.c_str(), &r);
  if (strnlen(r.tag, sizeof(r.tag)) == sizeof(r.tag) || strnlen(r.appimage_url, sizeof(r.appimage_url)) == sizeof(r.appimage_url) ||
      strnlen(r.appimage_name, sizeof(r.appimage_name)) == sizeof(r.appimage_name) ||
      strnlen(r.sums_url, sizeof(r.sums_url)) == sizeof(r.sums_url) || r.size < 0)
    __builtin_trap();
  if (found != (r.tag[0] && r.appimage_url[0] && r.sums_url[0])) __builtin_trap();
  for (const char *p = r.tag; *p; p++)
    if (*p < 0x20 || *p > 0x7e) __builtin_trap();
  if (r.appimage_url[0]) {
    const char *slash = strrchr(r.appimage_url, '/');
    const char *last = slash ? slash + 1 : r.appimage_url;
    const size_t n = strlen(r.appimage_name);
    if (strcmp(last, r.appimage_name) != 0 || !Plain(r.appimage_name) || n < 23 ||
        strcmp(r.appimage_name + n - 22, "-linux-x86_64.AppImage") != 0)
      __builtin_trap();
  }

  char digest[65];
  memset(digest, 'x', sizeof(digest));
  if (TqeExpectedDigest(sums.c_str(), r.appimage_name[0] ? r.appimage_name : "T-linux-x86_64.AppImage", digest) &&
      strlen(digest) != 64)
    __builtin_trap();

  int code = -1;
  char target[48];
  memset(target, 'x', sizeof(target));
  if (TqeCurlReport(line.c_str(), "tqe-00", &code, target, sizeof(target)) &&
      (code < 0 || code > 999 || strnlen(target, sizeof(target)) == sizeof(target) || strlen(target) > line.size()))
    __builtin_trap();
  const std::string to = line;
  if (TqeRedirectAllowed("https://api.example/x", to.c_str()) && strncmp(to.c_str(), "https://", 8) != 0)
    __builtin_trap();
  if (TqeRedirectAllowed("http://127.0.0.1:8080/x", to.c_str()) &&
      (strncmp(to.c_str(), "http://127.0.0.1:8080", 21) != 0 || !strchr("/?#", to[21]) || !TqeLoopbackHttp(to.c_str())))
    __builtin_trap();
  if (TqeRedirectAllowed(json.c_str(), to.c_str()) && !TqeLoopbackHttp(json.c_str()) &&
      strncmp(json.c_str(), "https://", 8) != 0)
    __builtin_trap();
  std::string shown = line;
  TqePrintable(shown.data());
  for (char c : shown)
    if (c < 0x20 || c > 0x7e) __builtin_trap();
  if (shown.size() != line.size()) __builtin_trap();

  if (TqeVersionNewer(r.tag, r.tag) || TqeVersionNewer(json.c_str(), json.c_str())) __builtin_trap();
  if (TqeVersionNewer(r.tag, sums.c_str()) && TqeVersionNewer(sums.c_str(), r.tag)) __builtin_trap();
  return 0;
}
