#include "shell/linux/atk_bridge.hpp"

#include <atk-bridge.h>
#include <atk/atk.h>
#include <dbus/dbus.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "diagnostics/log.hpp"
#include "shell/run.hpp"

namespace kp::shell::linux_desktop {

namespace {

constexpr std::string_view target = "kestrelpix_installer::accessibility";

// What the bridge's thread serves: the objects, the latest snapshot and the window's focus.
// Touched on the bridge's thread only.
struct Server {
  std::function<void(std::any)> act;
  AtkObject* application = nullptr;
  AtkObject* frame = nullptr;
  std::vector<AtkObject*> children;  // child i is node i + 1 of the tree
  std::shared_ptr<const AccessibilityTree> tree;
  bool shown = false;          // the window is on the screen
  bool registered = false;     // on the accessibility bus
  bool active = false;         // the window has the keyboard focus
  bool alert_pending = false;  // an alert came while the window was not active

  const AccessibleNode* node(std::size_t index) const {
    // The frame is the window from the start, before its first snapshot too.
    static const AccessibleNode window_before_any_snapshot{};
    if (!tree) return index == 0 ? &window_before_any_snapshot : nullptr;
    return index < tree->nodes.size() ? &tree->nodes[index] : nullptr;
  }
};

Server* server = nullptr;  // the bridge thread's, for ATK's process-wide root

}  // namespace

}  // namespace kp::shell::linux_desktop

// The GObject types: one node type with the component interface, and subtypes for the parts
// that have interfaces of their own (the frame's window signals, the bar's value, the button's
// action). A node knows its place in the tree by index, which follows it from snapshot to
// snapshot while it stays; a node that went with an earlier screen is defunct. The frame never is.
extern "C" {

struct KpAtkNode {
  AtkObject parent;
  gsize index;  // 0: the frame
  gboolean defunct;
};
struct KpAtkNodeClass {
  AtkObjectClass parent_class;
};
struct KpAtkApplication {
  AtkObject parent;
};
struct KpAtkApplicationClass {
  AtkObjectClass parent_class;
};
using KpAtkFrame = KpAtkNode;
using KpAtkFrameClass = KpAtkNodeClass;
using KpAtkBar = KpAtkNode;
using KpAtkBarClass = KpAtkNodeClass;
using KpAtkButton = KpAtkNode;
using KpAtkButtonClass = KpAtkNodeClass;

static void kp_atk_node_component_init(AtkComponentIface* iface);
static void kp_atk_frame_window_init(AtkWindowIface*) {}
static void kp_atk_bar_value_init(AtkValueIface* iface);
static void kp_atk_button_action_init(AtkActionIface* iface);

G_DEFINE_TYPE(KpAtkApplication, kp_atk_application, ATK_TYPE_OBJECT)
G_DEFINE_TYPE_WITH_CODE(KpAtkNode, kp_atk_node, ATK_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_COMPONENT, kp_atk_node_component_init))
G_DEFINE_TYPE_WITH_CODE(KpAtkFrame, kp_atk_frame, kp_atk_node_get_type(),
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_WINDOW, kp_atk_frame_window_init))
G_DEFINE_TYPE_WITH_CODE(KpAtkBar, kp_atk_bar, kp_atk_node_get_type(),
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_VALUE, kp_atk_bar_value_init))
G_DEFINE_TYPE_WITH_CODE(KpAtkButton, kp_atk_button, kp_atk_node_get_type(),
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_ACTION, kp_atk_button_action_init))

}  // extern "C"

