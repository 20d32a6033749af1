; Two songs in one block, for a file whose INTERRUPT is 0: each INIT puts its
; own IM 2 handler in the vector at 0x90FF; the handler writes its song's
; value to register 8 and the number of interrupts to register 9.
        org 0x8000
init1:  ld hl,handler1          ; 0x8000
        jr setup
init2:  ld hl,handler2          ; 0x8005
setup:  ld (0x90ff),hl
        ld a,0x90
        ld i,a
        xor a
        ld (count),a
        ret
handler1:
        push af
        ld a,5
        jr write
handler2:
        push af
        ld a,10
write:  push bc
        ld bc,0xfffd
        ld b,0xff
        push af
        ld a,8
        out (c),a
        pop af
        ld b,0xbf
        out (c),a
        ld b,0xff
        ld a,9
        out (c),a
        ld a,(count)
        inc a
        ld (count),a
        ld b,0xbf
        out (c),a
        pop bc
        pop af
        ei
        reti
count:  db 0
