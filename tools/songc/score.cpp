/*
 * Compiles a text score into per-frame register values for a three-channel sound chip and packs
 * them as a YM2! file. compileScore runs a Compiler through two passes. parse() splits the source
 * into numbered word lines, reads instrument, pattern, drum, chord and song blocks into tables,
 * and checks names and lengths. compile() walks each song step and repeat row by row: startRow
 * applies every channel's event, then emitFrame appends one register set per frame from the
 * voices' state. Any error throws Failure carrying a score line, which compileScore turns into a
 * ScoreError.
 */
#include "tools/songc/score.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <memory>
#include <utility>

namespace songc {
namespace {

// Tone period is clock / (16 · Hz) and envelope period clock / (512 · Hz), as startRow,
// tonePeriodFor and buzzPeriodFor compute them.
constexpr double kChipClockHz = 2000000.0;
constexpr int kChannelC = 2;
constexpr int kDrumCount = 40;
constexpr int kDefaultDrumDivisor = 64;  // 614,400 / 64 = 9,600 Hz, the drums' own rate
constexpr uint8_t kEnvelopeShapeTriangle = 10;
constexpr uint8_t kKeepEnvelope = 0xFF;  // register 13 byte that leaves 11..13 alone
constexpr int kVolumeUseEnvelope = 16;
constexpr int kMaxRepeat = 4096;
constexpr double kMinBuzzPeriod = 16.0;  // 244 Hz
constexpr int64_t kMaxFrames = 1000000;   // 5.5 hours; keeps a typo from eating the memory

struct Instrument {
  std::string name;
  std::vector<int> volume{15};  // per frame from note-on, last value held
  std::vector<int> release;     // per frame from note-off; empty: silence at once
  std::vector<int> arp;         // semitones, cycled every arpSpeed frames
  int arpSpeed = 1;
  std::vector<int> pitch;  // semitones per frame from note-on, last value held
  int vibratoDelay = 0;   // frames
  int vibratoDepth = 0;   // cents
  int vibratoPeriod = 0;  // frames, 0 = off
  int slide = 0;          // cents per frame
  std::vector<int> noise;  // noise period per frame, 0 = none, last held
  bool tone = true;
  bool buzz = false;
  bool buzzTone = false;
  int transpose = 0;  // semitones
  int detune = 0;     // cents
};

enum class EventKind { kNone, kNote, kOff, kDrum };

// One pattern row. A note with ":N" becomes this event followed by N - 1 kNone rows, so a held
// note is just rows with nothing new.
struct Event {
  EventKind kind = EventKind::kNone;
  int note = 0;         // MIDI number, C4 = 60
  int instrument = -1;  // index into instruments
  int chord = -1;       // index into chords, -1: the instrument's arpeggio
  int drum = 0;         // index into drums
  int line = 0;
};

struct Pattern {
  std::string name;
  int line = 0;
  std::vector<Event> rows;
  bool hasDrums = false;
};

// In the frame its row starts, number goes into register 10 with bit 7 set and divisor into
// register 12.
struct Drum {
  std::string name;
  int number = 0;
  int divisor = kDefaultDrumDivisor;
};

struct Chord {
  std::string name;
  std::vector<int> offsets;
};

struct ChannelRef {
  int pattern = -1;  // -1: the channel rests
  int transpose = 0;
};

// channels[0..2] play on channels A, B and C; speed is the one in force where the step was
// written; text keeps the three pattern words for StepInfo.
struct Step {
  ChannelRef channels[3];
  int repeat = 1;
  int speed = 6;
  int line = 0;
  std::string text;
};

// Thrown only inside this file to unwind the parser; never crosses the API.
struct Failure {
  int line;
  std::string message;
};

[[noreturn]] void fail(int line, std::string message) { throw Failure{line, std::move(message)}; }

// Splits on space, tab and carriage return, so CRLF sources read like LF ones; runs of blanks give
// no empty words.
std::vector<std::string_view> splitWords(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// A leading '+' is dropped because from_chars does not take it; the whole text must be used, so
// "12a" fails, and overflow fails through the error code.
bool parseInt(std::string_view text, int& value) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// Throws on a non-number or a value outside low..high, both inclusive; the message begins with
// what.
int intArg(int line, std::string_view word, int low, int high, std::string_view what) {
  int value = 0;
  if (!parseInt(word, value))
    fail(line, std::string(what) + ": '" + std::string(word) + "' is not a number");
  if (value < low || value > high)
    fail(line, std::string(what) + " " + std::to_string(value) + " is outside " +
                   std::to_string(low) + ".." + std::to_string(high));
  return value;
}

// Reads a list of numbers; "v*n" repeats v n times.
std::vector<int> intList(int line, const std::vector<std::string_view>& words, size_t first, int low,
                         int high, std::string_view what) {
  std::vector<int> values;
  for (size_t i = first; i < words.size(); ++i) {
    std::string_view word = words[i];
    int repeat = 1;
    // "volume 15 12*3 0" gives 15 12 12 12 0; the count after '*' must be 1..kMaxRepeat and the
    // value must be in range too.
    if (size_t star = word.find('*'); star != std::string_view::npos) {
      repeat = intArg(line, word.substr(star + 1), 1, kMaxRepeat, what);
      word = word.substr(0, star);
    }
    int value = intArg(line, word, low, high, what);
    values.insert(values.end(), repeat, value);
  }
  if (values.empty()) fail(line, std::string(what) + " needs at least one value");
  return values;
}

bool parseOnOff(int line, std::string_view word) {
  if (word == "on") return true;
  if (word == "off") return false;
  fail(line, "expected 'on' or 'off', got '" + std::string(word) + "'");
}

// Only letters, digits, '_' and '.' are allowed; '+' and '-' never appear, which lets
// parseChannelRef split a name from its transpose at the first sign.
bool validName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.')) return false;
  return true;
}

// "C4", "C#4", "Db4", "C-4": MIDI number in note, false when the text is no note.
bool parseNote(std::string_view text, int& note) {
  static constexpr int kSemitone[7] = {9, 11, 0, 2, 4, 5, 7};  // A..G
  // Only capital A..G start a note, so lowercase names such as drum names are never read as notes.
  if (text.size() < 2 || text[0] < 'A' || text[0] > 'G') return false;
  int semitone = kSemitone[text[0] - 'A'];
  size_t pos = 1;
  if (text[pos] == '#') {
    ++semitone;
    ++pos;
  } else if (text[pos] == 'b') {
    --semitone;
    ++pos;
  } else if (text[pos] == '-') {
    ++pos;
  }
  if (pos + 1 != text.size() || text[pos] < '0' || text[pos] > '9') return false;
  // One octave digit only. C4 gives 60 and C#4 gives 61; the sign is not wrapped within the
  // octave, so Cb4 gives 59, one below C4.
  note = (text[pos] - '0' + 1) * 12 + semitone;
  return true;
}

// Used once per score: parse() fills the tables that compile() needs, and compile() keeps voice
// and envelope state in members from step to step.
class Compiler {
 public:
  explicit Compiler(std::string_view source) : source_(source) {}

