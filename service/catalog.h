#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "live/runtime.h"

namespace velto::service {

// The profiles and controls the settings page offers, from the catalog file
// the page itself is built from. A binding or a program may name only
// these.
struct Catalog {
  std::set<std::string, std::less<>> profiles;
  std::set<std::string, std::less<>> controls;
  // Where each control that names its place sits on the keyboard, in the
  // catalog's order; the live runtime finds a pressed control through them.
  // A control without a place is still offered on the page, but the keyboard
  // never presses it.
  std::vector<live::ControlPlace> places;
  // The controls in the catalog's order, which is the order of the bits of
  // the keyboard screen's control mask (the first is bit 0).
  std::vector<std::string> controlOrder;
  // The profiles whose keyboard screen is the AI dashboard ("ai_screen": true).
  std::set<std::string, std::less<>> aiScreenProfiles;

  bool hasProfile(std::string_view id) const { return profiles.contains(id); }
  bool hasControl(std::string_view id) const { return controls.contains(id); }
};

// Each list holds at most this many ids.
inline constexpr std::size_t maxCatalogIds = 64;

// The catalog's name in the page folder.
inline constexpr const char* catalogFile = "catalog.json";

// Matrix rows and columns, and encoder indexes, are below this.
inline constexpr int maxPlaceIndex = 32;

// Reads the ids of {"profiles": [{"id": ...}, ...], "controls": [...]} and
// each control's place: "matrix": [ROW, COLUMN] or "encoder": [INDEX, "ccw"
// or "cw"], integers from 0 to maxPlaceIndex - 1, at most one of the two, no
// two controls in one place. Other members of the entries are the page's and
// are not looked at. Ids are short plain identifiers ([a-z0-9_-], at most 32
// bytes), each list non-empty, at most maxCatalogIds long and without
// repeats. Nothing, with the reason in `error`, otherwise.
std::optional<Catalog> parseCatalog(std::string_view text, std::string& error);

std::optional<Catalog> loadCatalog(const std::filesystem::path& pageRoot, std::string& error);

}  // namespace velto::service
