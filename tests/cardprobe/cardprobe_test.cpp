// Drives the built probe tool as a real process against the fake display
// library (tests/fakes/adl), which answers from a scenario file and logs the
// calls it receives.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cardprobe/json_text.h"
#include "tests/cardprobe/process.h"
#include "tests/support/temp_dir.h"

namespace {

using cardprobe_test::ProcessResult;
using cardprobe_test::RunProcess;
using testing_support::TempDir;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Expected for one argument and for three; no arguments and two arguments are the accepted counts.
// The tests compare standard error as a whole against these texts plus one newline, so a changed
// text in the tool has to be changed here too.
constexpr const char* kUsageWrongCount =
    "Wrong args count. Usage: cardprobe [setPageSize pageSize]";
// Expected when the count fits but the second argument gives no number that fits a 32-bit int.
constexpr const char* kUsageBadArgs = "Bad args. Usage: cardprobe [setPageSize pageSize]";
// Expected when the second argument is read as an int but is neither 1 nor 2, such as 3, 0 or -2.
constexpr const char* kBadPageSize = "Bad args. pageSize shoud be 1 or 2";

// Opening of the document up to the brace of the driver part. Tests add "  }," directly after it
// to show that an empty driver part has no line between its braces.
constexpr const char* kDocumentHead =
    "{\n"
    "  \"driver\":\n"
    "  {\n";

// An AMD adapter record on the given bus; `extra` adds or replaces fields.
json Adapter(int bus, json extra = json::object()) {
  // The vendor is the decimal number 1002, not hexadecimal. The value 4098, which equals 0x1002,
  // is used further down as a vendor whose records are dropped.
  json adapter = {{"bus", bus}, {"device", 0}, {"function", 0}, {"vendor", 1002}};
  // The merge is shallow: a key in `extra` replaces the whole value of that key and leaves the
  // others. Adapter(4, {{"vendor", 4098}}) still has bus 4, device 0 and function 0.
  adapter.update(extra);
  return adapter;
}

// Splits at newlines and drops them. Empty text gives no lines, and "a" and "a\n" both give one,
// so a test that cares about the final newline has to check it separately.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Keys of a JSON object in the order the tool wrote them.
std::vector<std::string> Keys(const ordered_json& object) {
  // Depends on the ordered type, which keeps members as they were parsed. A plain json object
  // would hand them back sorted by key, and the order checks would say nothing about the tool.
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// Where the loader looks for a library by its bare name after the
// program's own folder: the fake library's folder alone (Linux), or before
// the system's folders (Windows, where the library search path is PATH).
#ifdef _WIN32
constexpr const char* kLibrarySearchPath = "PATH";
// The fake library's folder has to come first, because PATH is searched from left to right and a
// real driver library in a system folder would otherwise be found instead.
std::string LibrarySearchPath(const std::string& dir) {
  return dir + ";C:\\windows\\system32;C:\\windows";
}
#else
constexpr const char* kLibrarySearchPath = "LD_LIBRARY_PATH";
std::string LibrarySearchPath(const std::string& dir) { return dir; }
#endif

// Fixture that turns a scenario into one run of the tool and lets a test inspect the output and
// the calls behind it. Run writes the scenario and starts the process, Probe adds the checks for a
// successful run and parses the document, and ProbeOne narrows that to one adapter. The runs of a
// test share the scenario and log files in dir_, so Calls and CallsOf describe the latest run and
// have to be read before the next one starts.
class CardprobeTest : public ::testing::Test {
 protected:
  // Makes no check of its own, so it also serves runs that must fail. `library_dir` selects which
  // build of the fake library the loader finds; an empty folder there means that none is found.
  ProcessResult Run(const json& scenario, const std::vector<std::string>& args = {},
                    const std::string& library_dir = FAKE_ADL_DIR) {
    // The stream is a temporary that is destroyed at the end of this statement, so the scenario is
    // flushed and closed before the process starts reading it.
    std::ofstream(dir_.File("scenario.json")) << scenario.dump();
    // A run that stops before loading the library leaves no log, so an old file would pass for its
    // calls. Removing a file that does not exist is no error, which covers the first run.
    std::filesystem::remove(dir_.File("calls.log"));
    return RunProcess(CARDPROBE_PATH, args,
                      {{kLibrarySearchPath, LibrarySearchPath(library_dir)},
                       {"FAKE_ADL_SCENARIO", dir_.File("scenario.json")},
                       {"FAKE_ADL_LOG", dir_.File("calls.log")}});
  }

  // The calls the fake library received, one line each, "load" first.
  std::vector<std::string> Calls() const {
    // A log that does not exist reads as empty text and so gives an empty list. Tests use this to
    // show that the library was not loaded.
    std::ifstream in(dir_.File("calls.log"));
    std::stringstream text;
    text << in.rdbuf();
    return Lines(text.str());
  }

  std::vector<std::string> CallsOf(const std::string& entry_point) const {
    std::vector<std::string> found;
    for (const std::string& call : Calls()) {
      // A line is either the bare name, as with ADL2_Main_Control_Destroy, or the name, a space
      // and the arguments, as with "ADL2_Main_Control_Create 1". Requiring the space keeps out
      // entry points whose longer name merely begins with the one asked for.
      if (call == entry_point || call.starts_with(entry_point + " ")) found.push_back(call);
    }
    return found;
  }

  // What every run that got a context must show in the call log: records
  // handed over as the library expects them, the context on every call, the
  // never-called entry points left alone, and the context released last.
  void ExpectCleanCalls() const {
    std::vector<std::string> calls = Calls();
    for (const std::string& call : calls) {
      // These prefixes are log lines other than plain calls. One of them fails the test even if
      // the document came out as expected.
      EXPECT_FALSE(call.starts_with("dirty") || call.starts_with("bad_") ||
                   call.starts_with("scenario_error") || call.starts_with("no_allocator"))
          << call;
      // The space after ADL2_Overdrive8_Init_Setting_Get belongs to the match: a logged call
      // carries its arguments after it. The X2 entry point, which the tool does call for the fan's
      // top speed, has a different name at that place and is not caught.
      EXPECT_FALSE(call.starts_with("ADL2_Overdrive5_FanSpeedInfo_Get") ||
                   call.starts_with("ADL2_Overdrive8_Init_Setting_Get "))
          << call;
    }
    // Has to be a fatal check, since back() on an empty vector is undefined. It leaves this helper
    // only; the calling test goes on.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "ADL2_Main_Control_Destroy");
    // Being last does not rule out an earlier release, so the count is checked as well: one
    // context made, one released.
    EXPECT_EQ(CallsOf("ADL2_Main_Control_Destroy").size(), 1u);
    EXPECT_THAT(CallsOf("ADL2_Main_Control_Create"), ElementsAre("ADL2_Main_Control_Create 1"));
  }

  // A run that must succeed: exit status 0, nothing on standard error, and
  // standard output one JSON document, answered in the order it was written.
  ordered_json Probe(const json& scenario) {
    ProcessResult result = Run(scenario);
    // Non-fatal checks are used because GoogleTest's ASSERT macros return without a value and
    // cannot stand in a function that returns one. The error text is attached to explain an
    // unexpected status.
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    ExpectCleanCalls();
    // With exceptions turned off, text that does not parse becomes a discarded value instead of
    // throwing. The next check reports it together with the raw output.
    ordered_json document = ordered_json::parse(result.out, nullptr, false);
    EXPECT_FALSE(document.is_discarded()) << result.out;
    return document;
  }

  // The single adapter object of a scenario holding one adapter.
  ordered_json ProbeOne(const json& adapter) {
    ordered_json document = Probe({{"adapters", json::array({adapter})}});
    // A discarded document contains no member, so the first half also stops the indexing in the
    // second half for output that did not parse.
    if (!document.contains("gpus") || document["gpus"].size() != 1) {
      ADD_FAILURE() << document.dump();
      // Looking up a member in this empty object yields null, so the caller's value comparisons
      // have something to run on after the failure is recorded.
      return ordered_json::object();
    }
    return document["gpus"][0];
  }

  // GoogleTest builds a new fixture for each test, so files are shared between the runs of one
  // test but not between tests.
  TempDir dir_;
};

// --- arguments and loading -------------------------------------------------

TEST_F(CardprobeTest, BadArgumentsFailBeforeTheLibraryIsLoaded) {
  struct Case {
    std::vector<std::string> args;
    const char* text;
  };
  // The cases follow three stages: the argument count, then reading the number, then its range.
  // "-2" is a readable number and fails on range, while "-2147483649" lies one below the smallest
  // 32-bit int and fails on reading. The first argument is "x" throughout, and the range message
  // still appears, so that word does not stop the number from being looked at.
  const Case cases[] = {
      {{"x"}, kUsageWrongCount},
      {{"a", "b", "c"}, kUsageWrongCount},
      {{"x", "3"}, kBadPageSize},
      {{"x", "0"}, kBadPageSize},
      {{"x", "-2"}, kBadPageSize},
      {{"x", "abc"}, kUsageBadArgs},
      {{"x", ""}, kUsageBadArgs},
      {{"x", " +"}, kUsageBadArgs},
      // 2^32 + 2: would pass as 2 if the value were cut to 32 bits.
      {{"x", "4294967298"}, kUsageBadArgs},
      {{"x", "-2147483649"}, kUsageBadArgs},
      {{"x", "99999999999999999999999"}, kUsageBadArgs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // The scenario itself is valid and holds one adapter, so the arguments are the one reason for
    // the run to fail.
    ProcessResult result = Run({{"adapters", json::array({Adapter(3)})}}, c.args);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, std::string(c.text) + "\n");
    EXPECT_THAT(Calls(), IsEmpty()) << "the library was loaded";
  }
}

TEST_F(CardprobeTest, MissingLibraryFailsWithTheLoaderReason) {
  TempDir empty;
  ProcessResult result = Run(json::object(), {}, empty.Path().string());
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
#ifdef _WIN32
  // The system's error code: the module was not found.
  EXPECT_EQ(result.err, "Failed to load ADL: LoadLibraryW(\"atiadlxx.dll\") failed: 126\n");
#else
  // The text after this prefix comes from the system's loader and varies in detail, so just its
  // start and a typical phrase are checked.
  EXPECT_THAT(result.err, StartsWith("Failed to load ADL: dlopen(\"libatiadlxx.so\") failed: "));
  // The loader's own reason follows, on the same single line.
  EXPECT_THAT(result.err, HasSubstr("No such file"));
#endif
  // Lines gives one entry with or without a final newline, so both checks are needed to show one
  // complete line.
  EXPECT_EQ(Lines(result.err).size(), 1u);
  EXPECT_TRUE(result.err.ends_with("\n"));
}

TEST_F(CardprobeTest, MissingEntryPointFailsBeforeAContextIsMade) {
  // This build of the fake library loads but lacks one entry point. The failure names that entry
  // point although this run would have had no use for it, as its adapter has no overdrive data.
  ProcessResult result =
      Run({{"adapters", json::array({Adapter(3)})}}, {}, FAKE_ADL_INCOMPLETE_DIR);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
#ifdef _WIN32
  // The system's error code: the procedure was not found.
  EXPECT_EQ(result.err,
            "ADL API missing: GetProcAddress(\"ADL2_Overdrive8_Init_Setting_Get\") failed: 127\n");
#else
  EXPECT_THAT(result.err,
              StartsWith("ADL API missing: dlsym(\"ADL2_Overdrive8_Init_Setting_Get\") failed: "));
  EXPECT_THAT(result.err, HasSubstr("undefined symbol"));
#endif
  EXPECT_EQ(Lines(result.err).size(), 1u);
  // The log shows the load and no ADL2_Main_Control_Create, so the entry points are looked up
  // before the first call is made and there is no context to release.
  EXPECT_THAT(Calls(), ElementsAre("load"));
}

// --- fatal calls ------------------------------------------------------------

TEST_F(CardprobeTest, FatalCallsReportTheirLineAndReleaseTheContext) {
  // The scenario gives no driver data, so the driver part is empty. The list's opening bracket is
  // written before the adapters are counted, so a failure of the count and a failure of the record
  // call leave the same text behind.
  const std::string through_gpus = std::string(kDocumentHead) +
                                   "  },\n"
                                   "  \"gpus\":\n"
                                   "  [\n";
  struct Case {
    const char* entry_point;
    int status;
    int line;
    const char* name;
    // False when creating the context is itself the failing call. There is then nothing to
    // release, and a call to destroy it would be an error.
    bool context_made;
  };
  // Positive statuses from 2 upward are fatal here as well as the negative ones; status 1 is
  // accepted, as the next test shows. The value -99 shows what a number without a name of its own
  // is printed as.
  const Case cases[] = {
      {"ADL2_Main_Control_Create", -1, 225, "ADL_ERR", false},
      {"ADL2_Main_Control_Create", 3, 225, "ADL_OK_RESTART", false},
      {"ADL2_Adapter_NumberOfAdapters_Get", -1, 246, "ADL_ERR", true},
      {"ADL2_Adapter_NumberOfAdapters_Get", 2, 246, "ADL_OK_MODE_CHANGE", true},
      {"ADL2_Adapter_NumberOfAdapters_Get", -99, 246, "ADL_UNKNOWN_ERROR", true},
      {"ADL2_Adapter_AdapterInfo_Get", -10, 254, "ADL_ERR_DISABLED_ADAPTER", true},
      {"ADL2_Adapter_AdapterInfo_Get", -20, 254, "ADL_ERR_SET_INCOMPLETE", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.entry_point) + " " + std::to_string(c.status));
    json scenario = {{"statuses", {{c.entry_point, c.status}}},
                     {"adapters", json::array({Adapter(3)})}};
    ProcessResult result = Run(scenario);
    EXPECT_EQ(result.exit_status, 1);
    // The name appears twice, at the end of the first line and alone on the second, so Lines would
    // count two lines here, unlike in the loading failures.
    EXPECT_EQ(result.err, fmt::format("ADL error {} in func 'main' at line {} : {}.\n{}\n",
                                      c.status, c.line, c.name, c.name));
    if (c.context_made) {
      // What the document had reached stays, incomplete.
      EXPECT_EQ(result.out, through_gpus);
      ExpectCleanCalls();
    } else {
      EXPECT_EQ(result.out, "");
      EXPECT_THAT(CallsOf("ADL2_Main_Control_Destroy"), IsEmpty());
      EXPECT_THAT(Calls(), ElementsAre("load", "ADL2_Main_Control_Create 1"));
    }
  }
}

TEST_F(CardprobeTest, WarningStatusCountsAsSuccess) {
  // Status 1 is given to five calls at once, from creating the context to the memory query. The
  // data behind each must still reach the document. This does not hold for every call: the query
  // for the fan's top speed accepts 0 alone.
  json scenario = {{"statuses",
                    {{"ADL2_Main_Control_Create", 1},
                     {"ADL2_Graphics_VersionsX2_Get", 1},
                     {"ADL2_Adapter_NumberOfAdapters_Get", 1},
                     {"ADL2_Adapter_AdapterInfo_Get", 1},
                     {"ADL2_Adapter_MemoryInfo_Get", 1}}},
                   {"driver", {{"build", "b"}, {"version", "v"}}},
                   {"adapters", json::array({Adapter(3, {{"memory", {{"type", "HBM"}}}})})}};
  ordered_json document = Probe(scenario);
  // Converting to plain json sorts the members, so the comparison looks at names and values and
  // not at their order. The exact order is covered by the next test.
  EXPECT_EQ(json(document["driver"]), (json{{"version", "v"}, {"build", "b"}}));
  ASSERT_EQ(document["gpus"].size(), 1u);
  EXPECT_EQ(document["gpus"][0]["memory_type"], "HBM");
}

// --- the document -------------------------------------------------------------

TEST_F(CardprobeTest, DocumentHasItsExactLines) {
  // The first adapter has data for each optional call and the second for none, so both extremes of
  // an adapter object are covered. Bus 0x1a, device 0x1f and function 7 must print as "1a:1f.7",
  // in lower-case hexadecimal with two digits for bus and device. The memory size is 2^33, which a
  // 32-bit value could not hold.
  json scenario = {
      {"driver", {{"build", "b-1"}, {"version", "21.40"}, {"preferred_version", ""}}},
      {"adapters",
       json::array(
           {{{"index", 7},
             {"bus", 0x1a},
             {"device", 0x1f},
             {"function", 7},
             {"vendor", 1002},
             {"udid", "U1"},
             {"name", "Card"},
             {"display_name", "\\\\.\\DISPLAY1"},
             {"present", 1},
             {"exist", 0},
             {"driver_registry_path", "R"},
             {"driver_registry_path_ext", "RE"},
             {"pnp_string", "PCI\\VEN_1002"},
             {"os_display_index", 2},
             {"asic", {1, 1}},
             {"memory", {{"size", 8589934592LL}, {"type", "GDDR6"}, {"bandwidth", 448000}}},
             {"bios", {{"part_number", "P"}, {"version", "V"}, {"date", "D"}}},
             {"overdrive", {0, 0, 8}},
             {"temperature", 50000}},
            {{"index", 8}, {"bus", 0x1b}, {"vendor", 1002}, {"present", 0}, {"exist", 0}}})}};
  ProcessResult result = Run(scenario);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  // Compared byte for byte, indentation and final newline included. In the raw string the
  // backslashes are those of the JSON text. Each object ends with json_sentinel, which has no
  // comma after it, so the optional members before it can end in a comma whether or not others
  // follow.
  EXPECT_EQ(result.out, R"json({
  "driver":
  {
    "version": "21.40",
    "build": "b-1"
  },
  "gpus":
  [
    {
      "adl_adapter_index": 7,
      "pci_address": "1a:1f.7",
      "name": "Card",
      "udid": "U1",
      "vendor_id": 1002,
      "display_name": "\\\\.\\DISPLAY1",
      "present": true,
      "exist": false,
      "driver_registry_path": "R",
      "driver_registry_path_ext": "RE",
      "pnp_string": "PCI\\VEN_1002",
      "os_display_index": 2,
      "asic_types": ["ADL_ASIC_DISCRETE"],
      "memory_type": "GDDR6",
      "memory_size": 8589934592,
      "memory_bandwidth": 448000,
      "bios_part_number": "P",
      "bios_version": "V",
      "bios_date": "D",
      "overdrive_supported": false,
      "overdrive_enabled": false,
      "overdrive_version": 8,
      "json_sentinel": null
    },
    {
      "adl_adapter_index": 8,
      "pci_address": "1b:00.0",
      "name": "",
      "udid": "",
      "vendor_id": 1002,
      "display_name": "",
      "present": false,
      "exist": false,
      "driver_registry_path": "",
      "driver_registry_path_ext": "",
      "pnp_string": "",
      "os_display_index": 0,
      "json_sentinel": null
    }
  ]
}
)json");
  EXPECT_TRUE(json::accept(result.out));
  ExpectCleanCalls();
  // Overdrive reported unsupported: no sensor is asked for.
  for (const std::string& call : Calls()) {
    // The scenario does hold a temperature, so a sensor call would have found data. The absence of
    // such calls comes from the capability flag.
    EXPECT_FALSE(call.starts_with("ADL2_Overdrive5") || call.starts_with("ADL2_Overdrive6") ||
                 call.starts_with("ADL2_New_") || call.starts_with("ADL2_Overdrive8"))
        << call;
  }
}

