// Any bytes as the Info.plist of the bundle the microphone helper sits in,
// XML or binary, through the parent check. The check never aborts, and it
// passes only for a property list whose identifier and usage description,
// read with their lengths, are what the check demands.
#include <plist/plist.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/support.h"
#include "microphone/parent_checks.h"

namespace {

namespace fs = std::filesystem;
using velto::fuzz::check;

// A scratch bundle holding the helper and a parent program; only Info.plist
// changes from one input to the next.
struct Bundle {
  fs::path info, helper, parent;

  Bundle() {
    const fs::path contents = velto::fuzz::scratchFolder("Velto.app/Contents");
    fs::create_directories(contents / "Helpers");
    fs::create_directories(contents / "bin");
    info = contents / "Info.plist";
    helper = contents / "Helpers/velto-microphone";
    parent = contents / "bin/velto";
    std::ofstream(helper) << "";
    std::ofstream(parent) << "";
  }
};

bool stringIs(plist_t dict, const char* key, const std::string* wanted) {
  plist_t node = plist_dict_get_item(dict, key);
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return false;
  uint64_t length = 0;
  const char* value = plist_get_string_ptr(node, &length);
  if (value == nullptr) return false;
  return wanted ? std::string(value, length) == *wanted : length > 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Bundle scratch;
  {
    std::ofstream out(scratch.info, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const bool passes = velto::microphone::isAppParent(scratch.helper, scratch.parent);
  if (passes) {
    plist_t root = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size), &root);
    check(root != nullptr && plist_get_node_type(root) == PLIST_DICT);
    const std::string identifier = "com.r63.desktop.ai";
    check(stringIs(root, "CFBundleIdentifier", &identifier));
    check(stringIs(root, "NSMicrophoneUsageDescription", nullptr));
    plist_free(root);
  }
  return 0;
}
