// The local API's JSON routes as the web interface calls them: routing,
// sessions, bodies, configuration changes, updates and the access rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <stdexcept>

#include "daemon/version.h"
#include "tests/fakes/files/file_server.h"
#include "tests/support/log_capture.h"
#include "tests/webapi/webapi_fixture.h"

namespace webapi_test {
namespace {

using fakes::ServiceEndpoint;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Optional;
using ::testing::StartsWith;

// Adds nothing to the shared fixture; it gives the plain route tests a suite name apart from the
// configuration and update suites.
class RoutesTest : public WebApiTest {};

// An unsupported method on a known path gets 404 and a plain text body, not 405. The preflight
// test below shows that these paths do exist under other methods, apart from the combinations
// path, which appears there only in longer forms.
TEST_F(RoutesTest, PathsServedUnderOtherMethodsOnlyFallToTheFileServer) {
  const std::pair<const char*, const char*> requests[] = {
      {"DELETE", "/update"},
      {"POST", "/devices"},
      {"GET", "/devices/1/algorithm-combinations"},
      {"PUT", "/version"},
      {"GET", "/devices/1/configuration"},
  };
  for (const auto& [method, path] : requests) {
    // Status and body are both compared, so a 404 with another text, such as a route's own error,
    // fails too.
    net::HttpResponse response = Call(method, path);
    EXPECT_EQ(response.status, 404) << method << " " << path;
    EXPECT_EQ(response.body, "404 page not found\n") << method << " " << path;
  }
}

// HEAD is not in the methods that the preflight for this path names, yet it must give GET's status
// with the body dropped.
TEST_F(RoutesTest, GetAnswersHeadWithoutABody) {
  net::HttpResponse get = Call("GET", "/version");
  EXPECT_EQ(get.status, 200);
  // The version is written out here and in later tests, and the update tests choose offers around
  // it. Raising the daemon's version means changing these literals together. JSON answers end in a
  // newline, which the comparison includes.
  EXPECT_EQ(get.body, "{\"version\":\"5.0.39\"}\n");
  EXPECT_EQ(get.Header("Content-Type"), "application/json");

  net::HttpResponse head = Call("HEAD", "/version");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

TEST_F(RoutesTest, TheWebInterfaceIsServedAtTheRoot) {
  net::HttpResponse page = Call("GET", "/");
  EXPECT_EQ(page.status, 200);
  // The header comes back as an optional, so a missing Content-Type fails the matcher instead of
  // being read as an empty string. StartsWith leaves room for a charset after the type.
  EXPECT_THAT(page.Header("Content-Type"), Optional(StartsWith("text/html")));
  EXPECT_THAT(page.body, HasSubstr("<html"));
}

// Checks the exact lists a browser is given before it sends a cross-origin request. A method added
// to a route must be added to its row here as well. Login is the one path that also admits the
// Accept header.
TEST_F(RoutesTest, PreflightsNameTheMethodsOfEachPath) {
  struct Case {
    const char* path;
    const char* methods;
    const char* headers;
  } cases[] = {
      {"/login", "POST", "Content-Type, Accept"},
      {"/logout", "POST", "Content-Type"},
      {"/balance", "GET", "Content-Type"},
      {"/pause", "GET, PUT", "Content-Type"},
      {"/devices", "GET, PATCH", "Content-Type"},
      {"/devices/7/configuration", "PATCH", "Content-Type"},
      {"/devices/7/algorithm-combinations/2/configuration", "PATCH", "Content-Type"},
      {"/devices/7/algorithm-combinations/2/miners/1/configuration", "PATCH", "Content-Type"},
      {"/benchmark/reset", "POST", "Content-Type"},
      {"/currency-rates", "GET", "Content-Type"},
      {"/configuration", "GET", "Content-Type"},
      {"/version", "GET", "Content-Type"},
      {"/update", "GET, POST, DELETE", "Content-Type"},
      {"/update/progress", "GET", "Content-Type"},
  };
  for (const Case& c : cases) {
    // No headers are passed, so the request carries Call's default ones. The allowed origin
    // expected in the answer is the interface's own.
    net::HttpResponse response = Call("OPTIONS", c.path);
    EXPECT_EQ(response.status, 200) << c.path;
    EXPECT_EQ(response.body, "") << c.path;
    EXPECT_EQ(response.Header("Access-Control-Allow-Origin"), kUiOrigin) << c.path;
    EXPECT_EQ(response.Header("Access-Control-Allow-Methods"), c.methods) << c.path;
    EXPECT_EQ(response.Header("Access-Control-Allow-Headers"), c.headers) << c.path;
  }
}

// ---- Pause ----

TEST_F(RoutesTest, PauseBodies) {
  // A row gives the body, the flag before the request, the expected status and the flag
  // afterwards. The accepted rows show that key case is ignored, that the later of two spellings
  // wins (false, then true, gives true), and that text after the first complete JSON value is not
  // read.
  struct Case {
    std::optional<std::string> body;
    // In the rows that expect 200 this is the opposite of the flag asked for, so a request that
    // was answered but not applied would be caught. In the refused rows it equals the flag
    // afterwards.
    bool before;
    int status;
    bool after;
  } cases[] = {
      {R"({"pause": true})", false, 200, true},
      {R"({"pause": false})", true, 200, false},
      {R"({"PAUSE": true})", false, 200, true},
      {R"({"Pause": false, "pause": true})", false, 200, true},
      {R"({"pause": true, "other": [1, {"x": 2}]})", false, 200, true},
      {R"({"pause": true} and then anything)", false, 200, true},
      // A body that does not say whether to pause changes nothing: paused
      // mining stays paused.
      {"{}", true, 400, true},
      {R"({"paused": true})", true, 400, true},
      {"null", true, 400, true},
      {R"({"pause": null})", true, 400, true},
      {"", true, 400, true},
      {"   ", false, 400, false},
      {R"({"pause": "yes"})", false, 400, false},
      {R"({"pause": 1})", false, 400, false},
      {"[true]", false, 400, false},
      {R"({"pause": tru})", false, 400, false},
  };
  for (const Case& c : cases) {
    // The flag is set directly in the daemon's state, not through the route, so a row does not
    // depend on what the row before it left behind.
    app_->pause = c.before;
    net::HttpResponse response = Call("PUT", "/pause", c.body);
    EXPECT_EQ(response.status, c.status) << c.body.value_or("(none)");
    EXPECT_EQ(app_->pause.load(), c.after) << c.body.value_or("(none)");
    // Success has an empty body. A refusal is plain text ending in a newline, and its wording is
    // left open here because it differs with the kind of bad body.
    if (c.status == 200) {
      EXPECT_EQ(response.body, "");
    } else {
      EXPECT_EQ(response.Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_TRUE(response.body.ends_with("\n")) << response.body;
    }
  }
}

// Goes through both routes in turn, so it also shows that PUT and GET work on the same flag and
// that mining starts out not paused.
TEST_F(RoutesTest, GetPauseShowsTheFlag) {
  EXPECT_EQ(Answer("GET", "/pause"), "200 {\"pause\":false}\n");
  ASSERT_EQ(Call("PUT", "/pause", R"({"pause": true})").status, 200);
  EXPECT_EQ(Answer("GET", "/pause"), "200 {\"pause\":true}\n");
}

// ---- Access ----

TEST_F(RoutesTest, ForeignPagesAndNamesChangeNothing) {
  // Host and Origin are judged separately: in the second row a good Origin does not make up for a
  // foreign Host. The last row shows that a localhost origin is refused as well when its port is a
  // different one.
  const HeaderList foreign[] = {
      {{"Host", "evil.example"}},
      {{"Host", "evil.example:8080"}, {"Origin", kUiOrigin}},
      {{"Origin", "http://evil.example"}},
      {{"Origin", "http://localhost:8081"}},
  };
  for (const HeaderList& headers : foreign) {
    // The body is one that PauseBodies shows to be accepted, so the 403 can only come from the
    // headers. The flag starts false, and a request that slipped through would turn it true.
    net::HttpResponse response = Call("PUT", "/pause", R"({"pause": true})", headers);
    EXPECT_EQ(response.status, 403) << headers[0].second;
    // Without this header a browser keeps the answer from the page that asked, so a foreign page
    // does not get to read even the refusal.
    EXPECT_FALSE(response.Header("Access-Control-Allow-Origin")) << headers[0].second;
    EXPECT_FALSE(app_->pause.load()) << headers[0].second;
  }
  // A second state-changing route, this time without a body, shows that the check is not tied to
  // the pause route.
  EXPECT_EQ(Call("POST", "/logout", std::nullopt, {{"Origin", "http://evil.example"}}).status, 403);
}

// The 401 must carry the origin header too. Otherwise the browser would hide the status from the
// interface, which could not tell a missing session from a broken connection.
TEST_F(RoutesTest, AnswersAdmitTheInterfacesOriginOnlyAlsoOnErrors) {
  net::HttpResponse refused = Call("GET", "/balance");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.Header("Access-Control-Allow-Origin"), kUiOrigin);
  EXPECT_EQ(refused.Header("X-Content-Type-Options"), "nosniff");

  // Without an Origin (not a browser page) no page is admitted at all.
  net::HttpResponse plain = Call("GET", "/pause", std::nullopt, {});
  // A client that sends no Origin is still served; the answer merely leaves out the header that
  // would admit a page.
  EXPECT_EQ(plain.status, 200);
  EXPECT_FALSE(plain.Header("Access-Control-Allow-Origin"));
}

// ---- Login, logout, balance ----

TEST_F(RoutesTest, LoginCreatesTheSessionAndAnEmptySecretIsNotSent) {
  net::HttpResponse response = Call(
      "POST", "/login", R"({"username": "miner@example.com", "password": "pw", "secret": null})");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "");
  EXPECT_EQ(response.Header("Content-Type"), "application/json");
  EXPECT_EQ(response.Header("Access-Control-Allow-Methods"), "POST");

  // The fake service records what it received, so the login is checked from both sides: the page's
  // answer above and the forwarded request here.
  auto logins = service_.Requests(ServiceEndpoint::kLogin);
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_THAT(logins[0].body, HasSubstr("\"password\":\"pw\""));
  // A null secret must leave the key out altogether. The next test shows that a given secret is
  // passed on.
  EXPECT_THAT(logins[0].body, Not(HasSubstr("secret")));
  // Rows joins the columns of a row with a bar and writes SQL NULL as the word NULL. An ended_at
  // of NULL marks a session that is still open.
  EXPECT_THAT(Rows("SELECT u.username, s.ended_at FROM session s JOIN user u ON u.id = s.user_id"),
              ElementsAre("miner@example.com|NULL"));
  // The session is the active one from now on.
  EXPECT_EQ(Call("GET", "/balance").status, 500);
}

TEST_F(RoutesTest, ARefusedLoginCarriesTheServicesReply) {
  // The service's body is passed through whole, because it holds the flag telling the page that a
  // security code is wanted.
  const std::string reply =
      R"({"non_field_errors":["Enter your security code"],"secret_required":true})";
  service_.Override(ServiceEndpoint::kLogin, fakes::CannedReply::Json(reply, 400));
  net::HttpResponse response = Call(
      "POST", "/login", R"({"USERNAME": "miner@example.com", "Password": "pw", "secret": "123"})");
  // A service that answers with a refusal gives 500. One that cannot be reached gives 502, and a
  // build with no service configured gives 503, as the tests below show.
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, "API request failed with status code: 400, body: " + reply + "\n");
  EXPECT_EQ(response.Header("Access-Control-Allow-Methods"), "POST");
  EXPECT_EQ(response.Header("Access-Control-Allow-Origin"), kUiOrigin);
  // The oddly cased keys in the request above must still be read, and the secret reaches the
  // service as the string that was typed.
  EXPECT_THAT(service_.Requests(ServiceEndpoint::kLogin)[0].body, HasSubstr("\"secret\":\"123\""));
  EXPECT_THAT(Rows("SELECT count(*) FROM session"), ElementsAre("0"));
  EXPECT_THAT(LogLines(), Contains("failed to log in: API request failed with status code: 400, "
                                   "body: " +
                                   reply));
}

// A port on this machine where nothing listens: one the system handed
// out for a moment.
int ClosedPort() {
  // Port 0 lets the system choose a free port. The acceptor is destroyed on return and closes the
  // port, so a connection made afterwards finds nobody listening.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::address_v4::loopback(), 0});
  return taken.local_endpoint().port();
}

TEST_F(RoutesTest, ALoginThatReachesNoServiceSaysSoAndIsLogged) {
  // A case pairs a way of breaking the connection with a piece of text that the answer must
  // contain.
  struct Case {
    const char* name;
    // Run just before the request. The fake is put back in service after each case, so a case
    // changes only what it needs.
    std::function<void()> breaks;
    const char* cause;
  } cases[] = {
      {"nothing listens",
       [] { testing_support::UseService("http://127.0.0.1:" + std::to_string(ClosedPort())); },
       "onnect"},
      {"no answer in time",
       [this] {
         // The service accepts the request but does not reply, so the client's own time-out has to
         // end it. The 300 ms limit keeps the case short.
         service_.Hang(ServiceEndpoint::kLogin);
         testing_support::UseService(service_.Origin(), std::chrono::milliseconds(300));
       },
       "timed out"},
      {"a certificate nobody vouches for",
       [this] {
         // The address stays that of the fake. Only the extra CA file changes, so the failure has
         // to come from checking the certificate.
         testing_support::UseService(service_.Origin());
         net::SetExtraCaFile("");
       },
       "certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the captured log, so that the failure line looked for below cannot be one left by an
    // earlier case.
    ClearLogLines();
    c.breaks();
    net::HttpResponse response =
        Call("POST", "/login", R"({"username": "miner@example.com", "password": "hunter2"})");
    // The service is restored before the checks, so a failing expectation does not leave the next
    // case with a broken one.
    testing_support::UseService(service_.Origin());
    service_.Recover(ServiceEndpoint::kLogin);
    EXPECT_EQ(response.status, 502);
    // The message names the path that was asked and then the cause, so both parts are checked
    // without fixing the library's full wording.
    EXPECT_THAT(response.body, HasSubstr("/api/v1/auth-token: "));
    EXPECT_THAT(response.body, HasSubstr(c.cause));
    EXPECT_EQ(response.Header("Access-Control-Allow-Methods"), "POST");
    EXPECT_EQ(response.Header("Access-Control-Allow-Origin"), kUiOrigin);
    std::vector<std::string> lines = LogLines();
    // The page and the log get the same message. The body ends in a newline that the log line
    // lacks, so its last character is cut off before comparing.
    EXPECT_THAT(lines,
                Contains("failed to log in: " + response.body.substr(0, response.body.size() - 1)));
    // The password was part of the request that failed, so all captured lines are searched to make
    // sure the error did not bring it along.
    for (const std::string& line : lines) EXPECT_THAT(line, Not(HasSubstr("hunter2")));
  }
  EXPECT_THAT(Rows("SELECT count(*) FROM session"), ElementsAre("0"));
}

// Twelve requests that wait on a service that does not answer (login
// clicks, the update check that every page load sends) hold at most half
// of the local server's workers: the routes that answer from the daemon
// alone (devices, pause, version, the page's files) answer meanwhile, and
// the requests beyond the bound hear at once that the service is not
// answering. The latencies are printed, not held to a figure.
TEST_F(RoutesTest, AHangingServiceLeavesTheLocalRoutesAnswering) {
  // The time-out must be longer than the 3 second limit set for the local routes below. A local
  // request stuck behind a hanging one would then overshoot the limit and be noticed.
  testing_support::UseService(service_.Origin(), std::chrono::seconds(6));
  // The test later counts the requests that reached the service, so the count has to start from
  // zero.
  service_.ClearRequests();
  service_.Hang(ServiceEndpoint::kLogin);
  service_.Hang(ServiceEndpoint::kLastVersion);
  std::vector<std::future<net::HttpResponse>> waiting;
  for (int i = 0; i < 12; ++i) {
    // The async policy is needed: a deferred task would not start until its result was asked for,
    // and nothing would be waiting while the local routes are timed.
    waiting.push_back(std::async(std::launch::async, [this, i] {
      // Even numbers log in and odd ones ask for the update, six of each, so the bound is shown to
      // hold across both kinds of request together.
      return i % 2 == 0 ? Call("POST", "/login", R"({"username": "u", "password": "p"})")
                        : Call("GET", "/update");
    }));
  }
  // Until the service has been asked as often as the bound lets it.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       service_.Requests().size() < 4 && std::chrono::steady_clock::now() < deadline;) {
    // Polls until four requests have arrived, or gives up after 5 seconds. Timing the local routes
    // sooner might measure a server that is not yet loaded.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One route from each kind that needs no service: device list, pause flag, version and a page
  // file. The device list may answer with an error status, since only the time matters here.
  const std::vector<std::pair<std::string, std::string>> local = {
      {"GET", "/devices"}, {"PUT", "/pause"}, {"GET", "/version"}, {"GET", "/"}};
  for (const auto& [method, path] : local) {
    // A steady clock is used because a change of the system time during the test must not alter
    // the measured span.
    const auto asked = std::chrono::steady_clock::now();
    net::HttpResponse response =
        Call(method, path, method == "PUT" ? std::optional<std::string>(R"({"pause":false})")
                                           : std::nullopt);
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - asked);
    std::cout << method << " " << path << " answered " << response.status << " in "
              << took.count() / 1000.0 << " ms while the service hangs\n";
    EXPECT_NE(response.status, 0) << path;
    // Generous: a request that waits for a worker waits the service's
    // time-out.
    EXPECT_LT(took, std::chrono::seconds(3)) << method << " " << path;
  }
  int busy = 0;
  for (auto& answer : waiting) {
    // Waits for the request to finish, so the four that hang are held here until their time-out
    // ends. All twelve are collected before the service is restored.
    net::HttpResponse response = answer.get();
    // Requests turned away at the bound are told apart by their text. The four that reached the
    // service fail with another message and are passed over.
    if (!response.body.starts_with("the service has not answered earlier requests yet")) continue;
    ++busy;
    EXPECT_EQ(response.status, 502);
  }
  // Of the twelve requests four are let through to the service, which leaves 12 - 4 = 8 to be
  // turned away.
  EXPECT_EQ(busy, 8);
  // The count is still four after all requests have ended, so those turned away were not sent
  // later, when places came free.
  EXPECT_EQ(service_.Requests().size(), 4u);
  service_.Recover(ServiceEndpoint::kLogin);
  service_.Recover(ServiceEndpoint::kLastVersion);
}

// A build whose service address is still the reserved placeholder has no
// service to log in to: the page is told so (503), not that the connection
// failed, and nothing is sent anywhere.
TEST_F(RoutesTest, ALoginWithoutAConfiguredServiceSaysSo) {
  // Names under the invalid top-level domain are reserved and do not resolve. A login that tried
  // to connect would therefore end in the 502 of an unreachable service, not in the 503 expected
  // below.
  testing_support::UseService("https://api.tolvane.invalid");
  net::HttpResponse response =
      Call("POST", "/login", R"({"username": "miner@example.com", "password": "hunter2"})");
  testing_support::UseService(service_.Origin());
  EXPECT_EQ(response.status, 503);
  EXPECT_EQ(response.body,
            "no mining service is configured in this build: its address "
            "https://api.tolvane.invalid is a placeholder\n");
  EXPECT_EQ(response.Header("Access-Control-Allow-Methods"), "POST");
  // As with the other login failures, the log line repeats the page's message without its final
  // newline.
  EXPECT_THAT(LogLines(), Contains("failed to log in: " +
                                   response.body.substr(0, response.body.size() - 1)));
  // The fake was not the configured address during the call, so this check adds that the login did
  // not fall back to it.
  EXPECT_TRUE(service_.Requests(ServiceEndpoint::kLogin).empty());
  EXPECT_THAT(Rows("SELECT count(*) FROM session"), ElementsAre("0"));
}

// A 200 reply from the service is not enough: without a usable token the login fails, and the
// session already open must survive untouched.
TEST_F(RoutesTest, ALoginReplyWithoutATokenKeepsTheWorkingSession) {
  LogIn();
  // This 500 shows that a session is active, since the route would answer 401 without one. The
  // same check after the failed logins shows that it still is.
  ASSERT_EQ(Answer("GET", "/balance"), "500 Balance not loaded yet\n");
  // The token is null, absent or empty in turn, and all three must give the same error.
  for (const char* reply : {R"({"token":null})", "{}", R"({"token":""})"}) {
    service_.Override(ServiceEndpoint::kLogin, fakes::CannedReply::Json(reply));
    EXPECT_EQ(Answer("POST", "/login", R"({"username": "miner@example.com", "password": "pw"})"),
              "500 invalid reply: \"token\": missing or empty\n")
        << reply;
  }
  // Still the one row from LogIn: the failed attempts added no session of their own.
  EXPECT_THAT(Rows("SELECT count(*) FROM session"), ElementsAre("1"));
  EXPECT_EQ(Answer("GET", "/balance"), "500 Balance not loaded yet\n");
  // A fatal check, because the next line dereferences the pointer and would crash the test program
  // if it were null.
  ASSERT_TRUE(app_->session.load());
  EXPECT_EQ(app_->session.load()->AuthToken, service_.State().token);
}

TEST_F(RoutesTest, AFailingKeyFileLeavesNoSessionAndTheNextLoginStartsANewKey) {
  // The key file was replaced by a damaged one since the session was made:
  // its token no longer unseals.
  AddComputer();
  // Stores an open session whose token was sealed under a key that is no longer there, so the row
  // exists but its token cannot be read.
  db_.PlantSession(777, 1, testing_support::SealedUnderLostKey(service_.State().token));
  { std::ofstream(db_.KeyPath(), std::ios::binary | std::ios::trunc) << "cut"; }
  ClearLogLines();

  // The page's polls see no session, so it shows the login view.
  EXPECT_EQ(Answer("GET", "/balance"), "401 Unauthorized\n");
  EXPECT_EQ(Answer("GET", "/devices"), "401 Unauthorized\n");
  EXPECT_EQ(Answer("GET", "/balance"), "401 Unauthorized\n");
  // Three polls leave a single line: the unreadable session is reported once and not on each poll,
  // which would fill the log while the login page is open.
  EXPECT_THAT(LogLines(), ElementsAre("stored session 777 cannot be read; log in again"));

  ClearLogLines();
  EXPECT_EQ(Answer("POST", "/login", R"({"username": "miner@example.com", "password": "pw"})"),
            "200 ");
  // The log is compared whole, so nothing else may be written. The damaged file is moved aside
  // under a numbered name rather than deleted, and the new key takes its place.
  EXPECT_THAT(LogLines(), ElementsAre(testing::MatchesRegex(
                              "data protection: key file .*tolvaned.key was damaged \\(3 bytes, "
                              "not 32\\); moved it to .*tolvaned.key.damaged-[0-9]+ and made a new "
                              "key")));
  // The new key has the full 32 bytes that the log message names as the expected size.
  EXPECT_EQ(std::filesystem::file_size(db_.KeyPath()), 32u);
  EXPECT_EQ(Answer("GET", "/balance"), "500 Balance not loaded yet\n");
  ASSERT_TRUE(app_->session.load());
  // The active session is now the new one: its token matches the one the fake service hands out,
  // although the unreadable row was there first.
  EXPECT_EQ(app_->session.load()->AuthToken, service_.State().token);
}

TEST_F(RoutesTest, AnUnreadableLoginReachesNoService) {
  // An empty body, a number for the user name and a list for the password: each is refused while
  // the body is read, before a request is made.
  for (const char* body : {"", R"({"username": 5})", R"({"username": "a", "password": ["pw"]})"}) {
    net::HttpResponse response = Call("POST", "/login", body);
    EXPECT_EQ(response.status, 400) << body;
    EXPECT_EQ(response.Header("Access-Control-Allow-Methods"), "POST") << body;
  }
  // Asked without an endpoint, the fake lists what it received on all of them, so no other call
  // may have gone out either.
  EXPECT_THAT(service_.Requests(), IsEmpty());
}

// Logging out without a session is not an error, so a page that asks twice gets 200 both times.
TEST_F(RoutesTest, LogoutWithoutSessionThenSessionRoutesAreUnauthorized) {
  net::HttpResponse logout = Call("POST", "/logout");
  EXPECT_EQ(logout.status, 200);
  EXPECT_EQ(logout.body, "");
  EXPECT_EQ(Answer("GET", "/balance"), "401 Unauthorized\n");
  EXPECT_EQ(Answer("GET", "/devices"), "401 Unauthorized\n");
}

TEST_F(RoutesTest, LogoutEndsEveryOpenSessionAndForgetsItsToken) {
  // Two logins leave two open rows, because a new login does not end the session before it. Logout
  // has to close both.
  LogIn();
  LogIn();
  // Moves the fixture's clock on, so the end time written by the logout differs from the time of
  // the logins.
  now_ += 5000;
  // The page sends the JSON type and no body.
  ASSERT_EQ(Call("POST", "/logout", std::nullopt,
                 {{"Origin", kUiOrigin}, {"Content-Type", "application/json"}})
                .status,
            200);
  // Both rows get the same end time and lose their stored token. The rows themselves stay.
  EXPECT_THAT(Rows("SELECT ended_at, auth_token FROM session"),
              ElementsAre(std::to_string(now_) + "|NULL", std::to_string(now_) + "|NULL"));
  EXPECT_EQ(Answer("GET", "/balance"), "401 Unauthorized\n");
  // The database alone is not enough: the session held in memory must go too, or later requests
  // would still count as logged in.
  EXPECT_EQ(app_->session.load(), nullptr);
}

// First without a balance row, then with one, for the same session: the missing row is a 500 with
// its own text, not a balance of zero.
TEST_F(RoutesTest, BalanceOfTheSessionUser) {
  LogIn();
  EXPECT_EQ(Answer("GET", "/balance"), "500 Balance not loaded yet\n");
  db_.Exec(
      "INSERT INTO balance (total, withdrawable, updated_at, user_id) VALUES (12.5, 0.1, 0, 1)");
  net::HttpResponse response = Call("GET", "/balance");
  EXPECT_EQ(response.status, 200);
  // Only the two amounts are shown; the update time stored with them is left out. Numbers are
  // written in their short form, so 0.1 gets no further digits.
  EXPECT_EQ(response.body, "{\"total\":12.5,\"withdrawable\":0.1}\n");
  EXPECT_EQ(response.Header("Content-Type"), "application/json");
}

// ---- Rates, display settings ----

TEST_F(RoutesTest, CurrencyRatesByCodeInAscendingOrder) {
  // With no rates stored the answer is an empty object, not null and not an error.
  EXPECT_EQ(Answer("GET", "/currency-rates"), "200 {}\n");
  // Currencies 1 btc, 2 usd, 3 eur; the newest rate of each counts.
  db_.Exec(
      "INSERT INTO currency_rate (rate, updated_at, currency_id) VALUES"
      " (1, 10, 2), (0.9, 10, 3), (0.92, 20, 3), (0.000015, 10, 1), (1e-7, 30, 1)");
  // The euro has 0.9 at time 10 and 0.92 at time 20, so 0.92 counts; for btc the rate at time 30
  // replaces the one at 10. The whole text is compared, which fixes the key order and the number
  // forms: 1e-7 in the short exponent form and 1 without a decimal point.
  EXPECT_EQ(Answer("GET", "/currency-rates"), "200 {\"btc\":1e-7,\"eur\":0.92,\"usd\":1}\n");
}

TEST_F(RoutesTest, ConfigurationGivesTheCultureAndTheCountrysCurrency) {
  // The culture is returned as it is, while its country part, DE, leads to the currency: Germany
  // gives the euro.
  system_->culture = "de-DE";
  EXPECT_EQ(Answer("GET", "/configuration"), "200 {\"language\":\"de-DE\",\"currency\":\"eur\"}\n");
  // The route also leaves the country in the daemon's state, in lower case. A change that only
  // built the answer would lose this.
  EXPECT_THAT(app_->country.load(), testing::Pointee(std::string("de")));

  // Makes the fake system return an error. The route puts its own words before it and answers 500;
  // a query that throws instead is covered by CrashTest.
  system_->failure = "powershell not found";
  EXPECT_EQ(Answer("GET", "/configuration"), "500 failed to get culture: powershell not found\n");
}

// ---- Configuration changes ----

class ConfigurationTest : public WebApiTest {
 protected:
  // The order matters: the base sets up the database, and the computer must exist before the
  // device that refers to it. Device 7 and miner 1 are the ids used in the paths of these tests.
  void SetUp() override {
    WebApiTest::SetUp();
    AddComputer();
    db_.Exec(
        "INSERT INTO device (id, name, computer_id, type_id, vendor_id)"
        " VALUES (7, 'NVIDIA GeForce RTX 3060', 1, 2, 2);\n"
        "INSERT INTO miner (id, name, updated_at) VALUES (1, 'rigel', 0);");
  }