namespace kp::shell::linux_desktop {
namespace {

KpAtkNode* as_node(gpointer object) { return reinterpret_cast<KpAtkNode*>(object); }

// The node a live object stands for; nothing for a defunct one.
const AccessibleNode* node_of(gpointer object) {
  const KpAtkNode* self = as_node(object);
  if (self->defunct || server == nullptr) return nullptr;
  return server->node(self->index);
}

// --- the application: the root of the process, holding the one frame ---

// The frame is the application's child from the moment the window is on the screen, as a
// toolkit's top-level window is.
gint application_n_children(AtkObject*) { return server != nullptr && server->shown ? 1 : 0; }
AtkObject* application_ref_child(AtkObject*, gint i) {
  if (i != 0 || application_n_children(nullptr) == 0) return nullptr;
  return ATK_OBJECT(g_object_ref(server->frame));
}

// --- every node ---

gint node_n_children(AtkObject* object) {
  if (as_node(object)->index != 0 || as_node(object)->defunct || server == nullptr) return 0;
  return static_cast<gint>(server->children.size());
}
AtkObject* node_ref_child(AtkObject* object, gint i) {
  if (node_n_children(object) <= i || i < 0) return nullptr;
  return ATK_OBJECT(g_object_ref(server->children[static_cast<std::size_t>(i)]));
}
gint node_index_in_parent(AtkObject* object) {
  const KpAtkNode* self = as_node(object);
  if (self->defunct) return -1;
  return self->index == 0 ? 0 : static_cast<gint>(self->index - 1);
}

AtkStateSet* node_ref_state_set(AtkObject* object) {
  AtkStateSet* states = ATK_OBJECT_CLASS(kp_atk_node_parent_class)->ref_state_set(object);
  const AccessibleNode* node = node_of(object);
  if (node == nullptr) {
    atk_state_set_add_state(states, ATK_STATE_DEFUNCT);
    return states;
  }
  atk_state_set_add_state(states, ATK_STATE_ENABLED);
  atk_state_set_add_state(states, ATK_STATE_SENSITIVE);
  if (server->shown) {
    atk_state_set_add_state(states, ATK_STATE_VISIBLE);
    atk_state_set_add_state(states, ATK_STATE_SHOWING);
  }
  if (node->role == AccessibleRole::Window) atk_state_set_add_state(states, ATK_STATE_FOCUSABLE);
  if (node->role == AccessibleRole::Window && server->active) {
    atk_state_set_add_state(states, ATK_STATE_ACTIVE);
    // Nothing inside has the keyboard: the window itself has it.
    if (!server->tree || !server->tree->focused()) atk_state_set_add_state(states, ATK_STATE_FOCUSED);
  }
  if (node->focusable) atk_state_set_add_state(states, ATK_STATE_FOCUSABLE);
  if (node->focused && server->active) atk_state_set_add_state(states, ATK_STATE_FOCUSED);
  if (node->role == AccessibleRole::Text) atk_state_set_add_state(states, ATK_STATE_READ_ONLY);
  return states;
}

void node_get_extents(AtkComponent* component, gint* x, gint* y, gint* width, gint* height, AtkCoordType coords) {
  *x = *y = *width = *height = 0;
  const AccessibleNode* node = node_of(component);
  if (node == nullptr) return;
  *x = node->bounds.x;
  *y = node->bounds.y;
  *width = node->bounds.width;
  *height = node->bounds.height;
  // The frame is the window; a child's parent is the frame, so both relative forms are the same.
  if (coords != ATK_XY_SCREEN && node->role != AccessibleRole::Window) {
    *x -= server->tree->window().bounds.x;
    *y -= server->tree->window().bounds.y;
  }
}

AtkObject* node_ref_accessible_at_point(AtkComponent* component, gint x, gint y, AtkCoordType coords) {
  const AccessibleNode* node = node_of(component);
  if (node == nullptr || node->role != AccessibleRole::Window) return nullptr;
  if (coords != ATK_XY_SCREEN) {
    x += node->bounds.x;
    y += node->bounds.y;
  }
  const std::optional<std::size_t> hit = server->tree->at(x, y);
  if (!hit || *hit == 0 || *hit > server->children.size()) return nullptr;
  return ATK_OBJECT(g_object_ref(server->children[*hit - 1]));
}

AtkLayer node_get_layer(AtkComponent* component) {
  return as_node(component)->index == 0 ? ATK_LAYER_WINDOW : ATK_LAYER_WIDGET;
}

// --- the bar's value: the whole percent, 0 to 100 ---

void bar_current_value(AtkValue* value, GValue* out) {
  const AccessibleNode* node = node_of(value);
  g_value_init(out, G_TYPE_DOUBLE);
  g_value_set_double(out, node != nullptr && node->value ? *node->value : 0.0);
}
void bar_minimum_value(AtkValue* value, GValue* out) {
  const AccessibleNode* node = node_of(value);
  g_value_init(out, G_TYPE_DOUBLE);
  g_value_set_double(out, node != nullptr ? node->minimum : 0.0);
}
void bar_maximum_value(AtkValue* value, GValue* out) {
  const AccessibleNode* node = node_of(value);
  g_value_init(out, G_TYPE_DOUBLE);
  g_value_set_double(out, node != nullptr ? node->maximum : 0.0);
}
void bar_value_and_text(AtkValue* value, gdouble* current, gchar** text) {
  const AccessibleNode* node = node_of(value);
  if (current != nullptr) *current = node != nullptr && node->value ? *node->value : 0.0;
  if (text != nullptr) *text = node != nullptr && node->value ? g_strdup(node->value_text().c_str()) : nullptr;
}
AtkRange* bar_range(AtkValue* value) {
  const AccessibleNode* node = node_of(value);
  if (node == nullptr) return nullptr;
  return atk_range_new(node->minimum, node->maximum, nullptr);
}

// --- the button's one action: what a click does ---

constexpr const char* click_action = "click";

gint button_n_actions(AtkAction* action) { return node_of(action) != nullptr ? 1 : 0; }
const gchar* button_action_name(AtkAction* action, gint i) {
  return i == 0 && node_of(action) != nullptr ? click_action : nullptr;
}
const gchar* button_action_description(AtkAction* action, gint i) {
  return i == 0 && node_of(action) != nullptr ? "Presses the button" : nullptr;
}
gboolean button_do_action(AtkAction* action, gint i) {
  const AccessibleNode* node = node_of(action);
  if (i != 0 || node == nullptr || !node->action.has_value() || !server->act) return FALSE;
  server->act(node->action);
  return TRUE;
}

// --- AtkUtil: our application as the root, and ATK's global event listeners as GLib
// emission hooks (what a toolkit provides; the bridge signs up for its events with them) ---

struct Listener {
  guint signal;
  gulong hook;
};
std::map<guint, Listener>& listeners() {
  static std::map<guint, Listener> all;
  return all;
}

guint add_global_event_listener(GSignalEmissionHook listener, const gchar* event_type) {
  // "Toolkit:AtkType:signal-name".
  gchar** parts = g_strsplit(event_type, ":", 3);
  guint id = 0;
  if (g_strv_length(parts) == 3) {
    const GType type = g_type_from_name(parts[1]);
    if (type != 0) {
      // Signals exist once their class (or interface) has been made.
      if (G_TYPE_IS_INTERFACE(type)) {
        g_type_default_interface_unref(g_type_default_interface_ref(type));
      } else {
        g_type_class_unref(g_type_class_ref(type));
      }
      const guint signal = g_signal_lookup(parts[2], type);
      if (signal != 0) {
        static guint next_id = 0;
        id = ++next_id;
        listeners()[id] = {signal, g_signal_add_emission_hook(signal, 0, listener, nullptr, nullptr)};
      }
    }
  }
  g_strfreev(parts);
  return id;
}

void remove_global_event_listener(guint id) {
  const auto found = listeners().find(id);
  if (found == listeners().end()) return;
  g_signal_remove_emission_hook(found->second.signal, found->second.hook);
  listeners().erase(found);
}

// The key snoopers: the bridge forwards every key to the screen readers through one of them, and
// a reader's word that it took the key comes back as its answer.
struct KeySnooper {
  AtkKeySnoopFunc snoop;
  gpointer data;
};
std::map<guint, KeySnooper>& key_snoopers() {
  static std::map<guint, KeySnooper> all;
  return all;
}

guint add_key_event_listener(AtkKeySnoopFunc snoop, gpointer data) {
  static guint next_id = 0;
  key_snoopers()[++next_id] = {snoop, data};
  return next_id;
}

void remove_key_event_listener(guint id) { key_snoopers().erase(id); }

// As GTK fills it: the character when it is printable (or held with Ctrl), else the keysym's name.
bool deliver_key(const KeyEvent& key) {
  std::string text = key.text;
  AtkKeyEventStruct event{};
  event.type = key.press ? ATK_KEY_EVENT_PRESS : ATK_KEY_EVENT_RELEASE;
  event.state = key.state;
  event.keyval = key.keysym;
  event.length = static_cast<gint>(text.size());
  event.string = text.data();
  event.keycode = static_cast<guint16>(key.keycode);
  event.timestamp = key.time;
  bool consumed = false;
  const std::map<guint, KeySnooper> snoopers = key_snoopers();  // one may go while it is called
  for (const auto& [id, snooper] : snoopers) {
    if (snooper.snoop(&event, snooper.data) != 0) consumed = true;
  }
  return consumed;
}

AtkObject* util_get_root() { return server != nullptr ? server->application : nullptr; }
const gchar* util_toolkit_name() { return "Kestrelpix"; }
const gchar* util_toolkit_version() { return "1"; }

void take_over_atk_util() {
  auto* util = ATK_UTIL_CLASS(g_type_class_ref(ATK_TYPE_UTIL));
  util->add_global_event_listener = add_global_event_listener;
  util->remove_global_event_listener = remove_global_event_listener;
  util->add_key_event_listener = add_key_event_listener;
  util->remove_key_event_listener = remove_key_event_listener;
  util->get_root = util_get_root;
  util->get_toolkit_name = util_toolkit_name;
  util->get_toolkit_version = util_toolkit_version;
  // Kept: the class stays made for the process's life.
}

// --- applying a snapshot ---

AtkRole atk_role(AccessibleRole role) {
  switch (role) {
    case AccessibleRole::Window: return ATK_ROLE_FRAME;
    case AccessibleRole::Text: return ATK_ROLE_LABEL;
    case AccessibleRole::ProgressBar: return ATK_ROLE_PROGRESS_BAR;
    case AccessibleRole::Button: return ATK_ROLE_PUSH_BUTTON;
    case AccessibleRole::Image: return ATK_ROLE_IMAGE;
  }
  return ATK_ROLE_UNKNOWN;
}

AtkObject* make_node(const AccessibleNode& node, std::size_t index) {
  GType type = kp_atk_node_get_type();
  if (node.role == AccessibleRole::Window) type = kp_atk_frame_get_type();
  if (node.role == AccessibleRole::ProgressBar) type = kp_atk_bar_get_type();
  if (node.role == AccessibleRole::Button) type = kp_atk_button_get_type();
  auto* object = ATK_OBJECT(g_object_new(type, nullptr));
  as_node(object)->index = index;
  atk_object_set_role(object, atk_role(node.role));
  atk_object_set_name(object, node.name.c_str());
  atk_object_set_description(object, node.description.c_str());
  return object;
}

void set_name(AtkObject* object, const std::string& name) {
  const gchar* now = atk_object_get_name(object);
  if (now == nullptr || name != now) atk_object_set_name(object, name.c_str());
}

void set_description(AtkObject* object, const std::string& description) {
  const gchar* now = atk_object_get_description(object);
  if (now == nullptr || description != now) atk_object_set_description(object, description.c_str());
}

// The new snapshot's children: a node that stands where one stood before (the same role at the
// same place) keeps its object, so what a reader holds and knows of it stays true; the others
// go (defunct, so whoever still holds one learns it) and new ones come.
void reconcile_children(Server& s, const AccessibilityTree* before) {
  const AccessibilityTree& tree = *s.tree;
  std::vector<AtkObject*> next(tree.child_count(), nullptr);
  std::vector<bool> stays(s.children.size(), false);
  for (std::size_t i = 1; before != nullptr && i < tree.nodes.size(); ++i) {
    const std::optional<std::size_t> was = before->counterpart(tree.nodes[i]);
    if (!was || *was == 0 || *was > s.children.size() || stays[*was - 1]) continue;
    next[i - 1] = s.children[*was - 1];
    stays[*was - 1] = true;
  }
  std::vector<AtkObject*> gone;
  for (std::size_t i = s.children.size(); i-- > 0;) {
    if (stays[i]) continue;
    AtkObject* old = s.children[i];
    as_node(old)->defunct = TRUE;
    g_signal_emit_by_name(s.frame, "children-changed::remove", static_cast<guint>(i), old);
    atk_object_notify_state_change(old, ATK_STATE_DEFUNCT, TRUE);
    gone.push_back(old);
  }
  std::vector<std::size_t> added;
  for (std::size_t i = 0; i < next.size(); ++i) {
    if (next[i] != nullptr) {
      as_node(next[i])->index = i + 1;
      continue;
    }
    next[i] = make_node(tree.nodes[i + 1], i + 1);
    atk_object_set_parent(next[i], s.frame);
    added.push_back(i);
  }
  s.children = std::move(next);
  for (std::size_t i : added) g_signal_emit_by_name(s.frame, "children-changed::add", static_cast<guint>(i), s.children[i]);
  for (AtkObject* object : gone) g_object_unref(object);
}

void announce(Server& s, std::size_t index) {
  // ATK's announcement where this ATK has it, for readers that handle it; Orca 43 hears the
  // sentence as the focused button's description instead.
  if (index == 0 || index > s.children.size() || g_signal_lookup("announcement", ATK_TYPE_OBJECT) == 0) return;
  g_signal_emit_by_name(s.children[index - 1], "announcement", s.tree->nodes[index].name.c_str());
}

void announce_pending(Server& s) {
  if (!s.alert_pending || !s.active || !s.shown || !s.tree) return;
  s.alert_pending = false;
  for (std::size_t i = 1; i < s.tree->nodes.size(); ++i) {
    if (s.tree->nodes[i].alert) announce(s, i);
  }
}

void apply(Server& s, const AccessibilityUpdate& update) {
  const std::shared_ptr<const AccessibilityTree> before = std::exchange(s.tree, update.tree);
  set_name(s.frame, s.tree->window().name);
  set_description(s.frame, s.tree->window().description);
  set_name(s.application, s.tree->window().name);
  const bool restructured =
      !before || s.children.size() != s.tree->child_count() ||
      std::any_of(update.events.begin(), update.events.end(),
                  [](const AccessibilityEvent& e) { return e.kind == AccessibilityEventKind::ChildrenChanged; });
  if (restructured) reconcile_children(s, before.get());
  for (const AccessibilityEvent& event : update.events) {
    if (event.node > s.children.size()) continue;
    AtkObject* object = event.node == 0 ? s.frame : s.children[event.node - 1];
    const AccessibleNode& node = s.tree->nodes[event.node];
    switch (event.kind) {
      case AccessibilityEventKind::NameChanged:
        set_name(object, node.name);
        break;
      case AccessibilityEventKind::DescriptionChanged:
        set_description(object, node.description);
        break;
      case AccessibilityEventKind::ValueChanged:
        g_object_notify(G_OBJECT(object), "accessible-value");
        g_signal_emit_by_name(object, "value-changed", static_cast<gdouble>(node.value.value_or(0)),
                              node.value_text().c_str());
        break;
      case AccessibilityEventKind::Alert:
        // Only into an active window: a reader drops what comes before it is told of the window.
        s.alert_pending = true;
        break;
      case AccessibilityEventKind::FocusChanged:
        if (s.active) atk_object_notify_state_change(object, ATK_STATE_FOCUSED, TRUE);
        break;
      case AccessibilityEventKind::ChildrenChanged:
        break;
    }
  }
  announce_pending(s);
}

void tell_active(Server& s) {
  atk_object_notify_state_change(s.frame, ATK_STATE_ACTIVE, s.active);
  g_signal_emit_by_name(s.frame, s.active ? "activate" : "deactivate");
  const std::optional<std::size_t> focused = s.tree ? s.tree->focused() : std::nullopt;
  if (focused && *focused <= s.children.size()) {
    atk_object_notify_state_change(s.children[*focused - 1], ATK_STATE_FOCUSED, s.active);
  } else {
    atk_object_notify_state_change(s.frame, ATK_STATE_FOCUSED, s.active);
  }
}

void set_active(Server& s, bool active) {
  if (s.active == active) return;
  s.active = active;
  if (!s.shown) return;  // show_frame tells it
  tell_active(s);
  announce_pending(s);
}

// The window is on the screen: the application gains its frame, showing from its first moment.
void show_frame(Server& s) {
  if (s.shown) return;
  s.shown = true;
  g_signal_emit_by_name(s.application, "children-changed::add", 0U, s.frame);
  g_signal_emit_by_name(s.frame, "create");
  // Focused before the reader heard of the window: it learns it now.
  if (s.active) tell_active(s);
  announce_pending(s);
}

// Whether the session's bus offers the accessibility bus: asked of the bus launcher, which the
// bus starts on demand. Without it the bridge would only complain in the log.
bool accessibility_bus_available() {
  if (std::getenv("AT_SPI_BUS_ADDRESS") != nullptr) return true;
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* bus = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
  bool available = false;
  if (bus != nullptr) {
    dbus_connection_set_exit_on_disconnect(bus, FALSE);  // a bus that goes away must not end us
    DBusMessage* call = dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress");
    DBusMessage* reply = call != nullptr ? dbus_connection_send_with_reply_and_block(bus, call, 5000, &error) : nullptr;
    available = reply != nullptr;
    if (reply != nullptr) dbus_message_unref(reply);
    if (call != nullptr) dbus_message_unref(call);
    dbus_connection_close(bus);
    dbus_connection_unref(bus);
  }
  if (!available) {
    log::debug(target, std::string("no accessibility bus: ") + (error.message != nullptr ? error.message : "no reply"));
  }
  dbus_error_free(&error);
  return available;
}

}  // namespace

// What the window's thread and the bridge's thread share.
struct AtkBridge::Shared {
  std::function<void(std::any)> act;
  std::atomic<bool> serving{true};  // false once the thread has ended or is ending
  GMainLoop* loop = nullptr;
  std::thread thread;

