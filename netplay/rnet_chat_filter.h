// Word filter for chat lines and display names: masks listed words, also
// when written with repeated letters, other letter cases, fullwidth or
// accented letters, look-alike digits and symbols, or separators between
// the letters. The built-in list is read once, at the first call; the
// RNET_CHAT_FILTER variable ("0", "false", "no", ...) switches it off.
#pragma once

#include <cstddef>

// Masks listed words of a NUL-terminated UTF-8 text in place, one "*" per
// masked character; the number of masked matches. Invalid UTF-8 and texts
// of more than 1,024 characters are left alone.
int rnet_chat_filter_apply(char *text, size_t capacity);
// Copies source into destination (cut to capacity - 1 bytes, at a whole
// character) and filters the copy; a null source gives an empty text.
int rnet_chat_filter_copy(const char *source, char *destination, size_t capacity);
// 1 when the filter is on and holds at least one word.
int rnet_chat_filter_enabled(void);
// Number of words loaded (also when switched off).
int rnet_chat_filter_word_count(void);
// The built-in word list text.
const char *rnet_chat_filter_word_list(void);
