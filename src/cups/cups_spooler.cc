/*
 * Drives the CUPS command-line tools (lpstat, lp, lpoptions, cancel) through a Runner and parses
 * their text output. CupsSpooler submits jobs with lp and turns a JSON options object into -o
 * arguments. It reports job states from lpstat listings and lists printers with capabilities
 * probed through lpoptions. ListPrinters reuses cached capabilities while the probe scope and
 * driver file stamps still match, probes the rest on several threads, and stores a new cache
 * holding only complete probes. Class members learned from lpstat -c are kept for kMembersKept
 * under classes_mu_, so a status round can ask only about relevant printers. Cancel and Submit run
 * their tool under the caller's context alone; the other tool runs are bounded by
 * settings_.tool_timeout.
 */
#include "cups/cups_spooler.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "base/build_info.h"
#include "base/strings.h"
#include "cups/driver_identity.h"
#include "cups/tool_output.h"
#include "platform/paths.h"

namespace qv::cups {

namespace {

// Characters the tools' option parser splits at or strips: blanks end a
// value, quotes and backslashes are consumed, braces open a collection.
bool NeedsQuoting(std::string_view value) {
  // Any one of these characters makes CupsOptionValue put the whole value in double quotes.
  for (char c : value) {
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\v':
      case '\f':
      case '\r':
      case '"':
      case '\'':
      case '\\':
      case '{':
      case '}':
        return true;
      default:
        break;
    }
  }
  return false;
}

// The job number at the end of a request id ("Büro-646" -> "646"), or empty
// when the id does not end in "-" and digits.
std::string_view JobNumber(std::string_view id) {
  // The dash is the last one in the id, so "a-b-12" gives "12"; "lp-" and "a-12x" both give empty.
  size_t dash = id.rfind('-');
  if (dash == std::string_view::npos || dash + 1 == id.size()) return {};
  std::string_view number = id.substr(dash + 1);
  for (char c : number) {
    if (c < '0' || c > '9') return {};
  }
  return number;
}

// Whether the request id a tool printed names the job `handle`. The tools
// spell the queue part differently (lpstat -o percent-encodes it, lp repeats
// the name as given, in any letter case), but CUPS numbers jobs uniquely per
// server, so the number decides.
bool SameJob(std::string_view listed, std::string_view handle) {
  // A handle with no trailing number must match the listed id exactly, letter case included.
  std::string_view number = JobNumber(handle);
  if (number.empty()) return listed == handle;
  return JobNumber(listed) == number;
}

}  // namespace

// Scans every "now printing ID" in lpstat -p output; searching again from at + 1 guarantees
// progress.
bool NamesPrintingJob(std::string_view text, std::string_view handle) {
  static constexpr std::string_view kMarker = "now printing ";
  for (size_t at = text.find(kMarker); at != std::string_view::npos; at = text.find(kMarker, at + 1)) {
    std::string_view id = text.substr(at + kMarker.size());
    // The id ends at the first blank, and one trailing period is dropped, so "now printing
    // Office-7." yields "Office-7".
    id = id.substr(0, id.find_first_of(" \t\r\n"));
    if (id.ends_with('.')) id.remove_suffix(1);
    if (!id.empty() && SameJob(id, handle)) return true;
  }
  return false;
}

bool ListsJob(std::string_view listing, std::string_view handle) {
  for (std::string_view line : Split(listing, '\n')) {
    // Each listing line begins with the request id up to its first blank; a line with no blank is
    // compared whole.
    if (SameJob(line.substr(0, line.find(' ')), handle)) return true;
  }
  return false;
}

// Needs a blank or newline after the id: "request id is lp-5 (1 file(s))" gives "lp-5", but an id
// that ends the text with nothing after it gives nullopt.
std::optional<std::string> RequestIdIn(std::string_view output) {
  static constexpr std::string_view kMarker = "request id is ";
  if (size_t at = output.find(kMarker); at != std::string_view::npos) {
    size_t start = at + kMarker.size();
    size_t end = output.find_first_of(" \n", start);
    if (end != std::string_view::npos && end > start) return std::string(output.substr(start, end - start));
  }
  return std::nullopt;
}

