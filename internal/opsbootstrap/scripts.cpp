#include "internal/opsbootstrap/scripts.h"

#include "internal/base/json.h"

namespace quarrix::opsbootstrap {

base::Result<std::string> EmbeddedScript(std::string_view name) {
  // The document is built from the files at build time; decoding it can only
  // fail if the build is broken, which the tests catch.
  static const base::Result<base::JsonValue> document = base::ParseJSON(EmbeddedScriptsJSON());
  if (!document) return base::Error("embedded installer scripts: " + document.error().Message());
  const base::JsonValue* text = document->Find(name);
  if (text == nullptr || text->kind() != base::JsonValue::Kind::kString) {
    return base::Error("unknown installer script");
  }
  return text->Text();
}

}  // namespace quarrix::opsbootstrap
