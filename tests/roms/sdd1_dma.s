; An S-DD1 cartridge (chip set $43, maker $33): four compressed streams,
; one per bit-plane type, each decompressed by a DMA through the S-DD1 into
; work RAM (by the WRAM port $2180), one a frame; then a DMA of count 0
; (65,536 bytes) of the first stream into bank $7F. The streams were made
; by the compressor in tests/support from sdd1_test::Pattern.
; ROM $8000: the $C0-bank addresses of the four streams.
; WRAM: $00 frame count, $02 stage (the streams done), $04 done, $2000,
; $2400, $2800, $2C00 the streams.
.include "lorom.inc"

FRAME   = $00
STAGE   = $02
DONE    = $04
INDEX   = $06

.segment "CODE"
StreamTable:
  .faraddr $C00000 + Stream0 - $8000
  .faraddr $C00000 + Stream1 - $8000
  .faraddr $C00000 + Stream2 - $8000
  .faraddr $C00000 + Stream3 - $8000

Reset:
  NATIVE_INIT              ; a8, i16
  stz FRAME
  stz STAGE
  stz DONE
  lda #$80
  sta $4200                ; NMI on
  stz $4804                ; $C0-$CF: the first 1 MiB of ROM
  lda #$01
  sta $4805                ; $D0-$DF: the second

  ldx #0
Next:
  stx INDEX
  lda FRAME
WaitFrame:
  wai
  cmp FRAME
  beq WaitFrame
  ldx INDEX
  lda Destinations,x
  sta $2181
  lda Destinations+1,x
  sta $2182
  stz $2183
  lda Lengths,x
  sta $4305
  lda Lengths+1,x
  sta $4306
  lda Sources,x
  sta $4302
  lda Sources+1,x
  sta $4303
  lda #$C0
  sta $4304
  jsr Transfer
  inc STAGE
  ldx INDEX
  inx
  inx
  cpx #8
  bne Next

  ; 65,536 bytes of stream 0 into $7F:0000
  stz $2181
  stz $2182
  lda #1
  sta $2183
  stz $4305
  stz $4306
  lda StreamTable
  sta $4302
  lda StreamTable+1
  sta $4303
  lda StreamTable+2
  sta $4304
  jsr Transfer
  lda #1
  sta DONE
Forever:
  wai
  bra Forever

; DMA channel 0, A-bus to the WRAM port, through the S-DD1.
Transfer:
  stz $4300
  lda #$80
  sta $4301
  lda #$01
  sta $4800
  sta $4801
  sta $420B
  rts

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

.segment "RODATA"
Destinations:
  .word $2000, $2400, $2800, $2C00
Lengths:
  .word 256, 512, 384, 255
Sources:
  .word Stream0 - $8000, Stream1 - $8000, Stream2 - $8000, Stream3 - $8000
Stream0:
  .byte $00, $FC, $7C, $03, $FF, $00, $01, $80, $3F, $7F, $EA, $01, $80, $04, $80, $F7
  .byte $83, $FC, $0F, $0B, $0C, $F7, $F1, $E0, $01, $60, $F0, $6B, $C7, $81, $80, $4A
  .byte $1F, $A7, $C0, $01, $23, $FE, $9C, $C8, $0F, $98, $DF, $7F, $D0, $02, $5B, $0D
  .byte $7D, $40, $08, $0B, $03, $F3, $F8, $00, $17, $BE, $FD, $9E, $B5, $4B, $FC, $F9
  .byte $81, $A9, $86, $F9, $67, $5C, $FC, $07, $68, $37, $E4, $27, $9F, $EE, $FE, $51
  .byte $66, $68, $5F, $CF, $FE, $7D, $DD, $31, $5F, $FE, $72, $FB, $EF, $9F, $59, $90
  .byte $F4, $F4, $E5, $F5, $E3, $DE, $3E, $13, $05, $7C, $1E, $FF, $FC, $71, $60, $B3
  .byte $8F, $F7, $BD, $94, $F4, $FF, $28, $3E, $EF, $BF, $02, $3E, $67, $C3, $E7, $DF
  .byte $82, $06, $01, $30, $37, $FF, $80, $C0, $4C, $BF, $FE, $C8, $FE, $8C, $F8, $6F
  .byte $FF, $FC, $F1, $A0, $47, $87, $FF, $EF, $01, $00, $05, $80, $FF, $3F, $06, $00
  .byte $0F, $BF, $DC, $CD, $FC, $6D, $0D, $FF, $F6, $49, $18, $98, $BB, $F7, $80, $00
  .byte $C1, $FB, $F8, $00, $23, $FF, $EE, $6F, $CF, $96, $FA, $FF, $B0, $1C, $5C, $18