  void parse() {
    splitLines();
    size_t i = 0;
    while (i < lines_.size()) {
      const auto& words = lines_[i].words;
      int line = lines_[i].number;
      if (words.empty()) {
        ++i;
        continue;
      }
      // Blocks return the index after their "end"; one-line keywords advance by one. speed and bar
      // apply only to blocks read after them, since parsePattern and parseSong read speed_ and
      // barLength_ as they go.
      std::string_view keyword = words[0];
      if (keyword == "instrument") {
        i = parseInstrument(i);
      } else if (keyword == "pattern") {
        i = parsePattern(i);
      } else if (keyword == "song") {
        if (haveSong_) fail(line, "a second 'song' block; a score has one");
        haveSong_ = true;
        i = parseSong(i);
      } else if (keyword == "drum") {
        parseDrum(line, words);
        ++i;
      } else if (keyword == "chord") {
        parseChord(line, words);
        ++i;
      } else if (keyword == "speed") {
        if (words.size() != 2) fail(line, "usage: speed FRAMES_PER_ROW");
        speed_ = intArg(line, words[1], 1, 255, "speed");
        ++i;
      } else if (keyword == "bar") {
        if (words.size() != 2) fail(line, "usage: bar ROWS (0: no check)");
        barLength_ = intArg(line, words[1], 0, kMaxRepeat, "bar");
        ++i;
      } else if (keyword == "title") {
        ++i;  // YM2! files carry no title; kept in the score for readers
      } else {
        fail(line, "unknown keyword '" + std::string(keyword) + "'");
      }
    }
    if (!haveSong_) fail(0, "the score has no 'song' block");
    if (steps_.empty()) fail(songLine_, "the song block lists no steps");
  }

