; Keeps every unit busy, for snapshot and speed tests:
; - CPU: a checksum pass over a 64-byte buffer each frame, mixed with the pad
;   word and the sound CPU's counter;
; - picture unit: tiles and palette by DMA at start, a tilemap row by DMA
;   each frame, BG1 vertical scroll and the BG mode written every frame, HDMA
;   on BG1HOFS (table in WRAM, rewritten each frame) and on INIDISP;
; - audio: a sound program uploaded through the IPL handshake plays a looping
;   square wave whose pitch follows port 0; it counts on port 1.
; WRAM: $00 frame count (16-bit), $02 sound counter, $04 pad word,
; $0200-$023F checksum buffer, $0300 HDMA table.
.include "lorom.inc"

FRAME   = $00
SNDCNT  = $02
PAD     = $04
BUF     = $0200
HTABLE  = $0300

.segment "CODE"
Reset:
  NATIVE_INIT              ; a8, i16
  lda #$80
  sta $2100                ; forced blank
  stz FRAME
  stz FRAME+1

  ; BG1: mode 1, tilemap at word $0400, tiles at word $1000
  lda #$01
  sta $2105
  lda #$04
  sta $2107
  lda #$01
  sta $210B
  lda #$01
  sta $212C

  ; tiles: DMA channel 0, two registers once ($2118/$2119)
  lda #$80
  sta $2115
  ldx #$1000
  stx $2116
  lda #$01
  sta $4300
  lda #$18
  sta $4301
  ldx #Tiles
  stx $4302
  stz $4304
  ldx #TilesEnd-Tiles
  stx $4305
  lda #$01
  sta $420B

  ; palette: DMA channel 0 into CGDATA
  stz $2121
  stz $4300
  lda #$22
  sta $4301
  ldx #Palette
  stx $4302
  stz $4304
  ldx #PaletteEnd-Palette
  stx $4305
  lda #$01
  sta $420B

  ; tilemap 32x32 by the CPU: tile (i ^ i/32) & 3
  ldx #$0400
  stx $2116
  ldx #$0000
@map:
  rep #$20
  .a16
  txa
  lsr a
  lsr a
  lsr a
  lsr a
  lsr a
  sta $10
  txa
  eor $10
  and #$0003
  sta $2118
  sep #$20
  .a8
  inx
  cpx #$0400
  bne @map

  ; checksum buffer seed
  ldx #$0000
@seed:
  txa
  sta BUF,x
  inx
  cpx #$0040
  bne @seed

  jsr UploadSound

  ; HDMA channel 1: BG1HOFS, one register written twice, table in WRAM
  ldx #$0000
@htab:
  lda HdmaInit,x
  sta HTABLE,x
  inx
  cpx #HdmaInitEnd-HdmaInit
  bne @htab
  lda #$02
  sta $4310
  lda #$0D
  sta $4311
  ldx #HTABLE
  stx $4312
  stz $4314
  ; HDMA channel 2: INIDISP from ROM
  stz $4320
  stz $4321
  ldx #Bright
  stx $4322
  stz $4324
  lda #$06
  sta $420C

  lda #$0F
  sta $2100
  lda #$81                 ; NMI and automatic pad read
  sta $4200
  cli

Main:
  ; checksum pass: each word = (word << 1, ^ $1021 on carry) + frame + pad
  rep #$20
  .a16
  ldx #$0000
@pass:
  lda BUF,x
  asl a
  bcc @nocarry
  eor #$1021
@nocarry:
  clc
  adc FRAME
  adc PAD
  sta BUF,x
  inx
  inx
  cpx #$0040
  bne @pass
  sep #$20
  .a8
  wai
  bra Main

Nmi:
  rep #$30
  .a16
  .i16
  pha
  phx
  phy
  sep #$20
  .a8
  inc FRAME
  bne :+
  inc FRAME+1
:
  ; scroll and mode
  lda FRAME
  sta $210E
  stz $210E
  lda FRAME
  and #$20
  lsr a
  lsr a
  lsr a
  lsr a
  lsr a
  eor #$01
  sta $2105                ; mode 1, then mode 0 for 32 frames
  ; palette colour 1 follows the frame count
  lda #$01
  sta $2121
  lda FRAME
  sta $2122
  lda FRAME+1
  and #$7F
  sta $2122
  ; one tilemap row from the checksum buffer by DMA
  lda #$80
  sta $2115
  rep #$20
  .a16
  lda FRAME
  and #$001F
  asl a
  asl a
  asl a
  asl a
  asl a
  clc
  adc #$0400
  sta $2116
  sep #$20
  .a8
  lda #$01
  sta $4300
  lda #$18
  sta $4301
  ldx #BUF
  stx $4302
  stz $4304
  ldx #$0040
  stx $4305
  lda #$01
  sta $420B
  ; HDMA table: the scroll of each band follows the frame count
  lda FRAME
  sta HTABLE+1
  asl a
  sta HTABLE+4
  lsr a
  lsr a
  sta HTABLE+7
  ; sound: pitch from port 0, counter back from port 1
  lda FRAME
  sta $2140
  lda $2141
  sta SNDCNT
  ; pad word of the automatic read
  lda $4218
  sta PAD
  lda $4219
  sta PAD+1
  lda $4210
  rep #$30
  ply
  plx
  pla
  rti

