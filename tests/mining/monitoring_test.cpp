// The monitoring report as the service receives it, built from the newest
// stored reading.
#include "daemon/mining/monitoring.h"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/miners/miner_fixture.h"
#include "tests/support/service_fixture.h"

namespace {

using fakes::ServiceEndpoint;
using miners_test::kAmd;
using miners_test::kCpu;
using miners_test::kGpu;
using miners_test::kLolMiner;
using miners_test::kNvidia;
using miners_test::kXmrig;
using miners_test::Pci;

// Checks the JSON body that SendMonitoring sends to the heartbeat endpoint of a fake service. The
// tests store devices, readings and processes, attach hash rates to a reading through Sample,
// send, and compare the whole body that Report returns. Report expects exactly one heartbeat since
// it last ran, so it follows each successful send.
class MonitoringTest : public miners_test::MinerStoreTest {
 protected:
  void SetUp() override {
    MinerStoreTest::SetUp();
    testing_support::UseService(service_.Origin());
    session_.AuthToken = service_.State().token;
    computer_.ServerComputerID = 4242;
  }

  // The body of the one report sent.
  std::string Report() {
    auto sent = service_.Requests(ServiceEndpoint::kHeartbeat);
    EXPECT_EQ(sent.size(), 1u);
    // Without this, the second send of a test would leave two requests and fail the count above.
    service_.ClearRequests();
    return sent.empty() ? "" : sent[0].body;
  }

  // Adds a process_device_reading for each device of the process, then gives the rate to the
  // highest id, a row just inserted. A process with two devices would get its rate on one of them
  // only, so the processes here have one each.
  void Sample(int64_t reading, int64_t process, int64_t coin_algorithm, int64_t rate) {
    db_.Exec(fmt::format(
        "INSERT INTO process_device_reading (reading_id, process_device_id) "
        "SELECT {}, id FROM process_device WHERE process_id = {};\n"
        "INSERT INTO coin_algorithm_reading (process_device_reading_id, coin_algorithm_id, "
        "hashrate) SELECT max(id), {}, {} FROM process_device_reading",
        reading, process, coin_algorithm, rate));
  }

  fakes::FakeService service_;
  store::Session session_;
  store::Computer computer_;
};

TEST_F(MonitoringTest, TheReportSumsEachCoinAndListsTheCardsOfTheNewestReading) {
  int64_t cpu = AddDevice(kCpu, kAmd, "Ryzen");
  int64_t high = AddDevice(kGpu, kNvidia, "RTX 3070");
  int64_t low = AddDevice(kGpu, kAmd, "RX 6600");
  int64_t earlier = AddReading();
  int64_t newest = AddReading();
  for (int64_t reading : {earlier, newest}) {
    AddDeviceReading(reading, cpu, 0);
    AddDeviceReading(reading, high, Pci(3, 0));
    AddDeviceReading(reading, low, Pci(1, 0));
  }
  // The higher card has no fan or power values; the readings list it first.
  db_.Exec(fmt::format(
      "UPDATE device_reading SET core_temperature = 61 WHERE device_id = {0};\n"
      "UPDATE device_reading SET core_temperature = 70, fan_speed = 40, power_usage = 150 "
      "WHERE device_id = {1};\n"
      "UPDATE device_reading SET core_temperature = 55 WHERE device_id = {2}",
      high, low, cpu));
  // Two processes mine erg on the two cards, one xmr on the processor.
  int64_t on_high = AddProcess(kLolMiner, 3, earlier, {high});
  int64_t on_low = AddProcess(kLolMiner, 3, earlier, {low});
  int64_t on_cpu = AddProcess(kXmrig, 1, earlier, {cpu});
  Sample(earlier, on_high, 3, 9'000'000);  // an older reading's rate counts no more
  Sample(newest, on_high, 3, 1'500'000);
  Sample(newest, on_low, 3, 2'600'000);
  Sample(newest, on_cpu, 1, 3'000'000);

  // The erg rates add up to 1'500'000 + 2'600'000 = 4'100'000 and are sent as "4"; with the older
  // 9'000'000 it would be "13". The processor's xmr rate also goes under a _gpu key, but the
  // processor is not in stats. Cards come by ascending pci_id, and values not stored are left out.
  ASSERT_TRUE(mining::SendMonitoring(client_, session_, computer_));
  EXPECT_EQ(Report(), R"({"computer_id":4242,"hashrate_erg_gpu":"4","hashrate_xmr_gpu":"3",)"
                      R"("stats":[{"pci_id":1,"name":"RX 6600","temp":70,"fan":40,"watts":150},)"
                      R"({"pci_id":3,"name":"RTX 3070","temp":61}]})");

  // A reading in which no miner ran still lists its cards.
  int64_t idle = AddReading();
  AddDeviceReading(idle, high, Pci(3, 0));
  // No process has a sample under this reading, so both hash-rate keys disappear instead of
  // repeating the previous rates. The temperatures set above belong to the older readings' rows.
  ASSERT_TRUE(mining::SendMonitoring(client_, session_, computer_));
  EXPECT_EQ(Report(), R"({"computer_id":4242,"stats":[{"pci_id":3,"name":"RTX 3070"}]})");
}

// A store without readings is no error: the report still goes out, with stats as an empty array.
TEST_F(MonitoringTest, WithoutAReadingTheReportIsEmptyAndAServiceFailureIsReturned) {
  ASSERT_TRUE(mining::SendMonitoring(client_, session_, computer_));
  EXPECT_EQ(Report(), R"({"computer_id":4242,"stats":[]})");

  service_.Fail(ServiceEndpoint::kHeartbeat, 500, "busy");
  auto failed = mining::SendMonitoring(client_, session_, computer_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "API request failed with status code: 500, body: busy");
}

}  // namespace