  // Sorted by id and without a filter, so a change that inserted a second row instead of updating
  // the first would show up as an extra element.
  std::vector<std::string> DeviceRows() {
    return Rows("SELECT device_id, disabled FROM device_configuration ORDER BY id");
  }
  // The column order here fixes how the expected strings read: device, combination, disabled, the
  // two locked clocks, the two offsets, power limit, fan speed. A column added or moved means
  // rewriting all of them.
  std::vector<std::string> CombinationRows() {
    return Rows(
        "SELECT device_id, algorithm_combination_id, disabled, core_clock_locked,"
        " memory_clock_locked, core_clock_vf_offset, memory_clock_vf_offset, power_limit,"
        " fan_speed FROM device_algorithm_combination_configuration ORDER BY id");
  }
  // Reads the third level, where a flag belongs to one miner under one combination on one device.
  std::vector<std::string> MinerRows() {
    return Rows(
        "SELECT device_id, algorithm_combination_id, miner_id, disabled"
        " FROM device_algorithm_combination_miner_configuration ORDER BY id");
  }
};

// At this level a missing flag means false, so an empty object enables the device again. The miner
// level below treats the same body differently.
TEST_F(ConfigurationTest, DeviceLevelAlwaysSetsTheFlag) {
  net::HttpResponse disabled = Call("PATCH", "/devices/7/configuration", R"({"disabled": true})");
  EXPECT_EQ(disabled.status, 200);
  EXPECT_EQ(disabled.body, "{\"disabled\":true}\n");
  // No type of its own: the server's guess.
  EXPECT_EQ(disabled.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_THAT(DeviceRows(), ElementsAre("7|1"));

  EXPECT_EQ(Answer("PATCH", "/devices/7/configuration", "{}"), "200 {\"disabled\":false}\n");
  // Still one row, now with 0: the second change updated the row that the first had created.
  EXPECT_THAT(DeviceRows(), ElementsAre("7|0"));
}

TEST_F(ConfigurationTest, DeviceLevelRefusals) {
  EXPECT_EQ(Answer("PATCH", "/devices/abc/configuration", R"({"disabled": true})"),
            "400 strconv.ParseInt: parsing \"abc\": invalid syntax\n");
  // Twenty nines do not fit in a 64-bit integer, so the id is refused as unreadable and no device
  // is looked up.
  EXPECT_EQ(Call("PATCH", "/devices/99999999999999999999/configuration", "{}").status, 400);
  EXPECT_EQ(Call("PATCH", "/devices/7/configuration", R"({"disabled": "yes"})").status, 400);
  EXPECT_EQ(Call("PATCH", "/devices/7/configuration", "").status, 400);
  // The reference check refuses a row for a device that does not exist.
  EXPECT_EQ(Answer("PATCH", "/devices/99/configuration", R"({"disabled": true})"),
            "500 store: constraint failed: FOREIGN KEY constraint failed\n");
  // None of the refusals above, including the one that came from the database, may leave a row
  // behind.
  EXPECT_THAT(DeviceRows(), IsEmpty());
}

TEST_F(ConfigurationTest, CombinationLevelChangesOnlyTheKeysItNames) {
  const std::string path = "/devices/7/algorithm-combinations/2/configuration";
  // The first change creates the row. The null flag is stored as NULL, which differs from the
  // device level, where the flag becomes true or false.
  net::HttpResponse created =
      Call("PATCH", path,
           R"({"disabled": null, "fan_speed": 60, "power_limit": 80, "core_clock_locked": 1500,)"
           R"( "memory_clock_locked": 5000, "core_clock_vf_offset": -100,)"
           R"( "memory_clock_vf_offset": 200})");
  EXPECT_EQ(created.status, 200);
  EXPECT_EQ(created.body, "");
  EXPECT_THAT(CombinationRows(), ElementsAre("7|2|NULL|1500|5000|-100|200|80|60"));

  // The steps work on one row in order, so each expected row includes what the earlier steps did.
  // A null clears a value and a missing key keeps it: the power limit goes from 80 to NULL and an
  // empty object then changes nothing. The integer 9223372036854775808 is one more than a 64-bit
  // integer holds.
  struct Step {
    const char* body;
    int status;
    const char* row;
  } steps[] = {
      {R"({"power_limit": null})", 200, "7|2|NULL|1500|5000|-100|200|NULL|60"},
      {"{}", 200, "7|2|NULL|1500|5000|-100|200|NULL|60"},
      {R"({"DISABLED": true, "Fan_Speed": 70})", 200, "7|2|1|1500|5000|-100|200|NULL|70"},
      {R"({"fan_speed": 1.5})", 400, "7|2|1|1500|5000|-100|200|NULL|70"},
      {R"({"fan_speed": 9223372036854775808})", 400, "7|2|1|1500|5000|-100|200|NULL|70"},
      {R"({"disabled": "yes"})", 400, "7|2|1|1500|5000|-100|200|NULL|70"},
      {R"({"power_limit": 80, "disabled": 0})", 400, "7|2|1|1500|5000|-100|200|NULL|70"},
      {R"({"core_clock_vf_offset": -10000, "memory_clock_vf_offset": 10000})", 200,
       "7|2|1|1500|5000|-10000|10000|NULL|70"},
      {"", 400, "7|2|1|1500|5000|-10000|10000|NULL|70"},
  };
  // After a refusal the row must equal that of the step before. In the step with a power limit of
  // 80 and a bad flag, the valid limit is not stored either.
  for (const Step& step : steps) {
    EXPECT_EQ(Call("PATCH", path, step.body).status, step.status) << step.body;
    EXPECT_THAT(CombinationRows(), ElementsAre(step.row)) << step.body;
  }
}

TEST_F(ConfigurationTest, TuningValuesOutsideTheirRangeAreRefusedAndStoreNothing) {
  const std::string path = "/devices/7/algorithm-combinations/2/configuration";
  // Starts from stored values, so that a refused change which cleared or overwrote something would
  // be seen, not only one that added a row.
  ASSERT_EQ(Answer("PATCH", path, R"({"power_limit": 200, "fan_speed": 60})"), "200 ");
  const std::string stored = "7|2|NULL|NULL|NULL|NULL|NULL|200|60";
  // The bodies lie just outside a limit, such as 1001 W or 101 %, or at the far ends of a 64-bit
  // integer. The message repeats the number as given, so the value must not be wrapped or cut
  // before it is printed.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"power_limit": 9223372036854775807})",
       "power_limit 9223372036854775807 is out of range: 1 to 1000 W or %, or 0 for none"},
      {R"({"power_limit": 1001})",
       "power_limit 1001 is out of range: 1 to 1000 W or %, or 0 for none"},
      {R"({"power_limit": -5})", "power_limit -5 is out of range: 1 to 1000 W or %, or 0 for none"},
      {R"({"fan_speed": -9223372036854775808})",
       "fan_speed -9223372036854775808 is out of range: 0 to 100 %, or 0 for none"},
      {R"({"fan_speed": 101})", "fan_speed 101 is out of range: 0 to 100 %, or 0 for none"},
      {R"({"core_clock_locked": 10001})",
       "core_clock_locked 10001 is out of range: 1 to 10000 MHz, or 0 for none"},
      {R"({"memory_clock_locked": -1})",
       "memory_clock_locked -1 is out of range: 1 to 10000 MHz, or 0 for none"},
      {R"({"core_clock_vf_offset": -10001})",
       "core_clock_vf_offset -10001 is out of range: -10000 to 10000 MHz, or 0 for none"},
      {R"({"memory_clock_vf_offset": 10001})",
       "memory_clock_vf_offset 10001 is out of range: -10000 to 10000 MHz, or 0 for none"},
      // One value out of range refuses the whole change.
      {R"({"fan_speed": 70, "power_limit": 5000, "disabled": true})",
       "power_limit 5000 is out of range: 1 to 1000 W or %, or 0 for none"},
  };
  for (const auto& [body, text] : refused) {
    // The answer is the status, a space and the body, and the error text gains a newline on the
    // way out.
    EXPECT_EQ(Answer("PATCH", path, body), std::string("400 ") + text + "\n") << body;
    EXPECT_THAT(CombinationRows(), ElementsAre(stored)) << body;
  }
  // A device that does not exist is refused for the value before it is looked up.
  EXPECT_EQ(
      Call("PATCH", "/devices/99/algorithm-combinations/2/configuration", R"({"fan_speed": 500})")
          .status,
      400);

