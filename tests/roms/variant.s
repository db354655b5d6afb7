; A content-variant image. Started from the reset vector it sets $10 = $01;
; started at Entry ($00:8000, a boot entry) it sets $10 = $02. Either way it
; then marks the selector screen ($00 = $42), turns on NMI with the automatic
; joypad read and waits; the NMI handler copies pad 1 ($4218/$4219) to
; $02/$03 once the read is done and counts frames in $04.
.include "lorom.inc"

.segment "CODE"
Entry:
  NATIVE_INIT              ; a8, i16
  lda #$02
  bra Common
Reset:
  NATIVE_INIT
  lda #$01
Common:
  sta $10
  lda #$42
  sta $00
  stz $02
  stz $03
  stz $04
  lda #$81
  sta $4200                ; NMI and the automatic joypad read
Idle:
  wai
  bra Idle

Nmi:
  pha
@busy:
  lda $4212
  and #$01
  bne @busy
  lda $4218
  sta $02
  lda $4219
  sta $03
  inc $04
  lda $4210                ; acknowledge
  pla
  rti

LOROM_HEADER "QUILLFEN VARIANT TEST"
LOROM_VECTORS Nmi, EmptyHandler
