#include "service/static_files.h"

#include <algorithm>
#include <system_error>

namespace velto::service {
namespace {

bool safeSegment(std::string_view segment) {
  if (segment.empty() || segment.front() == '.') return false;
  // The explicit length of 2 keeps the NUL in the set; a plain literal would end at it.
  return segment.find_first_of(std::string_view("\\\0", 2)) == std::string_view::npos;
}

}  // namespace

std::optional<std::filesystem::path> resolveResource(const std::filesystem::path& root,
                                                     std::string_view requestPath) {
  if (!requestPath.starts_with('/')) return std::nullopt;
  std::filesystem::path relative;
  std::string_view rest = requestPath.substr(1);
  while (!rest.empty()) {
    auto slash = rest.find('/');
    auto segment = rest.substr(0, slash);
    if (!safeSegment(segment)) return std::nullopt;
    relative /= std::string(segment);
    // A trailing slash leaves nothing to check, so "/a/" equals "/a", while "//a" yields an empty
    // segment and is refused.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  std::error_code ec;
  auto base = std::filesystem::canonical(root, ec);
  if (ec) return std::nullopt;
  auto file = std::filesystem::canonical(base / relative, ec);
  if (ec) return std::nullopt;
  if (std::filesystem::is_directory(file, ec)) {
    // Resolved again because index.html may itself be a link.
    file = std::filesystem::canonical(file / "index.html", ec);
    if (ec) return std::nullopt;
  }
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  // canonical() resolved every link; what remains must lie below the root.
  auto [rootEnd, fileAt] = std::mismatch(base.begin(), base.end(), file.begin(), file.end());
  // Compares whole path components, so /srv/page2 does not pass for /srv/page.
  if (rootEnd != base.end()) return std::nullopt;
  return file;
}

std::string contentTypeFor(const std::filesystem::path& file) {
  auto ext = file.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".wasm") return "application/wasm";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".woff2") return "font/woff2";
  return "application/octet-stream";
}

}  // namespace velto::service
