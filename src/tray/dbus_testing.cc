/*
 * Runs a private dbus-daemon and plays the desktop's side of a StatusNotifierItem on it for tests.
 * PrivateSessionBus starts the daemon and takes its address from the first line it prints;
 * FakePanel connects to that address, serves the watcher object on a GLib main loop running on its
 * own thread, and then claims the watcher's bus name. Items that register are recorded under mu_
 * and announced through registered_cv_, which WaitForItem waits on. The panel's reads and clicks
 * are blocking calls from the test's thread through Call, and each one unrefs every variant it
 * unpacks.
 */
#include "tray/dbus_testing.h"

#include <csignal>

#include "testing/log_capture.h"

namespace qv::tray::test {

namespace {

// Only the first interface is registered, and OnMethod handles only RegisterStatusNotifierItem;
// the properties have no getter in the vtable.
constexpr char kWatcherXml[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)xml";

// Takes ownership of gerr and frees it; a null error gives a generic text.
Error FromGError(GError* gerr) {
  Error err = Error::New(gerr != nullptr ? gerr->message : "unknown D-Bus error");
  if (gerr != nullptr) g_error_free(gerr);
  return err;
}

// "&s" borrows the string inside props, so it is copied here before the caller unrefs props. A
// missing key or one of another type gives nullopt.
std::optional<std::string> StringProp(GVariant* props, const char* key) {
  const gchar* s = nullptr;
  if (!g_variant_lookup(props, key, "&s", &s)) return std::nullopt;
  return std::string(s);
}

// An entry without "enabled" or "visible" counts as true for them, and toggle_state stays empty
// unless the item sends "toggle-state".
void ReadEntry(GVariant* props, PanelEntry& entry) {
  entry.type = StringProp(props, "type").value_or("");
  entry.label = StringProp(props, "label").value_or("");
  gboolean b = TRUE;
  entry.enabled = !g_variant_lookup(props, "enabled", "b", &b) || b;
  b = TRUE;
  entry.visible = !g_variant_lookup(props, "visible", "b", &b) || b;
  gint32 state = 0;
  if (g_variant_lookup(props, "toggle-state", "i", &state)) entry.toggle_state = state;
}

}  // namespace

PrivateSessionBus::PrivateSessionBus() {
  daemon_ = std::make_unique<qv::test::Subprocess>(
      std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"});
  // Waits up to 20 seconds for the first full line; --print-address=1 makes the daemon print its
  // address on stdout.
  qv::test::Eventually([&] { return daemon_->Out().find('\n') != std::string::npos; }, std::chrono::seconds(20));
  std::string out = daemon_->Out();
  address_ = out.substr(0, out.find('\n'));
}

// SIGTERM ends the daemon, and Wait reaps it so no process outlives the test.
PrivateSessionBus::~PrivateSessionBus() {
  daemon_->Signal(SIGTERM);
  daemon_->Wait();
}

FakePanel::FakePanel(const std::string& bus_address) {
  GError* gerr = nullptr;
  connection_ = g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &gerr);
  // A failed connection leaves loop_ and connection_ null: no thread is started, Ok() stays false,
  // and the destructor skips both.
  if (connection_ == nullptr) {
    g_error_free(gerr);
    return;
  }
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  // Objects are served on the context that is the thread's default when
  // they are registered: register on the loop's thread.
  Mutex setup_mu;
  CondVar setup_cv;
  bool set_up = false;
  loop_thread_ = std::thread([&] {
    g_main_context_push_thread_default(context_);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    // Static because GDBus keeps the vtable's address for as long as the object is registered;
    // this is passed as the user data OnMethod receives.
    static const GDBusInterfaceVTable kVTable = {&FakePanel::OnMethod, nullptr, nullptr, {}};
    g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node->interfaces[0], &kVTable, this,
                                      nullptr, nullptr);
    g_dbus_node_info_unref(node);
    {
      MutexLock lock(setup_mu);
      set_up = true;
      setup_cv.NotifyAll();
    }
    // Runs until the destructor quits the loop.
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
  {
    MutexLock lock(setup_mu);
    while (!set_up) setup_cv.Wait(setup_mu);
  }
  // Flag 4 is DO_NOT_QUEUE, so the request fails at once if the name is taken rather than waiting;
  // a reply of 1 means primary owner, and only then is owned_ set.
  Result<GVariant*> reply = Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                                 g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), "(u)");
  if (reply.ok()) {
    guint32 result = 0;
    g_variant_get(*reply, "(u)", &result);
    g_variant_unref(*reply);
    owned_ = result == 1;
  }
}