; The IPL boot ROM's transfer: wait for $BBAA, send the block with the
; port-0 handshake, then start it.
.a8
.i16
UploadSound:
  ldx #$BBAA
@ready:
  cpx $2140
  bne @ready
  ldx #$0200
  stx $2142
  lda #$01
  sta $2141
  lda #$CC
  sta $2140
@start:
  cmp $2140
  bne @start
  ldy #$0000
@byte:
  lda SpcBlock,y
  sta $2141
  tya
  sta $2140
@echo:
  cmp $2140
  bne @echo
  iny
  cpy #SpcBlockEnd-SpcBlock
  bne @byte
  ldx #$0200
  stx $2142
  stz $2141
  tya
  inc a
  sta $2140
@run:
  cmp $2140
  bne @run
  rts

.segment "RODATA"
; 4 tiles of 4bpp: solid colour 1, stripes, checks, a frame
Tiles:
  .repeat 8
  .byte $FF, $00
  .endrepeat
  .repeat 8
  .byte $00, $00
  .endrepeat
  .repeat 4
  .byte $FF, $FF, $00, $00
  .endrepeat
  .repeat 8
  .byte $00, $00
  .endrepeat
  .repeat 4
  .byte $AA, $55, $55, $AA
  .endrepeat
  .repeat 8
  .byte $FF, $00
  .endrepeat
  .byte $FF, $FF
  .repeat 6
  .byte $81, $81
  .endrepeat
  .byte $FF, $FF
  .repeat 8
  .byte $00, $FF
  .endrepeat
TilesEnd:

Palette:
  .word $0000, $7FFF, $001F, $03E0, $7C00, $7FE0, $03FF, $7C1F
  .word $4210, $6318, $0010, $0200, $4000, $4200, $0210, $4010
PaletteEnd:

; BG1HOFS bands: lines, low, high
HdmaInit:
  .byte 40, 0, 0
  .byte 40, 0, 0
  .byte 40, 0, 0
  .byte 40, 8, 0
  .byte 40, 16, 0
  .byte 0
HdmaInitEnd:

; INIDISP bands
Bright:
  .byte 56, $0F
  .byte 56, $0B
  .byte 56, $07
  .byte 56, $0F
  .byte 0

; Sound program, loaded at $0200 (SPC700 code as bytes):
;   sets up the S-DSP (echo writes off, directory at $0300, voice 0 on
;   sample 0 with direct gain), keys voice 0 on, then loops: pitch high byte
;   = 8 + (port 0 & 15), increments $10 and shows it on port 1.
; mov $f2,#reg / mov $f3,#val
.macro DSPSET reg, val
  .byte $8F, reg, $F2, $8F, val, $F3
.endmacro
SpcBlock:
  DSPSET $6C, $20          ; FLG: unmuted, echo writes off
  DSPSET $5D, $03          ; DIR = $0300
  DSPSET $00, $7F          ; V0 volume left
  DSPSET $01, $7F          ; V0 volume right
  DSPSET $02, $00          ; V0 pitch low
  DSPSET $03, $10          ; V0 pitch high
  DSPSET $04, $00          ; V0 source 0
  DSPSET $05, $00          ; V0 ADSR off: gain
  DSPSET $07, $7F          ; V0 direct gain
  DSPSET $0C, $7F          ; main volume left
  DSPSET $1C, $7F          ; main volume right
  DSPSET $2C, $00          ; echo volume left
  DSPSET $3C, $00          ; echo volume right
  DSPSET $3D, $00          ; no noise
  DSPSET $4D, $00          ; no echo
  DSPSET $5C, $00          ; key off none
  DSPSET $4C, $01          ; key on voice 0
SpcLoop:
  .byte $E4, $F4           ; mov a,$f4
  .byte $8F, $03, $F2      ; mov $f2,#$03
  .byte $28, $0F           ; and a,#$0f
  .byte $08, $08           ; or a,#$08
  .byte $C4, $F3           ; mov $f3,a
  .byte $AB, $10           ; inc $10
  .byte $FA, $10, $F5      ; mov $f5,$10
  .byte $2F, $EE           ; bra SpcLoop (-18)
  .res $0300 - $0200 - (* - SpcBlock), $00
  ; directory entry 0: start and loop at $0304
  .word $0304, $0304
  ; one looping BRR block: shift 12, square wave
  .byte $C3, $77, $77, $77, $77, $99, $99, $99, $99
SpcBlockEnd:

LOROM_HEADER "QUILLFEN BUSY ROM    "
LOROM_VECTORS Nmi, EmptyHandler
