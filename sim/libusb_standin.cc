// Stand-in for libusb-1.0.so.0 on the simulated bus named by VELTO_SIM_DIR.
// It keeps libusb's observable rules: device references are counted and a
// device object stays the same while anything references it, a device that
// re-enumerates is a new device, descriptors are those read at enumeration.
#include <libusb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "sim/wire.h"

using velto::sim::PendingReply;
using velto::sim::ResourceCounters;
using velto::sim::UsbDevice;
using velto::sim::Wire;
using velto::sim::WireStatus;

// One libusb session with its own connection to the simulated bus. Its devices point back to it,
// and libusb_exit clears those pointers before the context goes away.
struct libusb_context {
  explicit libusb_context(const char* dir) : wire(dir) {}
  Wire wire;
  // Guards the device map and the reference counts when references are taken or dropped and when a
  // list is built. Calls on the wire are made without holding it.
  std::mutex mutex;
  // Devices alive in this process, by (keyboard or other index, session).
  std::map<std::pair<std::size_t, std::uint64_t>, libusb_device*> devices;
};

// One object per key, shared by every list and handle that refers to it. The info is a snapshot
// from the first listing: later lists reuse the object and do not refresh it. A keyboard that
// comes back under a new session has a new key and so a new object.
struct libusb_device {
  libusb_context* context = nullptr;
  std::pair<std::size_t, std::uint64_t> key;
  // Goes up by one for each list entry, each libusb_ref_device and each open handle. At zero,
  // dropReference deletes the device.
  int references = 0;  // the caller's and the open handles'
  UsbDevice info;
};

// Holds one reference on its device, so the caller may give up its own while the handle is open.
// The reply slot is handed to the wire by both bulk directions, which ties an answer to the handle
// that sent the request.
struct libusb_device_handle {
  libusb_device* device = nullptr;
  std::optional<PendingReply> reply;
  std::set<int> claimed;
};

