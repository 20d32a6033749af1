#!/usr/bin/env python3
"""Writes the seeds of fuzz_ay (tests/fuzz/seeds/ay/): AY files around the
tunes assembled in tests/ay, laid out as tests/ay_test.cpp's builder does. songs.ay is tests/ay/songs.bin,
a whole three-song AY file as z80asm assembles it, copied as it is."""
import pathlib
import struct

ROOT = pathlib.Path(__file__).resolve().parents[2]
OUT = ROOT / "tests/fuzz/seeds/ay"


def build(songs, author=b"", misc=b"", first=0):
    out = bytearray(20)
    out[0:8] = b"ZXAYEMUL"
    out[9] = 3

    def ptr(field, target):
        struct.pack_into(">h", out, field, target - field)

    def text(s):
        at = len(out)
        out.extend(s + b"\0")
        return at

    if author:
        ptr(12, text(author))
    if misc:
        ptr(14, text(misc))
    out[16] = len(songs) - 1
    out[17] = first
    if len(out) & 1:
        out.append(0)
    table = len(out)
    out.extend(bytes(4 * len(songs)))
    ptr(18, table)
    lists = []
    for i, (name, length, init, interrupt, blocks, *fade) in enumerate(songs):
        record = len(out)
        out.extend(bytes([0, 1, 2, 3]) + struct.pack(">HHBB", length, fade[0] if fade else 0, 0, 0) + bytes(4))
        ptr(table + 4 * i + 2, record)
        points = len(out)
        out.extend(struct.pack(">HHH", 0xF000, init, interrupt))
        ptr(record + 10, points)
        lists.append(len(out))
        out.extend(bytes(6 * len(blocks) + 2))
        ptr(record + 12, lists[-1])
    for i, song in enumerate(songs):
        ptr(table + 4 * i, text(song[0]))
    for i, song in enumerate(songs):
        for k, (address, data) in enumerate(song[4]):
            entry = lists[i] + 6 * k
            struct.pack_into(">HH", out, entry, address, len(data))
            at = len(out)
            out.extend(data)
            ptr(entry + 4, at)
    return bytes(out)


def tune(name):
    return (ROOT / "tests/ay" / name).read_bytes()


OUT.mkdir(parents=True, exist_ok=True)
seeds = {
    "replay.ay": build([(b"Replay", 500, 0x8000, 0x8007, [(0x8000, tune("replay.bin"))])],
                       b"quarn tests", b"a register dump"),
    "cpc.ay": build([(b"CPC", 0, 0x8000, 0x8005, [(0x8000, tune("cpc.bin"))])]),
    "beeper.ay": build([(b"Beeper", 100, 0, 0x800D, [(0x8000, tune("beeper.bin"))])]),
    "twin.ay": build([(b"Twin", 10, 0x8000, 0x8003, [(0x8000, tune("twin.bin"))], 2)]),
    "timed.ay": build([(b"Timed", 6, 0x8000, 0x8003, [(0x8000, tune("timed.bin"))])]),
    "steady.ay": build([(b"Steady", 0, 0x8000, 0x8003, [(0x8000, tune("steady.bin"))]),
                        (b"Beeper", 60, 0, 0x800D, [(0x8000, tune("beeper.bin"))])]),
    "im2.ay": build([(b"One", 50, 0x8000, 0, [(0x8000, tune("im2.bin"))]),
                     (b"Two", 50, 0x8005, 0, [(0x8000, tune("im2.bin"))])], first=1),
}
for name, data in seeds.items():
    (OUT / name).write_bytes(data)
