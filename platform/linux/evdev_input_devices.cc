/*
 * Lists the kernel's input devices that have wanted keys and passes key values from opened ones to
 * their callbacks. Listing reads only text from sysfs, while opening takes a non-blocking
 * descriptor and has the main loop call drain whenever it becomes readable. The map of open
 * devices is the shared state: an entry owns its descriptor and its watch, so removing the entry
 * ends both, even from inside a callback.
 */
#include "platform/linux/evdev_input_devices.h"

#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

namespace velto::platform {
namespace {

constexpr std::size_t bitsPerWord = sizeof(unsigned long) * CHAR_BIT;

std::optional<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<std::uint16_t> readHexId(const std::filesystem::path& path) {
  auto text = readFile(path);
  if (!text) return std::nullopt;
  unsigned value = 0;
  const char* end = text->data() + text->size();
  auto [ptr, error] = std::from_chars(text->data(), end, value, 16);
  // Parsing stops at the first character that is not a hex digit, such as a closing newline, and
  // what follows is not checked: "1a2b" and a newline give 0x1A2B.
  if (error != std::errc() || value > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// A capability bitmap as sysfs prints it: hexadecimal words of the
// kernel's long, most significant word first, separated by spaces.
std::vector<unsigned long> readBitmap(const std::filesystem::path& path) {
  std::vector<unsigned long> words;
  auto text = readFile(path);
  if (!text) return words;
  std::istringstream in(*text);
  std::string word;
  while (in >> word) {
    unsigned long value = 0;
    auto [ptr, error] = std::from_chars(word.data(), word.data() + word.size(), value, 16);
    // One malformed word voids the whole bitmap, since later words would land at the wrong bit
    // positions. hasBit then finds nothing set.
    if (error != std::errc() || ptr != word.data() + word.size()) return {};
    words.push_back(value);
  }
  // Least significant word first lets hasBit index directly: "1 0" becomes {0, 1}, which with
  // 64-bit words means that bit 64 is set.
  std::reverse(words.begin(), words.end());
  return words;
}

// With 64-bit words, bit 113 is bit 49 of word 1. Bits past the end count as clear, so a short or
// empty bitmap is fine.
bool hasBit(const std::vector<unsigned long>& words, std::size_t bit) {
  const std::size_t word = bit / bitsPerWord;
  return word < words.size() && (words[word] >> (bit % bitsPerWord)) & 1;
}

// "event12" -> 12.
std::optional<std::uint32_t> eventNumber(const std::string& name) {
  constexpr std::string_view prefix = "event";
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::uint32_t number = 0;
  const char* begin = name.data() + prefix.size();
  const char* end = name.data() + name.size();
  auto [ptr, error] = std::from_chars(begin, end, number);
  // The digits must reach the end of the name, so "event12x" is refused.
  if (error != std::errc() || ptr != end) return std::nullopt;
  return number;
}

}  // namespace

// Owns the descriptor from construction on. Copying is disabled because a second owner would close
// it twice.
struct EvdevInputDevices::Device {
  Device(MainLoop& loop, int fd) : loop(loop), fd(fd) {}
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device() {
    // The watch goes first, so the loop never watches a closed descriptor.
    stopWatching();
    ::close(fd);
  }
  void stopWatching() {
    // Zeroing the id as it is cancelled makes a second call harmless, as when drain met the end
    // and the destructor follows.
    if (watch != 0) loop.cancel(std::exchange(watch, 0));
  }

  MainLoop& loop;
  const int fd;
  MainLoop::SourceId watch = 0;  // 0 once the device has ended
  std::vector<std::uint16_t> codes;
  OnValue onValue;
  std::vector<char> pending;  // part of a record not read yet
  bool dropped = false;       // the kernel's buffer overflowed; resynchronise at the next report
};

EvdevInputDevices::EvdevInputDevices(MainLoop& loop, std::filesystem::path sysClassInput,
                                     std::filesystem::path devInput)
    : loop_(loop), sysClassInput_(std::move(sysClassInput)), devInput_(std::move(devInput)) {}

// Defaulted here, where Device is a complete type; the map's unique_ptr needs that to destroy its
// entries.
EvdevInputDevices::~EvdevInputDevices() = default;

std::vector<InputDeviceInfo> EvdevInputDevices::keyDevices(std::span<const std::uint16_t> codes) {
  std::vector<InputDeviceInfo> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(sysClassInput_, error)) {
    const auto number = eventNumber(entry.path().filename().string());
    if (!number) continue;
    const std::filesystem::path device = entry.path() / "device";
    if (!hasBit(readBitmap(device / "capabilities" / "ev"), EV_KEY)) continue;
    const auto keys = readBitmap(device / "capabilities" / "key");
    // An unreadable id becomes 0 and does not hide the device.
    InputDeviceInfo info{.device = *number,
                         .vendor = readHexId(device / "id" / "vendor").value_or(0),
                         .product = readHexId(device / "id" / "product").value_or(0),
                         .keys = {}};
    for (std::uint16_t code : codes) {
      if (hasBit(keys, code)) info.keys.push_back(code);
    }
    if (!info.keys.empty()) found.push_back(std::move(info));
  }
  // Directory order is unspecified; sorting by number makes the result stable and puts 2 before
  // 10.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.device < b.device; });
  return found;
}

OpenResult EvdevInputDevices::open(std::uint32_t device, std::span<const std::uint16_t> codes, OnValue onValue) {
  // A second open of the same device is refused and leaves the first callback in place.
  if (open_.count(device)) return OpenResult::failed;
  const std::filesystem::path node = devInput_ / ("event" + std::to_string(device));
  const int fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == EACCES || errno == EPERM ? OpenResult::denied : OpenResult::failed;

  auto opened = std::make_unique<Device>(loop_, fd);
  opened->codes.assign(codes.begin(), codes.end());
  opened->onValue = std::move(onValue);
  // The watch captures the number instead of the Device pointer, so drain looks the entry up
  // afresh on each call.
  opened->watch = loop_.watchReadable(fd, [this, device] { drain(device); });
  open_[device] = std::move(opened);
  return OpenResult::opened;
}

void EvdevInputDevices::close(std::uint32_t device) { open_.erase(device); }

void EvdevInputDevices::drain(std::uint32_t id) {
  auto it = open_.find(id);
  if (it == open_.end()) return;
  Device* device = it->second.get();

  std::vector<input_event> events;
  char buffer[64 * sizeof(input_event)];
  // Reads until the non-blocking descriptor would block, gathering everything before the first
  // callback runs.
  for (;;) {
    const ssize_t n = ::read(device->fd, buffer, sizeof buffer);
    if (n > 0) {
      device->pending.insert(device->pending.end(), buffer, buffer + n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    // End of stream or an error such as ENODEV: the device is gone. It stays
    // open (and its keys held) until closed, as a removed keyboard does.
    device->stopWatching();
    // Records read before the end are still delivered below.
    break;
  }
  // Only whole records are taken: with 24-byte records, 60 pending bytes give two, and the last 12
  // wait for the next call.
  const std::size_t whole = device->pending.size() / sizeof(input_event);
  events.resize(whole);
  std::copy_n(device->pending.data(), whole * sizeof(input_event), reinterpret_cast<char*>(events.data()));
  device->pending.erase(device->pending.begin(), device->pending.begin() + whole * sizeof(input_event));

  for (const input_event& event : events) {
    std::vector<InputValue> values;
    if (event.type == EV_SYN && event.code == SYN_DROPPED) {
      device->dropped = true;
    } else if (device->dropped) {
      // Everything up to the next report belongs to the incomplete stretch and is skipped.
      if (event.type != EV_SYN || event.code != SYN_REPORT) continue;
      // Events were lost: read the keys' present state from the kernel.
      device->dropped = false;
      unsigned long keys[KEY_CNT / bitsPerWord + 1] = {};
      if (ioctl(device->fd, EVIOCGKEY(sizeof keys), keys) < 0) continue;
      for (std::uint16_t code : device->codes) {
        // Each watched key is reported as 0 or 1, changed or not, so the callback may hear a value
        // it already has.
        values.push_back({id, code, static_cast<std::int32_t>((keys[code / bitsPerWord] >> (code % bitsPerWord)) & 1)});
      }
    } else if (event.type == EV_KEY &&
               std::find(device->codes.begin(), device->codes.end(), event.code) != device->codes.end()) {
      // The kernel's value goes through as it is: 0 for release, 1 for press, 2 for auto-repeat.
      values.push_back({id, event.code, event.value});
    }
    for (const InputValue& value : values) {
      // The callback may close this very device.
      OnValue onValue = device->onValue;
      // Calling a local copy keeps the function alive even if the callback closes the device and
      // so destroys the stored one.
      onValue(value);
      // The entry is gone and the device pointer with it, so the rest of the batch is dropped.
      if (!open_.count(id)) return;
    }
  }
}

}  // namespace velto::platform
