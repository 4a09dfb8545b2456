// The real generator run against the stand-in hub, with a temporary catalog folder, a throw-away seed
// and a temporary folder for its header files.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "catalog/signature.h"
#include "discovery/hub_server.h"
#include "orvane/signing.h"
#include "platform/process.h"
#include "support/gguf_writer.h"
#include "support/temp_home.h"

namespace varno::testing {
namespace {

namespace fs = std::filesystem;

// These 64 hex digits decode to the 32 bytes of a signing seed. The same text reaches the program
// through VARNO_CATALOG_SEED and reaches expect_signed through decode_seed, which is how a test
// knows the public key to expect.
const std::string kSeedHex = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";

// Builds a model file with the metadata that the expected "arch" objects below repeat: 16 blocks,
// 32 heads, 8 key-value heads and so on. No key or value length is written, so keyLength and
// valueLength come out as null there.
std::string llama_file(std::size_t padding = 0) {
  GgufWriter w;
  w.kv("general.architecture", gguf_string("llama"))
      .kv("llama.block_count", gguf_u32(16))
      .kv("llama.attention.head_count", gguf_u32(32))
      .kv("llama.attention.head_count_kv", gguf_u32(8))
      .kv("llama.embedding_length", gguf_u32(2048))
      .kv("llama.context_length", gguf_u32(131072));
  // The padding is one more metadata string, so it lengthens the header and not the tensor data.
  // With 8,500,000 characters the header cannot fit in the first 8,000,000 bytes of the file.
  if (padding > 0) w.kv("general.padding", gguf_string(std::string(padding, 'x')));
  return w.tensor_data(std::string(64, '\0')).bytes();
}

// Body of a file-facts answer. It is set per repository, so every file asked about there gets the
// same checksum and size, and the path "x" matches none of the names the tests use. The oid is
// pasted in unescaped, so it must not hold a quote or a backslash.
std::string lfs_answer(const std::string& oid, std::uint64_t size) {
  return R"([{"type":"file","path":"x","lfs":{"oid":")" + oid + R"(","size":)" + std::to_string(size) + "}}]";
}

// Runs the built binary as a child process with its home, temporary and catalog folders and its
// hub address pointed at objects of the fixture. GoogleTest makes a new fixture for each test, so
// files and recorded requests do not carry over between tests, but they do add up over several
// runs inside one test.
class OrvaneProgram : public ::testing::Test {
 protected:
  OrvaneProgram() : hub_(hub_root_.path()) {}

  struct Run {
    // Stays -1 until run() fills it in, a value that no expectation below accepts.
    int code = -1;
    std::string out;
    std::string err;
  };

  // The default environment carries the signing seed. A test that passes its own list replaces
  // that default, so {} runs the program without the seed variable, and a test that sets something
  // else as well has to repeat the seed.
  Run run(std::vector<std::string> args, std::vector<std::string> env = {"VARNO_CATALOG_SEED=" + kSeedHex},
          std::optional<fs::path> cwd = std::nullopt) {
    platform::SpawnOptions o;
    o.program = ORVANE_BINARY;
    o.args = std::move(args);
    o.working_dir = cwd;
    o.extra_env = {"HOME=" + home_.path().string(), "TMPDIR=" + tmp_.path().string(),
                   "VARNO_CATALOG_DIR=" + catalog_.path().string(), "VARNO_HUB_BASE_URL=" + hub_.base_url()};
    o.extra_env.insert(o.extra_env.end(), env.begin(), env.end());
    const auto r = platform::run_to_end(o, std::chrono::seconds(60));
    return Run{r.exit_status, r.out, r.err};
  }

  fs::path doc() const { return catalog_.path() / "catalog.json"; }
  fs::path sig() const { return catalog_.path() / "catalog.json.sig"; }

  // Each call overwrites the same source.json, so a returned path stands for the latest text only.
  // Run the program before asking for the next manifest.
  std::string manifest(const std::string& text) {
    const auto path = work_.path() / "source.json";
    write_file(path, text);
    return path.string();
  }

