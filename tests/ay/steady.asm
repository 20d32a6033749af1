; One steady tone: INIT sets channel A to period 256 (433 Hz at the
; Spectrum's clock) at full volume, tone only; INTERRUPT does nothing.
        org 0x8000
        jp init                 ; INIT 0x8000
        ret                     ; INTERRUPT 0x8003
init:   ld hl,regs
        ld c,0xfd
        xor a
next:   ld b,0xff
        out (c),a
        ld b,0xc0
        outi
        inc a
        cp 9
        jr nz,next
        ret
regs:   db 0x00,0x01,0x00,0x00,0x00,0x00,0x00,0x3e,0x0f
