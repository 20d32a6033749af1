// The page's side of the browser backend (platform/web_video.cpp,
// platform/web_wave_out.cpp), linked into quarn.js with --js-library.
// The page may define Module.quarnEvent(name, detail) to hear of "display",
// "ended", "message", "sound-waiting" and "sound-started"; Module.quarnShow
// holds what it and its tests may read: frames shown, each frame's time,
// per-frame CPU times, the stop frame and the sound's counters. The page may
// set Module.quarnSoundLeadMs: how far ahead of what is heard the sound is
// queued (see quarn_web_audio_wanted).

mergeInto(LibraryManager.library, {
  $quarnWeb__deps: ['$Asyncify'],
  $quarnWeb: {
    canvas: null,
    context: null,
    keys: [],
    pace: {due: null},
    audio: null,
    show: null,
    stopFrame: 0,
    started: false,

    emit: function(name, detail) {
      if (Module['quarnEvent']) Module['quarnEvent'](name, detail);
    },

    state: function() {
      if (!quarnWeb.show) {
        var search = (typeof location !== 'undefined') ? location.search : '';
        var match = /[?&]frame=(\d+)/.exec(search);
        quarnWeb.stopFrame = match ? Math.max(0, parseInt(match[1], 10)) : 0;
        quarnWeb.show = Module['quarnShow'] = {
          frames: 0,
          frameTimes: [],       // performance.now() of each present, the first 4096
          drawMs: [], convertMs: [], uploadMs: [],  // the first 4096 frames
          stopFrame: quarnWeb.stopFrame,
          held: false,
          ended: false,
          sound: {state: 'closed', pushed: 0, played: 0, underruns: 0, path: ''},
          // Every sample handed to the output, kept when the page (or a test)
          // sets window.quarnRecordSound before the show starts.
          recording: (typeof window !== 'undefined' && window['quarnRecordSound']) ? [] : null
        };
        quarnWeb.listen();
      }
      return quarnWeb.show;
    },

    // Keys as the virtual keys the show knows; everything else is ignored.
    virtualKey: function(event) {
      var named = {Escape: 0x1B, Enter: 0x0D, ' ': 0x20, Backspace: 0x08, Tab: 0x09,
                   ArrowLeft: 0x25, ArrowUp: 0x26, ArrowRight: 0x27, ArrowDown: 0x28};
      if (named[event.key] !== undefined) return named[event.key];
      if (event.key && event.key.length === 1) {
        var c = event.key.toUpperCase().charCodeAt(0);
        if ((c >= 0x41 && c <= 0x5A) || (c >= 0x30 && c <= 0x39)) return c;
      }
      return 0;
    },

    listen: function() {
      if (typeof window === 'undefined') return;
      var onKey = function(event) {
        var key = quarnWeb.virtualKey(event);
        if (!key) return;
        var down = event.type === 'keydown';
        quarnWeb.keys.push(key | (down ? 0x10000 : 0) | (down && event.repeat ? 0x20000 : 0));
        if (key !== 0x1B) event.preventDefault();
      };
      window.addEventListener('keydown', onKey);
      window.addEventListener('keyup', onKey);
      // Browsers let sound start only after a click or a key.
      var gesture = function() {
        var audio = quarnWeb.audio;
        if (audio && audio.context.state !== 'running') audio.context.resume();
      };
      window.addEventListener('pointerdown', gesture);
      window.addEventListener('keydown', gesture);
    },

    audioWatch: function(audio) {
      var report = function() {
        if (quarnWeb.audio !== audio) return;
        var running = audio.context.state === 'running';
        quarnWeb.show.sound.state = audio.context.state;
        quarnWeb.emit(running ? 'sound-started' : 'sound-waiting', null);
      };
      audio.context.onstatechange = report;
      report();
    }
  },

  quarn_web_screen_width__deps: ['$quarnWeb'],
  quarn_web_screen_width: function() {
    quarnWeb.state();
    return typeof window !== 'undefined' ? window.innerWidth : 640;
  },
  quarn_web_screen_height: function() {
    return typeof window !== 'undefined' ? window.innerHeight : 480;
  },

  quarn_web_open_display__deps: ['$quarnWeb'],
  quarn_web_open_display: function(width, height) {
    quarnWeb.state();
    var canvas = Module['canvas'] || document.getElementById('screen');
    canvas.width = width;
    canvas.height = height;
    quarnWeb.canvas = canvas;
    quarnWeb.context = canvas.getContext('2d', {alpha: false});
    quarnWeb.context.fillStyle = '#000';
    quarnWeb.context.fillRect(0, 0, width, height);
    quarnWeb.pace.due = null;
    quarnWeb.emit('display', {width: width, height: height});
  },

  quarn_web_close_display__deps: ['$quarnWeb'],
  quarn_web_close_display: function() {
    quarnWeb.context = null;
  },

  quarn_web_present__deps: ['$quarnWeb'],
  quarn_web_present: function(pixels, width, height) {
    var show = quarnWeb.show;
    if (quarnWeb.context) {
      var bytes = new Uint8ClampedArray(HEAPU8.buffer, pixels, width * height * 4);
      quarnWeb.context.putImageData(new ImageData(bytes, width, height), 0, 0);
    }
    show.frames++;
    if (show.frameTimes.length < 4096) show.frameTimes.push(performance.now());
  },

  quarn_web_frame_times__deps: ['$quarnWeb'],
  quarn_web_frame_times: function(drawMs, convertMs, uploadMs) {
    var show = quarnWeb.show;
    if (show.convertMs.length >= 4096) return;
    if (drawMs >= 0) show.drawMs.push(drawMs);
    show.convertMs.push(convertMs);
    show.uploadMs.push(uploadMs);
  },

  // One show frame per 1/60 s counted from the animation frames' own
  // timestamps: a frame is due at the first animation frame no earlier than a
  // quarter period before its time, so a jittery 60 Hz display never skips
  // and a faster one waits. Behind by more than a period (a slow display, a
  // hidden tab, a long refill), the count starts afresh instead of catching up.
  quarn_web_next_animation_frame__deps: ['$quarnWeb', '$Asyncify'],
  quarn_web_next_animation_frame: function() {
    return Asyncify.handleSleep(function(wakeUp) {
      requestAnimationFrame(function(now) {
        var period = 1000 / 60;
        var pace = quarnWeb.pace;
        if (pace.due === null) {
          pace.due = now + period;
          wakeUp(0);
          return;
        }
        if (now < pace.due - period / 4) {
          wakeUp(0);
          return;
        }
        pace.due += period;
        if (now - pace.due > period) pace.due = now + period;
        wakeUp(1);
      });
    });
  },

  quarn_web_sleep__deps: ['$Asyncify'],
  quarn_web_sleep: function(ms) {
    return Asyncify.handleSleep(function(wakeUp) {
      setTimeout(wakeUp, ms);
    });
  },

  quarn_web_stop_frame__deps: ['$quarnWeb'],
  quarn_web_stop_frame: function() {
    quarnWeb.state();
    return quarnWeb.stopFrame;
  },

  quarn_web_hold__deps: ['$quarnWeb', '$Asyncify'],
  quarn_web_hold: function() {
    return Asyncify.handleSleep(function() {
      quarnWeb.show.held = true;
      quarnWeb.emit('held', {frame: quarnWeb.show.frames});
    });
  },

  quarn_web_next_key__deps: ['$quarnWeb'],
  quarn_web_next_key: function() {
    quarnWeb.state();
    return quarnWeb.keys.length ? quarnWeb.keys.shift() : -1;
  },

  quarn_web_set_cursor_visible__deps: ['$quarnWeb'],
  quarn_web_set_cursor_visible: function(visible) {
    var canvas = quarnWeb.canvas || Module['canvas'];
    if (canvas) canvas.style.cursor = visible ? '' : 'none';
  },

  quarn_web_message_box__deps: ['$quarnWeb'],
  quarn_web_message_box: function(text, caption) {
    quarnWeb.emit('message', {text: UTF8ToString(text), caption: UTF8ToString(caption)});
  },

  quarn_web_show_ended__deps: ['$quarnWeb'],
  quarn_web_show_ended: function() {
    quarnWeb.state().ended = true;
    quarnWeb.emit('ended', null);
  },

  // Sound: an AudioWorklet where the browser has one (a secure page), a
  // ScriptProcessorNode otherwise. Samples go over as float; the output keeps
  // a short queue of its own and says how much it has played.
  quarn_web_audio_open__deps: ['$quarnWeb'],
  quarn_web_audio_open: function(rate, channels) {
    var show = quarnWeb.state();
    if (quarnWeb.stopFrame > 0 || quarnWeb.audio) return 0;  // a still frame has no sound
    var Context = (typeof window !== 'undefined') && (window.AudioContext || window.webkitAudioContext);
    if (!Context) return 0;
    var context;
    try {
      context = new Context({sampleRate: rate, latencyHint: 'interactive'});
    } catch (e) {
      return 0;
    }
    if (context.sampleRate !== rate) {
      context.close();
      return 0;
    }
    var leadMs = Number(Module['quarnSoundLeadMs']);
    if (!(leadMs >= 100 && leadMs <= 4000)) leadMs = 500;
    var audio = {context: context, rate: rate, channels: channels, node: null, pending: [],
                 queue: [], queueOffset: 0, dry: true,
                 leadFrames: Math.round(rate * leadMs / 1000)};
    quarnWeb.audio = audio;
    show.sound = {state: context.state, pushed: 0, played: 0, underruns: 0, path: ''};
    // A block is one Float32Array per channel.
    var send = function(block) {
      audio.node.port.postMessage({channels: block}, block.map(function(c) { return c.buffer; }));
    };
    audio.send = function(samples) {
      if (audio.node && audio.node.port) send(samples);
      else if (audio.node) audio.queue.push(samples);
      else audio.pending.push(samples);
    };
    var worklet = context.audioWorklet && typeof AudioWorkletNode !== 'undefined';
    if (worklet) {
      show.sound.path = 'worklet';
      context.audioWorklet.addModule(Module['quarnWorkletUrl'] || 'wave_out_worklet.js').then(function() {
        if (quarnWeb.audio !== audio) return;
        var node = new AudioWorkletNode(context, 'quarn-wave-out',
            {numberOfInputs: 0, outputChannelCount: [channels],
             processorOptions: {channels: channels}});
        node.port.onmessage = function(event) {
          show.sound.played = event.data.played;
          show.sound.underruns = event.data.underruns;
        };
        node.connect(context.destination);
        audio.node = node;
        audio.pending.splice(0).forEach(send);
      });
    } else {
      show.sound.path = 'script-processor';
      var node = context.createScriptProcessor(2048, 0, channels);
      node.onaudioprocess = function(event) {
        var outs = [];
        for (var c = 0; c < channels; c++) outs.push(event.outputBuffer.getChannelData(c));
        var length = outs[0].length;
        var filled = 0;
        while (filled < length && audio.queue.length) {
          var head = audio.queue[0];
          var take = Math.min(length - filled, head[0].length - audio.queueOffset);
          for (c = 0; c < channels; c++) {
            outs[c].set(head[c].subarray(audio.queueOffset, audio.queueOffset + take), filled);
          }
          filled += take;
          audio.queueOffset += take;
          if (audio.queueOffset === head[0].length) {
            audio.queue.shift();
            audio.queueOffset = 0;
          }
        }
        if (filled < length) {
          for (c = 0; c < channels; c++) outs[c].fill(0, filled);
          if (!audio.dry) show.sound.underruns++;
        }
        audio.dry = filled < length;
        show.sound.played += filled;
      };
      node.connect(context.destination);
      audio.node = node;
      audio.queue = audio.pending.splice(0);
    }
    quarnWeb.audioWatch(audio);
    return 1;
  },

  quarn_web_audio_close__deps: ['$quarnWeb'],
  quarn_web_audio_close: function() {
    var audio = quarnWeb.audio;
    if (!audio) return;
    quarnWeb.audio = null;
    if (audio.node) audio.node.disconnect();
    audio.context.close();
    quarnWeb.show.sound.state = 'closed';
    quarnWeb.emit('sound-closed', null);
  },

  // Module.quarnSoundLeadMs (100 to 4000, else 500) queued ahead of what is
  // heard: the page tops it up only between frames, so the lead is the
  // longest the main thread may be held up (a long frame, a refill, the
  // page's own work) before the output runs dry. Nothing waits on it (Escape
  // closes the output at once); it only makes the program hand its samples
  // over, and so make them, that much sooner before they are heard.
  quarn_web_audio_wanted__deps: ['$quarnWeb'],
  quarn_web_audio_wanted: function() {
    var audio = quarnWeb.audio;
    if (!audio) return 0;
    var sound = quarnWeb.show.sound;
    var queued = sound.pushed - sound.played;
    return queued < audio.leadFrames ? audio.leadFrames - queued : 0;
  },

  quarn_web_audio_push__deps: ['$quarnWeb'],
  quarn_web_audio_push: function(samples, frames) {
    var audio = quarnWeb.audio;
    if (!audio) return;
    var channels = audio.channels;
    var source = HEAP16.subarray(samples >> 1, (samples >> 1) + frames * channels);
    var show = quarnWeb.show;
    if (show.recording) show.recording.push(Int16Array.from(source));
    var block = [];
    for (var c = 0; c < channels; c++) {
      var floats = new Float32Array(frames);
      for (var i = 0; i < frames; i++) floats[i] = source[i * channels + c] / 32768;
      block.push(floats);
    }
    show.sound.pushed += frames;
    audio.send(block);
  }
});
