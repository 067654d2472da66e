/*
 * Talks to the keyboard's USB bootloader over one pair of bulk endpoints: opens and checks the
 * device, reads its flash, rewrites pages and starts the firmware again. Each exchange goes
 * through transaction, which sends one request and accepts one exact form of reply, so its callers
 * deal only in commands, addresses and pages. The open handle is shared state in process().handle:
 * attachDfu sets it, the exchanges use it and closeDfu clears it. The order is connectDfu, then
 * reads or programThrough, then leaveDfu. Failed device checks go through require and end the
 * operation.
 */
#include "firmware/transport/bootloader.h"

#include <libusb.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include "firmware/transport/failure.h"
#include "firmware/transport/process.h"

namespace velto::firmware {
namespace {

// Bit 7 of a USB endpoint address gives the direction: 0x01 is endpoint 1 towards the device, 0x81
// is endpoint 1 towards the host.
constexpr unsigned char kEndpointOut = 0x01;
constexpr unsigned char kEndpointIn = 0x81;
constexpr unsigned kTransferTimeoutMs = 2500;
// Larger than the longest reply expected here (258 bytes), so an overlong reply can arrive and be
// refused by its length.
constexpr std::size_t kReplyBufferLength = 1024;
constexpr std::uint16_t kMaxPacketSize = 64;

constexpr std::uint8_t kIdentify = 0x01;
constexpr std::uint8_t kReadPage = 0x72;
constexpr std::uint8_t kErasePage = 0x5E;
constexpr std::uint8_t kWritePage = 0x6A;
constexpr std::uint8_t kLeave = 0x83;

constexpr std::size_t kIdentifyReplyLength = 16;
// Two header bytes, the echoed command and the status, then one page: 2 + 256 = 258.
constexpr std::size_t kReadReplyLength = 2 + kPageSize;
constexpr std::size_t kStatusReplyLength = 2;
constexpr std::uint32_t kLeaveParameter = 1000;

// Bootloader version 0x0D 0x04, chip 0x3A50E980, flash 0x40000, second
// capacity word 0x9000, all little-endian: reply bytes 2 to 15 of Identify.
constexpr std::array<std::uint8_t, 14> kExpectedIdentity = {
    0x0D, 0x04, 0x80, 0xE9, 0x50, 0x3A, 0x00, 0x00, 0x04, 0x00, 0x00, 0x90, 0x00, 0x00};

// Lowest byte first whatever the host's byte order: 0x08000100 becomes 00 01 00 08. `at` needs
// room for four bytes.
void putLittleEndian(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Read, erase, write and leave requests share their first eight bytes: the
// command, three zero bytes and a 32-bit address or parameter.
template <std::size_t N>
std::array<std::uint8_t, N> request(std::uint8_t command, std::uint32_t word) {
  // Zero-filled, so bytes 1 to 3 are already right and callers set only the fields after byte 7.
  std::array<std::uint8_t, N> bytes{};
  bytes[0] = command;
  putLittleEndian(bytes.data() + 4, word);
  return bytes;
}

std::uint32_t absolute(std::int64_t offset) {
  return kFlashBase + static_cast<std::uint32_t>(offset);
}

// The descriptor is allocated by libusb and must be freed by its own function, not by delete.
struct ConfigFree {
  void operator()(libusb_config_descriptor* config) const { libusb_free_config_descriptor(config); }
};
using ConfigDescriptor = std::unique_ptr<libusb_config_descriptor, ConfigFree>;

// The low two bits of bmAttributes hold the transfer type; the mask drops the rest.
bool bulkEndpoint(const libusb_endpoint_descriptor& endpoint, unsigned char address) {
  return endpoint.bEndpointAddress == address &&
         (endpoint.bmAttributes & 3) == LIBUSB_TRANSFER_TYPE_BULK &&
         endpoint.wMaxPacketSize == kMaxPacketSize;
}

// Each count is tested before its array is indexed, so interface[0] and altsetting[0] exist when
// they are read. Class and subclass 0xFF mean vendor-specific.
bool interfaceMatches(const libusb_config_descriptor& config) {
  if (config.bConfigurationValue != 1 || config.bNumInterfaces != 1) return false;
  const libusb_interface& interface = config.interface[0];
  if (interface.num_altsetting != 1) return false;
  const libusb_interface_descriptor& alt = interface.altsetting[0];
  if (alt.bInterfaceNumber != 0 || alt.bInterfaceClass != 0xFF || alt.bInterfaceSubClass != 0xFF ||
      alt.bNumEndpoints != 2)
    return false;
  // Counting per direction refuses two endpoints with the same address: twice 0x81 gives in = 2
  // and out = 0.
  int in = 0;
  int out = 0;
  for (int i = 0; i < alt.bNumEndpoints; ++i) {
    in += bulkEndpoint(alt.endpoint[i], kEndpointIn);
    out += bulkEndpoint(alt.endpoint[i], kEndpointOut);
  }
  return in == 1 && out == 1;
}

// Also fills `descriptor`, from which attachDfu later takes the string indexes.
bool descriptorMatches(libusb_device* device, libusb_device_descriptor& descriptor) {
  return libusb_get_device_descriptor(device, &descriptor) == 0 && descriptor.idVendor == kVendorId &&
         descriptor.idProduct == kBootloaderProduct && descriptor.bNumConfigurations == 1 &&
         descriptor.bMaxPacketSize0 == kMaxPacketSize;
}

// The image must reach offset + page.size(); programThrough checks its length before the first
// call.
bool samePage(std::span<const std::uint8_t> page, std::span<const std::uint8_t> image,
              std::int64_t offset) {
  return std::equal(page.begin(), page.end(), image.begin() + offset);
}

}  // namespace

void attachDfu(libusb_device* device) {
  libusb_device_descriptor descriptor{};
  require(descriptorMatches(device, descriptor), "升级设备描述与目标不一致。");

  libusb_config_descriptor* raw = nullptr;
  const int read = libusb_get_config_descriptor(device, 0, &raw);
  require(read == 0 && raw != nullptr, "无法读取升级设备描述。");
  bool matches = false;
  {
    ConfigDescriptor config(raw);
    matches = interfaceMatches(*config);
  }
  require(matches, "设备升级接口与 Velto 不符。");

  // A handle left from an earlier attach would otherwise leak.
  closeDfu();
  libusb_device_handle* handle = nullptr;
  const int opened = libusb_open(device, &handle);
  require(opened == 0 && handle != nullptr, "无法打开 Velto 引导器。");
  // Stored before the string and claim checks, so closeDfu can find the handle when one of them
  // fails.
  process().handle = handle;

  require(usbString(descriptor.iManufacturer, "Westberry Tech.") &&
              usbString(descriptor.iProduct, "WB Device in DFU Mode"),
          "厂家或升级设备名称不匹配。");
  // The bootloader's interface has no kernel driver; should one ever bind,
  // libusb detaches it for the claim and gives it back on release.
  libusb_set_auto_detach_kernel_driver(handle, 1);
  require(libusb_claim_interface(handle, 0) == 0, "升级接口被其他程序占用。");
}

void connectDfu(DeviceRef device) {
  {
    // The open handle keeps its own libusb reference to the device, so this one can go back before
    // identify.
    DeviceRef owned = std::move(device);
    attachDfu(owned.get());
  }
  identify();
}

void identify() {
  std::array<std::uint8_t, kIdentifyReplyLength> reply{};
  const std::array<std::uint8_t, 2> ask = {kIdentify, 0x00};
  transaction(ask, reply.size(), reply);
  // transaction has already checked reply bytes 0 and 1, so the comparison starts at byte 2 and
  // covers the other 14.
  require(std::equal(kExpectedIdentity.begin(), kExpectedIdentity.end(), reply.begin() + 2),
          "引导器版本、芯片或存储容量与 Velto 优化样机不符。");
}

void transaction(std::span<const std::uint8_t> request, std::size_t replyLength,
                 std::span<std::uint8_t> reply) {
  if (!reply.empty() && reply.size() < replyLength)
    throw std::invalid_argument("transaction: reply buffer shorter than the reply");
  // The reply lands here first and is copied out only after it passed, so a refused exchange
  // leaves the caller's buffer unchanged.
  std::array<std::uint8_t, kReplyBufferLength> buffer{};
  libusb_device_handle* handle = process().handle;

  int sent = 0;
  // libusb takes a mutable pointer for both directions; it never writes to an
  // OUT transfer's data.
  const bool written = handle != nullptr && !request.empty() &&
                       libusb_bulk_transfer(handle, kEndpointOut, const_cast<std::uint8_t*>(request.data()),
                                            static_cast<int>(request.size()), &sent,
                                            kTransferTimeoutMs) == 0 &&
                       sent == static_cast<int>(request.size());
  // A short write fails even when libusb returns 0. The same condition keeps a null handle from
  // libusb and an empty request from the request[0] below.
  require(written, "向升级设备写入命令失败。");

  int received = 0;
  const int result = libusb_bulk_transfer(handle, kEndpointIn, buffer.data(), buffer.size(), &received,
                                          kTransferTimeoutMs);
  // The length must match exactly: for a page, 257 and 259 bytes both fail. The echo refuses a
  // reply to another command.
  require(result == 0 && received == static_cast<int>(replyLength) && buffer[0] == request[0] &&
              buffer[1] == 0x00,
          "引导器未正确应答，已停止当前操作。");
  if (!reply.empty()) std::copy_n(buffer.begin(), replyLength, reply.begin());
}

void readPage(std::int64_t offset, Page destination) {
  // The last page starts at 0x40000 - 0x100 = 0x3FF00.
  require(offset >= 0 && offset <= static_cast<std::int64_t>(kFlashSize - kPageSize) &&
              offset % kPageSize == 0,
          "无效读取范围。");
  auto ask = request<10>(kReadPage, absolute(offset));
  // The length as 16 bits, low byte first: 256 is sent as 00 01.
  ask[8] = kPageSize & 0xFF;
  ask[9] = kPageSize >> 8;
  std::array<std::uint8_t, kReadReplyLength> reply{};
  transaction(ask, reply.size(), reply);
  std::copy_n(reply.begin() + 2, kPageSize, destination.begin());
}

// Each page is read straight into its place in the vector, 0x40000 / 256 = 1024 exchanges.
std::vector<std::uint8_t> readFlash() {
  std::vector<std::uint8_t> flash(kFlashSize);
  for (std::size_t offset = 0; offset < kFlashSize; offset += kPageSize)
    readPage(static_cast<std::int64_t>(offset), Page(flash.data() + offset, kPageSize));
  return flash;
}

std::vector<std::uint8_t> readTwice() {
  std::vector<std::uint8_t> first = readFlash();
  const std::vector<std::uint8_t> second = readFlash();
  require(first == second, "主闪存的两次独立读取不一致。");
  return first;
}

void programThrough(std::span<const std::uint8_t> image, std::int64_t end) {
  require(end % static_cast<std::int64_t>(kPageSize) == 0, "主控写入边界无效。");
  require(image.size() == kFlashSize, "目标镜像长度异常。");
  std::array<std::uint8_t, kPageSize> page{};
  // Highest page first: page 0 holds the vector table the chip starts from,
  // so it changes last. An end of 0 or past the flash is refused by the first
  // readPage, before anything is erased.
  std::int64_t offset = end - static_cast<std::int64_t>(kPageSize);
  do {
    readPage(offset, page);
    // Skipping equal pages lets a repeated call with the same image pass over the pages already
    // written.
    if (!samePage(page, image, offset)) {
      auto erase = request<12>(kErasePage, absolute(offset));
      putLittleEndian(erase.data() + 8, 1);  // one page
      transaction(erase, kStatusReplyLength);
      // 12 + 256 = 268 bytes: the shared eight, the byte count, then the data. The erase request
      // counts pages in that place instead.
      auto write = request<12 + kPageSize>(kWritePage, absolute(offset));
      putLittleEndian(write.data() + 8, kPageSize);
      std::copy_n(image.begin() + offset, kPageSize, write.begin() + 12);
      transaction(write, kStatusReplyLength);
      // Read back before moving down, so a bad page stops the run with the lower pages untouched.
      readPage(offset, page);
      require(samePage(page, image, offset), "主控写入页校验失败。");
    }
    // The offset is signed so that stepping below page 0 gives -256 and ends the loop.
    offset -= static_cast<std::int64_t>(kPageSize);
  } while (offset >= 0);
}

void sameDfu() {
  DeviceRef found = findDevice(kBootloaderProduct, process().port, false);
  libusb_device_handle* handle = process().handle;
  // libusb keeps one device object per connection, and the open handle keeps its object alive, so
  // equal pointers mean the same connection.
  const bool same = handle != nullptr && found.get() == libusb_get_device(handle);
  found.reset();
  require(same, "升级设备发生变化，已禁止写入。");
  identify();
}

void leaveDfu() {
  transaction(request<8>(kLeave, kLeaveParameter), kStatusReplyLength);
  closeDfu();
}

void closeDfu() {
  libusb_device_handle* handle = process().handle;
  if (handle == nullptr) return;
  // After a failed claim this call only returns an error, which is ignored; the close still has to
  // follow.
  libusb_release_interface(handle, 0);
  libusb_close(handle);
  process().handle = nullptr;
}

}  // namespace velto::firmware
