/*
 * Keeps the menu model (items, tooltip, icon and click handler) under the one mutex mu_. Each
 * mutator changes the model under the lock, then calls Changed after releasing it. An
 * implementation reacting there can therefore read the model back through Items, Item or Icon.
 * Items are only ever appended, so an id, once returned, stays valid for the object's life.
 */
#include "tray/menu_bar.h"

namespace qv::tray {

void MenuBar::SetTooltip(std::string text) {
  {
    MutexLock lock(mu_);
    tooltip_ = std::move(text);
  }
  Changed(Change::kTooltip, 0);
}

void MenuBar::SetIcon(MenuBarImage image) {
  {
    MutexLock lock(mu_);
    icon_ = std::move(image);
  }
  Changed(Change::kIcon, 0);
}

MenuItemId MenuBar::Add(MenuItem item) {
  // The id is taken under the lock, so two threads adding at once get distinct ids.
  MenuItemId id;
  {
    MutexLock lock(mu_);
    // Ids start at 1: 0 names the menu's root where the systems need one.
    id = static_cast<MenuItemId>(items_.size()) + 1;
    item.id = id;
    items_.push_back(std::move(item));
  }
  Changed(Change::kLayout, id);
  return id;
}

MenuItemId MenuBar::AddItem(std::string title, std::string tooltip) {
  return Add({.kind = MenuItem::Kind::kItem, .title = std::move(title), .tooltip = std::move(tooltip)});
}

MenuItemId MenuBar::AddCheckItem(std::string title, std::string tooltip, bool checked) {
  return Add(
      {.kind = MenuItem::Kind::kCheck, .title = std::move(title), .tooltip = std::move(tooltip), .checked = checked});
}

void MenuBar::AddSeparator() { Add({.kind = MenuItem::Kind::kSeparator}); }

template <typename F>
void MenuBar::Update(MenuItemId id, F change) {
  {
    MutexLock lock(mu_);
    // An unknown id is ignored silently, and no Changed call is made for it.
    if (id < 1 || id > static_cast<MenuItemId>(items_.size())) return;
    change(items_[id - 1]);
  }
  Changed(Change::kItem, id);
}

void MenuBar::SetTitle(MenuItemId id, std::string title) {
  Update(id, [&](MenuItem& item) { item.title = std::move(title); });
}

void MenuBar::SetEnabled(MenuItemId id, bool enabled) {
  Update(id, [&](MenuItem& item) { item.enabled = enabled; });
}

void MenuBar::SetVisible(MenuItemId id, bool visible) {
  Update(id, [&](MenuItem& item) { item.visible = visible; });
}

void MenuBar::SetChecked(MenuItemId id, bool checked) {
  Update(id, [&](MenuItem& item) { item.checked = checked; });
}

// An unknown id reads as unchecked.
bool MenuBar::IsChecked(MenuItemId id) const {
  std::optional<MenuItem> item = Item(id);
  return item && item->checked;
}

void MenuBar::SetClickHandler(std::function<void(MenuItemId)> handler) {
  MutexLock lock(mu_);
  on_click_ = std::move(handler);
}

std::vector<MenuItem> MenuBar::Items() const {
  MutexLock lock(mu_);
  return items_;
}

std::optional<MenuItem> MenuBar::Item(MenuItemId id) const {
  MutexLock lock(mu_);
  if (id < 1 || id > static_cast<MenuItemId>(items_.size())) return std::nullopt;
  return items_[id - 1];
}

std::string MenuBar::Tooltip() const {
  MutexLock lock(mu_);
  return tooltip_;
}

std::optional<MenuBarImage> MenuBar::Icon() const {
  MutexLock lock(mu_);
  return icon_;
}

void MenuBar::Clicked(MenuItemId id) {
  std::function<void(MenuItemId)> handler;
  {
    MutexLock lock(mu_);
    if (id < 1 || id > static_cast<MenuItemId>(items_.size())) return;
    const MenuItem& item = items_[id - 1];
    if (item.kind == MenuItem::Kind::kSeparator || !item.visible || !item.enabled) return;
    // The handler is copied out, so it runs with the lock released and may call members that take
    // it.
    handler = on_click_;
  }
  if (handler) handler(id);
}

}  // namespace qv::tray
