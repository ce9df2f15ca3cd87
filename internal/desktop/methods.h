// The page's one door into the program: every method of the bound object,
// from one table (name, arguments, result, gate, operation). The table
// drives the forwarders here, the methods the window shell binds (its page
// script defines one function per bound method) and the TypeScript
// declarations of the front end.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/desktop/access.h"

namespace quarrix::desktop {

enum class ArgKind { kString, kInt, kUint32, kBool, kStrings, kRecord };

struct MethodArg {
  std::string name;    // the page's parameter name
  ArgKind kind;
  std::string record;  // the record's name for kRecord
};

// Runs an App method with decoded arguments; the answer is JSON text.
struct MethodRow;
using MethodOp = std::function<base::Result<std::string>(App&, const MethodRow&,
                                                         const std::vector<base::JsonValue>&)>;

struct MethodRow {
  std::string name;
  std::vector<MethodArg> args;
  std::string result;  // the result's type as the page sees it ("void": none)
  bool gated;          // passes the activity gate after the lock check
  bool own;            // one of Access's own three methods
  std::string missing;  // the feature that is not built yet, else empty
  MethodOp op;
  // Kinds of the operation's parameters, to check against args.
  std::vector<ArgKind> opKinds;
};

// Every method the page can call, in the page's order.
const std::vector<MethodRow>& methodTable();

// One page call. args is the JSON array of the page's positional
// arguments; the answer is the result as JSON ("null" for none), or the
// error whose message the page shows.
base::Result<std::string> CallMethod(Access& access, std::string_view method,
                                     std::string_view args);

// One bound method for the window shell: the page's argument array in,
// JSON or the error out.
struct BoundMethod {
  std::string name;
  std::function<base::Result<std::string>(std::string_view args)> call;
};
// Every row of the table as a bound method of access, in table order.
std::vector<BoundMethod> AccessMethods(Access& access);

// TypeScript declarations of the same object for the front end.
std::string TypeScriptDeclarations();

}  // namespace quarrix::desktop