  // Runs `work` on the bridge's thread, inside its main loop.
  void post(std::function<void(Server&)> work) {
    if (!serving) return;
    using Work = std::function<void(Server&)>;
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          if (server != nullptr) (*static_cast<Work*>(data))(*server);
          return G_SOURCE_REMOVE;
        },
        new Work(std::move(work)), [](gpointer data) { delete static_cast<Work*>(data); });
    g_source_attach(source, nullptr);  // the default context, which the bridge's thread owns
    g_source_unref(source);
  }

  void run() {
    if (!accessibility_bus_available()) {
      serving = false;
      return;
    }
    GMainContext* context = g_main_context_default();
    if (!g_main_context_acquire(context)) {
      log::debug(target, "the default GLib main context is taken: no accessibility bridge");
      serving = false;
      return;
    }
    take_over_atk_util();
    Server s;
    s.act = act;
    s.application = ATK_OBJECT(g_object_new(kp_atk_application_get_type(), nullptr));
    atk_object_set_role(s.application, ATK_ROLE_APPLICATION);
    s.frame = make_node(AccessibleNode{}, 0);
    atk_object_set_parent(s.frame, s.application);
    server = &s;
    // On the bus at once, the window not yet with it (the application has no frame until the
    // window shows): readers have heard of the application well before its window comes.
    if (atk_bridge_adaptor_init(nullptr, nullptr) == 0) {
      s.registered = true;
      log::debug(target, "on the accessibility bus");
      g_main_loop_run(loop);
      atk_bridge_adaptor_cleanup();
    } else {
      log::debug(target, "the AT-SPI bridge did not start");
    }
    serving = false;
    server = nullptr;
    for (AtkObject* child : s.children) g_object_unref(child);
    g_object_unref(s.frame);
    g_object_unref(s.application);
    // Work posted meanwhile finds no server and is dropped.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_release(context);
  }
};

