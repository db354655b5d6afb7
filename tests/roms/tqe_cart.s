; linker: hirom4m.cfg
; The game-mod fixture cartridge: a 4 MiB HiROM image of $FF with a header,
; a main loop that calls code a test plants, and stubs where the game has the
; routines the mods call. None of it is the game's code.
;
;   $C1:0000  planted start-up routine (JSL, once after reset; RTL as built)
;   $C1:0100  planted frame routine (JSL from every NMI; RTL as built)
;   stubs     C0:0CED (RTL), C4:579E (RTS), C5:2293 (RTL): each logs its id
;             and A, X, Y into the ring and returns with every register,
;             the flags and the stack as they came
;   ring      $7F:E000 16-bit count of calls; entry (count mod 16) at
;             $7F:E010 + 8 * n: id, 0, A, X, Y (16-bit each)
;   sites     the game's bytes that mods check before they patch: the two
;             limit bytes 5 at C4:5150 and C4:5158, STX $8D / LDA #$43 at C5:42E9
.p816
.smart -

RING_COUNT = $7FE000
RING       = $7FE010
PLANT_INIT = $C10000
PLANT_NMI  = $C10100

.segment "CODE"
Reset:
  sei
  clc
  xce
  rep #$38
  .a16
  .i16
  ldx #$1FFF
  txs
  lda #$0000
  tcd
  sta RING_COUNT
  sep #$20
  .a8
  pha
  plb
  jsl PLANT_INIT
  sep #$20
  .a8
  lda #$80
  sta $4200          ; NMI on
  cli
@wait:
  wai
  bra @wait

Nmi:
  rep #$30
  .a16
  .i16
  pha
  phx
  phy
  phb
  phd
  sep #$20
  .a8
  lda $4210          ; acknowledge
  jsl PLANT_NMI
  rep #$30
  .a16
  .i16
  pld
  plb
  ply
  plx
  pla
  rti

EmptyHandler:
  rti

; Logs id with A, X, Y; leaves registers, flags and stack as they came.
.macro LOG_STUB id
  php
  rep #$30
  .a16
  .i16
  pha
  phx
  phy
  lda RING_COUNT
  and #$000F
  asl
  asl
  asl
  tax
  lda #id
  sta RING,x
  lda 5,s
  sta RING+2,x
  lda 3,s
  sta RING+4,x
  lda 1,s
  sta RING+6,x
  lda RING_COUNT
  inc
  sta RING_COUNT
  ply
  plx
  pla
  plp
.endmacro

.segment "STUB_C00CED"
  LOG_STUB $01
  rtl

.segment "STUB_C4579E"
  LOG_STUB $03
  rts

.segment "STUB_C52293"
  LOG_STUB $02
  rtl

.segment "PLANT"
  rtl
  .res $FF, $FF
  rtl

.segment "SITE_C45150"
  .byte $05
  .res 7, $FF
  .byte $05

.segment "SITE_C542E9"
  .byte $86, $8D, $A9, $43

.include "tqe_coop.inc"

.segment "HEADER"
  .byte "TQE FIXTURE CARTRIDGE"
  .byte $21          ; map mode: HiROM
  .byte $00          ; ROM only
  .byte $0C          ; 4 MiB
  .byte $00          ; no SRAM
  .byte $01          ; region
  .byte $01          ; maker
  .byte $00          ; version
  .word $FFFF        ; checksum complement
  .word $0000        ; checksum

.segment "VECTORS"
  .word 0, 0
  .word .loword(EmptyHandler), .loword(EmptyHandler), .loword(EmptyHandler), .loword(Nmi), 0, .loword(EmptyHandler)
  .word 0, 0
  .word .loword(EmptyHandler), 0, .loword(EmptyHandler), .loword(EmptyHandler), .loword(Reset), .loword(EmptyHandler)
