/*
 * Reports the QUARRIX_VERSION macro, or "dev" when the build defines none.
 */
#include "internal/buildinfo/buildinfo.h"

#ifndef QUARRIX_VERSION
#define QUARRIX_VERSION "dev"
#endif

namespace quarrix::buildinfo {

std::string_view Version() { return QUARRIX_VERSION; }

}  // namespace quarrix::buildinfo
