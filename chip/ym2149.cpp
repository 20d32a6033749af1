// PLACEHOLDER until the chip lands; replaced, not extended.