namespace {

// Set when libusb_init is called with a null pointer, and cleared when that context ends.
libusb_context* defaultContext = nullptr;

// Still null when the caller passes null and no default context exists, so callers test the
// result.
libusb_context* contextOf(libusb_context* context) { return context ? context : defaultContext; }

bool isKeyboard(const libusb_device* device) { return device->info.keyboard.has_value(); }
bool isBootloader(const libusb_device* device) {
  // Judged by the snapshot, not by the keyboard's present mode: an old device object remains a
  // bootloader after the keyboard has moved on.
  return isKeyboard(device) && device->info.mode == velto::sim::Mode::bootloader;
}

// The device must still have its context, whose mutex is locked here.
void addReference(libusb_device* device) {
  std::lock_guard lock(device->context->mutex);
  ++device->references;
}

void dropReference(libusb_device* device) {
  // Copied out first, because the device may be deleted while the context's mutex is still held.
  libusb_context* context = device->context;
  std::lock_guard lock(context->mutex);
  if (--device->references > 0) return;
  // The map entry goes together with the object, under the same lock. Otherwise a list built by
  // another thread could pick up a deleted device.
  context->devices.erase(device->key);
  delete device;
}

bool stillThere(const libusb_device* device) {
  // Only keyboards come and go on the simulated bus; any other device counts as present.
  if (!isKeyboard(device)) return true;
  return device->context->wire.present(*device->info.keyboard, device->info.session);
}

int errorOf(WireStatus status) {
  switch (status) {
    case WireStatus::ok: return LIBUSB_SUCCESS;
    case WireStatus::noDevice: return LIBUSB_ERROR_NO_DEVICE;
    case WireStatus::timeout: return LIBUSB_ERROR_TIMEOUT;
    // Leaves the switch for the common return below, which also gives the function a result for a
    // value outside the enum.
    case WireStatus::io: break;
  }
  return LIBUSB_ERROR_IO;
}

// --- configuration descriptors ----------------------------------------------

libusb_endpoint_descriptor* endpoints(std::initializer_list<std::pair<std::uint8_t, std::uint8_t>> list,
                                      std::uint16_t packetSize) {
  // The trailing parentheses zero the fields that are not set below. An empty list gives an array
  // of no elements, which still has to be released with delete[].
  auto* all = new libusb_endpoint_descriptor[list.size()]();
  std::size_t i = 0;
  for (auto [address, attributes] : list) {
    all[i].bLength = LIBUSB_DT_ENDPOINT_SIZE;
    all[i].bDescriptorType = LIBUSB_DT_ENDPOINT;
    all[i].bEndpointAddress = address;
    all[i].bmAttributes = attributes;
    all[i].wMaxPacketSize = packetSize;
    // Interrupt endpoints get a polling interval of 1; bulk endpoints are not polled and get 0.
    all[i].bInterval = attributes == LIBUSB_TRANSFER_TYPE_INTERRUPT ? 1 : 0;
    ++i;
  }
  return all;
}

// Takes over eps, which is later freed through the finished descriptor. The count must equal the
// number of endpoints in that array, because readers of the descriptor go by it.
libusb_interface_descriptor* setting(std::uint8_t number, std::uint8_t cls, std::uint8_t subclass,
                                     libusb_endpoint_descriptor* eps, std::uint8_t count) {
  auto* s = new libusb_interface_descriptor();
  s->bLength = LIBUSB_DT_INTERFACE_SIZE;
  s->bDescriptorType = LIBUSB_DT_INTERFACE;
  s->bInterfaceNumber = number;
  s->bInterfaceClass = cls;
  s->bInterfaceSubClass = subclass;
  s->bNumEndpoints = count;
  s->endpoint = eps;
  return s;
}

// Builds a new descriptor tree from the snapshot on each call. The caller owns it and must release
// it with libusb_free_config_descriptor, whose forms of delete match the allocations made here.
libusb_config_descriptor* configFor(const UsbDevice& info) {
  auto* config = new libusb_config_descriptor();
  config->bLength = LIBUSB_DT_CONFIG_SIZE;
  config->bDescriptorType = LIBUSB_DT_CONFIG;
  config->bConfigurationValue = 1;
  // Bus powered. MaxPower counts in units of 2 mA, so 50 means 100 mA.
  config->bmAttributes = 0x80;
  config->MaxPower = 50;
  std::vector<libusb_interface_descriptor*> settings;
  if (info.keyboard && info.mode == velto::sim::Mode::bootloader) {
    const velto::sim::BootloaderLook& look = info.bootloader;
    // The bootloader's value replaces the 1 set above. libusb_get_configuration makes the same
    // choice, and the two must agree.
    config->bConfigurationValue = look.configurationValue;
    settings.push_back(setting(0, look.interfaceClass, look.interfaceSubClass,
                               endpoints({{look.outEndpoint, LIBUSB_TRANSFER_TYPE_BULK},
                                          {look.inEndpoint, LIBUSB_TRANSFER_TYPE_BULK}},
                                         look.endpointPacketSize),
                               2));
  } else if (info.keyboard) {
    // The boot keyboard has a single interrupt IN endpoint, 0x81, so the raw-HID endpoints below
    // start at number 2.
    settings.push_back(setting(0, LIBUSB_CLASS_HID, 1, endpoints({{0x81, LIBUSB_TRANSFER_TYPE_INTERRUPT}}, 8), 1));
    for (int i = 0; i < info.rawHidInterfaces; ++i) {
      // For i = 0 this is interface 1 with endpoints 0x82 in and 0x02 out; for i = 1 it is
      // interface 2 with 0x83 and 0x03.
      auto number = static_cast<std::uint8_t>(1 + i);
      settings.push_back(setting(number, LIBUSB_CLASS_HID, 0,
                                 endpoints({{static_cast<std::uint8_t>(0x82 + i), LIBUSB_TRANSFER_TYPE_INTERRUPT},
                                            {static_cast<std::uint8_t>(0x02 + i), LIBUSB_TRANSFER_TYPE_INTERRUPT}},
                                           32),
                                 2));
    }
  } else {
    settings.push_back(setting(0, LIBUSB_CLASS_VENDOR_SPEC, 0, endpoints({}, 64), 0));
  }
  config->bNumInterfaces = static_cast<std::uint8_t>(settings.size());
  auto* interfaces = new libusb_interface[settings.size()]();
  for (std::size_t i = 0; i < settings.size(); ++i) {
    // Each interface has exactly one setting, allocated on its own and not as an array, hence the
    // plain delete when it is freed.
    interfaces[i].altsetting = settings[i];
    interfaces[i].num_altsetting = 1;
  }
  config->interface = interfaces;
  return config;
}

struct ErrorText {
  int code;
  const char* name;
  const char* text;
};
// errorText searches this by code. libusb_error_name returns the second column and libusb_strerror
// the third.
constexpr ErrorText kErrors[] = {
    {LIBUSB_SUCCESS, "LIBUSB_SUCCESS", "Success"},
    {LIBUSB_ERROR_IO, "LIBUSB_ERROR_IO", "Input/Output Error"},
    {LIBUSB_ERROR_INVALID_PARAM, "LIBUSB_ERROR_INVALID_PARAM", "Invalid parameter"},
    {LIBUSB_ERROR_ACCESS, "LIBUSB_ERROR_ACCESS", "Access denied (insufficient permissions)"},
    {LIBUSB_ERROR_NO_DEVICE, "LIBUSB_ERROR_NO_DEVICE", "No such device (it may have been disconnected)"},
    {LIBUSB_ERROR_NOT_FOUND, "LIBUSB_ERROR_NOT_FOUND", "Entity not found"},
    {LIBUSB_ERROR_BUSY, "LIBUSB_ERROR_BUSY", "Resource busy"},
    {LIBUSB_ERROR_TIMEOUT, "LIBUSB_ERROR_TIMEOUT", "Operation timed out"},
    {LIBUSB_ERROR_OVERFLOW, "LIBUSB_ERROR_OVERFLOW", "Overflow"},
    {LIBUSB_ERROR_PIPE, "LIBUSB_ERROR_PIPE", "Pipe error"},
    {LIBUSB_ERROR_INTERRUPTED, "LIBUSB_ERROR_INTERRUPTED", "System call interrupted (perhaps due to signal)"},
    {LIBUSB_ERROR_NO_MEM, "LIBUSB_ERROR_NO_MEM", "Insufficient memory"},
    {LIBUSB_ERROR_NOT_SUPPORTED, "LIBUSB_ERROR_NOT_SUPPORTED", "Operation not supported or unimplemented on this platform"},
    {LIBUSB_ERROR_OTHER, "LIBUSB_ERROR_OTHER", "Other error"},
};

const ErrorText* errorText(int code) {
  for (const ErrorText& e : kErrors) {
    if (e.code == code) return &e;
  }
  // Codes missing from the table give null, and both callers then use a fixed fallback text.
  return nullptr;
}

}  // namespace

