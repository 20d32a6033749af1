; Writes registers 0-13 through the Amstrad CPC's PPI each frame: value =
; register number + frame count. The last write goes through the 8255's
; bit set/reset on 0xF7xx instead of 0xF6xx.
        org 0x8000
init:   xor a
        ld (count),a
        ret
play:   ld c,0                  ; 0x8005
        xor a
next:   ld b,0xf4
        out (c),a               ; data bus: register number
        ld b,0xf6
        ld e,0xc0
        out (c),e               ; latch address
        ld e,0
        out (c),e
        ld b,0xf4
        ld e,a
        ld hl,count
        push af
        add a,(hl)
        out (c),a               ; data bus: value
        pop af
        ld b,0xf6
        ld e,0x80
        out (c),e               ; write
        ld e,0
        out (c),e
        inc a
        cp 13
        jr nz,next
        ld b,0xf4               ; register 13 through bit set/reset
        out (c),a
        ld b,0xf7
        ld e,0x0d               ; bit 6 set: read, which writes nothing
        out (c),e
        ld e,0x0f               ; bit 7 set too: latch
        out (c),e
        ld e,0x0e               ; bit 7 clear
        out (c),e
        ld e,0x0c               ; bit 6 clear: inactive
        out (c),e
        ld b,0xf4
        ld hl,count
        ld a,(hl)
        add a,13
        out (c),a
        ld b,0xf7
        ld e,0x0f               ; bit 7 set: write
        out (c),e
        ld e,0x0e
        out (c),e
        inc (hl)
        ret
count:  db 0
