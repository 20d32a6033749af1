// PLACEHOLDER until the effects land; replaced, not extended.