namespace {

// The request ids an `lpstat -W not-completed -o` listing names, and the ids
// "now printing" lines name, indexed so that many jobs are looked up at once
// with SameJob's rule: by number when a handle ends in one, else whole.
class JobIndex {
 public:
  // Each id is recorded both whole and by its number, and Has picks one set the way SameJob would;
  // empty ids are ignored.
  void Add(std::string_view id) {
    if (id.empty()) return;
    std::string_view number = JobNumber(id);
    if (!number.empty()) numbers_.emplace(number);
    ids_.emplace(id);
  }
  bool Has(std::string_view handle) const {
    std::string_view number = JobNumber(handle);
    return number.empty() ? ids_.contains(std::string(handle)) : numbers_.contains(std::string(number));
  }

 private:
  std::unordered_set<std::string> numbers_, ids_;
};

JobIndex ListedJobs(std::string_view listing) {
  JobIndex index;
  for (std::string_view line : Split(listing, '\n')) index.Add(line.substr(0, line.find(' ')));
  return index;
}

// The same scan as NamesPrintingJob, but it collects every printing id so that many handles can be
// checked against one lpstat output.
JobIndex PrintingJobs(std::string_view text) {
  static constexpr std::string_view kMarker = "now printing ";
  JobIndex index;
  for (size_t at = text.find(kMarker); at != std::string_view::npos; at = text.find(kMarker, at + 1)) {
    std::string_view id = text.substr(at + kMarker.size());
    id = id.substr(0, id.find_first_of(" \t\r\n"));
    if (id.ends_with('.')) id.remove_suffix(1);
    if (!id.empty()) index.Add(id);
  }
  return index;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The classes an `lpstat -c` listing names, each with its members: a
// "members of class NAME:" line, then one tab-indented line per member.
std::map<std::string, std::vector<std::string>> ClassMembers(std::string_view listing) {
  // Class names are stored in lower case so that PrintersToAsk can look them up regardless of
  // letter case.
  static constexpr std::string_view kHead = "members of class ";
  std::map<std::string, std::vector<std::string>> classes;
  std::vector<std::string>* current = nullptr;
  for (std::string_view line : Split(listing, '\n')) {
    if (line.starts_with(kHead) && line.ends_with(':')) {
      std::string_view name = line.substr(kHead.size(), line.size() - kHead.size() - 1);
      current = &classes[Lower(name)];
    } else if (current != nullptr && line.starts_with('\t')) {
      std::string_view member = TrimWhitespace(line);
      if (!member.empty()) current->emplace_back(member);
    } else {
      // Any other line closes the current class, so later tab-indented lines are not credited to
      // it.
      current = nullptr;
    }
  }
  return classes;
}

// The integer part of a JSON number, as decimal text, truncated toward zero.
std::string IntegerPart(const json::Value& v) {
  // Truncates toward zero: 2.7 gives "2" and -2.7 gives "-2"; 400 bytes holds the widest double
  // that %.0f can print.
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  char buf[400];
  snprintf(buf, sizeof buf, "%.0f", std::trunc(v.get_double()));
  return buf;
}

double NumberOf(const json::Value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return v.get_double();
}

bool NonEmptyString(const json::Value& v) { return v.is_string() && !v.get_string().empty(); }

std::string StringOf(const json::Value& v) { return std::string(v.get_string()); }

// Bits of a queue's CUPS printer-type that CUPS sets from the driver
// description (CUPS_PRINTER_COLOR and CUPS_PRINTER_DUPLEX in cups/cups.h).
constexpr uint32_t kPrinterTypeColor = 0x8;
constexpr uint32_t kPrinterTypeDuplex = 0x10;

}  // namespace

// Reads blank-separated name=value words in which a value may be single-quoted. The last
// printer-type present wins, and if that one is not a plain uint32 the result is nullopt:
// "printer-type=36892 x=1" gives 36892.
std::optional<uint32_t> PrinterTypeIn(std::string_view line) {
  std::optional<uint32_t> type;
  size_t i = 0;
  while (i < line.size()) {
    if (IsSpace(line[i])) {
      ++i;
      continue;
    }
    size_t name_start = i;
    while (i < line.size() && !IsSpace(line[i]) && line[i] != '=') ++i;
    std::string_view name = line.substr(name_start, i - name_start);
    std::string_view value;
    if (i < line.size() && line[i] == '=') {
      ++i;
      size_t value_start = i;
      if (i < line.size() && line[i] == '\'') {
        size_t close = i + 1;
        // A quote counts as closing only when a blank or the end of the line follows it, so in
        // x='a'b c' the value is a'b c.
        while ((close = line.find('\'', close)) != std::string_view::npos && close + 1 < line.size() &&
               !IsSpace(line[close + 1])) {
          ++close;
        }
        // A quote that never closes makes the value run to the end of the line.
        if (close == std::string_view::npos) close = line.size();
        value = line.substr(value_start + 1, close - value_start - 1);
        i = std::min(close + 1, line.size());
      } else {
        while (i < line.size() && !IsSpace(line[i])) ++i;
        value = line.substr(value_start, i - value_start);
      }
    }
    // Other names are skipped only after their value has been consumed, so a quoted value holding
    // "printer-type=" is never read as a name.
    if (name != "printer-type") continue;
    uint32_t bits = 0;
    const char* last = value.data() + value.size();
    auto [end, ec] = std::from_chars(value.data(), last, bits);
    // The whole value must be decimal digits that fit in 32 bits; "12a" or an overflowing number
    // gives nullopt.
    type = ec == std::errc() && end == last ? std::optional(bits) : std::nullopt;
  }
  return type;
}

namespace {

// The choices of one driver option as an array, or null when it lists none.
json::Value ChoiceList(const std::vector<std::string>& choices) {
  // Callers store null rather than an empty array when an option lists no choices.
  if (choices.empty()) return nullptr;
  json::Array out;
  for (const auto& c : choices) out.emplace_back(c);
  return out;
}

}  // namespace

std::map<std::string, json::Value> OptionCapabilities(std::string_view listing) {
  // These are the values that stay when the listing has no matching option.
  std::map<std::string, json::Value> caps{
      {"collate", true}, {"color", false}, {"copies_max", int64_t{999}}, {"custom_paper_size", false},
      {"duplex", false},
  };
  for (std::string_view line : Split(listing, '\n')) {
    // A label may hold a colon; choice keywords never do.
    size_t colon = line.rfind(':');
    if (colon == std::string_view::npos) continue;
    std::string_view keyword = TrimWhitespace(line.substr(0, colon));
    keyword = keyword.substr(0, keyword.find('/'));
    std::vector<std::string> choices;
    for (std::string_view word : SplitFields(line.substr(colon + 1))) {
      if (word.starts_with('*')) word.remove_prefix(1);
      choices.emplace_back(word);
    }

    if (keyword == "Duplex") {
      for (const auto& c : choices) {
        // A single choice other than None is enough to mark duplex.
        if (c != "None") caps["duplex"] = true;
      }
    } else if (keyword == "PageSize") {
      // The map drops duplicates and sorts the names; each paper becomes a key with a null value,
      // and any Custom choice sets custom_paper_size instead.
      std::map<std::string, bool> names;
      for (const auto& c : choices) {
        if (c.starts_with("Custom")) {
          caps["custom_paper_size"] = true;
        } else {
          names[c] = true;
        }
      }
      json::Object papers;
      for (const auto& [name, _] : names) papers[name] = nullptr;
      caps["papers"] = std::move(papers);
    } else if (keyword == "ColorModel" || keyword == "ColorMode") {
      for (std::string c : choices) {
        for (char& ch : c) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // Compared in lower case, so RGB, CMYK and Color all count.
        if (c == "rgb" || c == "cmyk" || c == "auto" || c == "color") caps["color"] = true;
      }
    } else if (keyword == "InputSlot") {
      caps["trays"] = ChoiceList(choices);
    } else if (keyword == "MediaType") {
      caps["media"] = ChoiceList(choices);
    } else if (keyword == "Resolution") {
      for (auto& c : choices) {
        // "600dpi" becomes "600", which CupsOptions turns back into "600dpi".
        if (c.size() >= 3 && c.ends_with("dpi")) c.resize(c.size() - 3);
      }
      caps["dpis"] = ChoiceList(choices);
    }
  }
  return caps;
}

std::vector<ListedPrinter> ParseListing(std::string_view output) {
  std::vector<ListedPrinter> listed;
  for (std::string_view line : Split(output, '\n')) {
    std::vector<std::string_view> words = SplitFields(line);
    // Only non-indented "printer NAME ..." lines start an entry, and " disabled" anywhere on that
    // line marks it offline.
    if (words.size() >= 3 && words[0] == "printer" && !line.starts_with('\t')) {
      ListedPrinter p;
      p.printer.system_name = std::string(words[1]);
      p.printer.state = line.find(" disabled") != std::string_view::npos ? "offline" : "online";
      listed.push_back(std::move(p));
      continue;
    }
    // Lines before the first printer belong to no printer and are skipped.
    if (listed.empty()) continue;
    std::string_view trimmed = TrimWhitespace(line);
    // An Alerts line naming offline-report overrides the state given on the header line.
    if (trimmed.starts_with("Alerts:") && trimmed.substr(7).find("offline-report") != std::string_view::npos) {
      listed.back().printer.state = "offline";
    }
    if (trimmed.starts_with("Interface:")) listed.back().interface = std::string(TrimWhitespace(trimmed.substr(10)));
    if (trimmed == "Connection: direct") listed.back().direct = true;
  }
  return listed;
}

namespace {

// What the capabilities probed now depend on besides each driver, or nullopt
// when it cannot be told: another computer's scheduler, whose driver files
// are not these, or an lpoptions file that cannot be described.
std::optional<ProbeScope> CurrentScope(const platform::EnvLookup& env) {
  // Any other server, or any option file that cannot be stamped, gives nullopt, and ListPrinters
  // then neither reads nor writes the cache.
  ProbeScope scope{.agent_version = std::string(kVersion), .server = CupsServer(env)};
  if (!IsLocalServer(scope.server)) return std::nullopt;
  for (const auto& path : OptionFiles(env)) {
    auto stamp = StampFile(path);
    if (!stamp.ok()) return std::nullopt;
    scope.option_files.push_back(*std::move(stamp));
  }
  return scope;
}

// The stamp of the driver file a printer's Interface line names, or nullopt
// when it names none that is there (a forwarded queue's URL, a file that
// cannot be read). A queue of the scheduler itself without the line has no
// driver file (a raw queue): the empty stamp, until the line appears.
std::optional<FileStamp> DriverStamp(const ListedPrinter& listed) {
  // A direct queue without an Interface line stamps as the empty FileStamp; a relative or missing
  // interface yields nullopt, so that queue is always probed.
  if (listed.interface.empty() && listed.direct) return FileStamp{};
  if (!listed.interface.starts_with('/')) return std::nullopt;
  auto stamp = StampFile(listed.interface);
  if (!stamp.ok() || !stamp->exists) return std::nullopt;
  return *std::move(stamp);
}

}  // namespace

std::string FindInPath(const std::string& name) {
  const char* path = getenv("PATH");
  if (path == nullptr) return "";
  for (std::string_view dir : Split(path, ':')) {
    // An empty PATH entry means the current directory, and a candidate must be a non-directory
    // with at least one execute bit set.
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0) return candidate;
  }
  return "";
}

