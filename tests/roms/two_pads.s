; Two pads into one picture, for netplay matches: each vblank folds pad 1
; and pad 2 into a running word (rotate left by one, add pad 1, exclusive-or
; pad 2 with its bytes swapped) and draws the word as four hex digits of
; tile text on BG1 (tile numbers are the digits' ASCII codes; each glyph
; shows its digit's four bits as bars). No SRAM. WRAM: $00 the running word,
; $02 frame count, $04/$06 scratch.
.include "lorom.inc"

WORD  = $00
FRAME = $02
TMP   = $04
DIG   = $06
TEXT  = $054E              ; tilemap word of the first digit: row 10, column 14

LOROM_HEADER "QUILLFEN TWO PADS    "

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

  stz $2121                ; colour 0 dark blue, colour 1 white
  stz $2122
  lda #$28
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
  sta $4201                ; I/O port lines high: a multitap on port 2 reads pad 2 at JOY2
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
  inc FRAME
  lda WORD
  asl a
  adc #$0000               ; rotate left by one
  clc
  adc $4218
  sta WORD
  lda $421A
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
