/*
 * Registers GET routes on the FakeServer it owns, which does the listening, TLS and recording.
 * Files, folder contents, redirects and bare statuses all become canned replies held in memory, so
 * a later change on disk is not served. Registering a path again replaces what it answered before.
 */
#include "tests/fakes/files/file_server.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fakes {

FakeFileServer::FakeFileServer() : FakeFileServer(FakeServer::Options::Tls()) {}

FakeFileServer::FakeFileServer(FakeServer::Options options) : server_(std::move(options)) {}

void FakeFileServer::Put(const std::string& path, std::string bytes) {
  std::string type = path.ends_with(".zip") ? "application/zip" : "application/octet-stream";
  server_.On("GET", path, CannedReply{200, {{"Content-Type", type}}, std::move(bytes)});
}

void FakeFileServer::PutFolder(const std::filesystem::path& folder) {
  for (const auto& item : std::filesystem::recursive_directory_iterator(folder)) {
    if (!item.is_regular_file()) continue;
    std::ifstream in(item.path(), std::ios::binary);
    if (!in) throw std::runtime_error("fake file server: cannot read " + item.path().string());
    std::string bytes(std::istreambuf_iterator<char>(in), {});
    std::string path = "/";
    // With folder "/srv" and file "/srv/a/b.zip" this yields "/a/b.zip"; generic_string gives
    // forward slashes on Windows too, as a request path needs.
    path += item.path().lexically_relative(folder).generic_string();
    Put(path, std::move(bytes));
  }
}

void FakeFileServer::Redirect(const std::string& path, const std::string& location) {
  server_.On("GET", path, CannedReply{302, {{"Location", location}}, ""});
}

void FakeFileServer::Answer(const std::string& path, int status) {
  server_.On("GET", path, CannedReply::Text("", status));
}

std::string FakeFileServer::Url(const std::string& path) const { return server_.Origin() + path; }

}  // namespace fakes
