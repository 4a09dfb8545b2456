// The catalog document's reader and writer.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "catalog/catalog.h"

namespace varno {
namespace {

using namespace std::chrono;

// Six of the ten members of an arch block; keyLength, valueLength, attentionType and
// runtimeMinVersion are left out. It must end in its closing brace, because cases below cut off
// the last character to append a further member.
const std::string kArch =
    R"({"architecture":"llama","blockCount":16,"headCount":32,"headCountKv":8,"embeddingLength":2048,)"
    R"("contextLength":131072})";
const std::string kQuant =
    R"({"label":"Q4_K_M","bytes":123,"sha256":"ab","source":"https://h/x","runtimeArgs":[]})";

// The arguments are raw JSON pasted in unchecked, so a case can put null, a number or an array
// where an object belongs. `quants` is the whole array with its brackets, while kQuant is a single
// element.
std::string entry_doc(const std::string& caps = "{}", const std::string& arch = kArch,
                      const std::string& quants = "[" + kQuant + "]") {
  return R"({"id":"m","family":"Llama","params":"1B","license":"mit","capabilities":)" + caps +
         R"(,"arch":)" + arch + R"(,"quants":)" + quants + "}";
}

// `extra` follows the source member and must bring its own leading comma: passing `,"revision":6`
// yields a second revision. verifiedSignature is absent unless a case adds it here.
std::string catalog_doc(const std::string& entries = "[]", const std::string& extra = "") {
  return R"({"schemaVersion":1,"revision":6,"generatedAt":"1970-01-01T00:00:00Z","entries":)" + entries +
         R"(,"source":"generated")" + extra + "}";
}

// 100,000 nested arrays: a typed member meets them where its own shape ends; an unknown key skips them.
const std::string kDeep = std::string(100000, '[') + std::string(100000, ']');

// A text that is read without error gives "(no error)", which holds neither an expected message
// nor " at line ", so a wrongly accepted case fails both checks. Exceptions other than Error are
// not caught and fail the test.
std::string read_error(const std::string& text) {
  try {
    deserialize_catalog(text);
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

struct Refusal {
  const char* name;
  std::string text;
  std::string message;  // a part of the reader's text
};

// Pins the wording as well as the refusal. Each case breaks one rule in an otherwise fitting
// document, so the message shows which rule stopped the reader.
TEST(CatalogReader, RefusesWithTheReadersMessage) {
  // Some values sit just past a limit: 4294967296 is one more than 32 bits hold, and the arch
  // array has nine of ten elements. Array forms are read by position, so a short one is an invalid
  // length and an extra element counts as trailing characters. The truncated case keeps 40
  // characters, which ends inside the key `generatedAt`.
  const Refusal cases[] = {
      {"empty object", "{}", "missing field `schemaVersion` at line 1 column 2"},
      {"no source", R"({"schemaVersion":1,"revision":6,"generatedAt":"1970-01-01T00:00:00Z","entries":[]})",
       "missing field `source`"},
      {"empty input", "  \n", "EOF while parsing a value"},
      {"not a record", "42", "invalid type: integer `42`, expected struct Catalog"},
      {"revision twice with equal values", catalog_doc("[]", R"(,"revision":6)"),
       "duplicate field `revision`"},
      {"second document", catalog_doc() + "{}", "trailing characters"},
      {"short array form", R"([1, 6, "1970-01-01T00:00:00Z", [], "generated"])",
       "invalid length 5, expected struct Catalog with 6 elements"},
      {"long array form", R"([1, 6, "1970-01-01T00:00:00Z", [], "generated", null, 7])",
       "trailing characters"},
      {"trailing comma in array form", R"([1, 6, "1970-01-01T00:00:00Z", [], "generated", null,])",
       "trailing comma"},
      {"null entry", catalog_doc("[null]"), "expected struct CatalogEntry"},
      {"null capabilities", catalog_doc("[" + entry_doc("null") + "]"),
       "invalid type: null, expected struct Capabilities"},
      {"arch a string", catalog_doc("[" + entry_doc("{}", "\"llama\"") + "]"), "expected struct ArchBlock"},
      {"quant a number", catalog_doc("[" + entry_doc("{}", kArch, "[1]") + "]"), "expected struct Quant"},
      {"arch array of 9", catalog_doc("[" + entry_doc("{}", R"(["llama",1,2,3,4,5,null,null,null])") + "]"),
       "invalid length 9, expected struct ArchBlock with 10 elements"},
      {"capabilities array of 4", catalog_doc("[" + entry_doc("[true,false,true,false]") + "]"),
       "trailing characters"},
      {"keyLength negative",
       catalog_doc("[" + entry_doc("{}", kArch.substr(0, kArch.size() - 1) + R"(,"keyLength":-1})") + "]"),
       "invalid value"},
      {"keyLength over 32 bits",
       catalog_doc("[" + entry_doc("{}", kArch.substr(0, kArch.size() - 1) + R"(,"keyLength":4294967296})") +
                   "]"),
       "invalid value"},
      {"keyLength with fraction",
       catalog_doc("[" + entry_doc("{}", kArch.substr(0, kArch.size() - 1) + R"(,"keyLength":64.0})") + "]"),
       "invalid type"},
      {"bytes with exponent", catalog_doc("[" + entry_doc("{}", kArch, R"([["Q8_0",1.5e9,"","",[]]])") + "]"),
       "invalid type"},
      {"schemaVersion over 32 bits", R"([4294967296, 6, "1970-01-01T00:00:00Z", [], "generated", null])",
       "invalid value"},
      {"generatedAt not a string", R"([1, 6, 0, [], "generated", null])",
       "expected an RFC 3339 formatted date and time string"},
      {"generatedAt not a date", R"([1, 6, "yesterday", [], "generated", null])", "invalid value"},
      {"generatedAt without offset", R"([1, 6, "1970-01-01T00:00:00", [], "generated", null])",
       "invalid value"},
      {"runtimeArgs of numbers", catalog_doc("[" + entry_doc("{}", kArch, R"([["Q8_0",1,"","",[1]]])") + "]"),
       "invalid type"},
      {"truncated", catalog_doc().substr(0, 40), "EOF while parsing"},
      {"entries 100,000 deep", catalog_doc(kDeep),
       "entries[0][0]: invalid type: sequence, expected a string"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = read_error(c.text);
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    // Every refusal must also say where it happened, including those from deep inside an entry.
    EXPECT_NE(message.find(" at line "), std::string::npos) << message;
  }
}

// One accepted text with its own check, since each case cares about a different part of the
// catalog read.
struct Acceptance {
  const char* name;
  std::string text;
  std::function<void(const Catalog&)> check;
};

// The counterpart of the refusals: forms the reader must go on accepting, including ones the
// writer does not produce, such as records given as arrays.
TEST(CatalogReader, AcceptsBothFormsAndSkipsUnknownKeys) {
  // Capabilities may be short or empty in either form and the rest stay false, unlike the arch
  // array, which needs all ten elements. 18446744073709551615 is the largest 64-bit unsigned
  // value, so bytes must not pass through a signed or floating type.
  const Acceptance cases[] = {
      {"array form", R"([1, 6, "1970-01-01T00:00:00Z", [], "generated", null])",
       [](const Catalog& c) {
         EXPECT_EQ(c.revision, 6u);
         EXPECT_TRUE(c.entries.empty());
         EXPECT_FALSE(c.verified_signature);
       }},
      {"verifiedSignature absent", catalog_doc(),
       [](const Catalog& c) { EXPECT_FALSE(c.verified_signature); }},
      {"unknown key 100,000 deep", catalog_doc("[]", R"(,"x":)" + kDeep),
       [](const Catalog& c) { EXPECT_EQ(c.source, "generated"); }},
      {"verifiedSignature text", catalog_doc("[]", R"(,"verifiedSignature":"verified")"),
       [](const Catalog& c) { EXPECT_EQ(c.verified_signature, "verified"); }},
      {"followed by a newline", catalog_doc() + "\n",
       [](const Catalog& c) { EXPECT_EQ(c.source, "generated"); }},
      {"capabilities empty", catalog_doc("[" + entry_doc("{}") + "]"),
       [](const Catalog& c) { EXPECT_EQ(c.entries.at(0).capabilities, Capabilities{}); }},
      {"capabilities tools only", catalog_doc("[" + entry_doc(R"({"tools":true})") + "]"),
       [](const Catalog& c) {
         // The positions are tools, reasoning, vision, so only tools is set here.
         EXPECT_EQ(c.entries.at(0).capabilities, (Capabilities{true, false, false}));
       }},
      {"capabilities short array", catalog_doc("[" + entry_doc("[true]") + "]"),
       [](const Catalog& c) {
         EXPECT_EQ(c.entries.at(0).capabilities, (Capabilities{true, false, false}));
       }},
      {"keyLength null and absent",
       catalog_doc("[" + entry_doc("{}", kArch.substr(0, kArch.size() - 1) + R"(,"keyLength":null})") + "," +
                   entry_doc() + "]"),
       [](const Catalog& c) {
         // Entry 0 has the key with null and entry 1 lacks it; both must read as no value, not as
         // zero.
         EXPECT_FALSE(c.entries.at(0).arch.key_length);
         EXPECT_FALSE(c.entries.at(1).arch.key_length);
       }},
      {"largest bytes",
       catalog_doc("[" + entry_doc("{}", kArch, R"([["Q8_0",18446744073709551615,"","",[]]])") + "]"),
       [](const Catalog& c) { EXPECT_EQ(c.entries.at(0).quants.at(0).bytes, 18446744073709551615u); }},
      {"generatedAt with offset", R"([1, 6, "2024-05-01T12:00:00+02:00", [], "generated", null])",
       [](const Catalog& c) {
         // Noon at two hours ahead of UTC is 10:00 UTC. The offset is applied on reading and not
         // kept, so the catalog is written back with Z.
         EXPECT_EQ(format_json_time(c.generated_at), "2024-05-01T10:00:00Z");
         EXPECT_NE(serialize_catalog(c).find(R"("generatedAt": "2024-05-01T10:00:00Z")"), std::string::npos);
       }},
      {"array-form entry inside object-form catalog",
       catalog_doc(R"([["m","Qwen","7B","mit",[],["qwen2",28,28,4,3584,32768,null,null,"swa",null],[]]])"),
       [](const Catalog& c) {
         // The outer catalog is an object and the entry with its arch block are arrays, so the
         // form is chosen for each record by itself. The empty capabilities array is enough.
         EXPECT_EQ(c.entries.at(0).family, "Qwen");
         EXPECT_EQ(c.entries.at(0).arch.attention_type, "swa");
         EXPECT_TRUE(c.entries.at(0).quants.empty());
       }},
      {"unknown keys at every level",
       R"({"x":{"deep":[[{"a":[1,{"b":null}]}]]},"schemaVersion":1,"revision":6,"generatedAt":"1970-01-01T00:00:00Z",)"
       R"("entries":[{"id":"m","family":"Llama","params":"1B","license":"mit","y":[{}],)"
       R"("capabilities":{"z":{"tools":true},"vision":true},)"
       R"("arch":{"architecture":"llama","blockCount":1,"headCount":2,"headCountKv":3,"embeddingLength":4,)"
       R"("contextLength":5,"extra":{"keyLength":9}},)"
       R"("quants":[{"label":"Q8_0","bytes":1,"sha256":"","source":"","runtimeArgs":["-x"],"mirror":{"u":[]}}]}],)"
       R"("source":"generated","Source":"ignored"})",
       [](const Catalog& c) {
         // Known names are planted inside unknown keys: `tools` under `z` and `keyLength` under
         // `extra`. Skipping must drop the whole value, so neither may reach the entry. `Source`
         // differs from `source` in case alone and must count as unknown, not as a duplicate.
         const CatalogEntry& e = c.entries.at(0);
         EXPECT_EQ(e.capabilities, (Capabilities{false, false, true}));
         EXPECT_FALSE(e.arch.key_length);
         EXPECT_EQ(e.quants.at(0).runtime_args, std::vector<std::string>{"-x"});
         EXPECT_EQ(c.source, "generated");
       }},
  };
  for (const Acceptance& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // A refusal is reported under the case's name and the loop goes on, so one bad case does not
      // hide the others.
      c.check(deserialize_catalog(c.text));
    } catch (const Error& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

TEST(CatalogReader, KeyOrderAndLineEndsDoNotMatter) {
  // This text leaves verifiedSignature out while the reversed one has it as null; they must still
  // compare equal.
  const std::string forward = catalog_doc("[" + entry_doc() + "]");
  const std::string reversed =
      R"({"verifiedSignature":null,"source":"generated","entries":[{"quants":[)" + kQuant + R"(],"arch":)" +
      kArch +
      R"(,"capabilities":{},"license":"mit","params":"1B","family":"Llama","id":"m"}],)"
      R"("generatedAt":"1970-01-01T00:00:00Z","revision":6,"schemaVersion":1})";
  const Catalog expected = deserialize_catalog(forward);
  EXPECT_EQ(deserialize_catalog(reversed), expected);

  std::string crlf;
  // Puts a carriage return before each line feed of the pretty form, as an editor with CRLF line
  // ends would save it. The reader has to take it as white space between tokens and after the
  // document.
  for (char ch : serialize_catalog(expected)) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  EXPECT_EQ(deserialize_catalog(crlf + "\r\n"), expected);
}

// The writer tests share this catalog, and its exact values are repeated in their expected texts,
// so a change here must be made there too. It mixes set and unset optional members, and an empty
// and a filled runtimeArgs list.
Catalog sample_catalog() {
  Catalog c;
  c.schema_version = 1;
  c.revision = 1718000000;
  // The fraction is 123,456,700 nanoseconds, which needs more than six digits and is written with
  // all nine, trailing zeros included.
  c.generated_at = sys_days{2024y / 6 / 10} + 8h + 30min + 5s + nanoseconds(123456700);
  CatalogEntry e;
  e.id = "m";
  e.family = "Llama";
  e.params = "1B";
  e.license = "see model card";
  e.capabilities = {true, false, true};
  // Filled by position: 64 is the key length, the two empty values are valueLength and
  // attentionType, and the last is runtimeMinVersion. Reordering the struct's members would
  // silently shift these.
  e.arch = {"llama", 16, 32, 8, 2048, 131072, 64, std::nullopt, std::nullopt, "b4000"};
  e.quants.push_back({"Q4_K_M", 807694464, "0a1b", "https://h/m.gguf", {}});
  e.quants.push_back({"Q8_0", 1, "", "", {"--jinja", "-fa"}});
  c.entries.push_back(e);
  c.source = "huggingface";
  return c;
}

// Fixes indentation, key order and line breaks. Unset optional members are written as null instead
// of being left out, and an empty list stays on one line as [] while a filled one takes a line for
// each element.
TEST(CatalogWriter, PrettyFormByteForByte) {
  const std::string expected = R"({
  "schemaVersion": 1,
  "revision": 1718000000,
  "generatedAt": "2024-06-10T08:30:05.123456700Z",
  "entries": [
    {
      "id": "m",
      "family": "Llama",
      "params": "1B",
      "license": "see model card",
      "capabilities": {
        "tools": true,
        "reasoning": false,
        "vision": true
      },
      "arch": {
        "architecture": "llama",
        "blockCount": 16,
        "headCount": 32,
        "headCountKv": 8,
        "embeddingLength": 2048,
        "contextLength": 131072,
        "keyLength": 64,
        "valueLength": null,
        "attentionType": null,
        "runtimeMinVersion": "b4000"
      },
      "quants": [
        {
          "label": "Q4_K_M",
          "bytes": 807694464,
          "sha256": "0a1b",
          "source": "https://h/m.gguf",
          "runtimeArgs": []
        },
        {
          "label": "Q8_0",
          "bytes": 1,
          "sha256": "",
          "source": "",
          "runtimeArgs": [
            "--jinja",
            "-fa"
          ]
        }
      ]
    }
  ],
  "source": "huggingface",
  "verifiedSignature": null
})";
  EXPECT_EQ(serialize_catalog(sample_catalog(), CatalogLayout::pretty("  ")), expected);

  // The default layout is used here, and the line breaks in the searched text show that an empty
  // entries list also stays on one line at two spaces of indent.
  Catalog empty = sample_catalog();
  empty.entries.clear();
  EXPECT_NE(serialize_catalog(empty).find("\n  \"entries\": [],\n"), std::string::npos);
}

TEST(CatalogWriter, CompactFormAppendsWithoutWhiteSpace) {
  Catalog c = sample_catalog();
  // The sample's license contains spaces, which would trip the search for white space below even
  // if the layout itself added none.
  c.entries.at(0).license = "mit";
  c.verified_signature = "verified";
  std::string out = "prefix:";
  // This overload appends to `out` and must leave what is already there, which the "prefix:" at
  // the start proves.
  serialize_catalog(c, CatalogLayout::compact(), out);
  EXPECT_EQ(out.rfind("prefix:{\"schemaVersion\":1,\"revision\":1718000000,", 0), 0u) << out;
  EXPECT_EQ(out.find_first_of(" \n\r\t"), std::string::npos) << out;
  const std::string tail = R"(],"source":"huggingface","verifiedSignature":"verified"})";
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
}

TEST(CatalogWriter, EscapesTextsAndWritesFractions) {
  Catalog c = sample_catalog();
  c.entries.at(0).license = "a\tb\"c\x01/é\x7f";
  // 5,000,000 nanoseconds are 5 milliseconds, written as .005: three digits are enough here, where
  // the sample's finer fraction takes nine.
  c.generated_at = sys_days{2024y / 1 / 2} + nanoseconds(5000000);
  const std::string text = serialize_catalog(c, CatalogLayout::compact());
  // The expected text is split because a raw string would keep \x7f as four characters; the
  // ordinary literal after it supplies the real byte.
  EXPECT_NE(text.find(R"("license":"a\tb\"c\u0001/é)"
                      "\x7f\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("generatedAt":"2024-01-02T00:00:00.005Z")"), std::string::npos) << text;
}

// Equality covers the nanosecond time and the unset members, so nothing may be lost or rounded on
// the way through either layout.
TEST(CatalogWriter, BothFormsReadBackToAnEqualCatalog) {
  const Catalog c = sample_catalog();
  const std::string pretty = serialize_catalog(c);
  EXPECT_EQ(pretty.front(), '{');
  // The pretty form ends at its closing brace with no line feed after it; a caller that wants one
  // has to add it.
  EXPECT_EQ(pretty.back(), '}');
  EXPECT_EQ(deserialize_catalog(pretty), c);
  EXPECT_EQ(deserialize_catalog(serialize_catalog(c, CatalogLayout::compact())), c);
}

}  // namespace
}  // namespace varno
