// The miners' hash rates: each reported device entry matched against the
// newest stored reading and the process's devices, read from a running
// (fake) miner, stored, and the latest value per process and device.
#include "daemon/mining/hashrates.h"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/app/app.h"
#include "daemon/hardware/pci_address.h"
#include "daemon/miners/miner.h"
#include "daemon/mining/statistics.h"
#include "daemon/settings.h"
#include "tests/fakes/miner/fake_miner.h"
#include "tests/miners/miner_fixture.h"
#include "tests/support/child.h"
#include "tests/support/db.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using miners::MinerAPIDeviceHashrate;
using miners_test::kAmd;
using miners_test::kCpu;
using miners_test::kGpu;
using miners_test::kLolMiner;
using miners_test::kNvidia;
using miners_test::kRigel;
using miners_test::kSrbMiner;
using miners_test::kXmrig;
using miners_test::Pci;
using testing::ElementsAre;
using testing::IsEmpty;
using namespace std::chrono_literals;

// "<process device>: <coin algorithm>=<rate> ...".
std::string Render(const store::ProcessDeviceReading& reading) {
  // Rates are appended in list order, so an expected string fixes their order as well as their
  // values. A reading without rates gives just the id and the colon, such as "7:".
  std::string out = std::to_string(reading.ProcessDeviceID) + ":";
  for (const auto& rate : reading.Edges.CoinAlgorithmReadings) {
    out += fmt::format(" {}={}", rate->CoinAlgorithmID, rate->Hashrate);
    // The loaded coin algorithm has to agree with the id beside it, since later code may use
    // either. The check is non-fatal, so the text still reaches the caller's comparison.
    EXPECT_TRUE(rate->Edges.CoinAlgorithm &&
                rate->Edges.CoinAlgorithm->ID == rate->CoinAlgorithmID);
  }
  return out;
}

// Each rate gets the same index 0 and name "algo", so nothing in the labels tells two rates of one
// entry apart.
MinerAPIDeviceHashrate Entry(std::string type, std::optional<int64_t> index, std::string pci,
                             std::vector<int64_t> rates) {
  MinerAPIDeviceHashrate entry{{std::move(type), index, std::move(pci), "card"}, {}};
  for (int64_t rate : rates) entry.Hashrate.push_back({{0, "algo"}, rate});
  return entry;
}

// The newest reading holds the processor at address 0 and two cards; one
// lolMiner process mines on the first card, one XMRig process on the
// processor.
class HashrateTest : public miners_test::MinerStoreTest {
 protected:
  // The base fixture comes first because the helpers below write to its store. The first card
  // appears in two readings at different addresses, 09:00.0 in the earlier one and card_address_
  // in the newest. A lookup that also searched older readings would therefore find 09:00.0, and a
  // test below expects that it does not.
  void SetUp() override {
    MinerStoreTest::SetUp();
    cpu_ = AddDevice(kCpu, kAmd, "Ryzen");
    card_ = AddDevice(kGpu, kNvidia, "A");
    other_card_ = AddDevice(kGpu, kNvidia, "B");
    int64_t earlier = AddReading();
    AddDeviceReading(earlier, card_, Pci(9, 0));  // moved since: not this address
    reading_ = AddReading();
    AddDeviceReading(reading_, cpu_, 0);
    AddDeviceReading(reading_, card_, card_address_);
    AddDeviceReading(reading_, other_card_, other_address_);
    // Combination 3 books coin algorithm 3 and combination 1 books coin algorithm 1, which is why
    // the expected strings below read "3=..." for lolMiner and "1=..." for XMRig.
    gpu_process_ = AddProcess(kLolMiner, 3, reading_, {card_});
    LinkPool(gpu_process_, 3, "erg.pool.test", 3333, "wallet", "rig");
    cpu_process_ = AddProcess(kXmrig, 1, reading_, {cpu_});
  }
  // A failed load is recorded as a test failure with its message and gives null.
  std::shared_ptr<store::Process> Loaded(int64_t id) {
    auto process = miners::LoadProcessForArgs(client_, id);
    EXPECT_TRUE(process) << process.error().Message();
    return process ? *process : nullptr;
  }
  // Takes the first row, so it names the right device only for a process with exactly one. With no
  // row, at(0) throws and the test fails there.
  int64_t ProcessDeviceOf(int64_t process) {
    return std::stoll(
        Rows(fmt::format("SELECT id FROM process_device WHERE process_id = {}", process)).at(0));
  }
  // Reads through the database file's path instead of client_, so a test sees what was really
  // stored. The columns of a row are joined by "|", as in "777|new processor|10".
  std::vector<std::string> Rows(const std::string& query) {
    return testing_support::FileRows(db_.Path(), query);
  }
  // The lines pile up over the whole test and reading them does not clear them. Tests that care
  // about one stretch note the size before it and look only at the tail.
  std::vector<std::string> Lines() { return log_.Lines(); }

