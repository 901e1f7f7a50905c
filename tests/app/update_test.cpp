/*
 * Feeds messages to InstallerApp and checks the phase it ends in, the effect it asks for, the
 * subscription it offers, and the view and task progress it derives from the phase. The fixture's
 * pipeline reads `lookup` and `stream` when it is called, so a test may set them before or after
 * building the pipeline. update returns its effect as a value and carry_out turns such a value
 * into service calls, so the tests can compare effects without starting a program or a browser.
 * The installer address lives in a process-wide cell that outlasts every app, which is why SetUp
 * has to clear it before a test stores or reads one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

#include "app/installer_app.hpp"
#include "download/shared_values.hpp"
#include "shell/input.hpp"
#include "support/fresh_state.hpp"

namespace kp {
namespace {

using progress::Advanced;
using progress::Errored;
using progress::Finished;
using progress::Retry;
using progress::Started;

// A pipeline that answers the lookup with `lookup` and runs `stream`; each test starts from
// empty write-once cells, since new() stores the address it finds once per process.
class AppTest : public ::testing::Test {
 protected:
  // Without the reset, the address stored by one test would still be set when
  // NewFailsWithTheLookupKindAndLeavesTheAddressUnset checks that there is none.
  void SetUp() override { test::reset_write_once_cells(); }

  // The lambdas capture the fixture by `this`, so a pipeline must not be called after its test has
  // ended.
  std::shared_ptr<const Pipeline> pipeline() {
    return std::make_shared<const Pipeline>(Pipeline{
        .fetch_installer_url = [this] { return lookup; },
        .installer_stream = [this](std::stop_token stop, const std::function<bool(Progress)>& emit) {
          // Calling an empty std::function throws, so a test that sets no stream gets one that
          // ends without delivering an item.
          if (stream) stream(stop, emit);
        },
    });
  }

  std::expected<std::string, InstallerError> lookup = std::string("https://dl.example.test/setup.exe");
  std::function<void(std::stop_token, const std::function<bool(Progress)>&)> stream;
};

// Equality for phases that counts two NaN percentages as equal. A plain == would fail the row that
// stores NaN, since NaN differs from itself.
bool same_phase(const InstallPhase& a, const InstallPhase& b) {
  // Equal indexes make the std::get calls on `b` valid below; on a different alternative they
  // would throw.
  if (a.index() != b.index()) return false;
  if (const auto* p = std::get_if<InProgress>(&a)) {
    const float x = p->percentage;
    const float y = std::get<InProgress>(b).percentage;
    return (std::isnan(x) && std::isnan(y)) || x == y;
  }
  // Whatever is not InProgress is taken to be Failed, so a third kind of phase would throw here
  // until it gets its own branch.
  return std::get<Failed>(a).error == std::get<Failed>(b).error;
}

// Each row starts a new app in `before`, sends one item and expects `after`. Failed is sticky: of
// the items in the table only Retry leaves it, going to 0, while Retry during a run keeps 41.7.
// Percentages are stored as they come, even 104.2, -3 or NaN; limiting them is left to the code
// that displays them.
TEST_F(AppTest, TransitionTable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    InstallPhase before;
    Progress item;
    InstallPhase after;
  };
  const Case cases[] = {
      {"retry while running changes nothing", InProgress{41.7F}, Retry{}, InProgress{41.7F}},
      {"started resets to zero", InProgress{55.0F}, Started{}, InProgress{0.0F}},
      {"advanced stores the value", InProgress{0.0F}, Advanced{36.0F}, InProgress{36.0F}},
      {"above 100 stored unchanged", InProgress{0.0F}, Advanced{104.2F}, InProgress{104.2F}},
      {"below 0 stored unchanged", InProgress{0.0F}, Advanced{-3.0F}, InProgress{-3.0F}},
      {"not a number stored unchanged", InProgress{0.0F}, Advanced{nan}, InProgress{nan}},
      {"errored fails with its kind", InProgress{72.0F}, Errored{InstallerError::Network},
       Failed{InstallerError::Network}},
      {"retry after failure restarts at zero", Failed{InstallerError::Others}, Retry{}, InProgress{0.0F}},
      {"errored while failed keeps the first kind", Failed{InstallerError::Storage},
       Errored{InstallerError::Network}, Failed{InstallerError::Storage}},
      {"started while failed", Failed{InstallerError::Permission}, Started{}, Failed{InstallerError::Permission}},
      {"advanced while failed", Failed{InstallerError::Permission}, Advanced{50.0F},
       Failed{InstallerError::Permission}},
  };
  for (const auto& c : cases) {
    InstallerApp app(c.before, pipeline());
    // None of these items may ask for an effect, not even an error, which shows up in the phase
    // alone.
    EXPECT_EQ(app.update(DownloadProgressed{c.item}), Effect{NoEffect{}}) << c.name;
    EXPECT_TRUE(same_phase(app.phase(), c.after)) << c.name;
  }
}

TEST_F(AppTest, FinishedLaunchesAndEndsInEveryPhase) {
  // Finished must launch the product even from Failed, and it leaves the phase as it was: 90 stays
  // 90 instead of jumping to 100.
  for (InstallPhase phase : {InstallPhase{InProgress{90.0F}}, InstallPhase{Failed{InstallerError::Others}}}) {
    InstallerApp app(phase, pipeline());
    EXPECT_EQ(app.update(DownloadProgressed{Finished{}}), Effect{LaunchProductAndEnd{}});
    EXPECT_TRUE(same_phase(app.phase(), phase));
  }
}

TEST_F(AppTest, ManualDownloadOpensTheAddressAndKeepsThePhase) {
  InstallerApp app(Failed{InstallerError::Serialization}, pipeline());
  // This test stores no address in the cell, so the message itself has to carry the one to open.
  EXPECT_EQ(app.update(ManualDownload{"https://dl.example.test/setup.exe"}),
            Effect{OpenAddress{"https://dl.example.test/setup.exe"}});
  EXPECT_TRUE(same_phase(app.phase(), Failed{InstallerError::Serialization}));
}

// Needs no fixture, because the services are passed in and record their calls. Comparing whole
// lists catches an extra call as well as a wrong order: "launch" has to come before "end 0", since
// nothing can be launched once the process has ended.
TEST(Effects, EachIsCarriedOutWithItsServicesOnly) {
  struct Case {
    Effect effect;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {NoEffect{}, {}},
      {OpenAddress{"https://dl.example.test/setup.exe"}, {"open https://dl.example.test/setup.exe"}},
      {LaunchProductAndEnd{}, {"launch", "end 0"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> calls;
    const EffectServices services{
        .launch_product = [&] { calls.push_back("launch"); },
        .open_in_browser = [&](const std::string& url) { calls.push_back("open " + url); },
        .end_process = [&](int status) { calls.push_back("end " + std::to_string(status)); },
    };
    carry_out(c.effect, services);
    EXPECT_EQ(calls, c.calls) << "effect " << c.effect.index();
  }
}

TEST_F(AppTest, SubscriptionOnlyWhileInProgressWithTheFixedIdentity) {
  InstallerApp running(InProgress{12.0F}, pipeline());
  const auto subs = running.subscription();
  // Stops the test here if the list is empty, since subs[0] would then read past its end.
  ASSERT_EQ(subs.size(), 1U);
  EXPECT_EQ(subs[0].id, pipeline_subscription_id());
  // Pins both halves of the identity by value. The comparison with pipeline_subscription_id()
  // would still pass if that function began to return something else.
  EXPECT_EQ(subs[0].id.type, std::type_index(typeid(std::int32_t)));
  EXPECT_EQ(subs[0].id.key, 0);
  EXPECT_TRUE(InstallerApp(Failed{InstallerError::Network}, pipeline()).subscription().empty());
}

TEST_F(AppTest, SubscriptionTurnsEveryItemIntoDownloadProgressed) {
  stream = [](std::stop_token, const std::function<bool(Progress)>& emit) {
    emit(Started{});
    emit(Advanced{36.0F});
    emit(Errored{InstallerError::Storage});
  };
  std::vector<Progress> delivered;
  // The app is a temporary that is gone after this statement, so the subscription must hold
  // whatever its run needs and not refer back to the app.
  auto subs = InstallerApp(InProgress{0.0F}, pipeline()).subscription();
  // The message arrives as std::any, and any_cast demands the exact type stored: a Message
  // variant, not a bare DownloadProgressed. Anything else throws and fails the test.
  subs.at(0).run(std::stop_token{}, [&](std::any message) {
    delivered.push_back(std::get<DownloadProgressed>(std::any_cast<Message>(message)).progress);
    return true;
  });
  EXPECT_EQ(delivered, (std::vector<Progress>{Started{}, Advanced{36.0F}, Errored{InstallerError::Storage}}));
}

TEST_F(AppTest, NewStoresTheAddressOnceAndStartsInProgress) {
  InstallerApp app = InstallerApp::new_(pipeline());
  EXPECT_TRUE(same_phase(app.phase(), InProgress{0.0F}));
  EXPECT_EQ(installer_url().value(), "https://dl.example.test/setup.exe");
  // The next run of new_ is answered with a different address, but the cell accepts one write, so
  // the first address must remain.
  lookup = std::string("https://dl.example.test/other.exe");
  (void)InstallerApp::new_(pipeline());
  EXPECT_EQ(installer_url().value(), "https://dl.example.test/setup.exe");
  EXPECT_EQ(app.title(), "Kestrelpix Downloader");
}

TEST_F(AppTest, NewFailsWithTheLookupKindAndLeavesTheAddressUnset) {
  for (InstallerError kind :
       {InstallerError::KestrelpixRunning, InstallerError::Network, InstallerError::Serialization}) {
    lookup = std::unexpected(kind);
    InstallerApp app = InstallerApp::new_(pipeline());
    EXPECT_TRUE(same_phase(app.phase(), Failed{kind})) << to_string(kind);
    EXPECT_EQ(app.title(), "Kestrelpix Downloader");
  }
  // Three failed lookups must not have used up the cell's single write.
  EXPECT_FALSE(installer_url().has_value());
}

}  // namespace
}  // namespace kp

namespace kp {
namespace {

TEST_F(AppTest, KeysOnTheFailureScreenPressItsOneButton) {
  // Others and Permission offer "Download manually" when an address is known; without one their
  // button would be a retry and the OpenAddress rows would fail.
  set_installer_url("https://dl.example.test/setup.exe");
  struct Case {
    InstallerError kind;
    shell::Key key;
    Effect effect;  // what update asked for with the pressed button's message
    bool back_in_progress;
  };
  const Case cases[] = {
      {InstallerError::Network, shell::Key::Enter, NoEffect{}, true},
      {InstallerError::Storage, shell::Key::Space, NoEffect{}, true},
      {InstallerError::Others, shell::Key::Enter, OpenAddress{"https://dl.example.test/setup.exe"}, false},
      {InstallerError::Permission, shell::Key::Space, OpenAddress{"https://dl.example.test/setup.exe"}, false},
      {InstallerError::Network, shell::Key::Tab, NoEffect{}, false},
  };
  for (const Case& c : cases) {
    InstallerApp app(Failed{c.kind}, pipeline());
    const shell::Element view = app.view();
    shell::Focus focus;
    // The focus has to follow the view before a key is sent; it then settles on the button without
    // any Tab press.
    focus.follow(view);
    ASSERT_TRUE(focus.path().has_value()) << "the one button has the focus";
    shell::Focus::Outcome outcome = focus.key_down(view, c.key, false, false);
    Effect effect = NoEffect{};
    // Tab yields no message, so update is not called and the effect stays NoEffect.
    if (outcome.message) effect = app.update(std::any_cast<Message>(std::move(*outcome.message)));
    EXPECT_EQ(effect, c.effect);
    // Tells a retry from a key that did nothing, as both give NoEffect: Enter on Network returns
    // to InProgress, Tab leaves Failed.
    EXPECT_EQ(std::holds_alternative<InProgress>(app.phase()), c.back_in_progress);
  }
}

// The task bar takes a fraction, so 41.7 percent becomes 0.417 and 104.2 is cut to 1. Zero,
// negative and NaN percentages show nothing, and a failure shows a full bar in the error state.
TEST_F(AppTest, TaskProgressFollowsThePhase) {
  using State = shell::TaskProgress::State;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    InstallPhase phase;
    shell::TaskProgress shown;
  };
  const Case cases[] = {
      {InProgress{0.0F}, {}},  // at the start and after "Try again": nothing until progress comes
      {InProgress{41.7F}, {State::Normal, 0.417F}},
      {InProgress{90.0F}, {State::Normal, 0.9F}},
      {InProgress{104.2F}, {State::Normal, 1.0F}},
      {InProgress{-3.0F}, {}},
      {InProgress{nan}, {}},
      {Failed{InstallerError::Network}, {State::Error, 1.0F}},
      {Failed{InstallerError::Others}, {State::Error, 1.0F}},
  };
  for (const Case& c : cases) {
    const shell::TaskProgress shown = InstallerApp(c.phase, pipeline()).task_progress();
    EXPECT_EQ(shown.state, c.shown.state);
    // A tolerance is needed because 41.7F divided by 100 need not equal 0.417F to the last bit. A
    // NaN in `done` would still fail, as it is near nothing.
    EXPECT_NEAR(shown.done, c.shown.done, 1e-6);
  }
  InstallerApp app(Failed{InstallerError::Network}, pipeline());
  // Retry puts the phase at 0, which the first row shows as no progress; that is how the error
  // colour goes away.
  app.update(DownloadProgressed{Retry{}});
  EXPECT_EQ(app.task_progress().state, State::NoProgress) << "\"Try again\" clears the error";
}

}  // namespace
}  // namespace kp
