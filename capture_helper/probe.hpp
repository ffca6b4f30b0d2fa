#pragma once
// The capability report of "--probe": one JSON document on standard output.

#include <string>
#include <vector>

#include "capture_helper/capabilities.hpp"
#include "capture_helper/protocol/failure.hpp"

namespace lumo::capture {

using Capabilities = lumo::capability::Capabilities;

// The document: names narrowed to printable ASCII, the fields in the record's order.
std::string CapabilitiesJson(const Capabilities& caps);

// Kernel release "6.1.0-18-amd64" as the kernel's own version code (major<<16 | minor<<8 | patch).
std::string KernelBuildNumber(const std::string& release);

// The graphics adapters and their H.264 encoders, as the encoder choice sees them.
std::vector<lumo::capability::Adapter> ProbeAdapters();

// What this build and machine offer, as the report states it.
Outcome<Capabilities> ProbeCapabilities();

// The mode's body: builds and writes the report.
Outcome<> WriteCapabilities();

}  // namespace lumo::capture
