#!/usr/bin/env bash
# Rebuilds the committed fixtures from their sources with Debian's z80asm.
set -euo pipefail
cd "$(dirname "$0")"
for source in *.asm; do z80asm -o "${source%.asm}.bin" "$source"; done