  void compile(CompiledSong& song) {
    song.frames.clear();
    song.steps.clear();
    // Totalling first makes a too-long song fail before any frame is built and lets the buffer be
    // reserved once; int64 keeps rows × speed × repeat from overflowing. A 64-row step at speed 6
    // repeated twice adds 768 frames.
    int64_t total = 0;
    for (const Step& step : steps_) {
      int rows = stepRows(step);
      total += int64_t{rows} * step.speed * step.repeat;
      if (total > kMaxFrames)
        fail(step.line, "the song grows past " + std::to_string(kMaxFrames) + " frames here");
    }
    song.frames.reserve(static_cast<size_t>(total) * kRegistersPerFrame);
    for (const Step& step : steps_) {
      int rows = stepRows(step);
      for (int pass = 0; pass < step.repeat; ++pass) {
        StepInfo info;
        // Counted before the step's frames are appended, so it is the index of the step's first
        // frame.
        info.firstFrame = static_cast<int32_t>(song.frames.size() / kRegistersPerFrame);
        info.frameCount = rows * step.speed;
        info.patterns = step.text;
        song.steps.push_back(info);
        for (int row = 0; row < rows; ++row) {
          // All three channels take their row's event before any frame is emitted, so each frame
          // sees the row's events on every channel together.
          for (int c = 0; c < 3; ++c) startRow(c, step, row);
          for (int frame = 0; frame < step.speed; ++frame) emitFrame(song.frames);
        }
      }
    }
    song.frameCount = static_cast<int32_t>(song.frames.size() / kRegistersPerFrame);
    // A tone period of 0 parks the square's phase at the start of its high
    // half. Doing that in the frame before each buzz-with-tone note lines the
    // square up with the restarted envelope: the gate is open while the
    // triangle falls, so every note gets the same waveform and loudness
    // instead of one that depends on where the free-running square happened
    // to be. For a note in frame 0 the frame before is the song's last.
    size_t frameCount = static_cast<size_t>(song.frameCount);
    for (const auto& [frame, channel] : buzzToneStarts_) {
      // Runs after every frame exists because a note at frame 0 needs the last frame. With 1000
      // frames, a note at frame 0 zeroes frame 999's period and one at frame 40 zeroes frame 39's.
      size_t before = (frame == 0 ? frameCount : static_cast<size_t>(frame)) - 1;
      song.frames[before * kRegistersPerFrame + 2 * channel] = 0;
      song.frames[before * kRegistersPerFrame + 2 * channel + 1] = 0;
    }
  }

 private:
  struct Line {
    int number;
    std::vector<std::string_view> words;
  };

  // One per channel, carried across rows and steps; only channel C's pendingDrum is ever read.
  struct Voice {
    bool active = false;
    bool released = false;
    const Instrument* instrument = nullptr;
    const std::vector<int>* arp = nullptr;
    int note = 0;
    int frame = 0;         // frames since note-on
    int releaseFrame = 0;  // frames since note-off
    int line = 0;          // score line of the note, for errors
    int pendingDrum = -1;  // drum to trigger in the row's first frame
  };

  // Empty lines are kept, so a line's number is always its index plus one. In "C#4 # lead" the
  // first '#' follows a letter and is skipped; the comment starts at the second.
  void splitLines() {
    int number = 0;
    size_t pos = 0;
    while (pos <= source_.size()) {
      size_t end = source_.find('\n', pos);
      if (end == std::string_view::npos) end = source_.size();
      std::string_view text = source_.substr(pos, end - pos);
      if (size_t hash = text.find('#'); hash != std::string_view::npos) {
        // '#' also marks sharps ("C#4"): a comment starts only at a word's start.
        size_t h = hash;
        while (h != std::string_view::npos && h > 0 && text[h - 1] != ' ' && text[h - 1] != '\t')
          h = text.find('#', h + 1);
        if (h != std::string_view::npos) text = text.substr(0, h);
      }
      lines_.push_back(Line{++number, splitWords(text)});
      if (end == source_.size()) break;
      pos = end + 1;
    }
  }

  // Index of the line holding "end" for the block opened at line index start.
  size_t blockEnd(size_t start) const {
    for (size_t i = start + 1; i < lines_.size(); ++i) {
      const auto& words = lines_[i].words;
      if (words.empty()) continue;
      if (words[0] == "end") {
        if (words.size() != 1) fail(lines_[i].number, "'end' takes nothing after it");
        return i;
      }
      if (words[0] == "instrument" || words[0] == "pattern" || words[0] == "song")
        fail(lines_[i].number, "'" + std::string(words[0]) + "' inside a block; missing 'end' for line " +
                                   std::to_string(lines_[start].number));
    }
    fail(lines_[start].number, "block has no 'end'");
  }

  // A word in a pattern row is tried as a note before as a drum, so a name that reads as a note is
  // refused.
  void checkNewName(int line, std::string_view name, std::string_view what) {
    if (!validName(name))
      fail(line, std::string(what) + " name '" + std::string(name) +
                     "' must be letters, digits, '_' or '.'");
    int note = 0;
    if (parseNote(name, note))
      fail(line, std::string(what) + " name '" + std::string(name) + "' reads as a note");
  }

