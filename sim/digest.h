#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velto::sim {

// SHA-256 of a byte range as 64 lowercase hex characters.
std::string hexDigest(const std::uint8_t* data, std::size_t length);

}  // namespace velto::sim
