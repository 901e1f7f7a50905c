#include "shell/runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>

namespace kp::shell {

// Shared with every worker, so a worker that outlives the shell only ever touches this.
struct Runtime::Core {
  std::mutex lock;
  std::condition_variable finished;  // a worker returned
  std::deque<std::any> queue;
  bool closed = false;
  std::function<void()> wake;

  // Under `lock`: enqueues and wakes the GUI thread when the queue turns non-empty. The wake
  // happens under the lock so that none can follow a shutdown.
  void push(std::any message) {
    const bool was_empty = queue.empty();
    queue.push_back(std::move(message));
    if (was_empty) {
      if (wake) wake();
    }
  }
};

struct Runtime::Worker {
  struct State {
    std::stop_source stop;
    bool stopped = false;   // guarded by Core::lock; Post refuses once set
    bool finished = false;  // guarded by Core::lock
  };
  SubscriptionId id;
  std::shared_ptr<State> state;
  std::thread thread;
};

Runtime::Runtime(std::function<void()> wake) : core_(std::make_shared<Core>()) { core_->wake = std::move(wake); }

Runtime::~Runtime() { shutdown(); }

bool Runtime::post(std::any message) {
  std::lock_guard guard(core_->lock);
  if (core_->closed) return false;
  core_->push(std::move(message));
  return true;
}

std::vector<std::any> Runtime::take_batch() {
  std::deque<std::any> taken;
  {
    std::lock_guard guard(core_->lock);
    taken.swap(core_->queue);
  }
  return std::vector<std::any>(std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
}

void Runtime::reconcile(std::vector<Subscription> wanted) {
  // Stop the running sources that are no longer wanted; their workers finish on their own.
  std::vector<Worker> kept;
  for (Worker& worker : running_) {
    const bool still_wanted =
        std::any_of(wanted.begin(), wanted.end(), [&](const Subscription& s) { return s.id == worker.id; });
    if (still_wanted) {
      kept.push_back(std::move(worker));
      continue;
    }
    {
      std::lock_guard guard(core_->lock);
      worker.state->stopped = true;
    }
    worker.state->stop.request_stop();
    retired_.push_back(std::move(worker));
  }
  running_ = std::move(kept);

  for (Subscription& subscription : wanted) {
    const bool known = std::any_of(running_.begin(), running_.end(),
                                   [&](const Worker& w) { return w.id == subscription.id; });
    if (known || !subscription.run) continue;  // a repeated identity counts once

    auto state = std::make_shared<Worker::State>();
    Post post = [core = core_, state](std::any message) {
      std::lock_guard guard(core->lock);
      if (state->stopped || core->closed) return false;
      core->push(std::move(message));
      return true;
    };
    auto body = [core = core_, state, run = std::move(subscription.run), post = std::move(post)]() mutable {
      try {
        run(state->stop.get_token(), std::move(post));
      } catch (const std::exception& e) {
        log::error("shell", std::string("a subscription ended with an exception: ") + e.what());
      } catch (...) {
        log::error("shell", "a subscription ended with an unknown exception");
      }
      run = nullptr;  // release what the source holds before announcing the end
      {
        std::lock_guard guard(core->lock);
        state->finished = true;
      }
      core->finished.notify_all();
    };
    try {
      running_.push_back(Worker{subscription.id, state, std::thread(std::move(body))});
    } catch (const std::system_error& e) {
      // Not recorded as running, so the next batch that still names it tries again.
      log::error("shell", std::string("could not start a subscription's worker thread: ") + e.what());
    }
  }
  reap_finished();
}

std::vector<SubscriptionId> Runtime::running() const {
  std::vector<SubscriptionId> ids;
  for (const Worker& worker : running_) ids.push_back(worker.id);
  return ids;
}

void Runtime::reap_finished() {
  std::erase_if(retired_, [&](Worker& worker) {
    bool done = false;
    {
      std::lock_guard guard(core_->lock);
      done = worker.state->finished;
    }
    if (done) worker.thread.join();  // it has returned already, so this does not wait
    return done;
  });
}

void Runtime::shutdown(std::chrono::milliseconds grace) {
  for (Worker& worker : running_) retired_.push_back(std::move(worker));
  running_.clear();
  {
    std::lock_guard guard(core_->lock);
    core_->closed = true;
    core_->queue.clear();
    for (Worker& worker : retired_) worker.state->stopped = true;
  }
  for (Worker& worker : retired_) worker.state->stop.request_stop();

  {
    std::unique_lock guard(core_->lock);
    core_->finished.wait_for(guard, grace, [&] {
      return std::all_of(retired_.begin(), retired_.end(), [](const Worker& w) { return w.state->finished; });
    });
  }
  reap_finished();
  for (Worker& worker : retired_) {
    log::warn("shell", "a subscription did not stop in time and was left to the process exit");
    worker.thread.detach();
  }
  retired_.clear();
}

}  // namespace kp::shell
