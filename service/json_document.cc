/*
 * Reads, checks and writes JSON text that comes from outside or goes out. parseDocument runs
 * shapeOf over the raw bytes first and calls the parser only when both limits hold. readSmallFile
 * bounds what is read from disk, and failures come back as an empty optional with a message in
 * `error`.
 */
#include "service/json_document.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/unique_fd.h"

namespace velto::service {

DocumentShape shapeOf(std::string_view text, std::size_t maxNesting, std::size_t maxMembers) {
  DocumentShape shape;
  // Members so far of each open container; arrays count none.
  std::vector<std::size_t> open;
  // Grows and shrinks in step with `open`, telling whether the innermost container is an object.
  std::vector<bool> isObject;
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
      open.push_back(0);
      isObject.push_back(c == '{');
      shape.depth = std::max(shape.depth, open.size());
      // Stopping here keeps both stacks at most maxNesting + 1 entries, whatever the text's
      // length.
      if (shape.depth > maxNesting) return shape;
    } else if ((c == ']' || c == '}') && !open.empty()) {
      // Either bracket closes either kind; mismatched pairs are left for the parser to refuse.
      open.pop_back();
      isObject.pop_back();
    } else if (c == ':' && !open.empty() && isObject.back()) {
      // Each member of an object has exactly one colon of its own.
      shape.members = std::max(shape.members, ++open.back());
      if (shape.members > maxMembers) return shape;
    }
  }
  return shape;
}

std::optional<Json> parseDocument(std::string_view text, std::size_t maxNesting, std::string& error) {
  auto shape = shapeOf(text, maxNesting, maxObjectMembers);
  if (shape.depth > maxNesting) {
    error = "文档嵌套超过 " + std::to_string(maxNesting) + " 层。";
    return std::nullopt;
  }
  if (shape.members > maxObjectMembers) {
    error = "文档中有对象的成员超过 " + std::to_string(maxObjectMembers) + " 个。";
    return std::nullopt;
  }
  // With exceptions off, bad text gives a discarded value instead of a throw.
  auto document = Json::parse(text, nullptr, false);
  if (document.is_discarded()) {
    error = "不是有效的 JSON 文档。";
    return std::nullopt;
  }
  return document;
}

std::optional<std::string> readSmallFile(const std::filesystem::path& file, std::size_t maxBytes, std::string& error) {
  // O_NONBLOCK lets a FIFO without a writer open at once. The type is then checked on the open
  // descriptor, so it describes the very file that is read.
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat info {};
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0) {
    error = "无法打开 " + file.string() + "：" + std::strerror(errno);
    return std::nullopt;
  }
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
    // Checked on the bytes read, before appending, so a file that grows meanwhile is still held to
    // the limit. Exactly maxBytes is allowed.
    if (data.size() + static_cast<std::size_t>(n) > maxBytes) {
      error = file.string() + " 超过 " + std::to_string(maxBytes) + " 字节。";
      return std::nullopt;
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string toJsonText(const Json& value) {
  // Compact output with non-ASCII characters left as they are; invalid bytes become U+FFFD.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string quote(std::string_view text) {
  constexpr std::size_t most = 40;
  if (text.size() <= most) return "“" + std::string(text) + "”";
  // text[cut] is the first byte dropped, and it exists because the text is longer than 40 bytes.
  std::size_t cut = most;
  // Back up over continuation bytes so no character is split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return "“" + std::string(text.substr(0, cut)) + "…”";
}

}  // namespace velto::service
