/*
 * Checks the navigation and file chooser rules against tables of cases. Each test builds one entry
 * on port 8080 and runs every row with or without it, so a row differs from an accepted one mostly
 * in a single property.
 */
#include "desktop/shell/web_policy.h"

#include <gtest/gtest.h>

#include "desktop/shell/local_entry.h"

namespace velto::shell {
namespace {

TEST(NavigationPolicy, KeepsTheViewOnTheEntryOrigin) {
  const auto entry = isLocalEntry("http://127.0.0.1:8080/#token=abcdefgh");
  // withEntry false stands for the time before the service's address is known.
  struct Case {
    std::optional<std::string> url;
    bool withEntry;
    bool allowed;
  };
  const Case cases[] = {
      {"about:blank", false, true},
      {"about:blank", true, true},
      {"about:blank#x", true, false},
      {std::nullopt, true, false},
      {"http://127.0.0.1:8080/", false, false},  // before the entry is known
      {"http://127.0.0.1:8080/", true, true},
      {"http://127.0.0.1:8080/other/page.html?x=1#y", true, true},
      // Path, query and fragment are not looked at, even where they hold
      // what a web engine leaves unescaped.
      {"http://127.0.0.1:8080/a|b?q={x}^`y`#f#g", true, true},
      {"http://127.0.0.1:8081/a|b", true, false},
      {"http://localhost:8080/?x=//127.0.0.1:8080", true, false},
      {"data:text/html,<a href='//127.0.0.1:8080'>", true, false},
      {"http://127.0.0.1:8081/", true, false},
      {"http://127.0.0.1/", true, false},
      {"http://localhost:8080/", true, false},
      {"https://127.0.0.1:8080/", true, false},
      {"file:///etc/passwd", true, false},
      {"javascript:alert(1)", true, false},
      {"data:text/html,hi", true, false},
  };
  for (const auto& c : cases) {
    // The address and entry state are printed on failure, since the loop gives rows no names of
    // their own.
    EXPECT_EQ(allowNavigation(c.url, c.withEntry ? entry : std::nullopt), c.allowed)
        << c.url.value_or("(none)") << (c.withEntry ? " with entry" : " without entry");
  }
}

TEST(FileRequestGuard, OnlyTheMainFrameOfTheEntryOrigin) {
  const auto entry = isLocalEntry("http://127.0.0.1:8080/#token=abcdefgh");
  using Request = platform::FileChooserRequest;
  struct Case {
    Request request;
    bool withEntry;
    bool served;
  };
  // The first row is the accepted request; those after it change the entry, the frame, the port,
  // the scheme or the host, and the last has no origin at all.
  const Case cases[] = {
      {{true, "http", "127.0.0.1", 8080}, true, true},
      {{true, "http", "127.0.0.1", 8080}, false, false},
      {{false, "http", "127.0.0.1", 8080}, true, false},
      {{true, "http", "127.0.0.1", 8081}, true, false},
      {{true, "http", "127.0.0.1", std::nullopt}, true, false},
      {{true, "https", "127.0.0.1", 8080}, true, false},
      {{true, "http", "localhost", 8080}, true, false},
      {{true, "", "", std::nullopt}, true, false},
  };
  for (const auto& c : cases) {
    // An absent port is printed as -1.
    EXPECT_EQ(serveFileRequest(c.request, c.withEntry ? entry : std::nullopt), c.served)
        << c.request.originScheme << "://" << c.request.originHost << ":" << c.request.originPort.value_or(-1)
        << (c.request.mainFrame ? " main" : " sub") << (c.withEntry ? " with entry" : "");
  }
}

}  // namespace
}  // namespace velto::shell
