/*
 * Gives the store's record types their named setters, in three layers. FieldSetters holds those
 * that creation and update share. CreateSetters and UpdateSetters both derive from it: the first
 * adds row IDs, references to other records and links, the second adds the Clear methods. A setter
 * looks up its column or edge by name, hands it with the value to a base method such as Put, PutIf
 * or Drop, and returns B&, so that calls can be chained. No value is checked or kept at this
 * level. A specialisation must be declared before the first use that would instantiate it.
 */
#pragma once

// The named setters of the create and update builders, one line each over
// the generic mutation, written by hand beside the record descriptors in
// daemon/store/entity/: a column or edge added there gets its setters here.
// Each names its column or edge by name, and a name the record lacks does
// not compile (ColumnOf, EdgeOf).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/store/core/mutation.h"
#include "daemon/store/entity/all.h"

namespace store {

// Holds the column that creating and updating an Algorithm would share. The row's ID is added in
// CreateSetters, so code that sees this layer alone cannot set it.
template <class B>
struct FieldSetters<Algorithm, B> : SetterBase<Algorithm, B> {
  using R = Algorithm;
  // The string comes by value and is moved on, so a caller that passes a temporary pays for no
  // copy at this step. The `this->` is required: the base depends on B, and an unqualified Put
  // would not be looked up in it.
  B& SetName(std::string v) { return this->Put(ColumnOf<R>("name"), std::move(v)); }
};

// Adds no setter of its own, as the ID is all that can be set by name and CreateSetters provides
// it. The specialisation still serves as the base that CreateSetters derives from.
template <class B>
struct FieldSetters<AlgorithmCombination, B> : SetterBase<AlgorithmCombination, B> {
  using R = AlgorithmCombination;
};

// The order can be set in this layer, while the combination and the coin algorithm that the
// element refers to belong to CreateSetters.
template <class B>
struct FieldSetters<AlgorithmCombinationElement, B> : SetterBase<AlgorithmCombinationElement, B> {
  using R = AlgorithmCombinationElement;
  // ORDER is a reserved word in SQL, so this column's name has to be quoted wherever a statement
  // names it, as AppendQualified does.
  B& SetOrder(int64_t v) { return this->Put(ColumnOf<R>("order"), v); }
};

// Empty because both columns with a setter, the miner version and the algorithm combination, refer
// to other records and so are set in CreateSetters.
template <class B>
struct FieldSetters<AlgorithmCombinationImplementation, B>
    : SetterBase<AlgorithmCombinationImplementation, B> {
  using R = AlgorithmCombinationImplementation;
};

// These three columns can be written at creation and again by an update. The user the balance
// belongs to is left to CreateSetters, so an update has no named setter for it.
template <class B>
struct FieldSetters<Balance, B> : SetterBase<Balance, B> {
  using R = Balance;
  // The double is passed on as given, with no rounding and no check for negative values here.
  B& SetTotal(double v) { return this->Put(ColumnOf<R>("total"), v); }
  B& SetWithdrawable(double v) { return this->Put(ColumnOf<R>("withdrawable"), v); }
  // Setting an amount does not touch this column: a caller that changes total or withdrawable has
  // to set updated_at itself if it is to follow.
  B& SetUpdatedAt(int64_t v) { return this->Put(ColumnOf<R>("updated_at"), v); }
};

// Empty: the reading a reset refers to and the reset's own ID are both set in CreateSetters.
template <class B>
struct FieldSetters<BenchmarkReset, B> : SetterBase<BenchmarkReset, B> {
  using R = BenchmarkReset;
};

// The name is the one shared column; the ID comes with CreateSetters.
template <class B>
struct FieldSetters<Bus, B> : SetterBase<Bus, B> {
  using R = Bus;
  B& SetName(std::string v) { return this->Put(ColumnOf<R>("name"), std::move(v)); }
};

// Same shape as Bus. The algorithms of a coin are not set from this side: CoinAlgorithm rows refer
// to the coin through coin_id.
template <class B>
struct FieldSetters<Coin, B> : SetterBase<Coin, B> {
  using R = Coin;
  B& SetName(std::string v) { return this->Put(ColumnOf<R>("name"), std::move(v)); }
};

// Empty, since a CoinAlgorithm consists of its ID and two references as far as named setters go,
// and CreateSetters has all three.
template <class B>
struct FieldSetters<CoinAlgorithm, B> : SetterBase<CoinAlgorithm, B> {
  using R = CoinAlgorithm;
};

// The figures that change over time stay settable in an update, while the coin algorithm they
// describe is set at creation.
template <class B>
struct FieldSetters<CoinAlgorithmProfitability, B> : SetterBase<CoinAlgorithmProfitability, B> {
  using R = CoinAlgorithmProfitability;
  B& SetProfitability(double v) { return this->Put(ColumnOf<R>("profitability"), v); }
  // Independent of SetProfitability, so a refresh of the figure needs both calls to move the time
  // as well.
  B& SetUpdatedAt(int64_t v) { return this->Put(ColumnOf<R>("updated_at"), v); }
};

// The measured value alone; the two records it is tied to are set in CreateSetters.
template <class B>
struct FieldSetters<CoinAlgorithmReading, B> : SetterBase<CoinAlgorithmReading, B> {
  using R = CoinAlgorithmReading;
  // Takes an integer, so a caller holding a fractional rate has to choose its own rounding first;
  // passing a double would silently cut the fraction off.
  B& SetHashrate(int64_t v) { return this->Put(ColumnOf<R>("hashrate"), v); }
};

// Fourteen of the fifteen columns here come in pairs: a plain setter for a known value and a
// Nillable one for a value that may be absent. The fifteenth, created_at, has just the plain form.
// Each paired column also has a Clear method in UpdateSetters, so adding a nullable column means
// adding to both places.
template <class B>
struct FieldSetters<Computer, B> : SetterBase<Computer, B> {
  using R = Computer;
  B& SetName(std::string v) { return this->Put(ColumnOf<R>("name"), std::move(v)); }
  // The optional is passed on whole, so the absent case is decided in PutIf and not here. It is
  // taken by const reference, which means a present string is not moved out of the caller's
  // object.
  B& SetNillableName(const std::optional<std::string>& v) {
    return this->PutIf(ColumnOf<R>("name"), v);
  }
  B& SetCreatedAt(int64_t v) { return this->Put(ColumnOf<R>("created_at"), v); }
  // Takes a bare number and has no counterpart that accepts a record, unlike user_id in
  // CreateSetters. It stays in this layer, so it can also be written after creation.
  B& SetServerComputerID(int64_t v) { return this->Put(ColumnOf<R>("server_computer_id"), v); }
  B& SetNillableServerComputerID(const std::optional<int64_t>& v) {
    return this->PutIf(ColumnOf<R>("server_computer_id"), v);
  }
  // The system columns and the motherboard columns below are separate sets with similar names:
  // SetSystemVersion writes system_version and SetMotherboardVersion writes motherboard_version.
  B& SetSystemManufacturer(std::string v) {
    return this->Put(ColumnOf<R>("system_manufacturer"), std::move(v));
  }
  B& SetNillableSystemManufacturer(const std::optional<std::string>& v) {
    return this->PutIf(ColumnOf<R>("system_manufacturer"), v);
  }
  B& SetSystemProductName(std::string v) {
    return this->Put(ColumnOf<R>("system_product_name"), std::move(v));
  }
  B& SetNillableSystemProductName(const std::optional<std::string>& v) {
    return this->PutIf(ColumnOf<R>("system_product_name"), v);
  }
  B& SetSystemVersion(std::string v) {
    return this->Put(ColumnOf<R>("system_version"), std::move(v));
  }
  B& SetNillableSystemVersion(const std::optional<std::string>& v) {
    return this->PutIf(ColumnOf<R>("system_version"), v);
  }
  B& SetSystemSerialNumber(std::string v) {
    return this->Put(ColumnOf<R>("system_serial_number"), std::move(v));
  }
  B& SetNillableSystemSerialNumber(const std::optional<std::string>& v) {
    return this->PutIf(ColumnOf<R>("system_serial_number"), v);
  }
  // The text is passed on as it is, with no check of the UUID's form and no change of case.
  B& SetSystemUUID(std::string v) { return this->Put(ColumnOf<R>("system_uuid"), std::move(v)); }
  B& SetNillableSystemUUID(const std::optional<std::string>& v) {
    return this->PutIf(ColumnOf<R>("system_uuid"), v);
  }
  B& SetSystemFamily(std::string v) {
    return this->Put(ColumnOf<R>("system_family"), std::move(v));
  }
  B& SetNillableSystemFamily(const std::optional<std::string>& v) {
    return this->PutIf(ColumnOf<R>("system_family"), v);
  }
  // The motherboard set has four columns; there is no UUID or family among them as there is for
  // the system.
  B& SetMotherboardManufacturer(std::string v) {
    return this->Put(ColumnOf<R>("motherboard_manufacturer"), std::move(v));
  }
  B& SetNillableMotherboardManufacturer(const std::optional<std::string>& v) {
    return this->PutIf(ColumnOf<R>("motherboard_manufacturer"), v);
  }
  B& SetMotherboardProductName(std::string v) {
    return this->Put(ColumnOf<R>("motherboard_product_name"), std::move(v));
  }
  B& SetNillableMotherboardProductName(const std::optional<std::string>& v) {
    return this->PutIf(ColumnOf<R>("motherboard_product_name"), v);
  }
  B& SetMotherboardVersion(std::string v) {
    return this->Put(ColumnOf<R>("motherboard_version"), std::move(v));
  }
  B& SetNillableMotherboardVersion(const std::optional<std::string>& v) {
    return this->PutIf(ColumnOf<R>("motherboard_version"), v);
  }
  B& SetMotherboardSerialNumber(std::string v) {
    return this->Put(ColumnOf<R>("motherboard_serial_number"), std::move(v));
  }
  B& SetNillableMotherboardSerialNumber(const std::optional<std::string>& v) {
    return this->PutIf(ColumnOf<R>("motherboard_serial_number"), v);
  }
  // Does not touch ip_country_updated_at. A caller that wants the country and its time to agree
  // has to set both in the same builder.
  B& SetIPCountry(std::string v) { return this->Put(ColumnOf<R>("ip_country"), std::move(v)); }
  B& SetNillableIPCountry(const std::optional<std::string>& v) {
    return this->PutIf(ColumnOf<R>("ip_country"), v);
  }
  B& SetIPCountryUpdatedAt(int64_t v) { return this->Put(ColumnOf<R>("ip_country_updated_at"), v); }
  // Absent values can be passed straight from an optional; for SetIPCountryUpdatedAt the caller
  // must have a number.
  B& SetNillableIPCountryUpdatedAt(const std::optional<int64_t>& v) {
    return this->PutIf(ColumnOf<R>("ip_country_updated_at"), v);
  }
};

// The name alone; rates are rows of their own, CurrencyRate, which refer back through currency_id.
template <class B>
struct FieldSetters<Currency, B> : SetterBase<Currency, B> {
  using R = Currency;
  B& SetName(std::string v) { return this->Put(ColumnOf<R>("name"), std::move(v)); }
};

// The rate and its time can be rewritten by any builder that has this layer, while the currency is
// set in CreateSetters.
template <class B>
struct FieldSetters<CurrencyRate, B> : SetterBase<CurrencyRate, B> {
  using R = CurrencyRate;
  // No check for zero or negative rates is made here, so code that later divides by a rate has to
  // guard itself.
  B& SetRate(double v) { return this->Put(ColumnOf<R>("rate"), v); }
  B& SetUpdatedAt(int64_t v) { return this->Put(ColumnOf<R>("updated_at"), v); }
};

// The name is the one column here without a Nillable form. The other ten are paired, and each of
// them has its Clear method in UpdateSetters. The computer, type and vendor of a device are set in
// CreateSetters.
template <class B>
struct FieldSetters<Device, B> : SetterBase<Device, B> {
  using R = Device;
  B& SetName(std::string v) { return this->Put(ColumnOf<R>("name"), std::move(v)); }
  // The PCI numbers are passed as plain 64-bit integers with no range check here, although PCI
  // itself uses narrower fields: 24 bits for the class code and 16 for a vendor ID.
  B& SetPciClassCode(int64_t v) { return this->Put(ColumnOf<R>("pci_class_code"), v); }
  B& SetNillablePciClassCode(const std::optional<int64_t>& v) {
    return this->PutIf(ColumnOf<R>("pci_class_code"), v);
  }
  // Not to be confused with SetVendorID in CreateSetters: this one writes pci_vendor_id, a number
  // from the PCI bus, and the other writes vendor_id, the ID of a Vendor record.
  B& SetPciVendorID(int64_t v) { return this->Put(ColumnOf<R>("pci_vendor_id"), v); }
  B& SetNillablePciVendorID(const std::optional<int64_t>& v) {
    return this->PutIf(ColumnOf<R>("pci_vendor_id"), v);
  }
  B& SetPciDeviceID(int64_t v) { return this->Put(ColumnOf<R>("pci_device_id"), v); }
  B& SetNillablePciDeviceID(const std::optional<int64_t>& v) {
    return this->PutIf(ColumnOf<R>("pci_device_id"), v);
  }
  // The subsystem has a vendor number and an ID of its own, next to the vendor and device numbers
  // above; the four go to four different columns.
  B& SetPciSubsystemVendorID(int64_t v) {
    return this->Put(ColumnOf<R>("pci_subsystem_vendor_id"), v);
  }
  B& SetNillablePciSubsystemVendorID(const std::optional<int64_t>& v) {
    return this->PutIf(ColumnOf<R>("pci_subsystem_vendor_id"), v);
  }
  B& SetPciSubsystemID(int64_t v) { return this->Put(ColumnOf<R>("pci_subsystem_id"), v); }
  B& SetNillablePciSubsystemID(const std::optional<int64_t>& v) {
    return this->PutIf(ColumnOf<R>("pci_subsystem_id"), v);
  }
  B& SetPciRevisionID(int64_t v) { return this->Put(ColumnOf<R>("pci_revision_id"), v); }
  B& SetNillablePciRevisionID(const std::optional<int64_t>& v) {
    return this->PutIf(ColumnOf<R>("pci_revision_id"), v);
  }
  // An optional column, unlike the name, so code that reads devices back cannot count on it being
  // there.
  B& SetUUID(std::string v) { return this->Put(ColumnOf<R>("uuid"), std::move(v)); }
  B& SetNillableUUID(const std::optional<std::string>& v) {
    return this->PutIf(ColumnOf<R>("uuid"), v);
  }
  B& SetArchitecture(std::string v) { return this->Put(ColumnOf<R>("architecture"), std::move(v)); }
  B& SetNillableArchitecture(const std::optional<std::string>& v) {
    return this->PutIf(ColumnOf<R>("architecture"), v);
  }
  // The number is stored in whatever unit the caller uses; nothing here converts it, so writers
  // and readers have to agree.
  B& SetMemorySize(int64_t v) { return this->Put(ColumnOf<R>("memory_size"), v); }
  B& SetNillableMemorySize(const std::optional<int64_t>& v) {
    return this->PutIf(ColumnOf<R>("memory_size"), v);
  }
  // With SetNillableIntegrated there are three cases to tell apart: true, false and not given. A
  // caller that does not know should use the Nillable form and not pass false.
  B& SetIntegrated(bool v) { return this->Put(ColumnOf<R>("integrated"), v); }
  B& SetNillableIntegrated(const std::optional<bool>& v) {
    return this->PutIf(ColumnOf<R>("integrated"), v);
  }
};

// The seven columns are all paired, so a configuration can carry any subset of them. Which device
// and which algorithm combination it applies to is set in CreateSetters.
template <class B>
struct FieldSetters<DeviceAlgorithmCombinationConfiguration, B>
    : SetterBase<DeviceAlgorithmCombinationConfiguration, B> {
  using R = DeviceAlgorithmCombinationConfiguration;
  // Passing false is an explicit value and not the same as leaving the column out.
  B& SetDisabled(bool v) { return this->Put(ColumnOf<R>("disabled"), v); }
  B& SetNillableDisabled(const std::optional<bool>& v) {
    return this->PutIf(ColumnOf<R>("disabled"), v);
  }
  // A locked clock and a VF offset are separate columns, and nothing here stops a caller from
  // setting both for the same clock.
  B& SetCoreClockLocked(int64_t v) { return this->Put(ColumnOf<R>("core_clock_locked"), v); }
  B& SetNillableCoreClockLocked(const std::optional<int64_t>& v) {
    return this->PutIf(ColumnOf<R>("core_clock_locked"), v);
  }
  B& SetMemoryClockLocked(int64_t v) { return this->Put(ColumnOf<R>("memory_clock_locked"), v); }
  B& SetNillableMemoryClockLocked(const std::optional<int64_t>& v) {
    return this->PutIf(ColumnOf<R>("memory_clock_locked"), v);
  }
  B& SetCoreClockVfOffset(int64_t v) { return this->Put(ColumnOf<R>("core_clock_vf_offset"), v); }
  B& SetNillableCoreClockVfOffset(const std::optional<int64_t>& v) {
    return this->PutIf(ColumnOf<R>("core_clock_vf_offset"), v);
  }
  // An offset may be negative, which the signed 64-bit parameter allows.
  B& SetMemoryClockVfOffset(int64_t v) {
    return this->Put(ColumnOf<R>("memory_clock_vf_offset"), v);
  }
  B& SetNillableMemoryClockVfOffset(const std::optional<int64_t>& v) {
    return this->PutIf(ColumnOf<R>("memory_clock_vf_offset"), v);
  }
  // Zero is passed on like any other number; to express "no limit given", use the Nillable form
  // or, in an update, ClearPowerLimit.
  B& SetPowerLimit(int64_t v) { return this->Put(ColumnOf<R>("power_limit"), v); }
  B& SetNillablePowerLimit(const std::optional<int64_t>& v) {
    return this->PutIf(ColumnOf<R>("power_limit"), v);
  }
  B& SetFanSpeed(int64_t v) { return this->Put(ColumnOf<R>("fan_speed"), v); }
  B& SetNillableFanSpeed(const std::optional<int64_t>& v) {
    return this->PutIf(ColumnOf<R>("fan_speed"), v);
  }
};

// Carries the disabled flag and none of the clock, power or fan columns of
// DeviceAlgorithmCombinationConfiguration. The difference in its key is that CreateSetters also
// takes a miner.
template <class B>
struct FieldSetters<DeviceAlgorithmCombinationMinerConfiguration, B>
    : SetterBase<DeviceAlgorithmCombinationMinerConfiguration, B> {
  using R = DeviceAlgorithmCombinationMinerConfiguration;
  B& SetDisabled(bool v) { return this->Put(ColumnOf<R>("disabled"), v); }
  B& SetNillableDisabled(const std::optional<bool>& v) {
    return this->PutIf(ColumnOf<R>("disabled"), v);
  }
};

// The flag for a device as a whole; the narrower ones, per algorithm combination and per miner,
// are in the two types above. The three are written independently, and setting one leaves the
// others as they are.
template <class B>
struct FieldSetters<DeviceConfiguration, B> : SetterBase<DeviceConfiguration, B> {
  using R = DeviceConfiguration;
  B& SetDisabled(bool v) { return this->Put(ColumnOf<R>("disabled"), v); }
  B& SetNillableDisabled(const std::optional<bool>& v) {
    return this->PutIf(ColumnOf<R>("disabled"), v);
  }
};

// Empty: the ID, device type and vendor are all set in CreateSetters.
template <class B>
struct FieldSetters<DeviceFamily, B> : SetterBase<DeviceFamily, B> {
  using R = DeviceFamily;
};

// The address has just the plain form, while the six measured values are paired, so a value that
// could not be obtained can be passed as an absent optional instead of a made-up zero.
template <class B>
struct FieldSetters<DeviceReading, B> : SetterBase<DeviceReading, B> {
  using R = DeviceReading;
  B& SetAddress(int64_t v) { return this->Put(ColumnOf<R>("address"), v); }
  // Signed, so temperatures below zero pass through unchanged. Zero counts as a real measurement
  // here.
  B& SetCoreTemperature(int64_t v) { return this->Put(ColumnOf<R>("core_temperature"), v); }
  B& SetNillableCoreTemperature(const std::optional<int64_t>& v) {
    return this->PutIf(ColumnOf<R>("core_temperature"), v);
  }
  B& SetMemoryTemperature(int64_t v) { return this->Put(ColumnOf<R>("memory_temperature"), v); }
  B& SetNillableMemoryTemperature(const std::optional<int64_t>& v) {
    return this->PutIf(ColumnOf<R>("memory_temperature"), v);
  }
  B& SetPowerUsage(int64_t v) { return this->Put(ColumnOf<R>("power_usage"), v); }
  B& SetNillablePowerUsage(const std::optional<int64_t>& v) {
    return this->PutIf(ColumnOf<R>("power_usage"), v);
  }
  B& SetCoreClock(int64_t v) { return this->Put(ColumnOf<R>("core_clock"), v); }
  B& SetNillableCoreClock(const std::optional<int64_t>& v) {
    return this->PutIf(ColumnOf<R>("core_clock"), v);
  }
  B& SetMemoryClock(int64_t v) { return this->Put(ColumnOf<R>("memory_clock"), v); }
  B& SetNillableMemoryClock(const std::optional<int64_t>& v) {
    return this->PutIf(ColumnOf<R>("memory_clock"), v);
  }
  // The same column name occurs in DeviceAlgorithmCombinationConfiguration and ProcessDevice. Here
  // it belongs to a reading; there it stands beside the clock and power settings.
  B& SetFanSpeed(int64_t v) { return this->Put(ColumnOf<R>("fan_speed"), v); }
  B& SetNillableFanSpeed(const std::optional<int64_t>& v) {
    return this->PutIf(ColumnOf<R>("fan_speed"), v);
  }
};

// The name alone; Device refers to this type through type_id and DeviceFamily through
// device_type_id.
template <class B>
struct FieldSetters<DeviceType, B> : SetterBase<DeviceType, B> {
  using R = DeviceType;
  B& SetName(std::string v) { return this->Put(ColumnOf<R>("name"), std::move(v)); }
};

// The versions of a miner are rows of their own that refer back through miner_id, so there is no
// version column to set here.
template <class B>
struct FieldSetters<Miner, B> : SetterBase<Miner, B> {
  using R = Miner;
  B& SetName(std::string v) { return this->Put(ColumnOf<R>("name"), std::move(v)); }
  B& SetUpdatedAt(int64_t v) { return this->Put(ColumnOf<R>("updated_at"), v); }
};

// The digest is the one paired column: it may be absent, while the other five have just the plain
// form. The miner that the version belongs to is set in CreateSetters.
template <class B>
struct FieldSetters<MinerVersion, B> : SetterBase<MinerVersion, B> {
  using R = MinerVersion;
  B& SetVersion(std::string v) { return this->Put(ColumnOf<R>("version"), std::move(v)); }
  B& SetPublishedAt(int64_t v) { return this->Put(ColumnOf<R>("published_at"), v); }
  B& SetDescription(std::string v) { return this->Put(ColumnOf<R>("description"), std::move(v)); }
  // The URL, size and digest describe the same download but are set one by one. An update that
  // changes the URL has to change the other two as well, or they will describe the former file.
  B& SetDownloadURL(std::string v) { return this->Put(ColumnOf<R>("download_url"), std::move(v)); }
  B& SetDownloadSize(int64_t v) { return this->Put(ColumnOf<R>("download_size"), v); }
  // The text is passed on without a check of its length or encoding, so it must already be in the
  // form that readers compare against.
  B& SetDigest(std::string v) { return this->Put(ColumnOf<R>("digest"), std::move(v)); }
  B& SetNillableDigest(const std::optional<std::string>& v) {
    return this->PutIf(ColumnOf<R>("digest"), v);
  }
};

// Both columns have just the plain form, and the computer that holds the card is set in
// CreateSetters.
template <class B>
struct FieldSetters<NetworkCard, B> : SetterBase<NetworkCard, B> {
  using R = NetworkCard;
  B& SetCreatedAt(int64_t v) { return this->Put(ColumnOf<R>("created_at"), v); }
  // No normalisation takes place here: the same address written with other separators or in
  // another case would be a different text.
  B& SetMACAddress(std::string v) { return this->Put(ColumnOf<R>("mac_address"), std::move(v)); }
};

// All seven columns are plain, with no Nillable forms and therefore no Clear methods in
// UpdateSetters. The computer and the coin algorithm are set in CreateSetters.
template <class B>
struct FieldSetters<Pool, B> : SetterBase<Pool, B> {
  using R = Pool;
  B& SetHost(std::string v) { return this->Put(ColumnOf<R>("host"), std::move(v)); }
  B& SetUpdatedAt(int64_t v) { return this->Put(ColumnOf<R>("updated_at"), v); }
  // Passed on as a 64-bit number without a check against the valid port range of 0 to 65535.
  B& SetPort(int64_t v) { return this->Put(ColumnOf<R>("port"), v); }
  // A second column beside port, so a pool can hold both numbers at once.
  B& SetSslPort(int64_t v) { return this->Put(ColumnOf<R>("ssl_port"), v); }
  B& SetWallet(std::string v) { return this->Put(ColumnOf<R>("wallet"), std::move(v)); }
  B& SetWorker(std::string v) { return this->Put(ColumnOf<R>("worker"), std::move(v)); }
  // Takes the clear text, as this setter does no sealing or hashing itself.
  B& SetPassword(std::string v) { return this->Put(ColumnOf<R>("password"), std::move(v)); }
};

// Follows a process through its life. Just created_at lacks a Nillable form; the other eight
// columns are paired and can be filled in by later updates as the events happen. The setters
// enforce no order between the times.
template <class B>
struct FieldSetters<Process, B> : SetterBase<Process, B> {
  using R = Process;
  B& SetPid(int64_t v) { return this->Put(ColumnOf<R>("pid"), v); }
  B& SetNillablePid(const std::optional<int64_t>& v) { return this->PutIf(ColumnOf<R>("pid"), v); }
  B& SetCreatedAt(int64_t v) { return this->Put(ColumnOf<R>("created_at"), v); }
  B& SetStartedAt(int64_t v) { return this->Put(ColumnOf<R>("started_at"), v); }
  B& SetNillableStartedAt(const std::optional<int64_t>& v) {
    return this->PutIf(ColumnOf<R>("started_at"), v);
  }
  // Kept apart from exit_code: one column is for a start that failed, the other for a process that
  // ended.
  B& SetStartErrorCode(int64_t v) { return this->Put(ColumnOf<R>("start_error_code"), v); }
  B& SetNillableStartErrorCode(const std::optional<int64_t>& v) {
    return this->PutIf(ColumnOf<R>("start_error_code"), v);
  }
  B& SetRunningAt(int64_t v) { return this->Put(ColumnOf<R>("running_at"), v); }
  B& SetNillableRunningAt(const std::optional<int64_t>& v) {
    return this->PutIf(ColumnOf<R>("running_at"), v);
  }
  // Stopped, exited and dead are three separate columns. Setting one does not fill in the others.
  B& SetStoppedAt(int64_t v) { return this->Put(ColumnOf<R>("stopped_at"), v); }
  B& SetNillableStoppedAt(const std::optional<int64_t>& v) {
    return this->PutIf(ColumnOf<R>("stopped_at"), v);
  }
  B& SetExitedAt(int64_t v) { return this->Put(ColumnOf<R>("exited_at"), v); }
  B& SetNillableExitedAt(const std::optional<int64_t>& v) {
    return this->PutIf(ColumnOf<R>("exited_at"), v);
  }
  // Zero is a valid exit code, so "not ended yet" has to be expressed by leaving the column absent
  // and not by passing 0.
  B& SetExitCode(int64_t v) { return this->Put(ColumnOf<R>("exit_code"), v); }
  B& SetNillableExitCode(const std::optional<int64_t>& v) {
    return this->PutIf(ColumnOf<R>("exit_code"), v);
  }
  B& SetDeadAt(int64_t v) { return this->Put(ColumnOf<R>("dead_at"), v); }
  B& SetNillableDeadAt(const std::optional<int64_t>& v) {
    return this->PutIf(ColumnOf<R>("dead_at"), v);
  }
};

// The six columns match the settings in DeviceAlgorithmCombinationConfiguration by name, without
// its disabled flag. They are kept per process and device, so later changes to the configuration
// do not alter these rows.
template <class B>
struct FieldSetters<ProcessDevice, B> : SetterBase<ProcessDevice, B> {
  using R = ProcessDevice;
  B& SetCoreClockLocked(int64_t v) { return this->Put(ColumnOf<R>("core_clock_locked"), v); }
  B& SetNillableCoreClockLocked(const std::optional<int64_t>& v) {
    return this->PutIf(ColumnOf<R>("core_clock_locked"), v);
  }
  B& SetMemoryClockLocked(int64_t v) { return this->Put(ColumnOf<R>("memory_clock_locked"), v); }
  B& SetNillableMemoryClockLocked(const std::optional<int64_t>& v) {
    return this->PutIf(ColumnOf<R>("memory_clock_locked"), v);
  }
  B& SetCoreClockVfOffset(int64_t v) { return this->Put(ColumnOf<R>("core_clock_vf_offset"), v); }
  B& SetNillableCoreClockVfOffset(const std::optional<int64_t>& v) {
    return this->PutIf(ColumnOf<R>("core_clock_vf_offset"), v);
  }
  // Independent of SetMemoryClockLocked; a row may have either, both or neither.
  B& SetMemoryClockVfOffset(int64_t v) {
    return this->Put(ColumnOf<R>("memory_clock_vf_offset"), v);
  }
  B& SetNillableMemoryClockVfOffset(const std::optional<int64_t>& v) {
    return this->PutIf(ColumnOf<R>("memory_clock_vf_offset"), v);
  }
  B& SetPowerLimit(int64_t v) { return this->Put(ColumnOf<R>("power_limit"), v); }
  B& SetNillablePowerLimit(const std::optional<int64_t>& v) {
    return this->PutIf(ColumnOf<R>("power_limit"), v);
  }
  B& SetFanSpeed(int64_t v) { return this->Put(ColumnOf<R>("fan_speed"), v); }
  B& SetNillableFanSpeed(const std::optional<int64_t>& v) {
    return this->PutIf(ColumnOf<R>("fan_speed"), v);
  }
};

// Empty: it ties a reading to a process device, and both references are set in CreateSetters. The
// measured hashrates refer to it from CoinAlgorithmReading.
template <class B>
struct FieldSetters<ProcessDeviceReading, B> : SetterBase<ProcessDeviceReading, B> {
  using R = ProcessDeviceReading;
};

// One timestamp stands for the whole reading; DeviceReading and ProcessDeviceReading rows share it
// by referring to the reading, and have no time setter of their own.
template <class B>
struct FieldSetters<Reading, B> : SetterBase<Reading, B> {
  using R = Reading;
  B& SetTimestamp(int64_t v) { return this->Put(ColumnOf<R>("timestamp"), v); }
};

// The token and the end time are paired, and created_at is plain. The user of the session is set
// in CreateSetters.
template <class B>
struct FieldSetters<Session, B> : SetterBase<Session, B> {
  using R = Session;
  B& SetCreatedAt(int64_t v) { return this->Put(ColumnOf<R>("created_at"), v); }
  // The token is moved through unchanged; this setter neither hashes nor seals it.
  B& SetAuthToken(std::string v) { return this->Put(ColumnOf<R>("auth_token"), std::move(v)); }
  B& SetNillableAuthToken(const std::optional<std::string>& v) {
    return this->PutIf(ColumnOf<R>("auth_token"), v);
  }
  // Does not clear the token. Ending a session and dropping its token are two calls, SetEndedAt
  // and ClearAuthToken.
  B& SetEndedAt(int64_t v) { return this->Put(ColumnOf<R>("ended_at"), v); }
  B& SetNillableEndedAt(const std::optional<int64_t>& v) {
    return this->PutIf(ColumnOf<R>("ended_at"), v);
  }
};

// Empty, as a Support row is made of two references that CreateSetters sets.
template <class B>
struct FieldSetters<Support, B> : SetterBase<Support, B> {
  using R = Support;
};

// Balances, sessions and computers refer to the user from their own rows, so none of them is set
// here.
template <class B>
struct FieldSetters<User, B> : SetterBase<User, B> {
  using R = User;
  B& SetUsername(std::string v) { return this->Put(ColumnOf<R>("username"), std::move(v)); }
  B& SetCreatedAt(int64_t v) { return this->Put(ColumnOf<R>("created_at"), v); }
};

// The name alone. Device and DeviceFamily refer to a vendor through vendor_id.
template <class B>
struct FieldSetters<Vendor, B> : SetterBase<Vendor, B> {
  using R = Vendor;
  B& SetName(std::string v) { return this->Put(ColumnOf<R>("name"), std::move(v)); }
};

// Adds the ID to the name setter that is inherited from FieldSetters.
template <class B>
struct CreateSetters<Algorithm, B> : FieldSetters<Algorithm, B> {
  using R = Algorithm;
  // Goes through PutID instead of Put, so the row's own ID is kept apart from ordinary columns.
  // Neither FieldSetters nor UpdateSetters offers it, which leaves no named setter for changing an
  // ID later.
  B& SetID(int64_t id) { return this->PutID(id); }
};

// The ID is the only named setter of this type, so a builder for it has nothing else to set by
// name; the elements refer to it from their own rows.
template <class B>
struct CreateSetters<AlgorithmCombination, B> : FieldSetters<AlgorithmCombination, B> {
  using R = AlgorithmCombination;
  B& SetID(int64_t id) { return this->PutID(id); }
};

// Each reference comes in two forms, one taking an ID and one taking a record. There is no SetID,
// so the element's own ID cannot be chosen by name.
template <class B>
struct CreateSetters<AlgorithmCombinationElement, B>
    : FieldSetters<AlgorithmCombinationElement, B> {
  using R = AlgorithmCombinationElement;
  B& SetAlgorithmCombinationID(int64_t v) {
    return this->Put(ColumnOf<R>("algorithm_combination_id"), v);
  }
  // Reads nothing but v.ID, at the time of the call, so the record must already have its ID. With
  // v.ID equal to 7 this makes the same call as SetAlgorithmCombinationID(7).
  B& SetAlgorithmCombination(const AlgorithmCombination& v) {
    return this->Put(ColumnOf<R>("algorithm_combination_id"), v.ID);
  }
  B& SetCoinAlgorithmID(int64_t v) { return this->Put(ColumnOf<R>("coin_algorithm_id"), v); }
  B& SetCoinAlgorithm(const CoinAlgorithm& v) {
    return this->Put(ColumnOf<R>("coin_algorithm_id"), v.ID);
  }
};

// Ties a miner version to an algorithm combination. Support rows then refer to this record, so it
// has to exist before they are created.
template <class B>
struct CreateSetters<AlgorithmCombinationImplementation, B>
    : FieldSetters<AlgorithmCombinationImplementation, B> {
  using R = AlgorithmCombinationImplementation;
  B& SetMinerVersionID(int64_t v) { return this->Put(ColumnOf<R>("miner_version_id"), v); }
  B& SetMinerVersion(const MinerVersion& v) {
    return this->Put(ColumnOf<R>("miner_version_id"), v.ID);
  }
  B& SetAlgorithmCombinationID(int64_t v) {
    return this->Put(ColumnOf<R>("algorithm_combination_id"), v);
  }
  B& SetAlgorithmCombination(const AlgorithmCombination& v) {
    return this->Put(ColumnOf<R>("algorithm_combination_id"), v.ID);
  }
};

// Adds the owner to the amounts inherited from FieldSetters.
template <class B>
struct CreateSetters<Balance, B> : FieldSetters<Balance, B> {
  using R = Balance;
  B& SetUserID(int64_t v) { return this->Put(ColumnOf<R>("user_id"), v); }
  // Writes the same column as SetUserID, so a builder needs one of the two and not both.
  B& SetUser(const User& v) { return this->Put(ColumnOf<R>("user_id"), v.ID); }
};

// Unlike most records that refer to another one, this type has SetID as well, so both its own ID
// and the reading's can be given.
template <class B>
struct CreateSetters<BenchmarkReset, B> : FieldSetters<BenchmarkReset, B> {
  using R = BenchmarkReset;
  B& SetID(int64_t id) { return this->PutID(id); }
  // Easy to mix up with SetID above, as both take a bare int64: this one is the ID of the Reading,
  // the other is the ID of the reset.
  B& SetReadingID(int64_t v) { return this->Put(ColumnOf<R>("reading_id"), v); }
  B& SetReading(const Reading& v) { return this->Put(ColumnOf<R>("reading_id"), v.ID); }
};

// Lets the caller choose the ID, which DeviceReading then stores as bus_id.
template <class B>
struct CreateSetters<Bus, B> : FieldSetters<Bus, B> {
  using R = Bus;
  B& SetID(int64_t id) { return this->PutID(id); }
};

// The ID given here is the number that CoinAlgorithm stores as coin_id.
template <class B>
struct CreateSetters<Coin, B> : FieldSetters<Coin, B> {
  using R = Coin;
  B& SetID(int64_t id) { return this->PutID(id); }
};

// Three numbers of the same type can be set here: the row's own ID, the coin and the algorithm.
// The record forms SetCoin and SetAlgorithm let the compiler catch a swapped pair, which the ID
// forms cannot.
template <class B>
struct CreateSetters<CoinAlgorithm, B> : FieldSetters<CoinAlgorithm, B> {
  using R = CoinAlgorithm;
  B& SetID(int64_t id) { return this->PutID(id); }
  B& SetCoinID(int64_t v) { return this->Put(ColumnOf<R>("coin_id"), v); }
  B& SetCoin(const Coin& v) { return this->Put(ColumnOf<R>("coin_id"), v.ID); }
  B& SetAlgorithmID(int64_t v) { return this->Put(ColumnOf<R>("algorithm_id"), v); }
  B& SetAlgorithm(const Algorithm& v) { return this->Put(ColumnOf<R>("algorithm_id"), v.ID); }
};

// Names the coin algorithm that the inherited profitability and time belong to.
template <class B>
struct CreateSetters<CoinAlgorithmProfitability, B> : FieldSetters<CoinAlgorithmProfitability, B> {
  using R = CoinAlgorithmProfitability;
  B& SetCoinAlgorithmID(int64_t v) { return this->Put(ColumnOf<R>("coin_algorithm_id"), v); }
  B& SetCoinAlgorithm(const CoinAlgorithm& v) {
    return this->Put(ColumnOf<R>("coin_algorithm_id"), v.ID);
  }
};

// Links a hashrate to the process device reading it was taken in and to the coin algorithm it
// counts for.
template <class B>
struct CreateSetters<CoinAlgorithmReading, B> : FieldSetters<CoinAlgorithmReading, B> {
  using R = CoinAlgorithmReading;
  B& SetProcessDeviceReadingID(int64_t v) {
    return this->Put(ColumnOf<R>("process_device_reading_id"), v);
  }
  // Needs the ID of the ProcessDeviceReading and not that of the Reading above it; passing the
  // record makes that mistake impossible to compile.
  B& SetProcessDeviceReading(const ProcessDeviceReading& v) {
    return this->Put(ColumnOf<R>("process_device_reading_id"), v.ID);
  }
  B& SetCoinAlgorithmID(int64_t v) { return this->Put(ColumnOf<R>("coin_algorithm_id"), v); }
  B& SetCoinAlgorithm(const CoinAlgorithm& v) {
    return this->Put(ColumnOf<R>("coin_algorithm_id"), v.ID);
  }
};

// Adds the owner. UpdateSetters does not have it, so a computer cannot be moved to another user
// through a named setter.
template <class B>
struct CreateSetters<Computer, B> : FieldSetters<Computer, B> {
  using R = Computer;
  B& SetUserID(int64_t v) { return this->Put(ColumnOf<R>("user_id"), v); }
  // Takes a single User in spite of the plural name, and writes its ID to user_id just as
  // SetUserID does.
  B& SetUsers(const User& v) { return this->Put(ColumnOf<R>("user_id"), v.ID); }
};

// The ID chosen here is what CurrencyRate stores as currency_id.
template <class B>
struct CreateSetters<Currency, B> : FieldSetters<Currency, B> {
  using R = Currency;
  B& SetID(int64_t id) { return this->PutID(id); }
};

// The currency must already have its ID when the record form is used, as that number is all that
// is kept of it.
template <class B>
struct CreateSetters<CurrencyRate, B> : FieldSetters<CurrencyRate, B> {
  using R = CurrencyRate;
  B& SetCurrencyID(int64_t v) { return this->Put(ColumnOf<R>("currency_id"), v); }
  B& SetCurrency(const Currency& v) { return this->Put(ColumnOf<R>("currency_id"), v.ID); }
};

// Three references, each to a different record type. No SetID is offered, so the device's own ID
// is not chosen by name.
template <class B>
struct CreateSetters<Device, B> : FieldSetters<Device, B> {
  using R = Device;
  B& SetComputerID(int64_t v) { return this->Put(ColumnOf<R>("computer_id"), v); }
  B& SetComputer(const Computer& v) { return this->Put(ColumnOf<R>("computer_id"), v.ID); }
  B& SetTypeID(int64_t v) { return this->Put(ColumnOf<R>("type_id"), v); }
  // The column is called type_id here, while DeviceFamily uses device_type_id for the same record
  // type; queries that join the two have to use both names.
  B& SetType(const DeviceType& v) { return this->Put(ColumnOf<R>("type_id"), v.ID); }
  B& SetVendorID(int64_t v) { return this->Put(ColumnOf<R>("vendor_id"), v); }
  // Refers to a Vendor record and leaves pci_vendor_id alone, so the two can be set independently.
  B& SetVendor(const Vendor& v) { return this->Put(ColumnOf<R>("vendor_id"), v.ID); }
};

// The pair of device and algorithm combination says what the inherited settings apply to.
template <class B>
struct CreateSetters<DeviceAlgorithmCombinationConfiguration, B>
    : FieldSetters<DeviceAlgorithmCombinationConfiguration, B> {
  using R = DeviceAlgorithmCombinationConfiguration;
  B& SetDeviceID(int64_t v) { return this->Put(ColumnOf<R>("device_id"), v); }
  B& SetDevice(const Device& v) { return this->Put(ColumnOf<R>("device_id"), v.ID); }
  B& SetAlgorithmCombinationID(int64_t v) {
    return this->Put(ColumnOf<R>("algorithm_combination_id"), v);
  }
  // The combination's elements are not looked at; its ID is the one thing used.
  B& SetAlgorithmCombination(const AlgorithmCombination& v) {
    return this->Put(ColumnOf<R>("algorithm_combination_id"), v.ID);
  }
};

// Same as the configuration type above with a third reference, the miner, which narrows the
// disabled flag to one program.
template <class B>
struct CreateSetters<DeviceAlgorithmCombinationMinerConfiguration, B>
    : FieldSetters<DeviceAlgorithmCombinationMinerConfiguration, B> {
  using R = DeviceAlgorithmCombinationMinerConfiguration;
  B& SetDeviceID(int64_t v) { return this->Put(ColumnOf<R>("device_id"), v); }
  B& SetDevice(const Device& v) { return this->Put(ColumnOf<R>("device_id"), v.ID); }
  B& SetAlgorithmCombinationID(int64_t v) {
    return this->Put(ColumnOf<R>("algorithm_combination_id"), v);
  }
  B& SetAlgorithmCombination(const AlgorithmCombination& v) {
    return this->Put(ColumnOf<R>("algorithm_combination_id"), v.ID);
  }
  // Refers to the miner as a whole and not to a MinerVersion, so the setting is not bound to a
  // single version.
  B& SetMinerID(int64_t v) { return this->Put(ColumnOf<R>("miner_id"), v); }
  B& SetMiner(const Miner& v) { return this->Put(ColumnOf<R>("miner_id"), v.ID); }
};

// One reference is enough here, since the flag concerns the device regardless of what it runs.
template <class B>
struct CreateSetters<DeviceConfiguration, B> : FieldSetters<DeviceConfiguration, B> {
  using R = DeviceConfiguration;
  B& SetDeviceID(int64_t v) { return this->Put(ColumnOf<R>("device_id"), v); }
  B& SetDevice(const Device& v) { return this->Put(ColumnOf<R>("device_id"), v.ID); }
};

// All of this type's setters are in this layer: its own ID, the device type and the vendor.
template <class B>
struct CreateSetters<DeviceFamily, B> : FieldSetters<DeviceFamily, B> {
  using R = DeviceFamily;
  B& SetID(int64_t id) { return this->PutID(id); }
  B& SetDeviceTypeID(int64_t v) { return this->Put(ColumnOf<R>("device_type_id"), v); }
  B& SetDeviceType(const DeviceType& v) { return this->Put(ColumnOf<R>("device_type_id"), v.ID); }
  B& SetVendorID(int64_t v) { return this->Put(ColumnOf<R>("vendor_id"), v); }
  B& SetVendor(const Vendor& v) { return this->Put(ColumnOf<R>("vendor_id"), v.ID); }
};

// Ties the measured values to the reading, the device and the bus. The address inherited from
// FieldSetters stands beside bus_id as a column of its own.
template <class B>
struct CreateSetters<DeviceReading, B> : FieldSetters<DeviceReading, B> {
  using R = DeviceReading;
  B& SetReadingID(int64_t v) { return this->Put(ColumnOf<R>("reading_id"), v); }
  B& SetReading(const Reading& v) { return this->Put(ColumnOf<R>("reading_id"), v.ID); }
  B& SetDeviceID(int64_t v) { return this->Put(ColumnOf<R>("device_id"), v); }
  B& SetDevice(const Device& v) { return this->Put(ColumnOf<R>("device_id"), v.ID); }
  // The ID of a Bus record, which is unrelated to the address set by SetAddress.
  B& SetBusID(int64_t v) { return this->Put(ColumnOf<R>("bus_id"), v); }
  B& SetBus(const Bus& v) { return this->Put(ColumnOf<R>("bus_id"), v.ID); }
};

// The chosen ID is referred to by both Device and DeviceFamily.
template <class B>
struct CreateSetters<DeviceType, B> : FieldSetters<DeviceType, B> {
  using R = DeviceType;
  B& SetID(int64_t id) { return this->PutID(id); }
};

// The ID is set at creation only; name and updated_at remain open to updates.
template <class B>
struct CreateSetters<Miner, B> : FieldSetters<Miner, B> {
  using R = Miner;
  B& SetID(int64_t id) { return this->PutID(id); }
};

// No SetID, in contrast to Miner: here the int64 setter SetMinerID names the parent and not the
// version itself.
template <class B>
struct CreateSetters<MinerVersion, B> : FieldSetters<MinerVersion, B> {
  using R = MinerVersion;
  B& SetMinerID(int64_t v) { return this->Put(ColumnOf<R>("miner_id"), v); }
  B& SetMiner(const Miner& v) { return this->Put(ColumnOf<R>("miner_id"), v.ID); }
};

// Binds the card to its computer; an update has no named setter that moves it.
template <class B>
struct CreateSetters<NetworkCard, B> : FieldSetters<NetworkCard, B> {
  using R = NetworkCard;
  B& SetComputerID(int64_t v) { return this->Put(ColumnOf<R>("computer_id"), v); }
  B& SetComputer(const Computer& v) { return this->Put(ColumnOf<R>("computer_id"), v.ID); }
};

// A pool entry belongs to one computer and one coin algorithm. Both are set here, and the address
// and credentials come from FieldSetters.
template <class B>
struct CreateSetters<Pool, B> : FieldSetters<Pool, B> {
  using R = Pool;
  B& SetComputerID(int64_t v) { return this->Put(ColumnOf<R>("computer_id"), v); }
  B& SetComputer(const Computer& v) { return this->Put(ColumnOf<R>("computer_id"), v.ID); }
  B& SetCoinAlgorithmID(int64_t v) { return this->Put(ColumnOf<R>("coin_algorithm_id"), v); }
  B& SetCoinAlgorithm(const CoinAlgorithm& v) {
    return this->Put(ColumnOf<R>("coin_algorithm_id"), v.ID);
  }
};

// Besides its three references, a process can be linked to several pools. It is the one type here
// that works with an edge as well as with columns.
template <class B>
struct CreateSetters<Process, B> : FieldSetters<Process, B> {
  using R = Process;
  B& SetMinerVersionID(int64_t v) { return this->Put(ColumnOf<R>("miner_version_id"), v); }
  B& SetMinerVersion(const MinerVersion& v) {
    return this->Put(ColumnOf<R>("miner_version_id"), v.ID);
  }
  B& SetAlgorithmCombinationID(int64_t v) {
    return this->Put(ColumnOf<R>("algorithm_combination_id"), v);
  }
  B& SetAlgorithmCombination(const AlgorithmCombination& v) {
    return this->Put(ColumnOf<R>("algorithm_combination_id"), v.ID);
  }
  // The reading is a separate record; the process's own times, such as started_at, are set through
  // FieldSetters.
  B& SetReadingID(int64_t v) { return this->Put(ColumnOf<R>("reading_id"), v); }
  B& SetReading(const Reading& v) { return this->Put(ColumnOf<R>("reading_id"), v.ID); }
  // Names the edge "pools" and not a column, because one process can have several pools and a
  // single column could not hold them. The list is passed on whole, with duplicates and order
  // untouched; an empty list is allowed at this level.
  B& AddPoolIDs(const std::vector<int64_t>& ids) { return this->Link(EdgeOf<R>("pools"), ids); }
  // For callers that hold the records. The pointers are passed on unfiltered, and the pools should
  // already have IDs, as a link between two rows can be expressed by nothing else.
  B& AddPools(const std::vector<std::shared_ptr<Pool>>& v) {
    return this->LinkRecords(EdgeOf<R>("pools"), v);
  }
};

// Ties one device to one process; the inherited clock, power and fan columns then describe that
// pairing.
template <class B>
struct CreateSetters<ProcessDevice, B> : FieldSetters<ProcessDevice, B> {
  using R = ProcessDevice;
  B& SetProcessID(int64_t v) { return this->Put(ColumnOf<R>("process_id"), v); }
  B& SetProcess(const Process& v) { return this->Put(ColumnOf<R>("process_id"), v.ID); }
  B& SetDeviceID(int64_t v) { return this->Put(ColumnOf<R>("device_id"), v); }
  B& SetDevice(const Device& v) { return this->Put(ColumnOf<R>("device_id"), v.ID); }
};

// Connects a Reading with a ProcessDevice, so the IDs of both must be known before this row is
// created.
template <class B>
struct CreateSetters<ProcessDeviceReading, B> : FieldSetters<ProcessDeviceReading, B> {
  using R = ProcessDeviceReading;
  B& SetReadingID(int64_t v) { return this->Put(ColumnOf<R>("reading_id"), v); }
  B& SetReading(const Reading& v) { return this->Put(ColumnOf<R>("reading_id"), v.ID); }
  // The ID of the ProcessDevice row, which is not the device's own ID: device_id is found one step
  // further, on that row.
  B& SetProcessDeviceID(int64_t v) { return this->Put(ColumnOf<R>("process_device_id"), v); }
  B& SetProcessDevice(const ProcessDevice& v) {
    return this->Put(ColumnOf<R>("process_device_id"), v.ID);
  }
};

// The computer the reading was taken on; the timestamp is inherited.
template <class B>
struct CreateSetters<Reading, B> : FieldSetters<Reading, B> {
  using R = Reading;
  B& SetComputerID(int64_t v) { return this->Put(ColumnOf<R>("computer_id"), v); }
  B& SetComputer(const Computer& v) { return this->Put(ColumnOf<R>("computer_id"), v.ID); }
};

// The user is given at creation, and UpdateSetters has no method to change it.
template <class B>
struct CreateSetters<Session, B> : FieldSetters<Session, B> {
  using R = Session;
  B& SetUserID(int64_t v) { return this->Put(ColumnOf<R>("user_id"), v); }
  B& SetUser(const User& v) { return this->Put(ColumnOf<R>("user_id"), v.ID); }
};

// States that an implementation is supported on a device family. Both references are needed for
// the row to say anything.
template <class B>
struct CreateSetters<Support, B> : FieldSetters<Support, B> {
  using R = Support;
  B& SetAlgorithmCombinationImplementationID(int64_t v) {
    return this->Put(ColumnOf<R>("algorithm_combination_implementation_id"), v);
  }
  B& SetAlgorithmCombinationImplementation(const AlgorithmCombinationImplementation& v) {
    return this->Put(ColumnOf<R>("algorithm_combination_implementation_id"), v.ID);
  }
  B& SetDeviceFamilyID(int64_t v) { return this->Put(ColumnOf<R>("device_family_id"), v); }
  B& SetDeviceFamily(const DeviceFamily& v) {
    return this->Put(ColumnOf<R>("device_family_id"), v.ID);
  }
};

// Adds nothing: a user refers to no other record, and with no SetID here its ID is not chosen by
// name.
template <class B>
struct CreateSetters<User, B> : FieldSetters<User, B> {
  using R = User;
};

// The ID given here is what Device and DeviceFamily store as vendor_id, and it is unrelated to the
// PCI vendor number.
template <class B>
struct CreateSetters<Vendor, B> : FieldSetters<Vendor, B> {
  using R = Vendor;
  B& SetID(int64_t id) { return this->PutID(id); }
};

// Updates can change the amounts and the time but have no setter for the user. There are no Clear
// methods, in line with the lack of Nillable setters for this type.
template <class B>
struct UpdateSetters<Balance, B> : FieldSetters<Balance, B> {
  using R = Balance;
};

// Empty like Balance, and for the same reason: its two updatable columns have just the plain form.
template <class B>
struct UpdateSetters<CoinAlgorithmProfitability, B> : FieldSetters<CoinAlgorithmProfitability, B> {
  using R = CoinAlgorithmProfitability;
};

// One Clear method for each of the fourteen columns that have a Nillable setter. The remaining
// column, created_at, can be set but not cleared.
template <class B>
struct UpdateSetters<Computer, B> : FieldSetters<Computer, B> {
  using R = Computer;
  // Passes the column to Drop without a value. This is a different request from
  // SetNillableName(std::nullopt), which goes to PutIf, so a caller that wants the name removed
  // has to say so with this method.
  B& ClearName() { return this->Drop(ColumnOf<R>("name")); }
  B& ClearServerComputerID() { return this->Drop(ColumnOf<R>("server_computer_id")); }
  B& ClearSystemManufacturer() { return this->Drop(ColumnOf<R>("system_manufacturer")); }
  B& ClearSystemProductName() { return this->Drop(ColumnOf<R>("system_product_name")); }
  B& ClearSystemVersion() { return this->Drop(ColumnOf<R>("system_version")); }
  B& ClearSystemSerialNumber() { return this->Drop(ColumnOf<R>("system_serial_number")); }
  B& ClearSystemUUID() { return this->Drop(ColumnOf<R>("system_uuid")); }
  B& ClearSystemFamily() { return this->Drop(ColumnOf<R>("system_family")); }
  B& ClearMotherboardManufacturer() { return this->Drop(ColumnOf<R>("motherboard_manufacturer")); }
  B& ClearMotherboardProductName() { return this->Drop(ColumnOf<R>("motherboard_product_name")); }
  B& ClearMotherboardVersion() { return this->Drop(ColumnOf<R>("motherboard_version")); }
  B& ClearMotherboardSerialNumber() { return this->Drop(ColumnOf<R>("motherboard_serial_number")); }
  // Leaves ip_country_updated_at as it is; use ClearIPCountryUpdatedAt as well to remove both.
  B& ClearIPCountry() { return this->Drop(ColumnOf<R>("ip_country")); }
  B& ClearIPCountryUpdatedAt() { return this->Drop(ColumnOf<R>("ip_country_updated_at")); }
};

// Covers the ten optional columns. The name has no Clear method, and the computer, type and vendor
// cannot be changed through the named setters of an update.
template <class B>
struct UpdateSetters<Device, B> : FieldSetters<Device, B> {
  using R = Device;
  B& ClearPciClassCode() { return this->Drop(ColumnOf<R>("pci_class_code")); }
  B& ClearPciVendorID() { return this->Drop(ColumnOf<R>("pci_vendor_id")); }
  B& ClearPciDeviceID() { return this->Drop(ColumnOf<R>("pci_device_id")); }
  B& ClearPciSubsystemVendorID() { return this->Drop(ColumnOf<R>("pci_subsystem_vendor_id")); }
  B& ClearPciSubsystemID() { return this->Drop(ColumnOf<R>("pci_subsystem_id")); }
  B& ClearPciRevisionID() { return this->Drop(ColumnOf<R>("pci_revision_id")); }
  B& ClearUUID() { return this->Drop(ColumnOf<R>("uuid")); }
  B& ClearArchitecture() { return this->Drop(ColumnOf<R>("architecture")); }
  B& ClearMemorySize() { return this->Drop(ColumnOf<R>("memory_size")); }
  // Returns the flag to "not given", which SetIntegrated(false) does not do.
  B& ClearIntegrated() { return this->Drop(ColumnOf<R>("integrated")); }
};

// Each setting can be withdrawn on its own, so a single update may set some columns and clear
// others. Nothing here prevents setting and clearing the same column in one builder.
template <class B>
struct UpdateSetters<DeviceAlgorithmCombinationConfiguration, B>
    : FieldSetters<DeviceAlgorithmCombinationConfiguration, B> {
  using R = DeviceAlgorithmCombinationConfiguration;
  B& ClearDisabled() { return this->Drop(ColumnOf<R>("disabled")); }
  B& ClearCoreClockLocked() { return this->Drop(ColumnOf<R>("core_clock_locked")); }
  B& ClearMemoryClockLocked() { return this->Drop(ColumnOf<R>("memory_clock_locked")); }
  B& ClearCoreClockVfOffset() { return this->Drop(ColumnOf<R>("core_clock_vf_offset")); }
  B& ClearMemoryClockVfOffset() { return this->Drop(ColumnOf<R>("memory_clock_vf_offset")); }
  B& ClearPowerLimit() { return this->Drop(ColumnOf<R>("power_limit")); }
  B& ClearFanSpeed() { return this->Drop(ColumnOf<R>("fan_speed")); }
};

// The flag is the one column to clear; the device, combination and miner stay as they were
// created.
template <class B>
struct UpdateSetters<DeviceAlgorithmCombinationMinerConfiguration, B>
    : FieldSetters<DeviceAlgorithmCombinationMinerConfiguration, B> {
  using R = DeviceAlgorithmCombinationMinerConfiguration;
  B& ClearDisabled() { return this->Drop(ColumnOf<R>("disabled")); }
};

// Gives the device-wide flag the same three states in an update: true, false or cleared.
template <class B>
struct UpdateSetters<DeviceConfiguration, B> : FieldSetters<DeviceConfiguration, B> {
  using R = DeviceConfiguration;
  B& ClearDisabled() { return this->Drop(ColumnOf<R>("disabled")); }
};

// Empty, as name and updated_at are both plain columns.
template <class B>
struct UpdateSetters<Miner, B> : FieldSetters<Miner, B> {
  using R = Miner;
};

// The digest is the one column that can be removed, which matters when an update points to a new
// download whose digest is not known yet.
template <class B>
struct UpdateSetters<MinerVersion, B> : FieldSetters<MinerVersion, B> {
  using R = MinerVersion;
  B& ClearDigest() { return this->Drop(ColumnOf<R>("digest")); }
};

// Empty: every column of a pool can be overwritten by the inherited setters, and none can be
// cleared. An unused text column is set to a new text instead.
template <class B>
struct UpdateSetters<Pool, B> : FieldSetters<Pool, B> {
  using R = Pool;
};

// Lets an update withdraw any of the eight optional columns. The miner version, combination,
// reading and pools of the process have no named setter here.
template <class B>
struct UpdateSetters<Process, B> : FieldSetters<Process, B> {
  using R = Process;
  // Clearing the pid leaves the times and codes alone, so the record of what happened is kept.
  B& ClearPid() { return this->Drop(ColumnOf<R>("pid")); }
  B& ClearStartedAt() { return this->Drop(ColumnOf<R>("started_at")); }
  B& ClearStartErrorCode() { return this->Drop(ColumnOf<R>("start_error_code")); }
  B& ClearRunningAt() { return this->Drop(ColumnOf<R>("running_at")); }
  B& ClearStoppedAt() { return this->Drop(ColumnOf<R>("stopped_at")); }
  B& ClearExitedAt() { return this->Drop(ColumnOf<R>("exited_at")); }
  B& ClearExitCode() { return this->Drop(ColumnOf<R>("exit_code")); }
  B& ClearDeadAt() { return this->Drop(ColumnOf<R>("dead_at")); }
};

// Both optional columns can be removed; created_at and the user cannot.
template <class B>
struct UpdateSetters<Session, B> : FieldSetters<Session, B> {
  using R = Session;
  // Removes the token without ending the session: ended_at is set or cleared separately.
  B& ClearAuthToken() { return this->Drop(ColumnOf<R>("auth_token")); }
  B& ClearEndedAt() { return this->Drop(ColumnOf<R>("ended_at")); }
};

}  // namespace store
