// The bundled velto-core program, driven as the desktop app drives it, and
// as a hostile program on the same machine would.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service/testing/hostile_clients.h"
#include "service/testing/http_client.h"
#include "service/testing/service_process.h"
#include "service/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace velto::service;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

const fs::path corePath = VELTO_CORE_PATH;

std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What is on a pipe now, waiting at most `timeout` for the first bytes.
std::string available(int fd, std::chrono::milliseconds timeout) {
  std::string all;
  pollfd ready{fd, POLLIN, 0};
  char buffer[4096];
  // The full timeout applies until something has arrived; after that poll is asked with 0, so the
  // function returns as soon as the pipe is empty, even though the writer still runs.
  while (::poll(&ready, 1, all.empty() ? static_cast<int>(timeout.count()) : 0) == 1) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    all.append(buffer, static_cast<std::size_t>(n));
  }
  return all;
}

// The test itself holds a connection per hostile client.
bool raiseOwnOpenFileLimit(rlim_t wanted) {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
  if (files.rlim_cur >= wanted) return true;
  // A process can raise its soft limit up to the hard one without privileges, but not beyond, so
  // the caller has to skip its test here.
  if (files.rlim_max < wanted) return false;
  files.rlim_cur = wanted;
  return setrlimit(RLIMIT_NOFILE, &files) == 0;
}

// A copy of the service with its page folder, in a bundle of its own, so a
// test can damage the page folder.
fs::path scratchBundle(const fs::path& folder) {
  // The program sits at Contents/Helpers/velto-core within its bundle, so three steps up give the
  // bundle itself. The copy keeps the same layout.
  auto bundle = corePath.parent_path().parent_path().parent_path();
  auto contents = folder / "Velto.app" / "Contents";
  fs::create_directories(contents / "Helpers");
  fs::create_directories(contents / "Resources");
  fs::copy_file(corePath, contents / "Helpers" / "velto-core");
  fs::copy(bundle / "Contents" / "Resources" / "velto-core", contents / "Resources" / "velto-core",
           fs::copy_options::recursive);
  return contents / "Helpers" / "velto-core";
}

TEST(VeltoCore, OtherArgumentsGiveUsageAndStatus2) {
  TempDir dir;
  // The cases include an option without its value, a parent that is no number, and a known mode
  // followed by something extra.
  const std::vector<std::vector<std::string>> cases = {
      {}, {"--shell"}, {"--shell", "--parent"}, {"--shell", "--parent", "x"}, {"--self-test", "--x"}, {"--help"}};
  for (const auto& args : cases) {
    ServiceProcess service(corePath, args, dir.path() / "settings.json");
    // The output is drained after the exit, which works because a usage text fits in the pipe's
    // buffer; a child with more to say would block on writing and not exit.
    int status = service.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << testing::PrintToString(args);
    EXPECT_NE(ServiceProcess::drain(service.err()).find("usage:"), std::string::npos);
    EXPECT_EQ(ServiceProcess::drain(service.out()), "");
  }
}

TEST(VeltoCore, SelfTestChecksTheSettingsStore) {
  TempDir dir;
  {
    // No settings.json exists in the new folder, so this also shows that a missing settings file
    // passes the self-test.
    ServiceProcess service(corePath, {"--self-test"}, dir.path() / "settings.json");
    int status = service.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ServiceProcess::drain(service.err());
  }
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the service starts.
  std::ofstream(dir.path() / "damaged.json") << R"({"bindings":887})";
  ServiceProcess service(corePath, {"--self-test"}, dir.path() / "damaged.json");
  int status = service.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
  EXPECT_NE(ServiceProcess::drain(service.err()).find("damaged.json"), std::string::npos);
  // The self-test writes nothing: the file is reported, not set aside.
  EXPECT_EQ(readFile(dir.path() / "damaged.json"), R"({"bindings":887})");
}

