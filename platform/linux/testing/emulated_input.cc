/*
 * Builds a temporary tree that imitates input devices and feeds event records through it.
 * addDevice() writes the attribute files, creates a FIFO as the device node and keeps its
 * descriptor in writers_, which event() and key() then write to until unplug() or the destructor
 * closes it. The two free functions drive the default GLib context, so that a test can wait for
 * the code that reads those records.
 */
#include "platform/linux/testing/emulated_input.h"

#include <fcntl.h>
#include <glib.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace velto::platform::testing {
namespace {

constexpr std::size_t bitsPerWord = sizeof(unsigned long) * CHAR_BIT;

void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Bits as sysfs prints them: hexadecimal longs, most significant first.
std::string bitmap(const std::vector<std::uint16_t>& bits) {
  // Starting with one word makes an empty list print as "0".
  std::vector<unsigned long> words(1);
  for (std::uint16_t bit : bits) {
    if (bit / bitsPerWord >= words.size()) words.resize(bit / bitsPerWord + 1);
    // With 64-bit words, bit 272 lands in word 4 as 1 << 16, and the text is "10000 0 0 0 0".
    words[bit / bitsPerWord] |= 1UL << (bit % bitsPerWord);
  }
  std::ostringstream out;
  for (std::size_t i = words.size(); i-- > 0;) out << std::hex << words[i] << (i ? " " : "\n");
  return out.str();
}

std::string hexId(std::uint16_t id) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x\n", id);
  return text;
}

}  // namespace

EmulatedInput::EmulatedInput() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velto-input-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  // Readable by an unprivileged user too, for the tests that drop privileges.
  std::filesystem::permissions(root_, std::filesystem::perms(0755));
  std::filesystem::create_directories(sysClassInput());
  std::filesystem::create_directories(devInput());
}

EmulatedInput::~EmulatedInput() {
  for (auto& [number, fd] : writers_) ::close(fd);
  // The error code keeps remove_all from throwing out of a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

void EmulatedInput::addDevice(std::uint32_t number, std::uint16_t vendor, std::uint16_t product,
                              const std::vector<std::uint16_t>& keys) {
  const auto device = sysClassInput() / ("event" + std::to_string(number)) / "device";
  writeFile(device / "id" / "vendor", hexId(vendor));
  writeFile(device / "id" / "product", hexId(product));
  writeFile(device / "capabilities" / "ev", bitmap({EV_SYN, EV_KEY}));
  writeFile(device / "capabilities" / "key", bitmap(keys));
  const auto node = devInput() / ("event" + std::to_string(number));
  // Fails if the node exists, and unplug() leaves it there, so each number can be added only once.
  if (mkfifo(node.c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
  // Held open for writing, so that the reader sees a live stream.
  const int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  // O_RDWR opens a FIFO that has no reader yet, where O_WRONLY with O_NONBLOCK would fail with
  // ENXIO.
  if (fd < 0) throw std::runtime_error("cannot open " + node.string());
  writers_[number] = fd;
}

// Affects later opens only; a descriptor already open goes on reading.
void EmulatedInput::denyReading(std::uint32_t number) {
  std::filesystem::permissions(devInput() / ("event" + std::to_string(number)), std::filesystem::perms::none);
}

void EmulatedInput::event(std::uint32_t number, std::uint16_t type, std::uint16_t code, std::int32_t value) {
  input_event record{};
  record.type = type;
  record.code = code;
  record.value = value;
  // A number that was not added, or is unplugged, makes at() throw. The descriptor does not block,
  // so a full FIFO throws too instead of hanging the test.
  if (::write(writers_.at(number), &record, sizeof record) != sizeof record) throw std::runtime_error("write failed");
}

void EmulatedInput::key(std::uint32_t number, std::uint16_t code, std::int32_t value) {
  event(number, EV_KEY, code, value);
  event(number, EV_SYN, SYN_REPORT, 0);
}

void EmulatedInput::unplug(std::uint32_t number) {
  ::close(writers_.at(number));
  // Forgetting the number keeps the destructor from closing the same descriptor twice.
  writers_.erase(number);
}

bool runMainLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    // Blocking would hang on a fault; poll in short slices instead.
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  // Asked once more, so that a condition met by the last pass before the deadline still counts.
  return done();
}

bool runMainLoopUntilIdle(std::chrono::milliseconds limit) {
  // The check itself dispatches nothing; the passes between checks do, until no source is ready.
  return runMainLoopUntil([] { return !g_main_context_pending(nullptr); }, limit);
}

}  // namespace velto::platform::testing
