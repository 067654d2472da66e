/*
 * Reads JSON that comes from outside and writes JSON and quoted values back out. parseDocument
 * first counts bracket depth with nestingOf, in one pass without recursion, and hands the text to
 * the parser only when the depth is within the limit. Failures come back as an empty optional with
 * a message in `error`.
 */
#include "service/json_document.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/unique_fd.h"

namespace velto::service {

std::size_t nestingOf(std::string_view text, std::size_t limit) {
  std::size_t depth = 0, deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      // Stops at the first bracket past the limit: a million '[' with a limit of 6 returns 7 after
      // seven characters.
      if (deepest > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The depth test above keeps stray closing brackets from wrapping the unsigned count, so
      // "]]]][" still counts as 1.
      --depth;
    }
  }
  return deepest;
}

std::optional<nlohmann::json> parseDocument(std::string_view text, std::size_t maxNesting, std::string& error) {
  if (nestingOf(text, maxNesting) > maxNesting) {
    error = "文档嵌套超过 " + std::to_string(maxNesting) + " 层。";
    return std::nullopt;
  }
  // With exceptions switched off, a syntax error gives a discarded value instead of a throw.
  auto document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded()) {
    error = "不是有效的 JSON 文档。";
    return std::nullopt;
  }
  return document;
}

std::optional<std::string> readSmallFile(const std::filesystem::path& file, std::size_t maxBytes, std::string& error) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would wait here, before its type could
  // be checked.
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat info {};
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0) {
    error = "无法打开 " + file.string() + "：" + std::strerror(errno);
    return std::nullopt;
  }
  // The type is taken from the open descriptor, so it belongs to the same file that is read below.
  if (!S_ISREG(info.st_mode)) {
    error = file.string() + " 不是普通文件。";
    return std::nullopt;
  }
  std::string data;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "无法读取 " + file.string() + "：" + std::strerror(errno);
      return std::nullopt;
    }
    if (n == 0) return data;
    // Counted as the bytes arrive, so a file that grows while it is read is still held to the
    // limit. Exactly maxBytes is accepted.
    if (data.size() + static_cast<std::size_t>(n) > maxBytes) {
      error = file.string() + " 超过 " + std::to_string(maxBytes) + " 字节。";
      return std::nullopt;
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string toJsonText(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string quote(std::string_view text) {
  constexpr std::size_t most = 40;
  if (text.size() <= most) return "“" + std::string(text) + "”";
  // text[cut] is the first byte left out. If it continues a character, the cut moves back to where
  // that character starts.
  std::size_t cut = most;
  // Back up over continuation bytes so no character is split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return "“" + std::string(text.substr(0, cut)) + "…”";
}

}  // namespace velto::service
