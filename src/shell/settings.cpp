/*
 * Turns a ShellError into one line of text: a fixed phrase for its kind, then a colon and the
 * detail when there is one.
 */
#include "shell/settings.hpp"

namespace kp::shell {

std::string describe(const ShellError& error) {
  std::string what;
  switch (error.what) {
    case ShellError::What::Executor: what = "the task executor could not be created"; break;
    case ShellError::What::Window: what = "the window could not be created"; break;
    case ShellError::What::Graphics: what = "the graphics context could not be created"; break;
  }
  if (error.detail.empty()) return what;
  return what + ": " + error.detail;
}

}  // namespace kp::shell
