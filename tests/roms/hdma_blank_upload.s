; HDMA blanking beside a large upload, as SuperFX drawing demos do it:
; channel 1 writes INIDISP ($2100, one byte a line) from a table that keeps
; 47 lines in forced blank, lights 128 and blanks the rest. After each NMI
; the main loop uploads 8 KiB of characters to VRAM by general DMA on
; channel 0 and, like those demos, names channel 1 in the same MDMAEN write,
; its size register at 65,535 bytes. On the console HDMA owns channel 1: the
; start of HDMA at line 0 ends its general DMA before it has moved a byte,
; since the upload alone lasts until about line 11 of the next frame.
;
; The picture: BG1 in mode 0 over the whole screen, every character the same
; stripes (row y in colour y & 3, colour 0 the backdrop), tilemap row R in
; palette R & 7. Colour c of palette p is red 4p + c, green 31 - 4p, blue 8c.
.include "lorom.inc"

UPLOAD_SIZE = $2000

.segment "CODE"
Reset:
  NATIVE_INIT
  lda #$80
  sta $2100          ; forced blank
  stz $2121
  ldx #$0000
: lda Palettes,x
  sta $2122
  inx
  cpx #64
  bne :-
  lda #$80
  sta $2115          ; VRAM address steps after the high byte
  ldx #$1000
  stx $2116          ; tilemap at word $1000
  ldy #$0000
@row:
  tya
  and #$07
  asl
  asl
  sta $00            ; palette of the row, in the high byte's bits 2-4
  ldx #32
@column:
  stz $2118          ; character 0
  lda $00
  sta $2119
  dex
  bne @column
  iny
  cpy #32
  bne @row
  stz $2105          ; mode 0
  lda #$10
  sta $2107          ; BG1 tilemap at word $1000, 32x32
  stz $210B          ; BG1 characters at word 0
  lda #$01
  sta $212C          ; BG1 on the main screen
  stz $4310          ; HDMA mode 0: one byte per line
  stz $4311          ; to $2100
  ldx #HdmaTable
  stx $4312
  stz $4314          ; table in bank 0
  ldx #$FFFF
  stx $4315          ; channel 1's size register: 65,535 bytes
  lda #$01
  sta $4300          ; DMA mode 1: VRAM low and high bytes
  lda #$18
  sta $4301
  lda #$02
  sta $420C          ; HDMA on channel 1
  lda #$80
  sta $4200          ; NMI on
  cli
Frame:
  wai                ; until the NMI
  stz $2116
  stz $2117          ; characters at word 0
  ldx #Characters
  stx $4302
  stz $4304
  ldx #UPLOAD_SIZE
  stx $4305
  lda #$03
  sta $420B          ; channels 0 and 1
  bra Frame

Nmi:
  sep #$20
  .a8
  pha
  lda $4210          ; acknowledge
  pla
  rti

HdmaTable:
  HDMA_BLANK_TABLE

Palettes:
.repeat 8, P
  .repeat 4, C
    .word (8 * C) << 10 | (31 - 4 * P) << 5 | (4 * P + C)
  .endrepeat
.endrepeat

Characters:
.repeat UPLOAD_SIZE / 16
  .byte $00, $00, $FF, $00, $00, $FF, $FF, $FF, $00, $00, $FF, $00, $00, $FF, $FF, $FF
.endrepeat

LOROM_HEADER "QUILLFEN HDMA UPLOAD "
LOROM_VECTORS Nmi, EmptyHandler