TEST_F(CardprobeTest, DriverPart) {
  struct Case {
    const char* label;
    json scenario;
    json driver;
  };
  // The second case has no preferred version at all, and the last has driver data behind a failing
  // call, so the empty part comes from the status and not from a lack of data. A failure here is
  // not fatal: Probe still demands exit status 0.
  const Case cases[] = {
      {"preferred version wins",
       {{"driver", {{"build", "B"}, {"version", "old"}, {"preferred_version", "new"}}}},
       {{"version", "new"}, {"build", "B"}}},
      {"plain version when the preferred one is empty",
       {{"driver", {{"build", "B"}, {"version", "old"}}}},
       {{"version", "old"}, {"build", "B"}}},
      {"texts are escaped",
       {{"driver", {{"build", "a\"b"}, {"version", "c\\d"}}}},
       {{"version", "c\\d"}, {"build", "a\"b"}}},
      {"failing call leaves the part empty",
       {{"driver", {{"build", "B"}}}, {"statuses", {{"ADL2_Graphics_VersionsX2_Get", -8}}}},
       json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(json(Probe(c.scenario)["driver"]), c.driver);
  }
  // Checked on the raw text, because a parsed empty object would look the same with a blank line
  // between its braces.
  ProcessResult result = Run({{"statuses", {{"ADL2_Graphics_VersionsX2_Get", -1}}}});
  EXPECT_THAT(result.out, StartsWith(std::string(kDocumentHead) + "  },\n"));
}

TEST_F(CardprobeTest, NoAdaptersGiveAnEmptyList) {
  // With no adapter written, the closing bracket follows the opening one on the next line. This is
  // the same whether there were no records or none was kept.
  const std::string tail = "  \"gpus\":\n  [\n  ]\n}\n";
  ProcessResult none = Run(json::object());
  EXPECT_EQ(none.exit_status, 0);
  EXPECT_TRUE(none.out.ends_with(tail)) << none.out;
  EXPECT_TRUE(json::accept(none.out));
  EXPECT_THAT(CallsOf("ADL2_Adapter_AdapterInfo_Get"), IsEmpty());
  ExpectCleanCalls();

  // A negative count is taken as no adapters. Used for the size of the record buffer it would be
  // meaningless, so the record call must not be reached.
  ProcessResult negative = Run({{"count", -3}});
  EXPECT_EQ(negative.exit_status, 0);
  EXPECT_TRUE(negative.out.ends_with(tail)) << negative.out;
  EXPECT_THAT(CallsOf("ADL2_Adapter_AdapterInfo_Get"), IsEmpty());

  // Here records exist and are fetched, then all are dropped by vendor. The logged argument is the
  // buffer size in bytes: 3144 for two records, or 1572 each. No further query may follow for a
  // dropped record.
  ProcessResult foreign =
      Run({{"adapters",
            json::array({Adapter(3, {{"vendor", 4318}}), Adapter(4, {{"vendor", 4098}})})}});
  EXPECT_EQ(foreign.exit_status, 0);
  EXPECT_TRUE(foreign.out.ends_with(tail)) << foreign.out;
  EXPECT_TRUE(json::accept(foreign.out));
  EXPECT_THAT(CallsOf("ADL2_Adapter_AdapterInfo_Get"),
              ElementsAre("ADL2_Adapter_AdapterInfo_Get 3144"));
  EXPECT_THAT(CallsOf("ADL2_Adapter_MemoryInfo_Get"), IsEmpty());
}

TEST_F(CardprobeTest, FilterKeepsAmdRecordsAndSkipsRepeatsOfTheLastKept) {
  // The second record differs from the first in its function number only,
  // which does not make it another adapter; the last two are two cards on
  // one bus.
  json scenario = {{"adapters", json::array({Adapter(3), Adapter(3, {{"function", 1}}), Adapter(4),
                                             Adapter(3), Adapter(5, {{"vendor", 4098}}), Adapter(6),
                                             Adapter(6, {{"device", 1}})})}};
  // A record is compared by bus and device with the last kept one, not with all earlier ones.
  // Record 0 (bus 3) is kept, 1 repeats it and is skipped, 2 (bus 4) is kept, and 3 is kept
  // although bus 3 was seen before, because bus 4 came in between. Record 4 falls to its vendor; 5
  // and 6 differ in device and both stay. That leaves 0, 2, 3, 5 and 6.
  ordered_json document = Probe(scenario);
  std::vector<std::string> addresses;
  std::vector<int> indexes;
  for (const auto& gpu : document["gpus"]) {
    addresses.push_back(gpu["pci_address"]);
    indexes.push_back(gpu["adl_adapter_index"]);
  }
  EXPECT_THAT(addresses, ElementsAre("03:00.0", "04:00.0", "03:00.0", "06:00.0", "06:01.0"));
  EXPECT_THAT(indexes, ElementsAre(0, 2, 3, 5, 6));
  // Seven records of 1572 bytes make 11004, so the buffer is sized for every record and the filter
  // runs afterwards.
  EXPECT_THAT(CallsOf("ADL2_Adapter_AdapterInfo_Get"),
              ElementsAre("ADL2_Adapter_AdapterInfo_Get 11004"));  // 7 records
  // Only kept adapters are asked about, by their own adapter index.
  EXPECT_THAT(CallsOf("ADL2_Adapter_MemoryInfo_Get"),
              ElementsAre("ADL2_Adapter_MemoryInfo_Get 0", "ADL2_Adapter_MemoryInfo_Get 2",
                          "ADL2_Adapter_MemoryInfo_Get 3", "ADL2_Adapter_MemoryInfo_Get 5",
                          "ADL2_Adapter_MemoryInfo_Get 6"));
}

TEST_F(CardprobeTest, AsicTypeNames) {
  struct Case {
    json asic;  // [types, valid], or null for a failing call
    std::vector<std::string> names;
  };
  // A type is named if its bit is set in both numbers, from the lowest bit up. For 0xff and 0xaa
  // the common bits are 1, 3, 5 and 7, which gives four names. For 2 and 1 nothing is common, and
  // the list is present but empty. Bits from 8 up have no name and give ADL_ASIC_UNKNOWN once per
  // bit: 0x80000300 and 0x80000200 share bits 9 and 31, hence two.
  const std::vector<Case> cases = {
      {{3, 3}, {"ADL_ASIC_DISCRETE", "ADL_ASIC_INTEGRATED"}},
      {{0x101, 0x101}, {"ADL_ASIC_DISCRETE", "ADL_ASIC_UNKNOWN"}},
      {{2, 1}, {}},
      {{0xff, 0xaa},
       {"ADL_ASIC_INTEGRATED", "ADL_ASIC_FIREMV", "ADL_ASIC_FUSION", "ADL_ASIC_EMBEDDED"}},
      {{0x55, 0xff},
       {"ADL_ASIC_DISCRETE", "ADL_ASIC_FIREGL", "ADL_ASIC_XGP", "ADL_ASIC_FIRESTREAM"}},
      {{0x80000300LL, 0x80000200LL}, {"ADL_ASIC_UNKNOWN", "ADL_ASIC_UNKNOWN"}},
  };
  json adapters = json::array();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The loop index serves as the bus number, so neighbouring records differ and the filter for
    // repeats keeps them all. The expected results can then be found by position.
    adapters.push_back(Adapter(static_cast<int>(i), {{"asic", cases[i].asic}}));
  }
  adapters.push_back(Adapter(20));  // no ASIC data: the call fails
  // This adapter has usable data, but its call returns 2. A positive status above 1 leaves the
  // member out just as missing data does.
  adapters.push_back(
      Adapter(21, {{"asic", {1, 1}}, {"statuses", {{"ADL2_Adapter_ASICFamilyType_Get", 2}}}}));
  ordered_json document = Probe({{"adapters", adapters}});
  ASSERT_EQ(document["gpus"].size(), cases.size() + 2);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].asic.dump());
    EXPECT_EQ(document["gpus"][i]["asic_types"], json(cases[i].names));
  }
  // A failed call must leave the member out, which differs from the empty list expected for a call
  // that succeeded with no valid type.
  EXPECT_FALSE(document["gpus"][cases.size()].contains("asic_types"));
  EXPECT_FALSE(document["gpus"][cases.size() + 1].contains("asic_types"));
}

