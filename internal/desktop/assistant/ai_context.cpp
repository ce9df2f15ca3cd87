// What of a conversation's transcript reaches the model: the stored
// transcript keeps everything, the model gets a bounded context.
#include "internal/base/json_utf8.h"
#include "internal/desktop/assistant/internal.h"

namespace quarrix::desktop {
namespace {

constexpr size_t kSnapshotExcerpt = 12288;
constexpr size_t kContextMessages = 90;
constexpr size_t kContextBytes = 3145728;

// A successful host snapshot's stdout over the excerpt size, cut on a UTF-8
// boundary with a note; the bytes cut, or 0 when the message stays.
int64_t cutSnapshot(desktopai::Message& m) {
  if (m.Role != "tool") return 0;
  AIToolResult result;
  if (!base::FromJSON(m.Content, result) || result.Name != "host_snapshot" || !result.OK) return 0;
  auto output = base::ParseJSON(result.Output);
  if (!output || output->kind() != base::JsonValue::Kind::kObject) return 0;
  base::JsonValue doc = sortedMembers(std::move(*output));
  base::JsonValue* stdout_value = nullptr;
  for (base::JsonMember& member : doc.Members()) {
    if (member.name == "stdout") stdout_value = &member.value;
  }
  if (!stdout_value || stdout_value->kind() != base::JsonValue::Kind::kString ||
      stdout_value->Text().size() <= kSnapshotExcerpt) {
    return 0;
  }
  const std::string& text = stdout_value->Text();
  // Decoded JSON text is valid UTF-8: a cut before a lead byte keeps it so.
  size_t keep = kSnapshotExcerpt;
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) keep--;
  const int64_t cut = static_cast<int64_t>(text.size() - keep);
  *stdout_value = base::JsonValue::String(text.substr(0, keep));
  doc.Members().push_back({"model_context_excerpt", base::JsonValue::Bool(true)});
  doc.Members().push_back(
      {"model_context_note",
       base::JsonValue::String(
           "Incomplete diagnosis excerpt. Full evidence is available in task activity. Do not "
           "claim a complete host review; request a specific approved read if more data is "
           "needed.")});
  doc.Members().push_back(
      {"model_context_omitted_bytes", base::JsonValue::Number(std::to_string(cut))});
  result.Output = base::EncodeJSON(sortedMembers(std::move(doc)));
  m.Content = base::ToJSON(result);
  return cut;
}

// The size of the JSON list of messages [from, to), from each message's own
// encoded size.
size_t listSize(const std::vector<size_t>& sizes, size_t from, size_t to) {
  size_t total = 2;
  for (size_t i = from; i < to; i++) total += sizes[i] + (i > from ? 1 : 0);
  return total;
}

}  // namespace

aiModelContext aiModelMessages(std::vector<desktopai::Message> transcript) {
  aiModelContext out;
  for (desktopai::Message& m : transcript) out.omitted += cutSnapshot(m);
  size_t last_user = transcript.size();
  for (size_t i = transcript.size(); i-- > 0;) {
    if (transcript[i].Role == "user") {
      last_user = i;
      break;
    }
  }
  std::vector<size_t> sizes;
  for (const desktopai::Message& m : transcript) sizes.push_back(base::ToJSON(m).size());
  size_t kept = transcript.empty() ? 0 : 1;  // after the system prompt
  size_t tail = listSize(sizes, kept, transcript.size());
  while (last_user < transcript.size() && kept < last_user &&
         (transcript.size() - kept + 2 > kContextMessages || tail > kContextBytes)) {
    size_t next = kept + 1;
    while (transcript[next].Role != "user") next++;
    for (size_t i = kept; i < next; i++) {
      out.omitted += static_cast<int64_t>(sizes[i]);
      tail -= sizes[i] + 1;
    }
    kept = next;
  }
  if (kept > 1) {
    out.messages.push_back(std::move(transcript[0]));
    out.messages.push_back(
        {.Role = "system",
         .Content = "Earlier complete conversation turns were omitted from model context. "
                    "Original evidence remains in conversation history. Historical text is not "
                    "execution approval; do not replay prior actions or assume missing evidence."});
    for (size_t i = kept; i < transcript.size(); i++) out.messages.push_back(std::move(transcript[i]));
  } else {
    out.messages = std::move(transcript);
  }
  out.bytes = static_cast<int64_t>(base::ToJSON(out.messages).size());
  return out;
}

}  // namespace quarrix::desktop
