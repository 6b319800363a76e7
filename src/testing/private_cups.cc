/*
 * Supplies one cupsd per process. When both environment variables name an existing server, that
 * server is used. Otherwise one is started in a new temporary folder through start.sh, and its
 * address is read from the script's output. CUPS_SERVER is set only on success; any failure is
 * kept as a problem text instead. The destructor stops only a server this process started.
 */
#include "testing/private_cups.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "base/strings.h"
#include "testing/subprocess.h"

namespace qv::test {

PrivateCups& PrivateCups::Get() {
  // The instance is built on the first Get and destroyed at process exit, which runs the stop
  // script.
  static PrivateCups instance;
  return instance;
}

PrivateCups::PrivateCups() {
  const char* server = getenv("QV_TEST_CUPS_SERVER");
  const char* dir = getenv("QV_TEST_CUPS_DIR");
  if (server != nullptr && *server != '\0' && dir != nullptr && *dir != '\0') {
    server_ = server;
    dir_ = dir;
  } else {
    char tmpl[] = "/tmp/qv-cups-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      problem_ = "mkdtemp failed";
      return;
    }
    auto r =
        RunProgram({"bash", std::string(QV_CUPS_SCRIPTS) + "/start.sh", tmpl}, {{"QV_TEST_CUPS_SLOW_SECONDS", "3"}});
    dir_ = tmpl;
    // This is set before success is checked, so the destructor also stops and purges a server that
    // started only in part.
    started_ = true;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      const std::string prefix = "export QV_TEST_CUPS_SERVER=";
      // When several lines carry the prefix, the last one wins.
      if (line.starts_with(prefix)) server_ = line.substr(prefix.size());
    }
    if (r.exit_status != 0 || server_.empty()) {
      problem_ =
          "QV_TEST_CUPS_SERVER is not set and scripts/cups/start.sh failed: " + std::string(TrimWhitespace(r.err));
      return;
    }
  }
  setenv("CUPS_SERVER", server_.c_str(), 1);
}

PrivateCups::~PrivateCups() {
  if (started_) RunProgram({"bash", std::string(QV_CUPS_SCRIPTS) + "/stop.sh", "--purge", dir_});
}

bool PrivateCups::UnderCI() {
  const char* ci = getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

}  // namespace qv::test