extern "C" {

// With a null pointer the context becomes the default one. A second such call also succeeds but
// keeps the existing default.
int LIBUSB_CALL libusb_init(libusb_context** context) {
  const char* dir = std::getenv("VELTO_SIM_DIR");
  if (!dir || !*dir) return LIBUSB_ERROR_OTHER;
  libusb_context* created = nullptr;
  try {
    created = new libusb_context(dir);
    created->wire.count(&ResourceCounters::contextsCreated);
  } catch (const std::exception&) {
    // If the constructor threw, created is still null and this does nothing; if only the counting
    // threw, it frees the finished context.
    delete created;
    return LIBUSB_ERROR_OTHER;
  }
  if (context) {
    *context = created;
  } else if (!defaultContext) {
    defaultContext = created;
  } else {
    delete created;  // the default context exists already
  }
  return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_exit(libusb_context* context) {
  libusb_context* ending = contextOf(context);
  if (!ending) return;
  try {
    // Counted first, while the context still has its wire.
    ending->wire.count(&ResourceCounters::contextsEnded);
  } catch (const std::exception&) {
  }
  // Without this, later calls with a null context would reach the deleted object.
  if (ending == defaultContext) defaultContext = nullptr;
  // Devices the caller still references keep their memory, as a leak the
  // caller owns; they are detached from the ending context.
  for (auto& [key, device] : ending->devices) device->context = nullptr;
  delete ending;
}

// Returns the number of devices. The caller gets an array plus one reference on each entry, both
// to be given back, usually through libusb_free_device_list.
ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context* context, libusb_device*** list) {
  libusb_context* ctx = contextOf(context);
  if (!ctx || !list) return LIBUSB_ERROR_INVALID_PARAM;
  std::vector<UsbDevice> found;
  try {
    found = ctx->wire.devices();
  } catch (const std::exception&) {
    return LIBUSB_ERROR_IO;
  }
  // The extra zeroed entry ends the array; libusb_free_device_list has no length and walks until
  // it meets that null.
  auto** entries = static_cast<libusb_device**>(std::calloc(found.size() + 1, sizeof(libusb_device*)));
  if (!entries) return LIBUSB_ERROR_NO_MEM;
  {
    std::lock_guard lock(ctx->mutex);
    for (std::size_t i = 0; i < found.size(); ++i) {
      // Devices that are not keyboards share SIZE_MAX as first half of the key, so the session
      // alone tells them apart.
      std::pair<std::size_t, std::uint64_t> key{found[i].keyboard.value_or(SIZE_MAX), found[i].session};
      // For an unseen key the map inserts a null pointer. Since this is a reference to the map's
      // slot, assigning the new device also stores it there.
      libusb_device*& device = ctx->devices[key];
      if (!device) device = new libusb_device{ctx, key, 0, found[i]};
      ++device->references;
      entries[i] = device;
    }
  }
  for (std::size_t i = 0; i < found.size(); ++i) ctx->wire.count(&ResourceCounters::referencesTaken);
  *list = entries;
  return static_cast<ssize_t>(found.size());
}

// With unref_devices zero only the array is freed, and the references stay with the caller, who
// must drop them one by one.
void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int unref_devices) {
  if (!list) return;
  if (unref_devices) {
    for (libusb_device** entry = list; *entry; ++entry) {
      // Counted before the drop, because dropReference may delete the device.
      if ((*entry)->context) (*entry)->context->wire.count(&ResourceCounters::referencesReturned);
      dropReference(*entry);
    }
  }
  std::free(list);
}

