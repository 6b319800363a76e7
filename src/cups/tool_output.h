// The readers of what the CUPS tools print (LC_ALL=C), apart from the
// spooler that runs the tools, so that tests and fuzz targets reach them
// without a tool. Free functions, no shared state.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "cups/spooler.h"

namespace qv::cups {

// True when `text` (`lpstat -p`) holds "now printing ID" with ID, a whole
// word less the sentence's full stop, naming job `handle`.
bool NamesPrintingJob(std::string_view text, std::string_view handle);

// True when a line of `listing` (`lpstat -W not-completed -o`) begins with
// an id naming job `handle`.
bool ListsJob(std::string_view listing, std::string_view handle);

// The request id in what `lp` printed ("request id is ID (1 file(s))"), or
// nullopt when there is none.
std::optional<std::string> RequestIdIn(std::string_view output);

// The printer-type in the line `lpoptions -p NAME` prints: NAME=VALUE words,
// a value that holds a blank written in single quotes with nothing escaped,
// so such a value ends at a quote followed by a blank or the end. The last
// printer-type word counts: the options come sorted by name, and only one
// before it (printer-info, printer-location...) could hold a false one.
std::optional<uint32_t> PrinterTypeIn(std::string_view line);

// The capabilities an `lpoptions -p NAME -l` listing shows, sorted by key as
// the service expects the object written.
std::map<std::string, json::Value> OptionCapabilities(std::string_view listing);

// One printer of an `lpstat -l -p` listing.
struct ListedPrinter {
  DiscoveredPrinter printer;
  std::string interface;  // what its Interface line names, the driver file for a local queue; may be empty
  bool direct = false;    // a queue of the scheduler itself ("Connection: direct"), not one it forwards to
};

std::vector<ListedPrinter> ParseListing(std::string_view output);

}  // namespace qv::cups
