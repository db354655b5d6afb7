; Shows the first pad as the backdrop: in each vblank the NMI handler waits
; for the automatic joypad read and writes the pad word ($4218/$4219, bit 8
; Right) masked to 15 bits as colour 0. With nothing held the screen is
; black; Right alone gives $0100 (green 8 of 31).
.include "lorom.inc"

LOROM_HEADER "QUILLFEN PAD COLOUR  "

.segment "CODE"
Reset:
  NATIVE_INIT              ; a8, i16
  stz $212C                ; no layer on the main screen: the backdrop alone
  lda #$0F
  sta $2100                ; screen on, full brightness
  lda #$81
  sta $4200                ; NMI and automatic joypad read on
Loop:
  wai
  bra Loop

Nmi:
  NMI_AFTER_PAD_READ
  stz $2121                ; colour 0
  lda $4218
  sta $2122
  lda $4219
  and #$7F
  sta $2122
  rep #$30
  plx
  pla
  rti

LOROM_VECTORS Nmi, EmptyHandler
