/*
 * Compares the written JSON byte for byte with expected text: a fresh status, one with every field
 * set, and a stopped one inside the response envelope. Whole strings are compared, so a change in
 * key order, spacing or null handling fails here.
 */
#include <gtest/gtest.h>

#include "json/writer.h"
#include "runtime/endpoints.h"

namespace varno {
namespace {

TEST(RuntimeStatusJson, ExactForms) {
  EXPECT_EQ(
      json::to_json(initial_runtime_status()),
      R"({"kind":"stopped","modelId":null,"quantLabel":null,"pid":null,"port":null,"contextLength":2048,)"
      R"("nGpuLayers":0,"startedAt":null,"message":null,"supportsTools":false})");
  RuntimeStatus s;
  s.kind = RuntimeKind::error;
  s.model_id = "org/m";
  s.quant_label = "Q4_K_M";
  s.pid = 4242;
  s.port = 50001;
  s.context_length = 4096;
  s.n_gpu_layers = -1;
  // The fraction .5 is written back as .500: times carry three digits of milliseconds.
  s.started_at = *parse_rfc3339("2025-03-04T05:06:07.5Z");
  s.message = "line\n\"tail\"";
  s.supports_tools = true;
  EXPECT_EQ(
      json::to_json(s),
      R"({"kind":"error","modelId":"org/m","quantLabel":"Q4_K_M","pid":4242,"port":50001,"contextLength":4096,)"
      R"("nGpuLayers":-1,"startedAt":"2025-03-04T05:06:07.500Z","message":"line\n\"tail\"","supportsTools":true})");
  // A stopped status has context length 0, unlike the initial one, which starts at 2048.
  const auto r = respond_runtime_status(stopped_runtime_status());
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"ok":true,"data":{"kind":"stopped","modelId":null,"quantLabel":null,"pid":null,)"
                    R"("port":null,"contextLength":0,"nGpuLayers":0,"startedAt":null,"message":null,)"
                    R"("supportsTools":false},"error":null})");
}

}  // namespace
}  // namespace varno
