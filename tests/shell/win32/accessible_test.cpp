// The window's IAccessible over the application's real screens, as a screen reader in this
// process gets it (AccessibleObjectFromWindow on a window that answers WM_GETOBJECT): roles,
// names, values, states, places, hit tests, navigation, the default action, and what a client
// that still holds the object gets once the window is gone.
#include <gtest/gtest.h>

#include <oleacc.h>

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/view.hpp"
#include "shell/accessibility.hpp"
#include "shell/layout.hpp"
#include "shell/win32/accessible_win32.hpp"

namespace kp::shell::win32 {
namespace {

// Handed to `AccessibleObjectFromWindow` in `client`, so it has to match the interface type of
// `client_`.
constexpr GUID accessible_iid = {0x618736e0, 0x3c3d, 0x11cf, {0x81, 0x0c, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
constexpr wchar_t class_name[] = L"KestrelpixAccessibleTest";

// Lays the screen out in logical units and then gives the tree an origin of (40, 30) and a scale
// of 1.5, so that a mix-up of logical and screen coordinates shows in the results.
AccessibilityTree tree_of(const InstallPhase& phase) {
  const Element root = view_phase(phase, std::nullopt);
  const LayoutNode laid = layout(root, Size{700, 450}, 16.0F);
  Focus focus;
  focus.follow(root);
  return accessibility_tree("Kestrelpix Downloader", root, laid, focus.path(), {.x = 40, .y = 30, .scale = 1.5F});
}

// A message-only window whose WM_GETOBJECT goes to the AccessibleWindow under test.
class WindowObject : public ::testing::Test {
 protected:
  void SetUp() override {
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // The class is not unregistered in `TearDown`. When a later test in the same process registers
    // it again, that call fails and the window is made from the class already there.
    WNDCLASSEXW type{};
    type.cbSize = sizeof type;
    type.lpfnWndProc = &WindowObject::procedure;
    type.hInstance = ::GetModuleHandleW(nullptr);
    type.lpszClassName = class_name;
    ::RegisterClassExW(&type);
    window_ = ::CreateWindowExW(0, class_name, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, type.hInstance, nullptr);
    ASSERT_NE(window_, nullptr);
    accessible_ = std::make_unique<AccessibleWindow>(window_, [this](std::any m) { posted_.push_back(std::move(m)); });
    // Set only once the object exists; until then the window procedure leaves WM_GETOBJECT to the
    // default handling.
    current() = accessible_.get();
  }
  // The order matters: the client's reference goes first, then the procedure loses its pointer
  // before the object behind it is destroyed, and COM is closed last because releasing its objects
  // still needs it.
  void TearDown() override {
    if (client_ != nullptr) client_->Release();
    current() = nullptr;
    accessible_.reset();
    ::DestroyWindow(window_);
    ::CoUninitialize();
  }

  // The window procedure is a static callback without a `this`, so the object under test is
  // reached through this one slot. It returns a reference so that the fixture can assign to it.
  static AccessibleWindow*& current() {
    static AccessibleWindow* window = nullptr;
    return window;
  }
  static LRESULT CALLBACK procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_GETOBJECT && current() != nullptr) {
      // An empty result means the request was not answered here, and it falls through to the
      // default procedure.
      if (auto object = current()->get_object(wparam, lparam)) return *object;
    }
    return ::DefWindowProcW(hwnd, message, wparam, lparam);
  }

  // The tracker is made anew for each screen, so nothing from the last one carries over into
  // `next`.
  void show(const InstallPhase& phase) {
    AccessibilityTracker tracker;
    accessible_->update(*tracker.next(tree_of(phase)));
  }

  // Fetched once and then reused, so a test that shows a second screen still asks the same object.
  // The fixture owns this reference and releases it in `TearDown`; a test may release only what it
  // has added itself. Null if the call failed, hence the check in each test.
  IAccessible* client() {
    if (client_ == nullptr) {
      EXPECT_EQ(::AccessibleObjectFromWindow(window_, static_cast<DWORD>(OBJID_CLIENT), accessible_iid,
                                             reinterpret_cast<void**>(&client_)),
                S_OK);
    }
    return client_;
  }

  HWND window_ = nullptr;
  std::unique_ptr<AccessibleWindow> accessible_;
  std::vector<std::any> posted_;
  IAccessible* client_ = nullptr;
};

// Id 0, CHILDID_SELF, means the window's own object; its children count from 1.
VARIANT child(long id) {
  VARIANT v;
  ::VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = id;
  return v;
}

// Takes over the string and frees it, so a BSTR must not be used after it was passed here. Null
// becomes an empty string, which makes an absent property and an empty one look alike.
std::string text(BSTR b) {
  std::string out;
  if (b == nullptr) return out;
  for (const wchar_t* c = b; *c != 0; ++c) out += static_cast<char>(*c);  // the screens' texts are ASCII
  ::SysFreeString(b);
  return out;
}

struct Node {
  long role = 0, state = 0;
  std::string name, value, action, description;
};

// Call results are not looked at, so `id` must be one the object has: role and state are taken
// straight from the VARIANTs. A text property that was not supplied leaves its pointer null and
// reads as "".
Node read(IAccessible* a, long id) {
  Node n;
  VARIANT role, state;
  BSTR name = nullptr, value = nullptr, action = nullptr, description = nullptr;
  a->get_accRole(child(id), &role);
  a->get_accDescription(child(id), &description);
  a->get_accState(child(id), &state);
  a->get_accName(child(id), &name);
  a->get_accValue(child(id), &value);
  a->get_accDefaultAction(child(id), &action);
  n.role = role.lVal;
  n.state = state.lVal;
  n.name = text(name);
  n.value = text(value);
  n.action = text(action);
  n.description = text(description);
  return n;
}

TEST_F(WindowObject, TheFailureScreenAsAScreenReaderReadsIt) {
  show(Failed{InstallerError::Network});
  IAccessible* a = client();
  ASSERT_NE(a, nullptr);
  long count = 0;
  ASSERT_EQ(a->get_accChildCount(&count), S_OK);
  // Picture, bar, sentence and button. The window itself is id 0 and not counted, which is why the
  // loop below runs over five ids.
  EXPECT_EQ(count, 4);
  struct Want {
    long role;
    std::string name, value, action, description;
  };
  // The sentence is also the button's description: readers say it with the focused button.
  const Want want[] = {
      {ROLE_SYSTEM_CLIENT, "Kestrelpix Downloader", "", "", ""},
      {ROLE_SYSTEM_GRAPHIC, "", "", "", ""},
      {ROLE_SYSTEM_PROGRESSBAR, "Download progress", "0%", "", ""},
      {ROLE_SYSTEM_STATICTEXT, "Check you internet connection and try again.", "", "", ""},
      {ROLE_SYSTEM_PUSHBUTTON, "Try again", "", "Press", "Check you internet connection and try again."},
  };
  for (long id = 0; id <= 4; ++id) {
    const Node n = read(a, id);
    EXPECT_EQ(n.role, want[id].role) << id;
    EXPECT_EQ(n.name, want[id].name) << id;
    EXPECT_EQ(n.value, want[id].value) << id;
    EXPECT_EQ(n.action, want[id].action) << id;
    EXPECT_EQ(n.description, want[id].description) << id;
  }
  // The state is a set of flags, so one bit is tested and others may be set beside it.
  EXPECT_TRUE(read(a, 4).state & STATE_SYSTEM_FOCUSABLE);
  EXPECT_TRUE(read(a, 3).state & STATE_SYSTEM_READONLY);
  // Simple elements: no object of their own.
  IDispatch* dispatch = reinterpret_cast<IDispatch*>(1);
  // `dispatch` starts as a made-up non-null value, so finding null afterwards proves that the call
  // wrote it. Id 4 exists but has no object, giving S_FALSE; id 5 does not exist and is an invalid
  // argument.
  EXPECT_EQ(a->get_accChild(child(4), &dispatch), S_FALSE);
  EXPECT_EQ(dispatch, nullptr);
  EXPECT_EQ(a->get_accChild(child(5), &dispatch), E_INVALIDARG);
}

TEST_F(WindowObject, PlacesHitTestsAndNavigation) {
  show(Failed{InstallerError::Network});
  IAccessible* a = client();
  ASSERT_NE(a, nullptr);
  long x = 0, y = 0, w = 0, h = 0;
  ASSERT_EQ(a->accLocation(&x, &y, &w, &h, child(CHILDID_SELF)), S_OK);
  // The 700 × 450 layout times 1.5 is 1050 × 675, placed at the origin that `tree_of` gives.
  EXPECT_EQ((std::vector<long>{x, y, w, h}), (std::vector<long>{40, 30, 1050, 675}));
  ASSERT_EQ(a->accLocation(&x, &y, &w, &h, child(4)), S_OK);
  VARIANT hit;
  // Aims at the button's centre, so the place reported for a child and the hit test must agree
  // with each other.
  ASSERT_EQ(a->accHitTest(x + w / 2, y + h / 2, &hit), S_OK);
  EXPECT_EQ(hit.vt, VT_I4);
  EXPECT_EQ(hit.lVal, 4);
  // One pixel in from the window's corner no child is found, so the window itself answers. The
  // point (10, 10) lies outside the window and hits nothing.
  EXPECT_EQ(a->accHitTest(41, 31, &hit), S_OK);
  EXPECT_EQ(hit.lVal, CHILDID_SELF);
  EXPECT_EQ(a->accHitTest(10, 10, &hit), S_FALSE);
  EXPECT_EQ(hit.vt, VT_EMPTY);
  struct Step {
    long direction, from;
    HRESULT result;
    long to;
  };
  // Moving past either end stops and does not wrap round, a direction such as left is not
  // followed, and a child has no children of its own. Where the result is S_FALSE, the `to` of 0
  // is a filler that the loop does not compare.
  const Step steps[] = {
      {NAVDIR_FIRSTCHILD, CHILDID_SELF, S_OK, 1}, {NAVDIR_LASTCHILD, CHILDID_SELF, S_OK, 4},
      {NAVDIR_NEXT, 1, S_OK, 2},                  {NAVDIR_NEXT, 4, S_FALSE, 0},
      {NAVDIR_PREVIOUS, 2, S_OK, 1},              {NAVDIR_PREVIOUS, 1, S_FALSE, 0},
      {NAVDIR_LEFT, 2, S_FALSE, 0},               {NAVDIR_FIRSTCHILD, 2, S_FALSE, 0},
  };
  for (const Step& s : steps) {
    VARIANT end;
    EXPECT_EQ(a->accNavigate(s.direction, child(s.from), &end), s.result) << s.direction << " from " << s.from;
    if (s.result == S_OK) {
      EXPECT_EQ(end.lVal, s.to) << s.direction << " from " << s.from;
    }
  }
}

TEST_F(WindowObject, TheDefaultActionPostsTheButtonsMessage) {
  show(Failed{InstallerError::Storage});
  IAccessible* a = client();
  ASSERT_NE(a, nullptr);
  // Two different refusals: id 3 exists but has no action, while id 9 does not exist. Neither may
  // post anything.
  EXPECT_EQ(a->accDoDefaultAction(child(3)), DISP_E_MEMBERNOTFOUND) << "a text does nothing";
  EXPECT_EQ(a->accDoDefaultAction(child(9)), E_INVALIDARG);
  EXPECT_TRUE(posted_.empty());
  ASSERT_EQ(a->accDoDefaultAction(child(4)), S_OK);
  ASSERT_EQ(posted_.size(), 1u);
  // `any_cast` needs the exact type, so the button must have posted a whole `Message`, not the
  // `DownloadProgressed` inside it; otherwise this throws and the test fails.
  const auto& message = std::any_cast<const Message&>(posted_.front());
  EXPECT_TRUE(std::holds_alternative<progress::Retry>(std::get<DownloadProgressed>(message).progress));
}

TEST_F(WindowObject, ANewScreenIsWhatTheSameObjectAnswers) {
  show(Failed{InstallerError::Network});
  IAccessible* a = client();
  ASSERT_NE(a, nullptr);
  // `a` is deliberately not fetched again: a client keeps its pointer across screens and must see
  // the new content through it.
  show(InProgress{41.7F});
  long count = 0;
  a->get_accChildCount(&count);
  EXPECT_EQ(count, 3);
  // 41.7 is rounded to the nearest whole number; cutting it off would give 41%. The status line
  // below must show the same figure.
  EXPECT_EQ(read(a, 2).value, "42%");
  EXPECT_EQ(read(a, 2).description, "Downloading");
  EXPECT_EQ(read(a, 0).description, "Downloading") << "the window says its stage while nothing inside has the focus";
  EXPECT_EQ(read(a, 3).name, "Summoning your personal Unicorns: (Downloading)... 42%");
  VARIANT role;
  EXPECT_EQ(a->get_accRole(child(4), &role), E_INVALIDARG) << "the button went with the failure screen";
}

TEST_F(WindowObject, AClientThatOutlivesTheWindowGetsErrorsNotACrash) {
  show(Failed{InstallerError::Network});
  IAccessible* a = client();
  ASSERT_NE(a, nullptr);
  // A second reference for the test itself, paired with the `Release` at its end. The fixture's
  // own reference is still given back in `TearDown`.
  a->AddRef();
  // Cleared before the reset so that the window procedure cannot reach a destroyed object. The
  // window handle lives on until `TearDown`; what is gone is the `AccessibleWindow` behind the
  // client's pointer.
  current() = nullptr;
  accessible_.reset();
  long count = 0;
  BSTR name = nullptr;
  // Any failure code will do. Id 4 was the button a moment ago, yet its action must now fail too
  // and post nothing.
  EXPECT_TRUE(FAILED(a->get_accChildCount(&count)));
  EXPECT_TRUE(FAILED(a->get_accName(child(0), &name)));
  EXPECT_TRUE(FAILED(a->accDoDefaultAction(child(4))));
  EXPECT_TRUE(posted_.empty());
  a->Release();
}

}  // namespace
}  // namespace kp::shell::win32
