/*
 * Lets the hardware tests run detection against fakes instead of the machine. The constructor
 * points detection_ at the fake PCI tree and a fixed processor, and SetUp seeds the rows that the
 * lookups by type, vendor and bus need. A test adds cards to tree_, may change detection_, then
 * reads with Cards or the detection functions and can hand the result to Store to look at the
 * database. Log lines reach lines_ through a process-wide sink, under mutex_, until the destructor
 * takes the sink away.
 */
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"
#include "daemon/catalogue/seed.h"
#include "daemon/hardware/readings.h"
#include "tests/fakes/pci/fake_pci_tree.h"
#include "tests/support/store_fixture.h"

namespace hardware_test {

// A seeded catalogue, a fake PCI tree, a known processor and the daemon's
// log lines.
class DetectionTest : public testing_support::StoreTest {
 protected:
  DetectionTest() {
    detection_.display = tree_.Enumeration();
    detection_.probe_folder = CARDPROBE_DIR;
    detection_.tool_timeout = std::chrono::seconds(10);
    detection_.cpu_identity = [] {
      // The outer blanks and the NULs at the end must be gone in the stored device name.
      return platform::CpuIdentity{
          "GenuineIntel",
          std::string("  Intel(R) Core(TM) i7-9700K CPU @ 3.60GHz") + std::string(7, '\0')};
    };
    // The sink keeps a pointer to this fixture, so the destructor has to clear it before lines_
    // and mutex_ go away.
    tolvane::log::SetSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~DetectionTest() override { tolvane::log::SetSinkForTesting({}); }

  void SetUp() override {
    // A fatal failure in SetUp makes the test framework skip the test body, so no test runs on a
    // half-seeded catalogue.
    ASSERT_TRUE(catalogue::UpdateDeviceTypes(client_));
    ASSERT_TRUE(catalogue::UpdateVendors(client_));
    ASSERT_TRUE(catalogue::UpdateBuses(client_));
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  // The readings of GraphicsCards, failing the test on an error.
  hardware::DeviceReadings Cards() {
    auto cards = hardware::GraphicsCards(client_, detection_);
    EXPECT_TRUE(cards) << cards.error().Message();
    // ASSERT cannot be used in a function that returns a value, so after the recorded failure the
    // caller gets an empty list.
    return cards ? *cards : hardware::DeviceReadings{};
  }

  // Stores the readings as one pass of computer 1 would.
  void Store(const hardware::DeviceReadings& readings) {
    // IGNORE lets a test store several passes: the user and the computer are made by the first
    // call and kept by later ones.
    db_.Exec(
        "INSERT OR IGNORE INTO user (id, username, created_at) VALUES (1, 'u', 0);\n"
        "INSERT OR IGNORE INTO computer (id, created_at, user_id) VALUES (1, 0, 1);");
    store::Computer computer;
    computer.ID = 1;
    auto reading = hardware::CreateReading(client_, computer, 1000);
    ASSERT_TRUE(reading) << reading.error().Message();
    auto stored = hardware::UpdateDevices(client_, **reading, computer, readings);
    ASSERT_TRUE(stored) << stored.error().Message();
  }

  static fakes::FakePciDevice AmdNavi21(std::string slot) {
    return {std::move(slot), 0x030000, 0x1002, 0x73bf, 0x1002, 0x0e3a, 0xc1, std::nullopt};
  }
  static fakes::FakePciDevice NvidiaRtx3060(std::string slot) {
    return {std::move(slot), 0x030000, 0x10de, 0x2503, 0x1462, 0x397d, 0xa1, std::nullopt};
  }
  static fakes::FakePciDevice IntelGraphics(std::string slot) {
    return {std::move(slot), 0x030000, 0x8086, 0x4680, 0x8086, 0x0001, 0x0c, std::nullopt};
  }

  fakes::FakePciTree tree_;
  hardware::Detection detection_;

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace hardware_test
