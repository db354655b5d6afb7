; Runs a few frames, then jumps into bank $40, where no code of this title
; lives: a corrupted control transfer for the interpreter's bank trap.
.include "lorom.inc"

.segment "CODE"
Reset:
  NATIVE_INIT
  stz $00
  lda #$80
  sta $4200          ; NMI on
  cli
Wait:
  wai
  lda $00
  cmp #10
  bcc Wait
  jml $408000

Nmi:
  inc $00
  lda $4210          ; acknowledge
  rti

LOROM_HEADER "QUILLFEN BAD BANK    "
LOROM_VECTORS Nmi, EmptyHandler
