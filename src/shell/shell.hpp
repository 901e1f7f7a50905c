// The message-driven GUI shell: everything an application needs, in one include.
#pragma once

#include "shell/render.hpp"
#include "shell/run.hpp"
#include "shell/runtime.hpp"
#include "shell/settings.hpp"
#include "shell/subscription.hpp"
#include "shell/theme.hpp"
#include "shell/widgets.hpp"
