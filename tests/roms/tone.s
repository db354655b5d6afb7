; Plays a tone over a red screen: uploads a sound program, its sample
; directory and a one-block looping BRR square wave through the IPL
; handshake, then starts it. The sound program sets the S-DSP up (voice 0,
; direct gain, 1 kHz) and keys the voice on. The picture is the backdrop
; alone, colour 0 = pure red. 2 KiB of battery SRAM, whose first byte is $A5.
; WRAM $00 = 1 once the upload finished.
.include "lorom.inc"

DONE = $00

.segment "HEADER"
  .byte "QUILLFEN TONE TEST   "
  .byte $20                ; LoROM
  .byte $02                ; ROM, RAM and battery
  .byte $05                ; 32 KiB ROM
  .byte $01                ; 2 KiB SRAM
  .byte $01, $01, $00
  .word $FFFF, $0000

.segment "CODE"
Reset:
  NATIVE_INIT              ; a8, i16
  lda #$80
  sta $2100                ; forced blank
  stz DONE
  lda #$A5
  sta f:$700000            ; SRAM byte 0

  stz $2121                ; CGRAM colour 0: red (BGR555 $001F)
  lda #$1F
  sta $2122
  stz $2122
  stz $212C                ; no layers: the backdrop only
  lda #$0F
  sta $2100                ; display on, full brightness

@ready:                    ; the IPL announces itself with $AA $BB
  lda $2140
  cmp #$AA
  bne @ready
  lda $2141
  cmp #$BB
  bne @ready

  ldx #$0200               ; destination in sound RAM
  stx $2142
  lda #$01
  sta $2141
  lda #$CC
  sta $2140
@ack:
  cmp $2140
  bne @ack

  ldx #$0000
@byte:
  lda Payload,x
  sta $2141
  txa                      ; low byte of the index
  sta $2140
@echo:
  cmp $2140
  bne @echo
  inx
  cpx #PayloadEnd - Payload
  bne @byte

  ldy #$0200               ; run it: address, 0 on port 1, index + 2 on port 0
  sty $2142
  stz $2141
  txa
  inc a
  sta $2140
@start:
  cmp $2140
  bne @start

  lda #$01
  sta DONE
@forever:
  bra @forever

; Sound RAM $0200-$0408.
.segment "RODATA"
.macro DSP reg, value
  .byte $8F, reg, $F2        ; mov $F2, #reg
  .byte $8F, value, $F3      ; mov $F3, #value
.endmacro
Payload:
  DSP $6C, $20             ; FLG: out of reset, unmuted, no echo writes
  DSP $0C, $7F             ; MVOL L
  DSP $1C, $7F             ; MVOL R
  DSP $2C, $00             ; EVOL L
  DSP $3C, $00             ; EVOL R
  DSP $5D, $03             ; DIR: directory at $0300
  DSP $00, $30             ; V0 VOL L
  DSP $01, $30             ; V0 VOL R
  DSP $02, $00             ; V0 PITCH: $0800, 16 samples a period -> 1 kHz
  DSP $03, $08
  DSP $04, $00             ; V0 SRCN 0
  DSP $05, $00             ; V0 ADSR1: gain mode
  DSP $07, $7F             ; V0 GAIN: direct, full
  DSP $2D, $00             ; PMON
  DSP $3D, $00             ; NON
  DSP $4D, $00             ; EON
  DSP $5C, $00             ; KOF
  DSP $4C, $01             ; KON voice 0
  .byte $2F, $FE           ; bra $
  .res $0300 - $0200 - (* - Payload), $00
  .word $0400, $0400       ; directory entry 0: start and loop
  .res $0400 - $0300 - 4, $00
  ; One BRR block, shift 12, filter 0, loop and end: eight samples of +7,
  ; eight of -8.
  .byte $C3, $77, $77, $77, $77, $88, $88, $88, $88
PayloadEnd:

LOROM_VECTORS EmptyHandler, EmptyHandler
