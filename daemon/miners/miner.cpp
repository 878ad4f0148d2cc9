/*
 * Turns a stored process into a miner's command line, and a running miner's API answer into the
 * common hash rates, with the parts that differ between miners supplied by an Adapter.
 * MakeMinerInfo binds an adapter to the two shared routines, GenerateArgsWith and QueryApiWith,
 * and the lookup functions hand out the resulting descriptors. A process has to come from
 * LoadProcessForArgs before its arguments are built, while a query needs only its id. Both
 * routines take the port from ProcessApiPort, so the port a miner is told to open is the one
 * queried later.
 */
#include "daemon/miners/miner.h"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "common/http_client.h"
#include "daemon/catalogue/seed.h"
#include "daemon/miners/adapter.h"
#include "daemon/miners/process_devices.h"
#include "daemon/mining/pools.h"

namespace miners {
namespace {

using tolvane::Result;

// The pool password every miner is given; the pool row's own is not used.
constexpr std::string_view kPoolPassword = "x";

// Puts the separator between parts only, so one part comes back unchanged and an empty list gives
// an empty string.
std::string Join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// The device list and tuning lists of the GPUs a process uses; an unset
// value becomes the miner's placeholder.
DeviceTexts DeviceTextsOf(const std::vector<IndexedDeviceConfiguration>& used,
                          std::string_view placeholder) {
  using Configuration = store::DeviceAlgorithmCombinationConfiguration;
  DeviceTexts texts;
  // Pairs each stored setting with the text it is written to, so one loop fills all six lists. A
  // new tuning value needs a row here as well as its two fields; without the row its text stays
  // empty.
  const std::pair<std::optional<int64_t> Configuration::*, std::string DeviceTexts::*> tuning[] = {
      {&Configuration::CoreClockLocked, &DeviceTexts::core_clock_locked},
      {&Configuration::CoreClockVfOffset, &DeviceTexts::core_clock_offset},
      {&Configuration::MemoryClockLocked, &DeviceTexts::memory_clock_locked},
      {&Configuration::MemoryClockVfOffset, &DeviceTexts::memory_clock_offset},
      {&Configuration::PowerLimit, &DeviceTexts::power_limit},
      {&Configuration::FanSpeed, &DeviceTexts::fan_speed},
  };
  for (size_t i = 0; i < used.size(); ++i) {
    // Every list gets one entry per card in the same pass, which keeps them the same length and
    // lets the first card go without a comma.
    std::string_view comma = i == 0 ? "" : ",";
    texts.devices += fmt::format("{}{}", comma, used[i].Index);
    for (const auto& [value, text] : tuning) {
      // Configuration is dereferenced unchecked. ProcessUsedDevicesConfiguration supplies an empty
      // record when nothing is stored, and that record's unset values end up as placeholders.
      const std::optional<int64_t>& v = (*used[i].Configuration).*value;
      // With cards 0 and 2, power limits 200 and unset, and the placeholder "*", devices becomes
      // "0,2" and power_limit becomes "200,*".
      texts.*text += v ? fmt::format("{}{}", comma, *v) : fmt::format("{}{}", comma, placeholder);
    }
  }
  return texts;
}

// Appends one group of arguments per coin of the combination, then the closing arguments that
// apply to the whole process. The first failing lookup ends it, and no partial command line is
// returned.
Result<Args> GenerateArgsWith(const Adapter& adapter, const Context& context,
                              const store::Process& process) {
  const auto& version = process.Edges.MinerVersion;
  const auto& combination = process.Edges.AlgorithmCombination;
  // These edges are null when the process was loaded by a plain query. Checking them here gives an
  // error that names the process instead of a null dereference below.
  if (!version || !version->Edges.Miner || !combination) {
    return tolvane::Fail(fmt::format(
        "process {} was not loaded with its miner version, miner and combination", process.ID));
  }
  Args args;
  std::vector<std::string> names;
  const auto& elements = combination->Edges.AlgorithmCombinationElements;
  for (size_t i = 0; i < elements.size(); ++i) {
    const auto& coin_algorithm = elements[i]->Edges.CoinAlgorithm;
    if (!coin_algorithm || !coin_algorithm->Edges.Coin || !coin_algorithm->Edges.Algorithm) {
      return tolvane::Fail(fmt::format(
          "process {} was not loaded with the coin and algorithm of its combination", process.ID));
    }
    const std::string& coin = coin_algorithm->Edges.Coin->Name;
    // Collected for the log file name: two elements with coins AAA and BBB and algorithms foo and
    // bar give "AAA_foo+BBB_bar".
    names.push_back(coin + "_" + coin_algorithm->Edges.Algorithm->Name);
    // Each coin has its own pool, looked up for this process. Host, port, wallet and worker come
    // from that row.
    auto pool = mining::ProcessCoinAlgorithmPool(context.client, process.ID, coin_algorithm->ID);
    if (!pool) return std::unexpected(pool.error());
    // k counts from 1, not 0, because Rigel writes it into its flags and value prefixes. The user
    // is the wallet and worker joined by a slash.
    adapter.group(args, GroupInput{
                            .k = static_cast<int64_t>(i + 1),
                            .coin_algorithm_id = coin_algorithm->ID,
                            .coin = coin,
                            .url = fmt::format("stratum+tcp://{}:{}", (*pool)->Host, (*pool)->Port),
                            .user = (*pool)->Wallet + "/" + (*pool)->Worker,
                            .password = std::string(kPoolPassword),
                        });
  }

  DeviceTexts devices;
  // An adapter that names no vendors skips the card lookup, and its closing step receives empty
  // device texts.
  if (!adapter.vendors.empty()) {
    auto used = ProcessUsedDevicesConfiguration(context.client, process.ID, adapter.vendors);
    if (!used) return std::unexpected(used.error());
    devices = DeviceTextsOf(*used, adapter.placeholder);
  }

  // The port depends only on the process's device readings, so QueryApiWith can work it out again
  // from the id without it being stored.
  auto port = ProcessApiPort(context.client, process.ID);
  if (!port) return std::unexpected(port.error());
  // Relative: the miner resolves it against the working folder it inherits.
  std::string log_file = fmt::format("logs/{}_{}_{}_{}_log.txt", process.CreatedAt,
                                     Join(names, "+"), version->Edges.Miner->Name, *port);
  // Comes after the loop because the log file name needs the coin names of all elements.
  adapter.closing(args, ClosingInput{std::to_string(*port), std::move(log_file), devices});
  return args;
}

// Sends one request to the miner's local API and passes the parsed body to the adapter. There is
// no retry: a failed connection, another status or a malformed body each comes back as an error.
Result<MinerAPIResponse> QueryApiWith(const Adapter& adapter, const Context& context,
                                      const store::Process& process) {
  auto port = ProcessApiPort(context.client, process.ID);
  if (!port) return std::unexpected(port.error());
  net::HttpRequest request;
  // The miners listen on the IPv4 loopback address only.
  request.url = fmt::format("http://127.0.0.1:{}{}", *port, adapter.api_path);
  request.protocols = "http";
  request.connect_timeout = context.api_timeout;
  request.timeout = context.api_timeout;
  request.max_body_bytes = context.api_max_bytes;
  auto response = net::Send(request);
  if (!response) return std::unexpected(response.error());
  // Any status other than 200 fails before the body is parsed, so an error page is reported by its
  // status and not as bad JSON.
  if (response->status != 200) {
    return tolvane::Fail(fmt::format("{}: {}", adapter.query_failure, response->Status()));
  }
  // Parsing and normalising both report bad input by throwing json::Malformed. It is caught here
  // so that callers see only a Result; exceptions of other types pass through.
  try {
    nlohmann::json document = json::Parse(response->body);
    return adapter.normalise(json::Value(document));
  } catch (const json::Malformed& malformed) {
    return tolvane::Fail(malformed.message);
  }
}

}  // namespace

// The two lambdas capture the adapter by reference, and copies of the MinerInfo share that
// reference. The adapter must therefore outlive every copy, which the namespace-level kAdapter
// objects do; a temporary would leave it dangling.
MinerInfo MakeMinerInfo(int64_t id, std::string name, std::string exe_name, Repo repo,
                        std::vector<AlgorithmCombinationSupport> supports, const Adapter& adapter) {
  return MinerInfo{
      .ID = id,
      .Name = std::move(name),
      .ExeName = std::move(exe_name),
      .Repo = std::move(repo),
      .Supports = std::move(supports),
      .GenerateArgs =
          [&adapter](const Context& context, const store::Process& process) {
            return GenerateArgsWith(adapter, context, process);
          },
      .QueryApi =
          [&adapter](const Context& context, const store::Process& process) {
            return QueryApiWith(adapter, context, process);
          },
  };
}

// Gives every listed combination the same device families. A miner whose families differ by
// combination has to build its list another way.
std::vector<AlgorithmCombinationSupport> SupportsOf(std::initializer_list<int64_t> combinations,
                                                    const std::vector<int64_t>& families) {
  std::vector<AlgorithmCombinationSupport> out;
  for (int64_t combination : combinations) out.push_back({combination, families});
  return out;
}

// Returns an empty string when the list has at least one entry, and otherwise a sentence telling
// an empty list from an absent one. Callers use the empty string as the sign that nothing is
// lacking.
std::string LackingList(std::string_view miner, const json::Value& answer, std::string_view key) {
  const json::Value list = answer[key];
  if (list.Present()) {
    if (!list.List().empty()) return "";
    return fmt::format("{} answer's \"{}\" list is empty", miner, key);
  }
  // The members it has instead tell an older or another answer form apart.
  constexpr size_t kShown = 8;
  auto found = answer.Members();
  // Members that do not count as present are dropped first, so they are neither named nor counted
  // in the message.
  std::erase_if(found, [](const auto& member) { return !member.second.Present(); });
  std::string members;
  for (size_t i = 0; i < found.size() && i < kShown; ++i) {
    members += fmt::format("{}\"{}\"", i == 0 ? "" : ", ", found[i].first);
  }
  // The text stays bounded however large the answer is: with ten members, eight are named and "
  // and 2 more" follows.
  if (found.size() > kShown) members += fmt::format(" and {} more", found.size() - kShown);
  return fmt::format("{} answer has no \"{}\" list (its members: {})", miner, key,
                     members.empty() ? "none" : members);
}

// An unknown id gives an empty string, not an error. The lookup uses find because operator[] would
// insert an entry and does not work on a const map.
std::string AlgorithmArgument(const std::map<int64_t, std::string>& table,
                              int64_t coin_algorithm_id) {
  auto it = table.find(coin_algorithm_id);
  return it == table.end() ? std::string() : it->second;
}

// Built on the first call and kept for the life of the program, so references into the list stay
// valid. The order written here is the order callers see.
const std::vector<MinerInfo>& miners() {
  static const std::vector<MinerInfo> list = {RigelMiner(), LolMiner(), XmrigMiner(), SrbMiner()};
  return list;
}

// Holds copies of the descriptors, keyed by name. std::less<> lets LookupMiner search with a
// string_view without building a string, and emplace would keep the first of two equal names.
const std::map<std::string, MinerInfo, std::less<>>& minersMap() {
  static const std::map<std::string, MinerInfo, std::less<>> map = [] {
    std::map<std::string, MinerInfo, std::less<>> out;
    for (const MinerInfo& miner : miners()) out.emplace(miner.Name, miner);
    return out;
  }();
  return map;
}

// Returns a reference in both cases, so it never fails. Callers must recognise the empty
// descriptor, for example by its ID of 0, since calling its unset GenerateArgs or QueryApi throws
// std::bad_function_call.
const MinerInfo& LookupMiner(std::string_view name) {
  static const MinerInfo empty;
  auto it = minersMap().find(name);
  return it == minersMap().end() ? empty : it->second;
}

// A setting replaces owner and name together; the two sources are not mixed, even if one part of
// the setting is blank.
Repo Repository(const MinerInfo& miner, const tolvane::Settings& settings) {
  auto it = settings.release_repositories.find(miner.Name);
  if (it == settings.release_repositories.end()) return miner.Repo;
  return Repo{it->second.owner, it->second.name};
}

// Works in two steps because the combination's id is known only once the process row is read. The
// catalogue then supplies the combination with its elements, which the process query does not ask
// for.
Result<std::shared_ptr<store::Process>> LoadProcessForArgs(const store::Client& client,
                                                           int64_t process_id) {
  auto process = client.Process.Query()
                     .Where(store::process::ID(process_id))
                     .WithMinerVersion([](store::MinerVersionQuery& q) { q.WithMiner(); })
                     .First();
  if (!process) return process;
  auto combination =
      catalogue::AlgorithmCombinationByID(client, (*process)->AlgorithmCombinationID);
  if (!combination) return std::unexpected(combination.error());
  (*process)->Edges.AlgorithmCombination = std::move(*combination);
  return process;
}

// Uses ordered_json so that the keys keep the order written here; plain nlohmann::json would sort
// them by name.
void to_json(nlohmann::ordered_json& out, const MinerAPIDeviceHashrate& entry) {
  using Json = nlohmann::ordered_json;
  // Starts as an explicit array so that a device without rates is logged as [] and not as null.
  Json hashrates = Json::array();
  for (const auto& rate : entry.Hashrate) {
    // nlohmann reads a braced list as an object when every element is a pair starting with a
    // string. Changing the shape of these braces can silently turn an object into an array.
    hashrates.push_back(
        {{"algorithm", {{"index", rate.Algorithm.Index}, {"name", rate.Algorithm.Name}}},
         {"hashrate", rate.Hashrate}});
  }
  const MinerAPIDevice& device = entry.Device;
  out = {{"device",
          {{"type", device.Type},
           {"index", device.Index ? Json(*device.Index) : Json(nullptr)},
           {"pci_address", device.PCIAddress},
           {"name", device.Name}}},
         {"hashrates", std::move(hashrates)}};
}

}  // namespace miners
