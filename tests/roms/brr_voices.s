; Plays BRR samples on the S-DSP: uploads a sound program, a sample directory
; and a looped BRR sample through the SPC700 boot ROM's handshake on
; $2140-$2143, starts the program, then keeps the ports busy: every NMI writes
; a frame count to port 0 while the main loop polls port 1, where the sound
; program echoes port 0.
;
; The sound program keys voices 0 and 1 on (voice 1 with echo), and re-keys
; voice 1 at a new pitch every 16 ticks of timer 0 (32 Hz).
;
; Work RAM: $0000 NMI count, $0002 last port-1 byte, $0004 upload done ($01).
.include "lorom.inc"

SPC_BASE = $0200

; Pads the image up to audio-RAM address adr.
.macro ARAM_AT adr
  .res SpcImage + (adr - SPC_BASE) - *, $00
.endmacro

.segment "CODE"
Reset:
  NATIVE_INIT
  stz $04
  ldx #$0000
  stx $00
  stx $02

  ; The boot ROM shows $AA/$BB on ports 0/1 when it is ready.
@ready:
  ldx $2140
  cpx #$BBAA
  bne @ready

  ; One block at SPC_BASE: destination, "more data" in port 1, $CC in port 0.
  ldx #SPC_BASE
  stx $2142
  lda #$01
  sta $2141
  lda #$CC
  sta $2140
@kick:
  cmp $2140
  bne @kick

  ; Each byte: data in port 1, the byte's index (low 8 bits) in port 0; the
  ; boot ROM echoes the index once it stored the byte.
  ldx #$0000
@byte:
  lda SpcImage,x
  sta $2141
  txa
  sta $2140
@echo:
  cmp $2140
  bne @echo
  inx
  cpx #SpcImageEnd - SpcImage
  bne @byte

  ; End: entry point in ports 2-3, 0 in port 1, and a port-0 value two past
  ; the last index (never 0), which the boot ROM echoes before it jumps.
  ldy #SPC_BASE
  sty $2142
  stz $2141
  txa
  inc a
  bne :+
  inc a
: sta $2140
@start:
  cmp $2140
  bne @start

  lda #$01
  sta $04
  lda #$80
  sta $4200          ; NMI on
  cli
@poll:
  lda $2141
  sta $02
  bra @poll

Nmi:
  rep #$20
  .a16
  pha
  inc $00
  sep #$20
  .a8
  lda $00
  sta $2140
  lda $4210          ; acknowledge
  rep #$20
  .a16
  pla
  sep #$20
  .a8
  rti

