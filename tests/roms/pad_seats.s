; Shows the pads of five seats as the backdrop, for netplay matches of up to
; five players (a multitap on port 2). In each vblank the NMI handler waits
; for the automatic joypad read and takes seat 0 from JOY1, seats 1 and 2
; from JOY2 and JOY4, then reads seats 3 and 4 by hand from port 2 with its
; select line low. Seat k's word (JOY layout: bit 8 Right, bit 15 B) is
; shifted left by k, the five are ORed and the result, masked to 15 bits,
; becomes colour 0. Right held on seat k alone gives $0100 << k, so the
; picture tells which seat pressed. WRAM: $00-$09 the five words.
.include "lorom.inc"
.include "pad_word.inc"

SEATS = $00

LOROM_HEADER "QUILLFEN PAD SEATS   "

.segment "CODE"
Reset:
  NATIVE_INIT              ; a8, i16
  stz $212C                ; no layer on the main screen: the backdrop alone
  lda #$FF
  sta $4201                ; port 2 select high: the automatic read takes seats 1 and 2
  lda #$0F
  sta $2100                ; screen on, full brightness
  lda #$81
  sta $4200                ; NMI and automatic joypad read on
Loop:
  wai
  bra Loop

Nmi:
  NMI_AFTER_PAD_READ
  MULTITAP_SEATS SEATS
  rep #$20
  .a16
  lda SEATS+8              ; seat 4 << 4, then fold the others in
  asl a
  ora SEATS+6
  asl a
  ora SEATS+4
  asl a
  ora SEATS+2
  asl a
  ora SEATS
  and #$7FFF
  tax
  sep #$20
  .a8
  stz $2121                ; colour 0
  txa
  sta $2122
  rep #$20
  .a16
  txa
  xba
  sep #$20
  .a8
  sta $2122
  rep #$30
  plx
  pla
  rti

LOROM_VECTORS Nmi, EmptyHandler
