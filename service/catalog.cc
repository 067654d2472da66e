#include "service/catalog.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "service/json_document.h"

namespace velto::service {
namespace {

constexpr std::size_t maxCatalogBytes = 64 * 1024;
constexpr std::size_t catalogNesting = 4;  // controls carry their matrix position as a list
constexpr std::size_t maxIdBytes = 32;

bool isId(std::string_view text) {
  return !text.empty() && text.size() <= maxIdBytes && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool readIds(const nlohmann::json& document, const char* list, std::set<std::string, std::less<>>& ids,
             std::string& error) {
  auto entries = document.find(list);
  if (entries == document.end() || !entries->is_array() || entries->empty() || entries->size() > maxCatalogIds) {
    error = std::string("目录缺少 ") + list + " 列表，或它为空，或超过 " + std::to_string(maxCatalogIds) + " 项。";
    return false;
  }
  for (const auto& entry : *entries) {
    auto id = entry.is_object() ? entry.find("id") : entry.end();
    if (id == entry.end() || !id->is_string() || !isId(id->get_ref<const std::string&>())) {
      error = std::string("目录的 ") + list + " 中有一项没有有效的 id。";
      return false;
    }
    if (!ids.insert(id->get<std::string>()).second) {
      error = std::string("目录的 ") + list + " 中 id " + quote(id->get_ref<const std::string&>()) + " 重复。";
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<Catalog> parseCatalog(std::string_view text, std::string& error) {
  auto document = parseDocument(text, catalogNesting, error);
  if (!document) return std::nullopt;
  if (!document->is_object()) {
    error = "目录应为 JSON 对象。";
    return std::nullopt;
  }
  Catalog catalog;
  if (!readIds(*document, "profiles", catalog.profiles, error) ||
      !readIds(*document, "controls", catalog.controls, error))
    return std::nullopt;
  return catalog;
}

std::optional<Catalog> loadCatalog(const std::filesystem::path& pageRoot, std::string& error) {
  auto text = readSmallFile(pageRoot / catalogFile, maxCatalogBytes, error);
  if (!text) return std::nullopt;
  auto catalog = parseCatalog(*text, error);
  if (!catalog) error = (pageRoot / catalogFile).string() + "：" + error;
  return catalog;
}

}  // namespace velto::service