  size_t parseInstrument(size_t start) {
    const auto& header = lines_[start].words;
    int headerLine = lines_[start].number;
    if (header.size() != 2) fail(headerLine, "usage: instrument NAME");
    checkNewName(headerLine, header[1], "instrument");
    // Duplicates and a bad name are checked before blockEnd, so those errors point at the header
    // line.
    if (findInstrument(header[1]) >= 0)
      fail(headerLine, "instrument '" + std::string(header[1]) + "' is defined twice");
    size_t end = blockEnd(start);
    auto instrument = std::make_unique<Instrument>();
    instrument->name = std::string(header[1]);
    for (size_t i = start + 1; i < end; ++i) {
      const auto& words = lines_[i].words;
      int line = lines_[i].number;
      if (words.empty()) continue;
      std::string_view key = words[0];
      // Demands exactly count values after the key.
      auto args = [&](size_t count) {
        if (words.size() != count + 1)
          fail(line, "'" + std::string(key) + "' takes " + std::to_string(count) + " value(s)");
      };
      if (key == "volume") {
        instrument->volume = intList(line, words, 1, 0, 15, "volume");
      } else if (key == "release") {
        instrument->release = intList(line, words, 1, 0, 15, "release");
      } else if (key == "arp") {
        instrument->arp = intList(line, words, 1, -48, 48, "arp");
      } else if (key == "pitch") {
        instrument->pitch = intList(line, words, 1, -48, 48, "pitch");
      } else if (key == "arpspeed") {
        args(1);
        instrument->arpSpeed = intArg(line, words[1], 1, 255, "arpspeed");
      } else if (key == "vibrato") {
        args(3);
        instrument->vibratoDelay = intArg(line, words[1], 0, 10000, "vibrato delay");
        instrument->vibratoDepth = intArg(line, words[2], 0, 1200, "vibrato depth");
        instrument->vibratoPeriod = intArg(line, words[3], 1, 255, "vibrato period");
      } else if (key == "slide") {
        args(1);
        instrument->slide = intArg(line, words[1], -1200, 1200, "slide");
      } else if (key == "noise") {
        instrument->noise = intList(line, words, 1, 0, 31, "noise");
      } else if (key == "tone") {
        args(1);
        instrument->tone = parseOnOff(line, words[1]);
      } else if (key == "buzz") {
        args(1);
        instrument->buzz = parseOnOff(line, words[1]);
      } else if (key == "buzztone") {
        args(1);
        instrument->buzzTone = parseOnOff(line, words[1]);
      } else if (key == "transpose") {
        args(1);
        instrument->transpose = intArg(line, words[1], -48, 48, "transpose");
      } else if (key == "detune") {
        args(1);
        instrument->detune = intArg(line, words[1], -1200, 1200, "detune");
      } else {
        fail(line, "unknown instrument setting '" + std::string(key) + "'");
      }
    }
    instruments_.push_back(std::move(instrument));
    return end + 1;
  }

  size_t parsePattern(size_t start) {
    const auto& header = lines_[start].words;
    int headerLine = lines_[start].number;
    if (header.size() < 2 || header.size() > 3) fail(headerLine, "usage: pattern NAME [INSTRUMENT]");
    checkNewName(headerLine, header[1], "pattern");
    if (findPattern(header[1]) >= 0)
      fail(headerLine, "pattern '" + std::string(header[1]) + "' is defined twice");
    int instrument = -1;
    if (header.size() == 3) instrument = needInstrument(headerLine, header[2]);
    size_t end = blockEnd(start);
    Pattern pattern;
    pattern.name = std::string(header[1]);
    pattern.line = headerLine;
    int barRows = 0;  // rows since the last bar line
    int lastLine = headerLine;
    // With bar 4, "C4 . . . | E4:4 |" passes: the first bar has four single rows, the second one
    // note held four rows.
    auto checkBar = [&](int line) {
      if (barLength_ > 0 && barRows != barLength_)
        fail(line, "bar has " + std::to_string(barRows) + " rows, expected " + std::to_string(barLength_));
      barRows = 0;
    };
    for (size_t i = start + 1; i < end; ++i) {
      int line = lines_[i].number;
      if (!lines_[i].words.empty()) lastLine = line;
      for (std::string_view word : lines_[i].words) {
        if (word == "|") {
          checkBar(line);
          continue;
        }
        // Words are never empty, so word[0] is there; an instrument switch stays in force for
        // later lines of the pattern.
        if (word[0] == '@') {
          instrument = needInstrument(line, word.substr(1));
          continue;
        }
        int count = 1;
        if (size_t colon = word.find(':'); colon != std::string_view::npos) {
          count = intArg(line, word.substr(colon + 1), 1, kMaxRepeat, "row count");
          word = word.substr(0, colon);
        }
        Event event;
        event.line = line;
        if (word == ".") {
          event.kind = EventKind::kNone;
        } else if (word == "-") {
          event.kind = EventKind::kOff;
        } else if (int note = 0; parseNote(word.substr(0, word.find('/')), note)) {
          if (instrument < 0)
            fail(line, "note '" + std::string(word) + "' has no instrument; use @NAME first");
          event.kind = EventKind::kNote;
          event.note = note;
          event.instrument = instrument;
          if (size_t slash = word.find('/'); slash != std::string_view::npos) {
            event.chord = findChord(word.substr(slash + 1));
            if (event.chord < 0)
              fail(line, "unknown chord '" + std::string(word.substr(slash + 1)) + "'");
          }
        } else if (int drum = findDrum(word); drum >= 0) {
          event.kind = EventKind::kDrum;
          event.drum = drum;
          pattern.hasDrums = true;
        } else {
          fail(line, "'" + std::string(word) + "' is no note, drum, '.' or '-'");
        }
        pattern.rows.push_back(event);
        barRows += count;
        Event hold;
        hold.line = line;
        // Held rows are kNone, so the note keeps sounding and its frame counters keep running.
        for (int k = 1; k < count; ++k) pattern.rows.push_back(hold);
      }
    }
    // A last bar without a closing '|' is checked at the last nonempty line; when the last mark
    // ends the pattern, barRows is 0 and nothing more is checked.
    if (barRows > 0) checkBar(lastLine);
    if (pattern.rows.empty()) fail(headerLine, "pattern '" + pattern.name + "' has no rows");
    patterns_.push_back(std::move(pattern));
    return end + 1;
  }

