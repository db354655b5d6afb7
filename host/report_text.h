// Report text built without the C library's locks, memory or locale, so
// that a crash signal's handler may write it: appended into a buffer the
// caller owns and, when that fills, written out to a file descriptor with
// write(2) or to a stdio file (outside a signal handler only). Without a
// destination, text that does not fit is dropped and the record says so.
// Includes nothing of the project, so every layer may use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct ReportText {
  char *buf;
  size_t size;
  size_t len;
  int fd;      // -1: none
  FILE *file;  // null: none
  bool cut;    // text was dropped (no room and no destination, or a failed write)
};

// An empty text over buf; full buffers go to fd (when >= 0), else to file
// (when not null), else nowhere.
void report_text_init(ReportText *t, char *buf, size_t size, int fd, FILE *file);
void report_text_add(ReportText *t, const char *s);
void report_text_add_n(ReportText *t, const char *s, size_t n);
void report_text_dec(ReportText *t, long long v);
void report_text_udec(ReportText *t, unsigned long long v);
// v in width upper-case hexadecimal digits.
void report_text_hex(ReportText *t, unsigned v, int width);
// The JSON string body of s (null reads as empty), as the report escapes:
// quote and backslash get a backslash, tab, line feed and carriage return
// become \t, \n and \r, other bytes below 0x20 \u00XX, all others are
// copied. At most limit bytes of escaped text: escaping stops before a byte
// once more than limit - 6 bytes are written, so an escape is never cut.
void report_text_json(ReportText *t, const char *s, size_t limit);
// The UTC time of a count of seconds since 1970 as "%Y-%m-%dT%H:%M:%SZ", or
// with compact set as "%Y%m%d_%H%M%S"; "?" for a time before 1970 or after
// the year 9999.
void report_text_utc(ReportText *t, long long seconds, bool compact);
// Writes out what the buffer holds; 1 when all of it was written.
int report_text_flush(ReportText *t);
// The text as a terminated string (no destination only; cut to fit).
const char *report_text_str(ReportText *t);
// Runs write over a text whose full buffers go to f, then writes out the rest.
void report_text_to_file(FILE *f, void (*write)(ReportText *t));
