// The Linux status item: a StatusNotifierItem with a com.canonical.dbusmenu
// menu on the session bus, through GDBus (no toolkit, no display). A tray
// host (the desktop's panel) finds the item through the
// StatusNotifierWatcher, with which it registers, again whenever the watcher
// comes back.
//
// Run owns a main context of its own on the calling thread; D-Bus calls are
// answered there. Changes made from other threads are announced with
// signals, which GDBus sends from any thread.
#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tray/menu_bar.h"

namespace qv::tray {

namespace {

// These are the object paths where the item and its menu are exported; the item's Menu property
// points hosts at kMenuPath.
constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kMenuPath[] = "/MenuBar";
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kMenuInterface[] = "com.canonical.dbusmenu";
// The watch follows this name, and the register call uses it as the watcher's interface name as
// well.
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";

// Serve exports the first interface at kItemPath and the second at kMenuPath, so the order of the
// two interfaces matters.
constexpr char kIntrospection[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)xml";

// A menu label: dbusmenu reads "_" as the mnemonic marker.
std::string Label(const std::string& title) {
  std::string out;
  for (char c : title) {
    // Doubling each underscore makes it show literally: "a_b" becomes "a__b".
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

// An a(iiay) with the image, or an empty array.
GVariant* Pixmaps(const std::optional<MenuBarImage>& image) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  // Without image data the array stays empty, so the host is sent no pixmap at all rather than a
  // zero-sized one.
  if (image && !image->argb32.empty()) {
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, image->argb32.data(), image->argb32.size(), 1);
    g_variant_builder_add(&b, "(ii@ay)", image->width, image->height, bytes);
  }
  return g_variant_builder_end(&b);
}

// The properties of one menu entry that differ from dbusmenu's defaults;
// id 0 is the root that holds the others.
GVariant* ItemProperties(const std::optional<MenuItem>& item) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  if (!item) {
    // The root only says that its children form a submenu; it has no label.
    g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
    return g_variant_builder_end(&b);
  }
  if (item->kind == MenuItem::Kind::kSeparator) {
    g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator"));
  } else {
    g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(Label(item->title).c_str()));
  }
  // enabled and visible default to true in dbusmenu, so only a false value is sent.
  if (!item->enabled) g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(FALSE));
  if (!item->visible) g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(FALSE));
  if (item->kind == MenuItem::Kind::kCheck) {
    g_variant_builder_add(&b, "{sv}", "toggle-type", g_variant_new_string("checkmark"));
    // A check item always sends its state: 1 when checked, 0 otherwise.
    g_variant_builder_add(&b, "{sv}", "toggle-state", g_variant_new_int32(item->checked ? 1 : 0));
  }
  return g_variant_builder_end(&b);
}

class SniMenuBar : public MenuBar {
 public:
  // The object takes over the reference to `connection`, which the destructor drops; the main
  // context belongs to this object alone.
  SniMenuBar(GDBusConnection* connection, Logger logger)
      : connection_(connection), logger_(std::move(logger)), context_(g_main_context_new()) {}

  ~SniMenuBar() override {
    g_main_context_unref(context_);
    g_object_unref(connection_);
  }

  // While context_ is the thread's default, GDBus ties to it the object registrations, the name
  // watch and the async calls made in Serve. Their callbacks and incoming method calls therefore
  // run on this thread inside the loop. Popping the context afterwards restores the caller's
  // default.
  Error Run(std::function<void()> ready) override {
    g_main_context_push_thread_default(context_);
    Error err = Serve(std::move(ready));
    g_main_context_pop_thread_default(context_);
    return err;
  }

  void Quit() override {
    // Queued on the loop's context: a Quit before the loop runs is kept.
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer self) -> gboolean {
          // With no loop yet, or after it has ended, Stop does nothing. Before the loop starts,
          // the idle source waits on context_ until the loop dispatches it.
          static_cast<SniMenuBar*>(self)->Stop();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(source, context_);
    g_source_unref(source);
  }

