// Capabilities kept from one printer listing to the next: what tells a
// queue's driver apart, the cache file, and which queues a listing probes.
#include "cups/capability_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "base/file.h"
#include "base/strings.h"
#include "cups/cups_spooler.h"
#include "cups/driver_identity.h"
#include "testing/log_capture.h"
#include "testing/matchers.h"
#include "testing/subprocess.h"

namespace qv::cups {
namespace {

using test::ErrorText;
using test::IsOk;

// Empty strings, sockets and loopback names or addresses count as local, with or without a port or
// version suffix. Other hosts do not, including names that merely begin with localhost and
// link-local IPv6 addresses.
TEST(IsLocalServer, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"/run/cups/cups.sock", true},
      {"localhost", true},
      {"LocalHost:631", true},
      {"localhost/version=1.1", true},
      {"127.0.0.1:8631", true},
      {"127.1.2.3", true},
      {"[::1]:631", true},
      {"::1", true},
      {"printhost", false},
      {"printhost:631", false},
      {"printhost/version=1.1", false},
      {"10.0.0.5:631", false},
      {"localhost.example.com", false},
      {"[fe80::1]:631", false},
      {"fe80::1", false},
  };
  for (const auto& [server, local] : cases) EXPECT_EQ(IsLocalServer(server), local) << Quote(server);
}

// Looks up variables through a map-backed EnvLookup, so the process environment is never touched.
// Each step adds a higher-priority source and checks that it wins.
TEST(CupsServer, EnvironmentThenTheUsersThenTheSystemsClientConf) {
  test::TempDir home, root;
  std::map<std::string, std::string> vars{{"HOME", home.Path()}, {"CUPS_SERVERROOT", root.Path()}};
  platform::EnvLookup env = [&vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  // With no variables set and no client.conf, the server is the empty string, which IsLocalServer
  // treats as local.
  EXPECT_EQ(CupsServer(env), "");

  // The directive matches in lower case, and the comment line and trailing blanks are ignored,
  // which leaves office:631.
  std::ofstream(root / "client.conf") << "# the office server\nservername  office:631  \n";
  EXPECT_EQ(CupsServer(env), "office:631");

  mkdir((home / ".cups").c_str(), 0700);
  // The user's client.conf overrides the system one, even though its ServerName line is not the
  // first line.
  std::ofstream(home / ".cups/client.conf") << "Encryption Never\nServerName /run/user/cups.sock\n";
  EXPECT_EQ(CupsServer(env), "/run/user/cups.sock");

  // CUPS_SERVER takes precedence over both files.
  vars["CUPS_SERVER"] = "printhost";
  EXPECT_EQ(CupsServer(env), "printhost");

  // The system lpoptions under CUPS_SERVERROOT comes first, then the user's under HOME.
  EXPECT_EQ(OptionFiles(env), (std::vector<std::string>{root / "lpoptions", home / ".cups/lpoptions"}));
  vars.erase("CUPS_SERVERROOT");
  // Without CUPS_SERVERROOT, the system file falls back to /etc/cups.
  EXPECT_EQ(OptionFiles(env)[0], "/etc/cups/lpoptions");
}

TEST(StampFile, ChangesWithTheFileAndDescribesAMissingOne) {
  test::TempDir dir;
  const std::string path = dir / "a.ppd";
  auto missing = StampFile(path);
  ASSERT_THAT(missing, IsOk());
  // A missing file still stamps successfully, as just its path with every other field zero or
  // false.
  EXPECT_EQ(*missing, FileStamp{.path = path});

  std::ofstream(path) << "first";
  auto first = StampFile(path);
  ASSERT_THAT(first, IsOk());
  EXPECT_TRUE(first->exists);
  // size is the byte count, so "first" gives 5.
  EXPECT_EQ(first->size, 5);
  EXPECT_THAT(StampFile(path), test::IsOkAndHolds(*first));

  // The same size and modification time in another file put in its place.
  std::ofstream(dir / "b.ppd") << "other";
  // Gives b.ppd exactly a.ppd's modification time and leaves its access time alone with
  // UTIME_OMIT. The nanosecond count is split into seconds and nanoseconds, so 1500000000250000000
  // becomes 1500000000 s and 250000000 ns.
  struct timespec times[2] = {{0, UTIME_OMIT}, {first->mtime_ns / 1'000'000'000, first->mtime_ns % 1'000'000'000}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "b.ppd").c_str(), times, 0), 0);
  // Both files hold five bytes, so the file now at path has the same size and time but a different
  // inode.
  ASSERT_EQ(rename((dir / "b.ppd").c_str(), path.c_str()), 0);
  auto replaced = StampFile(path);
  ASSERT_THAT(replaced, IsOk());
  EXPECT_EQ(replaced->mtime_ns, first->mtime_ns);
  // Path, size and time are all equal, yet the stamps still compare unequal.
  EXPECT_NE(*replaced, *first);
}

