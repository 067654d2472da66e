// velto-buildset DIR: writes the synthetic build set and its digest manifest.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "sim/buildset.h"
#include "sim/digest.h"

namespace {

using velto::sim::Bytes;

// Covers bytes [0, length) only, so the caller keeps `length` within the vector.
std::string digestOf(const Bytes& bytes, std::size_t length) { return velto::sim::hexDigest(bytes.data(), length); }

// Writes through a temporary name so an interrupted build never leaves a
// half-written file that looks complete.
void write(const std::filesystem::path& path, const std::string& content) {
  auto temporary = path;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Flushing before the test makes a failed open, write or flush all end here, so the rename
    // below never puts a bad file under the final name.
    if (!out.flush()) throw std::runtime_error("cannot write " + temporary.string());
  }
  // The stream is closed by the end of its block, so this moves a finished file and replaces an
  // earlier one of that name.
  std::filesystem::rename(temporary, path);
}

void write(const std::filesystem::path& path, const Bytes& bytes) {
  write(path, std::string(bytes.begin(), bytes.end()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: velto-buildset DIR\n";
    return 2;
  }
  try {
    namespace sim = velto::sim;
    std::filesystem::path dir(argv[1]);
    std::filesystem::create_directories(dir);
    // Keeps insertion order, so the manifest lists fingerprint33, program33, fingerprint34 and so
    // on, as assigned.
    nlohmann::ordered_json digests;
    for (int revision = 33; revision <= 36; ++revision) {
      Bytes image = sim::revisionImage(revision);
      write(dir / ("rev" + std::to_string(revision) + ".bin"), image);
      // Stops at 0x38000, below the keyboard's own bytes, so one digest fits keyboards of any
      // serial.
      digests["fingerprint" + std::to_string(revision)] = digestOf(image, sim::kFingerprintEnd);
      // The dereference holds because programLength() has a value for each revision of this loop.
      digests["program" + std::to_string(revision)] = digestOf(image, *sim::programLength(revision));
    }
    Bytes factory = sim::factoryImage();
    write(dir / "factory.bin", factory);
    digests["factoryFingerprint"] = digestOf(factory, sim::kFingerprintEnd);
    digests["factoryProgram"] = digestOf(factory, sim::kFactoryProgramLength);
    Bytes keymap = sim::factoryKeymap();
    write(dir / "factory-keymap.bin", keymap);
    digests["factoryKeymap"] = digestOf(keymap, keymap.size());
    write(dir / "Velto-firmware.bin", sim::package());
    // Written last: a run that fails earlier leaves no new manifest for an incomplete set.
    write(dir / "digests.json", digests.dump(2) + "\n");
  } catch (const std::exception& error) {
    std::cerr << "velto-buildset: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
