/*
 * Checks that asking the machine to stay awake succeeds, also where no service is there to be
 * asked, and which D-Bus error names mean such an absence. Windows makes the real system call;
 * other platforms point the system bus at a socket that does not exist.
 */
#include "platform/power.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace {

#ifdef _WIN32
// The system takes the request itself (SetThreadExecutionState); under Wine
// the call answers without keeping anything awake, so only its success and
// its repetition are seen here.
TEST(StayAwakeTest, TheSystemTakesTheRequestAgainAndAgain) {
  for (int i = 0; i < 2; ++i) {
    auto awake = platform::StayAwake();
    EXPECT_TRUE(awake.has_value()) << awake.error().Message();
  }
  // This name counts as an absent manager in the other branch, but not on Windows.
  EXPECT_FALSE(platform::IsSleepManagerAbsent("org.freedesktop.DBus.Error.ServiceUnknown"));
}
#else
TEST(StayAwakeTest, SucceedsWhenNoSleepManagerIsReachable) {
  // Kept as a copy, since setenv may invalidate getenv's pointer; nullopt means the variable was
  // unset and must be unset again.
  std::optional<std::string> previous;
  if (const char* value = getenv("DBUS_SYSTEM_BUS_ADDRESS")) previous = value;
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tolvane-test-bus", 1);
  auto awake = platform::StayAwake();
  if (previous) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", previous->c_str(), 1);
  } else {
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  EXPECT_TRUE(awake.has_value()) << awake.error().Message();
}

// A manager that refuses is still present, so its refusal stays an error.
TEST(StayAwakeTest, OnlyAnAbsentManagerCountsAsNothingToAsk) {
  EXPECT_TRUE(platform::IsSleepManagerAbsent("org.freedesktop.DBus.Error.ServiceUnknown"));
  EXPECT_TRUE(platform::IsSleepManagerAbsent("org.freedesktop.DBus.Error.NameHasNoOwner"));
  EXPECT_TRUE(platform::IsSleepManagerAbsent("org.freedesktop.DBus.Error.Spawn.ServiceNotFound"));
  EXPECT_FALSE(platform::IsSleepManagerAbsent("org.freedesktop.DBus.Error.AccessDenied"));
  EXPECT_FALSE(platform::IsSleepManagerAbsent("org.freedesktop.DBus.Error.InteractiveAuthorizationRequired"));
  EXPECT_FALSE(platform::IsSleepManagerAbsent(""));
}
#endif

}  // namespace
