/*
 * Test double for the menu bar that keeps everything in memory. Run starts the ready step on its
 * own thread and blocks until Quit. It joins that thread before returning, so Run never returns
 * while ready is still running. Clicks by title go through Find and then Click by id, which
 * applies the same hidden, disabled and separator filter as MenuBar::Clicked. Changed records, for
 * each item, the sequence of distinct titles it showed, which TitleHistory returns.
 */
#include "tray/memory_menu_bar.h"

namespace qv::tray {

MemoryMenuBar::~MemoryMenuBar() = default;

Error MemoryMenuBar::Run(std::function<void()> ready) {
  std::thread ready_thread([this, ready = std::move(ready)] {
    ready();
    MutexLock lock(run_mu_);
    // Set only after ready returns, so Running stays false for the whole ready step.
    ready_done_ = true;
  });
  {
    MutexLock lock(run_mu_);
    while (!quit_) quit_cv_.Wait(run_mu_);
  }
  ready_thread.join();
  return {};
}

void MemoryMenuBar::Quit() {
  MutexLock lock(run_mu_);
  quit_ = true;
  quit_cv_.NotifyAll();
}

bool MemoryMenuBar::Running() const {
  MutexLock lock(run_mu_);
  return ready_done_ && !quit_;
}

bool MemoryMenuBar::Quitted() const {
  MutexLock lock(run_mu_);
  return quit_;
}

std::optional<MenuItem> MemoryMenuBar::Find(const std::string& title) const {
  for (const MenuItem& item : Items()) {
    if (item.kind != MenuItem::Kind::kSeparator && item.title == title) return item;
  }
  return std::nullopt;
}

bool MemoryMenuBar::Click(const std::string& title) {
  std::optional<MenuItem> item = Find(title);
  return item && Click(item->id);
}

bool MemoryMenuBar::Click(MenuItemId id) {
  std::optional<MenuItem> item = Item(id);
  if (!item || item->kind == MenuItem::Kind::kSeparator || !item->visible || !item->enabled) return false;
  Clicked(id);
  return true;
}

std::vector<std::string> MemoryMenuBar::TitleHistory(MenuItemId id) const {
  MutexLock lock(run_mu_);
  auto it = titles_.find(id);
  return it == titles_.end() ? std::vector<std::string>{} : it->second;
}

void MemoryMenuBar::Changed(Change change, MenuItemId id) {
  // Tooltip and icon changes carry no item and are not recorded.
  if (change != Change::kLayout && change != Change::kItem) return;
  std::optional<MenuItem> item = Item(id);
  if (!item) return;
  MutexLock lock(run_mu_);
  std::vector<std::string>& titles = titles_[id];
  // A title is recorded only when it differs from the last one, so titles "a", "a", "b" give the
  // history ["a", "b"].
  if (titles.empty() || titles.back() != item->title) titles.push_back(item->title);
}

}  // namespace qv::tray
