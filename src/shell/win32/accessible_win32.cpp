#include "shell/win32/accessible_win32.hpp"

#include <oleacc.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>

namespace kp::shell::win32 {

namespace {

// Defined here rather than taken from the import library: in a static build its symbol may
// resolve to a thunk instead of the GUID.
constexpr GUID accessible_iid = {0x618736e0, 0x3c3d, 0x11cf, {0x81, 0x0c, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

// Not in every SDK's headers.
constexpr DWORD event_system_alert = 0x0002;  // EVENT_SYSTEM_ALERT

BSTR bstr(const std::string& utf8) {
  const std::wstring wide = platform::win32::widen_lenient(utf8);
  return ::SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
}

LONG role_of(AccessibleRole role) {
  switch (role) {
    case AccessibleRole::Window: return ROLE_SYSTEM_CLIENT;
    case AccessibleRole::Text: return ROLE_SYSTEM_STATICTEXT;
    case AccessibleRole::ProgressBar: return ROLE_SYSTEM_PROGRESSBAR;
    case AccessibleRole::Button: return ROLE_SYSTEM_PUSHBUTTON;
    case AccessibleRole::Image: return ROLE_SYSTEM_GRAPHIC;
  }
  return ROLE_SYSTEM_CLIENT;
}

// The default action's name, as the system's own buttons call it.
constexpr char press_action[] = "Press";

}  // namespace

// The window's IAccessible: every answer comes from the snapshot it holds, which the window
// replaces after each view. Lives on the window's thread (a single-threaded apartment: calls
// from other processes arrive through the window's message loop); the lock covers a thread
// that joined another apartment before the window existed.
class AccessibleObject final : public IAccessible {
 public:
  AccessibleObject(HWND window, std::function<void(std::any)> act) : window_(window), act_(std::move(act)) {}

  void set(std::shared_ptr<const AccessibilityTree> tree) {
    std::lock_guard lock(mutex_);
    tree_ = std::move(tree);
  }
  void set_focused(bool focused) { focused_ = focused; }
  bool focused() const { return focused_; }
  std::optional<std::size_t> focused_child() const {
    const auto tree = snapshot();
    return tree ? tree->focused() : std::nullopt;
  }
  // The window is going: clients that still hold the object get errors from now on.
  void detach() {
    std::lock_guard lock(mutex_);
    window_ = nullptr;
    tree_.reset();
    act_ = nullptr;
  }

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) || IsEqualIID(riid, accessible_iid)) {
      *out = static_cast<IAccessible*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

  // IDispatch: clients call the interface itself; there is no type information to offer.
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    if (count == nullptr) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
    if (info != nullptr) *info = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }

