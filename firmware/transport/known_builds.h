#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace velto::firmware {

// A build is known by the digest of the fingerprint region (the first 0x38000
// bytes) together with the digest of its program's leading bytes.
struct KnownBuild {
  int revision;  // 0 for the factory source
  std::size_t programLength;
  std::string_view fingerprint;
  std::string_view program;
};

// The builds the classifiers can name, each group in the order it is tried.
struct KnownBuilds {
  std::array<KnownBuild, 2> upgradeable;  // revisions 33, 34
  std::array<KnownBuild, 2> office;       // revisions 35, 36 (Velto v1.0)
  KnownBuild factory;
};

// The approved builds, from the digest manifest the tool was built with.
const KnownBuilds& approvedBuilds();

// The classifiers of image.h against a given table of builds.
int originalRevision(std::span<const std::uint8_t> image, const KnownBuilds& builds);
int currentOfficeRevision(std::span<const std::uint8_t> image, const KnownBuilds& builds);
bool approvedSource(std::span<const std::uint8_t> image, const KnownBuilds& builds);

}  // namespace velto::firmware
