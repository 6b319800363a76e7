// The local enrollment page: a small HTTP server on 127.0.0.1, at a port the
// system picks and an unguessable path, where the user pastes an enrollment
// token; the page trades it for a device credential, saves the configuration
// file and hands the new configuration to the tray.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "api/config.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace qv::tray {

// Holds at most one saved configuration until the tray takes it.
//
// Offered from the page server's threads, taken by the tray's event loop.
class CompletionQueue {
 public:
  // Queues `config` unless one is waiting unread already; whether it was queued.
  bool Offer(api::Config config) LOCKS_EXCLUDED(mu_);
  // The waiting configuration, if any, without blocking.
  std::optional<api::Config> TryTake() LOCKS_EXCLUDED(mu_);
  // Waits for a configuration; nullopt when `ctx` ends first.
  std::optional<api::Config> Take(const Context& ctx) LOCKS_EXCLUDED(mu_);

 private:
  Mutex mu_;
  CondVar ready_;
  std::optional<api::Config> slot_ GUARDED_BY(mu_);
};

struct EnrollerSettings {
  std::string server_url;   // the service to enroll with; saved as given
  std::string config_path;  // where the configuration file is written
  std::string version;      // the running agent's version, sent with the enroll call
  std::string hostname;     // sent with the enroll call and shown on success
};

// Start, Done and Stop are called from the tray's event loop; the page is
// served on threads of the Enroller's own, which Stop joins.
class Enroller {
 public:
  explicit Enroller(EnrollerSettings settings);
  ~Enroller();
  Enroller(const Enroller&) = delete;
  Enroller& operator=(const Enroller&) = delete;

  // Starts the page server unless one runs, and returns the page address
  // ("http://127.0.0.1:PORT/enroll-" and 32 hex digits). Requests carry
  // `ctx`: when it ends, enroll calls in flight stop.
  Result<std::string> Start(const Context& ctx) LOCKS_EXCLUDED(mu_);
  // Receives the saved configuration once an enrollment succeeds; each
  // Start makes a new one.
  std::shared_ptr<CompletionQueue> Done() LOCKS_EXCLUDED(mu_);
  // Closes the listener and every open connection, and waits for requests
  // in flight; nothing when no server runs.
  void Stop() LOCKS_EXCLUDED(mu_);

 private:
  class Server;

  const EnrollerSettings settings_;
  Mutex mu_;
  std::unique_ptr<Server> server_ GUARDED_BY(mu_);
  std::string url_ GUARDED_BY(mu_);
  std::shared_ptr<CompletionQueue> done_ GUARDED_BY(mu_);
};

}  // namespace qv::tray
