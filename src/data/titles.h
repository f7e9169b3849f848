#pragma once
// Session titles and list previews, derived from the timeline, and the text tests that decide
// what is meaningful (status noise, agent start-up command lines, model banners, placeholder
// titles, bare dates).

#include <string>
#include <string_view>

#include "data/records.h"

namespace quarvel::data {

inline constexpr size_t kSummaryTextMaxRunes = 80;

// Entry count, title and preview of the summary derived from the projection. A title that falls
// back to a time uses the creation time, or `now` (the store's clock) when there is none.
SessionSummary deriveProjectionSummary(SessionSummary summary, const ProjectionSnapshot& p,
                                       Time now);
std::string buildSummaryTitle(std::string_view currentTitle, Time createdAt,
                              const ProjectionSnapshot& p, Time now);
std::string buildPreview(const SessionSummary& summary, const ProjectionSnapshot& p);
std::string latestMeaningfulProjectionText(bool userOnly, const ProjectionSnapshot& p);
std::string meaningfulProjectionEntryText(bool userOnly, const SnapshotLogEntry& row);
bool isOperationalNativeCodexSummaryEntry(const SnapshotLogEntry& row);
// The title trimmed, or the time in local time as "2026-03-05 14:07".
std::string fallbackTitle(std::string_view title, Time t);
std::string normalizeSummaryText(std::string_view text);
// Longer than 80 code points: the first 80 and "…".
std::string shortenSummaryText(std::string_view text);

bool isMeaningfulSummaryText(std::string_view text);
bool isMeaningfulSummaryTitle(std::string_view text);
bool looksLikeSummaryNoise(std::string_view text);
bool looksLikePlaceholderTitle(std::string_view text);
bool looksLikeTimestampText(std::string_view text);
bool looksLikeModelSummary(std::string_view text);
bool looksLikeBootstrapCommand(std::string_view text);

}  // namespace quarvel::data
