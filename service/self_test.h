#pragma once

#include <filesystem>
#include <string>

#include "service/settings_store.h"

namespace velto::service {

// The files the settings page cannot work without.
inline constexpr const char* pageFiles[] = {"index.html", "app.js", "style.css"};

// Checks what the service needs before it can serve: the page files and the
// catalog in `pageRoot`, a settings location, a settings file that loads (or
// none yet; a file that does not is reported, not set aside),
// and a folder the settings can be saved to. Writes nothing. Answers the
// first problem found, or an empty string when all is well.
std::string checkService(const std::filesystem::path& pageRoot, const Environment& env);

}  // namespace velto::service
