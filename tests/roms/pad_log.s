; Logs the first pad: in each vblank the NMI handler waits for the automatic
; joypad read, then stores the pad word ($4218/$4219: bit 15 B, 14 Y, 13
; Select, 12 Start, 11 Up, 10 Down, 9 Left, 8 Right, 7 A, 6 X, 5 L, 4 R) as
; entry n, at SRAM offset 2n, for the n-th vblank after power-on. Entry 0 is
; never written. 8 KiB of battery SRAM hold entries up to 4,095; later
; vblanks are not logged. SRAM is not cleared, so a run starts from an empty
; save. WRAM $00 holds the next entry number.
.include "lorom.inc"

FRAME = $00

.segment "HEADER"
  .byte "QUILLFEN PAD LOG     "
  .byte $20                ; LoROM
  .byte $02                ; ROM, RAM and battery
  .byte $05                ; 32 KiB ROM
  .byte $03                ; 8 KiB SRAM
  .byte $01, $01, $00
  .word $FFFF, $0000

.segment "CODE"
Reset:
  NATIVE_INIT              ; a8, i16
  ldx #$0001
  stx FRAME
  lda #$81
  sta $4200                ; NMI and automatic joypad read on
Loop:
  wai
  bra Loop

Nmi:
  NMI_AFTER_PAD_READ
  rep #$20
  .a16
  lda FRAME
  cmp #$1000
  bcs @done
  asl a
  tax
  lda $4218
  sta f:$700000,x
  inc FRAME
@done:
  rep #$30
  plx
  pla
  rti

LOROM_VECTORS Nmi, EmptyHandler