  // The pair verifies with the key of kSeedHex, and the "signed" line names that key.
  void expect_signed(const std::string& out) {
    // The expected key is derived from the seed here and not taken from the program's output, so a
    // document signed with some other key fails both the text check and the signature check.
    const std::string seed = orvane::decode_seed(kSeedHex);
    const std::string pub = varno::ed25519_public_key(seed);
    std::string hex;
    // The byte has to be unsigned: as a negative char, c >> 4 would give a negative index into d.
    // For example 0xa7 gives d[10] and d[7], which is "a7".
    for (unsigned char c : pub) {
      static constexpr char d[] = "0123456789abcdef";
      hex += d[c >> 4];
      hex += d[c & 15];
    }
    EXPECT_NE(out.find("signed " + doc().string() + " (verifying key " + hex + ")\n"), std::string::npos)
        << out;
    const std::string signature = read_file(sig());
    // A failed ASSERT leaves this helper only, and the calling test goes on after it.
    ASSERT_EQ(signature.size(), 64u);
    const std::string bytes = read_file(doc());
    EXPECT_EQ(verify_ed25519(bytes, signature, pub), SignatureCheck::valid);
    std::string changed = bytes;
    // The documents end in a newline, so this changes the last byte and keeps the length. The
    // signature must therefore cover the file to its very end, final newline included.
    changed.back() = ' ';
    EXPECT_EQ(verify_ed25519(changed, signature, pub), SignatureCheck::invalid);
  }

  void serve_llama(const std::string& repo, const std::vector<std::string>& files) {
    for (const auto& f : files) hub_.set_file(repo, f, llama_file());
  }