TEST_F(CardprobeTest, TextsAreEscapedAndStayWithinTheirFields) {
  // The space after \x7f ends that escape; without it the following "ca" would be read as more
  // hexadecimal digits. The text has to be valid UTF-8, since writing the scenario with dump()
  // throws on anything else. Bytes such as 0xff are therefore tried on JsonString directly.
  const std::string tricky = "a\"b\\c\nd\te\x01\x1f/\x7f caf\xc3\xa9";
  // Longer than the 256 bytes of the field, so the field has no terminator and the reader has to
  // stop by length.
  const std::string long_name(300, 'n');
  ordered_json gpu = ProbeOne(Adapter(
      3, {{"name", tricky}, {"udid", "\r\b\f"}, {"display_name", long_name}, {"pnp_string", "p"}}));
  // The comparison comes after parsing, so it proves that the text survives the round trip. The
  // form of the escapes is checked in the next test.
  EXPECT_EQ(gpu["name"], tricky);
  EXPECT_EQ(gpu["udid"], "\r\b\f");
  // A field filled to its end without a terminator is read to its end only.
  EXPECT_EQ(gpu["display_name"], std::string(256, 'n'));
  EXPECT_EQ(gpu["present"], true);
}

TEST(CardprobeJsonString, EscapesQuotesBackslashesAndControlCharacters) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"\n\t\r\b\f", "\"\\n\\t\\r\\b\\f\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x7f\xc3\xa9\xff", "\"\x7f\xc3\xa9\xff\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cardprobe::JsonString(c.text), c.written);
  }
}

