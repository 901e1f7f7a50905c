/*
 * Tests the runtime, which runs background sources and queues what they post, and the driver,
 * which feeds that queue to an application. Tests name the wanted sources through `reconcile`, and
 * messages then go from `post` into the queue until `take_batch` empties it. Sources begin on
 * threads of their own, so a test waits for a run to be recorded before looking it up. The driver
 * tests use small applications that log calls into a shared vector, which the test can still read
 * once the application has moved into the driver.
 */
#include "shell/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <stdexcept>
#include <thread>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "test_theme.hpp"

namespace kp::shell {
namespace {

using namespace std::chrono_literals;
constexpr auto patience = 10s;  // bounds every wait; a healthy run needs a fraction of it

// Empty tags: an id is made of the type and a number, so the same number under both tags gives two
// different sources.
struct PipelineKey {};
struct OtherKey {};

// Records each run of a subscription, so tests can drive and inspect it.
struct Probe {
  // Keeps the post function and the token of a run, so a test can post in its name and check its
  // stop even after the runtime has ended it.
  struct Run {
    std::string name;
    Post post;
    std::stop_token token;
  };
  // Guards `runs`, which the workers append to while the test thread reads.
  std::mutex lock;
  std::condition_variable started;
  std::vector<Run> runs;  // in the order the runs began

  // The first items are posted before the run is recorded. Once `wait_for_runs` returns true, the
  // items of the counted runs have therefore already been offered to the runtime.
  Subscription subscription(SubscriptionId id, std::string name, std::vector<std::string> first_items = {}) {
    return Subscription{id, [this, name, first_items](std::stop_token token, Post post) {
                          for (const auto& item : first_items) post(item);
                          {
                            // The lock is held for this block only. Kept through the idle wait
                            // below, it would block `names` and `run` until the source was
                            // stopped.
                            std::lock_guard guard(lock);
                            runs.push_back(Run{name, post, token});
                          }
                          started.notify_all();
                          // Idles until stopped, as a pipeline does after its last item.
                          std::mutex idle;
                          // The `_any` variant is needed for its wait that takes a stop token. The
                          // predicate is always false, so only a stop request ends the wait.
                          std::condition_variable_any wake;
                          std::unique_lock hold(idle);
                          wake.wait(hold, token, [] { return false; });
                        }};
  }

