#include "api/body_reader.h"

#include <string>

namespace varno {

using json::defaulted;
using json::nullable;
using json::required;

const json::Record<CreateSessionBody>& json_record(json::Type<CreateSessionBody>) {
  using B = CreateSessionBody;
  static const json::Record<B> r{
      "CreateSessionBody",
      {nullable<&B::title>("title"), nullable<&B::modelId>("modelId"),
       nullable<&B::systemPrompt>("systemPrompt"), nullable<&B::temperature>("temperature"),
       nullable<&B::topP>("topP"), nullable<&B::maxTokens>("maxTokens"), nullable<&B::workspace>("workspace"),
       nullable<&B::webEnabled>("webEnabled"), nullable<&B::autoApprove>("autoApprove")}};
  return r;
}

const json::Record<RenameBody>& json_record(json::Type<RenameBody>) {
  static const json::Record<RenameBody> r{"RenameBody", {required<&RenameBody::title>("title")}};
  return r;
}

const json::Record<SettingsBody>& json_record(json::Type<SettingsBody>) {
  using B = SettingsBody;
  static const json::Record<B> r{
      "SettingsBody",
      {required<&B::systemPrompt>("systemPrompt"), required<&B::temperature>("temperature"),
       required<&B::topP>("topP"), required<&B::maxTokens>("maxTokens"), nullable<&B::modelId>("modelId"),
       defaulted<&B::workspace>("workspace"), defaulted<&B::webEnabled>("webEnabled"),
       defaulted<&B::autoApprove>("autoApprove")}};
  return r;
}

const json::Record<AppendMessageBody>& json_record(json::Type<AppendMessageBody>) {
  using B = AppendMessageBody;
  static const json::Record<B> r{"AppendMessageBody",
                                 {required<&B::role>("role"), required<&B::content>("content"),
                                  nullable<&B::reasoning>("reasoning"), defaulted<&B::tools>("tools")}};
  return r;
}

const json::Record<AttachBody>& json_record(json::Type<AttachBody>) {
  using B = AttachBody;
  static const json::Record<B> r{"AttachBody",
                                 {required<&B::name>("name"), required<&B::contentBase64>("contentBase64")}};
  return r;
}

const json::Record<AgentTurn>& json_record(json::Type<AgentTurn>) {
  using B = AgentTurn;
  static const json::Record<B> r{"AgentTurn", {required<&B::role>("role"), required<&B::content>("content")}};
  return r;
}

const json::Record<AgentBody>& json_record(json::Type<AgentBody>) {
  using B = AgentBody;
  static const json::Record<B> r{
      "AgentBody",
      {required<&B::messages>("messages"), defaulted<&B::systemPrompt>("systemPrompt"),
       defaulted<&B::temperature>("temperature"), defaulted<&B::topP>("topP"),
       defaulted<&B::maxTokens>("maxTokens"), defaulted<&B::workspace>("workspace"),
       defaulted<&B::sessionId>("sessionId"), defaulted<&B::webEnabled>("webEnabled"),
       defaulted<&B::autoApprove>("autoApprove"), defaulted<&B::selection>("selection")}};
  return r;
}

const json::Record<DecisionBody>& json_record(json::Type<DecisionBody>) {
  using B = DecisionBody;
  static const json::Record<B> r{"DecisionBody",
                                 {required<&B::callId>("callId"), required<&B::approved>("approved")}};
  return r;
}

const json::Record<DownloadStartReq>& json_record(json::Type<DownloadStartReq>) {
  using B = DownloadStartReq;
  static const json::Record<B> r{"DownloadStartReq",
                                 {required<&B::modelId>("modelId"), required<&B::quantLabel>("quantLabel")}};
  return r;
}

const json::Record<OllamaAdoptReq>& json_record(json::Type<OllamaAdoptReq>) {
  using B = OllamaAdoptReq;
  static const json::Record<B> r{
      "OllamaAdoptReq", {required<&B::name>("name"), required<&B::tag>("tag"), defaulted<&B::mode>("mode")}};
  return r;
}

const json::Record<RelocateReq>& json_record(json::Type<RelocateReq>) {
  static const json::Record<RelocateReq> r{"RelocateReq", {required<&RelocateReq::path>("path")}};
  return r;
}

const json::Record<RuntimeStartReq>& json_record(json::Type<RuntimeStartReq>) {
  using B = RuntimeStartReq;
  static const json::Record<B> r{
      "RuntimeStartReq",
      {required<&B::modelPath>("modelPath"), required<&B::modelId>("modelId"),
       required<&B::quantLabel>("quantLabel"), required<&B::nGpuLayers>("nGpuLayers"),
       required<&B::contextLength>("contextLength"), defaulted<&B::kvTypeBytes>("kvTypeBytes"),
       defaulted<&B::runtimeArgs>("runtimeArgs")}};
  return r;
}

const json::Record<BenchmarkReq>& json_record(json::Type<BenchmarkReq>) {
  using B = BenchmarkReq;
  static const json::Record<B> r{"BenchmarkReq",
                                 {required<&B::modelId>("modelId"), required<&B::quantLabel>("quantLabel"),
                                  required<&B::contextLength>("contextLength")}};
  return r;
}

const json::Record<ToggleReq>& json_record(json::Type<ToggleReq>) {
  static const json::Record<ToggleReq> r{"ToggleReq", {required<&ToggleReq::enabled>("enabled")}};
  return r;
}

void check_json_body(const http::Request& req, std::size_t limit) {
  if (!http::is_json_content_type(req.headers.get("content-type"))) {
    throw http::Rejection(415, std::string(http::kNotJsonContentType));
  }
  if (req.body.size() > limit) throw http::Rejection(413, std::string(http::kBodyTooLarge));
}

http::Rejection body_rejection(const json::ReadError& e) {
  if (e.kind() == json::ReadError::Kind::syntax) {
    return http::Rejection(400, std::string("Failed to parse the request body as JSON: ") + e.what());
  }
  return http::Rejection(
      422, std::string("Failed to deserialize the JSON body into the target type: ") + e.what());
}

nlohmann::json read_json_value_body(const http::Request& req, std::size_t limit) {
  check_json_body(req, limit);
  try {
    return json::parse_value(req.body);
  } catch (const json::ReadError& e) {
    throw body_rejection(e);
  }
}

}  // namespace varno
