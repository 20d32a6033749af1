; Channel A's level steps at a T-state well inside each frame: INIT holds
; every gate open (mixer 0x3F); each interrupt waits about 33,800 T-states,
; then writes register 8, 15 and 0 in turn, so the output steps once a frame.
        org 0x8000
        jp init                 ; INIT 0x8000
        jp play                 ; INTERRUPT 0x8003
init:   ld bc,0xfffd
        ld a,7
        out (c),a
        ld b,0xbf
        ld a,0x3f
        out (c),a
        ret
play:   ld de,1300
wait:   dec de                  ; 26 T-states a turn
        ld a,d
        or e
        jr nz,wait
        ld bc,0xfffd
        ld a,8
        out (c),a
        ld a,(level)
        xor 0x0f
        ld (level),a
        ld b,0xbf
        out (c),a
        ret
level:  db 0
