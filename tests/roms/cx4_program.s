; A CX4 cartridge whose HG51B program multiplies two 24-bit numbers, reads
; the data ROM (by the accumulator and by an immediate index), calls a
; subroutine and halts with the IRQ. The S-CPU fills the CX4's data RAM by a
; CX4 DMA from ROM, starts the program, suspends it across two frames,
; resumes it, waits for the IRQ and copies the results out.
; WRAM: $00 frame count, $02 stage (1 while the program is suspended),
; $04 IRQs seen, $06 done, $0100-$010B the results (data RAM $10-$1B).
.include "lorom.inc"

FRAME   = $00
STAGE   = $02
IRQS    = $04
DONE    = $06
RESULTS = $0100

; One HG51B instruction: group, operand shift or byte lane, immediate.
.macro HG grp, lane, imm
  .word ((grp) << 10) | ((lane) << 8) | ((imm) & $FF)
.endmacro

.segment "CODE"
Reset:
  NATIVE_INIT              ; a8, i16
  stz FRAME
  stz STAGE
  stz IRQS
  stz DONE
  lda #$80
  sta $4200                ; NMI on

  ; CX4 DMA: the nine input bytes from ROM into data RAM $000
  lda #<Cx4Input
  sta $7F40
  lda #>Cx4Input
  sta $7F41
  stz $7F42
  lda #Cx4InputEnd-Cx4Input
  sta $7F43
  stz $7F44
  stz $7F45
  lda #$60
  sta $7F46
  stz $7F47                ; target $006000; the transfer starts
WaitDma:
  lda $7F5E
  bmi WaitDma

  ; program bank base, page 0, start at word 0
  lda #<Cx4Program
  sta $7F49
  lda #>Cx4Program
  sta $7F4A
  stz $7F4B
  stz $7F4D
  stz $7F4E
  stz $7F4F                ; runs
  sta $7F55                ; suspended until resumed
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
  sta $7F5D                ; resumed

  cli
WaitIrq:
  wai
  lda IRQS
  beq WaitIrq
  sei

  ldx #0
Copy:
  lda $6010,x
  sta RESULTS,x
  inx
  cpx #12
  bne Copy
  lda #1
  sta DONE
Forever:
  wai
  bra Forever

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

; The CX4 raises its IRQ when it halts; writing $7F51 with bit 0 set clears
; the line, and 0 enables it again.
Irq:
  pha
  lda #1
  sta $7F51
  stz $7F51
  inc IRQS
  pla
  rti

.segment "RODATA"
Cx4Input:
  .faraddr $012345         ; x
  .faraddr $FFF000         ; y = -4096
  .faraddr 255             ; data ROM index
Cx4InputEnd:

Cx4Program:
  HG 62, 0, 0              ;  0 a, p, ram, dpr = 0
  HG 25, 0, 200            ;  1 a = 200
  HG 37, 0, 1              ;  2 a = a - 1
  HG 3, 0, 5               ;  3 jump to 5 when zero
  HG 2, 0, 2               ;  4 jump to 2
  HG 27, 0, 0              ;  5 ram lanes = data RAM 0-2
  HG 27, 1, 1
  HG 27, 2, 2
  HG 24, 0, $0C            ;  8 a = ram
  HG 60, 0, 0              ;  9 gpr0 = x
  HG 27, 0, 3              ; 10 ram lanes = data RAM 3-5
  HG 27, 1, 4
  HG 27, 2, 5
  HG 24, 0, $0C            ; 13 a = y
  HG 38, 0, $60            ; 14 mul = a * gpr0
  HG 24, 0, $02            ; 15 a = mul bits 0-23
  HG 56, 0, $0C            ; 16 ram = a
  HG 59, 0, $10            ; 17 data RAM $10-$12 = ram lanes
  HG 59, 1, $11
  HG 59, 2, $12
  HG 24, 0, $01            ; 20 a = mul bits 24-47
  HG 56, 0, $0C
  HG 59, 0, $13            ; 22 data RAM $13-$15
  HG 59, 1, $14
  HG 59, 2, $15
  HG 27, 0, 6              ; 25 ram lanes = data RAM 6-8
  HG 27, 1, 7
  HG 27, 2, 8
  HG 24, 0, $0C            ; 28 a = the index
  HG 28, 0, 0              ; 29 rom = data ROM[a]
  HG 24, 0, $08            ; 30 a = rom
  HG 10, 0, 44             ; 31 call 44
  HG 56, 0, $0C            ; 32 ram = a
  HG 59, 0, $16            ; 33 data RAM $16-$18
  HG 59, 1, $17
  HG 59, 2, $18
  HG 29, 1, 1              ; 36 rom = data ROM[257]
  HG 24, 0, $08            ; 37 a = rom
  HG 49, 0, 4              ; 38 a = a >> 4
  HG 56, 0, $0C            ; 39 ram = a
  HG 59, 0, $19            ; 40 data RAM $19-$1B
  HG 59, 1, $1A
  HG 59, 2, $1B
  HG 63, 0, 0              ; 43 halt, IRQ
  HG 33, 0, $23            ; 44 a = a + $23
  HG 15, 0, 0              ; 45 return

CHIP_HEADER "QUILLFEN CX4 PROGRAM ", $F3, $33, $10
LOROM_VECTORS Nmi, Irq