TEST_F(CardprobeTest, MembersFollowTheirCalls) {
  // The values sit at edges: `exist` is 5 and must become true, the display index is negative and
  // must keep its sign, and the size of 2^34 needs more than 32 bits. The overdrive array holds
  // supported, enabled and version in that order.
  json full = Adapter(
      3, {{"present", 0},
          {"exist", 5},
          {"os_display_index", -1},
          {"memory", {{"size", 17179869184LL}, {"type", "HBM2"}, {"bandwidth", 1024000}}},
          {"bios", {{"part_number", "113-D"}, {"version", "017.001"}, {"date", "2021/01/01"}}},
          {"overdrive", {1, 0, 7}},
          {"statuses", {{"ADL2_Overdrive5_Temperature_Get", -8}}}});
  ordered_json gpu = ProbeOne(full);
  EXPECT_EQ(gpu["present"], false);
  EXPECT_EQ(gpu["exist"], true);
  EXPECT_EQ(gpu["os_display_index"], -1);
  EXPECT_EQ(gpu["memory_type"], "HBM2");
  EXPECT_EQ(gpu["memory_size"], 17179869184LL);
  EXPECT_EQ(gpu["memory_bandwidth"], 1024000);
  EXPECT_EQ(gpu["bios_part_number"], "113-D");
  EXPECT_EQ(gpu["bios_version"], "017.001");
  EXPECT_EQ(gpu["bios_date"], "2021/01/01");
  EXPECT_EQ(gpu["overdrive_supported"], true);
  EXPECT_EQ(gpu["overdrive_enabled"], false);
  EXPECT_EQ(gpu["overdrive_version"], 7);

  // Failing calls, also with a positive status, leave out their own members.
  json failing = Adapter(3, {{"memory", {{"type", "x"}}},
                             {"bios", {{"version", "x"}}},
                             {"overdrive", {1, 1, 8}},
                             {"temperature", 1000},
                             {"statuses",
                              {{"ADL2_Adapter_MemoryInfo_Get", 2},
                               {"ADL2_Adapter_VideoBiosInfo_Get", -1},
                               {"ADL2_Overdrive_Caps", 4}}}});
  EXPECT_THAT(
      Keys(ProbeOne(failing)),
      ElementsAre("adl_adapter_index", "pci_address", "name", "udid", "vendor_id", "display_name",
                  "present", "exist", "driver_registry_path", "driver_registry_path_ext",
                  "pnp_string", "os_display_index", "json_sentinel"));
  // Without overdrive capabilities no sensor is asked for.
  for (const std::string& call : Calls()) {
    EXPECT_FALSE(call.starts_with("ADL2_Overdrive5") || call.starts_with("ADL2_New_")) << call;
  }
}