  // Starts the fake under the process's miner, with the arguments the
  // adapter builds, answering `scenario`.
  std::unique_ptr<testing_support::Child> StartMiner(int64_t process,
                                                     const testing_support::TempDir& dir,
                                                     const fakes::FakeMinerScenario& scenario) {
    // The scenario is in place before the program starts, and the call returns only once the fake
    // says it is listening, so the first query cannot come too early. The caller has to keep the
    // returned child for as long as the miner should answer, and the directory for as long as the
    // child, since the program and its scenario live there.
    auto loaded = Loaded(process);
    const miners::MinerInfo& miner =
        miners::LookupMiner(loaded->Edges.MinerVersion->Edges.Miner->Name);
    std::string program = fakes::InstallFakeMiner(dir.Path(), miner.ExeName);
    fakes::WriteFakeMinerScenario(dir.Path(), scenario);
    auto args = miner.GenerateArgs({client_}, *loaded);
    EXPECT_TRUE(args) << args.error().Message();
    // If the arguments could not be built, the failure is already recorded above. The empty list
    // only avoids reading a value that is not there.
    auto child = std::make_unique<testing_support::Child>(program, dir.Path().string(),
                                                          std::map<std::string, std::string>{},
                                                          args.value_or(std::vector<std::string>{}));
    EXPECT_TRUE(child->WaitForLine("listening on", 20s));
    return child;
  }
  // Only this process lives.
  void OnlyLive(int64_t process) {
    // One statement both revives the given process and marks every other one dead. The fixture's
    // own two processes would otherwise be asked in each pass as well, and their unreachable
    // miners would add lines to the log.
    db_.Exec(fmt::format("UPDATE process SET dead_at = CASE id WHEN {} THEN NULL ELSE 1 END",
                         process));
  }
  // One pass at `now`: the miners' rates read and stored under a reading of
  // that time, which also holds `device` at `address`.
  mining::ProcessDeviceReadings Pass(int64_t now, int64_t device, int64_t address) {
    // The miners are asked before the new reading row exists, so matching works against the
    // readings stored by earlier passes. Only then are the reading, its device and the rates
    // written.
    auto readings = mining::SystemProcessDeviceReadings({client_, 2s}, notes_, now);
    EXPECT_TRUE(readings) << readings.error().Message();
    int64_t id = AddReading();
    db_.Exec(fmt::format("UPDATE reading SET timestamp = {} WHERE id = {}", now, id));
    // Moves the end of each live run to this pass, so its recorded length grows with the passes:
    // at 150 s after the start, running_at lies 150000 ms after started_at.
    db_.Exec(fmt::format("UPDATE process SET running_at = {} WHERE dead_at IS NULL", now));
    AddDeviceReading(id, device, address);
    store::Reading stored;
    stored.ID = id;
    // The left side guards the dereference: after a failed read nothing is stored, and the caller
    // gets an empty list.
    EXPECT_TRUE(readings && mining::CreateProcessDeviceReadings(client_, stored, *readings));
    return readings.value_or(mining::ProcessDeviceReadings{});
  }

  // Handed to each pass of a test, so a complaint already logged for a process is not repeated in
  // the next one. GoogleTest builds a new fixture for each test, so nothing carries over between
  // tests.
  mining::MinerAnswerNotes notes_;
  // A miner's API port follows from the address of its device, so these addresses come from a
  // helper that looks for a free port instead of being written out as literals.
  int64_t card_address_ = miners_test::FreePortAddress();
  int64_t other_address_ = miners_test::FreePortAddress();
  int64_t cpu_ = 0, card_ = 0, other_card_ = 0;
  int64_t reading_ = 0, gpu_process_ = 0, cpu_process_ = 0;

 private:
  testing_support::LogCapture log_;
};

