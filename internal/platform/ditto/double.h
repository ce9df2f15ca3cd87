// A test stand-in for the copier: copies for real unless told to fail a
// source, and records what it copied.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/ditto/ditto.h"

namespace quarrix::platform::ditto {

class ScriptedCopier {
 public:
  // Copies of src fail with text, without copying anything.
  void Fail(const std::string& src, std::string text);
  std::vector<std::pair<std::string, std::string>> Calls() const;
  Copier AsCopier();

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> fail_;
  std::vector<std::pair<std::string, std::string>> calls_;
};

}  // namespace quarrix::platform::ditto
