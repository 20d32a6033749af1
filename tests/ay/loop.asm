; Replays a register dump of any length on the Spectrum's ports, round and
; round, as a tune's own player does: 14 registers a frame from 0x9000 up to
; the address in `last` (which whoever lays the dump there sets), the
; envelope shape only where a row gives one (0xFF: the envelope runs on).
        org 0x8000
        jp init                 ; INIT 0x8000
        jp play                 ; INTERRUPT 0x8003
last:   dw 0x9000 + 14          ; 0x8006: the dump's end
init:   ld hl,0x9000
        ld (ptr),hl
        ret
play:   ld hl,(ptr)
        ld c,0xfd
        xor a
next:   cp 13
        jr nz,write
        ld e,(hl)
        inc e
        jr nz,write
        inc hl                  ; no shape: skip it
        jr done
write:  ld b,0xff
        out (c),a               ; select register A on 0xFFFD
        ld b,0xc0
        outi                    ; B becomes 0xBF: (HL) to 0xBFFD
done:   inc a
        cp 14
        jr nz,next
        ld de,(last)
        or a
        sbc hl,de
        add hl,de
        jr c,keep
        ld hl,0x9000
keep:   ld (ptr),hl
        ret
ptr:    dw 0x9000
