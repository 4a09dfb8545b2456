#include "runtime/server_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <sstream>

#include "gguf/gguf.h"
#include "platform/process.h"
#include "support/gguf_writer.h"
#include "support/temp_home.h"

namespace varno {
namespace {

using Args = std::vector<std::string>;

TEST(ReservedArgs, FilterDropsReservedFlagsAndTheirSeparateValues) {
  // Flags that only read or write local files, or set the server's own settings.
  const Args kept = {"--grammar-file",
                     "g.gbnf",
                     "--log-file",
                     "l.txt",
                     "--chat-template-file",
                     "t.jinja",
                     "--lora",
                     "a.gguf",
                     "--mmproj",
                     "p.gguf",
                     "-md",
                     "d.gguf",
                     "--spec-default",
                     "--no-host",
                     "--media-path",
                     "m",
                     "--slot-save-path",
                     "s",
                     "--offline",
                     "--no-mmproj",
                     "--models-dir",
                     "d"};
  struct Case {
    Args in;
    Args out;
  } cases[] = {
      {{"-c", "8192", "--flash-attn"}, {"--flash-attn"}},
      {{"--ctx-size=8192", "--flash-attn"}, {"--flash-attn"}},
      {{"--CTX-SIZE", "8192"}, {"--CTX-SIZE", "8192"}},  // case-sensitive
      {{"-m", "-c", "word"}, {"word"}},                  // "-c" is dropped as the value of "-m"
      {{"--mlock", "--port"}, {"--mlock"}},              // a reserved flag last drops only itself
      {{"--model=a=b", "--mlock"}, {"--mlock"}},
      {{"--metrics", "--jinja"}, {"--metrics", "--jinja"}},
      {{"--gpu-layers", "99", "-ctk", "f16", "-ctv=f16", "-t", "4"}, {"-t", "4"}},
      {{"-hf", "org/repo", "--hf-repo=x", "--hf-file", "f.gguf", "-mu", "http://x", "--model-url=y", "-fa"},
       {"-fa"}},
      {{"--host", "0.0.0.0", "-ngl", "5", "--n-gpu-layers=1", "--cache-type-k", "f32", "--cache-type-v=f32"},
       {}},
      {{"-hfr", "org/repo", "-hff", "f.gguf", "-dr", "x", "--docker-repo=y", "-t", "1"}, {"-t", "1"}},
      // Who may use the server: its key, its CORS answers, its web page, its own tools and files.
      {{"--api-key", "k", "--api-key-file=/tmp/k", "--api-key-file", "/tmp/k", "-t", "1"}, {"-t", "1"}},
      {{"--cors-origins", "*", "--cors-headers=*", "--cors-methods", "GET", "-t", "1"}, {"-t", "1"}},
      {{"--path", "/", "--tools", "all", "--tools-runtime=x", "--mcp-servers-config", "c",
        "--mcp-servers-json", "{}", "-fa"},
       {"-fa"}},
      {{"--ui-config", "{}", "--webui-config-file=f", "--ui-config-file", "f", "--webui-config", "{}"}, {}},
      // Switches take no value: the item after one is kept.
      {{"--webui", "-t", "1"}, {"-t", "1"}},
      {{"--ui", "--no-ui", "--no-webui", "--agent", "-ag", "--no-agent", "-no-ag", "--ui-mcp-proxy",
        "--webui-mcp-proxy", "--no-ui-mcp-proxy", "--no-webui-mcp-proxy", "--cors-credentials",
        "--no-cors-credentials", "--reuse-port", "--mlock"},
       {"--mlock"}},
      // The server reads "_" as "-" in a long flag; so does the filter. A short flag is read as written.
      {{"--api_key", "k", "--cors_origins=*", "--n_gpu_layers", "9", "--no_webui", "-t", "1"}, {"-t", "1"}},
      {{"-api_key", "k"}, {"-api_key", "k"}},
      {{"--API-KEY", "k"}, {"--API-KEY", "k"}},
      // What would fetch: the hub and every URL, for the model, its draft and its projector.
      {{"--mmproj-url", "http://x/m.gguf", "-mmu", "http://y", "--mmproj_url=z", "-t", "1"}, {"-t", "1"}},
      {{"-hfd", "org/draft", "-hfrd", "o/d", "--hf-repo-draft", "x", "--spec-draft-hf", "y",
        "--spec_draft_hf=z", "-hft", "token", "--hf-token", "t", "--hf_file", "f", "-fa"},
       {"-fa"}},
      // Presets name a model on the hub and a port of their own; they take no value.
      {{"--gpt-oss-20b-default", "-t", "1", "--fim-qwen-7b-spec", "--embd_gemma_default",
        "--vision-gemma-4b-default", "--models-preset", "p.ini", "--models_preset=q.ini", "--mlock"},
       {"-t", "1", "--mlock"}},
      // Where, under what path and in what scheme the server answers, and other machines it would reach.
      {{"--api-prefix", "/x", "--api_prefix=/y", "--host", "/tmp/s.sock", "--rpc", "127.0.0.1:50052",
        "--ssl-key-file", "k.pem", "--ssl_cert_file=c.pem", "-t", "1"},
       {"-t", "1"}},
      // The families hold for names a later release may add.
      {{"-hfx", "v", "--hf-mirror", "v", "--tokenizer-url", "v", "--lora-repo", "v", "--new-model-default",
        "--draft-spec", "--server-presets-preset", "v", "--mlock"},
       {"--mlock"}},
      {kept, kept},  // stay
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filter_reserved_args(c.in), c.out) << ::testing::PrintToString(c.in);
  }
}

// One option of the server's --help: its spellings, whether it takes a value, and its entry (the
// spellings, the value and the text, on one line).
struct HelpOption {
  Args flags;
  bool takes_value = false;
  std::string entry;
};

// The options of `llama-server --help`. An option starts on a line of its own with its spellings
// ("-hf,   -hfr, --hf-repo"), then, after one space, the value it takes, or, after the padding, its text;
// the text goes on in the indented lines below. Section rules ("----- common params -----") are skipped.
std::vector<HelpOption> parse_help(const std::string& help) {
  std::vector<HelpOption> options;
  std::istringstream in(help);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("-----", 0) == 0) continue;
    if (line.rfind("-", 0) != 0) {
      const auto text = line.find_first_not_of(' ');
      if (!options.empty() && text != std::string::npos) options.back().entry += " " + line.substr(text);
      continue;
    }
    HelpOption option;
    std::size_t at = 0;
    while (true) {
      const auto end = line.find_first_of(" ,", at);
      option.flags.push_back(line.substr(at, end - at));
      if (end == std::string::npos || line[end] == ' ') {
        at = std::min(end, line.size());
        break;
      }
      at = line.find_first_not_of(' ', end + 1);
    }
    option.takes_value = at + 1 < line.size() && line[at + 1] != ' ';
    option.entry = line;
    options.push_back(std::move(option));
  }
  return options;
}

