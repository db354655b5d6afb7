; HDMA blanking, as drawing demos use it to lengthen the time for uploads:
; channel 0 writes INIDISP ($2100, one byte per line) from a table that keeps
; the screen in forced blank for 32 + 15 lines, lights it for four entries of
; 32 lines, then blanks it again for the rest of the frame. The backdrop is
; white, so exactly the lit lines show: the HDMA of lines 47-174 lights
; scanlines 48-175 (picture rows 47-174).
;
; Each NMI blanks the screen, uploads 3,328 bytes to VRAM by general DMA
; (about 20 lines) and turns the screen on again: the HDMA of line 0 blanks
; it before anything is shown.
.include "lorom.inc"

UPLOAD_SIZE = $0D00

.segment "CODE"
Reset:
  NATIVE_INIT
  lda #$80
  sta $2100          ; forced blank
  stz $2121
  lda #$FF
  sta $2122
  lda #$7F
  sta $2122          ; backdrop white
  stz $4300          ; HDMA mode 0: one byte per line
  stz $4301          ; to $2100
  ldx #HdmaTable
  stx $4302
  stz $4304          ; table in bank 0
  lda #$0F
  sta $2100          ; screen on, full brightness
  lda #$01
  sta $420C          ; HDMA on channel 0
  NMI_WAIT_LOOP

Nmi:
  sep #$20
  .a8
  pha
  lda $4210          ; acknowledge
  lda #$80
  sta $2100          ; forced blank for the upload
  sta $2115          ; VRAM address steps after the high byte
  stz $2116
  stz $2117
  lda #$01
  sta $4310          ; DMA mode 1: VRAM low and high bytes
  lda #$18
  sta $4311
  stz $4312
  lda #$80
  sta $4313
  stz $4314          ; from $00:8000
  stz $4315
  lda #>UPLOAD_SIZE
  sta $4316
  lda #$02
  sta $420B          ; upload on channel 1
  lda #$0F
  sta $2100          ; screen on
  pla
  rti

HdmaTable:
  HDMA_BLANK_TABLE

LOROM_HEADER "QUILLFEN HDMA BLANK  "
LOROM_VECTORS Nmi, EmptyHandler
