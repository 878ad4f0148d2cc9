/*
 * Checks whether a request's scheme may be used and gathers one answer while it arrives. Head
 * lines fill response_, the first body bytes hand that head to on_head, and the bytes then go to
 * on_data or into response_.body. AddBody records in a flag why it stopped, and Finish reads the
 * flags to choose between an answer and an error. Finish moves response_ out, so it must be the
 * last call.
 */
#include "common/http_transfer.h"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "common/text.h"

namespace net::transfer {

bool Names(const HttpRequest& request, std::string_view name) {
  return std::any_of(request.headers.begin(), request.headers.end(), [&](const auto& header) {
    return tolvane::EqualAsciiCaseless(header.first, name);
  });
}

bool Allows(const HttpRequest& request, std::string_view scheme) {
  std::string_view list = request.protocols;
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (tolvane::EqualAsciiCaseless(tolvane::TrimBlanks(list.substr(0, comma)), scheme))
      return true;
    // The last entry has no comma after it; without this stop, npos + 1 would wrap to 0 and the
    // loop would not end.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::optional<std::string> Refusal(const HttpRequest& request) {
  size_t end = request.url.find("://");
  std::string_view scheme =
      end == std::string::npos ? std::string_view() : std::string_view(request.url).substr(0, end);
  if (scheme.empty()) return "not an address";
  if (!Allows(request, scheme)) return fmt::format("the scheme {} is not allowed", scheme);
  return std::nullopt;
}

void Transfer::AddHeadLine(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    response_.headers.clear();
    response_.reason.clear();
    response_.status = 0;
    std::string_view rest = tolvane::TrimBlanks(line);
    size_t first = rest.find(' ');
    if (first != std::string_view::npos) {
      // "HTTP/1.1 404 Not Found" has spaces at 8 and 12, giving 404 and "Not Found"; a code that
      // is no number leaves the status at 0.
      std::string_view code = rest.substr(first + 1, 3);
      int status = 0;
      if (std::from_chars(code.data(), code.data() + code.size(), status).ec == std::errc()) {
        response_.status = status;
      }
      size_t second = rest.find(' ', first + 1);
      if (second != std::string_view::npos) {
        response_.reason = std::string(tolvane::TrimBlanks(rest.substr(second + 1)));
      }
    }
    return;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    response_.headers.emplace_back(std::string(tolvane::TrimBlanks(line.substr(0, colon))),
                                   std::string(tolvane::TrimBlanks(line.substr(colon + 1))));
  }
}

bool Transfer::DeliverHead() {
  if (head_delivered_ || !request_.on_head) return true;
  head_delivered_ = true;
  head_refused_ = !request_.on_head(response_);
  return !head_refused_;
}

bool Transfer::AddBody(std::string_view bytes) {
  if (!DeliverHead()) return false;
  // Counted before the check, so the piece that crosses the limit is not delivered at all: with a
  // limit of 10, pieces of 6 and 4 pass, but 6 and 5 stop at 11.
  received_ += static_cast<int64_t>(bytes.size());
  if (request_.max_body_bytes && received_ > *request_.max_body_bytes) {
    over_limit_ = true;
    return false;
  }
  if (request_.on_data) {
    if (!request_.on_data(bytes)) {
      sink_refused_ = true;
      return false;
    }
  } else {
    response_.body.append(bytes);
  }
  return true;
}

tolvane::Result<HttpResponse> Transfer::Finish(int status, std::optional<std::string> failure) {
  // The flags come before failure because a transport may report the stop that AddBody asked for
  // as a failure of its own. A refused head still gives an answer, without its body.
  if (head_refused_) {
    response_.status = status;
    response_.body.clear();
    return std::move(response_);
  }
  if (over_limit_) {
    return tolvane::Fail(fmt::format("{} {}: body larger than {} bytes", request_.method,
                                     request_.url, request_.max_body_bytes.value_or(0)));
  }
  if (sink_refused_) {
    return tolvane::Fail(
        fmt::format("{} {}: body could not be stored", request_.method, request_.url));
  }
  if (failure) {
    // The peer gave no answer to read: the caller may tell the user that
    // it cannot be reached, rather than what it refused.
    return tolvane::Fail(
        tolvane::Error(fmt::format("{} {}: {}", request_.method, request_.url, *failure))
            .WithKind(std::make_shared<UnreachableError>()));
  }
  response_.status = status;
  // Without body bytes AddBody may not have delivered the head, so on_head is called here, once
  // the final status is set.
  if (!head_delivered_ && request_.on_head) {
    head_delivered_ = true;
    if (!request_.on_head(response_)) response_.body.clear();
  }
  return std::move(response_);
}

}  // namespace net::transfer
