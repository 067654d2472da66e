#pragma once

#include <glib.h>

#include <cstdio>
#include <string>

namespace velto::platform {

// A progress note for whoever debugs the desktop app (G_MESSAGES_DEBUG=velto),
// on standard error: standard output carries the self-test verdict only.
// Never the page's address: it carries the API token.
inline void debugNote(const std::string& note) {
  if (!g_log_writer_default_would_drop(G_LOG_LEVEL_DEBUG, "velto")) std::fprintf(stderr, "velto: %s\n", note.c_str());
}

}  // namespace velto::platform
