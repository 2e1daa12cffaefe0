// Code page 437, the character set of the text screen, as Unicode for the terminal.
#pragma once

#include <cstdint>
#include <string>

// Unicode code point of the glyph of a byte (0x00 and 0x20 a blank).
uint32_t cp437_code_point(uint8_t byte);
// The glyph as UTF-8: bytes 32-126 as themselves, 0x00 as a space.
void cp437_append_utf8(std::string* out, uint8_t byte);
