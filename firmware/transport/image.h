#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace velto::firmware {

// SHA-256 of `bytes` as 64 lowercase hexadecimal characters. Every identity
// comparison of images and keymaps compares these texts.
std::string digest(std::span<const std::uint8_t> bytes);

// Which upgradeable revision (33, 34 or 35) a whole-flash image holds, or 0.
int originalRevision(std::span<const std::uint8_t> image);

// Which Velto v1.0 revision (35 or 36) a whole-flash image holds, or 0.
int currentOfficeRevision(std::span<const std::uint8_t> image);

// Whether a whole-flash image is the approved factory source.
bool approvedSource(std::span<const std::uint8_t> image);

// The name users see for a firmware revision.
std::string releaseName(int revision);

// Waits up to 75 s for the keyboard on process().port to come back in
// application mode answering `expectedRevision`; fails at once when it answers
// another revision.
void checkAppAfter(int expectedRevision);

}  // namespace velto::firmware
