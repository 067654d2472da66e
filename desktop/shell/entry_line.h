#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velto::shell {

// The service's first line is searched for in at most this many bytes (plus
// one read); a service that floods its output without a line feed is
// refused, not buffered without bound.
inline constexpr std::size_t entryLineBound = 8192;

// Reads from fd until the buffer holds a line feed, end of file (a read
// error counts as end of file), or at least entryLineBound bytes. Answers the
// raw bytes read so far.
std::string readEntryBytes(int fd);

// The text of the first line in those bytes: everything before the first
// line feed (or all of it when there is none), decoded as UTF-8 with U+FFFD
// for invalid sequences, white space and line ends trimmed from both ends.
std::string entryLineText(std::string_view bytes);

// Reads and discards until end of file, so the writer never blocks on a
// full pipe.
void drainToEnd(int fd);

}  // namespace velto::shell
