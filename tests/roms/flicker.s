; Flicker: the backdrop alternates between two colours every frame. The
; first colour is set before the screen comes on; each NMI writes the other
; one into colour 0 for the next frame. Colours: $0C5F and $69A6 (BGR555).
.include "lorom.inc"

COLOUR_A = $0C5F
COLOUR_B = $69A6

.segment "CODE"
Reset:
  NATIVE_INIT
  lda #$80
  sta $2100          ; forced blank
  stz $2121
  lda #<COLOUR_A
  sta $2122
  lda #>COLOUR_A
  sta $2122
  stz $00            ; 0: colour A shows
  lda #$0F
  sta $2100          ; screen on, full brightness
  NMI_WAIT_LOOP

Nmi:
  sep #$20
  .a8
  pha
  lda $4210          ; acknowledge
  stz $2121
  lda $00
  eor #$01
  sta $00
  beq @a
  lda #<COLOUR_B
  sta $2122
  lda #>COLOUR_B
  sta $2122
  pla
  rti
@a:
  lda #<COLOUR_A
  sta $2122
  lda #>COLOUR_A
  sta $2122
  pla
  rti

LOROM_HEADER "QUILLFEN FLICKER     "
LOROM_VECTORS Nmi, EmptyHandler
