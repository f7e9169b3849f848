// The output of "adb devices -l" and "emulator -list-avds" as the driver reads it. Every device
// has a serial and a state, neither blank nor holding white space; the list written back in
// the tool's own form ("serial<TAB>state key:value ...") reads back as the same devices; the
// header line and lines of a single word are no devices. Every AVD name is trimmed and one line.
#include <string>
#include <vector>

#include "adb/driver.h"
#include "fuzz_check.h"
#include "util/text.h"

namespace {

using namespace quarvel;

bool hasSpace(std::string_view s) {
  return util::Fields(s).size() != 1 || util::TrimSpace(s) != s;
}

std::string format(const std::vector<adb::Device>& devices) {
  std::string out = "List of devices attached\n";
  for (const auto& d : devices) {
    out += d.Serial + "\t" + d.State;
    if (!d.Product.empty()) out += " product:" + d.Product;
    if (!d.Model.empty()) out += " model:" + d.Model;
    if (!d.DeviceName.empty()) out += " device:" + d.DeviceName;
    if (!d.TransportID.empty()) out += " transport_id:" + d.TransportID;
    out += "\n";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = quarvel::fuzz::Text(data, size);
  const auto devices = adb::parseDeviceList(text);
  size_t lines = 0;
  for (std::string_view line : util::Split(text, "\n")) lines += util::Fields(line).size() >= 2;
  FUZZ_CHECK(devices.size() <= lines);
  for (const auto& d : devices) {
    if (d.Serial.empty() || hasSpace(d.Serial)) quarvel::fuzz::Broken(__FILE__, __LINE__, "a serial is one word", d.Serial, text);
    if (d.State.empty() || hasSpace(d.State)) quarvel::fuzz::Broken(__FILE__, __LINE__, "a state is one word", d.State, text);
    for (const std::string* v : {&d.Model, &d.Product, &d.DeviceName, &d.TransportID})
      if (!v->empty() && hasSpace(*v)) quarvel::fuzz::Broken(__FILE__, __LINE__, "a value is one word", *v, text);
    (void)adb::IsOnline(d);
  }
  const std::string written = format(devices);
  if (adb::parseDeviceList(written) != devices)
    quarvel::fuzz::Broken(__FILE__, __LINE__, "a written device list reads back the same", written, text);

  for (const auto& name : adb::parseAVDList(text)) {
    if (name.empty() || name.find('\n') != std::string::npos || util::TrimSpace(name) != name)
      quarvel::fuzz::Broken(__FILE__, __LINE__, "an AVD name is one trimmed line", name, text);
  }
  return 0;
}