Result<std::shared_ptr<CupsSpooler>> CupsSpooler::Create(SpoolerSettings settings) {
  for (const char* tool : {"lpstat", "lp"}) {
    // Creation fails when lpstat or lp cannot be found on PATH.
    if (FindInPath(tool).empty()) return Error::New(std::string(tool) + " not found; the agent needs CUPS installed");
  }
  return std::make_shared<CupsSpooler>(RunCommand, std::move(settings));
}

// Every platform the agent runs on prints through CUPS.
Result<std::shared_ptr<Spooler>> Spooler::Create(SpoolerSettings settings) {
  ASSIGN_OR_RETURN(std::shared_ptr<Spooler> spooler, CupsSpooler::Create(std::move(settings)));
  return spooler;
}

CommandOutput CupsSpooler::RunLimited(const Context& ctx, const std::string& name, const std::vector<std::string>& args,
                                      const std::string& printer) {
  auto [limited, cancel] = WithTimeout(ctx, settings_.tool_timeout);
  Defer release(cancel);
  CommandOutput out = run_(limited, name, args);
  // The tool's result passes through unchanged unless its failure came from this call's own
  // deadline while the caller's context is still live; only then is a warning logged and the error
  // wrapped with the limit.
  if (out.err.ok() || !limited.Err().Is(ErrDeadlineExceeded()) || ctx.Done()) return out;
  const std::string limit = FormatDuration(settings_.tool_timeout);
  std::vector<LogAttr> attrs{{"tool", name}};
  if (!printer.empty()) attrs.emplace_back("printer", printer);
  attrs.emplace_back("limit", limit);
  settings_.logger.Warn("CUPS tool ran out of time", attrs);
  out.err = Error::WithCause(name + " " + Join(args, " ") + ": no answer within " + limit, out.err);
  return out;
}

