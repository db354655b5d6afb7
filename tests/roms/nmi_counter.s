; Counts NMIs: the handler increments the 16-bit word at $7E:0000; the main
; loop waits with WAI. After N frames the counter holds N-1.
.include "lorom.inc"

.segment "CODE"
Reset:
  NATIVE_INIT
  stz $00
  stz $01
  NMI_WAIT_LOOP

Nmi:
  rep #$20
  .a16
  pha
  inc $00
  pla
  sep #$20
  .a8
  lda $4210          ; acknowledge
  rti

LOROM_HEADER "QUILLFEN NMI COUNTER "
LOROM_VECTORS Nmi, EmptyHandler
