#include "runtime/server_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "gguf/gguf.h"
#include "platform/process.h"
#include "server_option_table.h"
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

// The flags of `llama-server --help`: each option starts on a line of its own with its spellings
// ("-hf,   -hfr, --hf-repo"), then its value or its text after a space; section rules
// ("----- common params -----") are skipped.
std::set<std::string> flags_in_help(const std::string& help) {
  std::set<std::string> flags;
  std::istringstream in(help);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("-", 0) != 0 || line.rfind("-----", 0) == 0) continue;
    for (std::size_t at = 0;;) {
      const auto end = line.find_first_of(" ,", at);
      flags.insert(line.substr(at, end - at));
      if (end == std::string::npos || line[end] == ' ') break;
      at = line.find_first_not_of(' ', end + 1);
    }
  }
  return flags;
}

// Every text of the bundled source's files (its server, its common code, the library and ggml), one
// after the other.
std::string bundled_source_text(const std::filesystem::path& root) {
  std::string text;
  for (const char* folder : {"tools/server", "common", "src", "ggml/src"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root / folder)) {
      const auto ext = entry.path().extension();
      if (entry.is_regular_file() && (ext == ".cpp" || ext == ".c" || ext == ".h" || ext == ".hpp")) {
        text += testing::read_file(entry.path());
      }
    }
  }
  return text;
}

// The bundled release's option table, read from its source (not from the server's --help, which leaves
// out the options of a backend this build does not load, such as --rpc): every option whose text speaks
// of downloading, a URL, the hub, a host, a port, a preset, or where the server listens or serves from,
// is reserved in every spelling the server reads, each reserved flag takes a value exactly when the
// server's does, and an option is reserved in all its spellings or in none. The few whose text speaks so
// and that only touch memory or local files are named, and stay allowed. A release that adds such a flag
// fails here until the filter knows it. The environment variable of an option (and for a switch that
// can be turned off also the LLAMA_ARG_NO_ form the server reads) is left out of the server's
// environment exactly when the option is reserved, or loads a second model; every variable left out is
// one the server reads.
TEST(ReservedArgs, TheBundledReleasesOptionTable) {
#ifndef VARNO_LLAMA_SOURCE_DIR
  GTEST_SKIP() << "built without the bundled inference server";
#else
  const std::filesystem::path source = VARNO_LLAMA_SOURCE_DIR;
  const auto table = testing::read_option_table(testing::read_file(source / "common" / "arg.cpp"));

  const std::map<std::string, const char*> local = {
      {"--no-host", "the host buffer is memory"},
      {"--op-offload", "host tensor operations run in memory"},
      {"--media-path", "its file:// URLs name local files"},
      {"--mmproj", "a local projector file; the text names -hf"},
      {"--mmproj-auto", "the projector beside a local model; the text names -hf"},
  };
  // Variables of flags that stay allowed as a model's own argument but would load a second model beside
  // every model the program starts, outside its fit.
  const std::map<std::string, const char*> second_model = {
      {"LLAMA_ARG_SPEC_DRAFT_MODEL", "the draft model"},
      {"LLAMA_ARG_MMPROJ", "the projector"},
  };
  const std::regex speaks_of_network(
      R"(download|\burls?\b|\bhub\b|hugging ?face|\bhf\b|\bhost|\bports?\b|preset|\blisten|\bbind|socket|\bserves? from)",
      std::regex::icase);
  const auto dropped_list = reserved_server_variables();
  const std::set<std::string> dropped(dropped_list.begin(), dropped_list.end());
  std::set<std::string> server_flags;
  std::set<std::string> table_variables;
  std::size_t reserved_count = 0;
  std::size_t server_options = 0;
  for (const auto& option : table) {
    if (!option.for_server) continue;
    ++server_options;
    SCOPED_TRACE(option.flags.front() + ": " + option.text);
    Args spellings;
    for (const auto& flags : {option.flags, option.negated}) {
      for (const auto& flag : flags) {
        server_flags.insert(flag);
        spellings.push_back(flag);
        if (flag.rfind("--", 0) == 0) {
          std::string underscored = flag;
          std::replace(underscored.begin() + 2, underscored.end(), '-', '_');
          spellings.push_back(underscored);
        }
      }
    }
    const bool exempt = std::any_of(spellings.begin(), spellings.end(),
                                    [&](const std::string& f) { return local.count(f) > 0; });
    const bool must_reserve = !exempt && std::regex_search(option.text, speaks_of_network);
    const bool option_reserved = filter_reserved_args({option.flags.front()}).empty();
    for (const auto& spelling : spellings) {
      const bool reserved = filter_reserved_args({spelling}).empty();
      EXPECT_EQ(reserved, option_reserved) << spelling << (reserved ? " is reserved" : " is not reserved");
      if (must_reserve) {
        EXPECT_TRUE(reserved) << spelling << " is not reserved";
      }
      if (exempt) {
        EXPECT_FALSE(reserved) << spelling << " only touches memory or local files";
      }
      if (!reserved) continue;
      ++reserved_count;
      const bool negated =
          std::find(option.negated.begin(), option.negated.end(), spelling) != option.negated.end();
      const bool takes_value = option.takes_value && !negated;
      EXPECT_EQ(filter_reserved_args({spelling, "next"}), takes_value ? Args{} : Args{"next"})
          << spelling << (takes_value ? " takes a value" : " takes none");
    }
    for (const auto& name : testing::variables_of(option)) {
      table_variables.insert(name);
      const bool leave_out = option_reserved || second_model.count(name) > 0;
      EXPECT_EQ(dropped.count(name) > 0, leave_out)
          << name << (leave_out ? " must be left out" : " must be passed on");
    }
  }
  // A variable left out that no option of the table reads is one the server's source reads itself.
  const std::string text = bundled_source_text(source);
  for (const auto& name : dropped) {
    if (table_variables.count(name) == 0) {
      EXPECT_NE(text.find('"' + name + '"'), std::string::npos)
          << name << " is read nowhere in the bundled source";
    }
  }
  // The table was read whole: a few hundred options, --rpc among them with its variable.
  EXPECT_GT(server_options, 200u);
  EXPECT_GT(reserved_count, 60u);
  EXPECT_TRUE(table_variables.count("LLAMA_ARG_RPC"));

  // Every option the built server lists is one of the table's, so the table holds at least its options.
  const std::filesystem::path server = VARNO_BUNDLED_SERVER;
  if (!std::filesystem::exists(server)) return;
  platform::SpawnOptions options;
  options.program = server;
  options.args = {"--help"};
  const auto run = platform::run_to_end(options, std::chrono::seconds(60));
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const auto help = flags_in_help(run.out);
  EXPECT_GT(help.size(), 150u);
  for (const auto& flag : help) EXPECT_TRUE(server_flags.count(flag)) << flag << " is not in the table";
#endif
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