// --- sensors ------------------------------------------------------------------

TEST_F(CardprobeTest, OlderSensorForm) {
  // The raw values are scaled on the way out. Temperature is divided by 1000 (65500 gives 65),
  // both clocks by 100 (150000 gives 1500), and power by 256 (32640 is 127.5 and gives 127). The
  // remaining activity values and the fan speeds are written as they are.
  json adapter = Adapter(3, {{"overdrive", {1, 1, 7}},
                             {"temperature", 65500},
                             {"fan_percent", 40},
                             {"fan_rpm", 1500},
                             {"activity", {150000, 100000, 1150, 97, 2, 16000, 8, 16}},
                             {"power", 32640}});
  ordered_json gpu = ProbeOne(adapter);
  const std::vector<std::pair<std::string, int>> expected = {
      {"temperature", 65},     {"fan_speed_percent", 40},      {"fan_speed_rpm", 1500},
      {"core_clock", 1500},    {"memory_clock", 1000},         {"core_voltage", 1150},
      {"gpu_utilization", 97}, {"performance_level_index", 2}, {"pcie_bus_speed", 16000},
      {"pcie_bus_lanes", 8},   {"maximum_pcie_bus_lanes", 16}, {"power_draw", 127},
  };
  std::vector<std::string> keys = Keys(gpu);
  // Everything after overdrive_version belongs to the sensors, so the rest of the key list can be
  // compared as a whole, with its order. The check for end() has to come first, because `first +
  // 1` is not valid on it.
  auto first = std::find(keys.begin(), keys.end(), "overdrive_version");
  ASSERT_NE(first, keys.end());
  std::vector<std::string> sensor_keys(first + 1, keys.end());
  std::vector<std::string> expected_keys;
  for (const auto& [key, value] : expected) {
    expected_keys.push_back(key);
    EXPECT_EQ(gpu[key], value) << key;
  }
  expected_keys.push_back("json_sentinel");
  EXPECT_THAT(sensor_keys, ElementsAreArray(expected_keys));
  // Thermal controller 0, percent before rpm, power type 0.
  EXPECT_THAT(CallsOf("ADL2_Overdrive5_Temperature_Get"),
              ElementsAre("ADL2_Overdrive5_Temperature_Get 0 0"));
  EXPECT_THAT(
      CallsOf("ADL2_Overdrive5_FanSpeed_Get"),
      ElementsAre("ADL2_Overdrive5_FanSpeed_Get 0 0 1", "ADL2_Overdrive5_FanSpeed_Get 0 0 2"));
  EXPECT_THAT(CallsOf("ADL2_Overdrive6_CurrentPower_Get"),
              ElementsAre("ADL2_Overdrive6_CurrentPower_Get 0 0"));
  EXPECT_THAT(CallsOf("ADL2_New_QueryPMLogData_Get"), IsEmpty());
}

