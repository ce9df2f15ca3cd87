/*
 * Parses the text into a libxml2 tree, checks it from the root inwards, then walks the dictionary
 * one key and value at a time. The walk goes on to the end after a match, so a repeated key or a
 * malformed pair further on still fails the call.
 */
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>
#include <optional>

#include "internal/platform/plist/plist.h"

namespace quarrix::platform::plist {

namespace {

struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};

// Accepts null, so callers can pass what NextElement returned without a check of their own.
bool Named(const xmlNode* n, const char* name) {
  return n != nullptr && n->type == XML_ELEMENT_NODE &&
         xmlStrcmp(n->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

// Returns n itself when it is an element; to move on, callers pass n->next. Blank text and
// comments between elements are skipped this way.
const xmlNode* NextElement(const xmlNode* n) {
  while (n != nullptr && n->type != XML_ELEMENT_NODE) n = n->next;
  return n;
}

// The text of an element made of text and CDATA only; false for anything
// else inside it (elements, entity references).
bool TextOf(const xmlNode* e, std::string& out) {
  // The caller reuses one buffer for successive keys, so the previous text has to go.
  out.clear();
  for (const xmlNode* c = e->children; c != nullptr; c = c->next) {
    if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
      if (c->content != nullptr) out += reinterpret_cast<const char*>(c->content);
    } else if (c->type != XML_COMMENT_NODE) {
      return false;
    }
  }
  return true;
}

}  // namespace

base::Result<std::string> ExtractStringFromXML(std::string_view xml, std::string_view key) {
  // This bound also keeps the narrowing of the size to int below in range.
  if (xml.size() > kMaxPlistSize) return base::Error("property list is too large");
  // No entity substitution, no DTD loading, no network: what is read is
  // what the file says.
  std::unique_ptr<xmlDoc, DocFree> doc(
      xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "Info.plist", nullptr,
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!doc) return base::Error("property list does not read as XML");
  // A DOCTYPE without entity declarations passes; one declared entity is enough to refuse the
  // list, used or not.
  if (doc->intSubset != nullptr && doc->intSubset->entities != nullptr) {
    return base::Error("property list declares entities");
  }
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!Named(root, "plist")) return base::Error("property list has no <plist> root");
  const xmlNode* dict = NextElement(root->children);
  if (!Named(dict, "dict") || NextElement(dict->next) != nullptr) {
    return base::Error("property list holds no single top-level dictionary");
  }
  std::optional<std::string> found;
  std::string text;
  for (const xmlNode* k = NextElement(dict->children); k != nullptr;) {
    const xmlNode* v = NextElement(k->next);
    // In <key>K</key><key>L</key><string>b</string> the value found for K is another key, so the
    // list is refused instead of being paired off by one.
    if (!Named(k, "key") || v == nullptr || Named(v, "key")) {
      return base::Error("property list dictionary is malformed");
    }
    if (!TextOf(k, text)) return base::Error("property list key is malformed");
    if (text == key) {
      if (found) return base::Error("property list repeats key " + std::string(key));
      std::string value;
      // Only the value of the wanted key has its type checked; other keys may hold anything.
      if (!Named(v, "string") || !TextOf(v, value)) {
        return base::Error("property list value of " + std::string(key) + " is not a string");
      }
      found = std::move(value);
    }
    // Steps over the value as a whole, so keys inside a nested dictionary are never compared.
    k = NextElement(v->next);
  }
  if (!found) return base::Error("property list has no key " + std::string(key));
  return *found;
}

}  // namespace quarrix::platform::plist