  size_t parseSong(size_t start) {
    songLine_ = lines_[start].number;
    if (lines_[start].words.size() != 1) fail(songLine_, "usage: song (then steps, then end)");
    size_t end = blockEnd(start);
    // Starts from the top-level speed as it stood when "song" was read; a "speed" line inside
    // changes it for the steps after it.
    int speed = speed_;
    for (size_t i = start + 1; i < end; ++i) {
      const auto& words = lines_[i].words;
      int line = lines_[i].number;
      if (words.empty()) continue;
      if (words[0] == "speed") {
        if (words.size() != 2) fail(line, "usage: speed FRAMES_PER_ROW");
        speed = intArg(line, words[1], 1, 255, "speed");
        continue;
      }
      if (words.size() != 3 && words.size() != 4)
        fail(line, "a song step names three patterns (A B C, '-' for rest) and an optional xN");
      Step step;
      step.line = line;
      step.speed = speed;
      for (int c = 0; c < 3; ++c) {
        step.channels[c] = parseChannelRef(line, words[c]);
        step.text += (c ? " " : "") + std::string(words[c]);
        int p = step.channels[c].pattern;
        // Drums only reach the chip through channel C's voice in emitFrame, so drum patterns
        // elsewhere would be lost.
        if (p >= 0 && c != kChannelC && patterns_[p].hasDrums)
          fail(line, "pattern '" + patterns_[p].name + "' has drums; drums play on channel C only");
      }
      if (words.size() == 4) {
        if (words[3].size() < 2 || words[3][0] != 'x') fail(line, "repeat must be written xN");
        step.repeat = intArg(line, words[3].substr(1), 1, 999, "repeat");
      }
      // Checked here so that a length mismatch is reported at this step's line.
      stepRows(step);  // checks the lengths now, with this line
      steps_.push_back(step);
    }
    return end + 1;
  }

  ChannelRef parseChannelRef(int line, std::string_view word) {
    ChannelRef ref;
    if (word == "-") return ref;
    size_t sign = word.find_first_of("+-");
    std::string_view name = word.substr(0, sign);
    if (sign != std::string_view::npos) {
      // The sign stays on the parsed text: "verse+3" gives 3 and "verse-3" gives -3.
      ref.transpose = intArg(line, word.substr(sign), -48, 48, "transpose");
      if (word[sign] == '-' && ref.transpose > 0) ref.transpose = -ref.transpose;
    }
    ref.pattern = findPattern(name);
    if (ref.pattern < 0) fail(line, "unknown pattern '" + std::string(name) + "'");
    return ref;
  }

  // Rows of a step: its longest pattern; shorter ones repeat to fill it.
  int stepRows(const Step& step) const {
    int rows = 0;
    for (const ChannelRef& ref : step.channels)
      if (ref.pattern >= 0) rows = std::max(rows, static_cast<int>(patterns_[ref.pattern].rows.size()));
    if (rows == 0) fail(step.line, "a step needs at least one pattern");
    for (const ChannelRef& ref : step.channels) {
      if (ref.pattern < 0) continue;
      int length = static_cast<int>(patterns_[ref.pattern].rows.size());
      if (rows % length != 0)
        fail(step.line, "pattern '" + patterns_[ref.pattern].name + "' has " + std::to_string(length) +
                            " rows, which do not divide the step's " + std::to_string(rows));
    }
    return rows;
  }

