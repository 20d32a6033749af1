/*
 * Turns raw C strings into valid UTF-8 that fits on one line, and measures or cuts that UTF-8 by
 * code points. printableText replaces control bytes with spaces, keeps well-formed UTF-8
 * sequences, and reads any other byte as Latin-1, re-encoding it as two bytes. textColumns and
 * cutToColumns count every byte that is not a continuation byte, so each code point counts as one
 * column.
 */
#include "tools/common/text.h"

#include <cstdint>

namespace tools {
namespace {

// Length of the valid UTF-8 sequence at s (at most the bytes left), 0 when
// it is not one.
size_t utf8Length(const unsigned char* s, size_t left) {
  const unsigned char c = s[0];
  size_t length = 0;
  uint32_t lowest = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
    lowest = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    lowest = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    lowest = 0x10000;
  } else {
    return 0;
  }
  if (length > left) return 0;
  // Masks the lead byte's payload: 0x7F >> 3 is 0x0F, which keeps the low four bits of a
  // three-byte lead.
  uint32_t code = c & (0x7F >> length);
  for (size_t i = 1; i < length; i++) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    code = code << 6 | (s[i] & 0x3F);
  }
  // Rejects overlong forms (E0 80 80 decodes to 0, below 0x800), code points past 0x10FFFF, and
  // surrogates.
  if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  // C1 controls in UTF-8 form are controls too.
  if (code >= 0x80 && code < 0xA0) return 0;
  return length;
}

}  // namespace

std::string printableText(const char* text) {
  std::string out;
  if (!text) return out;
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  size_t left = 0;
  while (s[left]) left++;
  for (size_t i = 0; i < left;) {
    const unsigned char c = s[i];
    if (c < 0x20 || c == 0x7F) {
      out += ' ';
      i++;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      i++;
    } else if (const size_t n = utf8Length(s + i, left - i); n > 0) {
      out.append(reinterpret_cast<const char*>(s + i), n);
      i += n;
    } else if (c < 0xA0) {
      out += ' ';  // Latin-1 has controls here
      i++;
    } else {
      // Re-encodes a Latin-1 byte as two UTF-8 bytes: 0xE9 becomes C3 A9.
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
      i++;
    }
  }
  return out;
}

size_t textColumns(const std::string& utf8) {
  size_t columns = 0;
  for (const char c : utf8) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) columns++;
  }
  return columns;
}

std::string cutToColumns(const std::string& utf8, size_t columns) {
  size_t seen = 0;
  for (size_t i = 0; i < utf8.size(); i++) {
    if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) {
      // Cuts just before the lead byte of column columns+1: "héllo" cut to 2 gives "hé", and 0
      // gives an empty string.
      if (seen == columns) return utf8.substr(0, i);
      seen++;
    }
  }
  return utf8;
}

}  // namespace tools