// Runs cancel under the caller's context alone, without the tool timeout.
Error CupsSpooler::Cancel(const Context& ctx, const std::string& handle) { return run_(ctx, "cancel", {handle}).err; }

Result<SpoolStatus> CupsSpooler::Status(const Context& ctx, const std::string& handle) {
  // A hung query fails like any other; its run is killed once no job waits for it.
  auto [limited, cancel] = WithTimeout(ctx, settings_.tool_timeout);
  Defer release(cancel);
  CommandOutput printers = printers_->Get(limited, run_);
  // A printer query that fails is not an error here; the job listing below decides instead.
  if (printers.err.ok() && NamesPrintingJob(printers.output, handle)) return SpoolStatus::kPrinting;

  CommandOutput jobs = jobs_->Get(limited, run_);
  // Only a failure caused by this call's own deadline, with ctx still live, gets the "no answer
  // within" wording.
  if (!jobs.err.ok() && !ctx.Done() && limited.Err().Is(ErrDeadlineExceeded())) {
    return Error::WithCause("job status query: no answer within " + FormatDuration(settings_.tool_timeout), jobs.err);
  }
  if (!jobs.err.ok()) return jobs.err;
  // A job missing from the listing of unfinished jobs counts as completed.
  return ListsJob(jobs.output, handle) ? SpoolStatus::kQueued : SpoolStatus::kCompleted;
}

