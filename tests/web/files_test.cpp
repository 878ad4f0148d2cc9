/*
 * Serves a small embedded bundle through the file handler and checks status, type, body and
 * redirects. Most tests call the handler directly with a request built in memory, so the path
 * reaches it as written, with no router to clean it first. Two tests look below the handler, at
 * the folder tree and at the choice of a content type, and the last one puts handler, router and
 * server together and asks over a real connection.
 */
#include "daemon/web/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <vector>

#include "daemon/web/router.h"
#include "daemon/web/server.h"

namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using web::FileTree;
using web::Request;
using web::Response;

// A bundle as the build lays it out, with a file beside "dist" that must
// stay out of reach.
const tolvane::EmbeddedFile kFiles[] = {
    {"dist/index.html", "<!doctype html><title>ui</title>"},
    {"dist/assets/index-1a2B3c4D.js", "console.log(1)"},
    {"dist/assets/index-5e6F7g8H.css", "body{}"},
    {"dist/assets/montserrat-latin-9i0J1k2L.woff2", "wOF2...."},
    {"dist/favicons/favicon.ico", std::string_view("\x00\x00\x01\x00", 4)},
    {"dist/favicons/browserconfig.xml", "<?xml version=\"1.0\"?><browserconfig/>"},
    {"dist/docs/x y.txt", "spaced"},
    {"dist/docs/a<b>&\"c'.txt", "odd"},
    {"dist/docs/deeper/more.txt", "more"},
    {"outside.txt", "not served"},
};

// The handler is rooted at "dist", so request paths are relative to that folder: "/assets/x.js"
// looks for "dist/assets/x.js" in the table.
web::Handler Server() {
  auto server = web::FileServer(kFiles, "dist");
  EXPECT_TRUE(server.has_value());
  return *server;
}

// The query is given without its question mark, as the handler expects it.
Request Make(std::string method, std::string path, std::string query = "") {
  Request request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.query = std::move(query);
  return request;
}

TEST(FileServerTest, ServesFilesWithTheTypesOfTheirExtensions) {
  struct Case {
    const char* path;
    const char* type;
    std::string_view body;
  };
  // The icon begins with a zero byte, so its text needs an explicit length of 4; taken as a C
  // string it would be empty and the comparison would prove nothing.
  const Case cases[] = {
      {"/", "text/html; charset=utf-8", "<!doctype html><title>ui</title>"},
      {"/assets/index-1a2B3c4D.js", "text/javascript; charset=utf-8", "console.log(1)"},
      {"/assets/index-5e6F7g8H.css", "text/css; charset=utf-8", "body{}"},
      {"/assets/montserrat-latin-9i0J1k2L.woff2", "font/woff2", "wOF2...."},
      {"/favicons/favicon.ico", "image/vnd.microsoft.icon",
       std::string_view("\x00\x00\x01\x00", 4)},
      {"/favicons/browserconfig.xml", "text/xml; charset=utf-8",
       "<?xml version=\"1.0\"?><browserconfig/>"},
  };
  web::Handler serve = Server();
  for (const Case& c : cases) {
    // The method plays no part in serving a file, so POST gets the same answer as GET.
    for (const char* method : {"GET", "POST"}) {
      Response response = serve(Make(method, c.path));
      EXPECT_EQ(response.status, 200) << method << " " << c.path;
      EXPECT_EQ(response.Header("Content-Type"), c.type) << c.path;
      EXPECT_EQ(response.body, c.body) << c.path;
    }
  }
}