  // IAccessible
  HRESULT STDMETHODCALLTYPE get_accParent(IDispatch** parent) override {
    if (parent == nullptr) return E_POINTER;
    *parent = nullptr;
    const HWND window = window_handle();
    if (window == nullptr) return RPC_E_DISCONNECTED;
    // The window's frame, as the system describes it.
    return ::AccessibleObjectFromWindow(window, static_cast<DWORD>(OBJID_WINDOW), IID_IDispatch,
                                        reinterpret_cast<void**>(parent));
  }
  HRESULT STDMETHODCALLTYPE get_accChildCount(LONG* count) override {
    if (count == nullptr) return E_POINTER;
    const auto tree = snapshot();
    if (!tree) return fail();
    *count = static_cast<LONG>(tree->child_count());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_accChild(VARIANT child, IDispatch** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    const auto tree = snapshot();
    if (!tree) return fail();
    // Children are simple elements of this object, not objects of their own.
    return node(*tree, child) != nullptr ? S_FALSE : E_INVALIDARG;
  }
  HRESULT STDMETHODCALLTYPE get_accName(VARIANT child, BSTR* name) override {
    return text_of(child, name, [](const AccessibleNode& n) { return n.name; });
  }
  HRESULT STDMETHODCALLTYPE get_accValue(VARIANT child, BSTR* value) override {
    return text_of(child, value, [](const AccessibleNode& n) { return n.value_text(); });
  }
  // The message a button answers, the stage a bar (and the window, while nothing inside has the
  // focus) is at: readers say it after the name of what has the focus.
  HRESULT STDMETHODCALLTYPE get_accDescription(VARIANT child, BSTR* out) override {
    return text_of(child, out, [](const AccessibleNode& n) { return n.description; });
  }
  HRESULT STDMETHODCALLTYPE get_accHelp(VARIANT child, BSTR* out) override { return nothing(child, out); }
  HRESULT STDMETHODCALLTYPE get_accHelpTopic(BSTR* file, VARIANT child, LONG* topic) override {
    if (topic != nullptr) *topic = 0;
    return nothing(child, file);
  }
  HRESULT STDMETHODCALLTYPE get_accKeyboardShortcut(VARIANT child, BSTR* out) override { return nothing(child, out); }
  HRESULT STDMETHODCALLTYPE get_accRole(VARIANT child, VARIANT* role) override {
    if (role == nullptr) return E_POINTER;
    ::VariantInit(role);
    const auto tree = snapshot();
    if (!tree) return fail();
    const AccessibleNode* n = node(*tree, child);
    if (n == nullptr) return E_INVALIDARG;
    role->vt = VT_I4;
    role->lVal = role_of(n->role);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_accState(VARIANT child, VARIANT* state) override {
    if (state == nullptr) return E_POINTER;
    ::VariantInit(state);
    const auto tree = snapshot();
    if (!tree) return fail();
    const AccessibleNode* n = node(*tree, child);
    if (n == nullptr) return E_INVALIDARG;
    LONG bits = 0;
    if (n->role == AccessibleRole::Window) {
      bits = STATE_SYSTEM_FOCUSABLE;
      if (focused_ && !tree->focused()) bits |= STATE_SYSTEM_FOCUSED;
    } else if (n->focusable) {
      bits = STATE_SYSTEM_FOCUSABLE;
      if (n->focused && focused_) bits |= STATE_SYSTEM_FOCUSED;
    } else {
      bits = STATE_SYSTEM_READONLY;
    }
    if (n->alert) bits |= STATE_SYSTEM_ALERT_HIGH;
    state->vt = VT_I4;
    state->lVal = bits;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_accFocus(VARIANT* focus) override {
    if (focus == nullptr) return E_POINTER;
    ::VariantInit(focus);
    const auto tree = snapshot();
    if (!tree) return fail();
    if (!focused_) return S_FALSE;  // VT_EMPTY: neither the window nor a child has it
    focus->vt = VT_I4;
    focus->lVal = static_cast<LONG>(tree->focused().value_or(CHILDID_SELF));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_accSelection(VARIANT* selection) override {
    if (selection == nullptr) return E_POINTER;
    ::VariantInit(selection);
    return snapshot() ? S_FALSE : fail();
  }
  HRESULT STDMETHODCALLTYPE get_accDefaultAction(VARIANT child, BSTR* action) override {
    return text_of(child, action,
                   [](const AccessibleNode& n) { return n.action.has_value() ? std::string(press_action) : std::string(); });
  }
  HRESULT STDMETHODCALLTYPE accSelect(LONG, VARIANT) override { return DISP_E_MEMBERNOTFOUND; }
  HRESULT STDMETHODCALLTYPE accLocation(LONG* left, LONG* top, LONG* width, LONG* height, VARIANT child) override {
    if (left == nullptr || top == nullptr || width == nullptr || height == nullptr) return E_POINTER;
    *left = *top = *width = *height = 0;
    const auto tree = snapshot();
    if (!tree) return fail();
    const AccessibleNode* n = node(*tree, child);
    if (n == nullptr) return E_INVALIDARG;
    *left = n->bounds.x;
    *top = n->bounds.y;
    *width = n->bounds.width;
    *height = n->bounds.height;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE accNavigate(LONG direction, VARIANT start, VARIANT* end) override {
    if (end == nullptr) return E_POINTER;
    ::VariantInit(end);
    const auto tree = snapshot();
    if (!tree) return fail();
    if (node(*tree, start) == nullptr) return E_INVALIDARG;
    const auto from = static_cast<std::size_t>(start.lVal);
    const std::size_t count = tree->child_count();
    std::size_t to = 0;
    switch (direction) {
      case NAVDIR_FIRSTCHILD:
      case NAVDIR_LASTCHILD:
        if (from != CHILDID_SELF || count == 0) return S_FALSE;
        to = direction == NAVDIR_FIRSTCHILD ? 1 : count;
        break;
      case NAVDIR_NEXT:
      case NAVDIR_DOWN:
        if (from == CHILDID_SELF || from >= count) return S_FALSE;  // the window's siblings are the system's
        to = from + 1;
        break;
      case NAVDIR_PREVIOUS:
      case NAVDIR_UP:
        if (from <= 1) return S_FALSE;
        to = from - 1;
        break;
      default:
        return S_FALSE;  // one column: nothing to the left or right
    }
    end->vt = VT_I4;
    end->lVal = static_cast<LONG>(to);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE accHitTest(LONG x, LONG y, VARIANT* child) override {
    if (child == nullptr) return E_POINTER;
    ::VariantInit(child);
    const auto tree = snapshot();
    if (!tree) return fail();
    const std::optional<std::size_t> hit = tree->at(x, y);
    if (!hit) return S_FALSE;
    child->vt = VT_I4;
    child->lVal = static_cast<LONG>(*hit);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE accDoDefaultAction(VARIANT child) override {
    std::function<void(std::any)> act;
    std::any message;
    {
      std::lock_guard lock(mutex_);
      if (!tree_) return window_ == nullptr ? RPC_E_DISCONNECTED : E_FAIL;  // fail() would lock again
      const AccessibleNode* n = node(*tree_, child);
      if (n == nullptr) return E_INVALIDARG;
      if (!n->action.has_value()) return DISP_E_MEMBERNOTFOUND;
      act = act_;
      message = n->action;
    }
    if (act) act(std::move(message));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_accName(VARIANT, BSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_accValue(VARIANT, BSTR) override { return E_NOTIMPL; }

 private:
  ~AccessibleObject() = default;

  std::shared_ptr<const AccessibilityTree> snapshot() const {
    std::lock_guard lock(mutex_);
    return tree_;
  }
  HWND window_handle() const {
    std::lock_guard lock(mutex_);
    return window_;
  }
  // Without a snapshot the window either has drawn nothing yet or is gone.
  HRESULT fail() const { return window_handle() == nullptr ? RPC_E_DISCONNECTED : E_FAIL; }

  static const AccessibleNode* node(const AccessibilityTree& tree, const VARIANT& child) {
    if (child.vt != VT_I4 || child.lVal < 0 || static_cast<std::size_t>(child.lVal) >= tree.nodes.size()) return nullptr;
    return &tree.nodes[static_cast<std::size_t>(child.lVal)];
  }

  // A text property: S_FALSE with no string where the node has none.
  template <class Get>
  HRESULT text_of(const VARIANT& child, BSTR* out, Get get) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    const auto tree = snapshot();
    if (!tree) return fail();
    const AccessibleNode* n = node(*tree, child);
    if (n == nullptr) return E_INVALIDARG;
    const std::string text = get(*n);
    if (text.empty()) return S_FALSE;
    *out = bstr(text);
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT nothing(const VARIANT& child, BSTR* out) {
    return text_of(child, out, [](const AccessibleNode&) { return std::string(); });
  }

  std::atomic<ULONG> references_{1};
  mutable std::mutex mutex_;
  HWND window_;
  std::function<void(std::any)> act_;
  std::shared_ptr<const AccessibilityTree> tree_;
  std::atomic<bool> focused_{false};
};

AccessibleWindow::AccessibleWindow(HWND window, std::function<void(std::any)> act)
    : window_(window), object_(new AccessibleObject(window, std::move(act))) {
  object_->set_focused(::GetFocus() == window);
}

AccessibleWindow::~AccessibleWindow() {
  object_->detach();
  // Proxies in other processes let go of it now rather than at their next call.
  ::CoDisconnectObject(static_cast<IUnknown*>(object_), 0);
  object_->Release();
}

std::optional<LRESULT> AccessibleWindow::get_object(WPARAM wparam, LPARAM lparam) {
  // The object id arrives as a DWORD: OBJID_CLIENT is -4 only once it is read as a LONG.
  if (static_cast<LONG>(static_cast<DWORD>(lparam)) != OBJID_CLIENT) return std::nullopt;
  return ::LresultFromObject(accessible_iid, wparam, static_cast<IUnknown*>(object_));
}

void AccessibleWindow::update(const AccessibilityUpdate& update) {
  object_->set(update.tree);
  for (const AccessibilityEvent& event : update.events) {
    const auto child = static_cast<LONG>(event.node);
    switch (event.kind) {
      case AccessibilityEventKind::NameChanged:
        ::NotifyWinEvent(EVENT_OBJECT_NAMECHANGE, window_, OBJID_CLIENT, child);
        break;
      case AccessibilityEventKind::DescriptionChanged:
        ::NotifyWinEvent(EVENT_OBJECT_DESCRIPTIONCHANGE, window_, OBJID_CLIENT, child);
        break;
      case AccessibilityEventKind::ValueChanged:
        ::NotifyWinEvent(EVENT_OBJECT_VALUECHANGE, window_, OBJID_CLIENT, child);
        break;
      case AccessibilityEventKind::ChildrenChanged:
        ::NotifyWinEvent(EVENT_OBJECT_REORDER, window_, OBJID_CLIENT, CHILDID_SELF);
        break;
      case AccessibilityEventKind::Alert:
        // A screen reader speaks an alert's name at once, whatever has the focus.
        ::NotifyWinEvent(event_system_alert, window_, OBJID_CLIENT, child);
        break;
      case AccessibilityEventKind::FocusChanged:
        if (object_->focused()) ::NotifyWinEvent(EVENT_OBJECT_FOCUS, window_, OBJID_CLIENT, child);
        break;
    }
  }
}

void AccessibleWindow::focus_changed(bool focused) {
  object_->set_focused(focused);
  if (!focused) return;
  // The system announced the window; this says where in it the keyboard is.
  const LONG child = static_cast<LONG>(object_->focused_child().value_or(CHILDID_SELF));
  ::NotifyWinEvent(EVENT_OBJECT_FOCUS, window_, OBJID_CLIENT, child);
}

}  // namespace kp::shell::win32
