/*
 * Serves a tree of embedded files over HTTP. FileServer cuts the tree down to one root folder and
 * keeps it behind a handler; for each request Serve normalises the path and answers with a file, a
 * folder's index page, a folder listing, a redirect to the canonical address or 404. Folders are
 * not stored: the tree is a sorted map of full paths, and a folder exists when some path begins
 * with its name and a slash. The map holds views, so the embedded bytes must outlive the tree and
 * its handler.
 */
#include "daemon/web/files.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <set>
#include <utility>

namespace web {
namespace {

// Accepts "dist" and "a/b"; refuses "", "/a", "a/", "a//b" and "a/../b", since an empty, "." or
// ".." segment would never match a stored path prefix as meant.
bool IsCleanRelative(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string_view segment = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  // The cast to unsigned char matters: tolower is undefined for negative values, which bytes from
  // 0x80 up would give where char is signed.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// The text after the last '/': the final element of a slash path.
std::string_view BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Guesses a type from the first 512 bytes, for names whose extension says nothing. Markup is tried
// first and may follow white space; the signatures must sit at the very start; the last step tells
// text from binary.
std::string Sniff(std::string_view data) {
  data = data.substr(0, 512);
  size_t text_start = data.find_first_not_of("\t\n\x0c\r ");
  std::string_view trimmed =
      text_start == std::string_view::npos ? std::string_view() : data.substr(text_start);
  // Sixteen bytes are enough: the longest tag below has 14 and needs one more for the character
  // after it.
  std::string head = Lower(trimmed.substr(0, 16));
  for (std::string_view tag :
       {"<!doctype html", "<html", "<head", "<script", "<iframe", "<h1", "<div", "<font", "<table",
        "<a", "<style", "<title", "<b", "<body", "<br", "<p", "<!--"}) {
    // The character after the tag must end it, so "<body>" is not taken for "<b", and data that
    // stops right after a tag does not match.
    if (head.starts_with(tag) && head.size() > tag.size() &&
        (head[tag.size()] == ' ' || head[tag.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (head.starts_with("<?xml")) return "text/xml; charset=utf-8";
  struct Magic {
    std::string_view bytes;
    const char* type;
  };
  // The icon entry gives its length because its bytes include zeros: built from the bare literal,
  // the view would stop at the first zero, be empty and match everything.
  static constexpr std::array<Magic, 11> kMagic = {{
      {"%PDF-", "application/pdf"},
      {"\x89PNG\r\n\x1a\n", "image/png"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\xff\xd8\xff", "image/jpeg"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {"wOF2", "font/woff2"},
      {"wOFF", "font/woff"},
      {"\xfe\xff", "text/plain; charset=utf-16be"},
      {"\xff\xfe", "text/plain; charset=utf-16le"},
      {"\xef\xbb\xbf", "text/plain; charset=utf-8"},
  }};
  for (const Magic& magic : kMagic) {
    if (data.starts_with(magic.bytes)) return magic.type;
  }
  // Tab, newline, form feed, carriage return and escape (0x1b) count as text; other control bytes
  // below 0x20 make the data binary. Empty data has none and comes out as plain text.
  bool binary = std::any_of(data.begin(), data.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b <= 0x08 || b == 0x0b || (b >= 0x0e && b <= 0x1a) || (b >= 0x1c && b <= 0x1f);
  });
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

// Escapes a file name for use as a relative link.
std::string LinkPath(std::string_view name) {
  std::string out;
  for (char c : name) {
    auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) || std::string_view("-._~$&+,/:;=@").find(c) != std::string_view::npos) {
      out += c;
    } else {
      // Works byte by byte, so a space becomes %20 and a two-byte UTF-8 letter two escapes. '?'
      // and '#' are escaped too, or they would start a query or a fragment.
      out += fmt::format("%{:02X}", b);
    }
  }
  // A first segment with ':' would read as a scheme.
  size_t colon = out.find(':');
  // Without a slash the second find gives npos, the largest value, so any colon counts: "a:b"
  // becomes "./a:b".
  if (colon != std::string::npos && colon < out.find('/')) out = "./" + out;
  return out;
}

std::string EscapeHtml(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Response Redirect(const Request& request, std::string location) {
  // Carries the query over: "/index.html?x=1" goes to "./?x=1".
  if (!request.query.empty()) location += "?" + request.query;
  Response response;
  response.status = 301;
  response.SetHeader("Location", std::move(location));
  return response;
}

Response Content(std::string_view name, std::string_view data) {
  Response response;
  response.SetHeader("Content-Type", ContentType(name, data));
  response.body = std::string(data);
  return response;
}

Response Listing(const FileTree& tree, std::string_view dir) {
  std::string body =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const FileTree::Entry& entry : tree.List(dir)) {
    std::string name = entry.folder ? entry.name + "/" : entry.name;
    // LinkPath turns a double quote into %22, so a name cannot end the href early; the visible
    // text needs EscapeHtml instead.
    body += fmt::format("<a href=\"{}\">{}</a>\n", LinkPath(name), EscapeHtml(name));
  }
  body += "</pre>\n";
  Response response;
  response.SetHeader("Content-Type", "text/html; charset=utf-8");
  response.body = std::move(body);
  return response;
}

Response Serve(const FileTree& tree, const Request& request) {
  std::string url =
      request.path.empty() || request.path.front() != '/' ? "/" + request.path : request.path;
  // An index page has one address, its folder's. The folder branch below reads the index straight
  // from the tree, so this redirect does not loop.
  if (url.ends_with("/index.html")) return Redirect(request, "./");

  // The path in the tree: no leading or trailing slash, "" for the root.
  std::string_view name = url;
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);

  if (tree.IsFolder(name)) {
    // Relative links in the page resolve against the last slash, so "/docs" must first become
    // "/docs/". The root always passes, as its address is at least "/".
    if (!url.ends_with('/')) return Redirect(request, std::string(BaseName(url)) + "/");
    std::string index = name.empty() ? "index.html" : std::string(name) + "/index.html";
    if (const std::string_view* data = tree.File(index)) return Content(index, *data);
    return Listing(tree, name);
  }
  const std::string_view* data = tree.File(name);
  if (data == nullptr) return TextResponse(404, "404 page not found");
  // For "/a.txt/" the browser resolves "../a.txt" to "/a.txt".
  if (url.ends_with('/')) return Redirect(request, "../" + std::string(BaseName(url)));
  return Content(name, *data);
}

}  // namespace

FileTree::FileTree(std::span<const tolvane::EmbeddedFile> files) {
  // With a repeated path the first entry stays, as emplace does not overwrite.
  for (const tolvane::EmbeddedFile& file : files) files_.emplace(std::string(file.path), file.data);
}

tolvane::Result<FileTree> FileTree::Sub(std::string_view dir) const {
  if (!IsCleanRelative(dir)) return tolvane::Fail(fmt::format("sub {}: invalid argument", dir));
  // The slash keeps "dist2/x" out of "dist". A folder that matches nothing gives an empty tree,
  // not an error.
  std::string prefix = std::string(dir) + "/";
  FileTree sub;
  for (const auto& [path, data] : files_) {
    if (path.starts_with(prefix)) sub.files_.emplace(path.substr(prefix.size()), data);
  }
  return sub;
}

// The pointer refers into the map, so it is valid only while the tree lives; null means no such
// file.
const std::string_view* FileTree::File(std::string_view path) const {
  auto it = files_.find(path);
  return it == files_.end() ? nullptr : &it->second;
}

bool FileTree::IsFolder(std::string_view path) const {
  if (path.empty()) return !files_.empty();
  std::string prefix = std::string(path) + "/";
  // Paths with a common prefix lie together in the sorted map, so the first one not below the
  // prefix decides.
  auto it = files_.lower_bound(prefix);
  return it != files_.end() && it->first.starts_with(prefix);
}

// Lists direct children only, in byte order: "js/a.js", "js/lib/x.js" and "js/lib/y.js" give
// "a.js" and the folder "lib" for "js".
std::vector<FileTree::Entry> FileTree::List(std::string_view dir) const {
  std::string prefix = dir.empty() ? "" : std::string(dir) + "/";
  std::map<std::string, bool> entries;
  for (auto it = files_.lower_bound(prefix); it != files_.end() && it->first.starts_with(prefix);
       ++it) {
    std::string_view rest = std::string_view(it->first).substr(prefix.size());
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
      entries.emplace(std::string(rest), false);
    } else {
      // Assignment merges a folder's many files into one entry, and lets the folder win over a
      // file of the same name.
      entries[std::string(rest.substr(0, slash))] = true;
    }
  }
  std::vector<Entry> list;
  for (auto& [name, folder] : entries) list.push_back({name, folder});
  return list;
}

std::string ContentType(std::string_view name, std::string_view data) {
  static const std::map<std::string, std::string, std::less<>> kByExtension = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  std::string_view base = BaseName(name);
  // Only the last dot of the final element counts: "app.min.JS" is looked up as ".js", and a dot
  // in a folder name is ignored.
  if (size_t dot = base.rfind('.'); dot != std::string_view::npos) {
    auto it = kByExtension.find(Lower(base.substr(dot)));
    if (it != kByExtension.end()) return it->second;
  }
  return Sniff(data);
}

Handler FileServer(FileTree tree) {
  // Copies of the handler share this one tree; it is const, so requests read it without a lock.
  auto shared = std::make_shared<const FileTree>(std::move(tree));
  return [shared](const Request& request) { return Serve(*shared, request); };
}

tolvane::Result<Handler> FileServer(std::span<const tolvane::EmbeddedFile> files,
                                    std::string_view root) {
  auto sub = FileTree(files).Sub(root);
  if (!sub) return std::unexpected(sub.error());
  return FileServer(*std::move(sub));
}

}  // namespace web
