; Control transfers for interpreter-coverage capture. Once per frame the main
; loop calls a subroutine with JSR and one with JSL, jumps through a
; JMP (a,x) table (entry 0 on even frames, entry 1 on odd ones), and calls a
; routine it copied to $7E:8000 at start.
; WRAM: $00 frame count, $10 JSR count, $11 JSL count, $12 table entry A
; count, $13 entry B count, $20 RAM routine count, $22 $5A once it ran.
.include "lorom.inc"

FRAME   = $00
RAMCODE = $7E8000

.segment "CODE"
Reset:
  NATIVE_INIT              ; a8, i16
  ldx #$0000
@clear:
  stz $00,x
  inx
  cpx #$0030
  bne @clear
  ldx #$0000
@copy:
  lda RamCode,x
  sta f:RAMCODE,x
  inx
  cpx #RamCodeEnd-RamCode
  bne @copy
  lda #$80
  sta $4200                ; NMI on
  cli

Main:
  jsr ShortSub
  jsl LongSub
  lda FRAME
  and #$01
  asl a
  tax                      ; x = 0 or 2
  jmp (JumpTable,x)
Back:
  jsl RAMCODE
  wai
  bra Main

EntryA:
  inc $12
  jmp Back

EntryB:
  inc $13
  jmp Back

ShortSub:
  inc $10
  rts

LongSub:
  inc $11
  rtl

Nmi:
  rep #$20
  .a16
  pha
  inc FRAME
  pla
  sep #$20
  .a8
  lda $4210                ; acknowledge
  rti

.segment "RODATA"
JumpTable:
  .word EntryA, EntryB

; Runs at $7E:8000 (position independent).
RamCode:
  inc $20
  lda #$5A
  sta $22
  rtl
RamCodeEnd:

LOROM_HEADER "QUILLFEN COVERAGE ROM"
LOROM_VECTORS Nmi, EmptyHandler
