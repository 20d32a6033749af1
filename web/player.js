// The song player page: loads song files through the library compiled into
// quarn.wasm (its C API), shows what a song says about itself, and plays it
// in the full or the exact sound through Web Audio, with play/pause, a seek
// bar, keys, volume, channel mute, a playlist of the files dropped together
// and an oscilloscope.
'use strict';

var Module = {
  noInitialRun: true,
  onRuntimeInitialized: function () { quarnPlayer.ready(); },
  onAbort: function (what) {
    var error = document.getElementById('error');
    error.textContent = 'The player could not start (' + what +
        '). The page must come from a web server.';
    error.hidden = false;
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
  var MAX_FILE_BYTES = 64 * 1048576;  // the library's limit on a song file
  var SONG_DIGIMIX = 64;     // QUARN_SONG_DIGIMIX
  // What the page says for each QUARN_ERROR_* code, in quarn-play's words;
  // the library's own text follows in brackets.
  var REFUSALS = {
    2: 'not enough memory to load it',
    3: 'too large: a song may unpack to 64 MB at most',
    4: 'not a song quarn can play',
    5: 'damaged or cut short',
    6: 'a kind of song quarn does not play'
  };
  var $ = function (id) { return document.getElementById(id); };

  var player = 0;
  var scratch = 0;           // CHUNK stereo frames of float
  var fullSound = false;
  // The listener's settings, kept from song to song (and across visits).
  var settings = {volume: 100, mute: 0, sound: 'full'};
  try {
    var kept = JSON.parse(localStorage.getItem('quarn-player') || '{}');
    if (kept.volume >= 0 && kept.volume <= 100) settings.volume = kept.volume | 0;
    if (kept.mute >= 0 && kept.mute <= 255) settings.mute = kept.mute | 0;
    if (kept.sound === 'exact') settings.sound = 'exact';
  } catch (e) { /* no storage: the defaults */ }
  var songInfo = null;
  var fileName = '';
  // The loaded file's songs, {name, length}, when it holds several; the one
  // it starts with.
  var subsongs = [];
  var firstSubsong = 0;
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

  // The loaded song's text for a metadata key; '' when it has none.
  function metadata(key) {
    return text(Module._quarn_player_get_metadata(player, cString(key)));
  }

  function clock(samples) {
    var s = Math.floor(samples / RATE);
    return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
  }

  function metadata(key) {
    return text(Module._quarn_player_get_metadata(player, cString(key)));
  }

  function saveSettings() {
    try { localStorage.setItem('quarn-player', JSON.stringify(settings)); } catch (e) { /* none */ }
  }

  // ---- output: an AudioWorklet where there is one, else a ScriptProcessor.
  function makeOutput() {
    var context = new (window.AudioContext || window.webkitAudioContext)({sampleRate: RATE});
    var o = {context: context, pushed: 0, played: 0, generation: 0, base: 0, node: null,
             pending: [], queue: [], offset: 0};
    o.analyser = context.createAnalyser();
    o.analyser.fftSize = 2048;
    // The scope shows the song as rendered; the volume comes after it.
    o.volume = context.createGain();
    o.volume.gain.value = settings.volume / 100;
    o.analyser.connect(o.volume);
    o.volume.connect(context.destination);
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
    var heap = Module.HEAPF32;
    while (!songEnded && out.pushed - out.played < AHEAD) {
      var got = Module._quarn_player_render_float_stereo(player, scratch, CHUNK);
      if (got <= 0) { songEnded = true; break; }
      var left = new Float32Array(got), right = new Float32Array(got), at = scratch >> 2;
      for (var i = 0; i < got; i++) {
        left[i] = heap[at + 2 * i];
        right[i] = heap[at + 2 * i + 1];
      }
      out.push([left, right]);
      if (got < CHUNK) songEnded = true;
    }
    // The song is over: on to the file's next song, or the list's next file.
    if (songEnded && out.played >= out.pushed && !advancing && !stepSubsong(1) && !next()) pause();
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

  function seekBy(seconds) {
    seek(Math.max(0, Math.min(lengthSamples, heard() + Math.round(seconds * RATE))));
    update();
  }

  function showError(message) {
    $('error').textContent = message;
    $('error').hidden = !message;
  }

  // The profile the listener chose, then the muted channels, which a profile
  // leaves as they are. Files load leniently in either sound: the switch is
  // about what is heard, not what may be played.
  function applySettings(p) {
    var profile = settings.sound === 'exact' ? 0 : 1;
    Module._quarn_player_set_option(p, cString('profile'), profile);
    Module._quarn_player_set_option(p, cString('lenient'), 1);
    Module._quarn_player_set_option(p, cString('mute'), settings.mute);
    var value = Module._malloc(4);
    fullSound = Module._quarn_player_get_option(p, cString('profile'), value) === 1 &&
        Module.HEAP32[value >> 2] === 1;
    Module._free(value);
  }

  function newPlayer() {
    var p = Module._quarn_player_new(RATE);
    applySettings(p);
    return p;
  }

  // The page's wording for a refusal, chosen by its code, with the library's
  // text as the detail.
  function refusal(p) {
    var code = Module._quarn_player_last_error_code(p);
    var detail = text(Module._quarn_player_last_error(p));
    var said = REFUSALS[code] || 'refused by the library';
    return detail ? said + ' (' + detail + ')' : said;
  }

  // Loads bytes into a fresh player and, when the library takes them, puts
  // it in place of the current one. Returns '' or why it was refused: a
  // refused file leaves the current song as it was, playing or not.
  function load(bytes, name) {
    var fresh = newPlayer();
    var p = Module._malloc(bytes.length || 1);
    Module.HEAPU8.set(bytes, p);
    var ok = Module._quarn_player_load(fresh, p, bytes.length) === 1;
    Module._free(p);
    if (!ok) {
      var error = refusal(fresh);
      Module._quarn_player_free(fresh);
      return error;
    }
    if (player) Module._quarn_player_free(player);
    player = fresh;
    loaded = true;
    songEnded = false;
    if (out) out.reset(0);
    songInfo = readInfo();
    fileName = name;
    subsongs = readSubsongs();
    firstSubsong = Module._quarn_player_current_subsong(player);
    showSubsongs();
    showTitle();
    var member = metadata('archive_member');
    $('member').textContent = member;
    $('member').hidden = $('member-label').hidden = !member;
    // The metadata's author: "" where the file names none.
    $('author').textContent = metadata('author');
    $('comment').textContent = songInfo.comment;
    $('format').textContent = songInfo.format;
    $('driver').textContent = songInfo.driver;
    showMutes();
    showSound();
    $('song').hidden = false;
    feed();
    return '';
  }

  function showTitle() {
    $('title').textContent = metadata('title') || songInfo.title || fileName;
  }

  // Each song of a file that holds several: its name and length. Picking
  // one starts it from its beginning, so this is done before it plays.
  function readSubsongs() {
    var count = Module._quarn_player_subsong_count(player);
    var first = Module._quarn_player_current_subsong(player);
    var songs = [];
    for (var i = 0; count > 1 && i < count; i++) {
      Module._quarn_player_select_subsong(player, i);
      songs.push({name: metadata('title'), length: Number(Module._quarn_player_length_samples(player))});
    }
    if (count > 1) Module._quarn_player_select_subsong(player, first);
    return songs;
  }

  function showSubsongs() {
    var select = $('subsong');
    select.textContent = '';
    subsongs.forEach(function (song, i) {
      var option = document.createElement('option');
      option.value = String(i);
      option.textContent = (i + 1) + '. ' + (song.name || 'no name') + ' (' + clock(song.length) + ')' +
          (i === firstSubsong ? ', the first' : '');
      select.appendChild(option);
    });
    select.value = String(Module._quarn_player_current_subsong(player));
    $('subsong-row').hidden = $('subsong-label').hidden = subsongs.length < 2;
  }

  // Plays song index of the file from its beginning: its title, length and
  // seek bar.
  function selectSubsong(index) {
    if (!loaded || index < 0 || index >= subsongs.length) return false;
    if (!Module._quarn_player_select_subsong(player, index)) return false;
    songInfo = readInfo();
    songEnded = false;
    if (out) out.reset(0);
    $('subsong').value = String(index);
    showTitle();
    showSound();
    feed();
    return true;
  }

  // The file's song step away from the one playing (1 the next, -1 the one
  // before); false when there is none.
  function stepSubsong(step) {
    if (subsongs.length < 2) return false;
    return selectSubsong(Module._quarn_player_current_subsong(player) + step);
  }

  function seconds(samples) {
    var s = samples / RATE;
    return s < 60 ? s.toFixed(s < 10 ? 3 : 1) + ' s' : clock(samples);
  }

  // What depends on the sound chosen: the length, the details, the seek bar.
  function showSound() {
    var info = songInfo;
    lengthSamples = Number(Module._quarn_player_length_samples(player));
    var silent = info.songType === SONG_DIGIMIX && !fullSound;
    $('length').textContent = clock(lengthSamples);
    var parts;
    if (info.songType === SONG_DIGIMIX) {
      parts = [info.blocks + (info.blocks === 1 ? ' block' : ' blocks'),
               silent ? 'plays only in the full sound' : seconds(lengthSamples)];
    } else {
      parts = [info.frames + ' frames at ' + info.frameRate + ' Hz'];
      if (info.voices) parts.push(info.voices + ' voices');
      if (info.drums) parts.push(info.drums + ' digi-drums');
      if (info.samples) parts.push(info.samples + ' samples');
    }
    if (info.clock) parts.push('clock ' + info.clock + ' Hz');
    // The chip the song was made for, and the year a VTX file gives.
    var chip = metadata('chip'), year = metadata('year');
    if (chip) parts.push(chip === 'ay-3-8910' ? 'AY-3-8910' : 'YM2149');
    if (year) parts.push(year);
    $('details').textContent = parts.join(', ');
    $('profile').textContent = (fullSound ? 'full (stereo)' : 'exact (mono)') +
        (silent ? ': silent, a MIX1 song plays only in the full sound' : '');
    $('sound').value = fullSound ? 'full' : 'exact';
    $('seek').max = lengthSamples;
    $('seek').disabled = !(lengthSamples > 0);
    update();
  }

  // One box per channel (chip songs A, B, C; tracker songs their voices);
  // the mask covers eight, so a choice outlives songs with fewer.
  function showMutes() {
    var box = $('mutes');
    box.textContent = '';
    var voices = Math.min(8, Math.max(0, songInfo.voices));
    box.hidden = voices === 0;
    if (!voices) return;
    box.appendChild(document.createTextNode('Mute '));
    var chip = songInfo.songType !== 32;  // QUARN_SONG_TRACKER
    for (var k = 0; k < voices; k++) {
      var label = document.createElement('label');
      var check = document.createElement('input');
      check.type = 'checkbox';
      check.dataset.channel = k;
      check.checked = (settings.mute >> k & 1) === 1;
      check.addEventListener('change', function () {
        var bit = 1 << Number(this.dataset.channel);
        settings.mute = this.checked ? settings.mute | bit : settings.mute & ~bit;
        Module._quarn_player_set_option(player, cString('mute'), settings.mute);
        saveSettings();
        restartOutput();
      });
      label.appendChild(check);
      // An AY song's fourth voice is the Spectrum's beeper.
      label.appendChild(document.createTextNode(chip ? ['A', 'B', 'C', 'beeper'][k] || String(k + 1) :
                                                       String(k + 1)));
      box.appendChild(label);
    }
  }

  // What is queued ahead was rendered with the old settings: render again
  // from what is heard now, so that a change is heard at once.
  function restartOutput() {
    if (!loaded || !out) return;
    seek(Math.min(heard(), lengthSamples));
    update();
  }

  function chooseSound(sound) {
    settings.sound = sound === 'exact' ? 'exact' : 'full';
    saveSettings();
    if (!loaded) return;
    var at = out ? heard() : Number(Module._quarn_player_position_samples(player));
    applySettings(player);
    showSound();
    seek(Math.min(at, lengthSamples));
    update();
  }

  function setVolume(percent) {
    settings.volume = Math.max(0, Math.min(100, Math.round(percent)));
    $('volume').value = settings.volume;
    $('volume-shown').textContent = settings.volume + ' %';
    if (out) out.volume.gain.value = settings.volume / 100;
    saveSettings();
  }

  // ---- the playlist: what was dropped or picked last, in order. Entries
  // are read only when their turn comes.
  var list = [];             // {name, read: function () -> Promise of bytes, error}
  var current = -1;
  var advancing = false;     // the next entry is being read

  function readFile(file) {
    if (file.size > MAX_FILE_BYTES) {
      // Refused from its size: a file this large is never read.
      return Promise.reject(new Error('too large: a song file is at most 64 MB (' +
          (file.size / 1048576).toFixed(1) + ' MB)'));
    }
    return file.arrayBuffer().then(function (buffer) {
      return new Uint8Array(buffer);
    }, function (e) {
      throw new Error('the file could not be read (' + (e && e.name || e) + ')');
    });
  }

  function showList() {
    var ol = $('playlist');
    ol.textContent = '';
    list.forEach(function (entry, i) {
      var li = document.createElement('li');
      li.textContent = entry.name + (entry.error ? ': ' + entry.error : '');
      if (i === current) li.className = 'current';
      else if (entry.error) li.className = 'refused';
      li.addEventListener('click', function () { start(list, i, 1, playing); });
      ol.appendChild(li);
    });
    var several = list.length > 1;
    ol.hidden = $('previous').hidden = $('next').hidden = !several;
  }

  // Tries entries of candidates from index on, one step at a time, until one
  // loads; that list becomes the playlist. When none loads, the song that
  // was there stays, with the last error beside it. Resolves to true when a
  // song was loaded.
  function start(candidates, index, step, keepPlaying) {
    var tried = 0;
    var attempt = function (i) {
      if (i < 0 || i >= candidates.length || tried >= candidates.length) {
        if (candidates === list) showList();
        return Promise.resolve(false);
      }
      tried++;
      var entry = candidates[i];
      return entry.read().then(function (bytes) {
        return load(bytes, entry.name);
      }, function (e) {
        return e.message;
      }).then(function (error) {
        entry.error = error;
        if (error) {
          showError(entry.name + ': ' + error);
          return attempt(i + step);
        }
        showError('');
        list = candidates;
        current = i;
        showList();
        if (keepPlaying) play();
        return true;
      });
    };
    return attempt(index);
  }

  function next() {
    if (current + 1 >= list.length) return false;
    advancing = true;
    start(list, current + 1, 1, true).then(function (loadedOne) {
      advancing = false;
      if (!loadedOne) pause();
    });
    return true;
  }

  function previous() {
    if (current > 0) start(list, current - 1, -1, playing);
  }

  function openFiles(files) {
    if (!scratch) return Promise.resolve(false);  // the runtime is not ready yet
    var candidates = Array.prototype.map.call(files, function (file) {
      return {name: file.name, read: function () { return readFile(file); }, error: ''};
    });
    if (!candidates.length) return Promise.resolve(false);
    return start(candidates, 0, 1, playing);
  }

  function openBuiltIn() {
    var entry = {name: 'the built-in song', error: '', read: function () {
      return fetch('song.lha').then(function (response) {
        if (!response.ok) throw new Error('could not be fetched (' + response.status + ')');
        return response.arrayBuffer();
      }).then(function (buffer) { return new Uint8Array(buffer); });
    }};
    return start([entry], 0, 1, true).then(function (loadedOne) {
      // The button is a click: sound may start.
      if (loadedOne && !playing) play();
      return loadedOne;
    });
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

  function onKey(e) {
    if (!loaded || e.ctrlKey || e.altKey || e.metaKey) return;
    var tag = e.target && e.target.tagName;
    if (tag === 'SELECT' || (tag === 'INPUT' && e.target.type !== 'range')) return;
    // The volume slider keeps its own arrows.
    if (e.target && e.target.id === 'volume' && e.key !== ' ') return;
    var steps = {ArrowLeft: -5, ArrowRight: 5, ArrowDown: -30, ArrowUp: 30};
    if (e.key === ' ') {
      // A focused button would also take the space as a click.
      e.preventDefault();
      if (e.type === 'keydown' && !e.repeat) { if (playing) pause(); else play(); }
    } else if (steps[e.key] !== undefined) {
      e.preventDefault();
      if (e.type === 'keydown') seekBy(steps[e.key]);
    } else if (e.key === '[' || e.key === ']') {
      if (e.type === 'keydown') stepSubsong(e.key === ']' ? 1 : -1);
    }
  }

  function ready() {
    scratch = Module._malloc(CHUNK * 8);
    $('file').addEventListener('change', function () { openFiles(this.files); });
    var drop = $('drop');
    drop.addEventListener('dragover', function (e) { e.preventDefault(); drop.classList.add('over'); });
    drop.addEventListener('dragleave', function () { drop.classList.remove('over'); });
    drop.addEventListener('drop', function (e) {
      e.preventDefault();
      drop.classList.remove('over');
      openFiles(e.dataTransfer.files);
    });
    $('builtin').addEventListener('click', openBuiltIn);
    $('play').addEventListener('click', function () { if (playing) pause(); else play(); });
    $('next').addEventListener('click', next);
    $('previous').addEventListener('click', previous);
    $('seek').addEventListener('input', function () { dragging = true; update(); });
    $('volume').addEventListener('input', function () { setVolume(Number(this.value)); });
    $('sound').addEventListener('change', function () { chooseSound(this.value); });
    $('subsong').addEventListener('change', function () {
      selectSubsong(Number(this.value));
      this.blur();  // the keys are the page's again
    });
    setVolume(settings.volume);
    $('sound').value = settings.sound;
    $('seek').addEventListener('change', function () {
      dragging = false;
      seek(Number(this.value));
      update();
    });
    document.addEventListener('keydown', onKey);
    document.addEventListener('keyup', onKey);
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

  // The playing player's profile and mute options and the output's gain:
  // what the controls set, for checking them.
  function state() {
    var value = Module._malloc(4), got = {gain: out ? out.volume.gain.value : null};
    ['profile', 'mute'].forEach(function (key) {
      got[key] = player && Module._quarn_player_get_option(player, cString(key), value) === 1 ?
          Module.HEAP32[value >> 2] : null;
    });
    Module._free(value);
    return got;
  }

  return {ready: ready, openFiles: openFiles, renderExact: renderExact, state: state};
})();
