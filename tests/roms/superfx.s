; SuperFX cartridge (chipset $15, 64 KiB of GSU RAM). Each job plots a
; 128x128 square in 4bpp with colour (x + y + job number), then sums the first
; 256 words of the frame buffer into GSU RAM $1F00 and stops, which raises
; the GSU IRQ. The main CPU waits in work RAM while the GSU owns ROM and RAM,
; takes the IRQ, stores the sum and starts the next job (from work RAM: the
; CPU reads ROM as the GSU's vector table while the GSU runs).
; WRAM: $00 job count (16-bit), $02 IRQ seen, $0200 sums (64 words, by job
; number modulo 64), $0300 the wait loop.
.include "lorom.inc"
.include "coproc.inc"
.include "gsu.inc"

JOBS  = $00
DONE  = $02
SUMS  = $0200
WAIT  = $0300

.segment "CODE"
Reset:
  NATIVE_INIT              ; a8, i16
  ldx #0
: lda WaitCode,x
  sta WAIT,x
  inx
  cpx #WaitCodeEnd-WaitCode
  bne :-
  stz JOBS
  stz JOBS+1
  lda #$01
  sta $3039                ; CLSR: 21 MHz
  stz $3037                ; CFGR: IRQ on STOP
  stz $3038                ; SCBR: frame buffer at $70:0000
  lda #$19
  sta $303A                ; SCMR: 4bpp, 128 rows, GSU owns ROM and RAM
  stz $3034                ; PBR 0
  cli
Next:
  stz DONE
  lda JOBS
  sta $3006                ; R3 = job number
  lda JOBS+1
  sta $3007
  lda #<GsuJob
  sta $301E                ; R15 low byte
  jml WAIT
Resume:
  rep #$20
  .a16
  lda JOBS
  and #63
  asl
  tax
  lda $701F00
  sta SUMS,x
  inc JOBS
  sep #$20
  .a8
  bra Next

; Runs from work RAM: ROM belongs to the GSU from its start until it stops.
WaitCode:
  lda #>GsuJob
  sta $301F                ; R15 high byte: GO
@wait:
  sei
  lda DONE
  bne :+
  wai
  cli
  bra @wait
: cli
  jml Resume
WaitCodeEnd:

; The GSU has stopped, so the vectors come from ROM again.
Irq:
  php
  sep #$20
  pha
  lda $3031                ; clears the IRQ flag
  lda #1
  sta DONE
  pla
  plp
  rti

GsuJob:
  gsu_ibt 2, 0             ; y
  gsu_iwt 13, PixelLoop
Row:
  gsu_ibt 1, 0             ; x
  gsu_iwt 12, 128
PixelLoop:
  gsu_from 1
  gsu_to 0
  gsu_add 2                ; r0 = x + y
  gsu_add 3                ; + job
  gsu_color
  gsu_loop
  gsu_plot                 ; delay slot: x + 1
  gsu_inc 2
  gsu_iwt 0, 128
  gsu_from 2
  gsu_cmp 0
  gsu_bne Row
  gsu_nop
  gsu_ibt 4, 0
  gsu_ibt 5, 0
  gsu_iwt 12, 256
  gsu_iwt 13, SumLoop
SumLoop:
  gsu_to 6
  gsu_ldw 4
  gsu_with 5
  gsu_add 6
  gsu_inc 4
  gsu_loop
  gsu_inc 4                ; delay slot
  gsu_sm $1F00, 5
  gsu_stop
  gsu_nop

COPROC_HEADER "QUILLFEN SUPERFX TEST", $20, $15, $00
LOROM_VECTORS EmptyHandler, Irq
