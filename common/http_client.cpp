#include "common/http_client.h"

#include <curl/curl.h>
#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>

namespace net {
namespace {

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::mutex& CaMutex() {
  static std::mutex m;
  return m;
}
std::string& CaFile() {
  static std::string path;
  return path;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

struct Transfer {
  const HttpRequest* request = nullptr;
  HttpResponse response;
  int64_t received = 0;
  bool over_limit = false;
  bool sink_refused = false;
  bool head_delivered = false;
  bool head_refused = false;
  // Chunked upload: what is left to send.
  std::string_view upload;
};

// Hands the head to the caller once; false when the caller wants no body.
bool DeliverHead(Transfer& t) {
  if (t.head_delivered || !t.request->on_head) return true;
  t.head_delivered = true;
  t.head_refused = !t.request->on_head(t.response);
  return !t.head_refused;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t length = size * count;
  if (!DeliverHead(*t)) return 0;
  t->received += static_cast<int64_t>(length);
  if (t->request->max_body_bytes && t->received > *t->request->max_body_bytes) {
    t->over_limit = true;
    return 0;
  }
  if (t->request->on_data) {
    if (!t->request->on_data(std::string_view(data, length))) {
      t->sink_refused = true;
      return 0;
    }
  } else {
    t->response.body.append(data, length);
  }
  return length;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t length = size * count;
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    // A new status line: an earlier answer (a redirect, 100 Continue) is
    // forgotten.
    t->response.headers.clear();
    t->response.reason.clear();
    t->response.status = 0;
    std::string_view rest = Trim(line);
    size_t first = rest.find(' ');
    if (first != std::string_view::npos) {
      std::string_view code = rest.substr(first + 1, 3);
      int status = 0;
      if (std::from_chars(code.data(), code.data() + code.size(), status).ec == std::errc()) {
        t->response.status = status;
      }
      size_t second = rest.find(' ', first + 1);
      if (second != std::string_view::npos) t->response.reason = std::string(Trim(rest.substr(second + 1)));
    }
    return length;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response.headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                                     std::string(Trim(line.substr(colon + 1))));
  }
  return length;
}

size_t OnUpload(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = std::min(size * count, t->upload.size());
  std::memcpy(buffer, t->upload.data(), n);
  t->upload.remove_prefix(n);
  return n;
}

int OnProgress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->request->on_progress) t->request->on_progress(total, now);
  return 0;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

std::string HttpResponse::Status() const {
  std::string_view phrase = reason.empty() ? StatusText(status) : std::string_view(reason);
  return phrase.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, phrase);
}

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualNoCase(key, name)) return value;
  }
  return std::nullopt;
}

HttpRequest FileDownload(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  request.protocols = "https";
  request.max_redirects = 10;
  request.connect_timeout = std::chrono::milliseconds{30'000};
  request.timeout = std::chrono::milliseconds{0};
  request.low_speed_bytes = 1024;
  request.low_speed_time = std::chrono::seconds{60};
  return request;
}

bool IsUnreachable(const tolvane::Error& error) { return error.Find<UnreachableError>() != nullptr; }

void SetExtraCaFile(std::string path) {
  std::lock_guard lock(CaMutex());
  CaFile() = std::move(path);
}

tolvane::Result<HttpResponse> Send(const HttpRequest& request) {
  InitCurlOnce();
  std::unique_ptr<CURL, CurlDeleter> owner(curl_easy_init());
  if (!owner) return tolvane::Fail("failed to create an HTTP transfer");
  CURL* curl = owner.get();

  Transfer t;
  t.request = &request;

  // Exactly the caller's headers: the transport's own Accept, Expect and
  // Content-Type are switched off by naming them without a value.
  curl_slist* raw_headers = nullptr;
  auto add = [&](const std::string& line) { raw_headers = curl_slist_append(raw_headers, line.c_str()); };
  bool has_user_agent = false;
  for (const auto& [name, value] : request.headers) {
    if (EqualNoCase(name, "User-Agent")) has_user_agent = true;
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  auto named = [&](std::string_view n) {
    return std::any_of(request.headers.begin(), request.headers.end(),
                       [&](const auto& h) { return EqualNoCase(h.first, n); });
  };
  if (!named("Accept")) add("Accept:");
  if (!named("Expect")) add("Expect:");
  if (!named("Content-Type")) add("Content-Type:");
  if (request.body && request.chunked) add("Transfer-Encoding: chunked");
  std::unique_ptr<curl_slist, SlistDeleter> header_owner(raw_headers);

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, raw_headers);
  if (!has_user_agent) curl_easy_setopt(curl, CURLOPT_USERAGENT, nullptr);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, request.protocols.c_str());
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, request.protocols.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  {
    std::lock_guard lock(CaMutex());
    if (!CaFile().empty()) {
      curl_easy_setopt(curl, CURLOPT_CAINFO, CaFile().c_str());
      curl_easy_setopt(curl, CURLOPT_CAPATH, "/etc/ssl/certs");
    }
  }
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (request.low_speed_bytes > 0) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(request.low_speed_bytes));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_time.count()));
  }
  if (request.max_body_bytes) {
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*request.max_body_bytes));
  }
  // The body arrives as the peer sent it: no compression is asked for.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, request.on_progress ? 0L : 1L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);

  if (request.method == "GET" && !request.body) {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    if (request.chunked) {
      t.upload = *request.body;
      curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(curl, CURLOPT_READFUNCTION, OnUpload);
      curl_easy_setopt(curl, CURLOPT_READDATA, &t);
      // UPLOAD means PUT unless told otherwise.
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    }
  }

  char message[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, message);
  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (t.head_refused) {
    t.response.status = static_cast<int>(status);
    t.response.body.clear();
    return std::move(t.response);
  }
  if (t.over_limit || code == CURLE_FILESIZE_EXCEEDED) {
    return tolvane::Fail(fmt::format("{} {}: body larger than {} bytes", request.method, request.url,
                                     request.max_body_bytes.value_or(0)));
  }
  if (t.sink_refused) {
    return tolvane::Fail(fmt::format("{} {}: body could not be stored", request.method, request.url));
  }
  if (code != CURLE_OK) {
    std::string why = message[0] != '\0' ? std::string(Trim(message)) : curl_easy_strerror(code);
    return tolvane::Fail(tolvane::Error(fmt::format("{} {}: {}", request.method, request.url, why))
                             .WithKind(std::make_shared<UnreachableError>()));
  }
  t.response.status = static_cast<int>(status);
  if (!t.head_delivered && t.request->on_head) {
    t.head_delivered = true;
    if (!t.request->on_head(t.response)) t.response.body.clear();
  }
  return std::move(t.response);
}

}  // namespace net