// Hands single entries straight to the matcher, with no miner running. A PCI address decides which
// card is meant, a processor needs no address at all, and an index without an address is refused.
TEST_F(HashrateTest, EachEntryIsMatchedToADeviceOfTheProcess) {
  const std::string card = hardware::FormatPCIAddress(card_address_);
  const std::string other = hardware::FormatPCIAddress(other_address_);
  struct Case {
    std::string name;
    int64_t process;
    MinerAPIDeviceHashrate entry;
    // The rendered reading, or the error text.
    std::string expected;
  } cases[] = {
      {"a card by its address; rates beyond the combination are not booked", gpu_process_,
       Entry("gpu", 0, card, {100, 200}), fmt::format("{}: 3=100", ProcessDeviceOf(gpu_process_))},
      {"a card without rates", gpu_process_, Entry("gpu", 0, card, {}),
       fmt::format("{}:", ProcessDeviceOf(gpu_process_))},
      {"the processor, whatever its name", cpu_process_, Entry("cpu", std::nullopt, "", {1234}),
       fmt::format("{}: 1=1234", ProcessDeviceOf(cpu_process_))},
      {"a card the process does not use", gpu_process_, Entry("gpu", 1, other, {5}),
       "store: process_device not found"},
      {"an address of the earlier reading only", gpu_process_, Entry("gpu", 0, "09:00.0", {5}),
       "store: device_reading not found"},
      {"address 0 is the processor's, which the process does not use", gpu_process_,
       Entry("gpu", 0, "00:00.0", {5}), "store: process_device not found"},
      {"an address that does not parse", gpu_process_, Entry("gpu", 0, "zz", {5}),
       "invalid PCI address: zz"},
      {"an index alone", gpu_process_, Entry("gpu", 3, "", {5}), "device index is not supported"},
  };
  // One expected text serves both outcomes. If a case succeeds where an error was expected, or the
  // reverse, the mismatch shows what came back instead.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reading = mining::ProcessProcessDeviceReadingFromMinerAPIDeviceHashrates(
        client_, *Loaded(c.process), c.entry);
    if (reading) {
      // Success can also carry a null pointer, as the nameless entry below shows, so the pointer
      // is checked before it is rendered.
      ASSERT_TRUE(*reading);
      EXPECT_EQ(Render(**reading), c.expected);
    } else {
      EXPECT_EQ(reading.error().Message(), c.expected);
    }
  }
  // The errors above were only returned. Logging them is left to the caller that walks through all
  // devices, so the log is still empty here.
  EXPECT_THAT(Lines(), IsEmpty());

  // Nothing that names a device: logged, and no reading.
  auto nameless = mining::ProcessProcessDeviceReadingFromMinerAPIDeviceHashrates(
      client_, *Loaded(gpu_process_), Entry("gpu", std::nullopt, "", {5}));
  // The third outcome besides a reading and an error: the call succeeds, but there is nothing to
  // book. A caller has to skip the null instead of storing it.
  ASSERT_TRUE(nameless);
  EXPECT_EQ(*nameless, nullptr);
  EXPECT_THAT(
      Lines(),
      ElementsAre("no identifying information in miner API device: "
                  R"({"device":{"type":"gpu","index":null,"pci_address":"","name":"card"},)"
                  R"("hashrates":[{"algorithm":{"index":0,"name":"algo"},"hashrate":5}]})"));
}