  // Counts all runs since the probe was made, ended ones included: a test that stops one run and
  // starts another waits for 2. Gives false if `patience` runs out first.
  bool wait_for_runs(std::size_t count) {
    std::unique_lock guard(lock);
    return started.wait_for(guard, patience, [&] { return runs.size() >= count; });
  }
  // Sorted, because workers started together may record themselves in either order.
  std::vector<std::string> names() {
    std::lock_guard guard(lock);
    std::vector<std::string> out;
    for (const Run& run : runs) out.push_back(run.name);
    std::sort(out.begin(), out.end());
    return out;
  }
  // `nth` counts from zero among the runs of that name, and drops only when the name matches. For
  // runs a, b, a and `run("a", 1)`, the first a lowers it to 0, b leaves it alone and the last a
  // is returned. The result is a copy, usable after the lock is released.
  Run run(const std::string& name, std::size_t nth = 0) {
    std::lock_guard guard(lock);
    for (const Run& r : runs) {
      if (r.name == name && nth-- == 0) return r;
    }
    throw std::logic_error("no such run: " + name);
  }
};

std::vector<std::string> strings(std::vector<std::any> batch) {
  std::vector<std::string> out;
  for (auto& item : batch) out.push_back(std::any_cast<std::string>(item));
  return out;
}

TEST(Runtime, SubscriptionsAreStartedKeptAndStoppedByIdentity) {
  Runtime runtime;
  Probe probe;
  const auto pipeline = subscription_id<PipelineKey>(0);
  const auto other = subscription_id<OtherKey>(0);  // same key, other type: another source
  ASSERT_FALSE(pipeline == other);

  // Three entries but two ids: the repeated id must not start a second run, so two runs are
  // awaited and "pipeline twice" must not show up among the names.
  runtime.reconcile({probe.subscription(pipeline, "pipeline"), probe.subscription(other, "other"),
                     probe.subscription(pipeline, "pipeline twice")});
  ASSERT_TRUE(probe.wait_for_runs(2));
  EXPECT_EQ(runtime.running(), (std::vector{pipeline, other}));

  // Order and function differ from the first list, but the ids are the same. Matching goes by id
  // alone, so the new functions are not run.
  runtime.reconcile({probe.subscription(other, "other again"), probe.subscription(pipeline, "pipeline again")});
  runtime.reconcile({probe.subscription(pipeline, "pipeline again")});  // `other` is missing now
  EXPECT_EQ(runtime.running(), (std::vector{pipeline}));
  EXPECT_EQ(probe.names(), (std::vector<std::string>{"other", "pipeline"})) << "kept sources are not restarted";
  // Checked without waiting: the stop must have been requested by the time `reconcile` returns.
  EXPECT_TRUE(probe.run("other").token.stop_requested());
  EXPECT_FALSE(probe.run("pipeline").token.stop_requested());
}

TEST(Runtime, StoppedSourceDeliversWhatItQueuedBeforeAndNothingAfter) {
  Runtime runtime;
  Probe probe;
  const auto id = subscription_id<PipelineKey>(0);
  runtime.reconcile({probe.subscription(id, "first", {"queued before the stop"})});
  ASSERT_TRUE(probe.wait_for_runs(1));

  runtime.reconcile({});
  const Probe::Run first = probe.run("first");
  EXPECT_TRUE(first.token.stop_requested());
  // The false result tells the sender that the message was refused, not queued.
  EXPECT_FALSE(first.post(std::string("after the stop")));
  EXPECT_EQ(strings(runtime.take_batch()), (std::vector<std::string>{"queued before the stop"}));
  EXPECT_TRUE(runtime.take_batch().empty());

  // Named again, the source starts a fresh run; the old one stays silenced.
  runtime.reconcile({probe.subscription(id, "second")});
  ASSERT_TRUE(probe.wait_for_runs(2));
  const Probe::Run second = probe.run("second");
  EXPECT_FALSE(second.token.stop_requested());
  EXPECT_TRUE(second.post(std::string("fresh")));
  // Being silenced belongs to the run, not to the id: the old post function is refused although a
  // source with the same id is running again.
  EXPECT_FALSE(first.post(std::string("still stale")));
  EXPECT_EQ(strings(runtime.take_batch()), (std::vector<std::string>{"fresh"}));
}

TEST(Runtime, PostsFromManyThreadsArriveWholeAndWakeOnce) {
  // Atomic because the callback can run on a sender's thread, and declared before the runtime so
  // that it outlives the callback's user.
  std::atomic<int> wakes = 0;
  Runtime runtime([&] { ++wakes; });
  constexpr int threads = 4, each = 250;
  std::vector<std::thread> senders;
  for (int t = 0; t < threads; ++t) {
    senders.emplace_back([&runtime, t] {
      for (int i = 0; i < each; ++i) runtime.post(std::pair{t, i});
    });
  }
  for (auto& sender : senders) sender.join();
  const std::vector<std::any> batch = runtime.take_batch();
  ASSERT_EQ(batch.size(), static_cast<std::size_t>(threads * each));
  // Each sender's messages keep their order.
  std::vector<int> next(threads, 0);
  // `next[t]` is the number expected next from sender t. Senders may interleave freely, but each
  // one's numbers must run 0, 1, 2 and so on without a gap.
  for (const auto& item : batch) {
    const auto [t, i] = std::any_cast<std::pair<int, int>>(item);
    EXPECT_EQ(i, next[t]++);
  }
  // Nothing is taken until all the senders have joined, so the 1000 posts fall into one busy
  // stretch. `take_batch` has emptied the queue, which is why the next post wakes again.
  EXPECT_EQ(wakes.load(), 1) << "one wake-up per empty-to-busy turn";
  runtime.post(std::pair{0, 0});
  EXPECT_EQ(wakes.load(), 2);
}

TEST(Runtime, ShutdownAbandonsAWorkerThatNeverStops) {
  // Held by pointer so that `reset` can run the destructor within the test, while the worker is
  // still blocked.
  auto runtime = std::make_unique<Runtime>();
  // Shared with the worker, which may outlive the test body until the process ends.
  auto blocked = std::make_shared<std::promise<void>>();
  auto entered = std::make_shared<std::latch>(1);
  runtime->reconcile({Subscription{subscription_id<PipelineKey>(7), [blocked, entered](std::stop_token, Post post) {
                                     post(std::string("hello"));
                                     entered->count_down();
                                     // The promise is never fulfilled, so this wait does not
                                     // return.
                                     blocked->get_future().wait();  // ignores its stop token
                                   }}});
  // The latch opens after the worker's post, so "hello" has been posted before shutdown begins.
  // The empty batch further down thus shows that shutdown discards what was waiting.
  entered->wait();
  auto done = std::async(std::launch::async, [&] { runtime->shutdown(50ms); });
  ASSERT_EQ(done.wait_for(patience), std::future_status::ready) << "shutdown must not wait for the worker";
  EXPECT_FALSE(runtime->post(std::string("late"))) << "nothing is queued after shutdown";
  EXPECT_TRUE(runtime->take_batch().empty());
  runtime.reset();
}

TEST(Runtime, AThrowingSourceEndsQuietly) {
  // The wake-up, as the window's loop has it.
  std::promise<void> woken;
  // `set_value` throws when called a second time, so this relies on the source's single post
  // causing a single wake-up.
  Runtime runtime([&woken] { woken.set_value(); });
  runtime.reconcile({Subscription{subscription_id<PipelineKey>(1), [](std::stop_token, Post post) {
                                    post(std::string("before"));
                                    // An exception that escaped a thread's function would end the
                                    // whole process through `std::terminate`, so reaching the
                                    // checks below shows that the runtime caught it.
                                    throw std::runtime_error("boom");
                                  }}});
  ASSERT_EQ(woken.get_future().wait_for(patience), std::future_status::ready);
  EXPECT_EQ(strings(runtime.take_batch()), (std::vector<std::string>{"before"}));
  runtime.shutdown();
}

// A small application that records the order of the shell's calls.
struct RecordingApp {
  using Message = int;
  // Shared, so the test's copy of the pointer sees calls made on the moved application, and the
  // const methods can log too.
  std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
  int total = 0;
  testing::TestTheme look;