; ---------------------------------------------------------------------------
; Audio RAM image from SPC_BASE: program ($0200), DSP register table ($0280),
; voice-1 pitch table ($02E0), sample directory ($0300), BRR sample ($0400).
; ---------------------------------------------------------------------------
.segment "RODATA"
SpcImage:
  ; $0200: write the (register, value) pairs at $0280 until register $FF.
  .byte $CD, $00             ; 0200 MOV X,#$00
  .byte $F5, $80, $02        ; 0202 MOV A,$0280+X
  .byte $68, $FF             ; 0205 CMP A,#$FF
  .byte $F0, $0B             ; 0207 BEQ $0214
  .byte $C4, $F2             ; 0209 MOV $F2,A
  .byte $3D                  ; 020B INC X
  .byte $F5, $80, $02        ; 020C MOV A,$0280+X
  .byte $C4, $F3             ; 020F MOV $F3,A
  .byte $3D                  ; 0211 INC X
  .byte $2F, $EE             ; 0212 BRA $0202
  ; Timer 0: 8 kHz / 250 = 32 ticks a second.
  .byte $8F, $FA, $FA        ; 0214 MOV $FA,#$FA
  .byte $8F, $01, $F1        ; 0217 MOV $F1,#$01
  .byte $8F, $00, $00        ; 021A MOV $00,#$00   tick count
  .byte $8F, $00, $01        ; 021D MOV $01,#$00   pitch index
  ; Main loop: echo port 0 into port 1; count timer ticks.
  .byte $E4, $F4             ; 0220 MOV A,$F4
  .byte $C4, $F5             ; 0222 MOV $F5,A
  .byte $E4, $FD             ; 0224 MOV A,$FD
  .byte $F0, $F8             ; 0226 BEQ $0220
  .byte $60                  ; 0228 CLRC
  .byte $84, $00             ; 0229 ADC A,$00
  .byte $C4, $00             ; 022B MOV $00,A
  .byte $68, $10             ; 022D CMP A,#$10
  .byte $90, $EF             ; 022F BCC $0220
  ; Every 16 ticks: voice 1 gets the next pitch and is keyed on again.
  .byte $8F, $00, $00        ; 0231 MOV $00,#$00
  .byte $F8, $01             ; 0234 MOV X,$01
  .byte $8F, $13, $F2        ; 0236 MOV $F2,#$13   V1 P(H)
  .byte $F5, $E0, $02        ; 0239 MOV A,$02E0+X
  .byte $C4, $F3             ; 023C MOV $F3,A
  .byte $3D                  ; 023E INC X
  .byte $7D                  ; 023F MOV A,X
  .byte $28, $07             ; 0240 AND A,#$07
  .byte $C4, $01             ; 0242 MOV $01,A
  .byte $8F, $4C, $F2        ; 0244 MOV $F2,#$4C   KON
  .byte $8F, $02, $F3        ; 0247 MOV $F3,#$02
  .byte $2F, $D4             ; 024A BRA $0220
  ARAM_AT $0280

  ; $0280: S-DSP registers, (register, value), ended by $FF.
  .byte $6C, $20             ; FLG: running, unmuted, echo writes off
  .byte $5D, $03             ; DIR: directory at $0300
  .byte $0C, $60, $1C, $60   ; MVOL L/R
  .byte $2C, $28, $3C, $28   ; EVOL L/R
  .byte $6D, $60             ; ESA: echo buffer at $6000
  .byte $7D, $02             ; EDL: 32 ms (4 KiB)
  .byte $0D, $48             ; EFB
  .byte $0F, $50, $1F, $20, $2F, $10, $3F, $00
  .byte $4F, $00, $5F, $00, $6F, $00, $7F, $F8  ; FIR taps
  .byte $2D, $00, $3D, $00   ; PMON, NON off
  .byte $4D, $02             ; EON: voice 1
  .byte $5C, $00             ; KOFF clear
  .byte $00, $40, $01, $40   ; V0 VOL L/R
  .byte $02, $00, $03, $10   ; V0 pitch $1000 (one sample per output frame)
  .byte $04, $00             ; V0 SRCN 0
  .byte $05, $8F, $06, $E0   ; V0 ADSR: attack 15, sustain level 7, no decay
  .byte $10, $30, $11, $50   ; V1 VOL L/R
  .byte $12, $00, $13, $08   ; V1 pitch $0800
  .byte $14, $00             ; V1 SRCN 0
  .byte $15, $AA, $16, $2F   ; V1 ADSR: attack 10, decay 2, sustain level 1, rate 15
  .byte $4C, $03             ; KON voices 0 and 1
  .byte $6C, $00             ; FLG: echo writes on
  .byte $FF
  ARAM_AT $02E0

  ; $02E0: voice-1 pitch high bytes.
  .byte $04, $05, $06, $08, $0A, $0C, $10, $14
  ARAM_AT $0300

  ; $0300: directory entry 0: start $0400, loop $0400.
  .byte $00, $04, $00, $04
  ARAM_AT $0400

  ; $0400: a triangle wave, 32 samples a period (filter 0, shift 12), looped.
  .byte $C0, $01, $23, $45, $67, $76, $54, $32, $10
  .byte $C0, $0F, $ED, $CB, $A9, $89, $AB, $CD, $EF
  .byte $C0, $01, $23, $45, $67, $76, $54, $32, $10
  .byte $C3, $0F, $ED, $CB, $A9, $89, $AB, $CD, $EF
SpcImageEnd:

LOROM_HEADER "QUILLFEN BRR VOICES  "
LOROM_VECTORS Nmi, EmptyHandler
