// What the seal's format and its checks share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quarrix::platform::codeseal {

// One entry of a bundle, or a program's own bytes (path ".").
struct Entry {
  std::string path;  // relative to the bundle
  uint32_t mode = 0;
  bool directory = false;
  uint64_t size = 0;
  std::string sha256;  // lowercase hex; files only
};

// The signed part of a seal listing entries.
std::string SealBody(std::vector<Entry> entries);

}  // namespace quarrix::platform::codeseal