TEST(VeltoCore, NeedsTheCatalogOfItsPage) {
  for (const char* catalog : {"", "{\"profiles\":[]}"}) {
    TempDir dir;
    auto core = scratchBundle(dir.path());
    auto file = core.parent_path().parent_path() / "Resources" / "velto-core" / "catalog.json";
    // Without a text the file is removed instead of written, so both an absent catalog and an
    // unusable one are tried, each in a fresh bundle.
    if (*catalog) {
      std::ofstream(file) << catalog;
    } else {
      fs::remove(file);
    }
    // Both modes must fail with status 1 and name the file. Status 2 is what wrong arguments give,
    // so the two causes can be told apart.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--self-test"}, {"--shell", "--parent", std::to_string(getpid())}}) {
      ServiceProcess service(core, args, dir.path() / "settings.json");
      int status = service.wait();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << args[0] << " " << catalog;
      EXPECT_NE(ServiceProcess::drain(service.err()).find("catalog.json"), std::string::npos);
      EXPECT_EQ(ServiceProcess::drain(service.out()), "");
    }
  }
}

// Gives each test a running service of its own, with an empty settings folder. SetUp() takes the
// port and token from the entry line, and call() uses them for API requests. The test process
// names itself as the parent, so the service has a living parent for the whole test.
class ShellMode : public testing::Test {
 protected:
  // A failed assertion here keeps the test body from running with port 0 and no token.
  void SetUp() override { ASSERT_TRUE(service_.readEntry(port_, token_)); }

  std::optional<HttpReply> call(const std::string& name, const std::string& body) {
    return callApi(port_, token_, name, body);
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // Stores a binding, so a test can show that nothing it does later changes
  // the file; answers the file.
  std::string storeOneBinding() {
    auto reply = call("binding", R"({"app":"office","control":"k5","binding":"key:Q"})");
    EXPECT_TRUE(reply && reply->status == 200);
    return readFile(config_);
  }
  // VmHWM is the highest resident size so far and does not fall when memory is freed, so a
  // difference between two readings also catches a short peak. A process that is gone reads as 0.
  long peakKib() const { return service_.statusKib("VmHWM").value_or(0); }

  // The order of these members matters: config_ needs dir_, and service_ needs config_.
  // Destruction runs the other way, so the process is killed before its folder is removed.
  TempDir dir_;
  fs::path config_ = dir_.path() / "settings.json";
  ServiceProcess service_{corePath, {"--shell", "--parent", std::to_string(getpid())}, config_};
  int port_ = 0;
  std::string token_;
};

TEST_F(ShellMode, ServesThePageWithoutTokenAndNothingOutsideIt) {
  HttpConnection connection(port_);
  ASSERT_TRUE(connection.send(httpRequest("GET", "/", {{"Host", host()}})));
  auto page = connection.receive(5s);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<title>Velto</title>"), std::string::npos);
  EXPECT_NE(page->head.find("X-Content-Type-Options: nosniff"), std::string::npos);
  for (const char* path : {"/app.js", "/catalog.json", "/help/permissions.html"}) {
    ASSERT_TRUE(connection.send(httpRequest("GET", path, {{"Host", host()}})));
    auto reply = connection.receive(5s);
    ASSERT_TRUE(reply) << path;
    EXPECT_EQ(reply->status, 200) << path;
  }
  for (const char* path : {"/../../Info.plist", "/%2e%2e/%2e%2e/Info.plist", "/missing.js", "/.hidden"}) {
    ASSERT_TRUE(connection.send(httpRequest("GET", path, {{"Host", host()}})));
    auto reply = connection.receive(5s);
    ASSERT_TRUE(reply) << path;
    EXPECT_EQ(reply->status, 404) << path;
    EXPECT_EQ(reply->body.find("plist"), std::string::npos) << path;
  }
  ASSERT_TRUE(connection.send(httpRequest("DELETE", "/index.html", {{"Host", host()}})));
  auto reply = connection.receive(5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 405);
}

TEST_F(ShellMode, ApiRefusesRequestsWithoutTokenOrWithAnotherHost) {
  const std::string change = R"({"enabled":true})";
  const std::string bearer = "Bearer " + token_;
  // Each set departs from a good request in its headers: no token, a wrong one, one without
  // "Bearer", a doubled header, or a Host that is missing or not exactly address and port. The
  // repeated headers hold correct values, so it is the repetition that is refused.
  const std::vector<Headers> refused = {
      {{"Host", host()}},
      {{"Host", host()}, {"Authorization", "Bearer " + std::string(64, '0')}},
      {{"Host", host()}, {"Authorization", token_}},
      {{"Host", host()}, {"Authorization", bearer}, {"Authorization", bearer}},
      {{"Host", "localhost:" + std::to_string(port_)}, {"Authorization", bearer}},
      {{"Host", "127.0.0.1"}, {"Authorization", bearer}},
      {{"Host", "attacker.example:" + std::to_string(port_)}, {"Authorization", bearer}},
      {{"Host", host()}, {"Host", host()}, {"Authorization", bearer}},
      {{"Authorization", bearer}},
  };
  for (const auto& headers : refused) {
    HttpConnection connection(port_);
    ASSERT_TRUE(connection.send(httpRequest("POST", "/api/keyboard-live-enable", headers, change)));
    auto reply = connection.receive(5s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 403);
    // No call has been accepted yet, so the settings file must not even exist.
    EXPECT_FALSE(fs::exists(config_));
  }
  auto state = call("state", "");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
  EXPECT_EQ(json::parse(state->body)["keyboard_live"]["enabled"], false);

  // The same body goes through with proper headers, which proves that the refusals above were due
  // to the headers and not to the change itself.
  auto accepted = call("keyboard-live-enable", change);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 200);
  EXPECT_EQ(json::parse(readFile(config_))["keyboard_live"]["enabled"], true);
}

