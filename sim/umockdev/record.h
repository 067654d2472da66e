/*
 * Builds a device block as text, line by line: the constructor opens it with path and subsystem,
 * the chained calls append one line each, and text() closes it. Values are written as given, so
 * they must not contain a newline.
 */
#pragma once

#include <cstdio>
#include <sstream>
#include <string>

#include "sim/buildset.h"

// One device block of umockdev's record format, as the test bed writes them
// for umockdev_testbed_add_from_string.
namespace velto::sim::umockdev {

inline std::string hexBytes(const Bytes& bytes) {
  std::string text;
  char pair[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", b);
    text += pair;
  }
  return text;
}

// One device block of umockdev's record format.
class Record {
 public:
  Record(const std::string& path, const std::string& subsystem) {
    // Drops the leading "/sys": "/sys/devices/x" becomes "/devices/x". The path must start with
    // it.
    out_ << "P: " << path.substr(4) << "\nE: SUBSYSTEM=" << subsystem << "\n";
  }
  Record& node(const std::string& name) {
    out_ << "N: " << name << "\n";
    return *this;
  }
  Record& property(const std::string& key, const std::string& value) {
    out_ << "E: " << key << "=" << value << "\n";
    return *this;
  }
  Record& attribute(const std::string& key, const std::string& value) {
    out_ << "A: " << key << "=" << value << "\n";
    return *this;
  }
  Record& binary(const std::string& key, const Bytes& value) {
    out_ << "H: " << key << "=" << hexBytes(value) << "\n";
    return *this;
  }
  Record& link(const std::string& key, const std::string& value) {
    out_ << "L: " << key << "=" << value << "\n";
    return *this;
  }
  // The empty line ends the block, so the texts of several records can simply be joined.
  std::string text() const { return out_.str() + "\n"; }

 private:
  std::ostringstream out_;
};

}  // namespace velto::sim::umockdev
