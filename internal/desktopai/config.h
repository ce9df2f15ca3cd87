// Provider settings as the model client sees them, and the rules every
// stored provider setting must pass.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace quarrix::desktopai {

struct Config {
  std::string Mode;  // "local", "private" or "cloud"
  std::string Endpoint;
  std::string Model;
  bool CloudDataConsent = false;
  bool PrivateHTTPConsent = false;

  // Checks the settings and returns the normalized chat-completions URL
  // (scheme, "://", host with port, path): keys are bound to this text.
  base::Result<std::string> Validate() const;
};

}  // namespace quarrix::desktopai