TEST_F(CardprobeTest, OlderSensorFormRoundsTowardZeroAndShiftsArithmetically) {
  // Negative inputs tell the possible roundings apart. -1500 / 1000 gives -1 and not -2, and -199
  // / 100 gives -1, so these are cut toward zero. The power of -1 also gives -1, which is a right
  // shift by 8 with the sign kept; dividing by 256 would give 0.
  ordered_json gpu = ProbeOne(Adapter(3, {{"overdrive", {1, 1, 6}},
                                          {"temperature", -1500},
                                          {"activity", {-199, 199, 0, 0, 0, 0, 0, 0}},
                                          {"power", -1}}));
  EXPECT_EQ(gpu["temperature"], -1);
  EXPECT_EQ(gpu["core_clock"], -1);
  EXPECT_EQ(gpu["memory_clock"], 1);
  EXPECT_EQ(gpu["power_draw"], -1);
}

TEST_F(CardprobeTest, OlderSensorCallsFailOneByOne) {
  // Version 8 whose performance log fails falls back to the older form.
  ordered_json gpu = ProbeOne(Adapter(3, {{"overdrive", {1, 1, 8}},
                                          {"fan_rpm", 900},
                                          {"power", 256 * 50},
                                          {"pmlog", {{"8", 1}}},
                                          {"statuses", {{"ADL2_New_QueryPMLogData_Get", -1}}}}));
  std::vector<std::string> keys = Keys(gpu);
  // Starting the comparison at overdrive_version shows that nothing else was written after it:
  // temperature, fan percent and activity have no data, and each is left out without stopping the
  // later calls. The power of 256 * 50 comes out as 50.
  EXPECT_THAT(std::vector<std::string>(keys.end() - 4, keys.end()),
              ElementsAre("overdrive_version", "fan_speed_rpm", "power_draw", "json_sentinel"));
  EXPECT_EQ(gpu["fan_speed_rpm"], 900);
  EXPECT_EQ(gpu["power_draw"], 50);
  EXPECT_THAT(CallsOf("ADL2_New_QueryPMLogData_Get"), ElementsAre("ADL2_New_QueryPMLogData_Get 0"));
}

