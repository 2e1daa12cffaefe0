// SHA-256 for the core and the simulated drive's report, through libcrypto's EVP interface.
#include <openssl/evp.h>

#include "platform/platform.h"

// Leaves 64 lowercase hex digits and a zero byte in out, or an empty string on failure, since
// out[0] is cleared before any return.
void platform_sha256_hex(const uint8_t* bytes, size_t length, char out[65]) {
  static const char digits[] = "0123456789abcdef";
  static const uint8_t none = 0;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  out[0] = '\0';
  if (bytes == nullptr) {
    if (length != 0) return;
    // A null pointer with length 0 counts as empty input and still gets a digest.
    bytes = &none;
  }
  if (EVP_Digest(bytes, length, digest, &digest_length, EVP_sha256(), nullptr) != 1 ||
      digest_length != 32) {
    return;
  }
  for (unsigned int i = 0; i < 32; ++i) {
    // High nibble first: 0xA7 becomes "a7".
    out[2 * i] = digits[digest[i] >> 4];
    out[2 * i + 1] = digits[digest[i] & 15];
  }
  out[64] = '\0';
}
