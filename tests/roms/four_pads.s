; Four pads into one picture, for netplay matches of up to four players (a
; multitap on port 2): the two-pads ROM that also reads seats 2 and 3 as the
; pad-seats ROM does, and folds them into its running word (rotate, add seat
; 0, exclusive-or seat 1 with its bytes swapped, rotate again, add seat 2,
; exclusive-or seat 3 with its bytes swapped), so a seat's input at any
; frame changes every word after it. WRAM as two_pads.s, and $08-$11 the
; seat words.
FOUR_PADS = 1
.include "pads_rom.inc"