 protected:
  void Changed(Change change, MenuItemId id) override {
    switch (change) {
      case Change::kTooltip:
        Emit(kItemPath, kItemInterface, "NewToolTip", nullptr);
        break;
      case Change::kIcon:
        Emit(kItemPath, kItemInterface, "NewIcon", nullptr);
        break;
      case Change::kLayout:
      case Change::kItem:
        // Layout and item changes both bump the revision and announce the whole tree from the
        // root, id 0. The atomic increment keeps revisions distinct when changes come from several
        // threads. The first change sends revision 2.
        Emit(kMenuPath, kMenuInterface, "LayoutUpdated", g_variant_new("(ui)", ++revision_, 0));
        break;
    }
  }

 private:
  Error Serve(std::function<void()> ready) {
    GError* gerr = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &gerr);
    if (node == nullptr) return TakeError("parse the status item's interface", gerr);
    static const GDBusInterfaceVTable kVTable = {&SniMenuBar::OnMethod, &SniMenuBar::OnGetProperty, nullptr, {}};
    guint item_reg =
        g_dbus_connection_register_object(connection_, kItemPath, node->interfaces[0], &kVTable, this, nullptr, &gerr);
    // The menu is registered only after the item succeeded, so gerr is still unset at that point.
    // A failure of either registration leaves menu_reg at 0.
    guint menu_reg = item_reg == 0 ? 0
                                   : g_dbus_connection_register_object(connection_, kMenuPath, node->interfaces[1],
                                                                       &kVTable, this, nullptr, &gerr);
    g_dbus_node_info_unref(node);
    Error err;
    if (menu_reg == 0) err = TakeError("export the status item", gerr);

    static std::atomic<int> serial{0};
    // The process id plus a counter gives each Serve in the process a name of its own, for example
    // org.kde.StatusNotifierItem-1234-1 for the first one.
    bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    // After any setup failure the loop never runs and `ready` is never called.
    if (err.ok()) err = RequestName();

