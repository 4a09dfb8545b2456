/*
 * Builds the JSON sent to the model server and turns its streamed reply back into text and tool
 * calls. `feed` cuts incoming chunks into lines and passes each finished one to `handle_line`,
 * which parses the payload, extends the answer and hands tool-call fragments to `join_piece`.
 * Partial lines, the answer and half-built calls stay in the object between chunks, so chunks must
 * be fed in arrival order.
 */
#include "agent/completion_stream.h"

#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "json/model_output.h"
#include "json/writer.h"

namespace varno {

std::string chat_request_body(const nlohmann::json& messages, const ChatSettings& settings,
                              const nlohmann::json* tools) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.member("max_tokens", settings.max_tokens);
  w.key("messages").value(messages);
  w.member("model", "varno");
  w.member("stream", true);
  w.key("temperature").f64(static_cast<double>(settings.temperature));
  if (tools) {
    w.member("tool_choice", "auto");
    w.key("tools").value(*tools);
  }
  w.key("top_p").f64(static_cast<double>(settings.top_p));
  w.end_object();
  return out;
}

// `position` counts from zero, so a first call without an id becomes "call_0". The result depends
// on the position, so the calls must keep their order wherever this id is used again.
std::string model_call_id(const ToolCall& call, std::size_t position) {
  if (!call.id.empty()) return call.id;
  return "call_" + std::to_string(position);
}

nlohmann::json assistant_message(const std::string& answer, const std::vector<ToolCall>& calls) {
  nlohmann::json list = nlohmann::json::array();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // The arguments go in as a JSON string exactly as the model wrote them, so text that is not
    // valid JSON cannot break the message.
    list.push_back({{"function", {{"arguments", calls[i].arguments}, {"name", calls[i].name}}},
                    {"id", model_call_id(calls[i], i)},
                    {"type", "function"}});
  }
  return {{"content", answer}, {"role", "assistant"}, {"tool_calls", std::move(list)}};
}

std::vector<std::string> CompletionStream::feed(std::string_view chunk) {
  std::vector<std::string> tokens;
  std::size_t start = 0;  // the first byte of `chunk` not yet taken
  while (start < chunk.size()) {
    // A line ends at CR LF, LF or CR; the LF of a CR LF then ends an empty line, which says nothing.
    const auto lf = chunk.find_first_of("\r\n", start);
    // The piece keeps its line end: "data: a\r\ndata: b" gives "data: a\r", then "\n", then "data:
    // b", which has no end yet and is buffered.
    const std::size_t end = lf == std::string_view::npos ? chunk.size() : lf + 1;
    const std::string_view piece = chunk.substr(start, end - start);
    start = end;
    if (dropping_) {
      // The rest of an over-long line, up to and including its line end.
      if (lf != std::string_view::npos) dropping_ = false;
      continue;
    }
    // The extra 1 leaves room for the line end, so a line of exactly 16777216 bytes plus its CR or
    // LF still passes.
    if (buffer_.size() + piece.size() > kMaxLineBytes + 1) {
      logger("varno")->warn("dropped a line of the model's stream longer than {} bytes", kMaxLineBytes);
      buffer_.clear();
      // Clearing alone would keep the capacity, which may have grown to about 16 MiB.
      buffer_.shrink_to_fit();
      // When this piece already holds the line end, nothing is left to skip and the next line is
      // read normally.
      dropping_ = lf == std::string_view::npos;
      continue;
    }
    if (lf == std::string_view::npos) {
      buffer_.append(piece);  // the start of a line that a later chunk ends
    } else if (buffer_.empty()) {
      handle_line(piece, tokens);
    } else {
      buffer_.append(piece);
      handle_line(buffer_, tokens);
      // Cleared only after the call, because `handle_line` reads through a view of this buffer.
      buffer_.clear();
    }
  }
  return tokens;
}

void CompletionStream::handle_line(std::string_view raw, std::vector<std::string>& tokens) {
  // Decoding waits for the whole line, so a character whose bytes were split between two chunks is
  // joined before it is checked.
  const std::string decoded = to_valid_utf8(raw);
  const std::string_view line = trim_white_space(decoded);
  constexpr std::string_view kData = "data:";
  if (!line.starts_with(kData)) return;
  const std::string_view payload = trim_white_space(line.substr(kData.size()));
  if (payload.empty() || payload == "[DONE]") return;
  // Looked into only, so at any depth.
  const auto doc = json::parse_model_output(payload, json::Nesting::kAny);
  // A payload that does not parse costs only its own line; the stream goes on.
  if (doc.is_discarded() || !doc.is_object()) return;
  // The last chunk carries the answer's figures, beside its finish reason or with no choice at all.
  if (auto t = doc.find("timings"); t != doc.end() && t->is_object()) timings_ = answer_timings(*t);
  const auto choices = doc.find("choices");
  if (choices == doc.end() || !choices->is_array() || choices->empty()) return;
  const auto& first = (*choices)[0];
  if (!first.is_object()) return;
  const auto delta = first.find("delta");
  if (delta == first.end() || !delta->is_object()) return;
  // The type check also skips a null `content`.
  if (auto content = delta->find("content"); content != delta->end() && content->is_string()) {
    const auto& text = content->get_ref<const std::string&>();
    if (!text.empty()) {
      answer_ += text;
      tokens.push_back(text);
    }
  }
  if (auto calls = delta->find("tool_calls"); calls != delta->end() && calls->is_array()) {
    for (const auto& piece : *calls) join_piece(piece);
  }
}

void CompletionStream::join_piece(const nlohmann::json& piece) {
  std::size_t position = 0;
  if (piece.is_object()) {
    // A missing, negative or non-integer index leaves the position at 0, so the piece joins the
    // first call.
    if (auto index = piece.find("index"); index != piece.end() && index->is_number_unsigned()) {
      const auto value = index->get<std::uint64_t>();
      // Compared before the list grows, so a huge index cannot force a huge allocation; 255 is the
      // last one accepted.
      if (value >= kMaxToolCalls) return;
      position = static_cast<std::size_t>(value);
    }
  }
  // Index 2 on an empty list makes three entries, the first two blank until their own pieces come.
  // The reference below must be taken after this, since resizing can move the elements.
  if (calls_.size() < position + 1) calls_.resize(position + 1);
  if (!piece.is_object()) return;
  ToolCall& call = calls_[position];
  if (auto id = piece.find("id");
      id != piece.end() && id->is_string() && !id->get_ref<const std::string&>().empty()) {
    // Id and name replace the earlier value, while arguments are appended: `{"a"` followed by
    // `:1}` becomes `{"a":1}`.
    call.id = id->get<std::string>();
  }
  auto function = piece.find("function");
  if (function == piece.end() || !function->is_object()) return;
  if (auto name = function->find("name");
      name != function->end() && name->is_string() && !name->get_ref<const std::string&>().empty()) {
    call.name = name->get<std::string>();
  }
  if (auto args = function->find("arguments"); args != function->end() && args->is_string()) {
    call.arguments += args->get_ref<const std::string&>();
  }
}

}  // namespace varno