  void parseDrum(int line, const std::vector<std::string_view>& words) {
    if (words.size() != 3 && words.size() != 4) fail(line, "usage: drum NAME NUMBER [DIVISOR]");
    checkNewName(line, words[1], "drum");
    if (findDrum(words[1]) >= 0) fail(line, "drum '" + std::string(words[1]) + "' is defined twice");
    Drum drum;
    drum.name = std::string(words[1]);
    drum.number = intArg(line, words[2], 0, kDrumCount - 1, "drum number");
    if (words.size() == 4) drum.divisor = intArg(line, words[3], 1, 255, "drum divisor");
    drums_.push_back(drum);
  }

  void parseChord(int line, const std::vector<std::string_view>& words) {
    if (words.size() < 3) fail(line, "usage: chord NAME OFFSET...");
    if (!validName(words[1])) fail(line, "chord name '" + std::string(words[1]) + "' is not valid");
    if (findChord(words[1]) >= 0) fail(line, "chord '" + std::string(words[1]) + "' is defined twice");
    // Offsets accept "v*n" like other lists; chord names are used only after '/' in a note.
    chords_.push_back(Chord{std::string(words[1]), intList(line, words, 2, -48, 48, "chord")});
  }

  int findInstrument(std::string_view name) const {
    for (size_t i = 0; i < instruments_.size(); ++i)
      if (instruments_[i]->name == name) return static_cast<int>(i);
    return -1;
  }
  int needInstrument(int line, std::string_view name) const {
    int index = findInstrument(name);
    if (index < 0) fail(line, "unknown instrument '" + std::string(name) + "'");
    return index;
  }
  int findPattern(std::string_view name) const {
    for (size_t i = 0; i < patterns_.size(); ++i)
      if (patterns_[i].name == name) return static_cast<int>(i);
    return -1;
  }
  int findDrum(std::string_view name) const {
    for (size_t i = 0; i < drums_.size(); ++i)
      if (drums_[i].name == name) return static_cast<int>(i);
    return -1;
  }
  int findChord(std::string_view name) const {
    for (size_t i = 0; i < chords_.size(); ++i)
      if (chords_[i].name == name) return static_cast<int>(i);
    return -1;
  }

  // Applies row `row` of the channel's pattern at the start of that row.
  void startRow(int c, const Step& step, int row) {
    const ChannelRef& ref = step.channels[c];
    Voice& voice = voices_[c];
    if (ref.pattern < 0) {
      // Only at the step's first row; a rest turns the voice off once and leaves the rest of its
      // state as it was.
      if (row == 0) voice.active = false;  // a resting channel falls silent
      return;
    }
    const Pattern& pattern = patterns_[ref.pattern];
    const Event& event = pattern.rows[row % pattern.rows.size()];
    switch (event.kind) {
      case EventKind::kNone:
        break;
      case EventKind::kOff:
        // An off row on a sounding note starts its release at frame 0; with no release list it
        // stops at once. On a silent or already releasing voice it does nothing.
        if (voice.active && !voice.released) {
          voice.released = true;
          voice.releaseFrame = 0;
          if (voice.instrument->release.empty()) voice.active = false;
        }
        break;
      case EventKind::kDrum:
        // A drum leaves the channel's note as it is; emitFrame fires it in the first frame of this
        // row.
        voice.pendingDrum = event.drum;
        break;
      case EventKind::kNote: {
        const Instrument& instrument = *instruments_[event.instrument];
        voice.active = true;
        voice.released = false;
        voice.instrument = &instrument;
        voice.arp = event.chord >= 0 ? &chords_[event.chord].offsets : &instrument.arp;
        voice.note = event.note + ref.transpose;
        voice.frame = 0;
        voice.line = event.line;
        // Only the note-on pitch is checked; later arp, pitch, slide or vibrato moves are clamped
        // by tonePeriodFor and buzzPeriodFor instead of failing.
        double hz = frequencyOf(voice);
        if (instrument.buzz) {
          // Below period 16 the 8-bit envelope period is too coarse to play in tune.
          double e = kChipClockHz / (512.0 * hz);
          if (e < kMinBuzzPeriod - 0.5 || e >= 255.5)
            fail(event.line, "buzz note too " + std::string(e < kMinBuzzPeriod ? "high" : "low") +
                                 " for the envelope (about 15 to 244 Hz)");
        } else {
          // A4 at 440 Hz gives p = 2,000,000 / 7,040 ≈ 284.1, within 0.5..4095.5.
          double p = kChipClockHz / (16.0 * hz);
          if (p < 0.5 || p >= 4095.5) fail(event.line, "note outside the chip's tone range");
        }
        break;
      }
    }
  }

