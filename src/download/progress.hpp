// One event of the download-and-install pipeline.
#pragma once

#include <variant>

#include "diagnostics/error.hpp"

namespace kp {

namespace progress {
struct Retry {
  bool operator==(const Retry&) const = default;
};
struct Started {
  bool operator==(const Started&) const = default;
};
struct Advanced {
  float percent = 0.0F;
  bool operator==(const Advanced&) const = default;
};
struct Finished {
  bool operator==(const Finished&) const = default;
};
struct Errored {
  InstallerError error;
  bool operator==(const Errored&) const = default;
};
}  // namespace progress

// Retry, Started, Advanced, Finished, Errored, in that order. Retry comes only from the
// "Try again" button; the pipeline never emits it.
using Progress = std::variant<progress::Retry, progress::Started, progress::Advanced, progress::Finished,
                              progress::Errored>;

}  // namespace kp
