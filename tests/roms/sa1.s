; SA-1 cartridge (chipset $34, map mode $23, 8 KiB of BW-RAM). The S-CPU
; starts the SA-1 at Sa1Main, which in turn: multiplies -3 by 1000, divides
; -7 by 2, sums $7FFF x $7FFF until the overflow flag is set, copies 16 ROM
; bytes into I-RAM by DMA, converts two BRF lines (type 2, 4bpp), reads the
; variable-length port (4 bits, auto-increment), takes a timer IRQ, raises
; an IRQ to the S-CPU through SIE/SCNT with the vector from SIV, and arms a
; type-1 conversion of a 4bpp bitmap in BW-RAM that the S-CPU reads through
; BW-RAM. Then it keeps multiplying a counter into BW-RAM.
;
; I-RAM (SA-1 $0000 = S-CPU $3000): $00 status (1 type-1 armed, 2 done),
; $01 S-CPU acknowledge, $10 product (4 bytes), $14 quotient/remainder (5),
; $20 sum steps (16-bit), $22 sum (5), $27 OF, $30 port reads (8),
; $40 timer IRQs, $60 work counter, $0100 DMA copy (16), $0200 type-2 tiles,
; $0300 type-1 buffer.
; WRAM: $00 done ($55), $10 S-CPU IRQs through SIV, $11 IRQs through the
; ROM vector, $0400 the 32 bytes read through BW-RAM, $1000 copy of I-RAM
; $3000-$33FF, $1400 copy of BW-RAM $0000-$00FF.
.include "lorom.inc"
.include "coproc.inc"

.segment "CODE"
Reset:
  NATIVE_INIT              ; a8, i16
  lda #$80
  sta $2226                ; SBWE
  lda #$FF
  sta $2229                ; SIWP: every I-RAM page
  stz $2224                ; BMAPS 0
  lda #$80
  sta $2201                ; SIE: IRQ from the SA-1
  lda #<Sa1Main
  sta $2203
  lda #>Sa1Main
  sta $2204                ; CRV
  lda #<Sa1Irq
  sta $2207
  lda #>Sa1Irq
  sta $2208                ; CIV
  stz $2200                ; CCNT: the SA-1 leaves reset
  cli
: lda $3000
  cmp #1
  bne :-
  ldx #0
: lda $400400,x            ; converted characters
  sta $0400,x
  inx
  cpx #32
  bne :-
  lda #$81
  sta $2231                ; CDMA: end of conversion
  lda #1
  sta $3001
: lda $3000
  cmp #2
  bne :-
Copy:
  ldx #0
: lda $3000,x
  sta $1000,x
  inx
  cpx #$0400
  bne :-
  ldx #0
: lda $6000,x
  sta $1400,x
  inx
  cpx #$0100
  bne :-
  lda #$55
  sta $00
  bra Copy

; The S-CPU's IRQ handler, reached through SIV.
SCpuIrq:
  php
  sep #$20
  pha
  lda #$80
  sta $2202                ; SIC: clear the IRQ from the SA-1
  inc $10
  pla
  plp
  rti

; Reached only if the ROM's IRQ vector were used.
RomIrq:
  php
  sep #$20
  pha
  lda #$80
  sta $2202
  inc $11
  pla
  plp
  rti

; ---- SA-1 side
Sa1Main:
  clc
  xce
  rep #$30
  .a16
  .i16
  lda #$0000
  tcd
  sep #$20
  .a8
  lda #$FF
  sta $222A                ; CIWP: every I-RAM page
  ldx #$07FF
  txs
  lda #$00
  pha
  plb
  lda #$80
  sta $2227                ; CBWE

  stz $2250                ; multiply: -3 x 1000
  lda #$FD
  sta $2251
  lda #$FF
  sta $2252
  lda #$E8
  sta $2253
  lda #$03
  sta $2254
  ldx #0
: lda $2306,x
  sta $10,x
  inx
  cpx #4
  bne :-

  lda #$01
  sta $2250                ; divide: -7 / 2
  lda #$F9
  sta $2251
  lda #$FF
  sta $2252
  lda #$02
  sta $2253
  stz $2254
  ldx #0
