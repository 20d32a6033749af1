; A beeper tune whose INIT never returns and keeps interrupts disabled:
; port 0xFE bit 4 toggles every 1,000 T-states for ever.
        org 0x8000
init:   di
        ld a,0x10
loop:   out (0xfe),a            ; 11
        xor 0x10                ;  7
        ld b,75                 ;  7
wait:   djnz wait               ; 74 * 13 + 8 = 970
        jr loop                 ; 12 -> 1,007 in all
play:   ret
