/*
 * Builds the nested records of one device in memory, so that a benchmark can feed the identity
 * rule without a hardware scan.
 */
#pragma once

#include <memory>
#include <string>

#include "daemon/store/client.h"

namespace bench {

// A detected device as the pass hands it to the identity rule.
inline std::shared_ptr<store::DeviceReading> Detected(const std::string& name, int64_t type,
                                                      int64_t vendor, int64_t bus,
                                                      int64_t address) {
  auto reading = std::make_shared<store::DeviceReading>();
  reading->Address = address;
  // The edges are pointers, so each record is created before its id is set; fields not assigned
  // here keep their defaults.
  reading->Edges.Bus = std::make_shared<store::Bus>();
  reading->Edges.Bus->ID = bus;
  reading->Edges.Device = std::make_shared<store::Device>();
  reading->Edges.Device->Name = name;
  reading->Edges.Device->Edges.Type = std::make_shared<store::DeviceType>();
  reading->Edges.Device->Edges.Type->ID = type;
  reading->Edges.Device->Edges.Vendor = std::make_shared<store::Vendor>();
  reading->Edges.Device->Edges.Vendor->ID = vendor;
  return reading;
}

}  // namespace bench
