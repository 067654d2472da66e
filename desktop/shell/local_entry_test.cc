/*
 * Runs a table of addresses through isLocalEntry and checks the verdict on each and, for an
 * accepted one, that the parsed result still carries the text exactly as given.
 */
#include "desktop/shell/local_entry.h"

#include <gtest/gtest.h>

namespace velto::shell {
namespace {

TEST(IsLocalEntry, AcceptsOnlyTheServicesOwnForm) {
  struct Case {
    const char* text;
    bool accepted;
  };
  // The first two rows sit on either side of the length limit: the fragment token=abcdefg has 13
  // characters and passes, token=abcdef has 12 and fails. Ports 1 and 65535 against 0 and 65536 do
  // the same for the port range. The rows with localhost and 127.1 show that the host is compared
  // as text, not by the machine it reaches.
  const Case cases[] = {
      {"http://127.0.0.1:8080/#token=abcdefg", true},  // seven token characters
      {"http://127.0.0.1:8080/#token=abcdef", false},  // six
      {"http://127.0.0.1:1/#token=0123456789abcdef0123456789abcdef", true},
      {"http://127.0.0.1:65535/#token=abcdefgh", true},
      {"http://127.0.0.1:8080/?lang=zh#token=abcdefg", true},  // a query is not looked at
      {"http://localhost:8080/#token=abcdefg", false},
      {"http://127.1:8080/#token=abcdefg", false},
      {"http://[::1]:8080/#token=abcdefg", false},
      {"https://127.0.0.1:8080/#token=abcdefg", false},
      {"HTTP://127.0.0.1:8080/#token=abcdefg", false},
      {"http://127.0.0.1:8080/index.html#token=abcdefg", false},
      {"http://127.0.0.1:8080#token=abcdefg", false},
      {"http://127.0.0.1:8080//#token=abcdefg", false},
      {"http://127.0.0.1:0/#token=abcdefg", false},
      {"http://127.0.0.1:65536/#token=abcdefg", false},
      {"http://127.0.0.1/#token=abcdefg", false},
      {"http://127.0.0.1:/#token=abcdefg", false},
      {"http://127.0.0.1:80a/#token=abcdefg", false},
      {"http://user@127.0.0.1:8080/#token=abcdefg", false},
      {"http://user:pw@127.0.0.1:8080/#token=abcdefg", false},
      {"http://@127.0.0.1:8080/#token=abcdefg", false},
      {"http://127.0.0.1:8080/", false},
      {"http://127.0.0.1:8080/#", false},
      {"http://127.0.0.1:8080/#tokens=abcdefg", false},
      {"http://127.0.0.1:8080/#x=1&token=abcdefg", false},
      {"http://127.0.0.1:8080/#token=abc defg", false},
      {"http://127.0.0.1:8080/#token=abcdefg#x", false},
      {"http:127.0.0.1:8080/#token=abcdefg", false},
      {"127.0.0.1:8080/#token=abcdefg", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto url = isLocalEntry(c.text);
    EXPECT_EQ(url.has_value(), c.accepted) << c.text;
    // A failed EXPECT_EQ does not end the test, so this guard keeps a wrongly refused row from
    // reading an empty optional.
    if (url) {
      EXPECT_EQ(url->text, c.text);
    }
  }
}

}  // namespace
}  // namespace velto::shell
