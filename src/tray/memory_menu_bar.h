// A menu bar that lives in memory: it records the menu and lets a test
// click. Run blocks the calling thread until Quit, like a system's loop.
//
// The ready step runs on a thread this object starts and joins; tests click
// from their own threads.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tray/menu_bar.h"

namespace qv::tray {

class MemoryMenuBar : public MenuBar {
 public:
  MemoryMenuBar() = default;
  ~MemoryMenuBar() override;

  Error Run(std::function<void()> ready) override LOCKS_EXCLUDED(run_mu_);
  void Quit() override LOCKS_EXCLUDED(run_mu_);

  // Whether the ready step has returned and Quit has not been called.
  bool Running() const LOCKS_EXCLUDED(run_mu_);
  bool Quitted() const LOCKS_EXCLUDED(run_mu_);

  // The first item with this title, if any.
  std::optional<MenuItem> Find(const std::string& title) const;
  // Clicks the first item with this title as a user could: false when there
  // is none or it is hidden or disabled.
  bool Click(const std::string& title);
  bool Click(MenuItemId id);

  // Every title the item has shown, in order, its first included.
  std::vector<std::string> TitleHistory(MenuItemId id) const LOCKS_EXCLUDED(run_mu_);

 protected:
  void Changed(Change change, MenuItemId id) override LOCKS_EXCLUDED(run_mu_);

 private:
  mutable Mutex run_mu_;
  CondVar quit_cv_;
  bool quit_ GUARDED_BY(run_mu_) = false;
  bool ready_done_ GUARDED_BY(run_mu_) = false;
  std::map<MenuItemId, std::vector<std::string>> titles_ GUARDED_BY(run_mu_);
};

}  // namespace qv::tray