TEST_F(CardprobeTest, NewerSensorForm) {
  // The keys are sensor numbers of the performance log. The expectations below tie them to
  // members: 8 is temperature, 15 and 14 are fan percent and rpm, 1 and 2 are the clocks. Values
  // are written unscaled, so 70 stays 70. Entry 30 has no member and must not appear. The separate
  // temperature of 1 belongs to the older form and would show up as 0 if that form were used.
  json log = {{"8", 70},   {"15", 55}, {"14", 1500}, {"1", 1800}, {"2", 1000},
              {"21", 900}, {"19", 99}, {"20", 40},   {"23", 150}, {"30", 7}};
  ordered_json gpu =
      ProbeOne(Adapter(3, {{"overdrive", {1, 1, 9}}, {"pmlog", log}, {"temperature", 1}}));
  std::vector<std::string> keys = Keys(gpu);
  EXPECT_THAT(std::vector<std::string>(keys.end() - 11, keys.end()),
              ElementsAre("overdrive_version", "temperature", "fan_speed_percent", "fan_speed_rpm",
                          "core_clock", "memory_clock", "core_voltage", "core_utilization",
                          "memory_utilization", "power_draw", "json_sentinel"));
  EXPECT_EQ(gpu["temperature"], 70);
  EXPECT_EQ(gpu["fan_speed_percent"], 55);
  EXPECT_EQ(gpu["fan_speed_rpm"], 1500);
  EXPECT_EQ(gpu["core_clock"], 1800);
  EXPECT_EQ(gpu["memory_clock"], 1000);
  EXPECT_EQ(gpu["core_voltage"], 900);
  EXPECT_EQ(gpu["core_utilization"], 99);
  EXPECT_EQ(gpu["memory_utilization"], 40);
  EXPECT_EQ(gpu["power_draw"], 150);
  // The log already holds the fan percent, so the fallback that needs the top speed is not
  // entered.
  EXPECT_THAT(CallsOf("ADL2_Overdrive8_Init_SettingX2_Get"), IsEmpty());
  EXPECT_THAT(CallsOf("ADL2_Overdrive5_Temperature_Get"), IsEmpty());

  // Unsupported entries are left out, whatever else the log holds.
  ordered_json sparse = ProbeOne(Adapter(3, {{"overdrive", {1, 1, 8}}, {"pmlog", {{"23", 0}}}}));
  keys = Keys(sparse);
  EXPECT_THAT(std::vector<std::string>(keys.end() - 3, keys.end()),
              ElementsAre("overdrive_version", "power_draw", "json_sentinel"));
}

