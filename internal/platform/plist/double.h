// A test stand-in for the property-list reader: answers from a table of
// (path, key) pairs, else reads for real.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "internal/platform/plist/plist.h"

namespace quarrix::platform::plist {

class ScriptedExtractor {
 public:
  // Reading key of path gives value, or fails with the text when fail.
  void Answer(const std::string& path, const std::string& key, std::string value,
              bool fail = false);
  int Calls() const;
  Extractor AsExtractor();

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::pair<std::string, bool>> answers_;
  int calls_ = 0;
};

}  // namespace quarrix::platform::plist