  std::string title() const {
    calls->push_back("title");
    return "total " + std::to_string(total);
  }
  void update(Message m) {
    calls->push_back("update " + std::to_string(m));
    total += m;
  }
  std::vector<Subscription> subscription() const {
    calls->push_back("subscription");
    return {};
  }
  Element view() const {
    calls->push_back("view");
    return text(std::to_string(total));
  }
  // Not logged, so the expected call lists say nothing about when the theme is asked for.
  const Theme& theme() const { return look; }
};

TEST(AppDriver, PreviewsThenRunsEachBatchInOrderThenAsksOnce) {
  Runtime runtime;
  RecordingApp app;
  auto calls = app.calls;
  AppDriver driver(std::move(app), runtime);
  // The first frame's view comes before the first cycle, which asks for the sources.
  driver.preview();
  EXPECT_EQ(*calls, (std::vector<std::string>{"title", "view"}));
  EXPECT_EQ(std::get<TextNode>(driver.view()->kind).content, "0");
  driver.start();
  // The log still holds the two calls of the preview. Starting adds only "subscription" and a
  // second "view"; the title is not asked for again.
  EXPECT_EQ(*calls, (std::vector<std::string>{"title", "view", "subscription", "view"}));
  EXPECT_EQ(driver.title(), "total 0");
  calls->clear();

  EXPECT_FALSE(driver.run_batch()) << "an empty queue asks nothing";
  EXPECT_TRUE(calls->empty());

  runtime.post(1);
  // A message of another type is skipped without ending the batch: 1, 2 and 3 still reach
  // `update`, and the total becomes 6.
  runtime.post(std::string("not a message of this application"));
  runtime.post(2);
  runtime.post(3);
  EXPECT_TRUE(driver.run_batch());
  EXPECT_EQ(*calls, (std::vector<std::string>{"update 1", "update 2", "update 3", "subscription", "title", "view"}));
  EXPECT_EQ(driver.title(), "total 6");
  EXPECT_EQ(std::get<TextNode>(driver.view()->kind).content, "6");
}

// An application whose update asks for an effect: the shell carries each out before the next
// message reaches update.
struct EffectApp {
  using Message = int;
  std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
  testing::TestTheme look;

  std::string title() const { return "effects"; }
  // The returned string is the effect; the driver passes it to the function given as its third
  // argument.
  std::string update(Message m) {
    calls->push_back("update " + std::to_string(m));
    return "effect " + std::to_string(m);
  }
  std::vector<Subscription> subscription() const { return {}; }
  Element view() const { return text("effects"); }
  const Theme& theme() const { return look; }
};

TEST(AppDriver, CarriesOutEachEffectBeforeTheNextMessage) {
  Runtime runtime;
  EffectApp app;
  auto calls = app.calls;
  // Effects go into the same log as the updates, which makes their order visible. Effects saved up
  // until the end of the batch would give update 1, update 2, effect 1, effect 2.
  AppDriver driver(std::move(app), runtime, [calls](std::string effect) { calls->push_back(effect); });
  driver.start();
  runtime.post(1);
  runtime.post(2);
  EXPECT_TRUE(driver.run_batch());
  EXPECT_EQ(*calls, (std::vector<std::string>{"update 1", "effect 1", "update 2", "effect 2"}));
}

}  // namespace
}  // namespace kp::shell