TEST_F(CardprobeTest, FanPercentFallsBackToRpmAgainstTheTopSpeed) {
  struct Case {
    const char* label;
    json pmlog;
    json od8;  // null: the call is not supported
    json statuses;
    std::optional<int> percent;
  };
  // Entry 11 holds the fan's speed range, and the third of its four numbers is taken as the top
  // speed. The case "no top speed" puts 3000 in the second and fourth places and expects no
  // percent.
  const json top3000 = {{"settings", {{"11", {0, 0, 3000, 0}}}}};
  // The percent is rpm * 100 / top speed, cut to an integer: 1500 of 3000 gives 50, and 1000 of
  // 3000 gives 33. The entry is used if its position lies below the returned count, so a count of
  // 11 ends at entry 10 and misses it. A count of 60 exceeds the 52 settings there is room for,
  // yet entry 11 lies within both limits and still gives 50.
  const std::vector<Case> cases = {
      {"1500 of 3000", {{"14", 1500}}, top3000, json::object(), 50},
      {"truncated", {{"14", 1000}}, top3000, json::object(), 33},
      {"no top speed",
       {{"14", 1500}},
       {{"settings", {{"11", {0, 3000, 0, 3000}}}}},
       json::object(),
       std::nullopt},
      {"negative top speed",
       {{"14", 1500}},
       {{"settings", {{"11", {0, 0, -5, 0}}}}},
       json::object(),
       std::nullopt},
      {"no rpm", {{"8", 60}}, top3000, json::object(), std::nullopt},
      {"settings not supported", {{"14", 1500}}, nullptr, json::object(), std::nullopt},
      {"warning is no success here",
       {{"14", 1500}},
       top3000,
       {{"ADL2_Overdrive8_Init_SettingX2_Get", 1}},
       std::nullopt},
      {"entry beyond the returned count",
       {{"14", 1500}},
       {{"count", 11}, {"list_size", 52}, {"settings", {{"11", {0, 0, 3000, 0}}}}},
       json::object(),
       std::nullopt},
      {"negative count",
       {{"14", 1500}},
       {{"count", -1}, {"list_size", 52}, {"settings", {{"11", {0, 0, 3000, 0}}}}},
       json::object(),
       std::nullopt},
      {"longer list than the record",
       {{"14", 1500}},
       {{"count", 60}, {"settings", {{"11", {0, 0, 3000, 0}}, {"55", {9, 9, 9, 9}}}}},
       json::object(),
       50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The adapter has index 4 while its position is 0, so the call log shows which of the two was
    // passed. The call is expected once in every case, even in the one without an rpm reading.
    json adapter = Adapter(3, {{"index", 4}, {"overdrive", {1, 1, 8}}, {"pmlog", c.pmlog}});
    if (!c.od8.is_null()) adapter["od8"] = c.od8;
    adapter["statuses"] = c.statuses;
    ordered_json gpu = ProbeOne(adapter);
    if (c.percent) {
      EXPECT_EQ(gpu["fan_speed_percent"], *c.percent);
    } else {
      EXPECT_FALSE(gpu.contains("fan_speed_percent"));
    }
    // The rpm is written whether or not a percent could be worked out from it. The check for the
    // key is also needed because `c` is const, and indexing a const json object with a missing key
    // is undefined.
    if (c.pmlog.contains("14")) {
      EXPECT_EQ(gpu["fan_speed_rpm"], c.pmlog["14"]);
    }
    // Asked for the adapter being written, with room for 52 settings.
    EXPECT_THAT(CallsOf("ADL2_Overdrive8_Init_SettingX2_Get"),
                ElementsAre("ADL2_Overdrive8_Init_SettingX2_Get 4 52"));
  }
}

TEST_F(CardprobeTest, OverdriveNotSupportedWritesNoSensor) {
  // Enabled is 1 and both sensor forms have data, so the supported flag alone has to hold back the
  // queries.
  ordered_json gpu = ProbeOne(
      Adapter(3, {{"overdrive", {0, 1, 8}}, {"pmlog", {{"8", 60}}}, {"temperature", 60000}}));
  std::vector<std::string> keys = Keys(gpu);
  EXPECT_THAT(std::vector<std::string>(keys.end() - 4, keys.end()),
              ElementsAre("overdrive_supported", "overdrive_enabled", "overdrive_version",
                          "json_sentinel"));
  EXPECT_EQ(gpu["overdrive_supported"], false);
  EXPECT_EQ(gpu["overdrive_enabled"], true);
  EXPECT_THAT(CallsOf("ADL2_New_QueryPMLogData_Get"), IsEmpty());
  EXPECT_THAT(CallsOf("ADL2_Overdrive5_Temperature_Get"), IsEmpty());
}

// --- page size ----------------------------------------------------------------

TEST_F(CardprobeTest, PageSizeIsSetOnEveryKeptAdapter) {
  // Record 1 repeats record 0 and record 3 has another vendor, so indexes 0 and 2 are left. The
  // second of these refuses the setting, which must show in its status line without ending the run
  // or changing the exit status.
  json scenario = {
      {"adapters", json::array({Adapter(3), Adapter(3),
                                Adapter(4, {{"statuses", {{"ADL2_GPUVMPageSize_Info_Set", -8}}}}),
                                Adapter(6, {{"vendor", 4098}})})}};
  struct Case {
    std::string argument;
    int page_size;
  };
  // Leading blanks and a plus sign are accepted, and text after the digits is ignored, so "1abc"
  // counts as 1. Text without any digit, such as " +", is refused in the argument test above.
  const Case cases[] = {{"2", 2}, {"1", 1}, {" +2", 2}, {"1abc", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    // Uses Run and not Probe, because the status lines stand between the JSON lines and the output
    // as a whole does not parse.
    ProcessResult result = Run(scenario, {"setPageSize", c.argument});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    ExpectCleanCalls();
    const std::string size = std::to_string(c.page_size);
    EXPECT_THAT(CallsOf("ADL2_GPUVMPageSize_Info_Set"),
                ElementsAre("ADL2_GPUVMPageSize_Info_Set 0 " + size,
                            "ADL2_GPUVMPageSize_Info_Set 2 " + size));

    // Each status line stands right before its adapter's object.
    std::vector<std::string> lines = Lines(result.out);
    std::vector<std::string> before_objects;
    std::string without_status_lines;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Four spaces and a brace open an adapter object; the driver part opens with two spaces and
      // is not matched. The line before it is kept for comparison, with an empty text if there is
      // none.
      if (lines[i] == "    {") before_objects.push_back(i > 0 ? lines[i - 1] : "");
      // Rebuilds the output without the status lines, so that what remains can be parsed as one
      // document.
      if (!lines[i].starts_with("Set PageSize: ")) without_status_lines += lines[i] + "\n";
    }
    EXPECT_THAT(before_objects,
                ElementsAre("Set PageSize: ADL_OK", "Set PageSize: ADL_ERR_NOT_SUPPORTED"));
    // The rest is the usual document.
    json document = json::parse(without_status_lines, nullptr, false);
    ASSERT_FALSE(document.is_discarded()) << result.out;
    EXPECT_EQ(document["gpus"].size(), 2u);
  }

  // The same scenario without arguments shows that neither the call nor its status lines occur
  // unless a page size was asked for.
  ProcessResult plain = Run(scenario);
  EXPECT_EQ(plain.exit_status, 0);
  EXPECT_THAT(plain.out, ::testing::Not(HasSubstr("Set PageSize")));
  EXPECT_THAT(CallsOf("ADL2_GPUVMPageSize_Info_Set"), IsEmpty());
}

}  // namespace