TEST(FileServerTest, MissingFilesAndFilesOutsideTheTreeAre404) {
  web::Handler serve = Server();
  // "/devices" is no file and gets 404, not the index page. "/dist/assets/..." fails because
  // "dist" is already the root, and "/outside.txt" because it lies beside it. DELETE gets 404 as
  // well, never 405.
  for (const char* path : {"/devices", "/update", "/outside.txt", "/dist/assets/index-1a2B3c4D.js",
                           "/assets/x.js", "/devices/1/algorithm-combinations"}) {
    Response response = serve(Make("DELETE", path));
    EXPECT_EQ(response.status, 404) << path;
    EXPECT_EQ(response.body, "404 page not found\n") << path;
    EXPECT_EQ(response.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(response.Header("X-Content-Type-Options"), "nosniff");
  }
}

TEST(FileServerTest, RedirectsToTheCanonicalAddress) {
  struct Case {
    const char* path;
    const char* query;
    const char* location;
  };
  // The locations are relative and resolve against the request path: "deeper/" seen from
  // "/docs/deeper" gives "/docs/deeper/", and "../index-1a2B3c4D.js" seen from
  // "/assets/index-1a2B3c4D.js/" climbs out of the supposed folder to the file. A query is carried
  // over behind a question mark.
  const Case cases[] = {
      {"/index.html", "", "./"},
      {"/index.html", "lang=de", "./?lang=de"},
      {"/assets", "", "assets/"},
      {"/docs/deeper", "", "deeper/"},
      {"/assets/index-1a2B3c4D.js/", "", "../index-1a2B3c4D.js"},
  };
  web::Handler serve = Server();
  for (const Case& c : cases) {
    Response response = serve(Make("GET", c.path, c.query));
    EXPECT_EQ(response.status, 301) << c.path;
    EXPECT_EQ(response.Header("Location"), c.location) << c.path;
    EXPECT_EQ(response.body, "") << c.path;
  }
}

TEST(FileServerTest, ListsAFolderWithoutIndexWithEscapedNames) {
  // "docs" has no index.html, so its direct entries are listed by name, a folder with a slash at
  // the end and without what it holds. Names are escaped in two ways: the space in "x y.txt"
  // becomes %20 in the link and stays a space in the visible text, which is HTML-escaped instead.
  Response response = Server()(Make("GET", "/docs/"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(response.body,
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "<a href=\"a%3Cb%3E&%22c%27.txt\">a&lt;b&gt;&amp;&#34;c&#39;.txt</a>\n"
            "<a href=\"deeper/\">deeper/</a>\n"
            "<a href=\"x%20y.txt\">x y.txt</a>\n"
            "</pre>\n");
}

TEST(FileTreeTest, SubTreeTakesOnlyItsFolderAndRefusesUncleanNames) {
  FileTree tree(kFiles);
  auto dist = tree.Sub("dist");
  ASSERT_TRUE(dist.has_value());
  // File answers with a null pointer for a name the tree does not hold. The subtree's names no
  // longer carry "dist/".
  EXPECT_NE(dist->File("index.html"), nullptr);
  EXPECT_EQ(dist->File("outside.txt"), nullptr);
  EXPECT_TRUE(dist->IsFolder("assets"));
  EXPECT_FALSE(dist->IsFolder("assets/index-1a2B3c4D.js"));
  // The empty name stands for the root of the tree. Only direct children appear, sorted by name
  // with folders and files mixed.
  EXPECT_THAT(dist->List(""), ElementsAre(Field(&FileTree::Entry::name, "assets"),
                                          Field(&FileTree::Entry::name, "docs"),
                                          Field(&FileTree::Entry::name, "favicons"),
                                          Field(&FileTree::Entry::name, "index.html")));

  // A name is refused, not cleaned: "dist/../dist" would lead back to "dist" and still fails. The
  // error repeats the name as it was given.
  for (const char* name : {"", "/dist", "dist/", "../dist", "dist/../dist", "./dist", "a//b"}) {
    auto sub = tree.Sub(name);
    ASSERT_FALSE(sub.has_value()) << name;
    EXPECT_EQ(sub.error().Message(), std::string("sub ") + name + ": invalid argument");
  }
  // A folder that holds nothing serves nothing, not even its root.
  auto empty = web::FileServer(kFiles, "nothing");
  // Building the server succeeds for a folder that does not exist; it shows only in the answers.
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ((*empty)(Make("GET", "/")).status, 404);
}

TEST(ContentTypeTest, ExtensionFirstThenTheContent) {
  struct Case {
    const char* name;
    std::string_view data;
    const char* type;
  };
  // A known extension decides in any case of letters, even over empty data. Otherwise the data
  // decides: leading spaces are skipped, and a tag must match whole, so "person" is not taken for
  // a "p" tag. The dot in "dir.d/noext" belongs to the folder and gives no extension. Control
  // bytes make the data binary, and no data at all counts as text.
  const Case cases[] = {
      {"a.HTML", "", "text/html; charset=utf-8"},
      {"a.svg", "", "image/svg+xml"},
      {"a.png", "", "image/png"},
      {"a.json", "", "application/json"},
      {"a.webmanifest", "", "application/manifest+json"},
      {"dir.d/noext", "plain words\n", "text/plain; charset=utf-8"},
      {"noext", "  <!DOCTYPE html>\n<p>", "text/html; charset=utf-8"},
      {"noext", "<p>para</p>", "text/html; charset=utf-8"},
      {"noext", "<person/>", "text/plain; charset=utf-8"},
      {"noext", "<?xml version='1.0'?>", "text/xml; charset=utf-8"},
      {"noext", "\x89PNG\r\n\x1a\nrest", "image/png"},
      {"noext", "%PDF-1.7", "application/pdf"},
      {"a.unknown", std::string_view("\x01\x02\x03", 3), "application/octet-stream"},
      {"empty", "", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) EXPECT_EQ(web::ContentType(c.name, c.data), c.type) << c.name;
}

// Routes registered beside the file server keep their paths; everything
// else, other methods on those paths included, goes to the files.
TEST(FileServerTest, AnswersWhatNoRouteTakesThroughTheServer) {
  web::Router router;
  // The catch-all is registered first, yet GET /version still reaches its own route.
  ASSERT_TRUE(router.Handle("/*", Server()).has_value());
  ASSERT_TRUE(router
                  .Handle("GET /version",
                          [](const Request&) {
                            Response response;
                            response.SetHeader("Content-Type", "application/json");
                            response.body = "{\"version\":\"5.0.39\"}\n";
                            return response;
                          })
                  .has_value());
  web::ServerOptions options;
  // Port 0 lets the system choose a free port; Port() tells which one, once WaitReady has
  // succeeded.
  options.port = 0;
  web::Server server(router.AsHandler(), options);
  server.Start();
  ASSERT_TRUE(server.WaitReady(std::chrono::seconds(5)));
  httplib::Client client("127.0.0.1", server.Port());

  auto root = client.Get("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->status, 200);
  EXPECT_EQ(root->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(root->body, "<!doctype html><title>ui</title>");

  // HEAD keeps the status and type of the GET answer and drops only the body.
  auto head = client.Head("/assets/index-5e6F7g8H.css");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(head->body, "");

  auto version = client.Get("/version");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->body, "{\"version\":\"5.0.39\"}\n");

  // No route takes DELETE on this path, so the catch-all gets it and the files answer 404. Without
  // the catch-all the router would answer 405.
  auto removed = client.Delete("/version");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->status, 404);
  EXPECT_EQ(removed->body, "404 page not found\n");
  server.Stop();
}

}  // namespace