// What became of one hostile request: the answer's status (0 for none),
// and whether the service ended the connection before all was sent.
struct Outcome {
  int status = 0;
  bool endedEarly = false;
};

// Sends `head`, then `repeated` over and over up to `most` bytes in all,
// reading whatever comes back, and waits up to 5 s for the end.
Outcome flood(int port, const std::string& head, const std::string& repeated, std::size_t most) {
  HttpConnection connection(port);
  Outcome outcome;
  std::string received;
  std::size_t sent = 0;
  std::string_view next = head.empty() ? std::string_view(repeated) : head;
  char buffer[65536];
  auto until = Clock::now() + 30s;
  while (Clock::now() < until) {
    bool sending = sent < most && !next.empty();
    pollfd ready{connection.fd(), static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&ready, 1, sending ? 1000 : 5000) != 1) break;
    if (ready.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(connection.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        received.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        outcome.endedEarly = sent < most;
        break;
      }
    }
    if (sending && (ready.revents & POLLOUT)) {
      ssize_t n = ::send(connection.fd(), next.data(), next.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        // The answer may already wait in the receive queue: the service
        // answers, then closes while this side is still sending.
        ssize_t got;
        while ((got = ::recv(connection.fd(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
          received.append(buffer, static_cast<std::size_t>(got));
        outcome.endedEarly = true;
        break;
      }
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        next.remove_prefix(static_cast<std::size_t>(n));
        if (next.empty()) next = repeated;
      }
    }
  }
  if (received.starts_with("HTTP/1.")) outcome.status = std::atoi(received.c_str() + 9);
  return outcome;
}

TEST_F(ShellMode, HostileRequestsAreRefusedInBoundedMemoryAndStoreNothing) {
  const std::string auth = "Host: " + host() + "\r\nAuthorization: Bearer " + token_ + "\r\n";
  // The chunk size is hexadecimal: 1000 stands for the 4096 bytes that follow.
  const std::string chunk = "1000\r\n" + std::string(4096, 'b') + "\r\n";
  // This is 256 MiB, four times the growth in memory allowed below, so a service that kept what it
  // receives would fail the check.
  constexpr std::size_t endless = 256u << 20;
  struct Case {
    const char* what;
    std::string head;
    std::string repeated;
    int status;
  };
  // The expected status shows which check comes first. A chunked API call gets 403 without the
  // token and 411 with it, so the token is looked at before the framing. The page request is
  // answered with 200 despite its declared body, without waiting for 2 GiB to arrive.
  const Case cases[] = {
      {"a chunked body without the token", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", chunk,
       405},
      {"a chunked API call without the token",
       "POST /api/program HTTP/1.1\r\nHost: " + host() + "\r\nTransfer-Encoding: chunked\r\n\r\n", chunk, 403},
      {"a chunked API call with the token", "POST /api/program HTTP/1.1\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\n",
       chunk, 411},
      {"an API call declaring 2 GiB", "POST /api/program HTTP/1.1\r\n" + auth + "Content-Length: 2147483648\r\n\r\n",
       std::string(65536, 'c'), 413},
      {"a page request declaring 2 GiB", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 2147483648\r\n\r\n",
       std::string(65536, 'c'), 200},
      {"an HTTP/1.0 body without a length, without the token", "POST /api/program HTTP/1.0\r\n\r\n",
       std::string(65536, 'c'), 403},
      {"an HTTP/1.0 body without a length, with the token", "POST /api/program HTTP/1.0\r\n" + auth + "\r\n",
       std::string(65536, '{'), 400},
      {"header lines without end", "GET / HTTP/1.1\r\n", "X-Flood: " + std::string(1000, 'a') + "\r\n", 431},
      {"one header line without end", "GET / HTTP/1.1\r\nX-Flood: ", std::string(65536, 'a'), 431},
      {"a request line without end", "GET /", std::string(65536, 'a'), 414},
      {"bytes that are no HTTP", "", "\x01\x02\xff\r\n", 0},
  };
  auto stored = storeOneBinding();
  // The first reading is taken after a normal call, so what that call needs is not charged to the
  // cases.
  long before = peakKib();
  for (const auto& c : cases) {
    auto outcome = flood(port_, c.head, c.repeated, endless);
    EXPECT_EQ(outcome.status, c.status) << c.what;
    // The service has to hang up by itself; taking in the full 256 MiB before answering would fail
    // here.
    EXPECT_TRUE(outcome.endedEarly) << c.what;
    // The bound of 64 MiB covers the cases together, since the peak carries over from one to the
    // next.
    EXPECT_LT(peakKib() - before, 64 * 1024) << c.what;
  }
  EXPECT_EQ(readFile(config_), stored);
  auto state = call("state", "{}");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
}

TEST_F(ShellMode, ValidCallsAreAnsweredWhileAThousandHostileConnectionsAreOpen) {
  // The 1000 client connections need a descriptor each in this process, and the remaining 200
  // leave room for its other files.
  if (!raiseOwnOpenFileLimit(1200)) GTEST_SKIP() << "this test needs 1200 open files";
  long before = peakKib();
  HostileClients hostile(port_, 1000,
                         {Hostility::idle, Hostility::trickle, Hostility::headerFlood, Hostility::chunkedFlood,
                          Hostility::unframedFlood});
  // Waits until the connections are up, but no longer than 10 s; the check below accepts 950, so a
  // few may be missing.
  for (auto until = Clock::now() + 10s; hostile.open() < 1000 && Clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  EXPECT_GE(hostile.open(), 950u);
  for (int i = 0; i < 20; ++i) {
    auto reply = callApi(port_, token_, "binding",
                         R"({"app":"office","control":"k5","binding":"key:F)" + std::to_string(i % 12 + 1) + "\"}", 5s);
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->status, 200);
  }
  EXPECT_EQ(json::parse(readFile(config_))["bindings"]["office"]["k5"], "key:F8");
  // 128 MiB over 1000 connections comes to about 131 KiB for each.
  EXPECT_LT(peakKib() - before, 128 * 1024);
}

// Any local user can take as many connections as the service allows and
// ask for a page file on each every few seconds, so none is ever overdue;
// the page's calls, which show the token, must still get through.
TEST_F(ShellMode, ValidCallsAreAnsweredWhileTokenlessPagePollsHoldEveryConnection) {
  constexpr std::size_t attackers = 4096;
  if (!raiseOwnOpenFileLimit(attackers + 256)) GTEST_SKIP() << "this test needs " << attackers + 256 << " open files";
  HostileClients hostile(port_, attackers, {Hostility::pagePoll});
  for (auto until = Clock::now() + 20s; hostile.open() < attackers - 64 && Clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  EXPECT_GE(hostile.open(), attackers - 64);
  std::this_thread::sleep_for(500ms);
  for (int i = 0; i < 10; ++i) {
    auto reply = callApi(port_, token_, "binding",
                         R"({"app":"office","control":"k5","binding":"key:F)" + std::to_string(i + 1) + "\"}", 5s);
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->status, 200);
  }
  EXPECT_EQ(json::parse(readFile(config_))["bindings"]["office"]["k5"], "key:F10");
}

