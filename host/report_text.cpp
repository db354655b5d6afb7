/*
 * Builds report text in a caller's buffer, with no allocation of its own. The formatters turn
 * values into characters and hand them to report_text_add_n, which copies them in and calls
 * report_text_flush whenever the buffer is full and a destination exists. A text must be
 * initialised first. One with a destination needs a last flush, or its tail is never written; one
 * without is read through report_text_str.
 */
#include "host/report_text.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>

void report_text_init(ReportText *t, char *buf, size_t size, int fd, FILE *file) {
  t->buf = buf;
  t->size = size;
  t->len = 0;
  t->fd = fd;
  // A descriptor wins over a file, so text that has a descriptor never passes through stdio.
  t->file = fd >= 0 ? nullptr : file;
  t->cut = false;
  if (size) buf[0] = 0;
}

int report_text_flush(ReportText *t) {
  if (t->fd < 0 && !t->file) return !t->cut;
  const char *p = t->buf;
  size_t n = t->len;
  // Reset before writing, so that a failed write drops this content; a buffer left full would keep
  // report_text_add_n looping.
  t->len = 0;
  if (t->file) {
    if (fwrite(p, 1, n, t->file) != n) t->cut = true;
    return !t->cut;
  }
  while (n > 0) {
    ssize_t w = write(t->fd, p, n);
    // A signal that interrupts the write before any byte went out is no failure; a short write
    // goes on from where it stopped.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      t->cut = true;
      break;
    }
    p += w;
    n -= (size_t)w;
  }
  return !t->cut;
}

void report_text_add_n(ReportText *t, const char *s, size_t n) {
  while (n > 0) {
    // One byte stays free for report_text_str's terminator.
    size_t room = t->size > t->len + 1 ? t->size - t->len - 1 : 0;
    if (room == 0) {
      if (t->fd < 0 && !t->file) {
        t->cut = true;
        return;
      }
      report_text_flush(t);
      if (t->size <= 1) return;
      continue;
    }
    size_t k = n < room ? n : room;
    memcpy(t->buf + t->len, s, k);
    t->len += k;
    s += k;
    n -= k;
  }
}

void report_text_add(ReportText *t, const char *s) {
  if (s) report_text_add_n(t, s, strlen(s));
}

void report_text_udec(ReportText *t, unsigned long long v) {
  char digits[24];
  int n = 0;
  do digits[n++] = (char)('0' + v % 10);
  while ((v /= 10) != 0);
  char out[24];
  for (int i = 0; i < n; i++) out[i] = digits[n - 1 - i];
  report_text_add_n(t, out, (size_t)n);
}

void report_text_dec(ReportText *t, long long v) {
  if (v < 0) report_text_add_n(t, "-", 1);
  // Negating in unsigned arithmetic also covers the lowest value, whose magnitude does not fit in
  // long long.
  report_text_udec(t, v < 0 ? 0ull - (unsigned long long)v : (unsigned long long)v);
}

void report_text_hex(ReportText *t, unsigned v, int width) {
  static const char kHex[] = "0123456789ABCDEF";
  char out[8];
  if (width > 8) width = 8;
  for (int i = 0; i < width; i++) out[i] = kHex[(v >> (4 * (width - 1 - i))) & 15];
  report_text_add_n(t, out, width > 0 ? (size_t)width : 0);
}

void report_text_json(ReportText *t, const char *s, size_t limit) {
  static const char kHex[] = "0123456789abcdef";
  size_t written = 0;
  // With limit 8, "abcdef" stops after "abc": 3 + 6 is already above 8, although the next byte
  // would need one place.
  for (const unsigned char *c = (const unsigned char *)(s ? s : ""); *c && written + 6 <= limit; c++) {
    char esc[6];
    size_t n = 2;
    esc[0] = '\\';
    switch (*c) {
      case '\t': esc[1] = 't'; break;
      case '\n': esc[1] = 'n'; break;
      case '\r': esc[1] = 'r'; break;
      case '"': esc[1] = '"'; break;
      case '\\': esc[1] = '\\'; break;
      default:
        if (*c < 0x20) {
          const char u[] = {'\\', 'u', '0', '0', kHex[*c >> 4], kHex[*c & 15]};
          memcpy(esc, u, sizeof(u));
          n = sizeof(u);
        } else {
          esc[0] = (char)*c;
          n = 1;
        }
    }
    report_text_add_n(t, esc, n);
    written += n;
  }
}

void report_text_utc(ReportText *t, long long seconds, bool compact) {
  if (seconds < 0) {
    report_text_add(t, "?");
    return;
  }
  long long days = seconds / 86400, secs = seconds % 86400;
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  long long z = days + 719468, era = z / 146097, doe = z - era * 146097;
  // Years are counted from 1 March, which puts a leap day at the year's end. Day 0 gives z 719468,
  // era 4, doe 135080, yoe 369, doy 306 and mp 10, hence day 1, month 1 and, as January belongs to
  // the next civil year, 1970.
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
  long long d = doy - (153 * mp + 2) / 5 + 1, m = mp < 10 ? mp + 3 : mp - 9;
  long long y = yoe + era * 400 + (m <= 2);
  if (y > 9999) {
    report_text_add(t, "?");
    return;
  }
  const long long fields[6] = {y, m, d, secs / 3600, secs / 60 % 60, secs % 60};
  // Entry i follows field i, and a zero byte means no separator; for the compact form's last field
  // that is the string's own terminator.
  static const char kIso[] = "--T::Z", kCompact[] = "\0\0_\0\0";
  char out[24];
  size_t n = 0;
  for (int i = 0; i < 6; i++) {
    int width = i == 0 ? 4 : 2;
    long long v = fields[i];
    for (int k = width - 1; k >= 0; k--, v /= 10) out[n + (size_t)k] = (char)('0' + v % 10);
    n += (size_t)width;
    char sep = compact ? kCompact[i] : kIso[i];
    if (sep) out[n++] = sep;
  }
  report_text_add_n(t, out, n);
}

const char *report_text_str(ReportText *t) {
  if (t->size == 0) return "";
  t->buf[t->len < t->size ? t->len : t->size - 1] = 0;
  return t->buf;
}

void report_text_to_file(FILE *f, void (*write)(ReportText *t)) {
  if (!f) return;
  char buf[4096];
  ReportText t;
  report_text_init(&t, buf, sizeof(buf), -1, f);
  write(&t);
  report_text_flush(&t);
}