std::unique_ptr<AtkBridge> AtkBridge::start(std::function<void(std::any)> act) {
  // Only where a session bus is named: libdbus would otherwise start one of its own.
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr && std::getenv("AT_SPI_BUS_ADDRESS") == nullptr) {
    log::debug(target, "no session bus: no accessibility bridge");
    return nullptr;
  }
  auto shared = std::make_shared<Shared>();
  shared->act = std::move(act);
  shared->loop = g_main_loop_new(g_main_context_default(), FALSE);
  shared->thread = std::thread([shared] { shared->run(); });
  return std::unique_ptr<AtkBridge>(new AtkBridge(std::move(shared)));
}

AtkBridge::AtkBridge(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

AtkBridge::~AtkBridge() {
  GMainLoop* loop = shared_->loop;
  // Queued, so that a loop that has not begun yet ends as soon as it begins.
  shared_->post([loop](Server&) { g_main_loop_quit(loop); });
  if (shared_->thread.joinable()) shared_->thread.join();
  g_main_loop_unref(loop);
}

void AtkBridge::update(const AccessibilityUpdate& update) {
  shared_->post([update](Server& s) { apply(s, update); });
}

void AtkBridge::window_shown() {
  shared_->post([](Server& s) { show_frame(s); });
}

void AtkBridge::window_focus(bool focused) {
  shared_->post([focused](Server& s) { set_active(s, focused); });
}

bool AtkBridge::offer_key(const KeyEvent& key, std::chrono::milliseconds limit) {
  auto answer = std::make_shared<std::promise<bool>>();
  std::future<bool> word = answer->get_future();
  shared_->post([key, answer](Server& s) { answer->set_value(s.registered && deliver_key(key)); });
  // A bridge that has ended drops the work, and with it the promise: the key is the window's.
  if (word.wait_for(limit) != std::future_status::ready) return false;
  try {
    return word.get();
  } catch (const std::future_error&) {
    return false;
  }
}

}  // namespace kp::shell::linux_desktop