std::vector<Result<SpoolStatus>> CupsSpooler::Statuses(const Context& ctx, const std::vector<SpooledJobRef>& jobs) {
  // An empty request runs no tool.
  if (jobs.empty()) return {};
  // A hung query fails the round like any other failed query, once the
  // round has run out of time; its tools are killed.
  auto [limited, cancel] = WithTimeout(ctx, settings_.tool_timeout);
  Defer release(cancel);
  std::vector<std::string> destinations;
  for (const SpooledJobRef& job : jobs) destinations.push_back(job.printer);
  // Narrows lpstat -p to the destinations and their class members; nullopt means every printer is
  // asked.
  std::optional<std::vector<std::string>> ask = PrintersToAsk(limited, destinations);
  CommandOutput printers;
  if (ask) printers = run_(limited, "lpstat", {"-p", Join(*ask, ",")});
  // A destination deleted meanwhile fails the limited query; every printer is asked then.
  if (!ask || !printers.err.ok()) printers = run_(limited, "lpstat", {"-p"});
  // When the printer query fails, no job counts as printing, and each job is judged by the listing
  // alone.
  JobIndex printing = printers.err.ok() ? PrintingJobs(printers.output) : JobIndex();

  CommandOutput listing = run_(limited, "lpstat", {"-W", "not-completed", "-o"});
  if (!listing.err.ok() && !ctx.Done() && limited.Err().Is(ErrDeadlineExceeded())) {
    listing.err =
        Error::WithCause("job status query: no answer within " + FormatDuration(settings_.tool_timeout), listing.err);
  }
  JobIndex unfinished = listing.err.ok() ? ListedJobs(listing.output) : JobIndex();
  std::vector<Result<SpoolStatus>> out;
  out.reserve(jobs.size());
  // Results keep the order of jobs; printing wins even when the listing failed, and otherwise a
  // failed listing gives every job its error.
  for (const SpooledJobRef& job : jobs) {
    if (printing.Has(job.handle)) {
      out.emplace_back(SpoolStatus::kPrinting);
    } else if (!listing.err.ok()) {
      out.emplace_back(listing.err);
    } else {
      out.emplace_back(unfinished.Has(job.handle) ? SpoolStatus::kQueued : SpoolStatus::kCompleted);
    }
  }
  return out;
}

