// The menu-bar status item: an icon with a tooltip and a fixed menu of plain
// items, check-box items and separators. The platform's implementation maps
// it to the system (a StatusNotifierItem on Linux, NSStatusItem on macOS);
// the in-memory one serves tests.
//
// Every member but Run may be called from any thread, before or during Run:
// the menu's model is kept here under a lock and the implementation is told
// of each change. Clicks come from the implementation's own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"

namespace qv::tray {

using MenuItemId = int;

// One picture in the two forms the systems take.
struct MenuBarImage {
  std::string png;
  int width = 0;
  int height = 0;
  std::vector<uint8_t> argb32;  // A, R, G, B bytes per pixel, rows top to bottom
  // Only the alpha channel counts; the system tints the shape to its theme.
  bool template_image = false;
};

struct MenuItem {
  enum class Kind { kItem, kCheck, kSeparator };
  MenuItemId id = 0;
  Kind kind = Kind::kItem;
  std::string title;
  std::string tooltip;
  bool enabled = true;
  bool visible = true;
  bool checked = false;
};

class MenuBar {
 public:
  virtual ~MenuBar() = default;

  // Takes over the calling thread until Quit. Once the status item exists,
  // `ready` runs once on a thread of its own; Run returns after it has ended.
  // A failure to set up the status item comes back before `ready` runs.
  virtual Error Run(std::function<void()> ready) = 0;
  // Ends Run; idempotent, also before Run has started.
  virtual void Quit() = 0;

  void SetTooltip(std::string text) LOCKS_EXCLUDED(mu_);
  void SetIcon(MenuBarImage image) LOCKS_EXCLUDED(mu_);
  MenuItemId AddItem(std::string title, std::string tooltip) LOCKS_EXCLUDED(mu_);
  MenuItemId AddCheckItem(std::string title, std::string tooltip, bool checked) LOCKS_EXCLUDED(mu_);
  void AddSeparator() LOCKS_EXCLUDED(mu_);
  void SetTitle(MenuItemId id, std::string title) LOCKS_EXCLUDED(mu_);
  void SetEnabled(MenuItemId id, bool enabled) LOCKS_EXCLUDED(mu_);
  void SetVisible(MenuItemId id, bool visible) LOCKS_EXCLUDED(mu_);
  void SetChecked(MenuItemId id, bool checked) LOCKS_EXCLUDED(mu_);
  bool IsChecked(MenuItemId id) const LOCKS_EXCLUDED(mu_);

  // Receives each click; it runs on the implementation's thread and must not
  // block. Set before Run.
  void SetClickHandler(std::function<void(MenuItemId)> handler) LOCKS_EXCLUDED(mu_);

  // Copies of the model, for the implementations and for tests.
  std::vector<MenuItem> Items() const LOCKS_EXCLUDED(mu_);
  std::optional<MenuItem> Item(MenuItemId id) const LOCKS_EXCLUDED(mu_);
  std::string Tooltip() const LOCKS_EXCLUDED(mu_);
  std::optional<MenuBarImage> Icon() const LOCKS_EXCLUDED(mu_);

 protected:
  enum class Change { kTooltip, kIcon, kLayout, kItem };

  // Called after each change, with the lock released, on the changing thread.
  virtual void Changed(Change change, MenuItemId id) {}
  // For implementations: hands a click on `id` to the handler, unless the
  // item is unknown, a separator, hidden or disabled.
  void Clicked(MenuItemId id) LOCKS_EXCLUDED(mu_);

 private:
  template <typename F>
  void Update(MenuItemId id, F change) LOCKS_EXCLUDED(mu_);
  MenuItemId Add(MenuItem item) LOCKS_EXCLUDED(mu_);

  mutable Mutex mu_;
  std::vector<MenuItem> items_ GUARDED_BY(mu_);
  std::string tooltip_ GUARDED_BY(mu_);
  std::optional<MenuBarImage> icon_ GUARDED_BY(mu_);
  std::function<void(MenuItemId)> on_click_ GUARDED_BY(mu_);
};

// The running system's status item. Fails when the desktop offers none to
// talk to (on Linux: no session bus). Warnings go to `logger`.
Result<std::unique_ptr<MenuBar>> NewSystemMenuBar(const Logger& logger);

}  // namespace qv::tray