libusb_device* LIBUSB_CALL libusb_ref_device(libusb_device* device) {
  addReference(device);
  device->context->wire.count(&ResourceCounters::referencesTaken);
  return device;
}

void LIBUSB_CALL libusb_unref_device(libusb_device* device) {
  if (!device) return;
  // The same order as when a list is freed: the device may be gone after dropReference.
  if (device->context) device->context->wire.count(&ResourceCounters::referencesReturned);
  dropReference(device);
}

// Answers from the snapshot without asking the bus, so it also works for a device that has been
// unplugged.
int LIBUSB_CALL libusb_get_device_descriptor(libusb_device* device, struct libusb_device_descriptor* desc) {
  const UsbDevice& info = device->info;
  std::memset(desc, 0, sizeof(*desc));
  desc->bLength = LIBUSB_DT_DEVICE_SIZE;
  desc->bDescriptorType = LIBUSB_DT_DEVICE;
  desc->bcdUSB = 0x0200;
  desc->bMaxPacketSize0 = isBootloader(device) ? info.bootloader.maxPacketSize0 : 64;
  desc->idVendor = info.vendorId;
  desc->idProduct = info.productId;
  desc->bcdDevice = 0x0100;
  // Indexes 1, 2 and 3 are those libusb_get_string_descriptor_ascii understands. An empty string
  // is announced as 0, which in USB means there is none.
  desc->iManufacturer = info.manufacturer.empty() ? 0 : 1;
  desc->iProduct = info.product.empty() ? 0 : 2;
  desc->iSerialNumber = info.serial.empty() ? 0 : 3;
  desc->bNumConfigurations = isBootloader(device) ? info.bootloader.numConfigurations : 1;
  return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_get_config_descriptor(libusb_device* device, uint8_t config_index,
                                             struct libusb_config_descriptor** config) {
  // A bootloader may claim several configurations, and each valid index then yields the same
  // descriptor. With a count of 0, every index is reported as not found.
  std::uint8_t count = isBootloader(device) ? device->info.bootloader.numConfigurations : 1;
  if (config_index >= count) return LIBUSB_ERROR_NOT_FOUND;
  if (isBootloader(device) && device->info.bootloader.configUnreadable) return LIBUSB_ERROR_IO;
  *config = configFor(device->info);
  return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_get_active_config_descriptor(libusb_device* device, struct libusb_config_descriptor** config) {
  // Index 0 stands for the active configuration, so the errors for a missing or unreadable one are
  // the same.
  return libusb_get_config_descriptor(device, 0, config);
}

// Frees from the inside out, since each level holds the only pointer to the next: endpoint arrays,
// settings, the interface array, then the descriptor itself.
void LIBUSB_CALL libusb_free_config_descriptor(struct libusb_config_descriptor* config) {
  if (!config) return;
  for (int i = 0; i < config->bNumInterfaces; ++i) {
    const libusb_interface& interface = config->interface[i];
    for (int s = 0; s < interface.num_altsetting; ++s) delete[] interface.altsetting[s].endpoint;
    delete interface.altsetting;
  }
  delete[] config->interface;
  delete config;
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device* device) { return device->info.bus; }

int LIBUSB_CALL libusb_get_port_numbers(libusb_device* device, uint8_t* port_numbers, int port_numbers_len) {
  const std::vector<std::uint8_t>& ports = device->info.ports;
  if (port_numbers_len <= 0) return LIBUSB_ERROR_INVALID_PARAM;
  // A short buffer is an error and nothing is written. Ports 1 and 4 with room for seven return 2;
  // with room for one they return LIBUSB_ERROR_OVERFLOW.
  if (ports.size() > static_cast<std::size_t>(port_numbers_len)) return LIBUSB_ERROR_OVERFLOW;
  std::copy(ports.begin(), ports.end(), port_numbers);
  return static_cast<int>(ports.size());
}

// Checks that the device is still there before looking at the simulated access failure, so an
// unplugged bootloader reports LIBUSB_ERROR_NO_DEVICE even if openFails is set. The handle is
// written only on success.
int LIBUSB_CALL libusb_open(libusb_device* device, libusb_device_handle** handle) {
  if (!device->context) return LIBUSB_ERROR_NO_DEVICE;
  try {
    if (!stillThere(device)) return LIBUSB_ERROR_NO_DEVICE;
  } catch (const std::exception&) {
    return LIBUSB_ERROR_IO;
  }
  if (isBootloader(device) && device->info.bootloader.openFails) return LIBUSB_ERROR_ACCESS;
  // The handle's own reference, dropped again in libusb_close.
  addReference(device);
  *handle = new libusb_device_handle{device, std::nullopt, {}};
  device->context->wire.count(&ResourceCounters::usbOpened);
  return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_close(libusb_device_handle* handle) {
  if (!handle) return;
  // Done while the device is sure to exist: the handle's reference may be the last one, and the
  // next call would then delete it.
  if (handle->device->context) handle->device->context->wire.count(&ResourceCounters::usbClosed);
  dropReference(handle->device);
  delete handle;
}

libusb_device* LIBUSB_CALL libusb_get_device(libusb_device_handle* handle) { return handle->device; }

int LIBUSB_CALL libusb_get_configuration(libusb_device_handle* handle, int* config) {
  const UsbDevice& info = handle->device->info;
  *config = isBootloader(handle->device) ? info.bootloader.configurationValue : 1;
  return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_set_configuration(libusb_device_handle* handle, int configuration) {
  int current = 0;
  libusb_get_configuration(handle, &current);
  // Only the current value can be selected, or -1, which libusb uses for the unconfigured state.
  // Neither changes anything here.
  if (configuration != current && configuration != -1) return LIBUSB_ERROR_NOT_FOUND;
  return stillThere(handle->device) ? LIBUSB_SUCCESS : LIBUSB_ERROR_NO_DEVICE;
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle* handle, int interface_number) {
  libusb_device* device = handle->device;
  if (!device->context || !stillThere(device)) return LIBUSB_ERROR_NO_DEVICE;
  // Builds the descriptor only to count its interfaces, so that what can be claimed agrees with
  // what the caller was shown.
  libusb_config_descriptor* config = configFor(device->info);
  bool exists = interface_number >= 0 && interface_number < config->bNumInterfaces;
  libusb_free_config_descriptor(config);
  if (!exists) return LIBUSB_ERROR_NOT_FOUND;
  if (isBootloader(device) && device->info.bootloader.claimBusy) return LIBUSB_ERROR_BUSY;
  // Claiming an interface twice on one handle succeeds but is counted once, which keeps the count
  // in step with a single release.
  if (handle->claimed.insert(interface_number).second) {
    device->context->wire.count(&ResourceCounters::interfacesClaimed);
  }
  return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle* handle, int interface_number) {
  // Only what this handle has claimed can be released. The bus is not asked, so a claim can be
  // given back after the keyboard has gone.
  if (handle->claimed.erase(interface_number) == 0) return LIBUSB_ERROR_NOT_FOUND;
  if (handle->device->context) handle->device->context->wire.count(&ResourceCounters::interfacesReleased);
  return LIBUSB_SUCCESS;
}

// Accepted without effect.
int LIBUSB_CALL libusb_set_auto_detach_kernel_driver(libusb_device_handle*, int) { return LIBUSB_SUCCESS; }

// Writes at most length - 1 characters and a zero, and returns the count without the zero: "Velto"
// with length 4 gives "Vel" and 3. Index 0 is refused because USB keeps the language list there.
int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle* handle, uint8_t desc_index,
                                                   unsigned char* data, int length) {
  if (desc_index == 0 || length <= 0) return LIBUSB_ERROR_INVALID_PARAM;
  libusb_device* device = handle->device;
  if (!device->context || !stillThere(device)) return LIBUSB_ERROR_NO_DEVICE;
  const UsbDevice& info = device->info;
  const std::string* text = desc_index == 1 ? &info.manufacturer
                            : desc_index == 2 ? &info.product
                            : desc_index == 3 ? &info.serial
                                              : nullptr;
  // Unknown indexes and empty strings fail like a stalled control request.
  if (!text || text->empty()) return LIBUSB_ERROR_PIPE;
  int n = 0;
  for (char c : *text) {
    if (n >= length - 1) break;
    // Works byte by byte, so a character of two UTF-8 bytes becomes two question marks.
    data[n++] = static_cast<unsigned char>(c) < 0x80 ? static_cast<unsigned char>(c) : '?';
  }
  data[n] = 0;
  return n;
}

// The endpoint address decides the direction: a match with the bootloader's OUT endpoint sends a
// request, a match with its IN endpoint fetches the reply. The timeout applies only to the fetch.
int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                                     int length, int* transferred, unsigned int timeout) {
  // Cleared first, so that a failed transfer reports zero bytes.
  if (transferred) *transferred = 0;
  libusb_device* device = handle->device;
  if (!device->context) return LIBUSB_ERROR_NO_DEVICE;
  if (!isBootloader(device)) return LIBUSB_ERROR_NOT_FOUND;
  if (length < 0) return LIBUSB_ERROR_INVALID_PARAM;
  const velto::sim::BootloaderLook& look = device->info.bootloader;
  std::size_t keyboard = *device->info.keyboard;
  std::uint64_t session = device->info.session;
  // A zero timeout waits "forever"; a minute is forever for a test.
  auto limit = std::chrono::milliseconds(timeout == 0 ? 60000 : timeout);
  try {
    if (endpoint == look.outEndpoint) {
      WireStatus status = device->context->wire.bulkOut(keyboard, session, velto::sim::Bytes(data, data + length),
                                                        handle->reply);
      if (status == WireStatus::ok && transferred) *transferred = length;
      return errorOf(status);
    }
    if (endpoint == look.inEndpoint) {
      velto::sim::Bytes reply;
      WireStatus status = device->context->wire.bulkIn(keyboard, session, handle->reply, limit, reply);
      if (status != WireStatus::ok) return errorOf(status);
      std::size_t n = std::min(reply.size(), static_cast<std::size_t>(length));
      std::copy_n(reply.begin(), n, data);
      if (transferred) *transferred = static_cast<int>(n);
      // The part that fits is delivered even on overflow: a 16-byte reply into 10 bytes copies 10,
      // sets transferred to 10 and returns LIBUSB_ERROR_OVERFLOW.
      return n < reply.size() ? LIBUSB_ERROR_OVERFLOW : LIBUSB_SUCCESS;
    }
  } catch (const std::exception&) {
    return LIBUSB_ERROR_IO;
  }
  // Reached when the endpoint is neither of the bootloader's two.
  return LIBUSB_ERROR_NOT_FOUND;
}

const char* LIBUSB_CALL libusb_error_name(int errcode) {
  const ErrorText* e = errorText(errcode);
  // Both text functions return string literals, so the caller must not free them.
  return e ? e->name : "**UNKNOWN**";
}

const char* LIBUSB_CALL libusb_strerror(int errcode) {
  const ErrorText* e = errorText(errcode);
  return e ? e->text : "Unknown error";
}

}  // extern "C"