FakePanel::~FakePanel() {
  // The loop is quit and its thread joined before the loop and context are unreffed and the
  // connection closed, so no handler is still running on them.
  if (loop_ != nullptr) {
    g_main_loop_quit(loop_);
    loop_thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  if (connection_ != nullptr) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
}

// Runs on the loop thread. Every method, RegisterStatusNotifierHost included, gets an empty reply;
// only an item registration is recorded.
void FakePanel::OnMethod(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                         GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<FakePanel*>(data);
  if (std::string_view(method) == "RegisterStatusNotifierItem") {
    const gchar* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    // An item may name itself by its path; the sender is its bus name then.
    std::string name = service[0] == '/' ? sender : service;
    MutexLock lock(self->mu_);
    self->items_.push_back(name);
    self->registered_cv_.NotifyAll();
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Returns the first registered item. The loop also survives spurious wakeups, and items_ is
// checked once more after a timeout, so a registration that races the deadline is still returned.
std::optional<std::string> FakePanel::WaitForItem(std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  MutexLock lock(mu_);
  while (items_.empty()) {
    if (!registered_cv_.WaitUntil(mu_, deadline) && items_.empty()) return std::nullopt;
  }
  return items_.front();
}

Result<GVariant*> FakePanel::Call(const std::string& dest, const char* path, const char* interface, const char* method,
                                  GVariant* args, const char* reply_type) const {
  GError* gerr = nullptr;
  // 20000 is the timeout in milliseconds; a null reply_type accepts any reply, and the floating
  // args are consumed by the call.
  GVariant* reply = g_dbus_connection_call_sync(connection_, dest.c_str(), path, interface, method, args,
                                                reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &gerr);
  if (reply == nullptr) return FromGError(gerr);
  return reply;
}

// ToolTip is (icon name, pixmaps, title, description); only the title is kept, copied before the
// reply that holds it is unreffed.
Result<std::string> FakePanel::Tooltip(const std::string& item) const {
  ASSIGN_OR_RETURN(GVariant * reply, Call(item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                                          g_variant_new("(ss)", "org.kde.StatusNotifierItem", "ToolTip"), "(v)"));
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const gchar* title = nullptr;
  g_variant_get(value, "(&sa(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
  std::string text = title;
  g_variant_unref(value);
  g_variant_unref(reply);
  return text;
}

// Each pixmap is (width, height, bytes); the bytes are copied because the fixed array points into
// the variant that is unreffed next.
Result<std::vector<FakePanel::Pixmap>> FakePanel::IconPixmaps(const std::string& item) const {
  ASSIGN_OR_RETURN(GVariant * reply, Call(item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                                          g_variant_new("(ss)", "org.kde.StatusNotifierItem", "IconPixmap"), "(v)"));
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::vector<Pixmap> pixmaps;
  GVariantIter iter;
  g_variant_iter_init(&iter, value);
  gint32 w = 0;
  gint32 h = 0;
  GVariant* bytes = nullptr;
  while (g_variant_iter_next(&iter, "(ii@ay)", &w, &h, &bytes)) {
    gsize n = 0;
    const auto* data = static_cast<const uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
    pixmaps.push_back({w, h, std::vector<uint8_t>(data, data + n)});
    g_variant_unref(bytes);
  }
  g_variant_unref(value);
  g_variant_unref(reply);
  return pixmaps;
}

// Parent 0, depth -1 and an empty property list ask for the whole tree with all properties, but
// only the top level's children are read; their own children are dropped. Each id is collected for
// the group read that follows.
Result<std::vector<PanelEntry>> FakePanel::Menu(const std::string& item) const {
  ASSIGN_OR_RETURN(GVariant * reply,
                   Call(item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))"));
  GVariant* children = nullptr;
  g_variant_get(reply, "(u(ia{sv}@av))", nullptr, nullptr, nullptr, &children);
  std::vector<PanelEntry> entries;
  GVariantBuilder ids;
  g_variant_builder_init(&ids, G_VARIANT_TYPE("ai"));
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  GVariant* child = nullptr;
  while (g_variant_iter_next(&iter, "v", &child)) {
    PanelEntry entry;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}av)", &entry.id, &props, nullptr);
    ReadEntry(props, entry);
    g_variant_builder_add(&ids, "i", entry.id);
    entries.push_back(entry);
    g_variant_unref(props);
    g_variant_unref(child);
  }
  g_variant_unref(children);
  g_variant_unref(reply);

  // A panel reads the entries' properties again as a group: both must agree.
  ASSIGN_OR_RETURN(
      GVariant * group,
      Call(item, "/MenuBar", "com.canonical.dbusmenu", "GetGroupProperties",
           g_variant_new("(@ai@as)", g_variant_builder_end(&ids), g_variant_new_strv(nullptr, 0)), "(a(ia{sv}))"));
  GVariantIter* group_iter = nullptr;
  g_variant_get(group, "(a(ia{sv}))", &group_iter);
  gint32 id = 0;
  GVariant* props = nullptr;
  while (g_variant_iter_next(group_iter, "(i@a{sv})", &id, &props)) {
    // Ids that GetLayout did not return are ignored; the first entry that differs in any field
    // ends the check with an error, after the reply is freed.
    PanelEntry again{.id = id};
    ReadEntry(props, again);
    g_variant_unref(props);
    for (const PanelEntry& e : entries) {
      if (e.id == id && (e.label != again.label || e.enabled != again.enabled || e.visible != again.visible ||
                         e.toggle_state != again.toggle_state || e.type != again.type)) {
        g_variant_iter_free(group_iter);
        g_variant_unref(group);
        return Error::New("GetLayout and GetGroupProperties disagree on entry " + std::to_string(id));
      }
    }
  }
  g_variant_iter_free(group_iter);
  g_variant_unref(group);
  return entries;
}

// Sends a single "clicked" event with int32 0 as its data and timestamp 0. The reply lists the ids
// the item did not know, so any element at all counts as failure.
Error FakePanel::Click(const std::string& item, int id) const {
  GVariantBuilder events;
  g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
  g_variant_builder_add(&events, "(isvu)", id, "clicked", g_variant_new_int32(0), 0u);
  ASSIGN_OR_RETURN(GVariant * reply, Call(item, "/MenuBar", "com.canonical.dbusmenu", "EventGroup",
                                          g_variant_new("(a(isvu))", &events), "(ai)"));
  GVariantIter* errors = nullptr;
  g_variant_get(reply, "(ai)", &errors);
  bool unknown = g_variant_iter_n_children(errors) > 0;
  g_variant_iter_free(errors);
  g_variant_unref(reply);
  if (unknown) return Error::New("entry " + std::to_string(id) + " is unknown to the item");
  return {};
}

}  // namespace qv::tray::test
