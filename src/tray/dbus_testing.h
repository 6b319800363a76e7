// Test support for the Linux tray: a private session bus, and the desktop's
// side of a StatusNotifierItem (the watcher the item registers with, and the
// calls a panel makes to read the icon and drive the menu).
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "testing/subprocess.h"

namespace qv::tray::test {

// A dbus-daemon of its own, with the session bus's rules, ended with the object.
class PrivateSessionBus {
 public:
  PrivateSessionBus();
  ~PrivateSessionBus();
  // "unix:path=...", or empty when the daemon did not start.
  const std::string& Address() const { return address_; }

 private:
  std::unique_ptr<qv::test::Subprocess> daemon_;
  std::string address_;
};

// One menu entry as a panel reads it.
struct PanelEntry {
  int id = 0;
  std::string type;  // "separator" or empty
  std::string label;
  bool enabled = true;
  bool visible = true;
  std::optional<int> toggle_state;  // check boxes only
};

// A StatusNotifierWatcher and a panel's calls. Method calls to the watcher
// are answered on a thread of its own; the panel's calls come from the
// test's thread.
class FakePanel {
 public:
  explicit FakePanel(const std::string& bus_address);
  ~FakePanel();
  FakePanel(const FakePanel&) = delete;
  FakePanel& operator=(const FakePanel&) = delete;

  // Whether the watcher's name is owned.
  bool Ok() const { return owned_; }
  // The bus name of the first item that registered, once one has.
  std::optional<std::string> WaitForItem(std::chrono::milliseconds limit) const LOCKS_EXCLUDED(mu_);

  Result<std::string> Tooltip(const std::string& item) const;
  struct Pixmap {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> argb32;
  };
  Result<std::vector<Pixmap>> IconPixmaps(const std::string& item) const;
  // The menu as GetLayout gives it, each entry's properties read again with
  // GetGroupProperties.
  Result<std::vector<PanelEntry>> Menu(const std::string& item) const;
  // Clicks an entry with EventGroup; fails when the item reports the id unknown.
  Error Click(const std::string& item, int id) const;

 private:
  static void OnMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                       GVariant* params, GDBusMethodInvocation* invocation, gpointer data);
  Result<GVariant*> Call(const std::string& dest, const char* path, const char* interface, const char* method,
                         GVariant* args, const char* reply_type) const;

  GDBusConnection* connection_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread loop_thread_;
  bool owned_ = false;
  mutable Mutex mu_;
  mutable CondVar registered_cv_;
  std::vector<std::string> items_ GUARDED_BY(mu_);
};

}  // namespace qv::tray::test
