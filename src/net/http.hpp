// The whole network layer in one include: errors, client and response, text bodies, retries.
#pragma once

#include "net/http_client.hpp"     // IWYU pragma: export
#include "net/net_error.hpp"  // IWYU pragma: export
#include "net/retry.hpp"      // IWYU pragma: export
#include "net/body_text.hpp"       // IWYU pragma: export