extern "C" {

static void kp_atk_application_class_init(KpAtkApplicationClass* klass) {
  klass->parent_class.get_n_children = kp::shell::linux_desktop::application_n_children;
  klass->parent_class.ref_child = kp::shell::linux_desktop::application_ref_child;
}
static void kp_atk_application_init(KpAtkApplication*) {}

static void kp_atk_node_class_init(KpAtkNodeClass* klass) {
  klass->parent_class.get_n_children = kp::shell::linux_desktop::node_n_children;
  klass->parent_class.ref_child = kp::shell::linux_desktop::node_ref_child;
  klass->parent_class.get_index_in_parent = kp::shell::linux_desktop::node_index_in_parent;
  klass->parent_class.ref_state_set = kp::shell::linux_desktop::node_ref_state_set;
}
static void kp_atk_node_init(KpAtkNode*) {}
static void kp_atk_node_component_init(AtkComponentIface* iface) {
  iface->get_extents = kp::shell::linux_desktop::node_get_extents;
  iface->ref_accessible_at_point = kp::shell::linux_desktop::node_ref_accessible_at_point;
  iface->get_layer = kp::shell::linux_desktop::node_get_layer;
}

static void kp_atk_frame_class_init(KpAtkFrameClass*) {}
static void kp_atk_frame_init(KpAtkFrame*) {}

static void kp_atk_bar_class_init(KpAtkBarClass*) {}
static void kp_atk_bar_init(KpAtkBar*) {}
static void kp_atk_bar_value_init(AtkValueIface* iface) {
  iface->get_current_value = kp::shell::linux_desktop::bar_current_value;
  iface->get_minimum_value = kp::shell::linux_desktop::bar_minimum_value;
  iface->get_maximum_value = kp::shell::linux_desktop::bar_maximum_value;
  iface->get_value_and_text = kp::shell::linux_desktop::bar_value_and_text;
  iface->get_range = kp::shell::linux_desktop::bar_range;
}

static void kp_atk_button_class_init(KpAtkButtonClass*) {}
static void kp_atk_button_init(KpAtkButton*) {}
static void kp_atk_button_action_init(AtkActionIface* iface) {
  iface->get_n_actions = kp::shell::linux_desktop::button_n_actions;
  iface->get_name = kp::shell::linux_desktop::button_action_name;
  iface->get_description = kp::shell::linux_desktop::button_action_description;
  iface->do_action = kp::shell::linux_desktop::button_do_action;
}

}  // extern "C"