// The bundled server's own option list: every option whose entry speaks of downloading, a URL, the hub,
// a host, a port, a preset, or where the server listens or serves from, is reserved in every spelling
// the server reads, and each reserved flag takes a value exactly when the server's does. A release that
// adds such a flag fails here until the filter knows it. The few that speak so and only touch memory or
// local files are named, and stay allowed. The environment variable of an option ("(env: NAME)", and
// for a switch that can be turned off also the LLAMA_ARG_NO_ form the server reads) is left out of the
// server's environment exactly when the option is reserved.
TEST(ReservedArgs, TheBundledServersFetchingAndBindingFlagsAreAllReserved) {
  const std::filesystem::path server = VARNO_BUNDLED_SERVER;
  if (!std::filesystem::exists(server)) GTEST_SKIP() << "built without the bundled inference server";
  platform::SpawnOptions options;
  options.program = server;
  options.args = {"--help"};
  const auto run = platform::run_to_end(options, std::chrono::seconds(60));
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const auto help = parse_help(run.out);

  const std::map<std::string, const char*> local = {
      {"--no-host", "the host buffer is memory"},
      {"--op-offload", "host tensor operations run in memory"},
      {"--media-path", "its file:// URLs name local files"},
      {"--mmproj", "a local projector file; the text names -hf"},
      {"--mmproj-auto", "the projector beside a local model; the text names -hf"},
  };
  const std::regex speaks_of_network(
      R"(download|\burls?\b|\bhub\b|hugging ?face|\bhf\b|\bhost|\bports?\b|preset|\blisten|\bbind|socket|\bserves? from)",
      std::regex::icase);
  const std::regex env_of(R"(\(env: ([A-Z0-9_]+)\))");
  std::size_t reserved_count = 0;
  std::size_t variables_count = 0;
  const std::vector<std::string> dropped = reserved_server_variables();
  bool found_projector_url = false;
  for (const auto& option : help) {
    SCOPED_TRACE(option.entry);
    const bool option_reserved =
        std::any_of(option.flags.begin(), option.flags.end(),
                    [](const std::string& f) { return filter_reserved_args({f}).empty(); });
    if (std::smatch env; std::regex_search(option.entry, env, env_of)) {
      std::vector<std::string> names = {env[1]};
      const bool can_be_turned_off =
          option.flags.size() > 1 &&
          std::any_of(option.flags.begin(), option.flags.end(),
                      [](const std::string& f) { return f.rfind("--no-", 0) == 0; });
      if (can_be_turned_off && names[0].rfind("LLAMA_ARG_", 0) == 0) {
        names.push_back("LLAMA_ARG_NO_" + names[0].substr(10));
      }
      for (const auto& name : names) {
        EXPECT_EQ(std::find(dropped.begin(), dropped.end(), name) != dropped.end(), option_reserved)
            << name << (option_reserved ? " must be left out" : " must be passed on");
        variables_count += option_reserved ? 1 : 0;
      }
    }
    const bool exempt = std::any_of(option.flags.begin(), option.flags.end(),
                                    [&](const std::string& f) { return local.count(f) > 0; });
    const bool must_reserve = !exempt && std::regex_search(option.entry, speaks_of_network);
    found_projector_url |= option.flags.back() == "--mmproj-url";
    for (const auto& flag : option.flags) {
      Args spellings = {flag};
      if (flag.rfind("--", 0) == 0) {
        std::string underscored = flag;
        std::replace(underscored.begin() + 2, underscored.end(), '-', '_');
        spellings.push_back(underscored);
      }
      for (const auto& spelling : spellings) {
        const bool reserved = filter_reserved_args({spelling}).empty();
        if (must_reserve) {
          EXPECT_TRUE(reserved) << spelling << " is not reserved";
        }
        if (exempt) {
          EXPECT_FALSE(reserved) << spelling << " only touches memory or local files";
        }
        if (!reserved) continue;
        ++reserved_count;
        const Args value_dropped = option.takes_value ? Args{} : Args{"next"};
        EXPECT_EQ(filter_reserved_args({spelling, "next"}), value_dropped)
            << spelling << (option.takes_value ? " takes a value" : " takes none");
      }
    }
  }
  // The list was read: it holds a couple of hundred options, the projector's URL among them.
  EXPECT_GT(help.size(), 150u);
  EXPECT_TRUE(found_projector_url);
  EXPECT_GT(reserved_count, 60u);
  EXPECT_GT(variables_count, 30u);
}

