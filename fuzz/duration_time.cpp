// Durations and RFC 3339 times as the server reads them from flags, settings and records: one
// that parses prints back to a text that parses to the same value (a time to the same instant
// and offset), and a failure has a text.
#include "fuzz_check.h"
#include "util/duration.h"
#include "util/time.h"

using namespace quarvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = quarvel::fuzz::Text(data, size);

  if (auto d = util::ParseDuration(text)) {
    const std::string printed = util::FormatDuration(*d);
    auto back = util::ParseDuration(printed);
    if (!back) quarvel::fuzz::Broken(__FILE__, __LINE__, "printed duration parses", printed, back.error().Message());
    if (*back != *d) quarvel::fuzz::Broken(__FILE__, __LINE__, "printed duration is the same", printed, util::FormatDuration(*back));
  } else {
    FUZZ_CHECK(!d.error().Message().empty());
  }

  if (auto t = util::Time::ParseRFC3339(text)) {
    const std::string printed = t->FormatRFC3339Nano();
    auto back = util::Time::ParseRFC3339(printed);
    if (!back) quarvel::fuzz::Broken(__FILE__, __LINE__, "printed time parses", printed, back.error().Message());
    if (!(*back == *t)) quarvel::fuzz::Broken(__FILE__, __LINE__, "printed time is the same instant", printed, back->FormatRFC3339Nano());
    // The whole-second form parses to the same second.
    auto seconds = util::Time::ParseRFC3339(t->FormatRFC3339());
    if (!seconds) quarvel::fuzz::Broken(__FILE__, __LINE__, "whole-second time parses", t->FormatRFC3339(), seconds.error().Message());
    FUZZ_CHECK(seconds->UnixSeconds() == t->UnixSeconds() && seconds->Offset() == t->Offset());
  } else {
    FUZZ_CHECK(!t.error().Message().empty());
  }
  return 0;
}