std::optional<std::vector<std::string>> CupsSpooler::PrintersToAsk(const Context& ctx,
                                                                   const std::vector<std::string>& destinations) {
  // Keyed in lower case, so two destinations that differ only in letter case become one entry and
  // keep the first spelling.
  std::map<std::string, std::string> wanted;  // lower-case name -> name
  for (const std::string& d : destinations) {
    // The tools read a list of names split at commas.
    if (d.empty() || d.find(',') != std::string::npos) return std::nullopt;
    wanted.emplace(Lower(d), d);
  }
  const Clock::time_point now = Clock::now();
  std::vector<std::string> unknown;
  {
    MutexLock lock(classes_mu_);
    for (const auto& [key, name] : wanted) {
      auto it = members_.find(key);
      // A name not known yet, or asked about longer than kMembersKept ago, is asked again.
      if (it == members_.end() || now - it->second.asked > kMembersKept) unknown.push_back(name);
    }
  }
  if (!unknown.empty()) {
    // The lock is not held while lpstat -c runs; a failure makes the caller ask about every
    // printer.
    CommandOutput classes = run_(ctx, "lpstat", {"-c", Join(unknown, ",")});
    if (!classes.err.ok()) return std::nullopt;
    std::map<std::string, std::vector<std::string>> found = ClassMembers(classes.output);
    MutexLock lock(classes_mu_);
    for (const std::string& name : unknown) {
      auto it = found.find(Lower(name));
      // A name that is not a class is stored with no members, so it is not asked again until its
      // entry goes stale.
      members_[Lower(name)] = Members{it == found.end() ? std::vector<std::string>{} : it->second, now};
    }
  }
  std::vector<std::string> ask;
  MutexLock lock(classes_mu_);
  for (const auto& [key, name] : wanted) {
    ask.push_back(name);
    for (const std::string& member : members_[key].printers) {
      // Destinations office (members a and b) and a give a, office, b, which sorting and
      // std::unique turn into a, b, office.
      if (!wanted.contains(Lower(member))) ask.push_back(member);
    }
  }
  std::sort(ask.begin(), ask.end());
  ask.erase(std::unique(ask.begin(), ask.end()), ask.end());
  return ask;
}

Result<std::vector<DiscoveredPrinter>> CupsSpooler::ListPrinters(const Context& ctx) {
  // Held for the whole call, so the cache work in LoadCacheOnce and StoreCache never overlaps
  // between two listings.
  MutexLock lock(listing_mu_);
  CommandOutput listing = RunLimited(ctx, "lpstat", {"-l", "-p"}, "");
  if (!listing.err.ok()) {
    // A scheduler with no queues reports "No destinations", which is turned into an empty list
    // rather than an error.
    if (listing.output.find("No destinations") != std::string::npos ||
        listing.err.text().find("No destinations") != std::string::npos) {
      return std::vector<DiscoveredPrinter>{};
    }
    return listing.err;
  }
  std::vector<ListedPrinter> listed = ParseListing(listing.output);

  std::optional<ProbeScope> scope = CurrentScope(platform::ProcessEnv());
  LoadCacheOnce();
  CapabilityCache next;
  std::vector<std::optional<FileStamp>> drivers(listed.size());
  std::vector<size_t> to_probe;
  std::vector<std::string> names;
  for (size_t i = 0; i < listed.size(); ++i) {
    DiscoveredPrinter& p = listed[i].printer;
    // Without a scope, drivers[i] stays nullopt, so the queue is probed and never cached.
    if (scope) drivers[i] = DriverStamp(listed[i]);
    if (drivers[i]) {
      if (const json::Object* kept = cache_.Find(*scope, p.system_name, *drivers[i])) {
        p.capabilities = *kept;
        next.queues[p.system_name] = CachedQueue{*drivers[i], *kept};
        continue;
      }
    }
    to_probe.push_back(i);
    names.push_back(p.system_name);
  }

  // probes[k] belongs to the printer at listed[to_probe[k]].
  std::vector<Probe> probes = ProbeDrivers(ctx, names);
  for (size_t k = 0; k < to_probe.size(); ++k) {
    size_t i = to_probe[k];
    // A failed probe leaves the printer listed without capabilities.
    if (!probes[k].capabilities.ok()) continue;
    DiscoveredPrinter& p = listed[i].printer;
    p.capabilities = *probes[k].capabilities;
    // Only complete probes with a driver stamp are cached, so a queue whose printer-type was
    // missing is probed again next time.
    if (probes[k].complete && drivers[i]) next.queues[p.system_name] = CachedQueue{*drivers[i], *p.capabilities};
  }
  // next holds only the queues seen now, so removed queues drop out of the stored cache.
  if (scope) {
    next.scope = *std::move(scope);
    StoreCache(std::move(next));
  }

  std::vector<DiscoveredPrinter> printers;
  printers.reserve(listed.size());
  for (auto& l : listed) printers.push_back(std::move(l.printer));
  return printers;
}

