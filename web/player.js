// The song player page: loads a song file through the library compiled into
// quarn.wasm (its C API), shows what the song says about itself, and plays it
// through Web Audio with play/pause, a seek bar and an oscilloscope.
'use strict';

var Module = {
  noInitialRun: true,
  onRuntimeInitialized: function () { quarnPlayer.ready(); },
  onAbort: function (what) {
    document.getElementById('error').textContent = 'The player could not start (' + what +
        '). The page must come from a web server.';
  }
};

var quarnPlayer = (function () {
  var RATE = 44100;
  var CHUNK = 2048;          // stereo frames rendered per call
  // Frames queued ahead of what is heard: more than a background tab's timers
  // (once a second) let pass between two top-ups. Pause and seek act on the
  // output at once, so the lead costs nothing.
  var AHEAD = RATE * 3 / 2;
  var INFO_SIZE = 72;        // sizeof(quarn_info) in wasm32 (web/info_layout.cpp)
  var $ = function (id) { return document.getElementById(id); };

  var player = 0;
  var scratch = 0;           // CHUNK stereo frames
  var fullSound = false;
  var loaded = false;
  var lengthSamples = 0;
  var out = null;            // the Web Audio output, made on the first play
  var playing = false;
  var songEnded = false;     // the library said the song is over
  var dragging = false;
  var keys = {};

  function cString(text) {
    if (!keys[text]) {
      var bytes = new TextEncoder().encode(text + '\0');
      keys[text] = Module._malloc(bytes.length);
      Module.HEAPU8.set(bytes, keys[text]);
    }
    return keys[text];
  }

  // Song texts are UTF-8 or Latin-1, as the file holds them.
  function text(pointer) {
    if (!pointer) return '';
    var end = pointer;
    while (Module.HEAPU8[end]) end++;
    var bytes = Module.HEAPU8.slice(pointer, end);
    try {
      return new TextDecoder('utf-8', {fatal: true}).decode(bytes);
    } catch (e) {
      return new TextDecoder('latin1').decode(bytes);
    }
  }

  function readInfo() {
    var p = Module._malloc(INFO_SIZE);
    try {
      if (!Module._quarn_player_info(player, p)) return null;
      var u32 = Module.HEAPU32, i32 = Module.HEAP32, w = p >> 2;
      return {
        title: text(u32[w]), author: text(u32[w + 1]), comment: text(u32[w + 2]),
        format: text(u32[w + 3]), driver: text(u32[w + 4]),
        songType: i32[w + 5], frames: i32[w + 6], frameRate: i32[w + 7], loopFrame: i32[w + 8],
        clock: u32[w + 9], attributes: u32[w + 10], drums: i32[w + 11], samples: i32[w + 12],
        voices: i32[w + 13], blocks: i32[w + 14], sampleRate: i32[w + 15],
        lengthSamples: u32[w + 16] + u32[w + 17] * 4294967296
      };
    } finally {
      Module._free(p);
    }
  }

  function clock(samples) {
    var s = Math.floor(samples / RATE);
    return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
  }

  // ---- output: an AudioWorklet where there is one, else a ScriptProcessor.
  function makeOutput() {
    var context = new (window.AudioContext || window.webkitAudioContext)({sampleRate: RATE});
    var o = {context: context, pushed: 0, played: 0, generation: 0, base: 0, node: null,
             pending: [], queue: [], offset: 0};
    o.analyser = context.createAnalyser();
    o.analyser.fftSize = 2048;
    o.analyser.connect(context.destination);
    var send = function (block) {
      o.node.port.postMessage({channels: block}, [block[0].buffer, block[1].buffer]);
    };
    o.push = function (block) {
      o.pushed += block[0].length;
      if (o.node && o.node.port) send(block);
      else if (o.node) o.queue.push(block);
      else o.pending.push(block);
    };
    o.reset = function (basePosition) {
      o.generation++;
      o.pushed = o.played = 0;
      o.base = basePosition;
      o.pending = [];
      o.queue = [];
      o.offset = 0;
      if (o.node && o.node.port) o.node.port.postMessage({reset: o.generation});
    };
    if (context.audioWorklet && typeof AudioWorkletNode !== 'undefined') {
      context.audioWorklet.addModule('wave_out_worklet.js').then(function () {
        var node = new AudioWorkletNode(context, 'quarn-wave-out',
            {numberOfInputs: 0, outputChannelCount: [2], processorOptions: {channels: 2}});
        node.port.onmessage = function (event) {
          if (event.data.generation === o.generation) o.played = event.data.played;
        };
        node.connect(o.analyser);
        o.node = node;
        node.port.postMessage({reset: o.generation});  // a seek may have come first
        o.pending.splice(0).forEach(send);
      });
    } else {
      var node = context.createScriptProcessor(2048, 0, 2);
      node.onaudioprocess = function (event) {
        var left = event.outputBuffer.getChannelData(0);
        var right = event.outputBuffer.getChannelData(1);
        var filled = 0;
        while (filled < left.length && o.queue.length) {
          var head = o.queue[0];
          var take = Math.min(left.length - filled, head[0].length - o.offset);
          left.set(head[0].subarray(o.offset, o.offset + take), filled);
          right.set(head[1].subarray(o.offset, o.offset + take), filled);
          filled += take;
          o.offset += take;
          if (o.offset === head[0].length) { o.queue.shift(); o.offset = 0; }
        }
        left.fill(0, filled);
        right.fill(0, filled);
        o.played += filled;
      };
      node.connect(o.analyser);
      o.node = node;
      o.queue = o.pending.splice(0);
    }
    return o;
  }

  function heard() {
    if (!out) return 0;
    return Math.min(lengthSamples, out.base + Math.min(out.played, out.pushed));
  }

  function feed() {
    if (!playing || !out) return;
    var heap = Module.HEAP16;
    while (!songEnded && out.pushed - out.played < AHEAD) {
      var got = Module._quarn_player_render_stereo(player, scratch, CHUNK);
      if (got <= 0) { songEnded = true; break; }
      var left = new Float32Array(got), right = new Float32Array(got), at = scratch >> 1;
      for (var i = 0; i < got; i++) {
        left[i] = heap[at + 2 * i] / 32768;
        right[i] = heap[at + 2 * i + 1] / 32768;
      }
      out.push([left, right]);
      if (got < CHUNK) songEnded = true;
    }
    if (songEnded && out.played >= out.pushed) pause();
  }

  function play() {
    if (!loaded) return;
    if (!out) out = makeOutput();
    if (songEnded) seek(0);
    playing = true;
    out.context.resume();
    $('play').textContent = 'Pause';
    feed();
  }

  function pause() {
    playing = false;
    if (out) out.context.suspend();
    $('play').textContent = 'Play';
  }

  function seek(position) {
    Module._quarn_player_seek_samples(player, position);
    songEnded = false;
    if (out) out.reset(Number(Module._quarn_player_position_samples(player)));
    feed();
  }

  function showError(message) {
    $('error').textContent = message;
  }

  function load(bytes, name) {
    pause();
    var p = Module._malloc(bytes.length || 1);
    Module.HEAPU8.set(bytes, p);
    var ok = Module._quarn_player_load(player, p, bytes.length);
    Module._free(p);
    loaded = ok === 1;
    songEnded = false;
    if (out) out.reset(0);
    $('play').disabled = !loaded;
    if (!loaded) {
      $('info').hidden = true;
      $('seek').disabled = true;
      $('seek').max = 0;
      lengthSamples = 0;
      showError(name + ': ' + text(Module._quarn_player_last_error(player)));
      update();
      return false;
    }
    showError('');
    var info = readInfo();
    lengthSamples = info.lengthSamples;
    $('title').textContent = info.title || name;
    $('author').textContent = info.author;
    $('comment').textContent = info.comment;
    $('format').textContent = info.format;
    $('driver').textContent = info.driver;
    $('length').textContent = clock(lengthSamples);
    var parts = [info.frames + ' frames at ' + info.frameRate + ' Hz'];
    if (info.voices) parts.push(info.voices + ' voices');
    if (info.drums) parts.push(info.drums + ' digi-drums');
    if (info.samples) parts.push(info.samples + ' samples');
    if (info.blocks) parts.push(info.blocks + ' blocks');
    if (info.clock) parts.push('clock ' + info.clock + ' Hz');
    $('details').textContent = parts.join(', ');
    $('profile').textContent = fullSound ? 'full (stereo)' : 'exact (mono)';
    $('info').hidden = false;
    $('seek').max = lengthSamples;
    $('seek').disabled = !(lengthSamples > 0);
    update();
    return true;
  }

  function update() {
    var position = heard();
    if (!dragging) $('seek').value = position;
    $('time').textContent = clock(dragging ? Number($('seek').value) : position) + ' / ' +
        clock(lengthSamples);
  }

  function drawScope() {
    var canvas = $('scope'), g = canvas.getContext('2d');
    g.fillStyle = '#000';
    g.fillRect(0, 0, canvas.width, canvas.height);
    g.strokeStyle = '#233';
    g.beginPath();
    g.moveTo(0, canvas.height / 2);
    g.lineTo(canvas.width, canvas.height / 2);
    g.stroke();
    if (out && playing) {
      var wave = new Float32Array(out.analyser.fftSize);
      out.analyser.getFloatTimeDomainData(wave);
      // Centred on the wave's mean (the chip's output sits off zero) and
      // scaled to its swing, up to 8 times.
      var mean = 0, swing = 0;
      for (var i = 0; i < wave.length; i++) mean += wave[i];
      mean /= wave.length;
      for (i = 0; i < wave.length; i++) swing = Math.max(swing, Math.abs(wave[i] - mean));
      var gain = 0.9 / Math.max(swing, 0.9 / 8);
      g.strokeStyle = '#7fdc8a';
      g.beginPath();
      for (i = 0; i < wave.length; i++) {
        var x = i * canvas.width / (wave.length - 1);
        var y = (1 - (wave[i] - mean) * gain) * canvas.height / 2;
        if (i) g.lineTo(x, y); else g.moveTo(x, y);
      }
      g.stroke();
    }
    update();
    requestAnimationFrame(drawScope);
  }

  function openFile(file) {
    if (!file || !player) return;
    file.arrayBuffer().then(function (buffer) { load(new Uint8Array(buffer), file.name); });
  }

  function ready() {
    player = Module._quarn_player_new(RATE);
    scratch = Module._malloc(CHUNK * 4);
    fullSound = Module._quarn_player_set_option(player, cString('profile'), 1) === 1;
    $('file').addEventListener('change', function () { openFile(this.files[0]); });
    var drop = $('drop');
    drop.addEventListener('dragover', function (e) { e.preventDefault(); drop.classList.add('over'); });
    drop.addEventListener('dragleave', function () { drop.classList.remove('over'); });
    drop.addEventListener('drop', function (e) {
      e.preventDefault();
      drop.classList.remove('over');
      openFile(e.dataTransfer.files[0]);
    });
    $('play').addEventListener('click', function () { if (playing) pause(); else play(); });
    $('seek').addEventListener('input', function () { dragging = true; update(); });
    $('seek').addEventListener('change', function () {
      dragging = false;
      seek(Number(this.value));
      update();
    });
    setInterval(feed, 20);
    requestAnimationFrame(drawScope);
    document.body.dataset.ready = '1';
  }

  // What a fresh player renders of bytes in the exact profile, looping on, in
  // buffers of 88,200 samples as the show's stream asks for them: whole
  // buffers covering seconds. For checking the browser build against others.
  function renderExact(bytes, seconds) {
    var p = Module._quarn_player_new(RATE);
    var data = Module._malloc(bytes.length || 1);
    Module.HEAPU8.set(bytes, data);
    var ok = Module._quarn_player_load(p, data, bytes.length);
    Module._free(data);
    var buffer = 88200, buffers = Math.ceil(seconds * RATE / buffer);
    var result = new Int16Array(ok ? buffers * buffer : 0);
    if (ok) {
      Module._quarn_player_set_loop(p, 1);
      var block = Module._malloc(buffer * 2);
      for (var b = 0; b < buffers; b++) {
        Module._quarn_player_render(p, block, buffer);
        result.set(Module.HEAP16.subarray(block >> 1, (block >> 1) + buffer), b * buffer);
      }
      Module._free(block);
    }
    Module._quarn_player_free(p);
    return result;
  }

  return {ready: ready, load: load, renderExact: renderExact};
})();