// The device name comes from the miner and ends up in the log, so it could recolour a terminal,
// forge a second log line or fill the log. This name tries all three, with an escape sequence, a
// newline and 10000 letters.
TEST_F(HashrateTest, AMinersOwnTextsAreLoggedWithoutControlsAndCut) {
  MinerAPIDeviceHashrate entry = Entry("gpu", std::nullopt, "", {5});
  entry.Device.Name = "card\x7f\x1b[31m\n" + std::string(10000, 'n');
  auto nameless = mining::ProcessProcessDeviceReadingFromMinerAPIDeviceHashrates(
      client_, *Loaded(gpu_process_), entry);
  ASSERT_TRUE(nameless);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(
      R"(no identifying information in miner API device: {"device":{"type":"gpu","index":null,)"
      R"("pci_address":"","name":"card\x7f\u001b[31m\nnnn)"))
      << lines[0].substr(0, 200);
  // This literal is not raw, so here the real bytes are searched for, and none of them may be left
  // anywhere in the line.
  EXPECT_EQ(lines[0].find_first_of("\x7f\x1b\n"), std::string::npos);
  // The name alone is longer than 10000 bytes, so the limit can hold only if the text was cut. The
  // ending tells the reader that something is missing.
  EXPECT_LE(lines[0].size(), 4200u);
  EXPECT_TRUE(lines[0].ends_with(" more bytes)"));
}

TEST_F(HashrateTest, RunningMinersAreReadAndWhatCannotBeMatchedIsLogged) {
  // Without a live process nothing is asked and nothing logged.
  db_.Exec("UPDATE process SET dead_at = 1");
  auto none = mining::SystemProcessDeviceReadings({client_}, notes_, 0);
  ASSERT_TRUE(none);
  EXPECT_THAT(*none, IsEmpty());
  EXPECT_THAT(Lines(), IsEmpty());
  // Only the lolMiner process is revived. The XMRig process stays dead, so it adds no line to the
  // counts below.
  db_.Exec(fmt::format("UPDATE process SET dead_at = NULL WHERE id = {}", gpu_process_));

  // The lolMiner process's miner reports its card, a card it does not
  // use, and one known by index only.
  testing_support::TempDir dir;
  std::string program = fakes::InstallFakeMiner(dir.Path(), "lolMiner.exe");
  // Three devices with three different fates: A is booked, B has an address the process does not
  // use, and C has no address. One bad entry must not cost the others their rates.
  fakes::WriteFakeMinerScenario(
      dir.Path(), {.devices = {{0, hardware::FormatPCIAddress(card_address_), "A", {55.5}},
                               {1, hardware::FormatPCIAddress(other_address_), "B", {7}},
                               {2, "", "C", {9}}}});
  auto args = miners::LookupMiner("lolminer").GenerateArgs({client_}, *Loaded(gpu_process_));
  ASSERT_TRUE(args) << args.error().Message();
  testing_support::Child miner(program, dir.Path().string(), {}, *args);
  ASSERT_TRUE(miner.WaitForLine("listening on", 20s));
  // A second live process whose miner is not running.
  AddProcess(miners_test::kRigel, 2, reading_, {other_card_});

  auto readings = mining::SystemProcessDeviceReadings({client_, 2s}, notes_, 0);
  ASSERT_TRUE(readings) << readings.error().Message();
  ASSERT_EQ(readings->size(), 1u);
  // The miner reports 55.5 and 55 is booked: rates are whole numbers and the fraction is dropped,
  // not rounded.
  EXPECT_EQ(Render(*readings->front()), fmt::format("{}: 3=55", ProcessDeviceOf(gpu_process_)));
  auto lines = Lines();
  // One line each for card B, card C and the second process, in that order. The pass as a whole
  // still succeeds, so one unreachable miner does not hide the readings of another.
  ASSERT_EQ(lines.size(), 3u) << testing::PrintToString(lines);
  // In a format string {{ and }} stand for single braces. Only the lone {} is filled in, with the
  // address of card B.
  EXPECT_EQ(lines[0],
            fmt::format("failed to make process-device reading from miner API device: lolminer: "
                        R"({{"device":{{"type":"gpu","index":1,"pci_address":"{}","name":"B"}},)"
                        R"("hashrates":[{{"algorithm":{{"index":0,"name":"AUTOLYKOS2"}},)"
                        R"("hashrate":7}}]}}: store: process_device not found)",
                        hardware::FormatPCIAddress(other_address_)));
  EXPECT_THAT(lines[1], testing::EndsWith(": device index is not supported"));
  EXPECT_THAT(lines[2], testing::StartsWith("failed to get hashrate: failed to query miner API: "
                                            "rigel: "));
  // The next pass reads the same: what could not be matched was said for
  // this process already; the miner that cannot be reached is said again.
  ASSERT_TRUE(mining::SystemProcessDeviceReadings({client_, 2s}, notes_, 0));
  lines = Lines();
  ASSERT_EQ(lines.size(), 4u) << testing::PrintToString(lines);
  // The shared prefix up to "rigel: " is 58 characters long, so 60 covers the step and the miner
  // but leaves out nearly all of the cause, whose wording may differ between two attempts.
  EXPECT_EQ(lines[3].substr(0, 60), lines[2].substr(0, 60));

  // Stored under a new reading, with their rates.
  int64_t next = AddReading();
  store::Reading stored;
  stored.ID = next;
  // The readings came from the first pass and belonged to no stored reading yet. The id passed
  // here is what ties them to one.
  ASSERT_TRUE(mining::CreateProcessDeviceReadings(client_, stored, *readings));
  EXPECT_THAT(Rows("SELECT r.reading_id, r.process_device_id, c.coin_algorithm_id, c.hashrate "
                   "FROM process_device_reading r JOIN coin_algorithm_reading c "
                   "ON c.process_device_reading_id = r.id"),
              ElementsAre(fmt::format("{}|{}|3|55", next, ProcessDeviceOf(gpu_process_))));
}

// Calls the store function directly, with no transaction around it. The row for the process device
// is written before its rates, so it stays behind when the first rate is refused. Whoever needs
// all or nothing has to open a transaction, as the next test shows for the app.
TEST_F(HashrateTest, AFailedStoreKeepsWhatCameBeforeIt) {
  auto reading = mining::ProcessProcessDeviceReadingFromMinerAPIDeviceHashrates(
      client_, *Loaded(gpu_process_),
      Entry("gpu", 0, hardware::FormatPCIAddress(card_address_), {10}));
  ASSERT_TRUE(reading && *reading);
  // In SQLite, RAISE(FAIL) ends the statement with an error but rolls nothing back and leaves an
  // open transaction open. Any rollback seen in these tests is therefore the work of the code
  // under test and not of the trigger.
  db_.Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON coin_algorithm_reading "
      "BEGIN SELECT RAISE(FAIL, 'disk full'); END;");
  store::Reading stored;
  stored.ID = reading_;
  auto failed = mining::CreateProcessDeviceReadings(client_, stored, {*reading});
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(),
              testing::StartsWith("failed to create coin algorithm reading: "));
  EXPECT_THAT(failed.error().Message(), testing::HasSubstr("disk full"));
  EXPECT_THAT(Rows("SELECT count(*) FROM process_device_reading"), ElementsAre("1"));
}