TEST(ServerArgs, FitSettingsFirstThenCacheTypesExtrasAndJinja) {
  LaunchSettings s;
  s.model_path = "/models/a b.gguf";
  s.n_gpu_layers = -1;
  s.context_length = 4096;
  s.port = 50123;
  s.runtime_args = {"-c", "1", "--flash-attn"};
  const Args base = {"-m",
                     "/models/a b.gguf",
                     "-ngl",
                     "-1",
                     "-c",
                     "4096",
                     "--host",
                     "127.0.0.1",
                     "--port",
                     "50123",
                     "--metrics",
                     "--cors-origins",
                     "varno://app",
                     "--cors-headers",
                     "Authorization, Content-Type",
                     "--no-webui"};
  for (std::uint8_t kv : {0, 2, 7}) {
    s.kv_type_bytes = kv;
    Args want = base;
    want.push_back("--flash-attn");
    EXPECT_EQ(build_server_args(s, false), want) << int(kv);
  }
  s.kv_type_bytes = 1;
  Args want = base;
  want.insert(want.end(), {"--cache-type-k", "q8_0", "--cache-type-v", "q8_0", "--flash-attn", "--jinja"});
  EXPECT_EQ(build_server_args(s, true), want);

  // The output layer kept on the processor: its override beside the layer count.
  s.output_on_processor = true;
  want.insert(want.begin() + 4, {"-ot", "^(output|token_embd)\\.=CPU"});
  EXPECT_EQ(build_server_args(s, true), want);
}

