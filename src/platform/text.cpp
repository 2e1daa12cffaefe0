// Text from outside made safe for a terminal, and writes to a terminal that may be gone.
#include "platform/text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

std::string printable_text(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<uint8_t>(text[i]);
    if (lead < 0x80) {
      const bool control = (lead < 0x20 && lead != '\n' && lead != '\t') || lead == 0x7F;
      shown += control ? '?' : static_cast<char>(lead);
      ++i;
      continue;
    }
    // The length and the smallest code point of the sequence this byte begins (0: none).
    size_t length = 0;
    uint32_t code_point = 0;
    uint32_t smallest = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, code_point = lead & 0x1Fu, smallest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, code_point = lead & 0x0Fu, smallest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, code_point = lead & 0x07u, smallest = 0x10000;
    }
    bool valid = length != 0 && i + length <= text.size();
    for (size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<uint8_t>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      code_point = code_point << 6 | (next & 0x3Fu);
    }
    valid = valid && code_point >= smallest && code_point <= 0x10FFFF &&
            (code_point < 0xD800 || code_point > 0xDFFF);
    if (!valid) {
      // Only this byte: the bytes after it are judged on their own, so each byte of the
      // broken sequence becomes one '?'.
      shown += '?';
      ++i;
      continue;
    }
    if (code_point <= 0x9F)
      shown += '?';  // a C1 control
    else
      shown.append(text.substr(i, length));
    i += length;
  }
  return shown;
}

void write_fully(int fd, const char* bytes, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes += n;
    length -= static_cast<size_t>(n);
  }
}

void write_without_blocking(int fd, const char* bytes, size_t length) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return;
  // The flag belongs to the open file, which the shell shares: it is put back at once.
  const bool set = (flags & O_NONBLOCK) == 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
  write_fully(fd, bytes, length);
  if (set) fcntl(fd, F_SETFL, flags);
}