  // The ends of each range, 0 (the page's "none") and null all pass.
  const std::pair<const char*, const char*> taken[] = {
      {R"({"power_limit": 1, "fan_speed": 0, "core_clock_locked": 1, "memory_clock_locked": 1,)"
       R"( "core_clock_vf_offset": -10000, "memory_clock_vf_offset": -10000})",
       "7|2|NULL|1|1|-10000|-10000|1|0"},
      {R"({"power_limit": 1000, "fan_speed": 100, "core_clock_locked": 10000,)"
       R"( "memory_clock_locked": 10000, "core_clock_vf_offset": 10000,)"
       R"( "memory_clock_vf_offset": 10000})",
       "7|2|NULL|10000|10000|10000|10000|1000|100"},
      {R"({"power_limit": 0, "core_clock_locked": 0, "memory_clock_locked": 0})",
       "7|2|NULL|0|0|10000|10000|0|100"},
      {R"({"power_limit": null, "fan_speed": null, "core_clock_locked": null})",
       "7|2|NULL|NULL|0|10000|10000|NULL|NULL"},
  };
  for (const auto& [body, row] : taken) {
    EXPECT_EQ(Answer("PATCH", path, body), "200 ") << body;
    // A 0 is stored as 0 and not turned into NULL, so the two stay distinct in the table although
    // both set no limit.
    EXPECT_THAT(CombinationRows(), ElementsAre(row)) << body;
  }
}

TEST_F(ConfigurationTest, ChangesForThingsThatDoNotExistStoreNothing) {
  // Each case has one wrong id among good ones. An id that is not a number is the caller's error,
  // 400; a well-formed id with no row behind it comes back from the store as 500 and names the
  // table that lacks it.
  struct Case {
    const char* path;
    const char* body;
    const char* answer;
  } cases[] = {
      {"/devices/7/algorithm-combinations/99/configuration", R"({"fan_speed": 60})",
       "500 store: algorithm_combination not found\n"},
      {"/devices/99/algorithm-combinations/2/configuration", R"({"fan_speed": 60})",
       "500 store: device not found\n"},
      {"/devices/x/algorithm-combinations/2/configuration", R"({"fan_speed": 60})",
       "400 strconv.ParseInt: parsing \"x\": invalid syntax\n"},
      {"/devices/7/algorithm-combinations/y/configuration", R"({"fan_speed": 60})",
       "400 strconv.ParseInt: parsing \"y\": invalid syntax\n"},
      {"/devices/7/algorithm-combinations/2/miners/99/configuration", R"({"disabled": true})",
       "500 store: miner not found\n"},
      {"/devices/99/algorithm-combinations/2/miners/1/configuration", R"({"disabled": true})",
       "500 store: device not found\n"},
      {"/devices/7/algorithm-combinations/99/miners/1/configuration", R"({"disabled": true})",
       "500 store: algorithm_combination not found\n"},
      {"/devices/7/algorithm-combinations/2/miners/z/configuration", R"({"disabled": true})",
       "400 strconv.ParseInt: parsing \"z\": invalid syntax\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Answer("PATCH", c.path, c.body), c.answer) << c.path;
  }
  // No half-made rows: a miner-level change with a missing miner must not leave a combination row
  // behind either.
  EXPECT_THAT(CombinationRows(), IsEmpty());
  EXPECT_THAT(MinerRows(), IsEmpty());
}

TEST_F(ConfigurationTest, MinerLevelKeepsTheFlagUnlessGivenAValue) {
  const std::string path = "/devices/7/algorithm-combinations/2/miners/1/configuration";
  // An empty object still creates the row, with the flag left open, and the answer shows null
  // instead of false.
  EXPECT_EQ(Answer("PATCH", path, "{}"), "200 {\"disabled\":null}\n");
  EXPECT_THAT(MinerRows(), ElementsAre("7|2|1|NULL"));
  EXPECT_EQ(Answer("PATCH", path, R"({"disabled": true})"), "200 {\"disabled\":true}\n");
  // At this level null counts as no value and keeps the flag, so true stays. At the combination
  // level a null clears what was stored.
  EXPECT_EQ(Answer("PATCH", path, R"({"disabled": null})"), "200 {\"disabled\":true}\n");
  EXPECT_THAT(MinerRows(), ElementsAre("7|2|1|1"));
  EXPECT_EQ(Answer("PATCH", path, R"({"disabled": false})"), "200 {\"disabled\":false}\n");
  EXPECT_EQ(Call("PATCH", path, R"({"disabled": "no"})").status, 400);
  // The row holds 0 from the valid change; the refused text value after it altered nothing.
  EXPECT_THAT(MinerRows(), ElementsAre("7|2|1|0"));
}

TEST_F(ConfigurationTest, BenchmarkResetMarksTheNewestReading) {
  // The page sends the JSON type and no body.
  EXPECT_EQ(Answer("POST", "/benchmark/reset"), "500 no reading stored yet\n");
  db_.Exec(
      "INSERT INTO reading (id, timestamp, computer_id) VALUES (1, 10, 1);\n"
      "INSERT INTO reading (id, timestamp, computer_id) VALUES (2, 20, 1);");
  net::HttpResponse reset = Call("POST", "/benchmark/reset");
  EXPECT_EQ(reset.status, 200);
  EXPECT_EQ(reset.body, "");
  // Reading 2 is the newer of the two, so the reset points to it. The earlier refused reset left
  // no row.
  EXPECT_THAT(Rows("SELECT reading_id FROM benchmark_reset"), ElementsAre("2"));
}

// ---- Version and update ----

class UpdateRoutesTest : public WebApiTest {
 protected:
  // Replaces the outward steps of the installer: files go to the test's own folder, starting the
  // installer is only counted, and so is the exit, which would otherwise end the test program.
  void SetUp() override {
    WebApiTest::SetUp();
    app_->installer.temp_folder = [this] { return temp_.Path().string(); };
    app_->installer.start = [this](const std::string&,
                                   const std::vector<std::string>&) -> tolvane::Result<int> {
      ++starts_;
      return 4321;
    };
    app_->installer.exit = [this](int) { ++exits_; };
  }

  // The changelog holds characters that are special in HTML on purpose, so that their escaping in
  // the answer can be checked. Tests that really download pass the address of their own file
  // server as the origin.
  void SetStable(const std::string& version, const std::string& origin = "https://cdn.test/x") {
    service_.Update([&](fakes::ServiceState& state) {
      state.stable = {version, "Stable changes <b>&</b>", origin, "https://cdn.test/setup.exe"};
    });
  }

  // The update runs on after the POST has been answered, so tests must wait here before checking
  // its results. The limit is 1000 rounds of 5 ms, about 5 seconds. The fatal check at the end
  // leaves this helper only, and the calling test goes on.
  void WaitForUpdate() {
    for (int i = 0; i < 1000 && app_->updateRunning.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(app_->updateRunning.load());
  }

  testing_support::TempDir temp_;
  // Atomic because the update may count from another thread while the test reads.
  std::atomic<int> starts_{0};
  std::atomic<int> exits_{0};
};

TEST_F(UpdateRoutesTest, OnlyAGreaterStableReleaseIsOffered) {
  SetStable("5.0.40");
  net::HttpResponse offered = Call("GET", "/update");
  EXPECT_EQ(offered.status, 200);
  // The angle brackets and the ampersand appear as unicode escapes. A JSON reader gets the same
  // text back, but the raw bytes contain no markup.
  EXPECT_EQ(offered.body,
            "{\"version\":\"5.0.40\",\"changelog\":\"Stable changes \\u003cb\\u003e\\u0026\\u003c/"
            "b\\u003e\",\"url_origin\":\"https://cdn.test/x\",\"url_cdn\":\"https://cdn.test/"
            "setup.exe\"}\n");
  EXPECT_EQ(offered.Header("Content-Type"), "application/json");

  // The same version, the same with a leading v, a pre-release of it, an older one and a word that
  // is no version: each gives a null version with status 200, so having no update is not an error.
  for (const char* version : {"5.0.39", "v5.0.39", "5.0.39-beta.1", "5.0.38", "latest"}) {
    SetStable(version);
    EXPECT_EQ(Answer("GET", "/update"), "200 {\"version\":null}\n") << version;
  }
  // A failed check must not look like having no update, so the service's 502 turns into a 500 with
  // its status and body in the text.
  service_.Fail(ServiceEndpoint::kLastVersion, 502, "down");
  EXPECT_EQ(Answer("GET", "/update"), "500 API request failed with status code: 502, body: down\n");
}

// With both counters at zero the answer is 0 and not a division error. With a known total it is a
// percentage: 150 of 200 gives 75.
TEST_F(UpdateRoutesTest, ProgressFromTheCounters) {
  constexpr int64_t kMiB = 1024 * 1024;
  EXPECT_EQ(Answer("GET", "/update/progress"), "200 {\"progress\":0}\n");
  app_->updateBytesTotal = 200;
  app_->updateBytesDownloaded = 150;
  EXPECT_EQ(Answer("GET", "/update/progress"), "200 {\"progress\":75}\n");
  // A total of -1 stands for an unknown size. The answer then counts whole mebibytes instead of a
  // share, so 50 MiB downloaded gives 50.
  app_->updateBytesTotal = -1;
  app_->updateBytesDownloaded = 50 * kMiB;
  EXPECT_EQ(Answer("GET", "/update/progress"), "200 {\"progress\":50}\n");
}

TEST_F(UpdateRoutesTest, TwoQuickRequestsStartOneDownload) {
  fakes::FakeFileServer files;
  files.Server().On("GET", "/setup.exe", [](const fakes::RecordedRequest&) {
    fakes::CannedReply reply{200, {}, "MZ installer"};
    // The delay keeps the first download running while the second request comes in. Without it the
    // first could have ended, and the second would rightly start another.
    reply.delay = std::chrono::milliseconds(300);
    return reply;
  });
  SetStable("5.0.40", files.Url("/setup.exe"));

  // The update reports the downloaded file on standard output. The capture must begin before the
  // first request and end after the update has finished, or the line could be missed.
  testing::internal::CaptureStdout();
  net::HttpResponse first = Call("POST", "/update");
  net::HttpResponse second = Call("POST", "/update");
  WaitForUpdate();
  std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "");
  // The second request is answered like the first although it starts nothing, so a double click
  // shows no error.
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(files.Server().Requests().size(), 1u);
  // The second request is stopped before the version check, not just before the download: the
  // service was asked once.
  EXPECT_EQ(service_.Requests(ServiceEndpoint::kLastVersion).size(), 1u);
  EXPECT_EQ(starts_.load(), 1);
  EXPECT_EQ(exits_.load(), 1);
  // The version offered by the service becomes part of the file name in the temporary folder.
  EXPECT_EQ(out, "Installer downloaded to " + temp_.File("tolvane-setup-5.0.40.exe") + "\n");
  EXPECT_EQ(Answer("GET", "/update/progress"), "200 {\"progress\":100}\n");

  // Once it has ended, the user may ask again.
  ASSERT_EQ(Call("POST", "/update").status, 200);
  WaitForUpdate();
  // The count covers the whole test, so 2 means one further download after the first.
  EXPECT_EQ(files.Server().Requests().size(), 2u);
}

TEST_F(UpdateRoutesTest, AFailedUpdateIsLoggedAndLeavesTheDaemonRunning) {
  testing_support::LogCapture log;
  // The address is meant to have nobody listening, so the version check succeeds and the download
  // is what fails.
  SetStable("5.0.40", "http://127.0.0.1:9/setup.exe");
  // The request itself still gets 200, because it only starts the update. The failure shows up in
  // the log and in the progress route.
  EXPECT_EQ(Call("POST", "/update").status, 200);
  WaitForUpdate();
  // Neither counter may move: without a complete installer nothing is started, and the daemon must
  // not exit.
  EXPECT_EQ(starts_.load(), 0);
  EXPECT_EQ(exits_.load(), 0);
  EXPECT_EQ(Answer("GET", "/version"), "200 {\"version\":\"5.0.39\"}\n");
  std::vector<std::string> lines = log.Lines();
  // Fatal, since the next check reads the first element. Exactly one line also means that the
  // failure is not logged twice.
  ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
  EXPECT_THAT(lines[0],
              testing::StartsWith("failed to update: error downloading update installer: "));
  // The page learns of it from the progress it polls, instead of waiting
  // for ever at 0%.
  nlohmann::json progress = nlohmann::json::parse(Call("GET", "/update/progress").body);
  EXPECT_EQ(progress["progress"], 0);
  // The fallback value makes a missing error key fail the matcher instead of throwing. Unlike the
  // log line, this text has no prefix about the failed update.
  EXPECT_THAT(progress.value("error", ""),
              testing::StartsWith("error downloading update installer: "));

  // The next try starts clean: no failure while it runs, its own afterwards.
  service_.Fail(ServiceEndpoint::kLastVersion, 502, "down");
  // Leaves counters that would show 75 %. The next try fails before it downloads anything, so the
  // 0 expected below proves that starting a try resets them.
  app_->updateBytesTotal = 200;
  app_->updateBytesDownloaded = 150;
  EXPECT_EQ(Call("POST", "/update").status, 200);
  WaitForUpdate();
  // Waits for the line with a generous limit instead of reading the log at once, so a line written
  // slightly late does not fail the test.
  EXPECT_TRUE(log.WaitFor("failed to update: API request failed with status code: 502, body: down",
                          std::chrono::seconds(30)));
  EXPECT_EQ(Answer("GET", "/update/progress"),
            "200 {\"progress\":0,\"error\":\"API request failed with status code: 502, body: "
            "down\"}\n");
}

// A try that runs answers its progress alone, even after a failed one.
TEST_F(UpdateRoutesTest, ANewTryClearsTheLastFailure) {
  // Plants the failure of an earlier try directly, which saves running one.
  app_->updateFailure.store(std::make_shared<const std::string>("error downloading"));
  fakes::FakeFileServer files;
  // The promise holds the download open until the test lets it go, so the progress can be read in
  // the middle of a try without relying on a delay.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  files.Server().On("GET", "/setup.exe", [released](const fakes::RecordedRequest&) {
    // Blocks the file server's answer, and with it the update, until the promise is fulfilled.
    released.wait();
    return fakes::CannedReply{200, {}, "MZ installer"};
  });
  SetStable("5.0.40", files.Url("/setup.exe"));
  testing::internal::CaptureStdout();
  ASSERT_EQ(Call("POST", "/update").status, 200);
  // The whole text is compared, so the planted error must be gone while the new try is still
  // running.
  EXPECT_EQ(Answer("GET", "/update/progress"), "200 {\"progress\":0}\n");
  // Must come before the wait: the download cannot end while the handler is blocked, and
  // WaitForUpdate would run into its limit.
  release.set_value();
  WaitForUpdate();
  // Ends the capture and drops the text; the line about the downloaded file is checked in another
  // test.
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(Answer("GET", "/update/progress"), "200 {\"progress\":100}\n");
}