  TempHome home_;
  TempDir hub_root_;
  TempDir tmp_;
  TempDir catalog_;
  TempDir work_;
  // Declared after hub_root_ because members are built in declaration order and the constructor
  // hands that folder's path to the hub. Destruction runs the other way, so the hub goes before
  // its folder does.
  HubServer hub_;
};

TEST_F(OrvaneProgram, CommandLineRefusals) {
  const auto bare = run({});
  EXPECT_EQ(bare.code, 2);
  // Pins the length of the whole usage text, while the next line looks at its beginning only. Any
  // change of the wording has to change this number too.
  EXPECT_EQ(bare.err.size(), 228u);
  EXPECT_TRUE(bare.err.starts_with("usage:\n  orvane auto [per_author]"));
  EXPECT_EQ(bare.out, "");
  // Command names must match in full and in lower case. "one" needs six arguments after it, from
  // repository to file, and gets five here. The last entry is a single byte that is not valid
  // UTF-8, which must lead to the same usage text.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"Auto"}, {"AUTO"}, {"auto-x"}, {"help"}, {"one", "a", "b", "c", "d", "e"}, {"\xff"}}) {
    const auto r = run(args);
    EXPECT_EQ(r.code, 2) << args[0];
    EXPECT_EQ(r.err, bare.err) << args[0];
    EXPECT_EQ(r.out, "");
  }
  // A refused command line ends before the first hub request and before anything is written to the
  // catalog folder.
  EXPECT_TRUE(hub_.requests().empty());
  EXPECT_FALSE(fs::exists(doc()));
}

TEST_F(OrvaneProgram, ManifestWritesSortedDocumentAndSigns) {
  // Only the first quant's file is served. The other two need no content on the hub, because the
  // header is read from the first file alone and the rest is taken from the file-facts answer.
  serve_llama("o/llama", {"m-Q4_K_M.gguf"});
  hub_.set_paths_info("o/llama", lfs_answer("0123456789abcdef0123", 1000));
  // The three quants cover the forms an optional field can take. Without runtimeArgs the entry
  // gets [], an explicit null stays null, and a list is copied. A missing label becomes null, and
  // the number 5 is kept as it is, though the progress lines show "?" for both. The unknown key
  // "ignored" appears nowhere in the result.
  const auto path = manifest(R"({"schemaVersion": 1, "revision": 9, "ignored": true, "models": [
    {"repo": "o/llama", "id": "llama-x", "params": "1B", "license": "mit",
     "capabilities": {"vision": false, "tools": true, "reasoning": false},
     "quants": [{"file": "m-Q4_K_M.gguf", "label": "Q4_K_M"},
                {"file": "m-Q8_0.gguf", "runtimeArgs": null},
                {"file": "m-F16.gguf", "label": 5, "runtimeArgs": ["--a"]}]}]})");
  const auto r = run({"manifest", path});
  ASSERT_EQ(r.code, 0) << r.err;
  // Progress goes to standard error and shows the first 16 characters of a checksum. The oid has
  // 20, and the document below must hold all of them.
  EXPECT_EQ(r.err,
            "\u00b7 llama-x (o/llama)\n"
            "    arch = \"llama\"\n"
            "    Q4_K_M \u2192 sha256 0123456789abcdef\u2026 (1000 bytes)\n"
            "    ? \u2192 sha256 0123456789abcdef\u2026 (1000 bytes)\n"
            "    ? \u2192 sha256 0123456789abcdef\u2026 (1000 bytes)\n");
  EXPECT_TRUE(r.out.starts_with("wrote " + doc().string() + " (1 models, all checksums pinned)\n")) << r.out;
  expect_signed(r.out);

  const std::string text = read_file(doc());
  const std::string source = hub_.base_url() + "/o/llama/resolve/main/";
  // The whole text is compared, so key order, indentation and the final newline are part of what
  // is checked. Keys are in alphabetical order at each level, and generatedAt is a constant, which
  // lets equal input give equal bytes. Only the hub's address is put in at run time.
  const std::string expected = R"({
  "entries": [
    {
      "arch": {
        "architecture": "llama",
        "attentionType": null,
        "blockCount": 16,
        "contextLength": 131072,
        "embeddingLength": 2048,
        "headCount": 32,
        "headCountKv": 8,
        "keyLength": null,
        "runtimeMinVersion": null,
        "valueLength": null
      },
      "capabilities": {
        "reasoning": false,
        "tools": true,
        "vision": false
      },
      "family": null,
      "id": "llama-x",
      "license": "mit",
      "params": "1B",
      "quants": [
        {
          "bytes": 1000,
          "label": "Q4_K_M",
          "runtimeArgs": [],
          "sha256": "0123456789abcdef0123",
          "source": ")" + source +
                               R"(m-Q4_K_M.gguf"
        },
        {
          "bytes": 1000,
          "label": null,
          "runtimeArgs": null,
          "sha256": "0123456789abcdef0123",
          "source": ")" + source +
                               R"(m-Q8_0.gguf"
        },
        {
          "bytes": 1000,
          "label": 5,
          "runtimeArgs": [
            "--a"
          ],
          "sha256": "0123456789abcdef0123",
          "source": ")" + source +
                               R"(m-F16.gguf"
        }
      ]
    }
  ],
  "generatedAt": "1970-01-01T00:00:00Z",
  "revision": 9,
  "schemaVersion": 1,
  "source": "generated",
  "verifiedSignature": null
}
)";
  EXPECT_EQ(text, expected);

  // One header probe on the first file, then one file-facts request per quant, in order.
  const auto reqs = hub_.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/o/llama/resolve/main/m-Q4_K_M.gguf");
  EXPECT_EQ(reqs[0].range, "bytes=0-7999999");
  EXPECT_EQ(reqs[0].agent, "Varno-orvane/1.0");
  const std::vector<std::string> files = {"m-Q4_K_M.gguf", "m-Q8_0.gguf", "m-F16.gguf"};
  // Request 0 was the header probe, so quant i belongs to request i + 1. The path names the
  // repository only; the file is named in the body.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(reqs[i + 1].method, "POST");
    EXPECT_EQ(reqs[i + 1].path, "/api/models/o/llama/paths-info/main");
    // A request without a body parses as JSON null here, which fails the comparison instead of
    // throwing.
    EXPECT_EQ(nlohmann::json::parse(reqs[i + 1].body.value_or("null")),
              nlohmann::json({{"paths", {files[i]}}}));
  }
  // The program keeps a header file in TMPDIR while it works, and a successful run must have
  // removed it.
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
}

