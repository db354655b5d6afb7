// Line breaking for a text drawn in a frame of a given width: at spaces,
// with a web address or a path kept on one line where it fits, and never
// broken inside a host name or an address.
#pragma once

#include <cstddef>
#include <vector>

// One line: bytes [begin, end) of the text, without the spaces or the line
// feed around it.
struct TextWrapLine {
  size_t begin, end;
};

// The width of bytes [begin, end) of a text as drawn.
typedef float (*TextWrapMeasure)(const char *begin, const char *end, void *user);

// The lines of text (null reads as empty) at most width wide, in order. A
// line feed ends a line (a final one adds no empty line); otherwise lines
// end at spaces, each holding as many words as fit. A word that does not
// fit after others starts the next line; one wider than a whole line (a
// long address or path) gets lines of its own, broken before a '/', '?',
// '#' or '&' that lies past its host (a web address's host or address is
// never split), and only where no such place fits, between two UTF-8
// characters. No line is wider than width but a single character.
std::vector<TextWrapLine> text_wrap(const char *text, float width, TextWrapMeasure measure, void *user);
