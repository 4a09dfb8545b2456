/*
 * Turns a manifest into a signed catalog.json. The manifest is parsed and checked, then the first
 * quant of each model supplies the architecture numbers and every quant gets its own size and
 * checksum lookup. Requests run one after another over one client, so entries keep the manifest's
 * order. The document is written only after the last model has succeeded, so an earlier error
 * leaves the former catalog.json as it was. Signing comes last because it reads the written file
 * back from disk.
 */
#include <iostream>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "json/reader.h"
#include "orvane/file_facts.h"
#include "orvane/header_probe.h"
#include "orvane/hub_io.h"
#include "orvane/modes.h"
#include "orvane/settings.h"
#include "orvane/signing.h"

namespace orvane {
namespace {

using nlohmann::json;

// A copied member: its value unchanged, or `fallback` when absent.
json copied(const json& item, const char* name, json fallback = nullptr) {
  const auto it = item.find(name);
  return it != item.end() ? *it : fallback;
}

std::string text_or_question_mark(const json& item, const char* name) {
  const auto it = item.find(name);
  return it != item.end() && it->is_string() ? it->get<std::string>() : "?";
}

// A quant item's file path; a missing or non-text one stops the run.
std::string quant_file(const json& quant, const std::string& model) {
  const auto it = quant.is_object() ? quant.find("file") : quant.end();
  // A quant that is no object, lacks the key or holds a value other than text ends in the same
  // error, which names the model and not the quant.
  if (!quant.is_object() || it == quant.end() || !it->is_string()) {
    throw varno::Error(model + " has a quant without a file");
  }
  return it->get<std::string>();
}

}  // namespace

boost::asio::awaitable<void> generate_catalog(std::string manifest_path) {
  json manifest;
  {
    const std::string text = read_whole_file(manifest_path);
    // This check comes before the parse, so text nested too deeply is refused without reaching the
    // parser.
    if (!varno::json::nests_within_limit(text)) throw varno::Error("recursion limit exceeded");
    try {
      manifest = json::parse(text);
    } catch (const json::exception& e) {
      throw varno::Error(e.what());
    }
  }
  const HubHttp client;

  // Points into `manifest`, which must stay alive and unchanged until the loop and the final count
  // are done.
  const json* models = nullptr;
  if (manifest.is_object()) {
    const auto it = manifest.find("models");
    if (it != manifest.end() && it->is_array()) models = &*it;
  }
  if (models == nullptr) throw varno::Error("manifest has no models[]");

  json entries = json::array();
  for (const json& model : *models) {
    if (!model.is_object() || !model.contains("repo") || !model["repo"].is_string()) {
      throw varno::Error("model missing repo");
    }
    const std::string repo = model["repo"].get<std::string>();
    // This name serves messages only. A model without an id shows as "?" here, while its entry
    // gets a null id.
    const std::string name = text_or_question_mark(model, "id");
    const auto quants_it = model.find("quants");
    if (quants_it == model.end() || !quants_it->is_array()) throw varno::Error(name + " has no quants");
    std::cerr << "\u00b7 " << name << " (" << repo << ")\n" << std::flush;
    if (quants_it->empty()) throw varno::Error(name + " has no quants");

    // Named first: GCC 12 destroys a temporary inside a co_await expression twice.
    const std::string first_file = quant_file(quants_it->front(), name);
    json arch = co_await probe_gguf_header(client, repo, first_file);
    const auto arch_name = arch.find("architecture");
    std::cerr << "    arch = " << (arch_name != arch.end() ? arch_name->dump() : std::string("null")) << "\n"
              << std::flush;

    json quants = json::array();
    for (const json& item : *quants_it) {
      const std::string file = quant_file(item, name);
      const FileFacts facts = co_await fetch_paths_info(client, repo, file);
      std::cerr << "    " << text_or_question_mark(item, "label") << " \u2192 sha256 "
                << facts.sha256.substr(0, 16) << "\u2026 (" << facts.bytes << " bytes)\n"
                << std::flush;
      json quant = json::object();
      quant["bytes"] = facts.bytes;
      quant["label"] = copied(item, "label");
      // An absent list becomes an empty array, whereas the other copied members fall back to null.
      quant["runtimeArgs"] = copied(item, "runtimeArgs", json::array());
      quant["sha256"] = facts.sha256;
      quant["source"] = hub_origin() + "/" + repo + "/resolve/main/" + file;
      quants.push_back(std::move(quant));
    }

    json entry = json::object();
    entry["arch"] = std::move(arch);
    entry["capabilities"] = copied(model, "capabilities");
    entry["family"] = copied(model, "family");
    entry["id"] = copied(model, "id");
    entry["license"] = copied(model, "license");
    entry["params"] = copied(model, "params");
    entry["quants"] = std::move(quants);
    entries.push_back(std::move(entry));
  }

  json document = json::object();
  document["entries"] = std::move(entries);
  // The time is a constant and does not tell when the run took place, so it adds no difference
  // between two runs on the same data.
  document["generatedAt"] = "1970-01-01T00:00:00Z";
  document["revision"] = copied(manifest, "revision");
  document["schemaVersion"] = copied(manifest, "schemaVersion");
  document["source"] = "generated";
  document["verifiedSignature"] = nullptr;

  std::string text;
  // dump throws when a string is not valid UTF-8. Building the whole text before the file is
  // opened keeps such a failure from truncating the old catalog.
  try {
    text = document.dump(2) + "\n";
  } catch (const json::exception& e) {
    throw varno::Error(e.what());
  }
  const auto path = catalog_dir() / "catalog.json";
  write_whole_file(path, text);
  std::cout << "wrote " << path.string() << " (" << models->size() << " models, all checksums pinned)\n"
            << std::flush;
  sign_catalog();
}

}  // namespace orvane
