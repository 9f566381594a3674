#include "tools/embed/generate.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tools/embed/blocks.h"
#include "tools/embed/cache_key.h"
#include "tools/embed/emit.h"
#include "tools/embed/layout.h"
#include "tools/embed/record.h"
#include "tools/embed/spill.h"

namespace embed {

std::string StoreSource(const GenerateOptions& options) {
  return GeneratedBy(options) +
         ", the file store's entry point. Do not edit.\n"
         "#include \"filestore/static.h\"\n"
         "\n"
         "filestore::Result<filestore::Files> filestore::newStaticStatic(\n"
         "    filestore::Config& config) {\n"
         "  return New(config, PayloadRoot());\n"
         "}\n";
}

base::Result<Generated> Generate(const Node& root,
                                 const GenerateOptions& options) {
  Generated g;
  base::Status err = Generate(
      Node(root), options, [&](int k) -> base::Result<std::unique_ptr<TextOut>> {
        if (k == 0) return {std::make_unique<StringOut>(g.Main), std::nullopt};
        g.Parts.emplace_back();
        return {std::make_unique<StringOut>(g.Parts.back()), std::nullopt};
      });
  if (err) return {{}, std::move(err)};
  return {std::move(g), std::nullopt};
}

base::Status Generate(Node&& root, const GenerateOptions& options,
                      const OutputSink& sink) {
  const std::size_t maxLiteral = std::max<std::size_t>(options.MaxLiteral, 1);
  if (options.CacheName) {
    if (base::Status err = CheckCacheName(*options.CacheName)) return err;
  }
  if (base::Status err = CheckLaunch(options.Launch, options.CacheName.has_value())) return err;
  std::vector<Record> recs = CollectRecords(root);
  MemberSpill spill(options.SpillAbove);
  if (base::Status err = EncodeAll(recs, options.Level, options.Threads, maxLiteral,
                                   std::max<std::size_t>(options.MaxBlock, 1), spill,
                                   options.CacheName.has_value())) {
    return err;
  }
  ShareSizes(recs);
  std::string cacheDefinition;
  if (options.CacheName) {
    base::Result<std::string> def = CacheDefinition(recs, *options.CacheName, options.Launch.KeepTimes);
    if (!def.ok()) return def.err;
    cacheDefinition = std::move(def.value);
  }
  Layout layout = MeasureFiles(recs);
  AssignParts(layout, options.Parts == kAutoParts ? AutoParts(layout.fileBytes) : options.Parts);
  return WriteGenerated(sink, layout, recs, cacheDefinition, options, spill);
}

}  // namespace embed