// The server answers CORS for the interface that started it, one of the program's own origins; any
// other start (no Origin, a foreign one) gives the window's.
TEST(ServerArgs, CorsOriginIsTheStartingInterfaceOrTheWindow) {
  struct Case {
    std::optional<std::string_view> origin;
    std::string shipped;
    std::string development;
  } cases[] = {
      {std::nullopt, "varno://app", "varno://app"},
      {"varno://app", "varno://app", "varno://app"},
      {"http://127.0.0.1:9518", "http://127.0.0.1:9518", "http://127.0.0.1:9518"},
      {"http://localhost:9518", "http://localhost:9518", "http://localhost:9518"},
      {"http://127.0.0.1:3000", "varno://app", "http://127.0.0.1:3000"},
      {"http://localhost:3000", "varno://app", "http://localhost:3000"},
      {"http://127.0.0.2:9518", "varno://app", "varno://app"},
      {"*", "varno://app", "varno://app"},
      {"varno://app,http://evil.example", "varno://app", "varno://app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin.value_or("(none)"));
    EXPECT_EQ(server_cors_origin(c.origin, false), c.shipped);
    EXPECT_EQ(server_cors_origin(c.origin, true), c.development);
  }
  LaunchSettings s;
  s.cors_origin = "http://localhost:9518";
  const Args args = build_server_args(s, false);
  const auto at = std::find(args.begin(), args.end(), "--cors-origins");
  ASSERT_NE(at, args.end());
  EXPECT_EQ(*(at + 1), "http://localhost:9518");
}

TEST(ServerLocation, BesideTheProgramFirstThenSourceTreeThenVariableThenBareName) {
  testing::TempDir exe, src;
  ServerLocation where{exe.path(), src.path(), std::string("/opt/custom/llama-server")};
  EXPECT_EQ(locate_llama_server(where), "/opt/custom/llama-server");
  where.env_override.reset();
  EXPECT_EQ(locate_llama_server(where), "llama-server");

  // A folder of that name is no candidate.
  std::filesystem::create_directories(exe.path() / "llama-server");
  EXPECT_EQ(locate_llama_server(where), "llama-server");

  const auto in_source = src.path() / "binaries" / "llama" / "llama-server";
  testing::write_file(in_source, "x");
  EXPECT_EQ(locate_llama_server(where), in_source);
  const auto beside = exe.path() / "binaries" / "llama" / "llama-server";
  testing::write_file(beside, "x");
  EXPECT_EQ(locate_llama_server(where), beside);
  const auto resources = exe.path() / "resources" / "binaries" / "llama" / "llama-server";
  testing::write_file(resources, "x");
  EXPECT_EQ(locate_llama_server(where), resources);

  // Without the program's own folder only the source tree is looked at; a packaged build has none.
  where.exe_dir.reset();
  EXPECT_EQ(locate_llama_server(where), in_source);
  where.source_dir.reset();
  EXPECT_EQ(locate_llama_server(where), "llama-server");
}

// A build from source looks in its own tree (the build's default), where a packaged one looks nowhere
// (runtime_packaged_tests).
TEST(ServerLocation, TheSourceTreeIsTheBuildsOwn) {
#ifdef VARNO_SOURCE_TREE_DIR
  EXPECT_EQ(current_server_location().source_dir, std::filesystem::path(VARNO_SOURCE_TREE_DIR));
#else
  EXPECT_EQ(current_server_location().source_dir, std::nullopt);
#endif
}

TEST(ToolSupport, ChatTemplateMentioningToolsInAnyCase) {
  using namespace testing;
  TempDir dir;
  struct Case {
    const char* name;
    std::optional<GgufWireValue> tmpl;
    bool tools;
  } cases[] = {
      {"tools", gguf_string("{% if tools %}{{ tools }}{% endif %}"), true},
      {"upper", gguf_string("<TOOL_CALL>"), true},
      {"plain", gguf_string("{{ messages }} toolbox"), false},
      {"number", gguf_u32(7), false},
      {"none", std::nullopt, false},
  };
  for (const auto& c : cases) {
    GgufWriter w;
    w.kv("general.architecture", gguf_string("llama"));
    if (c.tmpl) w.kv("tokenizer.chat_template", *c.tmpl);
    const auto path = dir.path() / (std::string(c.name) + ".gguf");
    w.write(path);
    EXPECT_EQ(model_supports_tools(path), c.tools) << c.name;
  }
  write_file(dir.path() / "not.gguf", "tools tools tools");
  EXPECT_FALSE(model_supports_tools(dir.path() / "not.gguf"));
  EXPECT_FALSE(model_supports_tools(dir.path() / "missing.gguf"));
}

// The tiny model of the test support, which the bundled server runs: tool support as its template says,
// and every tensor's F32 data inside the file.
TEST(ToolSupport, TheTinyModelWithAndWithoutTools) {
  using namespace testing;
  TempDir dir;
  write_tiny_llama_model(dir.path() / "plain.gguf", false);
  write_tiny_llama_model(dir.path() / "tools.gguf", true);
  EXPECT_FALSE(model_supports_tools(dir.path() / "plain.gguf"));
  EXPECT_TRUE(model_supports_tools(dir.path() / "tools.gguf"));

  const auto path = dir.path() / "plain.gguf";
  const GgufFile file = read_gguf_header(path);
  EXPECT_EQ(*file.metadata.at("general.architecture").as_string(), "llama");
  ASSERT_EQ(file.tensors.size(), 3u + 2u * 9u);
  EXPECT_EQ(tiny_llama_model_bytes(false), read_file(path));  // the same seed gives the same bytes
  std::uint64_t end = 0;
  for (const auto& t : file.tensors) {
    EXPECT_EQ(t.ggml_type, 0u) << t.name;
    EXPECT_EQ(t.offset % 32, 0u) << t.name;
    std::uint64_t count = 4;
    for (auto d : t.dims) count *= d;
    end = std::max(end, t.offset + count);
  }
  EXPECT_LT(end, std::filesystem::file_size(path));
}

}  // namespace
}  // namespace varno
