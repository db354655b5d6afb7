; Two pads into one picture, for netplay matches: each vblank folds pad 1
; and pad 2 into a running word (rotate left by one, add pad 1, exclusive-or
; pad 2 with its bytes swapped) and draws the word as four hex digits of
; tile text on BG1 (tile numbers are the digits' ASCII codes; each glyph
; shows its digit's four bits as bars). No SRAM. WRAM: $00 the running word,
; $02 frame count, $04/$06 scratch.
.include "pads_rom.inc"