Stream1:
  .byte $50, $EB, $40, $9E, $78, $55, $4E, $03, $13, $FE, $CC, $40, $E0, $86, $20, $0E
  .byte $A4, $40, $E1, $29, $21, $AF, $CF, $CC, $13, $23, $A0, $1F, $B2, $80, $71, $51
  .byte $A2, $FF, $9F, $7B, $8B, $8C, $9C, $64, $B2, $50, $A6, $E6, $EC, $D7, $E6, $FD
  .byte $17, $27, $74, $DB, $3F, $8F, $7F, $FF, $0B, $46, $1B, $8F, $F1, $5F, $F5, $BC
  .byte $AF, $37, $B2, $09, $FC, $C7, $7D, $7F, $4C, $56, $88, $32, $B6, $3F, $FE, $7B
  .byte $DC, $7E, $58, $30, $DE, $0E, $FB, $F3, $8A, $A1, $09, $9C, $87, $FF, $AE, $F2
  .byte $8F, $8F, $09, $7D, $07, $BA, $F9, $12, $B0, $C5, $8C, $4F, $FF, $5E, $68, $67
  .byte $8A, $12, $F5, $11, $BF, $40, $C1, $8B, $98, $1D, $FF, $FF, $57, $E0, $3E, $43
  .byte $20, $3F, $5A, $F2, $20, $87, $6A, $25, $FF, $D5, $E8, $27, $F1, $8C, $61, $7B
  .byte $77, $D8, $86, $22, $11, $D7, $FD, $6A, $71, $57, $91, $0C, $2F, $6E, $F9, $D0
  .byte $A8, $43, $85, $FF, $5D, $D8, $5E, $A3, $81, $8F, $2E, $BF, $CD, $CD, $A0, $99
  .byte $F2, $9F, $FF, $7D, $EA, $94, $F3, $0A, $26, $C2, $F5, $EF, $8E, $32, $E1, $AB
  .byte $17, $9F, $F7, $DE, $52, $79, $F0, $69, $E3, $AD, $5E, $F4, $91, $10, $8D, $D0
  .byte $BF, $FB, $EF, $1A, $7C, $B0, $55, $D8, $5E, $B7, $F2, $24, $5C, $4A, $E8, $CF
  .byte $FB, $EF, $44, $9F, $88, $59, $98, $5C, $FF, $CA, $19, $04, $0C, $DF, $FF, $FB
  .byte $3B, $E6, $1F, $80, $62, $42, $EB, $DF, $20, $C8, $61, $B5, $7F, $B3, $D4, $C7
  .byte $E3, $21, $15, $66, $EF, $22, $0C, $63, $1D, $FF, $4F, $DC, $C7, $E3, $41, $0F
  .byte $37, $3E, $63, $0C, $C6, $5E, $FF, $F6, $FA, $99, $78, $C8, $41, $FA, $E7, $FE
  .byte $98, $CB, $8D, $5F, $63, $BF, $EF, $7A, $A9, $3C, $C1, $BD, $B0, $BE, $B3, $FA
  .byte $B1, $AA, $43, $B1, $DF, $FF, $7B, $CE, $89, $E6, $0D, $3D, $45, $F3, $9F, $9C
  .byte $45, $C4, $56, $17, $FF, $DE, $F2, $A3, $C7, $82, $BC, $75, $A7, $73, $F1, $A4
  .byte $5C, $46, $D1, $3F, $F7, $CD, $9A, $74, $41, $2F, $51, $79, $BF, $40, $C3, $10
  .byte $72, $7F, $FF, $67, $7D, $81, $C4, $31, $31, $65, $6F, $21, $88, $63, $1F, $FF
  .byte $F6, $77, $B6, $28, $86, $1A, $97, $6E, $F9, $06, $34, $24, $BF, $FB, $3D, $60
  .byte $BE, $32, $1A, $17, $6E, $F9, $89, $03, $42, $B7, $FA, $EA, $63, $F8, $C9, $C6
  .byte $85, $AA, $FF, $91, $9A, $0D, $5F, $1D, $FF, $EF, $BD, $52, $BB, $31, $22, $EC
  .byte $2F, $5E, $F6, $89, $08, $33, $B2, $5F, $FF, $7B, $CE, $2F, $17, $09, $93, $C2
  .byte $D3, $BF, $28, $85, $C5, $14, $C3, $FF, $DE, $F4, $8B, $E1, $E1, $A5, $E0, $FA
  .byte $F7, $91, $30, $79, $B1, $C6, $FF, $F7, $E6, $8C, $B8, $78, $26, $C0
