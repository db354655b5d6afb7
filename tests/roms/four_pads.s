; Four pads into one picture, for netplay matches of up to four players (a
; multitap on port 2): each vblank the NMI handler waits for the automatic
; joypad read and takes seat 0 from JOY1, seats 1 and 2 from JOY2 and JOY4,
; then reads seat 3 by hand from port 2 with its select line low. It folds
; the four into a running word (rotate left by one, add seat 0, exclusive-or
; seat 1 with its bytes swapped, rotate again, add seat 2, exclusive-or
; seat 3 with its bytes swapped), so a seat's input at any frame changes
; every word after it, and draws the word as four hex digits of tile text on
; BG1 as the two-pads ROM does. No SRAM. WRAM: $00 the running word, $02
; frame count, $04/$06 scratch, $08-$0F the four seat words.
.include "lorom.inc"

WORD  = $00
FRAME = $02
TMP   = $04
DIG   = $06
SEATS = $08
TEXT  = $054E              ; tilemap word of the first digit: row 10, column 14

LOROM_HEADER "QUILLFEN FOUR PADS   "

.segment "CODE"
Reset:
  NATIVE_INIT              ; a8, i16
  lda #$80
  sta $2100                ; forced blank
  ldx #$0000
  stx WORD
  stx FRAME

  stz $2105                ; mode 0
  lda #$04
  sta $2107                ; BG1 tilemap at word $0400
  lda #$01
  sta $210B                ; BG1 tiles at word $1000
  sta $212C                ; BG1 on the main screen

  stz $2121                ; colour 0 dark green, colour 1 white
  stz $2122
  lda #$01
  sta $2122
  lda #$FF
  sta $2122
  lda #$7F
  sta $2122

  lda #$80
  sta $2115                ; VRAM word steps after the high byte
  ldx #$0400               ; clear the tilemap
  stx $2116
  ldx #$0400
@clear:
  stz $2118
  stz $2119
  dex
  bne @clear

  ldy #$0000               ; the sixteen glyphs
@font:
  lda Ascii,y
  rep #$20
  .a16
  and #$00FF
  asl a
  asl a
  asl a
  clc
  adc #$1000
  sta $2116
  sep #$20
  .a8
  stz $2118
  stz $2119
  ldx #$0006
@rows:
  lda Pattern,y
  sta $2118
  stz $2119
  dex
  bne @rows
  stz $2118
  stz $2119
  iny
  cpy #$0010
  bne @font

  lda #$FF
  sta $4201                ; port 2 select high: the automatic read takes seats 1 and 2
  lda #$0F
  sta $2100                ; full brightness
  lda #$81
  sta $4200                ; NMI and automatic joypad read on
Loop:
  wai
  bra Loop

Nmi:
  NMI_AFTER_PAD_READ
  phy
  rep #$20
  .a16
  lda $4218
  sta SEATS
  lda $421A
  sta SEATS+2
  lda $421E
  sta SEATS+4
  stz SEATS+6
  sep #$20
  .a8
  stz $4201                ; select low: port 2 now shifts out seats 3 and 4
  ldx #$0010
@bit:
  lda $4017                ; bit 0 seat 3
  lsr a
  rol SEATS+6
  rol SEATS+7
  dex
  bne @bit
  lda #$FF
  sta $4201                ; select high again for the next automatic read
  rep #$20
  .a16
  inc FRAME
  lda WORD
  asl a
  adc #$0000               ; rotate left by one
  clc
  adc SEATS
  sta WORD
  lda SEATS+2
  xba
  eor WORD
  asl a
  adc #$0000
  clc
  adc SEATS+4
  sta WORD
  lda SEATS+6
  xba
  eor WORD
  sta WORD
  sta TMP
  sep #$20
  .a8
  lda #$80
  sta $2115
  ldx #TEXT
  stx $2116
  ldy #$0004
@digit:
  rep #$20
  .a16
  stz DIG
  asl TMP
  rol DIG
  asl TMP
  rol DIG
  asl TMP
  rol DIG
  asl TMP
  rol DIG
  ldx DIG
  sep #$20
  .a8
  lda Ascii,x
  sta $2118
  stz $2119
  dey
  bne @digit
  rep #$30
  ply
  plx
  pla
  rti

Ascii:
  .byte "0123456789ABCDEF"
; Bit k of the digit lights columns 2k and 2k+1 (from the right).
Pattern:
  .byte $00, $03, $0C, $0F, $30, $33, $3C, $3F, $C0, $C3, $CC, $CF, $F0, $F3, $FC, $FF

LOROM_VECTORS Nmi, EmptyHandler
