; A mode-1 picture for the widescreen margins: BG1 has a 64 x 32 tilemap at
; VRAM $1000 whose columns all look different, BG3 a plain tilemap at $2000.
;
; World column W of BG1 holds entry E(W) in every row: tile (W >> 3) & 7,
; palette W & 7, flipped horizontally from W = 64 on (bit 6 of W). Tile t
; (characters at $0000) shows colour 1 + t + k at pixel k of every row, so
; neighbouring pixels differ and so do columns. CGRAM entry i (1-127) is
; red i & 31, green 8 (i >> 5) + 4, blue 31 - (i & 31); entry 0, the
; backdrop, is black. BG3 shows tile 1 of $3000 (colour 3 everywhere) in
; palette 0, so CGRAM entry 3.
;
; Each vblank the NMI handler writes BG1HOFS from WRAM $10-$11 and TM from
; $12 (BG1 alone after reset), which a test may change. While pad 1 holds
; Right it first scrolls 8 pixels right and writes world column
; HOFS / 8 + 56 into its tilemap column, which wraps onto the column that
; just left the picture's left edge.
.include "lorom.inc"

HOFS = $10
TM_COPY = $12
COLUMN = $14
ENTRY = $16

LOROM_HEADER "QUILLFEN WIDESCREEN  "

.segment "RODATA"
Tiles:                     ; 8 tiles of 4 bits per pixel, 32 bytes each
.repeat 8, T
  .repeat 2, PAIR          ; bit planes 0 and 1, then 2 and 3
    .repeat 8              ; rows
      .repeat 2, HIGH      ; low byte, high byte
        PLANE_BITS .set 0
        .repeat 8, K
          PLANE_BITS .set PLANE_BITS | ((((1 + K + T) >> (2 * PAIR + HIGH)) & 1) << (7 - K))
        .endrepeat
        .byte PLANE_BITS
      .endrepeat
    .endrepeat
  .endrepeat
.endrepeat

Palette:
  .word 0
.repeat 127, J
  COLOUR_INDEX .set J + 1
  .word (COLOUR_INDEX & 31) | ((COLOUR_INDEX >> 5) * 8 + 4) << 5 | (31 - (COLOUR_INDEX & 31)) << 10
.endrepeat

.segment "CODE"
Reset:
  NATIVE_INIT              ; a8, i16
  lda #$80
  sta $2100                ; forced blank while loading
  lda #$80
  sta $2115                ; VRAM word steps of 1
  ldx #$0000
  stx $2116
@tiles:
  lda Tiles,x
  sta $2118
  lda Tiles+1,x
  sta $2119
  inx
  inx
  cpx #256
  bne @tiles
  ldx #$3008               ; BG3 tile 1: colour 3 in every pixel
  stx $2116
  ldx #8
  lda #$FF
@bg3_tile:
  sta $2118
  sta $2119
  dex
  bne @bg3_tile
  ldx #$2000               ; BG3 map: tile 1 everywhere
  stx $2116
  ldx #1024
@bg3_map:
  lda #$01
  sta $2118
  stz $2119
  dex
  bne @bg3_map
  stz $2121
  ldx #$0000
@palette:
  lda Palette,x
  sta $2122
  inx
  cpx #256
  bne @palette
  rep #$20
  .a16
  lda #$0000
@columns:
  pha
  jsr WriteColumn
  pla
  inc a
  cmp #64
  bne @columns
  stz HOFS
  sep #$20
  .a8
  lda #$01
  sta $2105                ; mode 1
  lda #$11
  sta $2107                ; BG1 map $1000, 64 x 32
  lda #$20
  sta $2109                ; BG3 map $2000
  stz $210B                ; BG1 characters $0000
  lda #$03
  sta $210C                ; BG3 characters $3000
  lda #$01
  sta TM_COPY
  sta $212C
  stz $210D
  stz $210D
  lda #$0F
  sta $2100
  lda #$81
  sta $4200                ; NMI and automatic joypad read
Loop:
  wai
  bra Loop

; Writes E(A) into the tilemap column of world column A (a16, i16).
WriteColumn:
  .a16
  .i16
  sta COLUMN
  and #$0020               ; columns 32-63 lie $400 words further
  asl a
  asl a
  asl a
  asl a
  asl a
  sta ENTRY
  lda COLUMN
  and #$001F
  ora ENTRY
  ora #$1000
  sta $2116
  sep #$20
  .a8
  lda #$81
  sta $2115                ; steps of 32 words: down the column
  rep #$20
  .a16
  lda COLUMN
  lsr a
  lsr a
  lsr a
  and #$0007               ; tile
  sta ENTRY
  lda COLUMN
  and #$0007               ; palette, bits 10-12
  xba
  asl a
  asl a
  ora ENTRY
  sta ENTRY
  lda COLUMN
  and #$0040               ; horizontal flip, bit 14
  xba
  ora ENTRY
  ldx #32
@rows:
  sta $2118
  dex
  bne @rows
  rts

Nmi:
  NMI_AFTER_PAD_READ
  lda $4219
  and #$01                 ; Right
  beq @place
  rep #$20
  .a16
  lda HOFS
  clc
  adc #8
  sta HOFS
  lsr a
  lsr a
  lsr a
  clc
  adc #56
  jsr WriteColumn
  sep #$20
  .a8
@place:
  lda HOFS
  sta $210D
  lda HOFS+1
  sta $210D
  lda TM_COPY
  sta $212C
  rep #$30
  plx
  pla
  rti

LOROM_VECTORS Nmi, EmptyHandler