Stream2:
  .byte $A1, $F3, $B4, $4E, $8C, $0F, $09, $31, $A7, $C7, $6D, $14, $4E, $1E, $04, $5E
  .byte $8E, $1B, $F5, $A4, $46, $D7, $17, $E7, $DE, $78, $A0, $2A, $D4, $CA, $E7, $6E
  .byte $1C, $A6, $33, $04, $C9, $FD, $3C, $61, $10, $BC, $A8, $15, $5E, $46, $7F, $D0
  .byte $D3, $CF, $D5, $57, $F4, $F1, $E4, $11, $79, $3F, $35, $35, $45, $53, $14, $3F
  .byte $B2, $07, $6E, $AD, $FD, $22, $29, $D4, $20, $F9, $61, $FD, $F0, $AC, $29, $68
  .byte $B4, $F7, $EF, $BD, $8A, $31, $F2, $CA, $A5, $BF, $F6, $A5, $0A, $C6, $17, $57
  .byte $CF, $FF, $11, $D8, $7D, $E4, $05, $B8, $DF, $F8, $C8, $34, $7F, $62, $7B, $BD
  .byte $9E, $61, $B1, $59, $F5, $C4, $66, $7F, $B0, $CE, $86, $35, $B6, $F4, $F2, $30
  .byte $7F, $30, $8D, $D6, $75, $5F, $18, $85, $A3, $ED, $95, $EE, $F2, $7C, $02, $8F
  .byte $A7, $96, $8B, $1F, $E7, $43, $3A, $C6, $23, $DB, $5F, $7E, $D1, $0F, $CE, $30
  .byte $7D, $42, $F5, $E2, $64, $E7, $97, $67, $9F, $FB, $DD, $13, $47, $3D, $49, $C3
  .byte $7F, $70, $A1, $79, $06, $F8, $F3, $FD, $D9, $93, $99, $00, $BA, $5F, $3F, $17
  .byte $78, $C0, $FC, $D9, $C3, $EF, $7A, $EB, $58, $D8, $73, $E4, $E1, $99, $FD, $F2
  .byte $33, $A1, $8B, $6C, $5A, $78, $85, $D3, $84, $59, $CA, $97, $FC, $61, $8B, $A7
  .byte $96, $AF, $77, $A7, $D6, $05, $1F, $4F, $2D, $16, $3E, $6F, $44, $67, $18, $CF
  .byte $B7, $AF, $FD, $22, $17, $D2, $18, $D3, $41, $FD, $FA, $10, $9E, $75, $68, $AF
  .byte $FF, $59, $86, $C7, $C7, $14, $E0, $BF, $EA, $14, $33, $C8, $10, $3A, $FF, $7A
  .byte $A3, $79, $00, $3C, $6F, $FB, $E2, $08, $F1, $26, $F0, $FB, $FF, $75, $11, $B4
  .byte $C3, $CE, $06, $9C, $DF, $12, $32, $41, $36, $43, $D3, $CD, $4A, $E6, $42, $32
  .byte $F4, $A5, $CA, $98, $12, $6B, $58, $7F, $7F, $3D, $AE, $34, $34, $74, $B0, $5A
  .byte $FE, $9C, $6C, $B0, $93, $69, $D3, $D8, $C9, $7E, $41, $2B, $65, $2F, $F7, $A0
  .byte $8B, $57, $C6, $2F, $7F, $FA, $DB, $23, $0F, $A7, $0C, $20
Stream3:
  .byte $F3, $F0, $A7, $C6, $27, $04, $60, $42, $07, $EA, $93, $DD, $85, $00, $41, $00
  .byte $C0, $00, $10, $19, $CB, $30, $42, $B0, $00, $04, $9D, $01, $2A, $01, $18, $1F
  .byte $C5, $0C, $30, $0B, $14, $01, $DC, $0D, $67, $06, $5E, $00, $6D, $C0, $98, $20
  .byte $F8, $1B, $38, $4F, $26, $39, $94, $03, $C3, $23, $C8, $B1, $D8, $F0, $0A, $A6
  .byte $C7, $83, $AC, $C6, $7A, $C4, $42, $3F, $C4, $9B, $B4, $7B, $1E, $18, $80

CHIP_HEADER "QUILLFEN S-DD1 TEST  ", $43, $33, $00
LOROM_VECTORS Nmi, EmptyHandler
