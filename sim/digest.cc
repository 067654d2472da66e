/*
 * Hashes a byte range with one OpenSSL call and spells out the digest in hex, throwing if the hash
 * fails.
 */
#include "sim/digest.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace velto::sim {

std::string hexDigest(const std::uint8_t* data, std::size_t length) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int sumLength = 0;
  if (EVP_Digest(data, length, sum, &sumLength, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < sumLength; ++i) {
    // High nibble first, so 0xA5 becomes "a5".
    text += hex[sum[i] >> 4];
    text += hex[sum[i] & 0xF];
  }
  return text;
}

}  // namespace velto::sim