: lda $2306,x
  sta $14,x
  inx
  cpx #5
  bne :-

  lda #$02
  sta $2250                ; cumulative sum, MR cleared
  rep #$20
  .a16
  stz $20
SumLoop:
  lda #$7FFF
  sta $2251
  sta $2253                ; the $2254 byte runs it
  inc $20
  sep #$20
  .a8
  lda $230B
  rep #$20
  .a16
  bpl SumLoop
  sep #$20
  .a8
  ldx #0
: lda $2306,x
  sta $22,x
  inx
  cpx #5
  bne :-
  lda $230B
  sta $27

  lda #$80
  sta $2230                ; DCNT: DMA, ROM to I-RAM
  lda #16
  sta $2238
  stz $2239                ; DTC
  lda #<DmaSource
  sta $2232
  lda #>DmaSource
  sta $2233
  stz $2234                ; SDA
  stz $2235
  lda #$01
  sta $2236                ; DDA $000100: runs

  stz $2230                ; line index 0
  lda #$A0
  sta $2230                ; DMA, character conversion type 2
  lda #$01
  sta $2231                ; CDMA: 4bpp, one character per line
  stz $2235
  lda #$02
  sta $2236                ; DDA $000200
  ldx #0
: lda Brf,x
  sta $2240,x
  inx
  cpx #16
  bne :-
  stz $2230

  lda #$84
  sta $2258                ; VBD: auto-increment, 4 bits
  lda #<VarData
  sta $2259
  lda #>VarData
  sta $225A
  stz $225B
  ldx #0
: lda $230C
  sta $30,x
  lda $230D
  sta $31,x
  inx
  inx
  cpx #8
  bne :-

  lda #100
  sta $2212
  stz $2213                ; HCNT 100
  stz $2211                ; CTR
  lda #$01
  sta $2210                ; TMC: H IRQ
  lda #$40
  sta $220A                ; CIE: timer
  cli
: lda $40
  beq :-
  sei
  stz $2210
  stz $220A

  lda #<SCpuIrq
  sta $220E
  lda #>SCpuIrq
  sta $220F                ; SIV
  lda #$C0
  sta $2209                ; SCNT: IRQ to the S-CPU, vector from SIV

  ldx #0
: lda Bitmap,x
  sta $400400,x
  inx
  cpx #32
  bne :-
  lda #$B0
  sta $2230                ; DMA, character conversion type 1
  lda #$01
  sta $2231                ; 4bpp, one character per line
  stz $2232
  lda #$04
  sta $2233
  stz $2234                ; SDA: BW-RAM $000400
  stz $2235
  lda #$03
  sta $2236                ; DDA $000300: armed
  lda #1
  sta $00
: lda $01
  beq :-
  stz $2230
  lda #2
  sta $00

  stz $2250                ; multiply
  rep #$20
  .a16
Work:
  inc $60
  lda $60
  sta $2251
  lda #$0003
  sta $2253
  lda $2306
  sta $406000              ; BW-RAM $6000
  bra Work
  .a8

Sa1Irq:
  php
  sep #$20
  pha
  lda #$40
  sta $220B                ; CIC: timer
  inc $40
  pla
  plp
  rti

DmaSource:
  .byte $11, $22, $33, $44, $55, $66, $77, $88, $99, $AA, $BB, $CC, $DD, $EE, $F0, $0F
Brf:
  .byte 0, 1, 2, 3, 4, 5, 6, 7
  .byte 15, 14, 13, 12, 11, 10, 9, 8
VarData:
  .byte $A5, $3C, $F0, $81, $7E, $00
Bitmap:                    ; 8 rows of 8 4bpp pixels, leftmost in the low nibble
  .byte $10, $32, $54, $76
  .byte $98, $BA, $DC, $FE
  .byte $FF, $00, $FF, $00
  .byte $21, $43, $65, $87
  .byte $0F, $0F, $0F, $0F
  .byte $F0, $F0, $F0, $F0
  .byte $5A, $A5, $5A, $A5
  .byte $12, $34, $56, $78

COPROC_HEADER "QUILLFEN SA-1 TEST   ", $23, $34, $03
LOROM_VECTORS EmptyHandler, RomIrq