// Covers a missing and a present option file, a non-ASCII queue name, the largest uint64 inode, an
// empty capabilities object, and a raw queue with the empty stamp.
CapabilityCache SampleCache() {
  CapabilityCache c;
  c.scope = {
      "v9", "/run/cups/cups.sock", {{"/etc/cups/lpoptions", false, 0, 0, 0}, {"/h/.cups/lpoptions", true, 3, 7, 9}}};
  // 18446744073709551615 is the largest uint64, which exercises the unsigned branch of inode
  // decoding.
  c.queues["Büro"] = {{"/etc/cups/ppd/Büro.ppd", true, 3750, 1797457159123456789, 18446744073709551615u},
                      json::Parse(R"({"collate":true,"papers":{"A4":null},"trays":["Auto"]})")->as_object()};
  c.queues["b"] = {{"/etc/cups/ppd/b.ppd", true, 1, 2, 3}, json::Object{}};
  c.queues["raw"] = {FileStamp{}, json::Parse(R"({"collate":true})")->as_object()};
  return c;
}

TEST(CapabilityCacheText, ReadsBackWhatItWrote) {
  const CapabilityCache c = SampleCache();
  const std::string text = EncodeCache(c);
  auto back = DecodeCache(text);
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(back->scope, c.scope);
  // Re-encoding the decoded cache must reproduce the same text, so nothing is lost or reordered on
  // the way through.
  EXPECT_EQ(EncodeCache(*back), text);
  const json::Object* kept = back->Find(c.scope, "Büro", c.queues.at("Büro").driver);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(json::Encode(*kept), R"({"collate":true,"papers":{"A4":null},"trays":["Auto"]})");

  // Another driver stamp, another scope or an unknown queue find nothing.
  FileStamp touched = c.queues.at("Büro").driver;
  // One nanosecond later is enough for Find to miss.
  ++touched.mtime_ns;
  EXPECT_EQ(back->Find(c.scope, "Büro", touched), nullptr);
  ProbeScope other = c.scope;
  // Flipping one option file's existence changes the scope, which hides every queue.
  other.option_files[0].exists = true;
  EXPECT_EQ(back->Find(other, "Büro", c.queues.at("Büro").driver), nullptr);
  other = c.scope;
  other.agent_version = "v10";
  EXPECT_EQ(back->Find(other, "b", c.queues.at("b").driver), nullptr);
  // An unknown queue name misses even when the scope and stamp are valid.
  EXPECT_EQ(back->Find(c.scope, "c", c.queues.at("b").driver), nullptr);
}

TEST(CapabilityCacheText, AnythingElseIsAnError) {
  std::string good = EncodeCache(SampleCache());
  // Replaces the first occurrence of from. It fails the test if from is absent, so a case cannot
  // quietly end up testing the good text.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return t.replace(at, from.size(), to);
  };
  // Each case breaks one thing. The queues case wraps the array in an object and appends a closing
  // brace, so the JSON stays well formed and only the type is wrong. The driver case leaves a path
  // with exists false, which the completeness check refuses.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"cut short", good.substr(0, good.size() / 2)},
      {"trailing garbage", good + " x"},
      {"an array", "[]"},
      {"another format", replaced(R"("format":1)", R"("format":2)")},
      {"no format", replaced(R"("format":1,)", "")},
      {"queues not an array", replaced(R"("queues":[)", R"("queues":{"x":[)") + "}"},
      {"a queue without a name", replaced(R"("name":"b",)", "")},
      {"a queue whose driver was missing",
       replaced(R"("path":"/etc/cups/ppd/b.ppd","exists":true)", R"("path":"/etc/cups/ppd/b.ppd","exists":false)")},
      {"a driver file without a path", replaced(R"("path":"/etc/cups/ppd/b.ppd")", R"("path":"")")},
      {"capabilities not an object", replaced(R"("capabilities":{})", R"("capabilities":[])")},
      {"a negative inode", replaced(R"("inode":3)", R"("inode":-3)")},
      {"a size in words", replaced(R"("size":1,)", R"("size":"one",)")},
  };
  // Every case must fail, and the name of any case that decodes is printed.
  for (const auto& [name, text] : cases) EXPECT_FALSE(DecodeCache(text).ok()) << name;
}