TEST_F(OrvaneProgram, ManifestEmptyModelsAndDefaults) {
  // An empty list is a valid manifest and still gives a signed document, unlike auto, which
  // refuses to write when it finds no models. The absent revision and schemaVersion are written as
  // null.
  const auto r = run({"manifest", manifest(R"({"models": []})")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read_file(doc()),
            "{\n  \"entries\": [],\n  \"generatedAt\": \"1970-01-01T00:00:00Z\",\n  \"revision\": null,\n"
            "  \"schemaVersion\": null,\n  \"source\": \"generated\",\n  \"verifiedSignature\": null\n}\n");
  EXPECT_TRUE(r.out.starts_with("wrote " + doc().string() + " (0 models, all checksums pinned)\n"));
  expect_signed(r.out);
}

TEST_F(OrvaneProgram, ManifestFailuresLeaveThePairUntouched) {
  write_file(doc(), "old document");
  write_file(sig(), "old signature");
  // o/good has both a header and file facts, so it succeeds as the first model of a case whose
  // second model fails. The finished first entry must not reach the catalog either.
  serve_llama("o/good", {"g.gguf"});
  hub_.set_paths_info("o/good", lfs_answer("aaaa", 1));
  // No file facts are set for this repository, so its header probe succeeds and the request after
  // it gets a 404.
  serve_llama("o/nofacts", {"sub/n.gguf"});
  hub_.set_file("o/text", "t.gguf", "this is not a model file");
  struct Case {
    std::string manifest;
    std::string err;  // the whole standard error stream
  };
  const std::string good = R"({"repo": "o/good", "id": "g", "quants": [{"file": "g.gguf"}]})";
  // The texts also pin how far a run gets before it stops. A model without a quants key fails with
  // no progress line, while one with an empty list has its line printed first. An id that is
  // missing or is not a string is shown as "?".
  const std::vector<Case> cases = {
      {R"([])", "orvane error: manifest has no models[]\n"},
      {R"({"models": {}})", "orvane error: manifest has no models[]\n"},
      {R"({"models": [{"id": "x"}]})", "orvane error: model missing repo\n"},
      {R"({"models": [{"repo": "o/r"}]})", "orvane error: ? has no quants\n"},
      {R"({"models": [{"repo": "o/r", "id": 42, "quants": []}]})",
       "\u00b7 ? (o/r)\norvane error: ? has no quants\n"},
      {R"({"models": [{"repo": "o/r", "id": "m", "quants": [{"label": "x"}]}]})",
       "\u00b7 m (o/r)\norvane error: m has a quant without a file\n"},
      {R"({"models": [)" + good + R"(, {"repo": "o/missing", "id": "m", "quants": [{"file": "f.gguf"}]}]})",
       "\u00b7 g (o/good)\n    arch = \"llama\"\n    ? \u2192 sha256 aaaa\u2026 (1 bytes)\n"
       "\u00b7 m (o/missing)\norvane error: HF header fetch 404 Not Found for o/missing/f.gguf\n"},
      {R"({"models": [{"repo": "o/nofacts", "id": "n", "quants": [{"file": "sub/n.gguf"}]}]})",
       "\u00b7 n (o/nofacts)\n    arch = \"llama\"\n"
       "orvane error: HF paths-info 404 Not Found for o/nofacts/sub/n.gguf\n"},
      {R"({"models": [{"repo": "o/text", "id": "t", "quants": [{"file": "t.gguf"}]}]})",
       "\u00b7 t (o/text)\norvane error: could not parse GGUF header for o/text/t.gguf within 96 MB\n"},
  };
  // These failures exit with 1; code 2 is kept for a command line that is refused.
  for (const auto& c : cases) {
    const auto r = run({"manifest", manifest(c.manifest)});
    EXPECT_EQ(r.code, 1) << c.manifest;
    EXPECT_EQ(r.err, c.err) << c.manifest;
    EXPECT_EQ(r.out, "");
  }
  // Each model's probe hits the file once; the one that is not a model file is asked three times.
  std::vector<std::string> ranges;
  // The hub's list holds the requests of all the runs above, so it is narrowed to the one file.
  for (const auto& q : hub_.requests()) {
    if (q.path == "/o/text/resolve/main/t.gguf") ranges.push_back(q.range.value_or(""));
  }
  // Range ends are inclusive, so these ask for 8,000,000, 32,000,000 and 96,000,000 bytes, the
  // last being the 96 MB of the error text. Each attempt starts again at byte 0 and does not ask
  // for just the missing part. The tries go on although the file is far shorter than the first
  // range.
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-7999999", "bytes=0-31999999", "bytes=0-95999999"}));

  const auto unreadable = run({"manifest", (work_.path() / "absent.json").string()});
  EXPECT_EQ(unreadable.code, 1);
  EXPECT_EQ(unreadable.err, "orvane error: No such file or directory (os error 2)\n");
  const auto empty_path = run({"manifest", ""});
  EXPECT_EQ(empty_path.code, 1);
  // The text breaks off inside an object. The parser's own wording is left open here, and only the
  // position has to be in it.
  const auto not_json = run({"manifest", manifest("{")});
  EXPECT_EQ(not_json.code, 1);
  EXPECT_NE(not_json.err.find("line 1"), std::string::npos) << not_json.err;

  // Checked once after all the runs, so a single failing case that wrote to either file would show
  // here.
  EXPECT_EQ(read_file(doc()), "old document");
  EXPECT_EQ(read_file(sig()), "old signature");
}

// With no path given, the manifest is catalog/catalog.source.json below the working folder. The
// result still goes to VARNO_CATALOG_DIR and not next to the source, which the last check
// confirms.
TEST_F(OrvaneProgram, ManifestPathIsRelativeToTheWorkingFolder) {
  fs::create_directories(work_.path() / "catalog");
  write_file(work_.path() / "catalog" / "catalog.source.json", R"({"models": [], "revision": 3})");
  const auto r = run({"manifest"}, {"VARNO_CATALOG_SEED=" + kSeedHex}, work_.path());
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(read_file(doc()).find("\"revision\": 3"), std::string::npos);
  EXPECT_FALSE(fs::exists(work_.path() / "catalog" / "catalog.json"));
}

TEST_F(OrvaneProgram, HeaderBeyondTheFirstRangeTakesASecondRequest) {
  // About 8.5 million bytes of header pass the first range of 8,000,000 and fit into the second of
  // 32,000,000, so a third request must not follow.
  hub_.set_file("o/big", "b.gguf", llama_file(8'500'000));
  hub_.set_paths_info("o/big", lfs_answer("ffff", 2));
  const auto r = run({"one", "o/big", "id", "fam", "7", "lic", "b.gguf"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto reqs = hub_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // Request 0 is the file-facts POST, which "one" sends before it reads the header. The manifest
  // command works the other way round.
  EXPECT_EQ(reqs[1].range, "bytes=0-7999999");
  EXPECT_EQ(reqs[2].range, "bytes=0-31999999");
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
}

TEST_F(OrvaneProgram, OnePrintsTheEntry) {
  hub_.set_file("o/r", "sub/m-Q8_0.gguf", llama_file());
  hub_.set_paths_info("o/r", lfs_answer("abc", 42));
  hub_.ignore_ranges();  // the whole file instead of the range still parses in one request
  // The label Q8_0 is taken from the file name, params stays the string "7", and the capabilities
  // are all false because the command line has no place for them. A seventh argument is accepted
  // and has no effect.
  const auto r = run({"one", "o/r", "m-id", "Llama", "7", "mit", "sub/m-Q8_0.gguf", "ignored"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, R"({
  "arch": {
    "architecture": "llama",
    "attentionType": null,
    "blockCount": 16,
    "contextLength": 131072,
    "embeddingLength": 2048,
    "headCount": 32,
    "headCountKv": 8,
    "keyLength": null,
    "runtimeMinVersion": null,
    "valueLength": null
  },
  "capabilities": {
    "reasoning": false,
    "tools": false,
    "vision": false
  },
  "family": "Llama",
  "id": "m-id",
  "license": "mit",
  "params": "7",
  "quants": [
    {
      "bytes": 42,
      "label": "Q8_0",
      "runtimeArgs": [],
      "sha256": "abc",
      "source": ")" + hub_.base_url() +
                       R"(/o/r/resolve/main/sub/m-Q8_0.gguf"
    }
  ]
}
)");
  const auto reqs = hub_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(nlohmann::json::parse(*reqs[0].body), nlohmann::json({{"paths", {"sub/m-Q8_0.gguf"}}}));
  // "one" prints its entry and leaves the catalog alone, so neither a document nor a signature
  // appears.
  EXPECT_TRUE(fs::is_empty(catalog_.path()));
}

TEST_F(OrvaneProgram, OneStopsWhenTheFileIsNotOnTheHub) {
  // An empty list is a successful answer that knows no such file, and it gets its own message. The
  // 503 further down is a failed request and is reported with its status.
  hub_.set_paths_info("o/r", "[]");
  const auto r = run({"one", "o/r", "i", "f", "p", "l", "m.gguf"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "orvane error: o/r/m.gguf not found on HF\n");
  EXPECT_EQ(hub_.requests().size(), 1u);  // no ranged request

  hub_.set_paths_info("o/r", "", 503);
  EXPECT_EQ(run({"one", "o/r", "i", "f", "p", "l", "m.gguf"}).err,
            "orvane error: HF paths-info 503 Service Unavailable for o/r/m.gguf\n");
}

TEST_F(OrvaneProgram, HeaderFileNeverFollowsALink) {
  hub_.set_file("o/r", "m.gguf", llama_file());
  hub_.set_paths_info("o/r", lfs_answer("abc", 1));
  write_file(work_.path() / "victim", "keep");
  // The header file's name is made from the model's file name, so the test can put a link in its
  // place beforehand. If the link were followed, the header would overwrite "victim".
  fs::create_symlink(work_.path() / "victim", tmp_.path() / "varno-hdr-m.gguf");
  const auto r = run({"one", "o/r", "i", "f", "p", "l", "m.gguf"});
  EXPECT_EQ(r.code, 1);
  // This is the system's ELOOP error, number 40 on Linux, passed on unchanged.
  EXPECT_EQ(r.err, "orvane error: Too many levels of symbolic links (os error 40)\n");
  EXPECT_EQ(read_file(work_.path() / "victim"), "keep");
}

TEST_F(OrvaneProgram, AutoDiscoversWritesAndSigns) {
  hub_.set_search("acme", R"([{"id":"acme/Llama-3-8B-GGUF","tags":["license:mit"]}])");
  hub_.set_tree("acme/Llama-3-8B-GGUF",
                R"([{"type":"file","path":"Llama-3-8B-Q4_K_M.gguf","size":1,"lfs":{"oid":"h1","size":10}}])");
  hub_.set_file("acme/Llama-3-8B-GGUF", "Llama-3-8B-Q4_K_M.gguf", llama_file());
  // The next revision is the one in the present document plus one, so 41 leads to 42.
  write_file(doc(), R"({"revision": 41})");
  // "+5" is read as the number 5, which shows in the progress line and as limit=5 in the search
  // request.
  const auto r = run({"auto", "+5", "acme"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.err.starts_with("\u00b7 discovering from [\"acme\"] (top 5 by downloads)\n  + ")) << r.err;
  EXPECT_NE(r.err.find(" 1 quant(s))\n"), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.starts_with("wrote " + doc().string() + " (1 models discovered + pinned, rev 42)\n"))
      << r.out;
  expect_signed(r.out);

  const std::string text = read_file(doc());
  // Here schemaVersion and revision come first, so an auto document does not have the alphabetical
  // key order of one written from a manifest.
  EXPECT_TRUE(text.starts_with("{\n  \"schemaVersion\": 1,\n  \"revision\": 42,\n"));
  EXPECT_TRUE(text.ends_with("}\n") && !text.ends_with("\n\n"));
  const auto j = nlohmann::json::parse(text);
  EXPECT_EQ(j["source"], "generated");
  EXPECT_EQ(j["generatedAt"], "1970-01-01T00:00:00Z");
  EXPECT_TRUE(j["verifiedSignature"].is_null());
  EXPECT_EQ(hub_.requests().at(0).path.find("limit=5") != std::string::npos, true);

  // VARNO_CATALOG_REVISION wins over the file.
  const auto pinned =
      run({"auto", "x", "acme"}, {"VARNO_CATALOG_SEED=" + kSeedHex, "VARNO_CATALOG_REVISION=7"});
  // At this point the file holds revision 42, so counting on from it would give 43. The variable's
  // 7 is used even though it is lower. The "x" is not a number, so the count falls back to 20.
  ASSERT_EQ(pinned.code, 0) << pinned.err;
  EXPECT_TRUE(pinned.err.starts_with("\u00b7 discovering from [\"acme\"] (top 20 by downloads)\n"));
  EXPECT_EQ(nlohmann::json::parse(read_file(doc()))["revision"], 7);
}

TEST_F(OrvaneProgram, AutoFailuresKeepThePreviousPair) {
  write_file(doc(), "old document");
  write_file(sig(), "old signature");
  hub_.set_search("a", "[]");
  hub_.set_search("", "[]");
  // The trailing comma yields a second, empty author name. It is kept and searched for, which is
  // why an answer for "" is set above.
  const auto r = run({"auto", "3", "a,"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "\u00b7 discovering from [\"a\", \"\"] (top 3 by downloads)\n"
            "orvane error: discovered 0 usable models \u2014 not replacing the current catalog\n");
  EXPECT_EQ(read_file(doc()), "old document");
  EXPECT_EQ(read_file(sig()), "old signature");

  hub_.set_search("quilmore", R"([{"id":"q/Llama-3-8B-GGUF"}])");
  hub_.set_tree("q/Llama-3-8B-GGUF",
                R"([{"type":"file","path":"Llama-3-8B-Q8_0.gguf","size":1,"lfs":{"oid":"h2","size":10}}])");
  hub_.set_file("q/Llama-3-8B-GGUF", "Llama-3-8B-Q8_0.gguf", llama_file());
  // Discovery has all it needs this time, so the run gets as far as writing. The missing folder
  // must then be an error, and the program must not create it.
  fs::remove_all(catalog_.path());
  // Without arguments auto uses a built-in author and a count of 20.
  const auto no_folder = run({"auto"});
  EXPECT_EQ(no_folder.code, 1);
  EXPECT_TRUE(no_folder.err.starts_with("\u00b7 discovering from [\"quilmore\"] (top 20 by downloads)\n"));
  EXPECT_TRUE(no_folder.err.ends_with("orvane error: No such file or directory (os error 2)\n"))
      << no_folder.err;
  EXPECT_EQ(no_folder.out, "");
  EXPECT_FALSE(fs::exists(catalog_.path()));
  fs::create_directories(catalog_.path());  // for the folder's own clean-up
}

TEST_F(OrvaneProgram, SigningKeySources) {
  const std::string source = manifest(R"({"models": []})");
  const std::string key_path = (catalog_.path() / "signing.key").string();

  // With {} there is no seed variable, and no key file exists yet, so both sources of a key are
  // missing.
  const auto none = run({"manifest", source}, {});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err,
            "orvane error: no signing key: set VARNO_CATALOG_SEED or run `velmark sign` once to create " +
                key_path + "\n");
  EXPECT_TRUE(none.out.starts_with("wrote "));  // the document stays written
  EXPECT_FALSE(fs::exists(sig()));

  // The key file holds the raw 32 bytes. Written as hex text it is 64 bytes long and is refused,
  // although the variable takes that very text.
  write_file(key_path, kSeedHex);
  EXPECT_EQ(run({"manifest", source}, {}).err, "orvane error: key file must be 32 bytes\n");

  write_file(key_path, orvane::decode_seed(kSeedHex));
  // The stale signature is longer than a real one. Writing over its beginning would leave 36 old
  // bytes behind, and the size check of 64 in expect_signed would fail.
  write_file(sig(), std::string(100, 'x'));
  const auto from_file = run({"manifest", source}, {});
  ASSERT_EQ(from_file.code, 0) << from_file.err;
  expect_signed(from_file.out);
  const std::string first = read_file(sig());

  // A set but malformed variable never falls back to the key file; a good one gives the same bytes.
  EXPECT_EQ(run({"manifest", source}, {"VARNO_CATALOG_SEED= "}).err, "orvane error: seed must be 32 bytes\n");
  ASSERT_EQ(run({"manifest", source}).code, 0);
  // Ed25519 signatures are deterministic, and the same manifest gives the same document, so the
  // key from the file and the key from the variable must produce identical bytes.
  EXPECT_EQ(read_file(sig()), first);
}

}  // namespace
}  // namespace varno::testing
