// The keyboard's firmware behind the gadget's vendor interface: every 32-byte
// output report the host writes to the raw-HID interface is answered as the
// simulated keyboard answers it (identity query, VIA), from the build set's
// factory keymap and encoder keymap, on the gadget's /dev/hidgN.
//
// Each ROW,COLUMN=KEYCODE changes layer 0 before the first request, as a
// user's earlier VIA edit would have: the keymap then differs from the
// factory table, and a runtime that reads VIA is told apart from one that
// does not.
//
// usage: velto-vm-raw-hid /dev/hidgN [ROW,COLUMN=KEYCODE]...
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "sim/buildset.h"
#include "sim/firmware.h"

namespace {

volatile std::sig_atomic_t stopping = 0;

void onSignal(int) { stopping = 1; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: velto-vm-raw-hid /dev/hidgN [ROW,COLUMN=KEYCODE]...\n");
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  int fd = -1;
  using namespace velto::sim;
  const Firmware firmware{36, false};
  const ApplicationLook look;
  Bytes keymap = factoryKeymap();
  Bytes encoders = factoryEncoders();
  for (int i = 2; i < argc; ++i) {
    int row = 0, column = 0;
    unsigned keycode = 0;
    if (std::sscanf(argv[i], "%d,%d=%x", &row, &column, &keycode) != 3 || row < 0 || row >= detail::kRows ||
        column < 0 || column >= detail::kColumns || keycode > 0xFFFF) {
      std::fprintf(stderr, "velto-vm-raw-hid: not ROW,COLUMN=KEYCODE: %s\n", argv[i]);
      return 2;
    }
    std::size_t at = detail::keymapOffset(0, row, column);
    keymap[at] = static_cast<std::uint8_t>(keycode >> 8);
    keymap[at + 1] = static_cast<std::uint8_t>(keycode);
  }

  while (!stopping) {
    // The gadget makes its nodes anew on every plug: an unplug ends this
    // descriptor, and the next plug's node is opened again.
    if (fd < 0) {
      fd = open(argv[1], O_RDWR | O_CLOEXEC);
      if (fd < 0) {
        usleep(20000);
        continue;
      }
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 500) == 0) continue;
    unsigned char buffer[64];
    errno = EIO;
    ssize_t n = (p.revents & POLLIN) ? read(fd, buffer, sizeof buffer) : -1;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      close(fd);
      fd = -1;
      usleep(20000);
      continue;
    }
    if (n != 32) {
      std::fprintf(stderr, "velto-vm-raw-hid: ignored a %zd-byte report\n", n);
      continue;
    }
    Bytes report(buffer, buffer + n);
    auto answer = detail::applicationReport(firmware, look, report, keymap, encoders);
    auto store = [](Bytes& map, std::size_t at, std::uint16_t keycode) {
      map[at] = static_cast<std::uint8_t>(keycode >> 8);
      map[at + 1] = static_cast<std::uint8_t>(keycode);
    };
    if (const auto& c = answer.keyChange) store(keymap, detail::keymapOffset(c->layer, c->row, c->column), c->keycode);
    if (const auto& c = answer.encoderChange)
      store(encoders, detail::encoderOffset(c->layer, c->encoder, c->clockwise), c->keycode);
    std::fprintf(stderr, "velto-vm-raw-hid: %s\n", answer.kind.c_str());
    if (answer.reply && write(fd, answer.reply->data(), answer.reply->size()) < 0)
      std::fprintf(stderr, "velto-vm-raw-hid: write: %s\n", std::strerror(errno));
  }
  if (fd >= 0) close(fd);
  return 0;
}