std::vector<CupsSpooler::Probe> CupsSpooler::ProbeDrivers(const Context& ctx,
                                                          const std::vector<std::string>& printers) {
  std::vector<Probe> probes(printers.size());
  std::atomic<size_t> next{0};
  // Each thread takes indices from the atomic counter, so every printer is probed once, whichever
  // thread gets it.
  auto work = [&] {
    for (size_t i = next++; i < printers.size(); i = next++) probes[i] = ProbeDriver(ctx, printers[i]);
  };
  {
    std::vector<std::jthread> helpers;
    // At least one thread and never more threads than printers; with no printers the calling
    // thread's work returns at once.
    size_t wanted = std::min(static_cast<size_t>(std::max(settings_.probe_parallelism, 1)), printers.size());
    for (size_t k = 1; k < wanted; ++k) {
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // fewer helpers: this thread works through the rest
      }
    }
    work();
  }  // the helpers are joined here
  return probes;
}

void CupsSpooler::LoadCacheOnce() {
  // Only the first call loads; a file that fails to load is logged once and the cache stays empty.
  if (cache_loaded_) return;
  cache_loaded_ = true;
  if (settings_.capability_cache.empty()) return;
  auto loaded = LoadCache(settings_.capability_cache);
  if (!loaded.ok()) {
    settings_.logger.Warn("ignoring the capability cache", {{"error", loaded.error()}});
    return;
  }
  cache_ = *std::move(loaded);
  // Remembers the file's text so that StoreCache can skip rewriting identical content.
  if (!cache_.queues.empty()) cache_text_ = EncodeCache(cache_);
}

void CupsSpooler::StoreCache(CapabilityCache next) {
  cache_ = std::move(next);
  if (settings_.capability_cache.empty()) return;
  // A cache that keeps no queue is no file at all.
  std::string text = cache_.queues.empty() ? "" : EncodeCache(cache_);
  // Identical text means the file is already up to date.
  if (text == cache_text_) return;
  // A failed write is tried again only once the cache changes again: the
  // file only spares probes, and one warning says why it did not.
  cache_text_ = text;
  // An empty cache removes the file instead of writing an empty one.
  Error err = text.empty() ? RemoveCache(settings_.capability_cache) : SaveCache(settings_.capability_cache, text);
  if (!err.ok()) settings_.logger.Warn("could not save the capability cache", {{"error", err}});
}

CupsSpooler::Probe CupsSpooler::ProbeDriver(const Context& ctx, const std::string& printer) {
  Probe probe;
  // A failure of lpoptions -l fails the whole probe; a failure of the printer-type query only
  // leaves the probe incomplete.
  CommandOutput options = RunLimited(ctx, "lpoptions", {"-p", printer, "-l"}, printer);
  if (!options.err.ok()) {
    probe.capabilities = options.err;
    return probe;
  }
  std::map<std::string, json::Value> caps = OptionCapabilities(options.output);

  // CUPS marks colour and duplex devices from the driver description itself,
  // whatever the driver calls the option that chooses them.
  auto type = PrinterType(ctx, printer);
  if (type.ok()) {
    if ((*type & kPrinterTypeColor) != 0) caps["color"] = true;
    if ((*type & kPrinterTypeDuplex) != 0) caps["duplex"] = true;
  }
  // The capabilities are returned either way; complete only controls whether ListPrinters caches
  // them.
  probe.complete = type.ok();

  json::Object out;
  for (auto& [key, value] : caps) out[key] = std::move(value);
  probe.capabilities = std::move(out);
  return probe;
}

Result<json::Object> CupsSpooler::Capabilities(const Context& ctx, const std::string& printer) {
  // Probes afresh, ignoring the cache and the complete flag.
  return ProbeDriver(ctx, printer).capabilities;
}

