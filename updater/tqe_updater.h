// The updater program: checks for a newer release of the game and replaces
// its AppImage. Stands alone: it includes nothing of the game but the leaf
// helpers (SHA-256, the tear-free writer).
#pragma once

#include <cstddef>
#include <cstdint>

// Options of one run.
struct TqeUpdaterOptions {
  int check;           // --check: print the versions, change nothing
  const char *dir;     // --dir: the install folder (null: found from the program)
  long wait_pid;       // --wait-pid: wait for this process first (0: none)
  const char *appimage;  // --appimage (null: TQE_APPIMAGE, else APPIMAGE)
  int launch;          // --launch: start the AppImage when done
  int force;           // --force
};

// Parses the command line (--yes and --from-temp are accepted and ignored);
// 1 on success, 0 for an unknown option or an option without its value.
int tqe_updater_parse_args(int argc, char **argv, TqeUpdaterOptions *out);
// The whole program; its exit status: 0 done, 1 failed, 2 bad usage, 3 an
// outside launcher installed the game, 10 a check found a newer release.
// Settings: TQE_RELEASE_API_URL (the release service, default
// https://api.github.com), TQE_RELEASE_OWNER (the repository's owner),
// TQE_DOWNLOAD_LIMITS (the time limits in seconds, "stall,list,appimage":
// no byte for that long once an answer began, and each whole download of
// the release answer or SHA256SUMS, and of the AppImage; default
// "30,120,7200"; for tests), TQE_APPIMAGE or APPIMAGE, TMPDIR.
// A download past a limit, or whose redirects loop or go on past five, is
// stopped and said so. The work folder (TMPDIR/tqe-update-*) is locked
// while the run lives and removed at its end; one that a killed run left is
// removed by the next run.
int tqe_updater_main(int argc, char **argv);

// ---- Release metadata and checksums

// The newest release as the release service describes it; texts are cut to
// their buffers and always terminated; the tag is printable (TqePrintable).
struct TqeRelease {
  char tag[64];              // "tag_name"
  char appimage_url[1024];   // the asset whose name ends "-linux-x86_64.AppImage"
  char appimage_name[1024];  // the last path segment of that address
  char sums_url[1024];       // the asset named "SHA256SUMS"
  int64_t size;              // the AppImage asset's "size" (0: not given)
};

// Reads the release answer (a flat text scan, no escapes). The record is
// zeroed first; 1 when a tag, an AppImage and a checksum list were all
// found. An asset name is taken only when it is made of letters, digits,
// '.', '_' and '-'.
int TqeParseRelease(const char *json, TqeRelease *out);
// Looks file_name up in a SHA256SUMS text; 1 with the 64 listed characters
// (as they stand) and a NUL in out, 0 when it is not listed.
int TqeExpectedDigest(const char *sums, const char *file_name, char out[65]);
// 1 when version text a (its first up to three dotted numbers) is newer
// than b; equal versions are not newer.
int TqeVersionNewer(const char *a, const char *b);

// 1 when url is plain http to this machine: its parsed host is localhost,
// [::1] or an IPv4 address in 127.0.0.0/8, with no user part and a port of
// digits only; such a URL may be fetched over http, every other over https.
int TqeLoopbackHttp(const char *url);
// 1 when a redirect from url `from` to url `to` may be followed: from https
// only to https; from plain http to this machine (TqeLoopbackHttp) only to
// plain http on the same host and port, written the same way. 0 otherwise.
int TqeRedirectAllowed(const char *from, const char *to);
// Reads the report line curl writes after a transfer: the marker, a space,
// the HTTP status, a space and the redirect target (possibly empty). 1 with
// the status in *code and the target in redirect (cut to size, terminated)
// when line is such a line for this marker; 0 otherwise.
int TqeCurlReport(const char *line, const char *marker, int *code, char *redirect, size_t size);

// Replaces, in place, every byte outside printable ASCII (0x20 to 0x7E)
// with '?': text from the release service never reaches the terminal or
// the log with control bytes in it.
void TqePrintable(char *text);

// ---- Progress texts

// "m:ss" below an hour, "h:mm:ss" from there, "--:--" for negative, NaN or
// more than 359,999 seconds.
void TqeFormatDuration(char *buf, size_t size, double seconds);
// One progress line: label, bar and percentage when total is known (>= 1),
// the amount in MB (bytes_mode) or as a count with unit, the speed, and the
// time left or taken.
void TqeFormatProgress(char *buf, size_t size, const char *label, int64_t done, int64_t total, int bytes_mode,
                       double elapsed, const char *unit);

// ---- Tree copy (an unpacked installation, keeping the player's files)

// 1 when the relative path ("/" separators; a folder with a trailing "/")
// belongs to the player and is never replaced by an update.
int TqePlayerOwned(const char *relative);
// Copies the tree at source over destination, relative being the path of
// source below the top ("" at the top); counts into the counters below.
void TqeCopyTree(const char *source, const char *destination, const char *relative);
// Entries left alone, copied and not copied by TqeCopyTree.
extern int g_kept, g_copied, g_failed;
