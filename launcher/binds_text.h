// Text helpers of the binding stores: a binding file read whole (at most
// kLauncherIniFileLimit bytes) as lines, a rewrite through a temporary file
// that never replaces a file that was not read whole, line trimming, and key
// names.
#pragma once

#include <string>
#include <vector>

// The lines of a text without their line ends ('\n', and a '\r' before it).
std::vector<std::string> rui_binds_split_lines(const char *data, size_t size);
// Reads path whole into *lines. kAtomicFileReadOk, or why nothing was read
// (host/atomic_file.h; kAtomicFileReadMissing for a null or empty path).
int rui_binds_read_lines(const char *path, std::vector<std::string> *lines);
// Replaces the file with text through a temporary file and a rename. Refused
// (0) when the file exists but cannot be read whole: not a regular file,
// above the limit, unreadable. 1 when written.
int rui_binds_replace(const char *path, const std::string &text);
// The lines, each followed by "\n", through rui_binds_replace.
int rui_binds_write_lines(const char *path, const std::vector<std::string> &lines);

// The text without spaces and tabs at either end.
std::string rui_binds_trim_blanks(const std::string &s);
// The text without white space at either end.
std::string rui_binds_trim(const std::string &s);
std::string rui_binds_lower(std::string s);
// The section a header line opens: the text after '[' up to the first ']'
// (the rest of the line without one); false when the line is not a header.
bool rui_binds_section(const std::string &trimmed, std::string *name);

// SDL's name of a scancode; "None" for 0 or a code SDL does not name.
std::string rui_binds_scancode_name(int code);
// A decimal int32 filling the whole text (an optional sign, digits, nothing
// else); false otherwise.
bool rui_binds_parse_int(const std::string &text, int *out);
