#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/http_client.h"

// What the transports of Send share (libcurl on Linux, WinHTTP on
// Windows): the reading of an answer's head and the delivery of its body,
// so that callers see the same answers, limits and errors from both.
namespace net::transfer {

// The extra authority file of SetExtraCaFile; empty: none.
std::string ExtraCaFile();
// Whether the request names header `name` itself.
bool Names(const HttpRequest& request, std::string_view name);
// Whether `scheme` is one of the request's comma-separated protocols.
bool Allows(const HttpRequest& request, std::string_view scheme);
// Why the request's own address may not be asked, if it may not: its
// scheme is not one of the request's protocols.
std::optional<std::string> Refusal(const HttpRequest& request);

// One Send's answer while it arrives.
class Transfer {
 public:
  explicit Transfer(const HttpRequest& request) : request_(request) {}

  // One line of the answer's head, with or without its line end. A status
  // line starts a new answer: an earlier one (a redirect, 100 Continue) is
  // forgotten.
  void AddHeadLine(std::string_view line);
  // Body bytes as they arrive, in order. False ends the transfer: the
  // caller wants no body, the body outgrew its limit or the sink refused
  // the bytes.
  bool AddBody(std::string_view bytes);
  // The transport refused a body announced as larger than its limit.
  void BodyOverLimit() { over_limit_ = true; }

  const HttpResponse& Head() const { return response_; }
  int64_t Received() const { return received_; }

  // What Send answers once the transport is done with status `status`;
  // `failure` is the transport's own account of what went wrong, if
  // anything did.
  tolvane::Result<HttpResponse> Finish(int status, std::optional<std::string> failure);

 private:
  // Hands the head to the caller once; false when it wants no body.
  bool DeliverHead();

  const HttpRequest& request_;
  HttpResponse response_;
  int64_t received_ = 0;
  bool over_limit_ = false;
  bool sink_refused_ = false;
  bool head_delivered_ = false;
  bool head_refused_ = false;
};

}  // namespace net::transfer