  double frequencyOf(const Voice& voice) const {
    const Instrument& instrument = *voice.instrument;
    // Sums the note, transpose, this frame's arp entry and held pitch entry, then adds detune,
    // slide and vibrato in cents. With arp {0,4,7} and arpspeed 2, frames 0-1 add 0, 2-3 add 4,
    // 4-5 add 7, then repeat.
    double semitones = voice.note + instrument.transpose;
    if (!voice.arp->empty()) {
      size_t index = static_cast<size_t>(voice.frame / instrument.arpSpeed) % voice.arp->size();
      semitones += (*voice.arp)[index];
    }
    if (!instrument.pitch.empty())
      semitones += instrument.pitch[std::min<size_t>(voice.frame, instrument.pitch.size() - 1)];
    double cents = instrument.detune + static_cast<double>(instrument.slide) * voice.frame;
    if (instrument.vibratoPeriod > 0 && voice.frame >= instrument.vibratoDelay) {
      // Triangle LFO: integer phase keeps the output identical on every machine.
      int period = instrument.vibratoPeriod;
      int q = ((voice.frame - instrument.vibratoDelay) % period) * 4;
      // Period 8 gives waves 0, 4, 8, 4, 0, -4, -8, -4, so cents follow 0, ½, 1, ½, 0, -½, -1, -½
      // of the depth.
      int wave = q < period ? q : (q < 3 * period ? 2 * period - q : q - 4 * period);
      cents += static_cast<double>(instrument.vibratoDepth) * wave / period;
    }
    // Note 69 with no offsets gives 440 Hz; each 12 semitones or 1200 cents doubles it.
    return 440.0 * std::exp2((semitones - 69.0) / 12.0 + cents / 1200.0);
  }

  // Writes one frame from the voices' state and advances them by one frame.
  void emitFrame(std::vector<uint8_t>& out) {
    uint8_t f[kRegistersPerFrame] = {};
    uint8_t mixer = 0x3F;  // every tone and noise off
    int volumes[3] = {0, 0, 0};
    int buzzChannel = -1;
    int buzzPeriod = 0;
    // Register 13 defaults to the keep byte, so a frame restarts the envelope only when the check
    // below writes the shape.
    f[13] = kKeepEnvelope;
    for (int c = 0; c < 3; ++c) {
      Voice& voice = voices_[c];
      // A silent or inactive channel keeps its last period, so its period registers only change
      // when a sounding note sets them.
      int period = lastTonePeriod_[c];
      if (voice.active) {
        const Instrument& instrument = *voice.instrument;
        int volume = voice.released
                         ? instrument.release[std::min<size_t>(voice.releaseFrame, instrument.release.size() - 1)]
                         : instrument.volume[std::min<size_t>(voice.frame, instrument.volume.size() - 1)];
        double hz = frequencyOf(voice);
        if (instrument.buzz) {
          int e = buzzPeriodFor(hz);
          // A buzz note at volume 0 takes neither the envelope nor the mixer, so only sounding
          // buzz notes can clash.
          if (volume > 0) {
            if (buzzChannel >= 0)
              fail(voice.line, "channels " + std::string(1, static_cast<char>('A' + buzzChannel)) + " and " +
                                   std::string(1, static_cast<char>('A' + c)) +
                                   " play buzz notes at once; the chip has one envelope");
            buzzChannel = c;
            buzzPeriod = e;
            volume = kVolumeUseEnvelope;
            if (instrument.buzzTone) {
              // With e = 36 the period is 1152, and clock / (16 · 1152) equals clock / (512 · 36),
              // the envelope's own pitch.
              period = e * 32;  // the square wave at exactly the envelope's pitch
              mixer &= static_cast<uint8_t>(~(1u << c));
              // Frame 0 here is the note-on frame, since voice counters advance only after the
              // frame is written.
              if (voice.frame == 0)
                buzzToneStarts_.emplace_back(static_cast<int>(out.size() / kRegistersPerFrame), c);
            }
          }
        } else if (volume > 0) {
          period = tonePeriodFor(hz);
          if (instrument.tone) mixer &= static_cast<uint8_t>(~(1u << c));
        }
        if (volume > 0 && !instrument.noise.empty()) {
          int noise = instrument.noise[std::min<size_t>(voice.frame, instrument.noise.size() - 1)];
          if (noise > 0) {
            // The chip has one noise period, so the last noisy channel in A, B, C order sets it,
            // and it persists into later frames.
            noisePeriod_ = noise;
            mixer &= static_cast<uint8_t>(~(8u << c));
          }
        }
        volumes[c] = volume;
      }
      lastTonePeriod_[c] = period;
      f[2 * c] = static_cast<uint8_t>(period & 0xFF);
      // The 12-bit period goes into a low byte and the high register's lower 4 bits.
      f[2 * c + 1] = static_cast<uint8_t>((period >> 8) & 0x0F);
    }
    f[6] = static_cast<uint8_t>(noisePeriod_);
    f[7] = mixer;
    for (int c = 0; c < 3; ++c) f[8 + c] = static_cast<uint8_t>(volumes[c]);
    if (buzzChannel >= 0) {
      const Voice& voice = voices_[buzzChannel];
      // Any register 13 write restarts the envelope, so only a new note, a new
      // pitch or a change of channel writes it; held notes keep their waveform.
      if (buzzChannel != envelopeOwner_ || buzzPeriod != envelopePeriod_ || voice.frame == 0) f[13] = kEnvelopeShapeTriangle;
      envelopePeriod_ = buzzPeriod;
    }
    // Becomes -1 in any frame without a buzz note, so the next buzz note writes register 13 even
    // on the same channel and pitch.
    envelopeOwner_ = buzzChannel;
    // Written every frame; with no buzz note it repeats the last period set.
    f[11] = static_cast<uint8_t>(envelopePeriod_);
    Voice& drumVoice = voices_[kChannelC];
    if (drumVoice.pendingDrum >= 0) {
      const Drum& drum = drums_[drumVoice.pendingDrum];
      // This replaces channel C's volume value for that one frame only; the drum is then cleared
      // so it fires once.
      f[10] = static_cast<uint8_t>(0x80 | drum.number);
      f[12] = static_cast<uint8_t>(drum.divisor);
      drumVoice.pendingDrum = -1;
    }
    out.insert(out.end(), f, f + kRegistersPerFrame);
    for (Voice& voice : voices_) {
      if (!voice.active) continue;
      ++voice.frame;
      if (voice.released) {
        ++voice.releaseFrame;
        // A release that has reached a held 0 ends the note.
        const auto& release = voice.instrument->release;
        // Release {8, 4, 0} ends the note after its third release frame; a release ending above 0
        // holds that level until the next note or rest.
        if (static_cast<size_t>(voice.releaseFrame) >= release.size() && release.back() == 0)
          voice.active = false;
      }
    }
  }