// The pass stores its reading, the device readings and the hash rates in one
// transaction: a failure at the last of them leaves none of the pass's rows,
// and the next pass stores all of them.
TEST_F(HashrateTest, APassWhoseHashRatesFailStoresNothingOfItsReading) {
  auto rate = mining::ProcessProcessDeviceReadingFromMinerAPIDeviceHashrates(
      client_, *Loaded(gpu_process_),
      Entry("gpu", 0, hardware::FormatPCIAddress(card_address_), {10}));
  ASSERT_TRUE(rate && *rate);
  // Built by hand the way a detection would deliver it: bus, type and vendor refer to existing
  // rows by id, while the device itself has only a name. No stored device is called "new
  // processor", so the pass has to write to the device table too.
  auto detected = std::make_shared<store::DeviceReading>();
  detected->Address = 0;
  detected->BusID = 1;
  detected->Edges.Bus = std::make_shared<store::Bus>();
  detected->Edges.Bus->ID = 1;
  detected->Edges.Device = std::make_shared<store::Device>();
  detected->Edges.Device->Name = "new processor";
  detected->Edges.Device->Edges.Type = std::make_shared<store::DeviceType>();
  detected->Edges.Device->Edges.Type->ID = kCpu;
  detected->Edges.Device->Edges.Vendor = std::make_shared<store::Vendor>();
  detected->Edges.Device->Edges.Vendor->ID = kAmd;
  store::Computer computer;
  computer.ID = 1;

  // Yields one row with five counts, so a single comparison before and after catches a leftover in
  // any of these tables.
  const std::string counts =
      "SELECT (SELECT count(*) FROM reading), (SELECT count(*) FROM device), "
      "(SELECT count(*) FROM device_reading), (SELECT count(*) FROM process_device_reading), "
      "(SELECT count(*) FROM coin_algorithm_reading)";
  const std::vector<std::string> before = Rows(counts);
  app::App app(db_.Config().db, client_, tolvane::DefaultSettings(), 0);
  // A fixed clock lets the timestamp of the stored reading be checked exactly at the end.
  app.clock = [] { return int64_t{777}; };
  db_.Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON coin_algorithm_reading "
      "BEGIN SELECT RAISE(FAIL, 'disk full'); END;");
  // The rates come last in the pass, so by the time the trigger refuses them the other rows have
  // already been written and must be undone.
  auto failed = app.StoreReading(computer, {detected}, {*rate});
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(),
              testing::StartsWith("failed to create process-device readings: "
                                  "failed to create coin algorithm reading: "));
  EXPECT_EQ(Rows(counts), before);
  // Taking the lock shows that the failing path released it. The test now owns it and has to give
  // it back, or the StoreReading call below would wait for it forever.
  EXPECT_TRUE(app.mutex.try_lock()) << "the lock outlived the failed pass";
  app.mutex.unlock();

  db_.Exec("DROP TRIGGER refuse");
  // The same objects are passed again, so the failed pass must not have left them in a state that
  // spoils the next one.
  ASSERT_TRUE(app.StoreReading(computer, {detected}, {*rate}));
  // The inner joins give a row only if the newest reading has its device reading, its process
  // device reading and its rate, so one row proves that all parts arrived together.
  EXPECT_THAT(Rows("SELECT r.timestamp, d.name, c.hashrate FROM reading r "
                   "JOIN device_reading dr ON dr.reading_id = r.id "
                   "JOIN device d ON d.id = dr.device_id "
                   "JOIN process_device_reading p ON p.reading_id = r.id "
                   "JOIN coin_algorithm_reading c ON c.process_device_reading_id = p.id "
                   "WHERE r.id = (SELECT max(id) FROM reading)"),
              ElementsAre("777|new processor|10"));
}

