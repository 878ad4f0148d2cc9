/*
 * Fills a test database with the rows a miner needs before it can be started, and finds device
 * addresses whose API port is free. SetUp lays down the catalogue and the fixed rows that the
 * helpers refer to by id; the helpers then add devices, readings, processes and pools on top, and
 * MinerProcess chains them in the order their references require. New devices, readings and
 * processes draw their ids from one shared counter.
 */
#include "tests/miners/miner_fixture.h"

#include <fmt/core.h>

#include <boost/asio.hpp>

#include <random>

#include "daemon/catalogue/builtin.h"
#include "daemon/catalogue/seed.h"

namespace miners_test {

// A failed seed ends SetUp, and the test body is then not run.
void MinerStoreTest::SetUp() {
  for (auto seed :
       {catalogue::UpdateCoins, catalogue::UpdateAlgorithms, catalogue::UpdateCoinAlgorithms,
        catalogue::UpdateAlgorithmCombinations, catalogue::UpdateDeviceTypes,
        catalogue::UpdateVendors, catalogue::UpdateBuses, catalogue::UpdateDeviceFamilies}) {
    ASSERT_TRUE(seed(client_));
  }
  // The helpers write computer 1 into their rows, so it has to exist. Miner ids follow the
  // constants in the header, and each version row has the id of its miner, which lets AddProcess
  // use a miner id as miner_version_id.
  db_.Exec(
      "INSERT INTO user (id, username, created_at) VALUES (1, 'u', 0);\n"
      "INSERT INTO computer (id, created_at, user_id) VALUES (1, 0, 1);\n"
      "INSERT INTO miner (id, name, updated_at) VALUES "
      "(1, 'rigel', 0), (2, 'lolminer', 0), (3, 'xmrig', 0), (4, 'srbminer', 0);\n"
      "INSERT INTO miner_version (id, miner_id, version, published_at, description, "
      "download_url, download_size) VALUES (1, 1, '1.0', 0, '', '', 0), (2, 2, '1.0', 0, '', '', "
      "0), (3, 3, '1.0', 0, '', '', 0), (4, 4, '1.0', 0, '', '', 0);");
}

int64_t MinerStoreTest::AddDevice(int64_t type, int64_t vendor, const std::string& name) {
  // The counter starts at 100, so the first id is 101, clear of the fixed rows above. A device, a
  // reading and a process never share an id, so mixing them up shows.
  int64_t id = ++next_id_;
  db_.Exec(fmt::format(
      "INSERT INTO device (id, computer_id, type_id, vendor_id, name) VALUES ({}, 1, {}, {}, '{}')",
      id, type, vendor, name));
  return id;
}

int64_t MinerStoreTest::AddReading() {
  int64_t id = ++next_id_;
  db_.Exec(fmt::format("INSERT INTO reading (id, timestamp, computer_id) VALUES ({}, 0, 1)", id));
  return id;
}

void MinerStoreTest::AddDeviceReading(int64_t reading, int64_t device, int64_t address) {
  // The processor sits on bus 1 (cpu), cards on bus 2 (pci).
  db_.Exec(fmt::format(
      "INSERT INTO device_reading (reading_id, device_id, bus_id, address) "
      "SELECT {0}, {1}, CASE type_id WHEN 1 THEN 1 ELSE 2 END, {2} FROM device WHERE id = {1}",
      reading, device, address));
}

int64_t MinerStoreTest::AddProcess(int64_t miner, int64_t combination, int64_t reading,
                                   const std::vector<int64_t>& devices, int64_t created_at) {
  int64_t id = ++next_id_;
  db_.Exec(fmt::format(
      "INSERT INTO process (id, created_at, miner_version_id, algorithm_combination_id, "
      "reading_id) VALUES ({}, {}, {}, {}, {})",
      id, created_at, miner, combination, reading));
  for (int64_t device : devices) {
    db_.Exec(fmt::format("INSERT INTO process_device (process_id, device_id) VALUES ({}, {})", id,
                         device));
  }
  return id;
}

void MinerStoreTest::LinkPool(int64_t process, int64_t coin_algorithm, const std::string& host,
                              int64_t port, const std::string& wallet, const std::string& worker) {
  // Processes of one coin algorithm and host share the pool row.
  db_.Exec(fmt::format(
      "INSERT OR IGNORE INTO pool (computer_id, coin_algorithm_id, host, updated_at, port, "
      "ssl_port, wallet, worker, password) VALUES (1, {1}, '{2}', 0, {3}, 1, '{4}', '{5}', "
      "'stored');\n"
      "INSERT INTO process_pool (process_id, pool_id) SELECT {0}, id FROM pool WHERE "
      "computer_id = 1 AND coin_algorithm_id = {1} AND host = '{2}'",
      process, coin_algorithm, host, port, wallet, worker));
}

void MinerStoreTest::SetTuning(int64_t device, int64_t combination,
                               const std::string& assignments) {
  // The assignments go into the SET clause as they stand, so they are SQL text of the form "column
  // = value", separated by commas.
  db_.Exec(fmt::format(
      "INSERT INTO device_algorithm_combination_configuration (device_id, "
      "algorithm_combination_id) VALUES ({0}, {1});\n"
      "UPDATE device_algorithm_combination_configuration SET {2} WHERE device_id = {0} AND "
      "algorithm_combination_id = {1}",
      device, combination, assignments));
}

int64_t MinerStoreTest::MinerProcess(int64_t miner, int64_t combination, int64_t type,
                                     int64_t vendor, int64_t address) {
  int64_t device = AddDevice(type, vendor);
  int64_t reading = AddReading();
  AddDeviceReading(reading, device, address);
  int64_t process = AddProcess(miner, combination, reading, {device});
  // Each coin algorithm gets a host of its own, so a combination of two yields two pools: value 5
  // gives "pool5.example".
  for (int64_t coin_algorithm : catalogue::combinationValues(combination)) {
    LinkPool(process, coin_algorithm, fmt::format("pool{}.example", coin_algorithm), 3000, "wallet",
             "rig");
  }
  return process;
}

int64_t FreePortAddress(std::optional<int64_t> bus) {
  // Kept across calls and seeded once per process, so test programs running side by side start
  // from different addresses.
  static std::mt19937 random(std::random_device{}());
  while (true) {
    // Low bytes below 200 keep the port under 65535 for any bus.
    int64_t address = Pci(bus.value_or(random() % 256), random() % 25);
    // The low byte weighs 256 and the bus 1. Bus 5, device 3 gives address 1304 and port 12000 +
    // 256 * 24 + 5 = 18149; the highest, bus 255 with device 24, gives 61407.
    int port = 12000 + 256 * static_cast<int>(address & 0xFF) + static_cast<int>(address >> 8);
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io);
    boost::system::error_code ec;
    probe.open(boost::asio::ip::tcp::v4(), ec);
    // If open failed, bind fails too, so its code alone decides. The probe is closed on leaving
    // the scope, which frees the port for the test; a taken port leads to another draw.
    probe.bind({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
    if (!ec) return address;
  }
}

}  // namespace miners_test
