// Long-running event sources named by the application and kept alive by the shell.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <typeindex>
#include <typeinfo>

namespace kp::shell {

// A source's identity: the type of its key and the key's value. Equal identities across
// batches mean "the same source", which keeps running untouched.
struct SubscriptionId {
  std::type_index type;
  std::int64_t key;
  bool operator==(const SubscriptionId&) const = default;
};

template <class Key>
SubscriptionId subscription_id(std::int64_t key) {
  return SubscriptionId{std::type_index(typeid(Key)), key};
}

// Queues one message for the GUI thread: a value of the application's Message type itself,
// not one of its alternatives. Returns false once the source has been stopped (or the shell
// has ended); the message is then dropped.
using Post = std::function<bool(std::any message)>;

// `run` is called once on a worker thread of its own. It should return soon after the stop
// token is triggered; one that does not is abandoned when the shell ends.
struct Subscription {
  SubscriptionId id;
  std::function<void(std::stop_token, Post)> run;
};

}  // namespace kp::shell
