; Drives the MSU-1: copies the identification "S-MSU1" ($2002-$2007) to
; WRAM $00-$05, seeks the data file to $00000010 and copies its next 8 bytes
; ($2001) to $08-$0F, selects track 1, sets full volume and starts it with
; repeat, then copies the status ($2000) to $10. $11 = $A5 once done.
.include "lorom.inc"

.segment "CODE"
Reset:
  NATIVE_INIT              ; a8, i16
  ldx #$0000
@ident:
  lda $2002,x
  sta $00,x
  inx
  cpx #$0006
  bne @ident

  lda #$10                 ; data seek address $00000010; the $2003 write seeks
  sta $2000
  stz $2001
  stz $2002
  stz $2003
  ldx #$0000
@data:
  lda $2001
  sta $08,x
  inx
  cpx #$0008
  bne @data

  lda #$01                 ; track 1: low byte, then the high byte opens it
  sta $2004
  stz $2005
  lda #$FF
  sta $2006                ; volume
  lda #$03
  sta $2007                ; play with repeat
  lda $2000
  sta $10
  lda #$A5
  sta $11
Idle:
  wai
  bra Idle

LOROM_HEADER "QUILLFEN MSU-1 TEST  "
LOROM_VECTORS EmptyHandler, EmptyHandler