TEST_F(ShellMode, AConnectionIsCutOffWhenItsNextAnswerIsDue) {
  HttpConnection idle(port_);
  HttpConnection trickling(port_);
  ASSERT_TRUE(trickling.send("GET / HTTP/1.1\r\n"));
  auto start = Clock::now();
  // Sends a header line every half second, for up to 15 s or until sending fails. Such steady
  // arrivals must not keep pushing the deadline back.
  std::thread trickle([&] {
    for (int i = 0; i < 30 && trickling.send("X: 1\r\n"); ++i) std::this_thread::sleep_for(500ms);
  });
  EXPECT_TRUE(idle.endsWithin(20s));
  EXPECT_TRUE(trickling.endsWithin(20s));
  // The thread uses trickling by reference, so it must have ended before the connection is
  // destroyed.
  trickle.join();
  EXPECT_LT(Clock::now() - start, 20s);
  // The lower bound guards against a service that cuts off slow but honest clients too soon.
  EXPECT_GT(Clock::now() - start, 5s);
}

// The page makes its calls one after another on one kept-alive connection;
// none may wait for a delayed acknowledgement (about 40 ms each).
TEST_F(ShellMode, CallsOnAKeptAliveConnectionAreAnsweredPromptly) {
  HttpConnection connection(port_);
  constexpr int calls = 20;
  auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    ASSERT_TRUE(connection.send(httpRequest("POST", "/api/state", apiHeaders(port_, token_), "{}")));
    auto reply = connection.receive(5s);
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->status, 200);
  }
  // This allows 400 ms for the 20 calls, while a delay of 40 ms in each would add up to 800 ms.
  EXPECT_LT(Clock::now() - start, calls * 20ms);
}

