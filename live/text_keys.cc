#include "live/text_keys.h"

#include <cstdint>

namespace velto::live {

std::optional<std::u32string> decodeUtf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
    if (length == 0 || i + length > text.size()) return std::nullopt;
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      c = c << 6 | (next & 0x3F);
    }
    constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < least[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    out.push_back(c);
    i += length;
  }
  return out;
}

std::optional<std::vector<platform::KeyStroke>> strokesFor(std::u32string_view text, platform::SessionKeymap& keymap) {
  std::vector<platform::KeyStroke> strokes;
  strokes.reserve(text.size());
  for (char32_t c : text) {
    auto stroke = keymap.strokeFor(c);
    // A stroke without a key, or with one no device has, types nothing.
    if (!stroke || stroke->code == 0 || stroke->code >= 0x300) return std::nullopt;
    strokes.push_back(std::move(*stroke));
  }
  return strokes;
}

}  // namespace velto::live
