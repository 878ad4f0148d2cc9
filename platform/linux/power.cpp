#include "platform/power.h"

#include <fcntl.h>

#include <mutex>
#include <optional>
#include <string>

#include "platform/dynamic_library.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

// The few parts of the system bus library's C interface used here. Its
// development headers are not a build dependency: the library is loaded at
// run time when the machine has it, and its interface is stable.
struct BusError {
  const char* name;
  const char* message;
  unsigned int dummy1 : 1;
  unsigned int dummy2 : 1;
  unsigned int dummy3 : 1;
  unsigned int dummy4 : 1;
  unsigned int dummy5 : 1;
  void* padding1;
};

constexpr int kBusSystem = 1;
constexpr int kTypeInvalid = 0;
constexpr int kTypeString = 's';
constexpr int kTypeUnixFd = 'h';
constexpr int kCallTimeoutMs = 10000;

struct BusApi {
  void (*error_init)(BusError*);
  void (*error_free)(BusError*);
  void* (*bus_get_private)(int, BusError*);
  void (*connection_set_exit_on_disconnect)(void*, unsigned int);
  void (*connection_close)(void*);
  void (*connection_unref)(void*);
  void* (*message_new_method_call)(const char*, const char*, const char*, const char*);
  unsigned int (*message_append_args)(void*, int, ...);
  void* (*connection_send_with_reply_and_block)(void*, void*, int, BusError*);
  unsigned int (*message_get_args)(void*, BusError*, int, ...);
  void (*message_unref)(void*);
};

template <class F>
bool Resolve(const DynamicLibrary& library, const char* name, F& slot) {
  auto symbol = library.Symbol(name);
  if (!symbol) return false;
  slot = reinterpret_cast<F>(*symbol);
  return true;
}

// The loaded library, or none when the machine has no system bus library.
const BusApi* LoadBusApi() {
  static std::optional<BusApi> api = []() -> std::optional<BusApi> {
    auto library = DynamicLibrary::Open("libdbus-1.so.3");
    if (!library) return std::nullopt;
    BusApi loaded{};
    bool ok = Resolve(*library, "dbus_error_init", loaded.error_init) &&
              Resolve(*library, "dbus_error_free", loaded.error_free) &&
              Resolve(*library, "dbus_bus_get_private", loaded.bus_get_private) &&
              Resolve(*library, "dbus_connection_set_exit_on_disconnect",
                      loaded.connection_set_exit_on_disconnect) &&
              Resolve(*library, "dbus_connection_close", loaded.connection_close) &&
              Resolve(*library, "dbus_connection_unref", loaded.connection_unref) &&
              Resolve(*library, "dbus_message_new_method_call", loaded.message_new_method_call) &&
              Resolve(*library, "dbus_message_append_args", loaded.message_append_args) &&
              Resolve(*library, "dbus_connection_send_with_reply_and_block",
                      loaded.connection_send_with_reply_and_block) &&
              Resolve(*library, "dbus_message_get_args", loaded.message_get_args) &&
              Resolve(*library, "dbus_message_unref", loaded.message_unref);
    if (!ok) return std::nullopt;
    // The library registers exit handlers and keeps global state: it stays.
    library->KeepLoaded();
    return loaded;
  }();
  return api ? &*api : nullptr;
}

// The held lock: the sleep manager keeps it while this descriptor is open,
// that is until the process ends.
std::mutex lock_mutex;
UniqueFd held_lock;

}  // namespace

bool IsSleepManagerAbsent(std::string_view name) {
  return name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
         name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
         name == "org.freedesktop.DBus.Error.NoServer" ||
         name == "org.freedesktop.DBus.Error.NoReply" ||
         name == "org.freedesktop.DBus.Error.Disconnected" ||
         name.starts_with("org.freedesktop.DBus.Error.Spawn.");
}

tolvane::Status StayAwake() {
  std::lock_guard guard(lock_mutex);
  if (held_lock.Valid()) return {};
  const BusApi* bus = LoadBusApi();
  if (bus == nullptr) return {};

  BusError error{};
  bus->error_init(&error);
  void* connection = bus->bus_get_private(kBusSystem, &error);
  if (connection == nullptr) {
    // No system bus: no sleep manager to ask.
    bus->error_free(&error);
    return {};
  }
  // By default the library ends the whole process when the bus goes away.
  bus->connection_set_exit_on_disconnect(connection, 0);

  tolvane::Status result;
  void* call = bus->message_new_method_call("org.freedesktop.login1", "/org/freedesktop/login1",
                                            "org.freedesktop.login1.Manager", "Inhibit");
  if (call == nullptr) {
    result = tolvane::Fail("inhibit sleep: out of memory");
  } else {
    const char* what = "sleep";
    const char* who = "tolvaned";
    const char* why = "Mining";
    const char* mode = "block";
    if (!bus->message_append_args(call, kTypeString, &what, kTypeString, &who, kTypeString, &why,
                                  kTypeString, &mode, kTypeInvalid)) {
      result = tolvane::Fail("inhibit sleep: out of memory");
    } else {
      void* reply =
          bus->connection_send_with_reply_and_block(connection, call, kCallTimeoutMs, &error);
      if (reply == nullptr) {
        std::string name = error.name != nullptr ? error.name : "";
        if (!IsSleepManagerAbsent(name)) {
          result = tolvane::Fail("inhibit sleep: " + name + ": " +
                                 (error.message != nullptr ? error.message : ""));
        }
        bus->error_free(&error);
      } else {
        int fd = -1;
        if (bus->message_get_args(reply, &error, kTypeUnixFd, &fd, kTypeInvalid) && fd >= 0) {
          // Children must not hold the lock on past the daemon.
          ::fcntl(fd, F_SETFD, FD_CLOEXEC);
          held_lock.Reset(fd);
        } else {
          result = tolvane::Fail(std::string("inhibit sleep: unexpected answer: ") +
                                 (error.message != nullptr ? error.message : ""));
          bus->error_free(&error);
        }
        bus->message_unref(reply);
      }
    }
    bus->message_unref(call);
  }
  bus->connection_close(connection);
  bus->connection_unref(connection);
  return result;
}

}  // namespace platform
