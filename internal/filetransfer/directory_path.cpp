/*
 * Trims trailing slashes from slash-led drive paths and passes other paths through.
 */
#include "internal/filetransfer/filetransfer.h"

namespace quarrix::filetransfer {

std::string DirectoryPath(std::string_view path) {
  const bool drive = path.size() > 3 && path[0] == '/' &&
                     ((path[1] >= 'A' && path[1] <= 'Z') || (path[1] >= 'a' && path[1] <= 'z')) &&
                     path[2] == ':' && path[3] == '/';
  if (!drive) return std::string(path);
  while (path.size() > 3 && path.back() == '/') path.remove_suffix(1);
  // The loop stops at three characters, so "/C:/" comes out as "/C:".
  return std::string(path);
}

}  // namespace quarrix::filetransfer