// Writes the samples with plain SQL, so the lookup is tested apart from the code that normally
// stores them.
TEST_F(HashrateTest, TheLatestRateComesFromTheNewestReadingOfTheProcessDevice) {
  const int64_t process_device = ProcessDeviceOf(gpu_process_);
  // Adds one newer reading of the process device with the given rates. An empty list still adds
  // the process device's row, which is a sample that exists but names no coin algorithm.
  auto sample = [&](std::vector<std::pair<int64_t, int64_t>> rates) {
    int64_t reading = AddReading();
    db_.Exec(fmt::format(
        "INSERT INTO process_device_reading (reading_id, process_device_id) VALUES ({}, {})",
        reading, process_device));
    for (const auto& [coin_algorithm, rate] : rates) {
      // max(id) is the process device row inserted just above, as ids rise with each insert.
      db_.Exec(fmt::format(
          "INSERT INTO coin_algorithm_reading (process_device_reading_id, coin_algorithm_id, "
          "hashrate) SELECT max(id), {}, {} FROM process_device_reading",
          coin_algorithm, rate));
    }
  };
  store::Process process;
  // Only the ids are filled in, which is all the lookup gets to identify the process, device and
  // coin algorithm.
  process.ID = gpu_process_;
  store::Device card, other;
  card.ID = card_;
  other.ID = other_card_;
  store::CoinAlgorithm erg, xmr;
  erg.ID = 3;
  xmr.ID = 1;
  // Finding nothing is a success with a null result and reads "none". A real error also reads
  // "none", but has failed the test by then.
  auto latest = [&](const store::Device& device, const store::CoinAlgorithm& coin_algorithm) {
    auto found = mining::LastCoinAlgorithmReading(client_, process, device, coin_algorithm);
    EXPECT_TRUE(found) << found.error().Message();
    return found && *found ? std::to_string((*found)->Hashrate) : "none";
  };

  EXPECT_EQ(latest(card, erg), "none");
  // The second sample is newer and holds both coin algorithms, so the lookup must give 200, not
  // the first sample's 100 or some mean of the two, and it must keep the 5 of the other coin
  // algorithm apart.
  sample({{3, 100}});
  sample({{3, 200}, {1, 5}});
  EXPECT_EQ(latest(card, erg), "200");
  EXPECT_EQ(latest(card, xmr), "5");
  EXPECT_EQ(latest(other, erg), "none") << "a device the process does not use";
  // A newest reading without the coin algorithm shows none: an older value
  // is never taken for the current rate.
  sample({});
  EXPECT_EQ(latest(card, erg), "none");
}

