#pragma once

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "service/catalog.h"

namespace velto::service {

// The page's own catalog (service/page/catalog.json), as the service reads
// it from the bundle.
inline const Catalog& pageCatalog() {
  static const Catalog catalog = [] {
    std::ifstream in(VELTO_CATALOG_PATH);
    std::stringstream text;
    text << in.rdbuf();
    std::string error;
    auto parsed = parseCatalog(text.str(), error);
    if (!parsed) throw std::runtime_error("page catalog: " + error);
    return *parsed;
  }();
  return catalog;
}

}  // namespace velto::service