TEST(CapabilityCacheFile, MissingIsEmptyAndSavingMakesAPrivateFile) {
  test::TempDir dir;
  // Two folders below the temporary dir, neither of which exists yet, so SaveCache has to make
  // them.
  const std::string path = dir / "cache/quorvane/capabilities.json";
  auto missing = LoadCache(path);
  ASSERT_THAT(missing, IsOk());
  // A missing file gives an empty cache, not an error.
  EXPECT_TRUE(missing->queues.empty());

  ASSERT_THAT(SaveCache(path, EncodeCache(SampleCache())), IsOk());
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Only the permission bits are compared, so the file type bits in st_mode do not matter.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir / "cache/quorvane").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto loaded = LoadCache(path);
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ(EncodeCache(*loaded), EncodeCache(SampleCache()));

  // Overwrites the file with a cut-off object. The error must begin with the "read PATH: " prefix
  // that LoadCache adds.
  std::ofstream(path) << "{\"format\":1,";
  EXPECT_THAT(LoadCache(path), ErrorText(::testing::StartsWith("read " + path + ": ")));
}

// Stand-in CUPS tools on the search path, a scheduler of this computer whose
// folder (CUPS_SERVERROOT) holds the queues' driver files, and a home. The
// listing prints the file "listing"; lpoptions logs each call to "calls",
// fails while "fail-NAME" exists, and lists "options-NAME" (or a Duplex
// option) with printer-type 24 (colour and duplex).
class ProbeCache : public ::testing::Test {
 protected:
  // Records each variable the fixture changes, or its absence, so that TearDown can restore or
  // unset it.
  void SetUp() override {
    for (const char* var : {"PATH", "CUPS_SERVERROOT", "CUPS_SERVER", "HOME"}) {
      const char* v = getenv(var);
      saved_[var] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    // The temporary dir is placed first on PATH, so the lpstat and lpoptions scripts written there
    // run instead of any installed tools.
    setenv("PATH", (dir_.Path() + ":" + saved_["PATH"].value_or("")).c_str(), 1);
    setenv("CUPS_SERVERROOT", (dir_ / "root").c_str(), 1);
    setenv("HOME", (dir_ / "home").c_str(), 1);
    // With CUPS_SERVER removed, the server comes from client.conf files that do not exist, so it
    // counts as local.
    unsetenv("CUPS_SERVER");
    mkdir((dir_ / "root").c_str(), 0755);
    mkdir((dir_ / "root/ppd").c_str(), 0755);
    mkdir((dir_ / "home").c_str(), 0755);

    Script("lpstat", "cat '" + (dir_ / "listing") + "'\n");
    // The script appends its arguments to calls. It exits 1 with an error line when fail-$2
    // exists, $2 being the queue after -p. It answers -l with options-$2 or a single Duplex line,
    // and any other call with printer-type=24.
    Script("lpoptions", "echo \"$*\" >> '" + (dir_ / "calls") + "'\n" + "[ -e '" + dir_.Path() +
                            "/fail-'\"$2\" ] && { echo 'lpoptions: Unable to connect'; exit 1; }\n" +
                            "case \"$*\" in\n"
                            "  *-l) cat '" +
                            dir_.Path() + "/options-'\"$2\" 2>/dev/null || echo 'Duplex/2-Sided: *None' ;;\n" +
                            "  *) echo 'printer-type=24' ;;\n" + "esac\n");
  }
  void TearDown() override {
    // Variables that were unset before the test are unset again, not set to empty.
    for (const auto& [var, value] : saved_) {
      if (value) {
        setenv(var.c_str(), value->c_str(), 1);
      } else {
        unsetenv(var.c_str());
      }
    }
  }

  void Script(const std::string& name, const std::string& body) {
    std::ofstream(dir_ / name) << "#!/bin/sh\n" << body;
    // Without the execute bit, the scripts could not run from PATH.
    chmod((dir_ / name).c_str(), 0755);
  }

  // Queues of the scheduler with a driver file and an Interface line naming
  // it; "raw" is one without a driver, "remote" one forwarded elsewhere.
  void Queues(const std::vector<std::string>& names) {
    // Rewrites the listing whole, so any queue left out disappears from the next listing.
    std::ofstream out(dir_ / "listing");
    for (const auto& n : names) {
      out << "printer " << n << " is idle.  enabled since Wed Dec 16 12:36:10 2026\n\tDescription: x\n"
          << "\tConnection: " << (n == "remote" ? "remote" : "direct") << "\n";
      if (n != "raw" && n != "remote") {
        out << "\tInterface: " << Driver(n) << "\n";
        // A driver is created only when it is missing, so rewriting the listing keeps a changed
        // driver's contents and stamp.
        if (access(Driver(n).c_str(), F_OK) != 0) std::ofstream(Driver(n)) << "*PPD-Adobe: \"4.3\"\n";
      }
      out << "\tOn fault: no alert\n";
    }
  }
  std::string Driver(const std::string& queue) { return dir_ / ("root/ppd/" + queue + ".ppd"); }

  // Every call builds a new spooler on the same cache file and log. Tests call it again to imitate
  // a restart.
  std::shared_ptr<CupsSpooler> Spooler() {
    return std::make_shared<CupsSpooler>(RunCommand,
                                         SpoolerSettings{.capability_cache = cache_path_, .logger = Logger(log_)});
  }

  // Lists the printers; the queues whose driver options were probed, sorted,
  // and the printers as "NAME CAPABILITIES" lines.
  std::pair<std::vector<std::string>, std::string> List(CupsSpooler& spooler) {
    // calls is removed first, so only this listing's lpoptions runs are counted.
    unlink((dir_ / "calls").c_str());
    auto got = spooler.ListPrinters(Context::Background());
    EXPECT_THAT(got, IsOk());
    std::string printers;
    for (const auto& p : got.ok() ? *got : std::vector<DiscoveredPrinter>{}) {
      printers += p.system_name + " " + (p.capabilities ? json::Encode(*p.capabilities) : "absent") + "\n";
    }
    std::vector<std::string> probed;
    auto calls = ReadFile(dir_ / "calls");
    const std::string text = calls.ok() ? *calls : "";
    for (std::string_view line : Split(text, '\n')) {
      // Option calls read "-p NAME -l". Cutting the first three and the last three characters
      // leaves NAME, so "-p b -l" gives "b".
      if (line.ends_with(" -l")) probed.emplace_back(line.substr(3, line.size() - 6));
    }
    // Probes may overlap, so their order in calls varies; sorting keeps the comparisons stable.
    std::sort(probed.begin(), probed.end());
    return {probed, printers};
  }

  test::TempDir dir_;
  std::map<std::string, std::optional<std::string>> saved_;
  std::string cache_path_ = dir_ / "cache/quorvane/capabilities.json";
  std::shared_ptr<test::LogCapture> log_ = std::make_shared<test::LogCapture>();
};

using Probed = std::vector<std::string>;
// The result for every queue under the default script answers. Duplex is only offered as None, yet
// duplex is true, which comes from printer-type 24 (see AFailedPrinterTypeRunKeepsNothing).
const char kCaps[] = R"({"collate":true,"color":true,"copies_max":999,"custom_paper_size":false,"duplex":true})";

TEST_F(ProbeCache, UnchangedQueuesAreNotProbedAgainAndReadTheSame) {
  Queues({"a", "b", "raw", "remote"});
  auto spooler = Spooler();
  auto [first_probed, first] = List(*spooler);
  // No cache exists yet, so every queue is probed, including raw and remote.
  EXPECT_EQ(first_probed, (Probed{"a", "b", "raw", "remote"}));
  EXPECT_EQ(first, std::string("a ") + kCaps + "\nb " + kCaps + "\nraw " + kCaps + "\nremote " + kCaps + "\n");

  // A queue forwarded to another scheduler cannot be told apart: probed each time.
  auto [second_probed, second] = List(*spooler);
  EXPECT_EQ(second_probed, Probed{"remote"});
  // a, b and raw come from the cache without any lpoptions call, yet they read exactly as before.
  EXPECT_EQ(second, first);

  // The same, for a driver file that cannot be read.
  std::ofstream(dir_ / "listing", std::ios::app) << "printer c is idle.  enabled since x\n\tConnection: direct\n"
                                                 << "\tInterface: " << Driver("c") << "\n";
  // c's driver file was never created, so c is probed on every listing, just like remote.
  EXPECT_EQ(List(*spooler).first, (Probed{"c", "remote"}));
  EXPECT_EQ(List(*spooler).first, (Probed{"c", "remote"}));
}

TEST_F(ProbeCache, ARawQueueIsProbedAgainOnceItHasADriver) {
  Queues({"raw"});
  auto spooler = Spooler();
  EXPECT_EQ(List(*spooler).first, Probed{"raw"});
  // raw is cached under the empty stamp, so nothing needs probing.
  EXPECT_EQ(List(*spooler).first, Probed{});

  // Creating the driver and naming it in the listing changes raw's stamp from empty to a real
  // file, so raw is probed once more.
  std::ofstream(Driver("raw")) << "*PPD-Adobe: \"4.3\"\n";
  std::ofstream(dir_ / "options-raw") << "ColorModel/Color Mode: Gray *RGB\n";
  std::ofstream(dir_ / "listing") << "printer raw is idle.  enabled since x\n\tConnection: direct\n"
                                  << "\tInterface: " << Driver("raw") << "\n";
  auto [probed, printers] = List(*spooler);
  EXPECT_EQ(probed, Probed{"raw"});
  EXPECT_EQ(List(*spooler).first, Probed{});
  // The printed capabilities are still exactly kCaps.
  EXPECT_EQ(printers, std::string("raw ") + kCaps + "\n");
}

TEST_F(ProbeCache, AQueueIsProbedAgainWhenItsDriverChanges) {
  struct Case {
    std::string name;
    std::function<void(const std::string& driver)> change;
  };
  const std::vector<Case> cases = {
      {"rewritten", [](const std::string& d) { std::ofstream(d) << "*PPD-Adobe: \"4.3\"\n*ColorDevice: True\n"; }},
      {"touched",
       [](const std::string& d) {
         auto before = StampFile(d);
         // Moves the modification time one whole second past the old one and drops the
         // nanoseconds; contents and size stay the same.
         struct timespec times[2] = {{0, UTIME_OMIT}, {before->mtime_ns / 1'000'000'000 + 1, 0}};
         utimensat(AT_FDCWD, d.c_str(), times, 0);
       }},
      {"replaced by a copy with the same size and time",
       [](const std::string& d) {
         auto before = StampFile(d);
         std::string copy = d + ".new";
         std::ofstream(copy) << *ReadFile(d);
         struct timespec times[2] = {{0, UTIME_OMIT},
                                     {before->mtime_ns / 1'000'000'000, before->mtime_ns % 1'000'000'000}};
         // The copy gets the driver's exact time and is then renamed over it, so only the inode
         // differs.
         utimensat(AT_FDCWD, copy.c_str(), times, 0);
         rename(copy.c_str(), d.c_str());
       }},
  };
  Queues({"a", "b"});
  auto spooler = Spooler();
  EXPECT_EQ(List(*spooler).first, (Probed{"a", "b"}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Writes a tray named after the case's first word ("rewritten", "touched", "replaced"). A
    // printed tray with that name proves a fresh probe rather than the cached answer.
    std::ofstream(dir_ / "options-a") << "InputSlot/Source: *Auto " << c.name.substr(0, c.name.find(' ')) << "\n";
    c.change(Driver("a"));
    auto [probed, printers] = List(*spooler);
    EXPECT_EQ(probed, Probed{"a"});
    EXPECT_NE(printers.find(R"("trays":["Auto",")" + c.name.substr(0, c.name.find(' ')) + "\"]"), std::string::npos)
        << printers;
    // The new stamp is now cached, so the next listing probes nothing.
    EXPECT_EQ(List(*spooler).first, Probed{});
  }
}

TEST_F(ProbeCache, NewQueuesAndFailedProbesAreProbedAgain) {
  Queues({"a", "b"});
  auto spooler = Spooler();
  EXPECT_EQ(List(*spooler).first, (Probed{"a", "b"}));

  Queues({"a", "b", "c"});
  // Only c is new; a and b still match their cached entries.
  EXPECT_EQ(List(*spooler).first, Probed{"c"});

  // b's driver changes while its probe fails: listed without capabilities,
  // and probed at every listing until a probe answers.
  std::ofstream(Driver("b")) << "*PPD-Adobe: \"4.3\"\n*% changed\n";
  // While fail-b exists, lpoptions exits 1 for b.
  std::ofstream(dir_ / "fail-b") << "";
  auto [failing, printers] = List(*spooler);
  EXPECT_EQ(failing, Probed{"b"});
  // b's entry was stored for the old driver and no longer matches, and the failed probe leaves b
  // without capabilities.
  EXPECT_NE(printers.find("b absent\n"), std::string::npos) << printers;
  EXPECT_EQ(List(*spooler).first, Probed{"b"});
  unlink((dir_ / "fail-b").c_str());
  auto [answered, after] = List(*spooler);
  EXPECT_EQ(answered, Probed{"b"});
  EXPECT_NE(after.find(std::string("b ") + kCaps + "\n"), std::string::npos) << after;
  EXPECT_EQ(List(*spooler).first, Probed{});

  // A queue that goes and comes back with another driver is probed again.
  Queues({"a", "c"});
  // Removing b causes no probes for a and c.
  EXPECT_EQ(List(*spooler).first, Probed{});
  std::ofstream(Driver("b")) << "*PPD-Adobe: \"4.3\"\n*% back\n";
  Queues({"a", "b", "c"});
  // b returns with a driver whose contents differ from both earlier versions, so it is probed.
  EXPECT_EQ(List(*spooler).first, Probed{"b"});
}

TEST_F(ProbeCache, AFailedPrinterTypeRunKeepsNothing) {
  Queues({"a"});
  // lpoptions -p a (without -l) fails; the option listing answers.
  Script("lpoptions", "echo \"$*\" >> '" + (dir_ / "calls") +
                          "'\ncase \"$*\" in *-l) echo 'Duplex/2-Sided: *None' ;; *) exit 1 ;; esac\n");
  auto spooler = Spooler();
  auto [probed, printers] = List(*spooler);
  EXPECT_EQ(probed, Probed{"a"});
  // With the printer-type call failing, color and duplex both come out false, even though the
  // option listing offers Duplex.
  EXPECT_EQ(printers, std::string("a ") +
                          R"({"collate":true,"color":false,"copies_max":999,"custom_paper_size":false,"duplex":false})"
                          "\n");
  // Nothing was kept for a, so it is probed again.
  EXPECT_EQ(List(*spooler).first, Probed{"a"});
}

TEST_F(ProbeCache, LpoptionsFilesAndTheSchedulerDecideForEveryQueue) {
  Queues({"a", "b"});
  auto spooler = Spooler();
  EXPECT_EQ(List(*spooler).first, (Probed{"a", "b"}));

  mkdir((dir_ / "home/.cups").c_str(), 0700);
  // A new user lpoptions file changes an option-file stamp in the scope, so every queue is probed
  // once, not just a.
  std::ofstream(dir_ / "home/.cups/lpoptions") << "Dest a PageSize=A4\n";
  EXPECT_EQ(List(*spooler).first, (Probed{"a", "b"}));
  EXPECT_EQ(List(*spooler).first, Probed{});
  // The system lpoptions file appearing has the same effect.
  std::ofstream(dir_ / "root/lpoptions") << "Default b\n";
  EXPECT_EQ(List(*spooler).first, (Probed{"a", "b"}));

  // Another computer's scheduler: its driver files are not these.
  setenv("CUPS_SERVER", "printhost:631", 1);
  EXPECT_EQ(List(*spooler).first, (Probed{"a", "b"}));
  EXPECT_EQ(List(*spooler).first, (Probed{"a", "b"}));
  setenv("CUPS_SERVER", "localhost:631", 1);
  // localhost:631 counts as local. The first listing probes under the new scope, and the second
  // reuses it.
  EXPECT_EQ(List(*spooler).first, (Probed{"a", "b"}));
  EXPECT_EQ(List(*spooler).first, Probed{});
}

TEST_F(ProbeCache, TheCacheSurvivesARestartAndACorruptOneIsIgnored) {
  Queues({"a", "b"});
  // A new spooler for each listing, sharing only the cache file, so the warm run relies on what
  // was saved to disk.
  auto [cold_probed, cold] = List(*Spooler());
  EXPECT_EQ(cold_probed, (Probed{"a", "b"}));

  auto [warm_probed, warm] = List(*Spooler());
  EXPECT_EQ(warm_probed, Probed{});
  EXPECT_EQ(warm, cold);

  // Empty text, a cut-short object, and bytes that are not JSON at all.
  for (const std::string garbage : {"", "{\"format\":1,\"queues\":[", "\x89PNG\r\n"}) {
    SCOPED_TRACE(Quote(garbage));
    std::ofstream(cache_path_) << garbage;
    // A new log capture for each case keeps the warning count at exactly one.
    log_ = std::make_shared<test::LogCapture>();
    auto [probed, printers] = List(*Spooler());
    EXPECT_EQ(probed, (Probed{"a", "b"}));
    EXPECT_EQ(printers, cold);
    EXPECT_EQ(log_->Count({"level=WARN", "msg=\"ignoring the capability cache\""}), 1) << Join(log_->Lines(), "");
    // Rewritten whole by that listing.
    EXPECT_THAT(LoadCache(cache_path_), IsOk());
    EXPECT_EQ(List(*Spooler()).first, Probed{});
  }
}

TEST_F(ProbeCache, ACacheThatKeepsNothingIsNoFile) {
  // A stamp that fails counts as no file.
  auto exists = [&] { return StampFile(cache_path_).ok() && StampFile(cache_path_)->exists; };
  auto spooler = Spooler();
  Queues({"remote"});
  // Nothing is kept for remote, so no file is written.
  EXPECT_EQ(List(*spooler).first, Probed{"remote"});
  EXPECT_FALSE(exists());
  Queues({"a", "remote"});
  EXPECT_EQ(List(*spooler).first, (Probed{"a", "remote"}));
  EXPECT_TRUE(exists());
  Queues({"remote"});
  EXPECT_EQ(List(*spooler).first, Probed{"remote"});
  // Once a was the only kept entry, dropping it removes the file instead of saving an empty cache.
  EXPECT_FALSE(exists());
}

TEST_F(ProbeCache, AnUnwritableCacheFolderOnlyCostsProbes) {
  Queues({"a"});
  // A plain file named cache blocks the creation of the cache folder, so every save fails.
  std::ofstream(dir_ / "cache") << "a file where the folder should be";
  auto spooler = Spooler();
  EXPECT_EQ(List(*spooler).first, Probed{"a"});
  EXPECT_EQ(log_->Count({"level=WARN", "msg=\"could not save the capability cache\""}), 1) << Join(log_->Lines(), "");
  // Still kept in memory, and not written (nor warned about) again while unchanged.
  EXPECT_EQ(List(*spooler).first, Probed{});
  EXPECT_EQ(log_->Count({"msg=\"could not save the capability cache\""}), 1);
}

// Probes of one listing overlap up to the bound and no further.
TEST(ProbeParallelism, UpToTheBound) {
  constexpr int kBound = 3;
  std::mutex mu;
  std::condition_variable cv;
  int in_flight = 0, most = 0, started = 0;
  std::string listing;
  for (int i = 0; i < 10; ++i) listing += "printer q" + std::to_string(i) + " is idle.  enabled since x\n";
  CupsSpooler spooler(
      [&](const Context&, const std::string& name, const std::vector<std::string>&) {
        if (name == "lpstat") return CommandOutput{listing, Error()};
        std::unique_lock lock(mu);
        ++in_flight;
        most = std::max(most, in_flight);
        cv.notify_all();
        // The first calls wait for each other, so the bound is reached
        // whatever the machine's speed, then hold a while for any excess.
        if (++started <= kBound) {
          // The first three calls wait up to 30 s for each other, so the bound is reached on any
          // machine. They then wait up to 200 ms for a fourth call, which would push in_flight
          // past kBound.
          cv.wait_for(lock, std::chrono::seconds(30), [&] { return in_flight == kBound; });
          cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return in_flight > kBound; });
        }
        --in_flight;
        return CommandOutput{"printer-type=4\n", Error()};
      },
      SpoolerSettings{.probe_parallelism = kBound});
  auto got = spooler.ListPrinters(Context::Background());
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->size(), 10u);
  std::lock_guard lock(mu);
  // A peak equal to kBound shows that three probes overlapped and no more.
  EXPECT_EQ(most, kBound);
}

}  // namespace
}  // namespace qv::cups
