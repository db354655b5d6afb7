// Text and file helpers of the configuration reader, the writer and the
// shader-preset loader. The cutting functions work in place on a writable,
// NUL-terminated text: they write NULs into it and return pointers into it.
// A cursor is a text pointer held by the caller and advanced past what was
// taken. Blanks are the space and the tab.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

// Growable byte buffer; a zero-filled record is an empty array. Owns data.
struct ByteArray {
  uint8_t *data;
  uint64_t size;
  uint64_t capacity;
};

// An element of a packed data block: pointer into the block (null when absent)
// and its length, or for an address table the offset that was computed.
struct MemBlk {
  const uint8_t *ptr;
  size_t size;
};

// Skips blanks and returns the text up to the next delim (cut with a NUL);
// the cursor moves past it, or becomes null when no delim follows. A null
// cursor returns null.
char *NextDelim(char **cursor, int delim);
// Equality with A-Z folded to lower case.
bool StringEqualsNoCase(const char *a, const char *b);
// The rest of text after prefix (A-Z folded), or null; an empty prefix
// returns text.
const char *StringStartsWithNoCase(const char *text, const char *prefix);
// The same with an exact comparison.
const char *SkipPrefix(const char *text, const char *prefix);
// The next line with its line feed consumed; null when the cursor is null,
// which it becomes after the last line. Cuts a comment from the first '#',
// strips trailing blanks and carriage returns, skips leading blanks.
char *NextLineStripComments(char **cursor);
// One line of a configuration file as the reader takes it, for every reader
// and writer of config.ini (the host's and the launcher's): the text up to a
// NUL or the first '#', without blanks, tabs and carriage returns at either
// end. It is a section header when it begins with '['; it names a section
// only in the form "[name]" (any other header opens a section no key is
// read from). Otherwise it is a key line when it holds '=': the key before
// the first '=' without the blanks before it, the value after it without
// the blanks after it.
enum ConfigLineKind { kConfigLineNone = 0, kConfigLineHeader = 1, kConfigLineKey = 2 };
struct ConfigLine {
  int kind;
  const char *text;  // the line as taken (never null)
  size_t text_size;
  // Header: the section name (empty when the header names none). Key line:
  // the key.
  const char *name;
  size_t name_size;
  // Key line: the value, without and with the comment after it (the raw
  // value ends at a NUL, without blanks, tabs and carriage returns after it).
  const char *value;
  size_t value_size;
  const char *raw_value;
  size_t raw_value_size;
};
// The next line of [*cursor, end) without its line feed and the carriage
// returns before it (so a writer that gives lines back with a bare line feed
// writes the same bytes a second time), its length in *size; null after the
// last line.
const char *ConfigNextLine(const char **cursor, const char *end, size_t *size);
// Reads the line [line, line + size) without its line feed.
ConfigLine ConfigLineRead(const char *line, size_t size);
// A key line commented out by one '#' before it (blanks may stand around
// the '#'): that key line; kind kConfigLineNone for any other line.
ConfigLine ConfigLineUncomment(const char *line, size_t size);
// A header naming section, or a key line of key (A-Z folded).
bool ConfigLineIsSection(const ConfigLine &line, const char *section);
bool ConfigLineIsKey(const ConfigLine &line, const char *key);
// The line a writer of key in section sets, among the lines [0, count) of a
// file (each without its line end): the last live copy of the key in a
// section of that name, the copy the reader takes; without one, the first
// copy commented out by one '#'; -1 when there is neither. Every other live
// copy of the key in those sections is to go, so the file says once what
// the reader takes, also when an included file sets the key in between.
long ConfigKeyLine(const std::string_view *lines, size_t count, const char *section, const char *key);
// Skips blanks; returns a word in double quotes (without them) or up to the
// next blank, cuts the character after it and leaves the cursor after the
// blanks that follow.
char *NextPossiblyQuotedString(char **cursor);
// New text: path up to and including its last '/' or '\', then name. The
// caller frees it. Null only when it cannot allocate.
char *ReplaceFilenameWithNewPath(const char *path, const char *name);
// Cuts line at its first '='; the key part loses trailing blanks. Returns the
// value after leading blanks, or null when there is no '='.
char *SplitKeyValue(char *line);
// Replaces the owned text in *slot with a new copy of text (null clears it)
// and frees the old one.
void StrSet(char **slot, const char *text);
// 0 1 true false yes no on off, whole text, any case. With out: stores 0/1
// and returns whether the word was accepted. Without: returns the value.
bool ParseBool(const char *text, uint8_t *out);

// The length (1 to 4) of the whole UTF-8 character at p, or 0 when the byte
// at p starts none: a stray continuation byte, an overlong lead (C0, C1), a
// lead above F4, or a sequence cut short. *control (when given) tells
// whether the character is a control character: C0, DEL or C1.
int Utf8CharLength(const char *p, bool *control);
// Text from outside (a peer, a lobby, a package) made fit for a log line:
// every control character and every byte that starts no whole UTF-8
// character becomes '?', so nothing reaches a terminal as a command. Cut on
// a character boundary to fit size and always terminated (size above 0);
// null reads as empty. The length written; never longer than the text.
size_t CopyPrintable(char *out, size_t size, const char *text);
// The same for a list of lines: line feeds stay, everything else as above.
size_t CopyPrintableLines(char *out, size_t size, const char *text);
// CopyPrintable into a record, for one argument of a log line:
//   fprintf(stderr, "... %s\n", Printable(peer_name).text);
// At most max bytes of the text (1,023 at most), cut on a whole character.
struct PrintableText {
  char text[1024];
};
PrintableText Printable(const char *text, size_t max = sizeof(PrintableText::text) - 1);

// The whole file plus a terminating NUL, *length (when asked) the size without
// it; the caller frees the buffer. Opened without waiting (atomic_file_read_whole):
// null when the file cannot be opened, is not a regular file or is larger
// than limit (*length then holds its size). Fatal "malloc failed" or "fread
// failed" when it cannot be held or read.
char *ReadWholeFile(const char *path, uint64_t limit, size_t *length);

// The first line of f (up to its line feed or the end of the file) in out,
// without its line end. 1 when it fits; 0 with out empty when it is longer
// than out can hold, so that a cut line is never taken.
int ReadFirstLine(FILE *f, char *out, size_t out_size);

// Sets the size, growing the capacity first; fatal when memory runs out.
void ByteArray_Resize(ByteArray *array, uint64_t new_size);
// Appends count bytes; fatal when memory runs out.
void ByteArray_AppendData(ByteArray *array, const void *bytes, uint64_t count);
// Frees the data and leaves an empty array.
void ByteArray_Destroy(ByteArray *array);

// Element index of a packed data block: (pointer into block, length), or
// (null, 0) when the block is malformed or the index out of range.
MemBlk FindIndexInMemblk(const uint8_t *block, size_t block_size, size_t index);
// Address table lookup: (pointer, offset); the pointer is null when there is
// no range for the address or the offset is not below block_size.
MemBlk FindAddrInMemblk(const uint8_t *block, size_t block_size, uint32_t address);

// Largest target ApplyBps will allocate.
enum { kBpsMaxTargetSize = 64 << 20 };
// Applies a BPS patch. Returns a new target (caller frees) and its size in
// *target_size, or null when any check fails.
uint8_t *ApplyBps(const uint8_t *source, size_t source_size, const uint8_t *patch,
                  size_t patch_size, size_t *target_size);

// CRC-32 of zlib and PNG (crc32_compute); 0 for no bytes.
uint32_t crc32(const uint8_t *bytes, size_t count);