  std::string_view source_;
  std::vector<Line> lines_;
  // Held through unique_ptr so that Voice::instrument pointers stay valid as the vector grows.
  std::vector<std::unique_ptr<Instrument>> instruments_;
  std::vector<Pattern> patterns_;
  std::vector<Drum> drums_;
  std::vector<Chord> chords_;
  std::vector<Step> steps_;
  bool haveSong_ = false;
  int songLine_ = 0;
  int speed_ = 6;
  int barLength_ = 0;  // rows between '|' marks, 0: unchecked

  Voice voices_[3];
  // Kept across frames so a channel that falls silent leaves its period registers as they were.
  int lastTonePeriod_[3] = {0, 0, 0};
  int noisePeriod_ = 0;
  int envelopeOwner_ = -1;   // channel whose buzz note set the envelope, -1 none
  int envelopePeriod_ = 0;   // last envelope period written
  std::vector<std::pair<int, int>> buzzToneStarts_;  // (frame, channel) of each such note's start
};

}  // namespace

int32_t tonePeriodFor(double frequencyHz) {
  // 440 Hz gives 2,000,000 / 7,040 ≈ 284.09, rounded to 284, then clamped to 1..4095.
  long period = std::lround(kChipClockHz / (16.0 * frequencyHz));
  return static_cast<int32_t>(std::clamp(period, 1L, 4095L));
}

int32_t buzzPeriodFor(double frequencyHz) {
  // 110 Hz gives about 35.5, rounded to 36, then clamped to 1..255.
  long period = std::lround(kChipClockHz / (512.0 * frequencyHz));
  return static_cast<int32_t>(std::clamp(period, 1L, 255L));
}

bool compileScore(std::string_view source, CompiledSong& song, ScoreError& error) {
  try {
    Compiler compiler(source);
    compiler.parse();
    compiler.compile(song);
    return true;
  } catch (const Failure& failure) {
    error.line = failure.line;
    error.message = failure.message;
    return false;
  }
}

std::vector<uint8_t> writeYm2(const CompiledSong& song) {
  size_t n = static_cast<size_t>(song.frameCount);
  // After the "YM2!" header the frames are stored register by register: register 0 of every frame,
  // then register 1, and so on. With 3 frames, register 1 of frame 2 goes to 4 + 1·3 + 2 = 9.
  std::vector<uint8_t> file(4 + kRegistersPerFrame * n);
  file[0] = 'Y';
  file[1] = 'M';
  file[2] = '2';
  file[3] = '!';
  for (size_t i = 0; i < n; ++i)
    for (size_t r = 0; r < kRegistersPerFrame; ++r)
      file[4 + r * n + i] = song.frames[i * kRegistersPerFrame + r];
  return file;
}

}  // namespace songc
