; A whole AY file of three songs on one player, for the front ends' tests:
; "Intro: A/B" (2 s), "Theme" (3 s, the file's first song) and an unnamed one
; (1 s). Each song's INIT sounds channel A at a tone period of its own, so the
; songs tell apart by ear and by their samples. Words are big-endian and
; pointers relative to their own field, hence the byte pairs.
        org 0
        db "ZXAYEMUL"
        db 0, 3                 ; file version, player version
        db 0, 0                 ; no 68000 player
pAuthor: db (author-pAuthor)>>8, (author-pAuthor)&0xff
pMisc:  db (misc-pMisc)>>8, (misc-pMisc)&0xff
        db 2, 1                 ; three songs, the second first
pSongs: db (songs-pSongs)>>8, (songs-pSongs)&0xff
songs:
name1:  db (intro-name1)>>8, (intro-name1)&0xff
data1:  db (song1-data1)>>8, (song1-data1)&0xff
name2:  db (theme-name2)>>8, (theme-name2)&0xff
data2:  db (song2-data2)>>8, (song2-data2)&0xff
        db 0, 0                 ; no name
data3:  db (song3-data3)>>8, (song3-data3)&0xff
song1:  db 0, 1, 2, 3
        db 0, 100, 0, 0         ; 100 frames, no fade
        db 0, 0                 ; HiReg, LoReg
pp1:    db (points1-pp1)>>8, (points1-pp1)&0xff
pb1:    db (blocks-pb1)>>8, (blocks-pb1)&0xff
song2:  db 0, 1, 2, 3
        db 0, 150, 0, 0
        db 0, 0
pp2:    db (points2-pp2)>>8, (points2-pp2)&0xff
pb2:    db (blocks-pb2)>>8, (blocks-pb2)&0xff
song3:  db 0, 1, 2, 3
        db 0, 50, 0, 0
        db 0, 0
pp3:    db (points3-pp3)>>8, (points3-pp3)&0xff
pb3:    db (blocks-pb3)>>8, (blocks-pb3)&0xff
points1: db 0xf0, 0x00, init1>>8, init1&0xff, play>>8, play&0xff
points2: db 0xf0, 0x00, init2>>8, init2&0xff, play>>8, play&0xff
points3: db 0xf0, 0x00, init3>>8, init3&0xff, play>>8, play&0xff
blocks: db 0x80, 0x00, (codeEnd-init1)>>8, (codeEnd-init1)&0xff
pCode:  db (codeFile-pCode)>>8, (codeFile-pCode)&0xff
        db 0, 0                 ; end of the block list
author: db "Test Author", 0
misc:   db "Made for quarn's tests", 0
intro:  db "Intro: A/B", 0
theme:  db "Theme", 0
codeFile:
        org 0x8000
init1:  ld e,0x40
        jr init
init2:  ld e,0x80
        jr init
init3:  ld e,0xc0
init:   ld d,0                  ; tone A period: E
        call write
        ld de,0x0100
        call write
        ld de,0x073e            ; mixer: tone A only
        call write
        ld de,0x080f            ; channel A at full volume
write:  ld bc,0xfffd            ; select register D, then write E
        out (c),d
        ld b,0xbf
        out (c),e
play:   ret
codeEnd:
