/*
 * Registers patterns with a router and checks which handler gets a request, which paths are
 * redirected first, and which patterns are refused at registration. The handlers built here answer
 * with the name of their own pattern and the path values they received, so a response body tells
 * both which route won and what it was handed. Requests go straight to Serve, without a server.
 */
#include "daemon/web/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using web::Request;
using web::Response;
using web::Router;

// A handler that answers with its name and the path values it was given.
web::Handler Named(std::string name) {
  // The name is captured by value, because the handler outlives this call.
  return [name](const Request& request) {
    Response response;
    response.body = name;
    // The values come out in the order of their keys, not of the path: algorithmCombinationID is
    // printed before deviceID although it comes later in the path. The expected texts below depend
    // on that.
    for (const auto& [key, value] : request.path_params) {
      response.body += " " + key + "=" + value;
    }
    return response;
  };
}

Request Make(std::string method, std::string path, std::string query = "") {
  Request request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.query = std::move(query);
  return request;
}

TEST(RouterTest, MostSpecificPatternWins) {
  Router router;
  for (const char* pattern : {
           "/*",
           "/",
           "GET /devices",
           "OPTIONS /devices",
           "PATCH /devices/{id}/configuration",
           "OPTIONS /devices/{id}/configuration",
           "PATCH /devices/{deviceID}/algorithm-combinations/{algorithmCombinationID}/configuration",
           "GET /static/*",
           "GET /static/{file}",
           "GET /static/special",
           "/version",
           "GET /version",
       }) {
    ASSERT_TRUE(router.Handle(pattern, Named(pattern)).has_value()) << pattern;
  }

  struct Case {
    const char* method;
    const char* path;
    const char* answer;
  };
  // A literal segment beats a named one, and a named one beats the star. "/static/js/app.js" has
  // two segments after "static", so {file} cannot take it and the star does; the star also matches
  // an empty rest, as in "/static/". HEAD uses the GET route, and a pattern without a method takes
  // what no pattern with a method does, as DELETE /version shows.
  const Case cases[] = {
      {"GET", "/devices", "GET /devices"},
      {"HEAD", "/devices", "GET /devices"},
      {"OPTIONS", "/devices", "OPTIONS /devices"},
      // A path known only under other methods falls to the catch-all.
      {"POST", "/devices", "/* *=devices"},
      {"PATCH", "/devices/7/configuration", "PATCH /devices/{id}/configuration id=7"},
      {"OPTIONS", "/devices/7/configuration", "OPTIONS /devices/{id}/configuration id=7"},
      {"PATCH", "/devices/7/algorithm-combinations/3/configuration",
       "PATCH /devices/{deviceID}/algorithm-combinations/{algorithmCombinationID}/configuration "
       "algorithmCombinationID=3 deviceID=7"},
      {"GET", "/devices/1/algorithm-combinations", "/* *=devices/1/algorithm-combinations"},
      {"GET", "/devices//configuration", ""},  // redirected, see below
      {"GET", "/static/special", "GET /static/special"},
      {"GET", "/static/app.js", "GET /static/{file} file=app.js"},
      {"GET", "/static/js/app.js", "GET /static/* *=js/app.js"},
      {"GET", "/static/", "GET /static/* *="},
      {"GET", "/version", "GET /version"},
      {"HEAD", "/version", "GET /version"},
      {"DELETE", "/version", "/version"},
      {"GET", "/", "/"},
      {"GET", "/index.html", "/* *=index.html"},
      {"PUT", "/deep/er/path", "/* *=deep/er/path"},
  };
  for (const Case& c : cases) {
    Response response = router.Serve(Make(c.method, c.path));
    // An empty answer in the table marks a redirect, where no handler runs and there is no name to
    // compare.
    if (std::string(c.answer).empty()) {
      EXPECT_EQ(response.status, 301) << c.method << " " << c.path;
      continue;
    }
    EXPECT_EQ(response.status, 200) << c.method << " " << c.path;
    EXPECT_EQ(response.body, c.answer) << c.method << " " << c.path;
  }
}

TEST(RouterTest, NotFoundAndMethodNotAllowedWithoutCatchAll) {
  Router router;
  ASSERT_TRUE(router.Handle("GET /pause", Named("get")).has_value());
  ASSERT_TRUE(router.Handle("PUT /pause", Named("put")).has_value());

  Response wrong_method = router.Serve(Make("DELETE", "/pause"));
  EXPECT_EQ(wrong_method.status, 405);
  // HEAD is listed although nobody registered it, since the GET route answers it too.
  EXPECT_EQ(wrong_method.Header("Allow"), "GET, HEAD, PUT");

  Response unknown = router.Serve(Make("GET", "/nothing"));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "404 page not found\n");
  EXPECT_EQ(unknown.Header("Content-Type"), "text/plain; charset=utf-8");

  // An empty router (the route table failed to build) answers 404 to all.
  Router empty;
  EXPECT_EQ(empty.Serve(Make("GET", "/")).status, 404);
  EXPECT_EQ(empty.Serve(Make("POST", "/login")).status, 404);
}

TEST(RouterTest, UncleanPathsAreRedirectedToTheirCleanForm) {
  Router router;
  ASSERT_TRUE(router.Handle("/*", Named("all")).has_value());
  struct Case {
    const char* path;
    const char* query;
    const char* location;
  };
  // The clean form goes out with its query. Steps above the root are dropped, so
  // "/../../etc/passwd" becomes "/etc/passwd". The two slashes of "//evil.example" must shrink to
  // one, because a browser reads a Location with two as the name of another host.
  const Case cases[] = {
      {"/devices//configuration", "", "/devices/configuration"},
      {"/a/../version", "x=1", "/version?x=1"},
      {"/./", "", "/"},
      {"/../../etc/passwd", "", "/etc/passwd"},
      {"//evil.example", "", "/evil.example"},
  };
  for (const Case& c : cases) {
    Response response = router.Serve(Make("GET", c.path, c.query));
    EXPECT_EQ(response.status, 301) << c.path;
    EXPECT_EQ(response.Header("Location"), c.location) << c.path;
  }
}

TEST(RouterTest, CleanPathTable) {
  // The result begins with a slash even for an empty or relative path, and a slash at the end is
  // kept. A final ".." names a folder, so "/a/b/.." gives "/a/" with its slash.
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},         {"/", "/"},           {"a/b", "/a/b"},    {"/a/b/", "/a/b/"},
      {"/a/./b", "/a/b"}, {"/a/b/..", "/a/"},  {"/..", "/"},       {"//a///b", "/a/b"},
  };
  for (const auto& [path, clean] : cases) EXPECT_EQ(web::CleanPath(path), clean) << path;
}

TEST(RouterTest, RefusesMalformedAndConflictingPatterns) {
  Router router;
  ASSERT_TRUE(router.Handle("GET /devices/{id}", Named("a")).has_value());
  // The same path with and without a method is no conflict: the one with a method is the more
  // specific.
  ASSERT_TRUE(router.Handle("/devices/{id}", Named("any method")).has_value());
  // Refused are a path without a leading slash, a star before the end, an empty, repeated or
  // unclosed name, a method in lower case, and paths that are not clean. The names in braces do
  // not tell patterns apart, so {other} collides with {id}.
  const char* bad[] = {
      "GET devices",          "GET /a/*/b",        "GET /{}",           "GET /a/{x}/{x}",
      "get /lower",           "GET /a//b",         "GET /a/{x",         "GET /a/./b",
      "GET /devices/{other}",  // the same as GET /devices/{id}
  };
  for (const char* pattern : bad) {
    EXPECT_FALSE(router.Handle(pattern, Named("x")).has_value()) << pattern;
  }
  // A missing handler is refused at registration instead of failing at the first request.
  EXPECT_FALSE(router.Handle("GET /ok", nullptr).has_value());
}

TEST(RouterTest, PreflightAnswerNamesMethodsAndHeaders) {
  // The handler is made from the two lists and called at once, without a router.
  Response response = web::PreflightHandler("GET, PUT", "Content-Type")(Make("OPTIONS", "/pause"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "");
  EXPECT_EQ(response.Header("Access-Control-Allow-Methods"), "GET, PUT");
  EXPECT_EQ(response.Header("Access-Control-Allow-Headers"), "Content-Type");
}

}  // namespace
