// The sound output's audio-thread half: plays the sample blocks the page
// sends, in order and back to back, and tells the page how many samples it
// has played (and how often it ran dry while playing), about every 23 ms.
// Messages in: {channels: [Float32Array per channel]} to queue a block,
// {reset: generation} to drop everything queued (a seek) and count played
// samples from zero again; reports carry the generation they belong to.
class QuarnWaveOut extends AudioWorkletProcessor {
  constructor(options) {
    super();
    this.channels = (options.processorOptions && options.processorOptions.channels) || 1;
    this.queue = [];
    this.offset = 0;
    this.played = 0;
    this.underruns = 0;
    this.calls = 0;
    this.dry = true;
    this.generation = 0;
    this.port.onmessage = (event) => {
      if (event.data.reset !== undefined) {
        this.queue = [];
        this.offset = 0;
        this.played = 0;
        this.dry = true;
        this.generation = event.data.reset;
      } else {
        this.queue.push(event.data.channels);
      }
    };
  }

  process(inputs, outputs) {
    const out = outputs[0];
    const frames = out[0].length;
    let filled = 0;
    while (filled < frames && this.queue.length) {
      const head = this.queue[0];
      const take = Math.min(frames - filled, head[0].length - this.offset);
      for (let c = 0; c < out.length; c++) {
        const source = head[Math.min(c, head.length - 1)];
        out[c].set(source.subarray(this.offset, this.offset + take), filled);
      }
      filled += take;
      this.offset += take;
      if (this.offset === head[0].length) {
        this.queue.shift();
        this.offset = 0;
      }
    }
    if (filled < frames) {
      for (let c = 0; c < out.length; c++) out[c].fill(0, filled);
      if (!this.dry) this.underruns++;
    }
    this.dry = filled < frames;
    this.played += filled;
    if (++this.calls % 8 === 0) {
      this.port.postMessage({played: this.played, underruns: this.underruns,
                             generation: this.generation});
    }
    return true;
  }
}

registerProcessor('quarn-wave-out', QuarnWaveOut);