Result<uint32_t> CupsSpooler::PrinterType(const Context& ctx, const std::string& printer) {
  CommandOutput options = RunLimited(ctx, "lpoptions", {"-p", printer}, printer);
  if (!options.err.ok()) return options.err;
  std::optional<uint32_t> type = PrinterTypeIn(options.output);
  // Output without a readable printer-type is an error rather than a type of zero.
  if (!type) return Error::New("lpoptions -p " + printer + " named no printer-type");
  return *type;
}

std::string CupsOptionValue(std::string_view value) {
  if (!NeedsQuoting(value)) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    // Only double quotes and backslashes are escaped inside the quotes: Tray 1 becomes "Tray 1",
    // with the quote marks added.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::vector<std::string> CupsOptions(const json::Object& options) {
  std::vector<std::string> out;
  auto add = [&out](std::string option) {
    out.emplace_back("-o");
    out.push_back(std::move(option));
  };
  // Unknown keys, and known keys whose values have the wrong type, add nothing.
  for (const auto& [key, v] : options) {
    if (key == "paper") {
      if (NonEmptyString(v)) add("media=" + CupsOptionValue(StringOf(v)));
    } else if (key == "media") {
      if (NonEmptyString(v)) add("MediaType=" + CupsOptionValue(StringOf(v)));
    } else if (key == "tray") {
      if (NonEmptyString(v)) add("InputSlot=" + CupsOptionValue(StringOf(v)));
    } else if (key == "dpi") {
      // The dpi value "600" becomes Resolution=600dpi.
      if (NonEmptyString(v)) add("Resolution=" + CupsOptionValue(StringOf(v) + "dpi"));
    } else if (key == "color") {
      if (v.is_bool()) add(v.get_bool() ? "print-color-mode=color" : "print-color-mode=monochrome");
    } else if (key == "duplex") {
      if (!v.is_string()) continue;
      std::string_view d = v.get_string();
      if (d == "long_edge") add("sides=two-sided-long-edge");
      if (d == "short_edge") add("sides=two-sided-short-edge");
      if (d == "none") add("sides=one-sided");
    } else if (key == "rotate") {
      if (!v.is_number()) continue;
      // The angle is truncated first, so 90.5 still gives orientation-requested=4; any angle other
      // than 90, 180 or 270 adds nothing.
      double r = std::trunc(NumberOf(v));
      if (r == 90) add("orientation-requested=4");
      if (r == 180) add("orientation-requested=6");
      if (r == 270) add("orientation-requested=5");
    } else if (key == "collate") {
      if (v.is_bool()) add(v.get_bool() ? "Collate=True" : "Collate=False");
    } else if (key == "fit_to_page") {
      if (v.is_bool() && v.get_bool()) add("fit-to-page");
    } else if (key == "page_ranges") {
      if (NonEmptyString(v)) add("page-ranges=" + CupsOptionValue(StringOf(v)));
    } else if (key == "pages_per_sheet") {
      // Uses the integer part, so 2.9 gives number-up=2; values below 1 are skipped.
      if (v.is_number() && NumberOf(v) >= 1) add("number-up=" + IntegerPart(v));
    }
  }
  return out;
}

Result<std::string> CupsSpooler::Submit(const Context& ctx, const SubmitRequest& req) {
  std::vector<std::string> args{"-d", req.printer_system_name};
  if (!req.title.empty()) {
    args.push_back("-t");
    args.push_back(req.title);
  }
  // One copy is what lp prints without -n, so -n is passed only for 2 or more.
  if (req.copies >= 2) {
    args.push_back("-n");
    args.push_back(std::to_string(req.copies));
  }
  if (req.format == "raw") {
    args.push_back("-o");
    args.push_back("raw");
  }
  for (auto& o : CupsOptions(req.options)) args.push_back(std::move(o));
  // "--" ends the options, so a path that begins with '-' is still read as the file.
  args.push_back("--");
  args.push_back(req.path);

  // lp runs under the caller's context alone, without the tool timeout.
  CommandOutput submitted = run_(ctx, "lp", args);
  if (!submitted.err.ok()) return submitted.err;

  // The job handle is the request id that lp printed; without one the trimmed output is quoted in
  // the error.
  if (std::optional<std::string> id = RequestIdIn(submitted.output)) return *std::move(id);
  return Error::New("lp did not return a request id: " + Quote(TrimWhitespace(submitted.output)));
}

}  // namespace qv::cups
