/*
 * Keeps a websocket to the service open and obeys the commands that arrive on it.
 * WebsocketServeReconnect dials again after each ended connection, WebsocketServe reads one
 * connection's messages in turn, and WebsocketHandle either changes the shared pause flag or has
 * WebsocketSend collect, build and write a state reply. Messages are handled on the reading
 * thread, so the next one is not read until the current reply is done.
 */
#include "daemon/service/websocket.h"

#include <fmt/core.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

#include "common/log.h"
#include "common/text.h"
#include "daemon/service/state.h"

namespace service {
namespace {

using tolvane::Fail;
using tolvane::Status;
namespace log = tolvane::log;

constexpr std::string_view kPauseMining = "browser.pauseMining";
constexpr std::string_view kStartMining = "browser.startMining";
constexpr std::string_view kStreamState = "browser.streamState";

// The generator is shared by all callers and is not thread-safe by itself, hence the lock around
// the draw. Both bounds, 0 and 9999, can occur.
std::chrono::milliseconds RandomJitter() {
  static std::mutex mutex;
  static std::mt19937_64 source{std::random_device{}()};
  std::uniform_int_distribution<int64_t> spread(0, 9999);
  std::lock_guard lock(mutex);
  return std::chrono::milliseconds(spread(source));
}

// Sleeps `duration`; false when `stop` was requested first.
bool SleepFor(std::stop_token stop, std::chrono::milliseconds duration) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  return !wake.wait_for(lock, stop, duration, [] { return false; });
}

// The "command" of a received message; a message that is not an object of
// the command's form is an error. A JSON null carries no command.
tolvane::Result<std::string> DecodeCommand(std::string_view bytes) {
  // With exceptions turned off, malformed input gives a discarded value instead of a throw.
  nlohmann::json document = nlohmann::json::parse(bytes, nullptr, false);
  if (document.is_discarded()) return Fail("failed to decode command: not valid JSON");
  if (document.is_null()) return std::string();
  if (!document.is_object()) return Fail("failed to decode command: not a JSON object");
  // "source" is checked for its type although its value is not used: {"source": 1, "command":
  // "browser.pauseMining"} is refused and does not pause. Null or missing fields pass.
  for (const char* key : {"source", "command"}) {
    auto field = document.find(key);
    if (field != document.end() && !field->is_string() && !field->is_null()) {
      return Fail(fmt::format("failed to decode command: \"{}\" is not a text", key));
    }
  }
  auto command = document.find("command");
  // The empty text matches no known command, so such a message is ignored without an error.
  if (command == document.end() || command->is_null()) return std::string();
  return command->get<std::string>();
}

}  // namespace

std::vector<std::pair<std::string, std::string>> WebsocketHeaders(const store::Session& session,
                                                                  const store::Computer& computer) {
  return {
      {"User-Agent", fmt::format("TolvaneApp/{}", kWebsocketAppVersion)},
      {"X-App-Version", std::string(kWebsocketAppVersion)},
      {"Authorization", "Token " + session.AuthToken},
      {"Content-Type", "application/json"},
      {"Accept", "application/json"},
      {"X-App-Computer-ID", fmt::format("{}", computer.ServerComputerID)},
  };
}

// With the default delay and jitter the wait lies between 5000 and 14999 ms. A jitter function in
// the options replaces the random draw entirely.
std::chrono::milliseconds ReconnectWait(const WebsocketOptions& options) {
  return options.reconnect_delay + (options.jitter ? options.jitter() : RandomJitter());
}

void WebsocketServeReconnect(std::stop_token stop, const WebsocketEnv& env,
                             const store::Session& session, const store::Computer& computer) {
  while (!stop.stop_requested()) {
    Status served = WebsocketServe(stop, env, session, computer);
    // Tested before logging, so a connection that ended because of the stop is not reported as an
    // error.
    if (stop.stop_requested()) return;
    if (!served)
      log::Printf("WebsocketServe error: {}", tolvane::LogText(served.error().Message()));
    if (!SleepFor(stop, ReconnectWait(env.options))) return;
  }
}

Status WebsocketServe(std::stop_token stop, const WebsocketEnv& env, const store::Session& session,
                      const store::Computer& computer) {
  WebsocketDialOptions dial;
  dial.url = env.url;
  dial.path = std::string(kWebsocketPath);
  dial.headers = WebsocketHeaders(session, computer);
  dial.extra_ca_file = env.extra_ca_file;
  dial.handshake_timeout = env.options.handshake_timeout;
  dial.read_limit = kWebsocketReadLimit;

  log::Print("Websocket connecting");
  auto connection = WebsocketConnection::Dial(dial, stop);
  if (!connection) return std::unexpected(connection.error());
  // Aborts the connection from the thread that requests the stop, as the loop below may be blocked
  // in Read. If the stop came during the dial, the callback runs right here. Declared after the
  // connection, it is unregistered before the connection is destroyed.
  std::stop_callback abort(stop, [&] { (*connection)->Abort(); });
  (*connection)->StartPinger(env.options.ping_interval, env.options.pong_timeout);
  while (true) {
    auto message = (*connection)->Read();
    // The loop's only exit. A message that cannot be decoded or answered is logged below, and
    // reading goes on.
    if (!message) return std::unexpected(message.error());
    if (Status s = WebsocketHandle(env, **connection, message->kind, message->data); !s) {
      log::Printf("Websocket handle error: {}", tolvane::LogText(s.error().Message()));
    }
  }
}

Status WebsocketHandle(const WebsocketEnv& env, WebsocketConnection& connection, MessageKind kind,
                       std::string_view bytes) {
  log::Printf("Websocket handling message: {}, {}", MessageKindName(kind), tolvane::LogText(bytes));
  auto command = DecodeCommand(bytes);
  if (!command) return std::unexpected(command.error());
  // Commands are compared exactly, including case. Setting a flag that is already set changes
  // nothing, so repeated commands do no harm.
  if (*command == kPauseMining) {
    env.pause.store(true);
  } else if (*command == kStartMining) {
    env.pause.store(false);
  } else if (*command == kStreamState) {
    log::Print("Websocket sending");
    return WebsocketSend(env, connection);
  }
  return {};
}

Status WebsocketSend(const WebsocketEnv& env, WebsocketConnection& connection) {
  // Takes the computer held at this moment, which may differ from the one the handshake named. The
  // shared pointer keeps it alive while its name is copied; with none held, the name is empty.
  std::shared_ptr<const store::Computer> computer = env.computer.load();
  // The pause flag is read once per reply, so a change during the queries shows only in the next
  // one.
  auto input = CollectState(env.state, env.pause.load(), computer ? computer->Name : "");
  if (!input) return std::unexpected(input.error());
  auto reply = BuildStateResponse(*input);
  if (!reply) return std::unexpected(reply.error());
  return connection.WriteText(std::move(*reply));
}

}  // namespace service
