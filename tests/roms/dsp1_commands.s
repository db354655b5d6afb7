; A DSP-1 LoROM cartridge (chip set $03, map $20) that runs every command of
; the DSP-1's command set through its ports ($6000 data, $7000 status),
; waiting for RQM before every byte, and stores the output words in order.
; Raster streams three rounds of rising lines and is then stopped by writes.
; Last, a multiply is fed its command and first input, left waiting across
; two frames, and finished.
; WRAM: $00 frame count, $02 stage (1 while the multiply waits), $04 done,
; $0100 the output words.
.include "lorom.inc"

FRAME   = $00
STAGE   = $02
DONE    = $04
CMD     = $06
NIN     = $07
NOUT    = $08
ROUNDS  = $09
COUNT   = $0A
OUTPUT  = $0100

DATA    = $6000
STATUS  = $7000

.segment "CODE"
Reset:
  NATIVE_INIT              ; a8, i16
  stz FRAME
  stz STAGE
  stz DONE
  lda #$80
  sta $4200                ; NMI on

  ldx #Commands
  ldy #OUTPUT
NextCommand:
  lda a:0,x
  cmp #$FF
  beq Split
  sta CMD
  lda a:1,x
  sta NIN
  lda a:2,x
  sta NOUT
  lda a:3,x
  sta ROUNDS
  inx
  inx
  inx
  inx
  jsr WaitRqm
  lda CMD
  sta DATA
  lda NIN
  beq Outputs
  sta COUNT
Inputs:
  jsr WaitRqm
  lda a:0,x
  sta DATA
  jsr WaitRqm
  lda a:1,x
  sta DATA
  inx
  inx
  dec COUNT
  bne Inputs
Outputs:
  lda NOUT
  beq NextCommand
Round:
  lda NOUT
  sta COUNT
Word:
  jsr WaitRqm
  lda DATA
  sta a:0,y
  jsr WaitRqm
  lda DATA
  sta a:1,y
  iny
  iny
  dec COUNT
  bne Word
  dec ROUNDS
  bne Round
  lda CMD
  cmp #$0A
  bne NextCommand
  ; Raster goes on until the host writes through a whole round.
  lda NOUT
  asl
  sta COUNT
Stop:
  jsr WaitRqm
  stz DATA
  dec COUNT
  bne Stop
  bra NextCommand

Split:
  jsr WaitRqm
  stz DATA                 ; multiply
  jsr WaitRqm
  lda #$34
  sta DATA
  jsr WaitRqm
  lda #$12
  sta DATA                 ; $1234
  lda #1
  sta STAGE
  lda FRAME
  clc
  adc #2
WaitFrames:
  wai
  cmp FRAME
  bne WaitFrames
  stz STAGE
  jsr WaitRqm
  lda #$78
  sta DATA
  jsr WaitRqm
  lda #$56
  sta DATA                 ; $5678
  jsr WaitRqm
  lda DATA
  sta a:0,y
  jsr WaitRqm
  lda DATA
  sta a:1,y
  lda #1
  sta DONE
Forever:
  wai
  bra Forever

WaitRqm:
  lda STATUS
  bpl WaitRqm
  rts

Nmi:
  rep #$20
  .a16
  pha
  inc FRAME
  pla
  sep #$20
  .a8
  bit $4210
  rti

.segment "RODATA"
; command, input words, output words, rounds; then the input words.
.macro COMMAND cmd, nin, nout, rounds
  .byte cmd, nin, nout, rounds
.endmacro
Commands:
  COMMAND $00, 2, 1, 1
  .word $4000, $4000
  COMMAND $20, 2, 1, 1
  .word $4000, $4000
  COMMAND $00, 2, 1, 1
  .word $8000, $8000
  COMMAND $10, 2, 2, 1
  .word $0000, $0000
  COMMAND $10, 2, 2, 1
  .word $4000, $0000
  COMMAND $10, 2, 2, 1
  .word $C000, $0000
  COMMAND $10, 2, 2, 1
  .word $1234, $0003
  COMMAND $04, 2, 2, 1
  .word $2000, $4000
  COMMAND $08, 3, 2, 1
  .word $0100, $0200, $0300
  COMMAND $0C, 3, 2, 1
  .word $1000, $0100, $0200
  COMMAND $18, 4, 1, 1
  .word $0100, $0200, $0300, $0100
  COMMAND $28, 3, 1, 1
  .word $0000, $0000, $0000
  COMMAND $28, 3, 1, 1
  .word $0100, $0100, $0100
  COMMAND $28, 3, 1, 1
  .word $0123, $0456, $0789
  COMMAND $80, 0, 0, 1
  COMMAND $02, 7, 4, 1
  .word $0000, $0000, $0100, $0400, $0300, $1000, $E000
  COMMAND $06, 3, 3, 1
  .word $0040, $0080, $0000
  COMMAND $0A, 1, 4, 3
  .word $FF90
  .byte $FF

CHIP_HEADER "QUILLFEN DSP-1 TEST  ", $03, $01, $00
LOROM_VECTORS Nmi, EmptyHandler