// ---- Failures inside a route ----

// A machine whose culture query breaks down unexpectedly.
class ThrowingSystem : public testing_support::FakeSystem {
 public:
  // Throws instead of returning an error result, which is the one way to get past the route's
  // normal error answer and into the handling tested below.
  tolvane::Result<std::string> Culture() const override {
    throw std::runtime_error("culture query broke down");
  }
};

struct EnvironmentCase {
  const char* name;
  // Put into the daemon's settings by the fixture before the request is made, so it decides which
  // of the two guards catches the exception.
  const char* environment;
  // What the request gets: 200 with no body from the error-reporting
  // middleware, 500 from the server's own guard.
  int status;
};

// Named by its name in the test listing (see tests/common/json_test.cpp).
void PrintTo(const EnvironmentCase& c, std::ostream* os) { *os << c.name; }

// Combines the shared fixture with a test parameter, so the same test runs once for each
// environment in the list at the end.
class CrashTest : public WebApiTest, public ::testing::WithParamInterface<EnvironmentCase> {
 protected:
  CrashTest()
      : WebApiTest([] {
          // The settings must be ready when the base is constructed, so a lambda called on the
          // spot builds them from the defaults and changes one field. GetParam can be used this
          // early because it is static and set before the fixture is created.
          tolvane::Settings settings = tolvane::DefaultSettings();
          settings.environment = GetParam().environment;
          return settings;
        }()) {
    // Done in the constructor because the test framework calls SetUp after it, so the throwing
    // system is in place before any set-up runs.
    system_ = std::make_shared<ThrowingSystem>();
  }
};

TEST_P(CrashTest, EndsThatRequestOnlyAndTheDaemonServesOn) {
  // This route asks for the culture and so runs into the exception. The client must still get a
  // complete answer, with an empty body that gives away none of the exception's text.
  net::HttpResponse crashed = Call("GET", "/configuration");
  EXPECT_EQ(crashed.status, GetParam().status);
  EXPECT_EQ(crashed.body, "");
  // A second request on another route shows that the exception ended neither the process nor the
  // serving of requests.
  EXPECT_EQ(Answer("GET", "/version"), "200 {\"version\":\"5.0.39\"}\n");
}

// The development environments answer 500 and the others, including an unset one, 200. The suffix
// comes from the separate name field because test names may hold only letters, digits and
// underscores, which an empty text or one with a hyphen would break.
INSTANTIATE_TEST_SUITE_P(Environments, CrashTest,
                         ::testing::Values(EnvironmentCase{"Unset", "", 200},
                                           EnvironmentCase{"Production", "production", 200},
                                           EnvironmentCase{"Development", "Development", 500},
                                           EnvironmentCase{"LocalDev", "local-DEV", 500}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace webapi_test