// lolMiner writes each card's bus in decimal ("19:0" for 13:00.0): cards
// on buses 0x13, 0x0a and 0x81 of one process each get their own rate.
TEST_F(HashrateTest, EachCardOfOneLolMinerGetsItsOwnRate) {
  struct Card {
    int64_t address;
    double rate;
    int64_t device = 0;
  };
  // In decimal these buses are 19, 10 and 129. Read as hexadecimal, "10" would mean bus 0x10,
  // which holds no card here, and "129" would not even fit a bus number. Distinct rates make a
  // mix-up between cards visible.
  std::vector<Card> cards = {{miners_test::Pci(0x13, 0), 100},
                             {miners_test::Pci(0x0a, 0), 200},
                             // The highest address names the API port.
                             {miners_test::FreePortAddress(0x81), 300}};
  int64_t reading = AddReading();
  std::vector<int64_t> devices;
  fakes::FakeMinerScenario scenario;
  for (Card& card : cards) {
    card.device = AddDevice(kGpu, kNvidia, "card");
    devices.push_back(card.device);
    AddDeviceReading(reading, card.device, card.address);
    // The size is taken before the new element goes in, so the cards get the indexes 0, 1 and 2.
    scenario.devices.push_back({static_cast<int64_t>(scenario.devices.size()),
                                hardware::FormatPCIAddress(card.address), "card", {card.rate}});
  }
  int64_t process = AddProcess(kLolMiner, 3, reading, devices);
  LinkPool(process, 3, "erg.pool.test", 3333, "wallet", "rig");
  testing_support::TempDir dir;
  auto miner = StartMiner(process, dir, scenario);

  // Asks this one process only. The fixture's two processes are still marked live, but their
  // missing miners are not contacted and leave the log empty.
  auto readings = mining::SystemProcessProcessDeviceReadings({client_, 2s}, *Loaded(process),
                                                             notes_, 0);
  ASSERT_TRUE(readings) << readings.error().Message();
  std::vector<std::string> booked;
  for (const auto& r : *readings) {
    // Goes back from the process device to the device itself. Comparing the rates alone would not
    // notice two cards that had swapped theirs.
    booked.push_back(fmt::format(
        "device {} = {}",
        Rows(fmt::format("SELECT device_id FROM process_device WHERE id = {}", r->ProcessDeviceID))
            .at(0),
        r->Edges.CoinAlgorithmReadings.at(0)->Hashrate));
  }
  EXPECT_THAT(booked, testing::UnorderedElementsAre(fmt::format("device {} = 100", devices[0]),
                                                    fmt::format("device {} = 200", devices[1]),
                                                    fmt::format("device {} = 300", devices[2])));
  EXPECT_THAT(Lines(), IsEmpty());
}

// XMRig answers 0 while it prepares its dataset and null for a few seconds
// after: no sample and no error. Its benchmark is its real rate; a 0 after
// it has hashed is a sample; a start that never gives a rate still fails,
// and says why once.
TEST_F(HashrateTest, AMinersWarmUpIsNoSample) {
  // Times in the store are in milliseconds, while the cases count in seconds from this start,
  // hence the factor 1000 below.
  constexpr int64_t kStart = 1700000000000;
  const std::string zeros = R"({"hashrate":{"total":[0,0,0]},"cpu":{"brand":"Ryzen"}})";
  const std::string nulls = R"({"hashrate":{"total":[null,null,null]},"cpu":{"brand":"Ryzen"}})";
  const std::string real = R"({"hashrate":{"total":[1234.5,null,null]},"cpu":{"brand":"Ryzen"}})";
  db_.Exec(
      "INSERT INTO coin_algorithm_profitability (coin_algorithm_id, profitability, updated_at) "
      "VALUES (1, 0.5, 0)");
  struct Case {
    std::string name;
    // The answer `t` seconds after the start.
    std::function<std::string(int64_t)> answer;
    // The benchmark's average, its verdict and the log once it decided.
    std::optional<double> hashrate;
    bool passed;
    std::string line;
  } cases[] = {
      {"zeros for 70 s, nulls, then its rate",
       [&](int64_t t) { return t <= 70 ? zeros : t <= 78 ? nulls : real; }, 1234, true, ""},
      {"nulls for good", [&](int64_t) { return nulls; }, std::nullopt, false,
       "in the 95 s since its start: XMRig answer has no rate yet: hashrate.total[0] is null"},
      {"zeros for good", [&](int64_t) { return zeros; }, std::nullopt, false,
       "in the 95 s since its start: it reports 0"},
  };
  // Each case gets its own device, process and address, so samples and notes of an earlier case
  // cannot leak into its average or silence its log line.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t address = miners_test::FreePortAddress();
    const int64_t process = MinerProcess(kXmrig, 1, kCpu, kAmd, address);
    const int64_t device = std::stoll(
        Rows(fmt::format("SELECT device_id FROM process_device WHERE process_id = {}", process))
            .at(0));
    // The wait for a first rate is counted from the start of the process, so started_at has to
    // match the times the passes use.
    db_.Exec(fmt::format("UPDATE process SET started_at = {} WHERE id = {}", kStart, process));
    OnlyLive(process);
    testing_support::TempDir dir;
    auto miner = StartMiner(process, dir, {.body = c.answer(0)});
    const size_t lines_before = Lines().size();
    // Thirty passes, five seconds apart. In the first case 14 of them see zeros, the one at 75 s
    // sees nulls, and the 15 from 80 s on see the rate. If just one zero were stored, the average
    // would drop from 1234 to about 1157.
    for (int64_t t = 5; t <= 150; t += 5) {
      // The running fake picks up the rewritten scenario, so its answer changes without a restart,
      // which would count as a new start.
      fakes::WriteFakeMinerScenario(dir.Path(), {.body = c.answer(t)});
      Pass(kStart + t * 1000, device, address);
    }
    auto stats = mining::DeviceAlgorithmCombinationMinerVersionStats(
        client_, {.DeviceID = device,
                  .AlgorithmCombinationID = 1,
                  .MinerVersionID = kXmrig,
                  .tuning = {},
                  .AfterReadingID = std::nullopt});
    ASSERT_TRUE(stats) << stats.error().Message();
    if (c.hashrate) {
      ASSERT_EQ(stats->CoinAlgorithmStats.size(), 1u);
      EXPECT_EQ(stats->CoinAlgorithmStats[0].Hashrate, *c.hashrate);
    } else {
      // Warm-up answers are dropped before they are stored, so a miner that never gets further
      // leaves no statistics at all, rather than an average of 0.
      EXPECT_THAT(stats->CoinAlgorithmStats, IsEmpty());
    }
    EXPECT_EQ(stats->BenchmarkSuccess, c.passed)
        << stats->MaxProcessDuration << " " << stats->ProcessCount << " " << stats->ErrorCount;
    const std::vector<std::string> all = Lines();
    // Lines() returns a new list on each call, so both ends of the range have to come from the one
    // copy kept in "all".
    const std::vector<std::string> lines(all.begin() + lines_before, all.end());
    if (c.line.empty()) {
      EXPECT_THAT(lines, IsEmpty());
    } else {
      // The line comes from the pass at 95 s, and the eleven passes after it must stay silent, so
      // exactly one line is expected.
      EXPECT_THAT(lines, ElementsAre(fmt::format("no hash rate from xmrig process {} {}", process,
                                                 c.line)));
    }
    if (!c.passed) continue;

    // Once it has hashed, a 0 is what it mines.
    fakes::WriteFakeMinerScenario(dir.Path(), {.body = zeros});
    // The same body that was ignored during the warm-up now gives a reading with rate 0. What
    // differs is that this process has reported a real rate before, so a stalled miner shows up as
    // 0 and not as a gap.
    auto after = Pass(kStart + 155000, device, address);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(Render(*after[0]), fmt::format("{}: 1=0", after[0]->ProcessDeviceID));
  }
}

