/*
 * Packs each save hint into a closure that sets one options field, then replays the closures onto
 * a default record, so the last to set a field wins.
 */
#include "data/store.h"

namespace quarvel::data {

ProjectionSaveOption WithJSONLSyncEntryCount(int64_t count) {
  return [count](ProjectionSaveOptions& o) { o.JSONLSyncEntryCount = count; };
}

ProjectionSaveOption WithKeptLogEntries(uint64_t revision, int64_t rows) {
  // Captures by value, since the option outlives this call.
  return [revision, rows](ProjectionSaveOptions& o) {
    o.KeptLogEntries = ProjectionSaveOptions::keptLogEntries{revision, rows};
  };
}

ProjectionSaveOption WithReadLogEntries(uint64_t revision, int64_t rows) {
  return [revision, rows](ProjectionSaveOptions& o) {
    o.ReadLogEntries = ProjectionSaveOptions::keptLogEntries{revision, rows};
  };
}

ProjectionSaveOptions ApplyProjectionSaveOptions(const std::vector<ProjectionSaveOption>& opts) {
  ProjectionSaveOptions out;
  for (const auto& opt : opts) {
    if (opt) opt(out);
  }
  return out;
}

}  // namespace quarvel::data