TEST_F(ShellMode, DeepLongAndWrongDocumentsAreRefusedAndTheServiceLives) {
  // An array of 400000 ones, about 800 KB of text with hardly any depth.
  std::string flat = "[1";
  for (int i = 1; i < 400000; ++i) flat += ",1";
  flat += "]";
  // nested(2) gives "[[]]": well-formed JSON whose depth is its one peculiarity.
  auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // Ten controls with 256 text events apiece make 2560 events, in a document of the right shape
  // that is refused for its amount.
  std::string wide = R"({"program":{"kind":"keyboard","version":2,"name":"P","events":{)";
  for (int control = 1; control <= 10; ++control) {
    wide += (control > 1 ? ",\"k" : "\"k") + std::to_string(control) + "\":[";
    for (int i = 0; i < 256; ++i) wide += (i ? "," : "") + std::string(R"({"text":")") + std::string(100, 'w') + "\"}";
    wide += "]";
  }
  wide += "}}}";
  const std::pair<const char*, std::string> cases[] = {
      {"program", R"({"program":{"kind":"keyboard","version":2,"name":"P","events":{"k1":)" + flat + "}}}"},
      {"program", wide},
      {"program", R"({"program":)" + nested(1500) + "}"},
      {"program", R"({"program":)" + nested(44000) + "}"},
      {"program", R"({"program":)" + nested(50000) + "}"},
      {"program", R"({"program":{"kind":{}}})"},
      {"binding", R"({"app":"office","control":"k5","binding":)" + nested(50000) + "}"},
  };
  auto stored = storeOneBinding();
  // Read after the stored binding, so the growth measured below belongs to the refused documents.
  long before = peakKib();
  for (const auto& [name, body] : cases) {
    auto reply = call(name, body);
    ASSERT_TRUE(reply) << body.substr(0, 60);
    // The start of the body is enough to tell the cases apart in a failure message, as some bodies
    // are hundreds of kilobytes long.
    EXPECT_EQ(reply->status, 400) << body.substr(0, 60);
    EXPECT_TRUE(json::parse(reply->body).contains("error"));
  }
  EXPECT_LT(peakKib() - before, 64 * 1024);
  EXPECT_EQ(readFile(config_), stored);
  // An empty but well-formed program is still accepted, so the refusals have not left the service
  // unable to store.
  auto reply = call("program", R"({"program":{"kind":"keyboard","version":2,"name":"P","events":{}}})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

TEST_F(ShellMode, SigtermEndsWithStatus0AndNoFurtherOutput) {
  HostileClients hostile(port_, 50, {Hostility::idle, Hostility::headerFlood});
  // Gives the clients time to connect, so that the signal arrives while connections are open and
  // busy.
  std::this_thread::sleep_for(200ms);
  kill(service_.pid(), SIGTERM);
  int status = service_.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // SetUp() has already taken the entry line with its line feed, so anything found here would be
  // additional output.
  EXPECT_EQ(ServiceProcess::drain(service_.out()), "");
}

// Every test here runs the service with R63_TEST_NO_HARDWARE=1 (see
// ServiceProcess): the live link is switched on and answers, but never takes
// a keyboard, and the service still ends as it always does.
TEST_F(ShellMode, TheLiveLinkNeverRunsInATestRunAndSigtermStillEndsWithStatus0) {
  for (const auto& [name, body] : std::vector<std::pair<std::string, std::string>>{
           {"keyboard-live-enable", R"({"enabled":true})"}, {"pin-profile", R"({"profile":"coding"})"}}) {
    auto reply = call(name, body);
    ASSERT_TRUE(reply && reply->status == 200) << name;
  }
  auto reply = call("live", "{}");
  ASSERT_TRUE(reply && reply->status == 200);
  auto live = json::parse(reply->body)["live"];
  EXPECT_EQ(live["enabled"], true);
  EXPECT_EQ(live["running"], false);
  EXPECT_EQ(live["profile"], "coding");
  EXPECT_EQ(live["devices"], json::array());
  EXPECT_NE(live["reason"].get<std::string>().find("R63_TEST_NO_HARDWARE"), std::string::npos) << live;
  EXPECT_EQ(json::parse(readFile(config_))["pinned_profile"], "coding");
  kill(service_.pid(), SIGTERM);
  int status = service_.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Two services on one settings file would each save what they hold, and the
// last save would undo the other's changes.
TEST_F(ShellMode, ASecondServiceOnTheSameSettingsRefusesToStart) {
  storeOneBinding();
  ServiceProcess second(corePath, {"--shell", "--parent", std::to_string(getpid())}, config_);
  int status = second.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << status;
  EXPECT_NE(ServiceProcess::drain(second.err()).find("another velto-core uses " + config_.string()),
            std::string::npos);
  EXPECT_EQ(ServiceProcess::drain(second.out()), "");
  auto reply = call("binding", R"({"app":"office","control":"k5","binding":"key:W"})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);

  // The lock goes with the process that held it.
  kill(service_.pid(), SIGKILL);
  service_.wait();
  ServiceProcess third(corePath, {"--shell", "--parent", std::to_string(getpid())}, config_);
  EXPECT_NE(third.firstLine(), "");
}

TEST(VeltoCore, EndsWithStatus0WhenItsParentIsGone) {
  TempDir dir;
  // The child stands in for the desktop app: it sleeps until it is killed. It leaves by _exit, so
  // it would not run the test program's own cleanup.
  pid_t parent = fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    pause();
    _exit(0);
  }
  ServiceProcess service(corePath, {"--shell", "--parent", std::to_string(parent)}, dir.path() / "settings.json");
  // Waiting for the entry line makes sure the service has started with a living parent before that
  // parent is killed.
  EXPECT_NE(service.firstLine(), "");
  kill(parent, SIGKILL);
  // A killed child keeps its pid as a zombie until it is reaped, so without this call the parent
  // would still seem to exist.
  waitpid(parent, nullptr, 0);
  int status = service.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A settings file the service cannot use never keeps it from starting: it
// is kept aside, the service starts on the defaults, says why on standard
// error and in the page, and saves again.
TEST(VeltoCore, StartsOnTheDefaultsBesideASettingsFileItRefuses) {
  // Builds 40 programs, P0 to P39, each acceptable by itself, to exceed the limit of 32 named in
  // the expected message.
  std::string wide = "{\"programs\":{";
  for (int i = 0; i < 40; ++i)
    wide += (i ? "," : "") + std::string("\"P") + std::to_string(i) +
            R"(":{"kind":"keyboard","version":2,"name":"P)" + std::to_string(i) + R"(","events":{}})";
  wide += "}}";
  // Each case pairs a file's text with a piece of the message it must cause. The third is valid
  // JSON, 5 MiB of spaces before "{}", so its size alone is at fault.
  const std::pair<std::string, const char*> cases[] = {
      {R"({"bindings":887})", "bindings 应为对象"},
      {R"({"programs":)" + std::string(44000, '[') + std::string(44000, ']') + "}", "嵌套"},
      {std::string(5 << 20, ' ') + "{}", "超过"},
      {wide, "programs 超过 32 项"},
      {R"({"bindings":{"office":{"k5":"key:Ctrl+Ctrl+K"}}})", "bindings.office.k5"},
  };
  for (const auto& [text, says] : cases) {
    TempDir dir;
    auto config = dir.path() / "settings.json";
    std::ofstream(config, std::ios::binary) << text;
    ServiceProcess service(corePath, {"--shell", "--parent", std::to_string(getpid())}, config);
    int port = 0;
    std::string token;
    ASSERT_TRUE(service.readEntry(port, token)) << says;
    // drain() would wait for the end of the pipe, which does not come while the service runs;
    // available() returns with what is there.
    EXPECT_NE(available(service.err(), 5s).find(says), std::string::npos) << says;
    EXPECT_EQ(readFile(dir.path() / "settings.json.invalid"), text) << says;

    auto settings = callApi(port, token, "settings", "{}");
    ASSERT_TRUE(settings);
    auto answer = json::parse(settings->body);
    EXPECT_NE(answer.value("notice", "").find(says), std::string::npos) << answer;
    EXPECT_NE(answer.value("notice", "").find("settings.json.invalid"), std::string::npos) << answer;
    // The defaults hold no bindings, so nothing from the refused file has been taken over, not
    // even from the case with a single bad binding.
    EXPECT_EQ(answer["config"]["bindings"], json::object());

    auto binding = callApi(port, token, "binding", R"({"app":"office","control":"k5","binding":"key:Q"})");
    ASSERT_TRUE(binding);
    EXPECT_EQ(binding->status, 200);
    // The new settings go to the original name, next to the copy kept aside.
    EXPECT_EQ(json::parse(readFile(config))["bindings"]["office"]["k5"], "key:Q");
  }
}

}  // namespace
