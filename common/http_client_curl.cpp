/*
 * Sends a request over libcurl. Send turns the request into options on a fresh easy handle, then
 * blocks in curl_easy_perform, which calls back into the functions below on the same thread. They
 * share one CurlTransfer on Send's stack, handed to curl as a plain pointer: head lines and body
 * bytes go into its Transfer, and a chunked upload is drawn from its view. Transfer::Finish then
 * turns the status and any failure into the result.
 */
#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/http_client.h"
#include "common/http_transfer.h"
#include "common/text.h"

namespace net {
namespace {

// curl_global_init must come before any handle is made; call_once makes threads sending their
// first requests together wait for it.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The transfer and, for a chunked upload, what is left to send.
struct CurlTransfer {
  // Both members refer to the caller's request, which must outlive this object.
  explicit CurlTransfer(const HttpRequest& request) : request(request), transfer(request) {}
  const HttpRequest& request;
  transfer::Transfer transfer;
  // A view into the request's body, cut from the front as OnUpload hands bytes over.
  std::string_view upload;
};

// Returning a count other than the length given makes curl abort the transfer, which is how a
// refusal from AddBody stops it.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<CurlTransfer*>(user);
  size_t length = size * count;
  return t->transfer.AddBody(std::string_view(data, length)) ? length : 0;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<CurlTransfer*>(user);
  size_t length = size * count;
  t->transfer.AddHeadLine(std::string_view(data, length));
  return length;
}

// Returning 0 tells curl that the body is complete. With 100000 bytes left and room for 65536, the
// calls return 65536, then 34464, then 0.
size_t OnUpload(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<CurlTransfer*>(user);
  size_t n = std::min(size * count, t->upload.size());
  std::memcpy(buffer, t->upload.data(), n);
  t->upload.remove_prefix(n);
  return n;
}

// A nonzero return would abort the transfer.
int OnProgress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* t = static_cast<CurlTransfer*>(user);
  if (t->request.on_progress) t->request.on_progress(total, now);
  return 0;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

tolvane::Result<HttpResponse> Send(const HttpRequest& request) {
  InitCurlOnce();
  std::unique_ptr<CURL, CurlDeleter> owner(curl_easy_init());
  if (!owner) return tolvane::Fail("failed to create an HTTP transfer");
  CURL* curl = owner.get();

  CurlTransfer t(request);
  // Checked before any option is set, so a refused request never reaches the network; status 0
  // stands for no answer.
  if (auto refused = transfer::Refusal(request)) return t.transfer.Finish(0, std::move(refused));

  // Exactly the caller's headers: the transport's own Accept, Expect and
  // Content-Type are switched off by naming them without a value.
  curl_slist* raw_headers = nullptr;
  // curl_slist_append copies the text, so a temporary line will do.
  auto add = [&](const std::string& line) {
    raw_headers = curl_slist_append(raw_headers, line.c_str());
  };
  for (const auto& [name, value] : request.headers) {
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  for (const char* own : {"Accept", "Expect", "Content-Type"}) {
    if (!transfer::Names(request, own)) add(std::string(own) + ":");
  }
  // With this header curl does the chunk framing itself, and OnUpload supplies plain bytes.
  if (request.body && request.chunked) add("Transfer-Encoding: chunked");
  // curl keeps only the pointer to the list, so the list must live until the transfer is over.
  std::unique_ptr<curl_slist, SlistDeleter> header_owner(raw_headers);

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, raw_headers);
  if (!transfer::Names(request, "User-Agent")) curl_easy_setopt(curl, CURLOPT_USERAGENT, nullptr);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, request.protocols.c_str());
  // Redirects have their own scheme list in curl, whose default is wider than https.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, request.protocols.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 demands that the certificate match the host name.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  std::string ca_file = transfer::ExtraCaFile();
  if (!ca_file.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
    // CAINFO replaces curl's default bundle, so the system's certificate directory is named to
    // keep its authorities accepted beside the extra file.
    curl_easy_setopt(curl, CURLOPT_CAPATH, "/etc/ssl/certs");
  }
  // Keeps curl from using signals for time-outs, which is unsafe in a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (request.low_speed_bytes > 0) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(request.low_speed_bytes));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(request.low_speed_time.count()));
  }
  if (request.max_body_bytes) {
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(*request.max_body_bytes));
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
    // NOBODY rather than a custom method name: with the name alone, curl would wait for a body
    // that a HEAD answer never has.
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
      // curl does not copy these bytes, so the request's body must stay unchanged until perform
      // returns. The explicit size lets the body contain zero bytes.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body->size()));
    }
  }

  char message[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, message);
  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  // Read even after a failure, since a transfer can break off, or be stopped by a callback, once
  // the status has arrived.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (code == CURLE_FILESIZE_EXCEEDED) t.transfer.BodyOverLimit();
  std::optional<std::string> failure;
  if (code != CURLE_OK) {
    // The error buffer usually names the host or cause; curl's generic text for the code is used
    // when it stayed empty.
    failure =
        message[0] != '\0' ? std::string(tolvane::TrimBlanks(message)) : curl_easy_strerror(code);
  }
  return t.transfer.Finish(static_cast<int>(status), std::move(failure));
}

bool SendsChunkedBodies() { return true; }

}  // namespace net
