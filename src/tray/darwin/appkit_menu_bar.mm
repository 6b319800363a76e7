// The macOS status item: NSStatusItem with an NSMenu. AppKit must be driven
// from the main thread: Run holds it in NSApp's loop, and every change of the
// shared model is carried over to it and applied there in place. Clicks go
// back to the shared code at once, which hands them on without blocking.
#import <AppKit/AppKit.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tray/menu_bar.h"

namespace qv::tray {
class AppKitMenuBar;
}  // namespace qv::tray

// The Objective-C side: target of the menu's actions and of the hops to the
// main thread.
@interface QVStatusController : NSObject
- (instancetype)initWithOwner:(qv::tray::AppKitMenuBar*)owner;
- (void)itemClicked:(NSMenuItem*)sender;
- (void)sync;
- (void)stop;
@end

namespace qv::tray {

class AppKitMenuBar : public MenuBar {
 public:
  AppKitMenuBar() = default;

  Error Run(std::function<void()> ready) override {
    @autoreleasepool {
      [NSApplication sharedApplication];
      // A menu-bar app: no Dock icon, no main menu.
      [NSApp setActivationPolicy:NSApplicationActivationPolicyAccessory];
      controller_ = [[QVStatusController alloc] initWithOwner:this];
      status_item_ = [[NSStatusBar systemStatusBar] statusItemWithLength:NSVariableStatusItemLength];
      menu_ = [[NSMenu alloc] initWithTitle:@""];
      [menu_ setAutoenablesItems:NO];
      status_item_.menu = menu_;
      Sync();

      std::thread ready_thread(std::move(ready));
      if (!quit_requested_.load()) [NSApp run];
      ready_thread.join();

      [[NSStatusBar systemStatusBar] removeStatusItem:status_item_];
      status_item_ = nil;
      menu_ = nil;
      controller_ = nil;
    }
    return {};
  }

  void Quit() override {
    quit_requested_.store(true);
    QVStatusController* controller = controller_;
    if (controller != nil) {
      [controller performSelectorOnMainThread:@selector(stop) withObject:nil waitUntilDone:NO];
    }
  }

  // On the main thread: the model applied to the status item and menu.
  void Sync() {
    if (status_item_ == nil) return;
    status_item_.button.toolTip = [NSString stringWithUTF8String:Tooltip().c_str()];
    if (std::optional<MenuBarImage> icon = Icon()) {
      NSData* png = [NSData dataWithBytes:icon->png.data() length:icon->png.size()];
      NSImage* image = [[NSImage alloc] initWithData:png];
      // Drawn at 32 pixels for a 16-point menu bar (2x on Retina).
      [image setSize:NSMakeSize(16, 16)];
      [image setTemplate:icon->template_image ? YES : NO];
      status_item_.button.image = image;
    }
    std::vector<MenuItem> items = Items();
    for (size_t i = items_.size(); i < items.size(); ++i) {
      NSMenuItem* entry = nil;
      if (items[i].kind == MenuItem::Kind::kSeparator) {
        // GNUstep declares the separator as id<NSMenuItem>; macOS as NSMenuItem.
        entry = (NSMenuItem*)[NSMenuItem separatorItem];
      } else {
        entry = [[NSMenuItem alloc] initWithTitle:@"" action:@selector(itemClicked:) keyEquivalent:@""];
        entry.target = controller_;
        entry.tag = items[i].id;
      }
      [menu_ addItem:entry];
      items_.push_back(entry);
    }
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i].kind == MenuItem::Kind::kSeparator) continue;
      NSMenuItem* entry = items_[i];
      entry.title = [NSString stringWithUTF8String:items[i].title.c_str()];
      entry.toolTip = items[i].tooltip.empty() ? nil : [NSString stringWithUTF8String:items[i].tooltip.c_str()];
      entry.enabled = items[i].enabled ? YES : NO;
      entry.hidden = items[i].visible ? NO : YES;
      if (items[i].kind == MenuItem::Kind::kCheck) {
        entry.state = items[i].checked ? NSControlStateValueOn : NSControlStateValueOff;
      }
    }
  }

  void OnClick(MenuItemId id) { Clicked(id); }

  void Stop() {
    [NSApp stop:nil];
    // stop: takes effect after the next event: post one.
    NSEvent* wake = [NSEvent otherEventWithType:NSEventTypeApplicationDefined
                                       location:NSZeroPoint
                                  modifierFlags:0
                                      timestamp:0
                                   windowNumber:0
                                        context:nil
                                        subtype:0
                                          data1:0
                                          data2:0];
    [NSApp postEvent:wake atStart:YES];
  }

 protected:
  void Changed(Change, MenuItemId) override {
    QVStatusController* controller = controller_;
    if (controller != nil) {
      [controller performSelectorOnMainThread:@selector(sync) withObject:nil waitUntilDone:NO];
    }
  }

 private:
  std::atomic<bool> quit_requested_{false};
  // Written on the main thread before the ready step starts, then read by
  // any thread; AppKit objects are touched on the main thread only.
  QVStatusController* __strong controller_ = nil;
  NSStatusItem* __strong status_item_ = nil;
  NSMenu* __strong menu_ = nil;
  std::vector<NSMenuItem*> items_;
};

Result<std::unique_ptr<MenuBar>> NewSystemMenuBar(const Logger&) {
  return std::unique_ptr<MenuBar>(std::make_unique<AppKitMenuBar>());
}

}  // namespace qv::tray

@implementation QVStatusController {
  qv::tray::AppKitMenuBar* owner_;
}

- (instancetype)initWithOwner:(qv::tray::AppKitMenuBar*)owner {
  self = [super init];
  if (self != nil) owner_ = owner;
  return self;
}

- (void)itemClicked:(NSMenuItem*)sender {
  owner_->OnClick(static_cast<qv::tray::MenuItemId>(sender.tag));
}

- (void)sync {
  owner_->Sync();
}

- (void)stop {
  owner_->Stop();
}

@end
