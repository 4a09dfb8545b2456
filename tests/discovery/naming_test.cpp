/*
 * Pins down how a repository's id and tags become a catalog entry's name, size, family, licence
 * and slug, and how known files are indexed by hash. These are plain functions of their input,
 * tested mostly with tables of cases. Other parts depend on the exact results: the slug, for one,
 * is the entry id by which duplicates are found.
 */
#include "discovery/naming.h"

#include <gtest/gtest.h>

#include "discovery/known_arch.h"

namespace varno {
namespace {

TEST(ModelName, FromRepositoryId) {
  // The name is the last segment without an ending of "-GGUF" or "-gguf"; the mixed "-Gguf" stays.
  // "Org_" is dropped, yet the underscore in "Model-7B_v2" is not taken for such a prefix. An id
  // can leave nothing at all, as "x/Org_" does.
  const std::pair<const char*, const char*> cases[] = {
      {"someone/Org_Model-7B-Instruct-GGUF", "Model-7B-Instruct"},
      {"someone/Model-7B_v2-GGUF", "Model-7B_v2"},
      {"someone/Model-7B-Gguf", "Model-7B-Gguf"},
      {"someone/Model-7B-gguf", "Model-7B"},
      {"Model-7B-GGUF", "Model-7B"},
      {"a/b/c/Last-1B", "Last-1B"},
      {"x/Org_", ""},
  };
  for (const auto& [id, name] : cases) EXPECT_EQ(model_name_from_repo(id), name) << id;
}

TEST(ModelName, ParameterSize) {
  // The first number directly followed by a B that ends the word counts: "30B-A3B" gives 30 and
  // "7Bit" gives none. "8x7B" is read as 7, not multiplied to 56. The text keeps its digits, so
  // "07B" stays while its value is 7, and a small b is written large.
  const std::pair<const char*, std::optional<ParamSize>> cases[] = {
      {"Model-3.1-8B-Instruct", ParamSize{"8B", 8}},
      {"Model-30B-A3B", ParamSize{"30B", 30}},
      {"Mix-8x7B", ParamSize{"7B", 7}},
      {"Tiny-0.5b", ParamSize{"0.5B", 0.5}},
      {"gemma-4-E2B-it", ParamSize{"2B", 2}},
      {"Model-7Bit", std::nullopt},
      {"Model-1.2.3B", std::nullopt},
      {"Dup-07B-7B", ParamSize{"07B", 7}},
      {"Model 13B_x", ParamSize{"13B", 13}},
      {"NoSize", std::nullopt},
  };
  for (const auto& [name, size] : cases) EXPECT_EQ(parse_params(name), size) << name;
}

TEST(ModelName, Family) {
  // The family is searched anywhere in the name regardless of case, so a name may start with
  // another word, as "Hermes-3-Llama" does.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"Hermes-3-Llama-3.1-8B", "Llama"},
      {"DeepSeek-R1-Distill-Qwen-7B", "Qwen"},
      {"Mixtral-8x7B", "Mixtral"},
      {"MISTRAL-7B", "Mistral"},
      {"Dolphin-7B", "Phi"},  // short names match inside words
      {"Unknown-7B", std::nullopt},
  };
  for (const auto& [name, family] : cases) EXPECT_EQ(guess_family(name), family) << name;
}

TEST(ModelName, LicenceFromTags) {
  // The first matching tag wins. An empty licence is still a match, while the prefix must stand at
  // the start and in small letters.
  EXPECT_EQ(license_from_tags({"gguf", "license:apache-2.0", "license:mit"}), "apache-2.0");
  EXPECT_EQ(license_from_tags({"license:"}), "");
  EXPECT_EQ(license_from_tags({"License:mit", "xlicense:mit"}), "see model card");
  EXPECT_EQ(license_from_tags({}), "see model card");
}

TEST(ModelName, Slug) {
  // Each run of other characters becomes one dash, and dashes at the ends are dropped. In the case
  // with an accent, its two UTF-8 bytes and the dash after them give a single dash.
  const std::pair<const char*, const char*> cases[] = {
      {"Model-3.1-8B-Instruct", "model-3-1-8b-instruct"},
      {"Qwen3.6-27B", "qwen3-6-27b"},
      {"gemma-4-E2B-it", "gemma-4-e2b-it"},
      {"--A  b__c..", "a-b-c"},
      {"Caf\xC3\xA9-7B", "caf-7b"},
      {"...", ""},
  };
  for (const auto& [name, slug] : cases) EXPECT_EQ(slugify(name), slug) << name;
}

Quant quant(const char* sha256) {
  Quant q;
  q.sha256 = sha256;
  return q;
}

TEST(KnownArch, LaterQuantWithSameHashWins) {
  // Both entries hold a quant "bb", so three quants make two keys and the later entry's block
  // replaces the earlier one.
  Catalog c;
  CatalogEntry a, b;
  a.arch.architecture = "llama";
  a.arch.runtime_min_version = "b1";
  a.quants = {quant("AA"), quant("bb")};
  b.arch.architecture = "qwen2";
  b.quants = {quant("bb")};
  c.entries = {a, b};
  const auto index = index_known_arch(c);
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index.at("AA"), a.arch);
  EXPECT_EQ(index.at("bb"), b.arch);
  // Hashes are compared as written, without folding case.
  EXPECT_FALSE(index.contains("aa"));
}

}  // namespace
}  // namespace varno