// An answer that names none of the process's devices is said once per
// process, with what it lacked.
TEST_F(HashrateTest, AnAnswerWithoutDevicesIsSaidOnce) {
  struct Case {
    int64_t miner;
    int64_t combination;
    std::string answer;
    // The texts name the missing part. Where they list the members found, these are in sorted
    // order: "GPUs" comes before "Session" although the answer has them the other way round.
    std::string lacked;
  } cases[] = {
      {kLolMiner, 3, R"({"Session":{"Uptime":50},"GPUs":[{"Index":0,"Performance":1.5}]})",
       R"(lolMiner answer has no "Workers" list (its members: "GPUs", "Session"))"},
      {kRigel, 2,
       R"({"algorithm":"kawpow","devices":[{"id":0,"name":"A","hashrate":{"kawpow":5}}]})",
       R"(Rigel answer has no device with "selected": true)"},
      {kSrbMiner, 3, R"({"algorithms":[{"name":"autolykos2"}]})",
       R"(SRBMiner answer has no "gpu_devices" list (its members: "algorithms"))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lacked);
    const int64_t process =
        MinerProcess(c.miner, c.combination, kGpu, kNvidia, miners_test::FreePortAddress());
    OnlyLive(process);
    testing_support::TempDir dir;
    auto miner = StartMiner(process, dir, {.body = c.answer});
    const size_t lines_before = Lines().size();
    // Three passes share notes_, so the second and third find the complaint already made for this
    // process and add nothing.
    for (int pass = 0; pass < 3; ++pass) {
      auto readings = mining::SystemProcessDeviceReadings({client_, 2s}, notes_, 0);
      ASSERT_TRUE(readings) << readings.error().Message();
      EXPECT_THAT(*readings, IsEmpty());
    }
    const std::vector<std::string> all = Lines();
    const std::vector<std::string> lines(all.begin() + lines_before, all.end());
    // The miner ids count from 1 and the list from 0, hence the subtraction.
    const std::string name = miners::miners().at(c.miner - 1).Name;
    EXPECT_THAT(lines, ElementsAre(fmt::format("no hash rate from {} process {}: {}", name,
                                               process, c.lacked)));
  }
}

}  // namespace