    std::thread ready_thread;
    if (err.ok()) {
      // The item is offered to the panel only once its menu, tooltip and icon
      // are in place, so that a panel never reads an empty item.
      ready_thread = std::thread([this, ready = std::move(ready)] {
        // `ready` runs on a thread of its own while the loop already answers calls. Only after it
        // returns is the watch started on the loop's thread.
        ready();
        g_main_context_invoke(context_, &SniMenuBar::WatchForPanel, this);
      });
      loop_ = g_main_loop_new(context_, FALSE);
      g_main_loop_run(loop_);
      g_main_loop_unref(loop_);
      loop_ = nullptr;
      // Joining before the drain means the WatchForPanel source is already queued, so it runs
      // below and sets watch_ before watch_ is tested. Otherwise a late watch could start after
      // Serve has returned.
      ready_thread.join();
      // A watch still queued when the loop ended starts here, and ends below.
      while (g_main_context_iteration(context_, FALSE)) {
      }
      if (watch_ != 0) g_bus_unwatch_name(watch_);
      ReleaseName();
    }
    // Unregistered in reverse order of registration, each only if it succeeded.
    if (menu_reg != 0) g_dbus_connection_unregister_object(connection_, menu_reg);
    if (item_reg != 0) g_dbus_connection_unregister_object(connection_, item_reg);
    // Let pending callbacks of the watch and the calls run their course.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    return err;
  }

  // Registers the item with the panel's watcher now and whenever one appears.
  static gboolean WatchForPanel(gpointer data) {
    auto* self = static_cast<SniMenuBar*>(data);
    self->watch_ =
        g_bus_watch_name_on_connection(self->connection_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       &SniMenuBar::OnWatcherAppeared, &SniMenuBar::OnWatcherVanished, self, nullptr);
    // WatchForPanel runs once; from then on the watch itself calls back on context_ whenever the
    // watcher appears or vanishes.
    return G_SOURCE_REMOVE;
  }

  void Stop() {
    // Stop is called only from the idle source on the loop's thread, the one thread that touches
    // loop_.
    if (loop_ != nullptr) g_main_loop_quit(loop_);
  }

  static Error TakeError(std::string_view what, GError* gerr) {
    // With no GError the text reads, for example, "export the status item: unknown error".
    Error err = Error::New(std::string(what) + ": " + (gerr != nullptr ? gerr->message : "unknown error"));
    if (gerr != nullptr) g_error_free(gerr);
    return err;
  }

  Error RequestName() {
    GError* gerr = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", bus_name_.c_str(), 4u /* do not queue */),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &gerr);
    if (reply == nullptr) return TakeError("own the bus name " + bus_name_, gerr);
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    // 1 means this connection became the primary owner; with queueing refused, any other answer is
    // reported as taken.
    if (result != 1) return Error::New("own the bus name " + bus_name_ + ": taken");
    return {};
  }

  void ReleaseName() {
    // Any error is ignored; nothing that follows depends on the release.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
  }

  void Emit(const char* path, const char* interface, const char* signal, GVariant* args) {
    // A null destination broadcasts the signal to every listener on the bus.
    g_dbus_connection_emit_signal(connection_, nullptr, path, interface, signal, args, nullptr);
  }

  static void OnWatcherAppeared(GDBusConnection* connection, const gchar* name, const gchar* owner, gpointer data) {
    auto* self = static_cast<SniMenuBar*>(data);
    // This runs on each appearance of the watcher, so a restarted panel learns about the item
    // again. The registration is asynchronous, and only a failure comes back, as a warning in the
    // log.
    g_dbus_connection_call(
        connection, kWatcherName, "/StatusNotifierWatcher", kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", self->bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          GError* gerr = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &gerr);
          if (reply != nullptr) {
            g_variant_unref(reply);
            return;
          }
          static_cast<SniMenuBar*>(data)->logger_.Warn("could not register the tray icon",
                                                       {{"error", TakeError("StatusNotifierWatcher", gerr)}});
        },
        self);
  }

  static void OnWatcherVanished(GDBusConnection*, const gchar*, gpointer data) {
    // GDBus also calls this at the start when no watcher is running, so the warning can come
    // before any appearance.
    static_cast<SniMenuBar*>(data)->logger_.Warn(
        "no tray on this desktop (no StatusNotifierWatcher on the session bus); the icon shows once one starts");
  }

  static void OnMethod(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* method,
                       GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<SniMenuBar*>(data);
    std::string_view name = method;
    // Both objects share one vtable, and the interface name tells the item's calls from the
    // menu's.
    if (std::string_view(interface) == kItemInterface) {
      // The menu opens on any click (ItemIsMenu): the activations do nothing.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "GetLayout") {
      gint32 parent = 0;
      gint32 depth = 0;
      // The requested property names are not read; each entry always sends all its non-default
      // properties.
      g_variant_get(params, "(ii^a&s)", &parent, &depth, nullptr);
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(u@(ia{sv}av))", self->revision_.load(), self->Layout(parent, depth)));
    } else if (name == "GetGroupProperties") {
      GVariantIter* ids = nullptr;
      g_variant_get(params, "(ai^a&s)", &ids, nullptr);
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
      gint32 id = 0;
      while (g_variant_iter_next(ids, "i", &id)) {
        std::optional<MenuItem> item = self->Item(id);
        // Ids that name no entry are left out of the reply, while id 0 is always included.
        if (id == 0 || item) g_variant_builder_add(&b, "(i@a{sv})", id, ItemProperties(item));
      }
      g_variant_iter_free(ids);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &b));
    } else if (name == "GetProperty") {
      gint32 id = 0;
      const gchar* prop = nullptr;
      g_variant_get(params, "(i&s)", &id, &prop);
      // The one property is looked up in the entry's full set. A property left at its default,
      // such as enabled on an enabled entry, is missing from that set and gets the InvalidArgs
      // error.
      GVariant* props = ItemProperties(id == 0 ? std::nullopt : self->Item(id));
      GVariant* value = g_variant_lookup_value(props, prop, nullptr);
      // This sinks the builder's floating result and frees it; value holds its own reference.
      g_variant_unref(g_variant_ref_sink(props));
      if (value == nullptr) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                                   "no such property");
      } else {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
        g_variant_unref(value);
      }
    } else if (name == "Event") {
      gint32 id = 0;
      const gchar* event = nullptr;
      g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
      // Only clicks act; any other event id is acknowledged and ignored.
      if (std::string_view(event) == "clicked") self->Clicked(id);
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "EventGroup") {
      GVariantIter* events = nullptr;
      g_variant_get(params, "(a(isvu))", &events);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      gint32 id = 0;
      const gchar* event = nullptr;
      GVariant* event_data = nullptr;
      guint32 timestamp = 0;
      while (g_variant_iter_next(events, "(i&svu)", &id, &event, &event_data, &timestamp)) {
        // Unknown ids are reported back in idErrors, and known ones are handled as Event handles
        // them.
        if (!self->Item(id)) {
          g_variant_builder_add(&errors, "i", id);
        } else if (std::string_view(event) == "clicked") {
          self->Clicked(id);
        }
        g_variant_unref(event_data);
      }
      g_variant_iter_free(events);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    } else if (name == "AboutToShow") {
      // False tells the host it need not fetch the layout again before showing the menu.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (name == "AboutToShowGroup") {
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                    g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else {
      // Any other method name gets UnknownMethod, carrying that name.
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
  }

  // The entry `parent` (0: the root) with its children down to `depth`
  // levels (-1: all); the menu is flat, so only the root has children.
  GVariant* Layout(gint32 parent, gint32 depth) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (parent == 0) {
      // Depth 0 asks for the root alone, so its children array stays empty; any other depth lists
      // every entry.
      if (depth != 0) {
        for (const MenuItem& item : Items()) {
          GVariantBuilder none;
          g_variant_builder_init(&none, G_VARIANT_TYPE("av"));
          // Each child carries an empty children array, because the menu is flat.
          g_variant_builder_add(&children, "v", g_variant_new("(i@a{sv}av)", item.id, ItemProperties(item), &none));
        }
      }
      return g_variant_new("(i@a{sv}av)", 0, ItemProperties(std::nullopt), &children);
    }
    // A non-root parent comes back with no children.
    return g_variant_new("(i@a{sv}av)", parent, ItemProperties(Item(parent)), &children);
  }

  static GVariant* OnGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                                 const gchar* property, GError** error, gpointer data) {
    auto* self = static_cast<SniMenuBar*>(data);
    std::string_view name = property;
    if (std::string_view(interface) == kMenuInterface) {
      // Reports dbusmenu protocol version 3. The other properties describe a plain left-to-right
      // menu with no icon theme.
      if (name == "Version") return g_variant_new_uint32(3);
      if (name == "TextDirection") return g_variant_new_string("ltr");
      if (name == "Status") return g_variant_new_string("normal");
      if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    } else {
      if (name == "Category") return g_variant_new_string("ApplicationStatus");
      if (name == "Id") return g_variant_new_string("qvagent");
      if (name == "Title") return g_variant_new_string("Quorvane Agent");
      if (name == "Status") return g_variant_new_string("Active");
      if (name == "WindowId") return g_variant_new_int32(0);
      // An empty icon name leaves the host to draw IconPixmap, which Pixmaps builds from the
      // current icon.
      if (name == "IconName") return g_variant_new_string("");
      if (name == "IconPixmap") return Pixmaps(self->Icon());
      if (name == "ToolTip") {
        // ToolTip holds an icon name, icon pixmaps, a title and a description. The tooltip text
        // goes in the title, with no icon and an empty description.
        return g_variant_new("(s@a(iiay)ss)", "", Pixmaps(std::nullopt), self->Tooltip().c_str(), "");
      }
      // Tells the host to open Menu on a click instead of calling Activate.
      if (name == "ItemIsMenu") return g_variant_new_boolean(TRUE);
      if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    }
    // Any property not listed above, in either interface, is an error.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }

  GDBusConnection* const connection_;
  const Logger logger_;
  GMainContext* const context_;
  GMainLoop* loop_ = nullptr;  // the loop's thread only
  guint watch_ = 0;            // the loop's thread only
  std::string bus_name_;       // set before the loop runs
  // Atomic because Changed may increment it on any thread while GetLayout reads it on the loop's
  // thread; it starts at 1.
  std::atomic<guint32> revision_{1};
};

}  // namespace

Result<std::unique_ptr<MenuBar>> NewSystemMenuBar(const Logger& logger) {
  GError* gerr = nullptr;
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &gerr);
  if (connection == nullptr) {
    // The GError message is copied out before the error is freed.
    std::string why = gerr != nullptr ? gerr->message : "unknown error";
    if (gerr != nullptr) g_error_free(gerr);
    return Error::New("tray: no desktop session bus (" + why + "); use 'qvagent run' to run the agent without a tray");
  }
  // A lost bus must not end the process: the tray keeps the agent running.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  // The menu bar takes over the connection's reference.
  return std::unique_ptr<MenuBar>(std::make_unique<SniMenuBar>(connection, logger));
}

}  // namespace qv::tray
