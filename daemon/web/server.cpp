#include "daemon/web/server.h"

#include <httplib.h>
#include <strings.h>
#include <sys/socket.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "daemon/settings.h"
#include "daemon/web/access.h"

namespace web {
namespace {

enum class State { kIdle, kListening, kEnded };

Request FromHttplib(const httplib::Request& in) {
  Request out;
  out.method = in.method;
  out.path = in.path;
  if (size_t mark = in.target.find('?'); mark != std::string::npos) {
    out.query = in.target.substr(mark + 1);
  }
  for (const auto& [name, value] : in.headers) out.headers.emplace(name, value);
  out.body = in.body;
  return out;
}

void ToHttplib(const Response& in, httplib::Response& out) {
  out.status = in.status;
  std::optional<std::string> type = in.Header("Content-Type");
  if (!in.body.empty()) {
    // Without a declared type a browser must not guess one: a guess of HTML
    // would run a script with the local API's origin.
    out.set_content(in.body, type.value_or("text/plain; charset=utf-8"));
  } else if (type) {
    out.set_header("Content-Type", *type);
  }
  for (const auto& [name, value] : in.headers) {
    if (strcasecmp(name.c_str(), "Content-Type") == 0 ||
        strcasecmp(name.c_str(), "Content-Length") == 0) {
      continue;
    }
    out.set_header(name, value);
  }
}

// The library's default lets a second server share a busy port
// (SO_REUSEPORT), which would split the requests between two daemons.
void ExclusiveSocketOptions(socket_t sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace

struct Server::Impl {
  Handler handler;
  ServerOptions options;
  httplib::Server http;
  std::mutex mutex;
  std::condition_variable changed;
  State state = State::kIdle;
  bool running = false;  // inside ListenAndServe
  bool stop_requested = false;
  int port = 0;
  std::thread thread;

  void Dispatch(const httplib::Request& in, httplib::Response& out) {
    Request request = FromHttplib(in);
    Response response;
    try {
      response = handler(request);
    } catch (const std::exception& e) {
      Fail(in, out, e.what());
      return;
    } catch (...) {
      Fail(in, out, "unknown exception");
      return;
    }
    ApplyCors(request, response);
    ToHttplib(response, out);
  }

  static void Fail(const httplib::Request& in, httplib::Response& out, const char* what) {
    tolvane::log::Printf("http: panic serving {}:{}: {}", in.remote_addr, in.remote_port, what);
    out.status = 500;
    out.set_header("Connection", "close");
  }

  void SetState(State next) {
    {
      std::lock_guard lock(mutex);
      state = next;
    }
    changed.notify_all();
  }
};

Server::Server(Handler handler, ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->options = std::move(options);
  httplib::Server& http = impl_->http;
  http.set_socket_options(ExclusiveSocketOptions);
  http.set_payload_max_length(impl_->options.max_body_bytes);
  http.set_read_timeout(impl_->options.read_timeout);
  http.set_write_timeout(impl_->options.write_timeout);

  Impl* impl = impl_.get();
  http.set_pre_routing_handler([](const httplib::Request& in, httplib::Response& out) {
    // Refused before the body is read.
    Request request = FromHttplib(in);
    if (std::optional<Response> refusal = RefuseForeign(request)) {
      ToHttplib(*refusal, out);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // The library's own router only hands every request over to ours.
  const std::string every_path = "[\\s\\S]*";
  auto dispatch = [impl](const httplib::Request& in, httplib::Response& out) {
    impl->Dispatch(in, out);
  };
  http.Get(every_path, dispatch);
  http.Post(every_path, dispatch);
  http.Put(every_path, dispatch);
  http.Patch(every_path, dispatch);
  http.Delete(every_path, dispatch);
  http.Options(every_path, dispatch);
  http.set_exception_handler(
      [](const httplib::Request& in, httplib::Response& out, std::exception_ptr) {
        Impl::Fail(in, out, "exception in the server");
      });
}

Server::~Server() {
  Stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

tolvane::Status Server::ListenAndServe() {
  Impl& impl = *impl_;
  {
    std::lock_guard lock(impl.mutex);
    if (impl.running) return tolvane::Fail("server already running");
    if (impl.stop_requested) return tolvane::Fail("server stopped");
    impl.running = true;
  }
  auto end = [&impl](tolvane::Status status) {
    {
      std::lock_guard lock(impl.mutex);
      impl.running = false;
      impl.state = State::kEnded;
    }
    impl.changed.notify_all();
    return status;
  };

  const ServerOptions& options = impl.options;
  std::string address = options.host.find(':') != std::string::npos
                            ? "[" + options.host + "]:" + std::to_string(options.port)
                            : options.host + ":" + std::to_string(options.port);
  if (!tolvane::IsLoopbackHost(options.host)) {
    return end(tolvane::Fail("listen tcp " + address + ": not a loopback address"));
  }
  int port = options.port;
  if (port == 0) {
    port = impl.http.bind_to_any_port(options.host);
    if (port <= 0) return end(tolvane::Fail("listen tcp " + address + ": bind failed"));
  } else if (!impl.http.bind_to_port(options.host, port)) {
    return end(tolvane::Fail("listen tcp " + address + ": address in use or unavailable"));
  }
  {
    std::lock_guard lock(impl.mutex);
    impl.port = port;
    impl.state = State::kListening;
  }
  impl.changed.notify_all();

  bool served = impl.http.listen_after_bind();
  bool stopped;
  {
    std::lock_guard lock(impl.mutex);
    stopped = impl.stop_requested;
  }
  if (!served && !stopped) return end(tolvane::Fail("serve " + address + ": listener failed"));
  return end({});
}

void Server::Start() {
  if (impl_->thread.joinable()) return;
  impl_->thread = std::thread([this] { (void)ListenAndServe(); });
}

void Server::Stop() {
  Impl& impl = *impl_;
  std::unique_lock lock(impl.mutex);
  impl.stop_requested = true;
  // The library ignores a stop that comes between binding and listening, so
  // keep asking until ListenAndServe has returned.
  while (impl.running) {
    lock.unlock();
    impl.http.stop();
    lock.lock();
    impl.changed.wait_for(lock, std::chrono::milliseconds(10), [&impl] { return !impl.running; });
  }
  impl.state = State::kEnded;
  impl.changed.notify_all();
}

bool Server::WaitReady(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait_for(lock, timeout, [this] { return impl_->state != State::kIdle; });
  return impl_->state == State::kListening;
}

int Server::Port() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->port;
}

}  // namespace web
