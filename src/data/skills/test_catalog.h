/*
 * Builds stored skills and memories from the few fields a test cares about, leaving the others at
 * their defaults.
 */
#pragma once
// Catalog entries for the skill tests.

#include <string>

#include "data/records.h"

namespace quarvel::data::skills::testing {

inline SkillDefinition StoredSkill(std::string name, std::string source, std::string description,
                                   std::string prompt) {
  SkillDefinition d;
  d.Name = std::move(name);
  d.Source = std::move(source);
  d.Description = std::move(description);
  d.Prompt = std::move(prompt);
  // Reads d.Source because the source parameter has already been moved from; any source but
  // "local" gives a non-editable skill.
  d.Editable = d.Source == "local";
  d.SyncState = "synced";
  return d;
}

inline MemoryItem StoredMemory(std::string id, std::string title, std::string content,
                               std::string state) {
  MemoryItem m;
  m.ID = std::move(id);
  m.Title = std::move(title);
  m.Content = std::move(content);
  m.SyncState = std::move(state);
  return m;
}

}  // namespace quarvel::data::skills::testing
